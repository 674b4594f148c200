// Streamed command output stored as it arrives, the completed item's
// aggregate settled against it, and every storage failure logged, recorded
// and shown on the row.
#include "live_timeline_fixture.hpp"

namespace tovalo::agents::codex::turns::timeline::live_timeline::output::command_output {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tovalo::testing::live_timeline_test_support::ScriptedCommandOutputStore;
using Calls = std::vector<std::string>;

// Deltas and completions go through the same timeline, cache and stream table, so a test can
// stream first and then see how completion settles it. The scripted store logs its calls and the
// projection collects the rows shown. Members are public because the `arrange` lambdas reach them
// through a `LiveCommandOutputTest&`, which protected access would not allow from a derived test
// class.
class LiveCommandOutputTest : public tovalo::testing::LiveTimelineTest {
public:
    // The failure table arranges through these.
    using LiveTimelineTest::app_;
    using LiveTimelineTest::stager_;

    LiveCommandOutputScope scope() const { return {"s-1", "run-1", "thread-1", std::string("turn-1")}; }
    // Runs the append to its end before returning, so consecutive deltas do not overlap.
    void delta(const std::string& item, const std::string& text) {
        go(append_streaming_command_output(timeline_, cache_, streams_, context_, scope(), item, text));
    }
    void complete(json item) {
        go(materialize_completed_command_output(timeline_, cache_, streams_, context_, scope(), std::move(item)));
    }
    // No aggregate leaves the key out, while an empty string writes an empty `aggregatedOutput`.
    // The tests need both forms.
    static json command(std::optional<std::string> aggregated = std::nullopt, std::string id = "cmd-1") {
        json item = {{"id", id}, {"type", "commandExecution"}, {"command", "make"}};
        if (aggregated) item["aggregatedOutput"] = *aggregated;
        return item;
    }
    // The output state of each row the projection was asked to show.
    std::vector<json> shown_states() {
        // `taken()` empties the projection, so each call returns only the rows shown since the
        // previous one. A row with neither a failure flag nor a descriptor appears as null.
        std::vector<json> out;
        for (const auto& call : projection_->taken()) {
            if (call.item.contains("outputStorageFailed")) out.push_back(json{{"failed", call.item["outputStorageFailed"]}});
            else out.push_back(call.item.value("outputDescriptor", json()));
        }
        return out;
    }
    // Builds the expected descriptor with the same JSON conversion the contracts use. The
    // generation is 1 for output that was only streamed and 2 once an aggregate has replaced the
    // artifact.
    static json shown(std::uint64_t bytes, bool complete, bool source_incomplete = false, std::uint64_t generation = 1) {
        return chat::contracts::to_json_value(CommandOutputArtifactDescriptor{.run_id = "run-1",
                                                                              .command_id = "cmd-1",
                                                                              .byte_length = bytes,
                                                                              .generation = generation,
                                                                              .complete = complete,
                                                                              .source_incomplete = source_incomplete});
    }
    static json failed() { return json{{"failed", true}}; }

