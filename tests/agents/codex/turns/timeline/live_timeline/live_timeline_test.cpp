// Streamed assistant text, item rows and the command output state they carry.
#include "agents/codex/turns/timeline/live_timeline/bounds.hpp"
#include "agents/codex/turns/timeline/live_timeline/snapshot.hpp"

#include "live_timeline_fixture.hpp"

namespace tovalo::agents::codex::turns::timeline::live_timeline {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Feeds text deltas to one timeline that lives for the whole test, so each delta builds on the
// buffer and emission window left by the one before.
class AssistantSegmentsTest : public tovalo::testing::LiveTimelineTest {
protected:
    void delta(const std::string& item, const std::string& text) {
        go(append_assistant_delta(timeline_, context_, item, text));
    }
    Timeline timeline_ = Timeline::with_canonical_thread("thread-1");
};

// The clock does not move between the two deltas, yet the second emits at once. So a delta with
// nothing visible must not open the emission window. The held white space is not lost either: it
// leads the text that is finally sent.
TEST_F(AssistantSegmentsTest, AWhiteSpaceStartEmitsNothingUntilAVisibleCharacterThenTheWholeBuffer) {
    delta("msg-1", "  \n\t");
    EXPECT_TRUE(segments_->texts().empty());
    EXPECT_FALSE(timeline_.segment_pending);
    delta("msg-1", "Hi");
    ASSERT_EQ(segments_->texts(), std::vector<std::string>{"  \n\tHi"});
    const auto& segment = segments_->segments[0].segment;
    EXPECT_EQ(segment.assistant_item_id, "msg-1");
    EXPECT_EQ(segment.canonical_thread_id, "thread-1");
    EXPECT_EQ(segment.run_id, "run-1");
}

TEST_F(AssistantSegmentsTest, UnicodeWhiteSpaceIsNotVisibleButOtherSpacesAre) {
    struct Case {
        std::string text;
        bool visible;
    };
    // U+180E, like U+200B, lacks the White_Space property in current Unicode, so both count as
    // visible even though they usually draw nothing.
    const Case cases[] = {
        {"\u0085\u00A0\u1680", false}, {"\u2000\u200A\u2028\u2029", false}, {"\u202F\u205F\u3000\x0B\x0C\r", false},
        {"\u200B", true},  // zero width space is not White_Space
        {"\u180E", true},  {"x", true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh timeline, because visible text from one case would otherwise
        // leave `segment_pending` set for the next.
        auto timeline = Timeline::with_canonical_thread(std::nullopt);
        go(append_assistant_delta(timeline, context_, "m", c.text));
        // For visible text the flag is still set after the append has run, so it does not simply
        // mean that an emission is outstanding.
        EXPECT_EQ(timeline.segment_pending, c.visible) << c.text;
    }
}

// The window, traced: "One" goes out at 0 ms, " two" at 50 ms is held, and " three" at 100 ms goes
// out with it. Exactly 100 ms after the last emission is therefore late enough, while 50 ms is
// not.
TEST_F(AssistantSegmentsTest, DeltasInsideTheWindowWaitForTheNextEmissionOrTheFlush) {
    delta("msg-1", "One");
    clock_->advance(50ms);
    delta("msg-1", " two");
    EXPECT_EQ(segments_->texts(), std::vector<std::string>{"One"});
    clock_->advance(50ms);
    delta("msg-1", " three");
    // Each emission carries the whole text so far rather than the new part, so the latest segment
    // replaces the earlier ones.
    EXPECT_EQ(segments_->texts(), (std::vector<std::string>{"One", "One two three"}));
    // Arrives at the same 100 ms as the last emission, so it is held back and needs the flush to
    // get out.
    delta("msg-1", " four");
    go(flush_pending_assistant_segment(timeline_, context_));
    EXPECT_EQ(segments_->texts().back(), "One two three four") << "the flush carries what the window held back";
    EXPECT_EQ(timeline_.pending_assistant_text, "One two three four") << "an emission keeps the buffer";
}

// Switching messages ignores the window in both directions. Only 10 ms have passed, yet the held
// "First more" is sent under msg-1 and "Second" follows at once under msg-2. Without the flush the
// tail " more" would be lost, or would end up under the wrong message.
TEST_F(AssistantSegmentsTest, AnotherMessagesDeltaFlushesThePreviousSegmentFirst) {
    delta("msg-1", "First");
    clock_->advance(10ms);
    delta("msg-1", " more");
    delta("msg-2", "Second");
    ASSERT_EQ(segments_->segments.size(), 3u);
    EXPECT_EQ(segments_->segments[1].segment.assistant_item_id, "msg-1");
    EXPECT_EQ(segments_->segments[1].segment.text, "First more");
    EXPECT_EQ(segments_->segments[2].segment.assistant_item_id, "msg-2");
    EXPECT_EQ(segments_->segments[2].segment.text, "Second");
}

TEST_F(AssistantSegmentsTest, ABlankItemIdNeverEmits) {
    delta("  ", "text");
    EXPECT_TRUE(segments_->texts().empty());
    EXPECT_TRUE(timeline_.last_segment_emitted_at.has_value()) << "the attempt still opens the window";
}

// The clock stands still and the item id is the same, so "new" arriving alone and at once shows
// that the reset cleared both the buffer and the emission window. Otherwise the delta would be
// held back, or the text would read "oldnew".
TEST_F(AssistantSegmentsTest, ResetForAWatchedThreadStartsAFreshSegment) {
    delta("msg-1", "old");
    timeline_.command_outputs["cmd"] = CommandOutputUnavailable{};
    reset_for_watched_thread(timeline_, "thread-2");
    EXPECT_TRUE(timeline_.pending_assistant_text.empty());
    EXPECT_TRUE(timeline_.command_outputs.empty());
    EXPECT_EQ(timeline_.canonical_thread_id, "thread-2");
    delta("msg-1", "new");
    EXPECT_EQ(segments_->texts().back(), "new");
    EXPECT_EQ(segments_->segments.back().segment.canonical_thread_id, "thread-2");
}

// Checks the bound on the preview text: a text that is too long keeps its tail, preceded by a
// marker that counts towards the limit.
TEST(LiveAssistantPreviewBound, KeepsAtMostTheLimitWithExactlyOneMarker) {
    using bounds::kLiveAssistantPreviewLimit;
    using bounds::kLiveAssistantPreviewMarker;
    // The numbers below rest on this length: the limit of 98304 bytes less 39 for the marker
    // leaves 98265 bytes of tail. If the marker's text changes, they all have to change.
    ASSERT_EQ(kLiveAssistantPreviewMarker.size(), 39u);
    // Compared with EXPECT_TRUE: a failure must not print 96 KiB.
    std::string exact(kLiveAssistantPreviewLimit, 'a');
    // A text of exactly the limit is left alone; trimming starts one byte beyond it.
    bounds::trim_live_assistant_preview(exact);
    EXPECT_TRUE(exact == std::string(kLiveAssistantPreviewLimit, 'a'));

    // One byte too many costs more than one byte, since the marker needs room as well. Of 98305
    // bytes the last 98265 stay, so the "X" and 39 of the "b"s go.
    std::string over = "X" + std::string(kLiveAssistantPreviewLimit, 'b');
    bounds::trim_live_assistant_preview(over);
    EXPECT_EQ(over.size(), kLiveAssistantPreviewLimit);
    EXPECT_TRUE(over == std::string(kLiveAssistantPreviewMarker) + std::string(98265, 'b'));

    // The cut falls on the second byte of "é": the tail starts after it.
    std::string split = std::string(100, 'c') + "\xC3\xA9" + std::string(98264, 'd');
    ASSERT_GT(split.size(), kLiveAssistantPreviewLimit);
    // Makes sure the input really hits the edge case. The text has 100 + 2 + 98264 = 98366 bytes,
    // so the tail would start at index 101, the second byte of "é"; UTF-8 continuation bytes have
    // 10 as their top two bits.
    ASSERT_EQ((static_cast<unsigned char>(split[split.size() - 98265]) & 0xC0), 0x80);
    bounds::trim_live_assistant_preview(split);
    // Skipping the half character leaves the result one byte under the limit, 39 + 98264 = 98303,
    // rather than starting the tail with invalid UTF-8.
    EXPECT_EQ(split.size(), kLiveAssistantPreviewMarker.size() + 98264);
    EXPECT_TRUE(split == std::string(kLiveAssistantPreviewMarker) + std::string(98264, 'd'));

    // Trims text that already carries a marker, as happens when a preview keeps growing. Each
    // round has 98304 + 5000 = 103304 bytes and cuts the first 5039, which takes the old marker
    // with it, so markers do not pile up.
    for (int i = 0; i < 3; ++i) {
        over += std::string(5000, 'e');
        bounds::trim_live_assistant_preview(over);
    }
    EXPECT_EQ(over.size(), kLiveAssistantPreviewLimit);
    EXPECT_EQ(over.find(kLiveAssistantPreviewMarker), 0u);
    // Searching from index 1 passes over the marker at the start, so any hit would be a second
    // one.
    EXPECT_EQ(over.find(kLiveAssistantPreviewMarker, 1), std::string::npos);
    EXPECT_TRUE(over.substr(over.size() - 15000) == std::string(15000, 'e'));
}

class LiveItemsTest : public tovalo::testing::LiveTimelineTest {
protected:
    // Emits an item for "turn-1". The default time of 77 is passed on as it is, which tells it
    // apart from a time taken from the clock; an empty optional asks for the latter.
    void item(json value, bool completed, std::optional<std::int64_t> at = 77) {
        go(emit_item(timeline_, context_, "turn-1", std::move(value), completed, at));
    }
    Timeline timeline_ = Timeline::with_canonical_thread("thread-1");
};

TEST_F(LiveItemsTest, CommandRowsNeverCarryOutputTextAndShowTheStoredState) {
    // Carries every output field the test expects to be removed, including a descriptor and a
    // failure flag of its own. Those two may come only from the timeline's stored state, so values
    // arriving with the item must not get through.
    const json command = {{"id", "cmd-1"},           {"type", "commandExecution"}, {"command", "ls"},
                          {"aggregatedOutput", "x"}, {"formattedOutput", "y"},     {"stdout", "o"},
                          {"stderr", "e"},           {"outputDescriptor", 1},      {"outputStorageFailed", false}};
    item(command, false);
    // Changes the stored state between two emissions of the same item, so any difference between
    // the two rows comes from the timeline and not from the input.
    mark_command_output_unavailable(timeline_, "cmd-1");
    item(command, true);
    const auto calls = projection_->taken();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].item, (json{{"id", "cmd-1"}, {"type", "commandExecution"}, {"command", "ls"}}));
    EXPECT_EQ(calls[0].turn_id, "turn-1");
    EXPECT_EQ(calls[0].time_ms, 77);
    EXPECT_EQ(calls[1].item,
              (json{{"id", "cmd-1"}, {"type", "commandExecution"}, {"command", "ls"}, {"outputStorageFailed", true}}));
    EXPECT_TRUE(calls[1].completed);
    // The remembered command holds neither output nor state. The state is added for each row as it
    // is built, so a later change cannot leave an old flag behind.
    EXPECT_EQ(timeline_.command_items.at("cmd-1"),
              (json{{"id", "cmd-1"}, {"type", "commandExecution"}, {"command", "ls"}}));

