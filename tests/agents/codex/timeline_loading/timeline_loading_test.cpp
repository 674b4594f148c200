// The Codex timeline loads over real session links and the scripted
// app-server: where each load reads from, the answers of sessions without a
// thread, the page before a cursor of a session linked to a grandchild, the
// log lines, and the 90-second limit as the callers (the agent dispatch's
// anchored loads among them) set it, under which a dropped load gives back its
// boundary and its lease.
#include "agents/codex/timeline_loading/child_timeline.hpp"
#include "agents/codex/timeline_loading/timeline_loading.hpp"

#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/timeline/protocol/window_fixture.hpp"
#include "agents/codex/session/root_mapping.hpp"
#include "agents/dispatch/timeline.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"

#include <stdexcept>
#include <thread>

namespace tovalo::agents::codex::timeline_loading {
namespace {

using namespace history::testing_support;
using namespace std::string_literals;
using chat::presentation::messages::anchor::ChatTimelineAnchor;
using chat::presentation::messages::anchor::ChatTimelineRowKey;
using child_timeline::CodexThreadTimelineRequest;

// The global runtime's clock, moved by hand while it lives.
struct ScopedGlobalClock {
    // Members are initialised before the constructor body runs, so `clock` already exists here
    // although it is declared last.
    ScopedGlobalClock() { platform::async::Runtime::set_global_clock_for_tests(clock); }
    // Takes the manual clock out again even when an assertion leaves the test early; otherwise
    // later tests would run on a clock that nobody advances.
    ~ScopedGlobalClock() { platform::async::Runtime::set_global_clock_for_tests(nullptr); }
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// The session is linked to its main thread "t" in profile A's own folders; a
// scoped session of it holds the child thread "child", another an external file.
class CodexTimelineLoads : public CodexWindowTest {
protected:
    void SetUp() override {
        CodexWindowTest::SetUp();
        // The main thread "t" has rows a1 to a3 and "child" has a1 and a2. "grandchild" has no
        // rows of its own, just a parent, so the chain grandchild, child, t is what leads a load
        // from it to rows.
        histories({{"t", {{"envelopes", shown_rows(3)}}}, {"child", {{"envelopes", shown_rows(2)}}}}, json::array(),
                  {{"t", {{"historyMode", "paginated"}}},
                   {"child", {{"historyMode", "paginated"}, {"parentThreadId", "t"}}},
                   {"grandchild", {{"historyMode", "paginated"}, {"parentThreadId", "child"}}}});
        start();
        main_path_ = CodexLinkWorld::file(home_ / "sessions" / "t.jsonl");
        child_path_ = CodexLinkWorld::file(home_ / "sessions" / "child.jsonl");
        // This file lies beside the profile's home rather than under its sessions folder, which is
        // what makes the resolution drop it as a source.
        external_path_ = CodexLinkWorld::file(dir_.path() / "elsewhere" / "external.jsonl");
        world_.link(session_, session_, kProfileA, "t", main_path_, "available");
        // The scoped ids belong to the same session but link other threads, so a thread can be
        // looked up across the links of one session.
        world_.link(session_ + "::agent-1", session_, kProfileA, "child", child_path_, "available");
        world_.link(session_ + "::agent-2", session_, kProfileA, "external", external_path_, "available");
        world_.add_session("s-unlinked");
    }

