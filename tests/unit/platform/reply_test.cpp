// The one-shot reply: exactly one answer reaches the sink, whichever way the
// reply ends (answered, moved, dropped unanswered).
#include "platform/invocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qm::platform::Reply;

// One sink call: whether it resolved or was rejected, and its text. The defaulted == lets vectors
// of calls be compared directly.
struct Recorded {
    bool ok;
    std::string text;
    bool operator==(const Recorded&) const = default;
};

// The sink holds `into` by reference, so the vector must outlive the reply, including its
// destructor.
Reply recording(std::vector<Recorded>& into) {
    return Reply([&into](bool ok, std::string text) { into.push_back({ok, std::move(text)}); });
}

TEST(Reply, OnlyTheFirstAnswerCounts) {
    std::vector<Recorded> answers;
    {
        Reply reply = recording(answers);
        reply.resolve("[1]");
        // After the first answer, further resolve or reject calls reach no sink.
        reply.reject("late");
        reply.resolve("later");
        EXPECT_TRUE(reply.answered());
    }
    EXPECT_EQ(answers, (std::vector<Recorded>{{true, "[1]"}}));
}

TEST(Reply, DroppedUnansweredRejects) {
    std::vector<Recorded> answers;
    { Reply reply = recording(answers); }
    // Leaving the scope unanswered makes the destructor reject with Reply::unanswered_text.
    EXPECT_EQ(answers, (std::vector<Recorded>{{false, Reply::unanswered_text}}));
}

TEST(Reply, MovingHandsTheAnswerOverOnce) {
    std::vector<Recorded> answers;
    Reply first = recording(answers);
    Reply second(std::move(first));
    // The moved-from reply counts as answered, so its reject and its destructor add nothing.
    EXPECT_TRUE(first.answered()); // nothing left to answer through
    first.reject("from the moved-from reply");
    second.reject("no");
    EXPECT_EQ(answers, (std::vector<Recorded>{{false, "no"}}));
}

TEST(Reply, AssigningOverAnUnansweredReplyRejectsIt) {
    std::vector<Recorded> old_answers;
    std::vector<Recorded> new_answers;
    Reply target = recording(old_answers);
    // Assigning rejects the old, unanswered sink with unanswered_text before the new one takes
    // over.
    target = recording(new_answers);
    target.resolve("null");
    EXPECT_EQ(old_answers, (std::vector<Recorded>{{false, Reply::unanswered_text}}));
    EXPECT_EQ(new_answers, (std::vector<Recorded>{{true, "null"}}));
}

TEST(Reply, AnsweredOnAnotherThreadRunsTheSinkThere) {
    std::thread::id sink_thread;
    Reply reply([&](bool, std::string) { sink_thread = std::this_thread::get_id(); });
    // The sink runs on whichever thread answers, here the worker.
    std::thread worker([&] { reply.resolve("1"); });
    const auto worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(sink_thread, worker_id);
}

} // namespace