    const CommandOutputArtifactDescriptor descriptor{.run_id = "run-1", .command_id = "cmd-1", .byte_length = 3};
    // A descriptor takes the place of the unavailable mark under the same key, and the next row
    // carries the descriptor.
    timeline_.command_outputs["cmd-1"] = descriptor;
    item(command, true);
    EXPECT_EQ(projection_->taken().at(0).item["outputDescriptor"], chat::contracts::to_json_value(descriptor));
}

// Stripping applies by item type: the same "stdout" field that a command loses stays on a tool
// call, and such an item is not remembered in `command_items`.
TEST_F(LiveItemsTest, OtherItemsKeepTheirFields) {
    const json tool = {{"id", "t"}, {"type", "mcpToolCall"}, {"stdout", "kept"}};
    EXPECT_EQ(command_item_without_output(tool), tool);
    item(tool, true, std::nullopt);
    const auto calls = projection_->taken();
    EXPECT_EQ(calls.at(0).item, tool);
    EXPECT_EQ(calls.at(0).time_ms, 1'700'000'000'000) << "the clock's time without a timestamp";
    EXPECT_TRUE(timeline_.command_items.empty());
}

// Output state can be known for a command whose item the timeline has not seen. The row is then
// built from the id with "Command" as its text, so that the descriptor or the failure still has a
// row to sit on.
TEST_F(LiveItemsTest, AnUnseenCommandWithADescriptorGetsTheFallbackRow) {
    const CommandOutputArtifactDescriptor descriptor{.run_id = "run-1", .command_id = "cmd-9", .byte_length = 5};
    EXPECT_EQ(command_item_with_descriptor(timeline_, "cmd-9", descriptor),
              (json{{"id", "cmd-9"},
                    {"type", "commandExecution"},
                    {"command", "Command"},
                    {"outputDescriptor", chat::contracts::to_json_value(descriptor)}}));
    mark_command_output_unavailable(timeline_, "cmd-9");
    EXPECT_TRUE(command_output_is_unavailable(timeline_, "cmd-9"));
    EXPECT_EQ(command_item_with_unavailable_output(timeline_, "cmd-9"),
              (json{{"id", "cmd-9"}, {"type", "commandExecution"}, {"command", "Command"}, {"outputStorageFailed", true}}));
}