    // The callers' limit, on the caller's clock: moved on only once the load
    // waits for something that has no time limit of its own.
    template <class T>
    std::optional<T> within_limit(platform::async::Task<T> load, const std::function<bool()>& stalled) {
        // Gives the load's own result, or nullopt when the limit struck first. On expiry the
        // timeout drops the load, and that drop is what the callers examine afterwards through
        // released().
        auto running = tovalo::testing::start(*caller_, platform::async::timeout(kCodexHistoryLoadTimeLimit, std::move(load)));
        // The clock may move only once the load sits at the intended wait. Moved earlier, the
        // limit could end it before it had taken the boundary or a lease, and the test would prove
        // nothing about giving them back.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return running.done() || stalled(); }));
        // A load that ended by itself is left alone, so its result reaches the caller and fails
        // the test there with a clear message.
        if (!running.done()) caller_clock_->advance(kCodexHistoryLoadTimeLimit);
        EXPECT_TRUE(running.wait()) << "the limited load did not end";
        auto outcome = running.take();
        if (!outcome) return std::nullopt;
        return std::move(*outcome);
    }
    // The history was read and nothing but the limit's own timer waits on the clock.
    std::function<bool()> stalled_after_reading(std::size_t pages) {
        // `pages` is a running total over the whole test, because item_requests() keeps growing;
        // callers pass the count before the load plus one. Exactly one sleeper means that the
        // limit's timer is the only thing left for the clock to wake.
        return [this, pages] { return item_requests().size() >= pages && caller_->manual_sleepers() == 1; };
    }
    // A load started while the overlay lane is held: it stalls once it has
    // read the history, and only the limit ends it.
    template <class T>
    T past_the_limit(platform::async::Task<T> load) {
        // For loads that bring their own limit, so no timeout is wrapped around them here. The
        // count is taken before the start, since a request made in between would otherwise be
        // missed and the wait below would look for one too many.
        const auto read = item_requests().size();
        auto limited = tovalo::testing::start(*caller_, std::move(load));
        EXPECT_TRUE(tovalo::testing::eventually(stalled_after_reading(read + 1)));
        caller_clock_->advance(kCodexHistoryLoadTimeLimit);
        // The 10 seconds are real time, a guard against a hang, unlike the 90 seconds moved by
        // hand above. It throws because a fatal gtest assertion needs a function returning void,
        // and take() has nothing to give before the load has ended.
        if (!limited.wait(10000ms)) throw std::runtime_error("the limited load did not end");
        return limited.take();
    }
    // Called after a load has ended or been dropped. Repairs are waited for before the leases are
    // looked at, as work still running in the background could account for a held lease. A fatal
    // failure here leaves this helper, not the test that called it.
    void released() {
        EXPECT_TRUE(boundary_free()) << "the boundary is still held";
        ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));
        EXPECT_FALSE(registry_->leases_held()) << "a lease is still held";
    }

