// The history reader of Codex chat loads against the scripted app-server:
// which app-server is leased and which history mode and path each way gives,
// the refusals of an unusable source, the open line, the answer of a session
// without Codex history, and the anchored window and page before over the reader.
#include "agents/codex/history/session_access/chat/loading.hpp"

#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/history/timeline/protocol/window_fixture.hpp"

namespace tovalo::agents::codex::history::session_access::chat::loading {
namespace {

using namespace testing_support;
using namespace std::string_literals;
using ::tovalo::chat::presentation::messages::anchor::ChatTimelineAnchor;
using ::tovalo::chat::presentation::messages::anchor::ChatTimelineRowKey;

// Shared by the tests in which "legacy-t" has no usable path, so they check that window, anchored
// window and page before refuse it in the same words.
constexpr std::string_view kExactPathMissing =
    "Codex source error: Codex history for conversation 'legacy-t' needs its exact JSONL source path before it can "
    "be read";

// Scripts four threads that differ in what the thread store says of them: "t" is paginated,
// "legacy-t" names no mode and is read as a file thread, "lost" is paginated but has no items to
// list, and "odd" names a mode that is not known. reader() stops after leasing and probing, while
// window() goes on to build the newest window. The tests vary profile and path and then look at
// the requests, the leases and the log.
class CodexChatLoading : public CodexWindowTest {
protected:
    void SetUp() override {
        CodexWindowTest::SetUp();
        histories({{"t", {{"envelopes", shown_rows(3)}}}, {"legacy-t", {{"envelopes", shown_rows(2)}}}},
                  json::array(),
                  {{"t", {{"historyMode", "paginated"}}},
                   {"legacy-t", json::object()},
                   {"lost", {{"historyMode", "paginated"}}},
                   {"odd", {{"historyMode", "sideways"}}}});
        start();
    }

    // The lease lives in the returned reader, so a test has to drop the reader before it checks
    // that nothing is held.
    Result<ChatHistoryReader> reader(const std::string& thread, std::optional<std::string> profile,
                                     std::optional<std::string> path) {
        return on_caller(lease_chat_history_reader(app(), session_, thread, std::move(profile), std::move(path)));
    }
    // The default page size is larger than the scripted histories, so one window holds all their
    // rows unless a test asks for less.
    Result<ChatLoadResult> window(const std::string& thread, std::optional<std::string> profile,
                                  std::optional<std::string> path, std::uint64_t page_size = 100) {
        return on_caller(build_codex_app_server_chat_window_result(guard(), app(), session_, thread, session_,
                                                                   std::move(path), std::move(profile), page_size));
    }
    // Repairs may still be running when a load has answered, so this waits for them to end before
    // looking at the leases. Checked earlier, a repair's lease could be taken for one that was
    // left behind.
    void settled() {
        ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));
        EXPECT_FALSE(registry_->leases_held()) << "a lease outlived its load";
    }
    std::string profile() const { return std::string(kProfileA); }
};