// With no deltas there is no buffered text to flush, so the message's text travels through the
// projection alone and is not sent a second time as a segment.
TEST_F(LiveItemsTest, ACompletedAgentMessageWithoutDeltasEmitsItsEntriesAndNoSegment) {
    item({{"id", "msg-1"}, {"type", "agentMessage"}, {"text", "Done"}}, true);
    EXPECT_TRUE(segments_->texts().empty());
    EXPECT_EQ(projection_->taken().size(), 1u);
    EXPECT_FALSE(timeline_.current_assistant_item_id.has_value());
}

// The start binds the message id before any text arrives. "Hel" goes out at once and "lo", 10 ms
// later, is held, so the completion has to flush "Hello". Unlike a plain flush, it then empties
// the buffer, so the text cannot run into the next message.
TEST_F(LiveItemsTest, AStartedMessageBindsItsDeltasAndItsCompletionFlushesThem) {
    item({{"id", "msg-1"}, {"type", "agentMessage"}}, false);
    EXPECT_EQ(timeline_.current_assistant_item_id, "msg-1");
    go(append_assistant_delta(timeline_, context_, "msg-1", "Hel"));
    clock_->advance(10ms);
    go(append_assistant_delta(timeline_, context_, "msg-1", "lo"));
    item({{"id", "msg-1"}, {"type", "agentMessage"}, {"text", "Hello"}}, true);
    EXPECT_EQ(segments_->texts(), (std::vector<std::string>{"Hel", "Hello"}));
    EXPECT_TRUE(timeline_.pending_assistant_text.empty());
    EXPECT_FALSE(timeline_.segment_pending);
}