    std::shared_ptr<ScriptedCommandOutputStore> store_ = std::make_shared<ScriptedCommandOutputStore>();
    // Initialized from `store_`, which therefore has to be declared before it.
    LiveCommandOutputCache cache_{.store = std::shared_ptr<CommandOutputStore>(store_)};
    LiveCommandOutputStreams streams_;
    Timeline timeline_ = Timeline::with_canonical_thread("thread-1");
};

// The first delta is shown at 4 bytes. The second arrives with the clock unmoved and is stored
// without a row. After 100 ms the third is shown, and its row covers all 4 + 4 + 6 = 14 stored
// bytes, including the one that was held back.
TEST_F(LiveCommandOutputTest, DeltasAreSanitizedAppendedAndShownAtMostEvery100Ms) {
    delta("cmd-1", "one\n");
    delta("cmd-1", "\x1b[31mtwo\n");
    clock_->advance(100ms);
    delta("cmd-1", "three\n");
    EXPECT_EQ(store_->artifacts["cmd-1"], "one\ntwo\nthree\n");
    // Throttling affects only the rows: each visible delta is still appended at once, under its
    // own artifact lock.
    EXPECT_EQ(store_->taken_calls(), (Calls{"artifact_lock run-1/cmd-1", "append cmd-1 one\n", "artifact_lock run-1/cmd-1",
                                            "append cmd-1 two\n", "artifact_lock run-1/cmd-1", "append cmd-1 three\n"}));
    EXPECT_EQ(shown_states(), (std::vector<json>{shown(4, false), shown(14, false)})) << "the second is throttled";
    EXPECT_EQ(std::get<CommandOutputArtifactDescriptor>(timeline_.command_outputs.at("cmd-1")).byte_length, 14u);
    // The raw count is 4 + 9 + 6 = 19, because the colour sequence before "two" adds 5 bytes that
    // are never stored.
    EXPECT_EQ(streams_.at("cmd-1").streamed_bytes, 19u) << "raw bytes, control sequence included";
    EXPECT_EQ(streams_.at("cmd-1").delta_count, 3u);
}

TEST_F(LiveCommandOutputTest, AControlSequenceAloneOrSplitAcrossDeltasStoresNothing) {
    delta("cmd-1", "\x1b[2K");
    delta("cmd-1", "\x1b[3");
    // Completes the sequence begun by the previous delta. Without state carried from one delta to
    // the next, "1m" would be stored as visible text.
    delta("cmd-1", "1m");
    EXPECT_TRUE(store_->taken_calls().empty());
    EXPECT_TRUE(projection_->taken().empty());
    EXPECT_EQ(streams_.at("cmd-1").delta_count, 3u) << "the counters still grow";
    // 4 + 3 + 2 raw bytes.
    EXPECT_EQ(streams_.at("cmd-1").streamed_bytes, 9u);
}

TEST_F(LiveCommandOutputTest, AFailedAppendIsLoggedRecordedShownAndLaterDeltasAreDropped) {
    store_->fail_next("append", AppError::conflict("Command output 'run-1/cmd-1' changed or already has a pending append"));
    delta("cmd-1", "a");
    delta("cmd-1", "b");
    // There is no store call for "b": after the first failure the command counts as unavailable,
    // and a later append would leave a gap in the output.
    EXPECT_EQ(store_->taken_calls(), (Calls{"artifact_lock run-1/cmd-1", "append cmd-1 a"}));
    EXPECT_EQ(shown_states(), std::vector<json>{failed()});
    EXPECT_TRUE(command_output_is_unavailable(timeline_, "cmd-1"));
    const auto log = take_log();
    EXPECT_NE(log.find("Command output cache failure: phase=streaming_append, app_session_id=s-1, run_id=run-1, "
                       "thread_id=thread-1, turn_id=turn-1, item_id=cmd-1: "),
              std::string::npos)
        << log;
    const auto rows = error_rows();
    // The dropped delta adds no second error row, so a long stream cannot flood the error log
    // after one failure.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "live_command_output_cache");
    EXPECT_EQ(rows[0].second["phase"], "streaming_append");
    EXPECT_EQ(rows[0].second["threadId"], "thread-1") << "the Codex thread, over the process thread";
    EXPECT_EQ(rows[0].second["itemId"], "cmd-1");
}

TEST_F(LiveCommandOutputTest, AStoreThatFailedToOpenFailsEveryVisibleDelta) {
    cache_ = LiveCommandOutputCache::open(*app_);
    ASSERT_FALSE(cache_.store) << "no database is registered: the store cannot be opened";
    // Nothing is left of this delta once the control sequence is removed, so the missing store is
    // not needed and not reported.
    delta("cmd-1", "\x1b[0m");
    EXPECT_TRUE(error_rows().empty());
    // The first visible text needs the store, and its absence is handled like a failed append,
    // with the same phase.
    delta("cmd-1", "x");
    EXPECT_EQ(shown_states(), std::vector<json>{failed()});
    const auto rows = error_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second["phase"], "streaming_append");
}

TEST_F(LiveCommandOutputTest, ABlankIdentityIsRefusedBeforeTheStore) {
    // The run id is a single blank and the turn id is absent. Only the blank run id is an error; a
    // missing turn id is allowed, since deltas can come before it is known.
    go(append_streaming_command_output(timeline_, cache_, streams_, context_, {"s-1", " ", "thread-1", std::nullopt},
                                       "cmd-1", "x"));
    EXPECT_TRUE(store_->taken_calls().empty());
    const auto log = take_log();
    EXPECT_NE(log.find("run_id= , thread_id=thread-1, turn_id=<not-yet-known>, item_id=cmd-1"), std::string::npos) << log;
    EXPECT_NE(log.find("runId must not be blank"), std::string::npos) << log;
    // The log writes a placeholder for the unknown turn, while the error row stores a JSON null.
    EXPECT_EQ(error_rows().at(0).second["turnId"], nullptr);
}