    std::string main_path_;
    std::string child_path_;
    std::string external_path_;
};

TEST_F(CodexTimelineLoads, ASessionNeverSentToCodexLoadsTheEmptyResult) {
    auto initial = on_caller(load_initial_timeline(app(), "s-unlinked", 20, true));
    ASSERT_TRUE(initial) << text_of(initial);
    EXPECT_EQ(initial->boundary_token, "empty");
    EXPECT_EQ(initial->load_state, chat::contracts::ChatLoadState::Empty);
    EXPECT_NE(log().find("INFO app::agents::codex::timeline_loading: chat_load_command: app_session_id='s-unlinked' "
                         "codex_session_id=<none> has_rollout_path=false page_size=20 reset_window=true"),
              std::string::npos)
        << log();

    // An anchor the session cannot show is no error. The load succeeds with the empty window and a
    // notice, and the notice depends on the kind of place: a sent message may still be queued,
    // while a row is simply not saved.
    auto by_token = on_caller(load_anchored_timeline(
        app(), "s-unlinked", 40, ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call"}}}));
    ASSERT_TRUE(by_token) << text_of(by_token);
    EXPECT_EQ(by_token->anchor_notice, "This message is not in the timeline yet. It can wait in the queue."s);
    EXPECT_EQ(by_token->boundary_token, "empty");
    auto by_row = on_caller(load_anchored_timeline(app(), "s-unlinked", 40,
                                                   ChatTimelinePlace{ChatTimelineRowKey{"agent-reply", "a1"}}));
    ASSERT_TRUE(by_row) << text_of(by_row);
    EXPECT_EQ(by_row->anchor_notice, "This row is not in the saved history."s);
    // None of the three loads asked for history, and none left the boundary taken.
    EXPECT_TRUE(item_requests().empty());
    EXPECT_TRUE(boundary_free());
}

TEST_F(CodexTimelineLoads, TheMainTimelineReadsTheLinkedThreadThroughItsProfile) {
    // With three rows and a page size of 2 the window holds the newest two, so a1 is left for an
    // older page.
    auto window = on_caller(load_initial_timeline(app(), session_, 2, false));
    ASSERT_TRUE(window) << text_of(window);
    EXPECT_EQ(ids_of(window->timeline), (std::vector<std::string>{"a2", "a3"}));
    EXPECT_EQ(window->boundary_token, token());
    EXPECT_EQ(window->native_session_id, "t"s);
    EXPECT_NE(log().find(fmt::format("chat_load_command: app_session_id='{}' codex_session_id=t has_rollout_path=true "
                                     "page_size=2 reset_window=false",
                                     session_)),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("mode=paginated source=indexed"), std::string::npos) << log();

    // Row a1 lies outside the window just loaded, so the anchored load has to reach further back
    // than the newest page to report it as the anchor.
    auto anchored = on_caller(load_anchored_timeline(app(), session_, 2,
                                                     ChatTimelinePlace{ChatTimelineRowKey{"agent-reply", "a1"}}));
    ASSERT_TRUE(anchored) << text_of(anchored);
    EXPECT_EQ(anchored->anchor_row, (ChatTimelineRowKey{"agent-reply", "a1"}));
    released();
}

TEST_F(CodexTimelineLoads, AThreadRequestTakesItsSourceFromTheLinkOrItsStoredTarget) {
    // Resolving turns a session and a thread id into a request with the file and the profile to
    // read from. It loads no rows, which is why the test ends by checking that no lease was asked
    // for.
    auto resolve = [&](const std::string& session, const std::string& thread) {
        return on_caller(child_timeline::resolve_codex_thread_timeline_request(app(), session, thread));
    };
    struct Refusal {
        std::string session;
        std::string thread;
        std::string error;
    };
    // Three separate refusals: an id that is blank after trimming, a session with no link at all,
    // and a linked session none of whose links names the thread.
    for (const auto& c : std::vector<Refusal>{
             {session_, " \t", "Validation error: threadId is required"},
             {"s-unlinked", "t", "Validation error: Session 's-unlinked' is not attached to a Codex thread"},
             {session_, "nowhere", "Validation error: Codex source is missing: thread 'nowhere' needs an explicit JSONL "
                                   "attachment"},
         }) {
        auto refused = resolve(c.session, c.thread);
        ASSERT_FALSE(refused) << c.thread;
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
    struct Case {
        std::string session;
        std::string thread;
        CodexThreadTimelineRequest expected;
    };
    // No link carries this scoped id. "child" is still found, through the link of "::agent-1", so
    // the search covers the whole session; the request nevertheless keeps the scoped id it was
    // asked with.
    const std::string scoped = session_ + "::skills-agent";
    // The expected values read session, thread, file, profile. The id " t " comes back trimmed.
    // For "external" both the file and the profile are empty, although its link names both.
    for (const auto& c : std::vector<Case>{
             {session_, " t ", {session_, "t", main_path_, std::string(kProfileA)}},
             {scoped, "child", {scoped, "child", child_path_, std::string(kProfileA)}},
             // Outside the profile's folders: dropped, not refused.
             {session_, "external", {session_, "external", std::nullopt, std::nullopt}},
         }) {
        auto request = resolve(c.session, c.thread);
        ASSERT_TRUE(request) << c.thread << ": " << request.error().to_string();
        EXPECT_EQ(*request, c.expected) << c.thread;
    }
    EXPECT_TRUE(registry_->asked().empty()) << "resolving leases nothing";
}

TEST_F(CodexTimelineLoads, AThreadLoadsItsOwnTimeline) {
    // The padded id is trimmed before the lookup, so the request below holds "child" without
    // spaces.
    auto loaded = on_caller(child_timeline::load_initial_thread_timeline(app(), session_, " child ", 20));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->request, (CodexThreadTimelineRequest{session_, "child", child_path_, std::string(kProfileA)}));
    EXPECT_EQ(ids_of(loaded->window.timeline), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(loaded->window.native_session_id, "child"s);
    EXPECT_FALSE(loaded->window.active_run);
    // The last request tells which thread was really read: the child itself and not its parent,
    // unlike a session whose link points at a child.
    EXPECT_EQ(item_requests().back()["threadId"], "child");

    // A thread's own timeline: a sent session message opens only the main one.
    auto refused = on_caller(child_timeline::load_anchored_child_thread(
        app(), session_, "child", 20,
        ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call"}}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: A session message opens the main timeline of its recipient.");
    // The refusal of the resolving step passes through the load, so an unknown thread ends before
    // any window is built.
    auto missing = on_caller(child_timeline::load_initial_thread_timeline(app(), session_, "nowhere", 20));
    ASSERT_FALSE(missing);
    released();
}

TEST_F(CodexTimelineLoads, ThePageBeforeOfASessionLinkedToAGrandchildPagesTheRoot) {
    world_.link("s-grand", "s-grand", kProfileA, "grandchild", CodexLinkWorld::file(home_ / "sessions" / "g.jsonl"),
                "available");
    // The link names the grandchild, whose chain of parents ends at "t". The window is therefore
    // made of the root's rows, and its cursor and boundary token belong to the root as well.
    auto window = on_caller(load_initial_timeline(app(), "s-grand", 2, false));
    ASSERT_TRUE(window) << text_of(window);
    ASSERT_TRUE(window->oldest_cursor);

    (void)platform::log::capture_drain();
    // The page has to follow the same way to the root as the window did. Read against the
    // grandchild, the cursor would point into a thread that has no rows.
    auto page = on_caller(load_page_before(app(), "s-grand", *window->oldest_cursor, window->boundary_token, 2));
    ASSERT_TRUE(page) << page.error().to_string();
    // The window held a2 and a3 of the root's three rows, so one row is left before it.
    EXPECT_EQ(ids_of(page->prepend_blocks), std::vector<std::string>{"a1"});
    EXPECT_EQ(item_requests().back()["threadId"], "t");
    // The log was drained after the first load, so the count covers the page alone: the
    // redirection is logged once per load, not once for each step that looks at the link.
    EXPECT_EQ(occurrences(log(), "chat_load_command: session 's-grand' was linked to child Codex thread 'grandchild'; "
                                 "loading root thread 't' instead"),
              1u)
        << log();

    // The cursor and the token are real ones, taken from the other session, so the refusal can
    // only come from the absent thread.
    auto unlinked = on_caller(load_page_before(app(), "s-unlinked", *window->oldest_cursor, window->boundary_token, 2));
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error().to_string(), "Validation error: Session 's-unlinked' has no Codex thread to page");
    released();
}

TEST_F(CodexTimelineLoads, TheCompletedLoadAnswersAsItCameAndEachOutcomeHasItsLine) {
    // The elapsed time in the log lines is measured on the global clock; moving it by hand makes
    // the numbers below exact.
    ScopedGlobalClock global;
    const auto started = codex_load_now();
    global.clock->advance(1500ms);
    ChatLoadResult loaded;
    // Seven entries against two blocks: the two counts in the log line come from different fields,
    // and equal numbers would hide a mix-up.
    loaded.loaded_entries = 7;
    loaded.has_older_entries = true;
    loaded.timeline.resize(2, ChatTimelineBlock{lr::reply("r", "reply", 1, std::nullopt, std::nullopt)});

    // The same function takes each of the three outcomes: a result, an error, or the mark of a
    // timeout. The first two pass through unchanged and gain a log line; the third is turned into
    // an error here.
    auto completed = complete_codex_load_result(started, "s1", Result<ChatLoadResult>(loaded));
    ASSERT_TRUE(completed);
    EXPECT_EQ(*completed, loaded);
    auto failed = complete_codex_load_result(started, "s1", Result<ChatLoadResult>(Err(AppError::conflict("busy"))));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Conflict: busy");
    // Added to the 1500 ms already gone this makes 90500, the elapsed time in the last line. It is
    // printed next to the 90-second limit and not cut down to it.
    global.clock->advance(89000ms);
    auto timed_out = complete_codex_load_result(started, "s1", CodexLoadTimedOut{});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_string(),
              "External service error: Codex chat history load timed out after 90 seconds for session 's1'");

    const auto text = log();
    for (const char* line : {
             "INFO app::agents::codex::timeline_loading: chat_load_command: completed app_session_id='s1' "
             "loaded_entries=7 has_older_entries=true returned_blocks=2 elapsed_ms=1500",
             "WARN app::agents::codex::timeline_loading: chat_load_command: failed app_session_id='s1' elapsed_ms=1500 "
             "error=Conflict: busy",
             "WARN app::agents::codex::timeline_loading: chat_load_command: timed out app_session_id='s1' "
             "elapsed_ms=90500 timeout_secs=90",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(CodexTimelineLoads, TheThreadLoadLineCountsRowsAndWholeMilliseconds) {
    ScopedGlobalClock global;
    const auto started = codex_load_now();
    // The extra 999 microseconds stay below a whole millisecond and must be cut off: rounding
    // would log 1501 instead of 1500.
    global.clock->advance(1500ms + 999us);
    ChatLoadResult loaded;
    loaded.loaded_entries = 30;
    loaded.timeline.resize(12, ChatTimelineBlock{lr::reply("r", "reply", 1, std::nullopt, std::nullopt)});
    // File and profile are left empty, since the line names just the session and the thread of the
    // request.
    const CodexThreadTimelineRequest request{"s1", "child", std::nullopt, std::nullopt};

    child_timeline::log_codex_thread_timeline_loaded(started, request, loaded);
    EXPECT_NE(log().find("INFO app::agents::codex::timeline_loading::child_timeline: chat_load_thread_command: completed "
                         "app_session_id='s1' codex_thread_id='child' loaded_entries=30 has_older_entries=false "
                         "returned_blocks=12 elapsed_ms=1500"),
              std::string::npos)
        << log();
    // The completion line is at INFO level, so under this filter nothing may be written. The drain
    // that follows clears the line logged above, which would otherwise spoil the comparison with
    // an empty log.
    platform::log::set_filter("warn");
    (void)platform::log::capture_drain();
    child_timeline::log_codex_thread_timeline_loaded(started, request, loaded);
    EXPECT_EQ(log(), "");
    // The filter outlives the test, and other tests here look for INFO lines, so the default is
    // put back. The check above is a non-fatal one, so this line is reached even if it fails.
    platform::log::set_filter(platform::log::kDefaultFilter);
}

TEST_F(CodexTimelineLoads, ALoadDroppedAtTheLimitGivesBackItsBoundaryAndItsLease) {
    // Every load waits for the overlay lane, which nobody gives up, once it has read the history.
    const auto lane =
        chat::runs::live_timeline::overlay::recording::persistence::live_timeline_overlay_mutation_lane(session_);
    // The first condition is that the attempt gave a value, the second that the lock was really
    // obtained. Without the lock the loads would simply finish and no limit would strike.
    auto writer = lane->try_lock();
    ASSERT_TRUE(writer && *writer);

    const auto started = codex_load_now();
    // This is the first load of the test, so one page request is enough to show that it has read
    // its history and has reached the lane.
    auto initial = within_limit(load_initial_timeline(app(), session_, 20, false), stalled_after_reading(1));
    ASSERT_FALSE(initial) << "the load ended before the limit";
    // within_limit only reports that the time ran out; the answer for the user is made from that
    // in a second step. The mark passed in decides the outcome, not the clock: the global one was
    // not advanced here.
    auto answer = complete_codex_load_result(started, session_, CodexLoadTimedOut{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              fmt::format("External service error: Codex chat history load timed out after 90 seconds for session '{}'",
                          session_));
    released();

    // Opened at the last row the client holds: the rows after it reach the newest.
    const auto before = item_requests().size();
    // The cursor is made of the row's kind and its id with a NUL between them. The `s` suffix
    // matters: added to a plain literal, '\0' would be a pointer offset of zero and no character.
    auto anchored = within_limit(
        load_anchored_timeline(app(), session_, 20,
                               ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::Newer{token(), "agent-reply"s + '\0' + "a3"}}}),
        stalled_after_reading(before + 1));
    ASSERT_FALSE(anchored) << "the anchored load ended before the limit";
    released();

    const auto read = item_requests().size();
    auto thread = within_limit(child_timeline::load_initial_thread_timeline(app(), session_, "child", 20),
                               stalled_after_reading(read + 1));
    ASSERT_FALSE(thread);
    // The dropped load produced no error of its own, so the text is checked on the function that
    // builds it.
    EXPECT_EQ(child_timeline::codex_thread_history_load_timed_out("child").to_string(),
              "External service error: Codex thread history load timed out after 90 seconds for thread 'child'");
    released();

    // The total is taken afresh before each load, as the loads above have already added their own
    // requests.
    const auto read_more = item_requests().size();
    // The same cursor form for the child thread, whose newest row is a2 where the main thread has
    // a3.
    auto child = within_limit(
        child_timeline::load_anchored_child_thread(
            app(), session_, "child", 20,
            ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::Newer{token(), "agent-reply"s + '\0' + "a2"}}}),
        stalled_after_reading(read_more + 1));
    ASSERT_FALSE(child);
    released();
    writer.reset();
}

TEST_F(CodexTimelineLoads, APageBeforeDroppedAtTheLimitGivesBackItsLease) {
    auto window = on_caller(load_initial_timeline(app(), session_, 2, false));
    ASSERT_TRUE(window) << text_of(window);
    // A repair left over from the first load could reach the gate set up next and be counted as
    // waiting, so the test lets repairs finish first.
    ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));
    // A semaphore without permits stops each new lease request at the gate. This load is caught
    // earlier than those held by the overlay lane: it is still waiting for its lease when the
    // limit strikes.
    registry_->lease_gate = std::make_shared<platform::async::Semaphore>(0);
    // Both conditions are needed: one request stands at the gate, and the limit's timer is already
    // asleep on the clock. Advancing before the timer sleeps would leave nothing for the clock to
    // wake.
    auto page = within_limit(load_page_before(app(), session_, *window->oldest_cursor, window->boundary_token, 2),
                             [&] { return registry_->waiting.load() == 1 && caller_->manual_sleepers() == 1; });
    ASSERT_FALSE(page);
    EXPECT_EQ(history::session_access::chat::loading::codex_thread_history_page_load_timed_out("t").to_string(),
              "External service error: Codex thread history page load timed out after 90 seconds for thread 't'");
    // The dropped page has withdrawn from the queue, so a lease granted later does not go to a
    // load that no longer exists.
    EXPECT_EQ(registry_->waiting.load(), 0);
    released();
}

} // namespace
} // namespace tovalo::agents::codex::timeline_loading

