// The per-session video analysis entries: the store's order, limits and
// checks, and the three commands through the program's dispatcher.
#include "commands/media/video_analysis/persistence/entries.hpp"

#include "commands/media/media_commands_fixture.hpp"
#include "platform/json/json.hpp"

#include <thread>

namespace tovalo::commands::media::video_analysis::persistence {
namespace {

using nlohmann::json;
using Entry = WorkspaceVideoAnalysisEntry;

// Builds an entry that passes every check of save for the session s-1. The run id is derived from
// the id, so "a" belongs to "run-a", and a test can aim at an existing run by that name.
Entry entry(std::string id, std::int64_t timestamp, std::string session = "s-1") {
    Entry e;
    e.id = id;
    e.run_id = "run-" + id;
    e.session_id = std::move(session);
    e.video_path = "/videos/" + id + ".mp4";
    e.prompt = "what happens";
    e.framerate = 1.0f;
    e.timestamp = timestamp;
    e.status = "queued";
    return e;
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// Equal time stamps keep the order of saving: b and c both have 20, and b comes first because it
// was saved first. The entry a has 10 and moves to the front although it was saved second.
TEST(VideoAnalysisEntries, ASaveReplacesTheSameIdOrRunInStableTimestampOrder) {
    WorkspaceVideoAnalysisEntries store;
    ASSERT_TRUE(store.save("s-1", entry("b", 20)));
    ASSERT_TRUE(store.save("s-1", entry("a", 10)));
    ASSERT_TRUE(store.save("s-1", entry("c", 20)));
    EXPECT_EQ(ids(*store.load("s-1")), (std::vector<std::string>{"a", "b", "c"}));

    // Saved again with a new status: after every other entry of its time stamp.
    auto b = entry("b", 20);
    b.status = "completed";
    EXPECT_EQ(ids(*store.save("s-1", b)), (std::vector<std::string>{"a", "c", "b"}));

    // Another id for the same run replaces the run's entry.
    auto rerun = entry("z", 5);
    // The new entry z takes over run-a, so a disappears although its id differs. With time stamp
    // 5, z then sorts to the front.
    rerun.run_id = "run-a";
    auto list = *store.save("s-1", rerun);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"z", "c", "b"}));
    // Shows that the second save of b replaced its content and not just its place in the list.
    EXPECT_EQ(list.back().status, "completed");
}

TEST(VideoAnalysisEntries, ASessionKeepsItsNewest32) {
    WorkspaceVideoAnalysisEntries store;
    // Fills the session exactly to its limit, with e1 as the oldest entry. The next save makes 33
    // and pushes e1 out.
    for (int i = 1; i <= 32; ++i) ASSERT_TRUE(store.save("s-1", entry("e" + std::to_string(i), i)));
    auto newer = store.save("s-1", entry("e33", 33));
    ASSERT_TRUE(newer);
    ASSERT_EQ(newer->size(), 32u);
    EXPECT_EQ(newer->front().id, "e2");
    EXPECT_EQ(newer->back().id, "e33");

    // With time stamp 0 the new entry is itself the oldest, so it is the one dropped. The save
    // still succeeds, which means a caller can't take success as proof that its entry is in the
    // returned list.
    auto older = store.save("s-1", entry("old", 0));
    ASSERT_TRUE(older) << older.error().to_string();
    EXPECT_EQ(ids(*older), ids(*newer));
}

