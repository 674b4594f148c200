// Load and page results: every member written in both forms, null where
// absent, and the row an anchored load opens at with its notice.
#include "chat/presentation/models/timeline_blocks/page/page.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks::page {
namespace {

using messages::anchor::ChatTimelineAnchor;
using platform::json::Json;
using platform::json::OrderedJson;

// OrderedJson keeps members in the order of the text, whereas Json sorts them by key, so only this
// parse can show the order that a writer chose.
std::vector<std::string> member_names(std::string_view text) {
    const OrderedJson parsed = OrderedJson::parse(text);
    std::vector<std::string> names;
    for (const auto& [key, value] : parsed.items()) {
        (void)value;
        names.push_back(key);
    }
    return names;
}

// Serves block types that have id, text and timestamp. The remaining fields keep their defaults.
template <class Block>
ChatTimelineBlock row_of(std::string id, std::int64_t at) {
    Block row;
    row.id = std::move(id);
    row.text = "text";
    row.timestamp = at;
    return {row};
}

ChatTimelineBlock user_row(std::string id, std::int64_t at) { return row_of<ChatTimelineUserBlock>(std::move(id), at); }
ChatTimelineBlock system_row(std::string id, std::int64_t at) {
    return row_of<ChatTimelineSystemBlock>(std::move(id), at);
}

// The block's members are deliberately out of key order, with "type" first and "z" before "a". The
// load test uses this to show in which order an embedded Json value comes out.
LiveTimelineOverlayWireSnapshot overlay() {
    LiveTimelineOverlayWireSnapshot snapshot;
    snapshot.settlement_epoch = 3;
    snapshot.revision = 9;
    snapshot.blocks = {Json::parse(R"({"type":"thinking","id":"live-1","z":1,"a":2})")};
    return snapshot;
}

contracts::ChatRuntime runtime() {
    contracts::ChatRuntime r;
    r.branch = "main";
    r.context_used_tokens = 1200;
    r.context_percent_used = 12.5;
    return r;
}

// The values are positional: app session id, run id, start time and time of the last update, as
// the written activeRun in the load test shows.
contracts::ChatActiveRun active_run() { return {"app-1", "run-1", 100, 200}; }

// Apart from the token, the result is left at its defaults. This pins both the defaults, such as
// "ready" and "indexed", and the rule that an absent value is written as null and not left out, so
// a reader finds the same members in every result.
TEST(LoadResultWriters, AnEmptyResultWritesAllFourteenMembersWithNulls) {
    ChatLoadResult result;
    result.boundary_token = "b0";
    const std::string text = to_ipc_body(result);
    EXPECT_EQ(text, R"({"boundaryToken":"b0","nativeSessionId":null,"loadState":"ready","storageFormat":"indexed",)"
                    R"("loadedEntries":0,"hasOlderEntries":false,"oldestCursor":null,"timeline":[],)"
                    R"("liveOverlay":{"settlementEpoch":0,"revision":0,"blocks":[]},"runtime":null,"activeRun":null,)"
                    R"("newerCursor":null,"anchorRow":null,"anchorNotice":null})");
    EXPECT_EQ(into_value(result), Json::parse(text));
}

// Each of the fourteen fields gets a value, so a member that one of the two forms forgets, or
// fills from the wrong field, shows up as a difference.
TEST(LoadResultWriters, BothFormsHoldTheSameMembersAndValues) {
    ChatLoadResult result;
    result.boundary_token = "b1";
    result.native_session_id = "native-1";
    result.load_state = contracts::ChatLoadState::TranscriptUnavailable;
    result.storage_format = contracts::ChatStorageFormat::Native;
    result.loaded_entries = 42;
    result.has_older_entries = true;
    result.oldest_cursor = "older";
    result.timeline = {user_row("u1", 5), system_row("s1", 6)};
    result.live_overlay = overlay();
    result.runtime = runtime();
    result.active_run = active_run();
    result.newer_cursor = "newer";
    result.anchor_row = ChatTimelineRowKey{"user", "u1"};
    result.anchor_notice = "loader notice";

    const std::string text = to_ipc_body(result);
    // The order needs its own check, because the comparison of parsed values below does not depend
    // on it.
    EXPECT_EQ(member_names(text),
              (std::vector<std::string>{"boundaryToken", "nativeSessionId", "loadState", "storageFormat",
                                        "loadedEntries", "hasOlderEntries", "oldestCursor", "timeline", "liveOverlay",
                                        "runtime", "activeRun", "newerCursor", "anchorRow", "anchorNotice"}));
    const Json value = into_value(result);
    EXPECT_EQ(value, Json::parse(text));
    EXPECT_EQ(value["loadState"], "transcript-unavailable");
    EXPECT_EQ(value["storageFormat"], "native");
    // Embedded records must look exactly as their own writers make them, so the expected values
    // come from those functions and not from literals. A change in a row's form then needs no
    // change here.
    EXPECT_EQ(value["timeline"], Json::array({to_json_value(result.timeline[0]), to_json_value(result.timeline[1])}));
    EXPECT_EQ(value["liveOverlay"], db_utils::live_timeline_overlay_repository::into_value(overlay()));
    EXPECT_EQ(value["runtime"], contracts::to_json_value(runtime()));
    EXPECT_EQ(value["activeRun"], contracts::to_json_value(active_run()));
    EXPECT_EQ(value["anchorRow"], Json::parse(R"({"type":"user","id":"u1"})"));
    // The text keeps each embedded record's own member order.
    EXPECT_NE(text.find(R"("liveOverlay":{"settlementEpoch":3,"revision":9,"blocks":[{"a":2,"id":"live-1",)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("activeRun":{"appSessionId":"app-1","runId":"run-1","startedAt":100,"updatedAt":200})"),
              std::string::npos)
        << text;
}

// A page without content writes its three key and block lists as [] and keeps null for the cursor,
// the runtime and the active run. The live overlay is written as an empty record, not as null.
TEST(PageResultWriters, AnEmptyPageWritesAllTwelveMembersWithEmptyLists) {
    ChatTimelinePageResult page;
    page.boundary_token = "b0";
    const std::string text = to_ipc_body(page);
    EXPECT_EQ(text, R"({"boundaryToken":"b0","loadedEntries":0,"hasOlderEntries":false,"oldestCursor":null,)"
                    R"("boundaryBlockKeys":[],"orderedBlockKeys":[],"prependBlocks":[],"reloadRequired":false,)"
                    R"("windowRevision":0,"liveOverlay":{"settlementEpoch":0,"revision":0,"blocks":[]},)"
                    R"("runtime":null,"activeRun":null})");
    EXPECT_EQ(into_value(page), Json::parse(text));
}

// As with the load result, each field is set, the names are checked in text order and the values
// through the parsed form.
TEST(PageResultWriters, BothFormsHoldTheSameMembersAndValues) {
    ChatTimelinePageResult page;
    page.boundary_token = "b2";
    page.loaded_entries = 7;
    page.has_older_entries = true;
    page.oldest_cursor = "c";
    page.boundary_block_keys = {"user::u1"};
    page.ordered_block_keys = {"user::u1", "system::s1"};
    page.prepend_blocks = {user_row("u1", 5), system_row("s1", 6)};
    page.reload_required = true;
    page.window_revision = 12;
    page.live_overlay = overlay();
    page.runtime = runtime();
    page.active_run = active_run();

    const std::string text = to_ipc_body(page);
    EXPECT_EQ(member_names(text),
              (std::vector<std::string>{"boundaryToken", "loadedEntries", "hasOlderEntries", "oldestCursor",
                                        "boundaryBlockKeys", "orderedBlockKeys", "prependBlocks", "reloadRequired",
                                        "windowRevision", "liveOverlay", "runtime", "activeRun"}));
    const Json value = into_value(page);
    EXPECT_EQ(value, Json::parse(text));
    // Block keys pass through as given, type and id joined by two colons, in list order. Order
    // matters here, as JSON arrays compare element by element.
    EXPECT_EQ(value["orderedBlockKeys"], Json::array({"user::u1", "system::s1"}));
    EXPECT_EQ(value["prependBlocks"].size(), 2U);
    EXPECT_EQ(value["windowRevision"], 12);
}

// A history with a user row at 10 and a system row at 20, as a loader would hand it to open_at.
// The notice and the earlier anchor row stand for values already set before the row is looked up.
ChatLoadResult loaded(std::optional<std::string> notice, std::optional<ChatTimelineRowKey> earlier) {
    ChatLoadResult result;
    result.timeline = {user_row("user-message::call-1", 10), system_row("s1", 20)};
    result.anchor_notice = std::move(notice);
    result.anchor_row = std::move(earlier);
    return result;
}

TEST(OpenAt, MarksTheFoundRowOrTellsWhyThereIsNone) {
    using Anchor = ChatTimelineAnchor;
    // A row key left from before, which names no row of the timeline. It must not survive open_at,
    // whether a row is found or not.
    const ChatTimelineRowKey earlier{"system", "old"};
    struct Case {
        ChatAnchorRow row;
        std::optional<ChatTimelineRowKey> anchor_row;
        std::optional<std::string> notice;
    };
    // A sent message is found through its call id: "call-1" leads to "user-message::call-1".
    // Before 15 gives the row at 10, while before 9 and after 21 find nothing, as the rows lie at
    // 10 and 20. A found row keeps the loader's notice, and a failed search replaces it: a missing
    // row key with kRowNotInHistory, the other anchors with kMessageHasNoRow.
    const std::vector<Case> cases{
        {{Anchor::SessionMessageSent{"call-1"}}, ChatTimelineRowKey{"user", "user-message::call-1"}, "loader notice"},
        {{ChatTimelineRowKey{"system", "s1"}}, ChatTimelineRowKey{"system", "s1"}, "loader notice"},
        {{Anchor::Before{15}}, ChatTimelineRowKey{"user", "user-message::call-1"}, "loader notice"},
        {{ChatTimelineRowKey{"system", "gone"}}, std::nullopt, std::string(kRowNotInHistory)},
        {{Anchor::SessionMessageSent{"call-2"}}, std::nullopt, std::string(kMessageHasNoRow)},
        {{Anchor::SessionMessageReceived{"op"}}, std::nullopt, std::string(kMessageHasNoRow)},
        {{Anchor::After{21}}, std::nullopt, std::string(kMessageHasNoRow)},
        {{Anchor::Before{9}}, std::nullopt, std::string(kMessageHasNoRow)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ChatLoadResult opened = open_at(loaded("loader notice", earlier), cases[i].row);
        EXPECT_EQ(opened.anchor_row, cases[i].anchor_row) << "case " << i;
        EXPECT_EQ(opened.anchor_notice, cases[i].notice) << "case " << i;
        // Opening at a row only marks it, so both rows remain in the timeline even when the search
        // fails.
        EXPECT_EQ(opened.timeline.size(), 2U) << "case " << i;
    }

    // Finding a row adds no notice of its own: where the loader gave none, none is written.
    const ChatLoadResult found = open_at(loaded(std::nullopt, std::nullopt), {ChatTimelineRowKey{"system", "s1"}});
    EXPECT_EQ(found.anchor_notice, std::nullopt);
    // The notice is spelled out here instead of using the constant, so a change of the wording
    // that reaches the reader fails this test. The earlier row key must come out as null.
    const std::string text = to_ipc_body(open_at(loaded(std::nullopt, earlier), {ChatTimelineRowKey{"user", "x"}}));
    EXPECT_NE(text.find(R"("anchorRow":null,"anchorNotice":"This row is not in the saved history.")"),
              std::string::npos)
        << text;
}

} // namespace
} // namespace tovalo::chat::presentation::models::timeline_blocks::page