// The start of the item produces no signal, so the single event after both calls belongs to the
// completion.
TEST_F(LiveItemsTest, ACompletedSubAgentItemSignalsAgentThreadsOnce) {
    item({{"id", "a"}, {"type", "subAgentActivity"}}, false);
    EXPECT_TRUE(stream_events("agent-threads").empty()) << "only completed items";
    item({{"id", "a"}, {"type", "subAgentActivity"}}, true);
    ASSERT_EQ(stream_events("agent-threads").size(), 1u);
    EXPECT_EQ(stream_events("agent-threads")[0]["appSessionId"], "s-1");
}

// The visibility check does not alter the id: " m " comes back with its spaces, so it still
// matches the id that the deltas carry. A blank id, a type in other case and a numeric id are all
// refused.
TEST_F(LiveItemsTest, AgentMessageIdsNeedTheExactTypeAndAVisibleId) {
    EXPECT_EQ(agent_message_item_id({{"id", " m "}, {"type", "agentMessage"}}), " m ");
    EXPECT_FALSE(agent_message_item_id({{"id", "  "}, {"type", "agentMessage"}}));
    EXPECT_FALSE(agent_message_item_id({{"id", "m"}, {"type", "AgentMessage"}}));
    EXPECT_FALSE(agent_message_item_id({{"id", 4}, {"type", "agentMessage"}}));
}