TEST_F(CodexChatLoading, EachWayLeasesItsAppServerAndTakesItsModeAndPath) {
    using app_server::client::conversation::threads::CodexThreadHistoryMode;
    // `exact` is the path expected on the reader, and `probed` says whether the thread store is
    // asked for the mode.
    struct Case {
        const char* name;
        std::string thread;
        std::optional<std::string> profile;
        std::optional<std::string> path;
        CodexThreadHistoryMode mode;
        std::optional<std::string> exact;
        bool probed;
    };
    // With a profile the mode is asked and the path is trimmed: " /r/x.jsonl\n" becomes
    // "/r/x.jsonl" and a blank one becomes none. A paginated thread drops the path. A path without
    // a profile is kept with its spaces, and the thread is taken as a file thread without asking.
    const std::vector<Case> cases{
        {"a profile, a file thread", "legacy-t", profile(), " /r/x.jsonl\n", CodexThreadHistoryMode::Legacy,
         "/r/x.jsonl", true},
        {"a profile, a blank path", "legacy-t", profile(), "  ", CodexThreadHistoryMode::Legacy, std::nullopt, true},
        {"a profile, a paginated thread ignores the path", "t", profile(), "/r/x.jsonl",
         CodexThreadHistoryMode::Paginated, std::nullopt, true},
        {"a path alone is used as given, unasked", "legacy-t", std::nullopt, "  /r/raw.jsonl ",
         CodexThreadHistoryMode::Legacy, "  /r/raw.jsonl ", false},
        {"neither, a paginated thread", "t", std::nullopt, std::nullopt, CodexThreadHistoryMode::Paginated,
         std::nullopt, true},
        {"neither, a file thread", "legacy-t", std::nullopt, std::nullopt, CodexThreadHistoryMode::Legacy,
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The count grows over the cases, so it is noted here and compared by difference.
        const auto reads = method_count("thread/read");
        {
            // The inner block ends the reader's life before the lease is checked again below it.
            auto leased = reader(c.thread, c.profile, c.path);
            ASSERT_TRUE(leased) << c.name << ": " << leased.error().to_string();
            EXPECT_EQ(leased->history_mode, c.mode) << c.name;
            EXPECT_EQ(leased->exact_rollout_path, c.exact) << c.name;
            EXPECT_EQ(leased->runtime_profile_id, profile()) << c.name;
            EXPECT_TRUE(leased->client) << c.name;
            EXPECT_TRUE(registry_->leases_held()) << c.name;
            // Without a probe there is no time to report, so the value is exactly 0 and not a
            // small measured one.
            if (!c.probed) EXPECT_EQ(leased->mode_probe_ms, 0u) << c.name;
        }
        EXPECT_FALSE(registry_->leases_held()) << c.name << ": the lease goes with the reader";
        EXPECT_EQ(method_count("thread/read") - reads, c.probed ? 1u : 0u) << c.name;
    }
    // Three leases of the profile's runtime and one of the storage-neutral runtime (profile A's
    // here); the chat session's app-server is leased through the registry's own start.
    EXPECT_EQ(registry_->asked(), (std::vector<std::string>{profile(), profile(), profile(), profile()}));
    EXPECT_EQ(world_.runtimes().neutral_runtimes.load(), 1);
    // The two cases with neither profile nor path. With three by profile and one neutral, that
    // accounts for the six cases.
    EXPECT_EQ(world_.runtimes().session_runtimes.load(), 2);
}

TEST_F(CodexChatLoading, AReaderThatCannotBeLeasedOrProbedGivesItsError) {
    // The id is refused before the registry is asked, so no app-server is leased for it.
    auto bad_profile = reader("t", "not-a-profile", std::nullopt);
    ASSERT_FALSE(bad_profile);
    EXPECT_EQ(bad_profile.error().kind(), ErrorKind::ValidationError) << bad_profile.error().to_string();
    EXPECT_TRUE(registry_->asked().empty());

    // Here the lease comes first, since the mode has to be read from the app-server. The error
    // must still give it back, as the check below shows.
    auto odd = reader("odd", profile(), std::nullopt);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().to_string(), "Compatibility error: Codex thread 'odd' uses unsupported history mode 'sideways'");
    EXPECT_FALSE(registry_->leases_held());
}

TEST_F(CodexChatLoading, AFileThreadWithoutItsExactPathIsRefusedWithoutAnOpenLine) {
    // Two ways to end up without a path: a blank one with a profile, and none at all without a
    // profile.
    for (const auto& [profile_id, path] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {profile(), std::string(" \t")}, {std::nullopt, std::nullopt}}) {
        auto refused = window("legacy-t", profile_id, path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), kExactPathMissing);
    }
    // The refusal comes before any item is requested. There was no load to time, so no open line
    // is written either.
    EXPECT_TRUE(item_requests().empty());
    EXPECT_EQ(log().find("codex_history_open"), std::string::npos) << log();
    settled();
}