TEST(VideoAnalysisEntries, SavesAreCheckedInOrder) {
    WorkspaceVideoAnalysisEntries store;
    auto blank_id = entry(" ", 1);
    auto blank_run = entry("x", 1);
    blank_run.run_id = "\t";
    // Only the session argument is trimmed. The entry's own session id keeps its leading blank and
    // therefore doesn't match, even though the argument in that row is padded as well.
    auto padded_session = entry("x", 1, " s-1");
    auto capital = entry("x", 1);
    capital.status = "Completed";
    auto other = entry("x", 1);
    other.status = "running";
    // The first row breaks two rules, since a blank session can't match the entry's s-1 either.
    // Its message shows that the blank check comes before the comparison. The status rows show
    // that the spelling is matched with its case and that "running" is not a known status.
    const struct {
        std::string session;
        Entry entry;
        std::string error;
    } cases[] = {
        {"  ", entry("x", 1), "Session id is required."},
        {"s-1", blank_id, "Video analysis entry requires id and run id."},
        {"s-1", blank_run, "Video analysis entry requires id and run id."},
        {" s-1 ", padded_session, "Video analysis entry session mismatch."},
        {"s-1", entry("x", 1, "s-2"), "Video analysis entry session mismatch."},
        {"s-1", capital, "Unsupported video analysis status."},
        {"s-1", other, "Unsupported video analysis status."},
    };
    for (const auto& c : cases) {
        auto saved = store.save(c.session, c.entry);
        ASSERT_FALSE(saved) << c.error;
        // Compares the whole error, kind included, and not only its text.
        EXPECT_EQ(saved.error(), AppError::validation_error(c.error));
    }
    // None of the refused saves may have left an entry behind.
    EXPECT_TRUE(store.load("s-1")->empty());
    // The blanks around the argument are dropped; the entry's own id must match the rest.
    EXPECT_EQ(ids(*store.save(" s-1 ", entry("x", 1))), std::vector<std::string>{"x"});
    EXPECT_EQ(ids(*store.load("\ts-1 ")), std::vector<std::string>{"x"});
}

