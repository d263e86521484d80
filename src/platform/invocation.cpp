// The one-shot reply: the sink is moved out before it runs, so a second answer
// (or the destructor) finds it empty.
#include "platform/invocation.hpp"

#include <utility>

namespace qm::platform {

Reply::Reply(Sink sink) : m_sink(std::move(sink)) {}

// A moved-from std::function is not promised to be empty; make it so.
Reply::Reply(Reply&& other) noexcept : m_sink(std::exchange(other.m_sink, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (m_sink)
            answer(false, unanswered_text);
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (m_sink) {
        try {
            answer(false, unanswered_text);
        } catch (...) {
            // A destructor must not throw; the page then keeps waiting.
        }
    }
}

void Reply::resolve(std::string json_text) {
    answer(true, std::move(json_text));
}

void Reply::reject(std::string error_text) {
    answer(false, std::move(error_text));
}

void Reply::answer(bool ok, std::string text) {
    if (!m_sink)
        return;
    Sink sink = std::exchange(m_sink, nullptr);
    sink(ok, std::move(text));
}

} // namespace qm::platform