TEST_F(CodexChatLoading, TheOpenLineSaysWhereTheTimeWentAndWhetherTheWindowWasBuilt) {
    // A path is passed along, but the thread is paginated: the boundary is the plain token of the
    // thread and the log says "indexed".
    auto paged = window("t", profile(), "/r/ignored.jsonl");
    ASSERT_TRUE(paged) << text_of(paged);
    EXPECT_EQ(paged->boundary_token, token());
    EXPECT_EQ(paged->loaded_entries, 3u);
    // The text stops right after "lease_ms=", because the number that follows varies from run to
    // run.
    const auto line = fmt::format("INFO {}: codex_history_open: app_session_id='{}' mode=paginated source=indexed lease_ms=",
                                  kChatLoadingLogTarget, session_);
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_NE(log().find("ok=true"), std::string::npos) << log();

    auto file = window("legacy-t", profile(), "/r/x.jsonl");
    ASSERT_TRUE(file) << text_of(file);
    // For a file thread the token is made from the profile and the path, so a different file gives
    // a different boundary.
    EXPECT_EQ(file->boundary_token, timeline::protocol::pagination::history_source_token(profile(), "/r/x.jsonl"));
    EXPECT_EQ(item_requests().back()["path"], "/r/x.jsonl");
    EXPECT_NE(log().find("mode=exact-path source=rollout"), std::string::npos) << log();

    // The thread store knows "lost" but its history cannot be listed.
    auto failed = window("lost", profile(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_NE(log().find(fmt::format("codex_history_open: app_session_id='{}' mode=paginated source=indexed", session_)),
              std::string::npos);
    // Both earlier loads succeeded, so this can come only from the failed one: a load that breaks
    // after its reader is ready still writes its line.
    EXPECT_NE(log().find("ok=false"), std::string::npos) << log();
    settled();
}

TEST(CodexHistoryOpenLeaseMs, TheLeaseStepWithoutTheProbeNeverBelowZero) {
    // The first value is the whole step, the second the probe within it: 10 - 3 = 7.
    EXPECT_EQ(history_open_lease_ms(10, 3), 7u);
    EXPECT_EQ(history_open_lease_ms(5, 5), 0u);
    // With unsigned numbers 3 - 10 would wrap to an enormous time, so the result stops at 0.
    EXPECT_EQ(history_open_lease_ms(3, 10), 0u);
    EXPECT_EQ(history_open_lease_ms(0, 0), 0u);
}

TEST_F(CodexChatLoading, ASessionWithoutCodexHistoryLoadsEmptyOrWithItsRun) {
    // Called without a thread id or a reader, as there is no history to lease one for.
    auto empty = on_caller(build_empty_codex_app_server_chat_load_result(app(), session_));
    ASSERT_TRUE(empty) << text_of(empty);
    // A fixed word in place of a source token, since no source stands behind the answer.
    EXPECT_EQ(empty->boundary_token, "empty");
    EXPECT_EQ(empty->load_state, ::tovalo::chat::contracts::ChatLoadState::Empty);
    EXPECT_EQ(empty->storage_format, ::tovalo::chat::contracts::ChatStorageFormat::Indexed);
    EXPECT_EQ(empty->loaded_entries, 0u);
    EXPECT_FALSE(empty->has_older_entries);
    EXPECT_TRUE(empty->timeline.empty());
    EXPECT_FALSE(empty->native_session_id || empty->oldest_cursor || empty->newer_cursor || empty->runtime ||
                 empty->active_run || empty->anchor_row || empty->anchor_notice);

    // Starting a run is the one change between the two loads. It turns the state from Empty to
    // Ready, while the boundary stays "empty" because there is still no history.
    const auto run = begin_run();
    auto running = on_caller(build_empty_codex_app_server_chat_load_result(app(), session_));
    ASSERT_TRUE(running) << text_of(running);
    EXPECT_EQ(running->load_state, ::tovalo::chat::contracts::ChatLoadState::Ready);
    ASSERT_TRUE(running->active_run);
    EXPECT_EQ(running->active_run->run_id, run);
    EXPECT_EQ(running->boundary_token, "empty");
    // Holds for both loads: neither asked the registry for an app-server.
    EXPECT_EQ(item_requests().size(), 0u);
    EXPECT_TRUE(registry_->asked().empty());
}

TEST_F(CodexChatLoading, AnAnchoredWindowChecksItsBoundaryAgainstTheReadersSource) {
    auto anchored = [&](std::optional<std::string> path, ChatTimelinePlace anchor) {
        return on_caller(build_codex_app_server_anchored_window_result(guard(), app(), session_, "legacy-t",
                                                                      std::nullopt, std::move(path), profile(), 2,
                                                                      std::move(anchor)));
    };
    // Computed for the first file and then used in two anchors, once with the same path and once
    // with another.
    const auto rollout_token = timeline::protocol::pagination::history_source_token(profile(), "/r/x.jsonl");
    auto newest = window("legacy-t", profile(), "/r/x.jsonl");
    ASSERT_TRUE(newest) << text_of(newest);
    // The window lists its two rows oldest first, so this is the key of "a1".
    const auto first = keys_of(newest->timeline).front();

    // The anchor carries the token of the source it came from and the row to go on from. The token
    // matches, and after "a1" only "a2" is left.
    auto continued = anchored("/r/x.jsonl", ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::Newer{rollout_token, first}}});
    ASSERT_TRUE(continued) << text_of(continued);
    EXPECT_EQ(ids_of(continued->timeline), std::vector<std::string>{"a2"});
    EXPECT_EQ(continued->boundary_token, rollout_token);

    // A cursor handed out before the rollout file moved names the old source.
    auto moved = anchored("/r/moved.jsonl", ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::Newer{rollout_token, first}}});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(), "Validation error: Timeline source changed; reload the timeline");

    const auto pages = item_requests().size();
    // An anchor by row key has no token to compare, so it is the missing path that stops this one,
    // before any page is requested.
    auto no_path = anchored(std::nullopt, ChatTimelinePlace{ChatTimelineRowKey{"agent-reply", "a1"}});
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().to_string(), kExactPathMissing);
    EXPECT_EQ(item_requests().size(), pages);
    settled();
}