TEST(VideoAnalysisEntries, RemovingTheLastEntryForgetsTheSession) {
    WorkspaceVideoAnalysisEntries store;
    ASSERT_TRUE(store.save("s-1", entry("a", 1)));
    ASSERT_TRUE(store.save("s-1", entry("b", 2)));
    // Removing an unknown entry is no error: the answer is the unchanged list.
    EXPECT_EQ(ids(*store.remove("s-1", "nope")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(*store.remove("s-1", " a")), (std::vector<std::string>{"a", "b"})); // not trimmed
    EXPECT_EQ(ids(*store.remove("s-1", "a")), std::vector<std::string>{"b"});
    EXPECT_TRUE(store.remove("s-1", "b")->empty());
    // A blank or unknown session also answers with an empty list, whereas save refuses a blank
    // session.
    EXPECT_TRUE(store.remove(" ", "b")->empty());
    EXPECT_TRUE(store.remove("unknown", "b")->empty());
    EXPECT_TRUE(store.load("s-1")->empty());
}

TEST(VideoAnalysisEntries, ABrokenLockRefusesTheStoreButNotTheClearing) {
    WorkspaceVideoAnalysisEntries store;
    ASSERT_TRUE(store.save("s-1", entry("a", 1)));
    // From here on, each operation that needs the lock must report the failure and not work on
    // state that may be half changed.
    store.break_lock_for_tests();
    const auto poisoned = AppError::internal_error("Video analysis state lock poisoned");
    EXPECT_EQ(store.load("s-1").error(), poisoned);
    EXPECT_EQ(store.save("s-1", entry("b", 2)).error(), poisoned);
    EXPECT_EQ(store.remove("s-1", "a").error(), poisoned);
    EXPECT_TRUE(store.load("  ")->empty()); // a blank id never takes the lock
    EXPECT_TRUE(store.remove("", "a")->empty());
    // Clearing has no result to examine. The test passes if the call returns normally in spite of
    // the broken lock.
    store.clear_session("s-1");
}

TEST(VideoAnalysisEntries, ConcurrentSavesAndClearsLeaveConsistentLists) {
    WorkspaceVideoAnalysisEntries store;
    // Declared after the store, so it is destroyed first: its destructor asks the loop to stop and
    // joins it while the store still exists. This also holds when an ASSERT leaves the test early.
    std::jthread clearer([&](std::stop_token stop) {
        while (!stop.stop_requested()) store.clear_session("s-1");
    });
    for (int i = 0; i < 500; ++i) {
        // The 40 ids outnumber the 32 entries kept, so a returning id finds its old entry gone
        // already. At i = 40, for example, e0 comes back, but its first entry was dropped at i =
        // 32 at the latest.
        auto list = store.save("s-1", entry("e" + std::to_string(i % 40), i));
        ASSERT_TRUE(list);
        // Only an upper bound can be checked, because the other thread may empty the session
        // between any two saves.
        ASSERT_LE(list->size(), kMaxEntriesPerSession);
        ASSERT_TRUE(std::ranges::is_sorted(*list, {}, &Entry::timestamp));
    }
}

TEST(VideoAnalysisEntries, TheRecordReadsObjectsAndArraysAndWritesOnlyPresentOptionals) {
    const json object = {{"id", "a"},          {"runId", "r"},          {"sessionId", "s"},
                         {"videoPath", "/v.mp4"}, {"prompt", "p"},       {"framerate", 29.97},
                         {"timestamp", -4},    {"status", "failed"},    {"analysis", nullptr},
                         {"errorMessage", "boom"}, {"unknownKey", {1, 2}}};
    // The null analysis reads as absent and the unknown key is skipped, so neither shows up in the
    // text written below.
    auto read = read_workspace_video_analysis_entry(object);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->analysis, std::nullopt);
    EXPECT_EQ(read->error_message, "boom");
    // The texts are compared as strings, which pins the order of the keys as well. The frame rate
    // is held as a float and must be written in its short form, 29.97. Widened to double first, it
    // would come out as 29.969999313354492.
    EXPECT_EQ(to_json_text(*read),
              R"({"id":"a","runId":"r","sessionId":"s","videoPath":"/v.mp4","prompt":"p","framerate":29.97,)"
              R"("timestamp":-4,"status":"failed","errorMessage":"boom"})");

    // In the array form the position decides the field: the first eight values are the required
    // ones in the order of the written keys, the ninth is the analysis and the tenth the delivered
    // flag. The error message has no value here, and the record still reads. The whole number 2 is
    // accepted as a frame rate.
    const json array = {"a", "r", "s", "/v.mp4", "p", 2, 7, "completed", "text", true};
    auto from_array = read_workspace_video_analysis_entry(array);
    ASSERT_TRUE(from_array) << from_array.error().to_string();
    EXPECT_EQ(from_array->delivered_to_composer, true);
    EXPECT_EQ(from_array->analysis, "text");
    EXPECT_EQ(from_array->framerate, 2.0f);

    json missing = object;
    missing.erase("prompt");
    // The message names the key as it is spelled in the JSON.
    EXPECT_EQ(read_workspace_video_analysis_entry(missing).error().detail(), "missing field `prompt`");
    json wrong = object;
    wrong["timestamp"] = "soon";
    EXPECT_FALSE(read_workspace_video_analysis_entry(wrong));
    json too_big = object;
    // 1e300 fits a double but lies far above the largest float, about 3.4e38. It has to be
    // refused, not turned into infinity.
    too_big["framerate"] = 1e300;
    EXPECT_FALSE(read_workspace_video_analysis_entry(too_big));
}