// Completion has three ways to end. With nothing in the aggregate the stream is marked complete,
// an intact aggregate replaces the artifact, and a shortened one is settled against what was
// streamed.
TEST_F(LiveCommandOutputTest, CompletionRoutesByTheAggregate) {
    struct Case {
        const char* name;
        std::optional<std::string> streamed;  // one delta
        std::optional<std::string> aggregated;
        Calls calls;
        json state;
    };
    // The marker says 10 bytes are gone between "h" and "t", so the full output had 1 + 10 + 1 =
    // 12 bytes. The text itself, marker included, is 28 bytes long.
    const std::string marked = "h\n... 10 bytes omitted ...\nt";
    // Twelve streamed bytes cover those 12, so the stream is kept as whole. Three do not, so the
    // longer 28-byte aggregate replaces them as generation 2, flagged incomplete. In the last case
    // the aggregate has 5 bytes and no marker against 100 streamed, so the stream is kept but also
    // flagged incomplete.
    const Case cases[] = {
        {"no aggregate, no stream: created and completed", std::nullopt, std::nullopt, {"mark_complete cmd-1"},
         shown(0, true)},
        {"empty aggregate after a stream keeps the stream", "abc", "", {"mark_complete cmd-1"}, shown(3, true)},
        {"intact aggregate is published", std::nullopt, "\x1b[1mfull\x1b[0m",
         {"artifact_lock run-1/cmd-1", "record_for_write cmd-1", "replace cmd-1 full complete"}, shown(4, true, false, 2)},
        {"covered marker settles and keeps the stream", std::string(12, 's'), marked, {"settle cmd-1 " + marked + " covered"},
         shown(12, true)},
        {"uncovered marker settles, longer wins", "abc", marked, {"settle cmd-1 " + marked + " uncovered"},
         shown(marked.size(), true, true, 2)},
        {"unexplained loss settles uncovered", std::string(100, 'x'), "short", {"settle cmd-1 short uncovered"},
         shown(100, true, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use "cmd-1", so the store, cache, timeline and streams are renewed to keep one
        // case from feeding the next.
        store_ = std::make_shared<ScriptedCommandOutputStore>();
        cache_ = LiveCommandOutputCache{.store = std::shared_ptr<CommandOutputStore>(store_)};
        timeline_ = Timeline::with_canonical_thread("thread-1");
        streams_.clear();
        if (c.streamed) {
            delta("cmd-1", *c.streamed);
            // Drops the calls and rows of the streamed delta, so that the checks below see only
            // what completion did.
            store_->taken_calls();
            projection_->taken();
        }
        complete(command(c.aggregated));
        EXPECT_EQ(store_->taken_calls(), c.calls);
        const auto states = shown_states();
        ASSERT_EQ(states.size(), 1u) << "one forced row";
        EXPECT_EQ(states[0], c.state);
        // A leftover entry would carry its byte counts over to a later command with the same id.
        EXPECT_FALSE(streams_.contains("cmd-1")) << "the stream entry ends with the command";
        EXPECT_TRUE(error_rows().empty());
    }
}

// Rendering and writing a whole output (and the first sweep of the temp
// folder) block: they run on the blocking pool, not on the runtime's worker.
TEST_F(LiveCommandOutputTest, ACompletedOutputIsRenderedAndStagedOnTheBlockingPool) {
    complete(command("\x1b[1mfull\x1b[0m"));
    // Comparing with a one-element list checks two things: the output was staged exactly once, and
    // on the blocking pool.
    EXPECT_EQ(stager_->on_blocking_pool, std::vector<bool>{true});
    EXPECT_EQ(store_->artifacts["cmd-1"], "full");
}

TEST_F(LiveCommandOutputTest, TheCompletionRowIsForcedPastTheThrottle) {
    delta("cmd-1", "abc");
    complete(command());
    // The clock does not move between the two rows, so an ordinary row would have been held back.
    // The byte count is the same in both; only `complete` changes, and without this row the
    // command would look unfinished.
    EXPECT_EQ(shown_states(), (std::vector<json>{shown(3, false), shown(3, true)}));
}

TEST_F(LiveCommandOutputTest, AnUnavailableCommandStoresOnlyAnAggregateAndPublishesIt) {
    // The failed append makes the command unavailable, which is the starting point for the rest of
    // this test.
    store_->fail_next("append", AppError::storage_error("disk full"));
    delta("cmd-1", std::string(50, 'x'));
    projection_->taken();
    store_->taken_calls();
    // Marking the artifact complete here would present output that was never stored as finished,
    // so the failure state is kept.
    complete(command(""));
    EXPECT_TRUE(store_->taken_calls().empty()) << "an empty aggregate is absent";
    EXPECT_TRUE(shown_states().empty());
    go(emit_item(timeline_, context_, "turn-1", command(""), true, 5));
    EXPECT_EQ(shown_states(), std::vector<json>{failed()}) << "the item keeps the failure flag";

    // A shortened aggregate still replaces at once: there is no trusted stream.
    const std::string marked = std::string(3, 'h') + "\n... 40 bytes omitted ...\n" + std::string(3, 't');
    // The full output had 3 + 40 + 3 = 46 bytes. Going by length alone the 50-byte delta would
    // cover it, but that delta never reached the store, so the aggregate is published directly and
    // flagged as coming from an incomplete source.
    complete(command(marked));
    EXPECT_EQ(store_->taken_calls(),
              (Calls{"artifact_lock run-1/cmd-1", "record_for_write cmd-1", "replace cmd-1 " + marked + " complete incomplete-source"}));
    // A successful replacement ends the unavailable state, because there is stored output to show
    // again.
    EXPECT_FALSE(command_output_is_unavailable(timeline_, "cmd-1"));
}

// Each case makes one step fail. Staging the output has a phase of its own, while failures of the
// catalog, the replacement, the completion mark or a store that was not opened share the
// materialization phase.
TEST_F(LiveCommandOutputTest, CompletionFailuresNameTheirPhaseAndMarkTheCommand) {
    struct Case {
        const char* name;
        std::optional<std::string> aggregated;
        std::function<void(LiveCommandOutputTest&)> arrange;
        std::string phase;
    };
    const Case cases[] = {
        {"staging", "out", [](LiveCommandOutputTest& t) { t.stager_->failure = AppError::io_error("no space"); },
         "completion_staging"},
        {"replacement", "out", [](LiveCommandOutputTest& t) { t.store_->fail_next("replace", AppError::storage_error("x")); },
         "completion_materialization"},
        {"catalog", "out",
         [](LiveCommandOutputTest& t) { t.store_->fail_next("record_for_write", AppError::storage_error("x")); },
         "completion_materialization"},
        {"mark complete", std::nullopt,
         [](LiveCommandOutputTest& t) { t.store_->fail_next("mark_complete", AppError::conflict("x")); },
         "completion_materialization"},
        {"store not opened", "out",
         [](LiveCommandOutputTest& t) { t.cache_ = LiveCommandOutputCache::open(*t.app_); }, "completion_materialization"},
    };
    // The error rows are not cleared between cases, so the expected total goes up by one each time
    // and the newest row is the one to inspect.
    std::size_t rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_ = std::make_shared<ScriptedCommandOutputStore>();
        cache_ = LiveCommandOutputCache{.store = std::shared_ptr<CommandOutputStore>(store_)};
        // The stager belongs to the base fixture and is not rebuilt like the store, so a failure
        // set by an earlier case has to be removed by hand.
        stager_->failure.reset();
        timeline_ = Timeline::with_canonical_thread("thread-1");
        // Has to follow the rebuilding above, which would otherwise overwrite the failure or the
        // unopened cache that the case puts in place.
        c.arrange(*this);
        complete(command(c.aggregated));
        EXPECT_TRUE(shown_states().empty()) << "nothing emitted here; the item row shows the flag";
        EXPECT_TRUE(command_output_is_unavailable(timeline_, "cmd-1"));
        const auto all = error_rows();
        ASSERT_EQ(all.size(), ++rows);
        EXPECT_EQ(all.back().second["phase"], c.phase);
        EXPECT_EQ(all.back().first, "live_command_output_cache");
        const auto log = take_log();
        EXPECT_NE(log.find("Command output cache failure: phase=" + c.phase), std::string::npos) << log;
    }
    stager_->failure.reset();
}

TEST_F(LiveCommandOutputTest, ItemsThatAreNotCommandsAreLeftAlone) {
    // Carries an aggregate but has another item type, so the type decides and not the presence of
    // output.
    complete({{"id", "x"}, {"type", "mcpToolCall"}, {"aggregatedOutput", "o"}});
    // Here the type is right but the id is a number. Without a string id there is no artifact to
    // address, and the item is skipped without an error.
    complete({{"id", 7}, {"type", "commandExecution"}, {"aggregatedOutput", "o"}});
    EXPECT_TRUE(store_->taken_calls().empty());
    EXPECT_TRUE(shown_states().empty());
}

} // namespace
} // namespace tovalo::agents::codex::turns::timeline::live_timeline::output::command_output