TEST_F(CodexChatLoading, ThePageBeforeACursorReadsThroughTheReader) {
    // A page of 2 out of three rows holds "a2" and "a3", which leaves one older row and so a
    // cursor to it.
    auto newest = window("t", profile(), std::nullopt, 2);
    ASSERT_TRUE(newest) << text_of(newest);
    ASSERT_TRUE(newest->oldest_cursor);
    // The boundary token goes back with the cursor, so that the page can be checked against the
    // source the window was built from.
    auto page = on_caller(build_codex_app_server_chat_page_before_result(
        app(), session_, "t", std::nullopt, profile(),
        CodexChatPageBeforeRequest{.page_size = 2, .before_cursor = *newest->oldest_cursor,
                                   .expected_boundary_token = newest->boundary_token, .timeline_target_id = std::nullopt}));
    ASSERT_TRUE(page) << page.error().to_string();
    // "a1" is the last row left, hence no older entries after it.
    EXPECT_EQ(ids_of(page->prepend_blocks), std::vector<std::string>{"a1"});
    EXPECT_FALSE(page->has_older_entries);
    EXPECT_EQ(page->boundary_token, token());
    EXPECT_EQ(page->window_revision, 1u);

    // The cursor and token belong to "t" but are sent for "legacy-t". The answer names the missing
    // path and not a changed source, so the path is checked first.
    auto refused = on_caller(build_codex_app_server_chat_page_before_result(
        app(), session_, "legacy-t", std::nullopt, profile(),
        CodexChatPageBeforeRequest{.page_size = 2, .before_cursor = *newest->oldest_cursor,
                                   .expected_boundary_token = newest->boundary_token, .timeline_target_id = std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kExactPathMissing);
    settled();

    // The thread id goes into the message as given, with its spaces.
    EXPECT_EQ(codex_thread_history_page_load_timed_out(" t ").to_string(),
              "External service error: Codex thread history page load timed out after 90 seconds for thread ' t '");
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::chat::loading