class VideoAnalysisEntryCommandsTest : public testing::MediaCommandsTest {
protected:
    // The commands share one store for the whole process, so a test's entries would outlive it
    // without this.
    void TearDown() override { clear_workspace_video_analysis_entries_for_session(session_); }
    // The frame rate 0.5 is exact in both float and double, so an entry that went through the
    // store compares equal to this object again.
    json entry_json(std::string id, std::int64_t timestamp) const {
        return {{"id", id},          {"runId", "run-" + id}, {"sessionId", session_}, {"videoPath", "/v.mp4"},
                {"prompt", "p"},     {"framerate", 0.5},     {"timestamp", timestamp}, {"status", "queued"}};
    }
    // Each test its own session: the store is the process's.
    std::string session_ = "cmd-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(VideoAnalysisEntryCommandsTest, SaveLoadAndRemoveAnswerTheWholeList) {
    // The session argument is padded while the entry inside holds the plain id, so the save
    // succeeds only if the trimming reaches through the command.
    auto saved = call("workspace_video_analysis_entry_save_command",
                      json{{"sessionId", " " + session_ + " "}, {"entry", entry_json("b", 20)}});
    ASSERT_TRUE(saved.ok) << saved.json;
    ASSERT_TRUE(call("workspace_video_analysis_entry_save_command",
                     json{{"sessionId", session_}, {"entry", entry_json("a", 10)}})
                    .ok);
    auto loaded = call("workspace_video_analysis_entries_load_command", json{{"sessionId", session_ + "\n"}});
    ASSERT_TRUE(loaded.ok) << loaded.json;
    // The entry b was saved first but has the later time stamp, so the order here comes from the
    // store's sorting. The comparison ignores the order of keys but would fail on an extra key,
    // such as an optional field written as null.
    EXPECT_EQ(json_of(loaded), (json::array({entry_json("a", 10), entry_json("b", 20)})));
    EXPECT_EQ(loaded.json.find("analysis"), std::string::npos) << loaded.json;

    auto removed = call("workspace_video_analysis_entry_remove_command", json{{"sessionId", session_}, {"entryId", "a"}});
    ASSERT_TRUE(removed.ok) << removed.json;
    EXPECT_EQ(json_of(removed), json::array({entry_json("b", 20)}));
}

// The two kinds of refusal have different shapes. An entry that decodes but breaks a rule of the
// store answers with an object holding a code and a message, while one that can't be decoded
// answers with a plain JSON string.
TEST_F(VideoAnalysisEntryCommandsTest, RefusalsAreSerializableErrorsOrArgumentErrors) {
    auto bad = entry_json("a", 1);
    bad["status"] = "Completed";
    auto refused = call("workspace_video_analysis_entry_save_command", json{{"sessionId", session_}, {"entry", bad}});
    EXPECT_EQ(message_of(refused), "Validation error: Unsupported video analysis status.");
    EXPECT_EQ(json_of(refused)["code"], "VALIDATION_ERROR");

    // Only the id is present, so several fields are missing. The message names the first of them
    // in the order of the record, runId.
    auto undecodable = call("workspace_video_analysis_entry_save_command",
                            json{{"sessionId", session_}, {"entry", json{{"id", "a"}}}});
    ASSERT_FALSE(undecodable.ok);
    EXPECT_EQ(json_of(undecodable),
              "invalid args `entry` for command `workspace_video_analysis_entry_save_command`: missing field `runId`");
    // Neither refused save stored anything, and a session without entries loads as an empty array,
    // not as null or an error.
    EXPECT_EQ(json_of(call("workspace_video_analysis_entries_load_command", json{{"sessionId", session_}})),
              json::array());
}

TEST_F(VideoAnalysisEntryCommandsTest, ADeletedSessionsEntriesLoadEmpty) {
    ASSERT_TRUE(call("workspace_video_analysis_entry_save_command",
                     json{{"sessionId", session_}, {"entry", entry_json("a", 1)}})
                    .ok);
    clear_workspace_video_analysis_entries_for_session(" " + session_); // the id as given: nothing cleared
    // Load trims its session id but the clearing does not, so whoever clears a session has to pass
    // exactly the id it was stored under.
    EXPECT_EQ(json_of(call("workspace_video_analysis_entries_load_command", json{{"sessionId", session_}})).size(), 1u);
    clear_workspace_video_analysis_entries_for_session(session_);
    EXPECT_EQ(json_of(call("workspace_video_analysis_entries_load_command", json{{"sessionId", session_}})),
              json::array());
    // A blank session id loads as an empty list through the command too, in line with the store's
    // own load.
    EXPECT_EQ(json_of(call("workspace_video_analysis_entries_load_command", json{{"sessionId", "   "}})), json::array());
}

} // namespace
} // namespace tovalo::commands::media::video_analysis::persistence