namespace tovalo::agents::codex::timeline_loading {
namespace {

// The chat load and the thread load as the agent dispatch calls them: each
// under its 90-second limit, answered with its completion line, a dropped
// load giving back its boundary and its lease.
TEST_F(CodexTimelineLoads, TheChatLoadAndTheThreadLoadAnswerWithinTheirLimits) {
    // This call sets the limit and writes the completion line itself, unlike
    // load_initial_timeline, which the tests above wrap by hand. Twenty rows are asked for and
    // three exist, hence has_older_entries=false.
    auto window = on_caller(load_window(app(), session_, 20, false));
    ASSERT_TRUE(window) << text_of(window);
    EXPECT_EQ(ids_of(window->timeline).size(), 3u);
    EXPECT_NE(log().find(fmt::format("INFO app::agents::codex::timeline_loading: chat_load_command: completed "
                                     "app_session_id='{}' loaded_entries=3 has_older_entries=false returned_blocks=3",
                                     session_)),
              std::string::npos)
        << log();
    // The log line carries the trimmed id "child", whereas the timeout error further down repeats
    // the id with its spaces.
    auto thread = on_caller(child_timeline::load_child_thread(app(), session_, " child ", 20));
    ASSERT_TRUE(thread) << text_of(thread);
    EXPECT_EQ(ids_of(thread->timeline).size(), 2u);
    EXPECT_NE(log().find(fmt::format("INFO app::agents::codex::timeline_loading::child_timeline: "
                                     "chat_load_thread_command: completed app_session_id='{}' codex_thread_id='child' "
                                     "loaded_entries=2 has_older_entries=false returned_blocks=2",
                                     session_)),
              std::string::npos)
        << log();
    // Background repairs are allowed to end before the lane is taken, so that what stalls next is
    // the load under test.
    ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));