// The thread item projection behind the seam, with what it answered recorded.
class RecordingThreadItemProjection final : public history::timeline::items::live::LiveItemProjection {
public:
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                            const nlohmann::json& item, bool completed) override {
        // The real projection runs outside the lock; the mutex covers just the list of answers,
        // which receives a copy while the original goes back to the timeline.
        auto out = real.entries(turn_id, time_ms, item, completed);
        std::lock_guard lock(mutex);
        answers.push_back(out);
        return out;
    }
    history::timeline::items::live::ThreadItemLiveItemProjection real;
    std::mutex mutex;
    std::vector<std::vector<chat::contracts::ChatTimelineEntry>> answers;
};

TEST_F(LiveItemsTest, AWebSearchGivesItsRunningRowThenItsSettledRowUnderOneId) {
    // Rows now reach the live emission, which records them in the session's overlay.
    app_->manage<platform::sql::Pool>(pool_);
    auto recording = std::make_shared<RecordingThreadItemProjection>();
    // Takes the place of the fixture's scripted projection, which answers nothing. TearDown clears
    // the seam whichever projection is installed.
    history::timeline::items::live::install_live_item_projection(recording);
    const json search = {{"id", "ws-1"}, {"type", "webSearch"}, {"query", "weather"}};
    item(search, false, 70);
    item(search, true, 80);
    // Held to the end of the test, because the references below point into the recorded answers.
    std::lock_guard lock(recording->mutex);
    ASSERT_EQ(recording->answers.size(), 2u);
    ASSERT_EQ(recording->answers[0].size(), 1u);
    ASSERT_EQ(recording->answers[1].size(), 1u);
    const auto& running = recording->answers[0][0];
    const auto& settled = recording->answers[1][0];
    // Both rows have the item's own id, so the settled row can take the place of the running one
    // instead of appearing beside it. The time and the activity kind change between them.
    EXPECT_EQ(running.id, "ws-1");
    EXPECT_EQ(settled.id, "ws-1");
    EXPECT_EQ(running.timestamp, 70);
    EXPECT_EQ(settled.timestamp, 80);
    EXPECT_EQ(running.activity->title, "Web search");
    EXPECT_EQ(running.activity->activity_kind, chat::contracts::ChatTimelineActivityKind::ToolCall);
    EXPECT_EQ(settled.activity->activity_kind, chat::contracts::ChatTimelineActivityKind::ToolOutput);
    EXPECT_EQ(settled.activity->summary_text, "weather");
    EXPECT_EQ(settled.activity->tool_call_id, "ws-1");
}

TEST(TurnSnapshot, FinalTextOrTheStatusError) {
    struct Case {
        json turn;
        std::expected<std::string, std::string> expected;
    };
    // Expected to give "Hello": the texts of agent messages are joined in order with nothing in
    // between, while a reasoning item and a message whose text is not a string are left out.
    const json items = json::array({{{"type", "agentMessage"}, {"text", "Hel"}},
                                    {{"type", "reasoning"}, {"text", "no"}},
                                    {{"type", "agentMessage"}, {"text", 5}},
                                    {{"type", "agentMessage"}, {"text", "lo"}}});
    // The status decides before the items do: a failed turn gives its error although its items
    // hold text. A status that is not a string counts as missing, and a completed turn without
    // items gives an empty text, not an error.
    const Case cases[] = {
        {{{"status", "completed"}, {"items", items}}, "Hello"},
        {{{"status", "completed"}}, ""},
        {json::object(), std::unexpected("Codex app-server resumed turn without status")},
        {{{"status", 3}}, std::unexpected("Codex app-server resumed turn without status")},
        {{{"status", "failed"}, {"items", items}}, std::unexpected("Codex app-server turn failed")},
        {{{"status", "interrupted"}}, std::unexpected("Codex app-server turn was interrupted")},
        {{{"status", "inProgress"}}, std::unexpected("Codex app-server resumed turn with unsupported status 'inProgress'")},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshot::completed_assistant_text_from_turn_snapshot(c.turn), c.expected) << c.turn;
    // A running turn has no final text, so "inProgress" is an error above but is the status this
    // check accepts. A caller has to ask this before it asks for the text.
    EXPECT_TRUE(snapshot::turn_snapshot_is_running({{"status", "inProgress"}}));
    EXPECT_FALSE(snapshot::turn_snapshot_is_running({{"status", "completed"}}));
}

} // namespace
} // namespace tovalo::agents::codex::turns::timeline::live_timeline
