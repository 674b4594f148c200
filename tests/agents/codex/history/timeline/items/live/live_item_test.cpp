/*
 * Exercises the replaceable projection that turns an app-server item into timeline entries. The
 * free function timeline_entries_from_app_server_live_item goes through whatever projection is
 * installed, so the test swaps it and watches the same call change its result. The slot is shared
 * state that outlives a single call, which is why the test sets it at the start and resets it at
 * the end.
 */
#include "agents/codex/history/timeline/items/live/live_item.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace tovalo::agents::codex::history::timeline::items::live {
namespace {

using chat::contracts::ChatTimelineActivityKind;
using nlohmann::json;

class EmptyLiveItemProjection final : public LiveItemProjection {
public:
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view, std::int64_t, const nlohmann::json&,
                                                            bool) override {
        return {};
    }
};

TEST(LiveItemProjectionSlot, HoldsTheThreadItemProjectionUnlessReplaced) {
    // Installing null puts the default projection back, so the test does not depend on what ran
    // earlier.
    install_live_item_projection(nullptr);
    const json search = {{"type", "webSearch"}, {"id", "ws-1"}, {"query", "weather"}};
    const auto running = timeline_entries_from_app_server_live_item("turn-1", 5, search, false);
    const auto completed = timeline_entries_from_app_server_live_item("turn-1", 9, search, true);
    ASSERT_EQ(running.size(), 1U);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(running[0].id, "ws-1");
    EXPECT_EQ(completed[0].id, "ws-1");
    EXPECT_EQ(running[0].activity->activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_EQ(completed[0].activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
    EXPECT_EQ(completed[0].activity->summary_text, "weather");

    // The install call hands back the projection it displaced, here the default one.
    const auto previous = install_live_item_projection(std::make_shared<EmptyLiveItemProjection>());
    EXPECT_NE(dynamic_cast<ThreadItemLiveItemProjection*>(previous.get()), nullptr);
    EXPECT_TRUE(timeline_entries_from_app_server_live_item("turn-1", 5, search, false).empty());
    install_live_item_projection(nullptr);
    EXPECT_EQ(timeline_entries_from_app_server_live_item("turn-1", 5, search, false).size(), 1U);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::live