    // Both wait for the overlay lane, which nobody gives up, once they have read the history.
    const auto lane =
        chat::runs::live_timeline::overlay::recording::persistence::live_timeline_overlay_mutation_lane(session_);
    auto writer = lane->try_lock();
    ASSERT_TRUE(writer && *writer);
    // The load stalls at the lane with its history read, and advancing the caller's clock by the
    // limit ends it. What comes back is already the finished error, not an empty result.
    auto timed_out = past_the_limit(load_window(app(), session_, 20, false));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_string(),
              fmt::format("External service error: Codex chat history load timed out after 90 seconds for session '{}'",
                          session_));
    // Matched only as far as "elapsed_ms=", which leaves the measured time out of the check.
    EXPECT_NE(log().find(fmt::format("WARN app::agents::codex::timeline_loading: chat_load_command: timed out "
                                     "app_session_id='{}' elapsed_ms=",
                                     session_)),
              std::string::npos);
    released();

    // The lane is still held by this test, so the thread load stops at the same point. released()
    // had to succeed first: a boundary left taken by the chat load could block this one.
    auto thread_timed_out = past_the_limit(child_timeline::load_child_thread(app(), session_, " child ", 20));
    ASSERT_FALSE(thread_timed_out);
    // The thread as the caller gave it.
    EXPECT_EQ(thread_timed_out.error().to_string(),
              "External service error: Codex thread history load timed out after 90 seconds for thread ' child '");
    released();
    writer.reset();
}

