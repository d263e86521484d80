// One call from the page as the shell hands it to the dispatcher: the command
// name, the argument object as JSON text, and the one-shot reply. The reply is
// a move-only value that any thread may hold and answer; where the answer
// goes (a promise in the page, a line on the engine's standard output, a test)
// is decided by the sink it was made with. Nothing here knows GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qm::platform {

class Reply {
public:
    // The sink receives exactly one answer: ok with the result's JSON text, or
    // not ok with the error text. It runs on the thread that answers.
    using Sink = std::function<void(bool ok, std::string text)>;

    // Sent when a reply is dropped unanswered, so no promise hangs forever.
    static constexpr const char* unanswered_text = "the command ended without an answer";

    explicit Reply(Sink sink);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // An unanswered reply rejects with `unanswered_text`.
    ~Reply();

    // Resolve with a JSON value given as its text ("null", "[\"/a\"]", ...).
    // Only the first answer counts; later ones are ignored. Any thread.
    void resolve(std::string json_text);
    // Reject with an error text (sent to the page as a string). Any thread.
    void reject(std::string error_text);

    bool answered() const { return !m_sink; }

private:
    void answer(bool ok, std::string text);
    Sink m_sink; // empty once answered or moved from
};

// Where a running command's events go (progress of an upscale): the event's
// name and its payload as JSON text. Any thread; must not block.
using EventSink = std::function<void(std::string name, std::string payload_json)>;

struct Invocation {
    std::string command;   // compared exactly and case-sensitively
    std::string args_json; // the argument object's JSON text; "{}" when none was passed
    Reply reply;
    EventSink events = {}; // empty: the command's events go nowhere
};

} // namespace qm::platform
