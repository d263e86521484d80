// The drop events' order in a real GLib main loop, for the sequences GTK 3
// produces: enter/leave, enter/leave/drop (GTK's leave right before the
// drop), leave and re-entry, and a tracker destroyed with a leave pending.
#include "shell/drop_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::shell {
namespace {

class DropTrackerTest : public ::testing::Test {
protected:
    DropTracker::Handlers recording() {
        return {
            [this](const std::vector<std::string>& paths) {
                m_events.push_back("hover " + join(paths));
            },
            [this](const std::vector<std::string>& paths) {
                m_events.push_back("drop " + join(paths));
            },
            [this] { m_events.push_back("cancelled"); },
        };
    }

    static std::string join(const std::vector<std::string>& paths) {
        std::string out;
        for (const auto& path : paths)
            out += (out.empty() ? "" : ",") + path;
        return out;
    }

    // Runs everything the main loop has pending (idle callbacks included).
    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    std::vector<std::string> m_events;
};

TEST_F(DropTrackerTest, HoverThenLeaveReportsTheCancelFromIdle) {
    DropTracker tracker(recording());
    tracker.hovered({"/a.png"});
    tracker.hovered({"/a.png"}); // further motion in the same entry
    EXPECT_TRUE(tracker.hovering());
    tracker.left();
    EXPECT_TRUE(tracker.leave_pending());
    EXPECT_EQ(m_events, (std::vector<std::string>{"hover /a.png"}));
    drain();
    EXPECT_EQ(m_events, (std::vector<std::string>{"hover /a.png", "cancelled"}));
    EXPECT_FALSE(tracker.hovering());
}

TEST_F(DropTrackerTest, LeaveRightBeforeDropIsNotReported) {
    DropTracker tracker(recording());
    tracker.hovered({"/a.png", "/b.png"});
    tracker.left();
    tracker.dropped({"/a.png", "/b.png"});
    drain();
    EXPECT_EQ(m_events, (std::vector<std::string>{"hover /a.png,/b.png", "drop /a.png,/b.png"}));
    EXPECT_FALSE(tracker.leave_pending());
}

TEST_F(DropTrackerTest, ReentryAfterAReportedLeaveHoversAgain) {
    DropTracker tracker(recording());
    tracker.hovered({"/a"});
    tracker.left();
    drain();
    tracker.hovered({"/a"});
    tracker.dropped({"/a"});
    drain();
    EXPECT_EQ(m_events, (std::vector<std::string>{"hover /a", "cancelled", "hover /a", "drop /a"}));
}

TEST_F(DropTrackerTest, ReentryBeforeTheLeaveIsReportedIsOneHover) {
    DropTracker tracker(recording());
    tracker.hovered({"/a"});
    tracker.left();
    tracker.hovered({"/a"});
    drain();
    EXPECT_EQ(m_events, (std::vector<std::string>{"hover /a"}));
}

TEST_F(DropTrackerTest, ADestroyedTrackerReportsNothingLater) {
    {
        DropTracker tracker(recording());
        tracker.hovered({"/a"});
        tracker.left();
    }
    drain();
    EXPECT_EQ(m_events, (std::vector<std::string>{"hover /a"}));
}

} // namespace
} // namespace qm::shell