TEST_F(CodexTimelineLoads, AThreadsPageBeforeIsBoundedAndTheSessionsPageIsNot) {
    // A page size of 1 shows a2, the newer of the child's two rows, and leaves a1 for the page
    // before it.
    auto window = on_caller(child_timeline::load_child_thread(app(), session_, "child", 1));
    ASSERT_TRUE(window) << text_of(window);
    ASSERT_TRUE(window->oldest_cursor);
    ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));
    auto page = on_caller(child_timeline::load_child_thread_page_before(app(), session_, " child ", 1,
                                                                        *window->oldest_cursor, window->boundary_token));
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(ids_of(page->prepend_blocks), std::vector<std::string>{"a1"});
    EXPECT_EQ(item_requests().back()["threadId"], "child");
    // The cursor "c" and the token "b" are made up. The blank id is refused before either of them
    // is looked at.
    auto blank = on_caller(child_timeline::load_child_thread_page_before(app(), session_, " ", 1, "c", "b"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "Validation error: threadId is required");
    // The session's window is loaded now because a load started after the gate is set would wait
    // at it. Its cursor serves the last part of the test.
    auto session_window = on_caller(load_initial_timeline(app(), session_, 2, false));
    ASSERT_TRUE(session_window) << text_of(session_window);
    ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));

    registry_->lease_gate = std::make_shared<platform::async::Semaphore>(0);
    auto limited = tovalo::testing::start(
        *caller_, child_timeline::load_child_thread_page_before(app(), session_, " child ", 1, *window->oldest_cursor,
                                                                window->boundary_token));
    // The page is caught while waiting for its lease, with its own limit as the one sleeper on the
    // clock; the test added no timeout around it.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return registry_->waiting.load() == 1 && caller_->manual_sleepers() == 1; }, 10000ms));
    caller_clock_->advance(history::session_access::chat::loading::kThreadHistoryPageLoadTimeLimit);
    ASSERT_TRUE(limited.wait());
    auto timed_out = limited.take();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_string(),
              "External service error: Codex thread history page load timed out after 90 seconds for thread ' child '");
    // Besides proving that the dropped page left the queue, the zero is needed below, where a
    // count of 1 has to mean the session's page.
    EXPECT_EQ(registry_->waiting.load(), 0);
    released();

    // The session's own page waits as long as its lease does.
    auto unlimited = tovalo::testing::start(*caller_, load_page_before(app(), session_, *session_window->oldest_cursor,
                                                                       session_window->boundary_token, 2));
    // Just the gate is waited for here. No timer is expected, so a condition with one sleeper, as
    // used above, would not come true.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return registry_->waiting.load() == 1; }));
    EXPECT_EQ(caller_->manual_sleepers(), 0u) << "no limit of its own";
    // With nothing asleep on the clock, moving it wakes nothing: the page
    // still waits for its lease.
    caller_clock_->advance(history::session_access::chat::loading::kThreadHistoryPageLoadTimeLimit * 2);
    EXPECT_EQ(registry_->waiting.load(), 1);
    EXPECT_FALSE(unlimited.done());
    // One permit lets the single waiting request through, and the page then ends normally although
    // the clock has moved past twice the limit.
    registry_->lease_gate->add_permits(1);
    ASSERT_TRUE(unlimited.wait());
    auto older = unlimited.take();
    ASSERT_TRUE(older) << older.error().to_string();
    EXPECT_EQ(ids_of(older->prepend_blocks), std::vector<std::string>{"a1"});
}

} // namespace
} // namespace tovalo::agents::codex::timeline_loading

