// post(): a callable posted from a worker runs on the thread that turns the
// main loop, in posting order, and is freed with what it owns once it ran.
#include "shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <thread>
#include <vector>

namespace qm::shell {
namespace {

TEST(Post, FromAWorkerRunsOnTheMainLoopThreadInOrder) {
    const auto main_id = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) {
            post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        post_urgent([&] { order.push_back(100); });
        post([loop] { g_main_loop_quit(loop); });
    });
    worker.join();
    EXPECT_TRUE(order.empty()); // nothing runs before the loop turns
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    // The urgent one overtakes the idle ones; the idle ones keep their order.
    EXPECT_EQ(order, (std::vector<int>{100, 0, 1, 2, 3, 4}));
    for (const auto& id : threads)
        EXPECT_EQ(id, main_id);
}

TEST(Post, TheCallableAndWhatItOwnsAreFreedAfterItRuns) {
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    int seen = 0;
    post([owned = std::move(owned), &seen] { seen = *owned; });
    EXPECT_FALSE(watch.expired());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(watch.expired());
}

TEST(Post, AThrowingCallableDoesNotStopTheLoop) {
    bool later_ran = false;
    post([] { throw 42; });
    post([&] { later_ran = true; });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(later_ran);
}

} // namespace
} // namespace qm::shell