namespace tovalo::agents::codex::timeline_loading {
namespace {

// An anchored load as the agent dispatch routes a Codex session's: the main
// timeline under its 90-second limit with the chat load's lines, a child
// thread under its own with the thread id as the caller gave it.
TEST_F(CodexTimelineLoads, TheDispatchsAnchoredLoadsAnswerWithinTheirLimits) {
    // token() is read at each call, so every anchor carries the boundary token that is current
    // when its load is made, not one captured at the start.
    const auto newer = [&](const char* last) {
        return ChatTimelinePlace{ChatTimelineAnchor{ChatTimelineAnchor::Newer{token(), "agent-reply"s + '\0' + last}}};
    };
    // Without a thread id the dispatch takes the main timeline. The anchor names a2 as the last
    // row the client holds, which leaves a3 as the newer one.
    auto window = on_caller(dispatch::timeline::load_anchored_window(app(), session_, newer("a2"), std::nullopt, 40));
    ASSERT_TRUE(window) << text_of(window);
    EXPECT_NE(log().find(fmt::format("INFO app::agents::codex::timeline_loading: chat_load_command: completed "
                                     "app_session_id='{}'",
                                     session_)),
              std::string::npos)
        << log();
    ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); }));

    const auto lane =
        chat::runs::live_timeline::overlay::recording::persistence::live_timeline_overlay_mutation_lane(session_);
    auto writer = lane->try_lock();
    ASSERT_TRUE(writer && *writer);
    // The same call as the one that succeeded above; the held lane is the only difference, so the
    // timeout comes from the wait and not from the arguments.
    auto timed_out =
        past_the_limit(dispatch::timeline::load_anchored_window(app(), session_, newer("a2"), std::nullopt, 40));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_string(),
              fmt::format("External service error: Codex chat history load timed out after 90 seconds for session '{}'",
                          session_));
    EXPECT_NE(log().find(fmt::format("WARN app::agents::codex::timeline_loading: chat_load_command: timed out "
                                     "app_session_id='{}' elapsed_ms=",
                                     session_)),
              std::string::npos)
        << log();
    released();

    // A thread id sends the load down the child's path, with a limit and an error text of its own.
    // The anchor names a1, a row the child has too, and the error keeps the spaces around the id.
    auto thread_timed_out =
        past_the_limit(dispatch::timeline::load_anchored_window(app(), session_, newer("a1"), " child ", 40));
    ASSERT_FALSE(thread_timed_out);
    EXPECT_EQ(thread_timed_out.error().to_string(),
              "External service error: Codex thread history load timed out after 90 seconds for thread ' child '");
    released();
    // The lane is given back only after the last check, since both limited loads depend on its
    // being held throughout.
    writer.reset();
}

} // namespace
} // namespace tovalo::agents::codex::timeline_loading
