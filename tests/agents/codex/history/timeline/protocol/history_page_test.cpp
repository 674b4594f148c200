// Saved-history pages of a Codex thread read from the scripted app-server:
// what goes on the wire, the visible page scan, pages before a cursor and the
// exact-identity scan, over a real database in a temporary folder.
#include "agents/codex/history/timeline/protocol/history_page.hpp"
#include "agents/codex/history/timeline/protocol/page_before.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identity_scan.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"

#include <limits>

namespace tovalo::agents::codex::history::timeline::protocol {
namespace {

using namespace app_server::testing_support;
using chat::presentation::models::timeline_blocks::timeline_block_identity_key;
using namespace std::string_literals;

// One number gives both the time and the ordinal: ordinal 3 is created at 3000 ms. Rows therefore
// sort the same way by either value.
json history_envelope(std::uint64_t ordinal, json item) {
    return {{"turnId", "__thread_history__"},
            {"createdAtMs", static_cast<std::int64_t>(ordinal) * 1000},
            {"updatedAtOrdinal", ordinal},
            {"item", std::move(item)}};
}
// A reply row; `hidden` gives an item that shows no row.
json shown(std::uint64_t ordinal) {
    return history_envelope(ordinal, {{"type", "agentMessage"}, {"id", fmt::format("a{}", ordinal)}, {"text", "reply"}});
}
json hidden(std::uint64_t ordinal) {
    // An item of this type counts in item_count but projects to no block, which lets a test build
    // pages that are full and still show nothing.
    return history_envelope(ordinal, {{"type", "subAgentActivity"}, {"id", fmt::format("h{}", ordinal)}});
}
// Oldest first, as the fake stores them.
json envelopes(std::initializer_list<json> list) { return json(list); }

// Puts a scripted app-server client next to a real database with the full schema and one session,
// s1. A test writes its histories, starts the client, loads pages and then compares both the
// result and the recorded requests.
class CodexHistoryPages : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto path = db_dir_.path() / "appdata.db";
        // The file has to exist before the pool connects to it, and the schema must be in place
        // before the session row is inserted.
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        // The requests below name s1 as their session, as do the ledger and link rows that some
        // tests add.
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at) VALUES ('s1', 'n', '/p', '/p', 'h', 500, 1000)",
                                   {}));
    }

    // The fake answers "thread/items/list" from `histories` (thread id to history).
    void histories(json items, json rules = json::array()) {
        // scenario() writes the file first. It is then read back and extended, so the rules it
        // wrote are kept beside the histories.
        scenario(std::move(rules));
        const auto file = layout_.runtime.storage_home / "fake-scenario.json";
        json all;
        std::ifstream(file) >> all;
        all["thread_items"] = std::move(items);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a client is started.
        std::ofstream(file, std::ios::trunc) << all.dump();
    }

    std::vector<json> item_requests() {
        std::vector<json> out;
        for (const json& r : records()) {
            // Messages without a method, such as replies, fall back to "" and are skipped. The
            // result holds the params in the order they arrived.
            if (r["kind"] == "received" && r["message"].value("method", "") == "thread/items/list") {
                out.push_back(r["message"]["params"]);
            }
        }
        return out;
    }
    // Once `count` requests arrived (the fake records before it answers).
    std::vector<json> item_requests_after(std::size_t count) {
        // The predicate ignores the record it is given and counts anew. The returned list can be
        // longer than `count`, so callers compare its size to catch a request too many.
        received_until([&](const json&) { return item_requests().size() >= count; });
        return item_requests();
    }

    ProtocolPageRequest page_request(std::shared_ptr<app_server::CodexAppServerClient> client,
                                     std::optional<std::string> cursor, std::uint64_t size,
                                     std::optional<std::string> path = std::nullopt) {
        // The defaults describe a plain read of thread "t" for s1: no project directory and no
        // resume metadata. Tests change single fields on the returned value.
        return ProtocolPageRequest{.app = nullptr, .client = std::move(client), .thread_id = "t",
                                   .settings = settings_, .app_session_id = "s1", .cursor = std::move(cursor),
                                   .page_size = size, .project_directory = std::nullopt,
                                   .exact_rollout_path = std::move(path), .resume_metadata = std::nullopt};
    }

    ProtocolPageBeforeRequest before_request(std::shared_ptr<app_server::CodexAppServerClient> client,
                                             std::string cursor, std::string expected_token, std::uint64_t size) {
        // The cursor and the expected token are separate arguments, because a cursor carries a
        // token of its own and the tests need the two to disagree.
        return ProtocolPageBeforeRequest{.app = nullptr, .client = std::move(client), .settings = settings_,
                                         .app_session_id = "s1", .thread_id = "t", .profile_id = "p1",
                                         .project_directory = std::nullopt, .exact_rollout_path = std::nullopt,
                                         .timeline_target_id = "s1", .page_size = size,
                                         .before_cursor = std::move(cursor),
                                         .expected_boundary_token = std::move(expected_token)};
    }

    // The token for profile p1 without a rollout path, matching what before_request describes.
    // Setting a path on the request gives another source.
    std::string owned_token() const { return pagination::history_source_token("p1", std::nullopt); }

    testing::TempDir db_dir_;
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
};

TEST_F(CodexHistoryPages, PageSizeIsCheckedBeforeAnyRequestAndTheParamsFollowThePath) {
    // "" names the newest page, as an app-server may hand out.
    histories({{"t", {{"envelopes", envelopes({shown(1), shown(2), shown(3)})}, {"cursor_names", {{"0", ""}}}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    // The two sizes lie just outside the range 1 to 100. That neither reached the app-server
    // follows from the count of three requests at the end of this test.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{101}}) {
        const auto refused = on_actor_runtime(load_protocol_page(page_request(client, std::nullopt, size)));
        ASSERT_FALSE(refused.has_value()) << size;
        EXPECT_EQ(refused.error().to_string(), "Validation error: pageSize must be between 1 and 100");
    }
    platform::log::capture_start();
    const auto newest = on_actor_runtime(load_protocol_page(page_request(client, std::nullopt, 1)));
    ASSERT_TRUE(newest.has_value()) << newest.error().to_string();
    EXPECT_EQ(newest->blocks.size(), 1u);
    EXPECT_EQ(newest->item_count, 1u);
    // A page of one takes a3, the newest of the three. "c1" is the place after it, counted from
    // the newest row.
    EXPECT_EQ(newest->next_cursor, "c1"s);
    EXPECT_TRUE(newest->has_older);

    // An empty cursor is a real cursor and differs from none at all, while a path of blanks counts
    // as no path. Both show in the second request below.
    const auto empty_cursor = on_actor_runtime(load_protocol_page(page_request(client, ""s, 100, "   "s)));
    ASSERT_TRUE(empty_cursor.has_value()) << empty_cursor.error().to_string();
    // Offset 0 with a limit of 100 covers the whole thread, so all three rows arrive and no next
    // cursor follows.
    EXPECT_EQ(empty_cursor->item_count, 3u);
    EXPECT_FALSE(empty_cursor->next_cursor.has_value());
    const auto log = platform::log::capture_take();
    EXPECT_NE(log.find("INFO app::agents::codex::history::timeline::protocol: codex_history_page: thread='t' "
                       "paged=false items=1 blocks=1 file_change_items=0 file_change_targets=0 patch_blocks=0"),
              std::string::npos)
        << log;
    // paged=true depends on a cursor being given, not on its text: the empty one counts.
    EXPECT_NE(log.find("codex_history_page: thread='t' paged=true items=3 blocks=3"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    ASSERT_TRUE(on_actor_runtime(load_protocol_page(page_request(client, "c2"s, 1, " /abs/t.jsonl "s))));
    const auto sent = item_requests_after(3);
    ASSERT_EQ(sent.size(), 3u);
    // Without a cursor the field is still sent, as null. The second request sends "" instead, and
    // has no path because blanks were given.
    EXPECT_EQ(sent[0], (json{{"threadId", "t"}, {"cursor", nullptr}, {"limit", 1}, {"sortDirection", "desc"}}));
    EXPECT_EQ(sent[1], (json{{"threadId", "t"}, {"cursor", ""}, {"limit", 100}, {"sortDirection", "desc"}}));
    // The path is trimmed before it is sent, and an empty historySources list goes with it.
    // Requests without a path carry neither field.
    EXPECT_EQ(sent[2], (json{{"threadId", "t"}, {"cursor", "c2"}, {"limit", 1}, {"sortDirection", "desc"},
                             {"path", "/abs/t.jsonl"}, {"historySources", json::array()}}));
}

TEST_F(CodexHistoryPages, NextCursorIsAnyStringAndDataMustBeAnArray) {
    // The override replaces the cursor that the fake would compute, so one stored row is enough to
    // test how odd values are read.
    histories({{"empty", {{"envelopes", envelopes({shown(1)})}, {"next_cursor_override", ""}}},
               {"number", {{"envelopes", envelopes({shown(1)})}, {"next_cursor_override", 5}}},
               {"nodata", {{"no_data", true}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    auto request = page_request(client, std::nullopt, 10);
    request.thread_id = "empty";
    const auto empty = on_actor_runtime(load_protocol_page(request));
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    // An empty string still means that older rows exist. Testing it for emptiness would end the
    // history too early.
    EXPECT_EQ(empty->next_cursor, ""s);
    EXPECT_TRUE(empty->has_older);
    request.thread_id = "number";
    const auto number = on_actor_runtime(load_protocol_page(request));
    ASSERT_TRUE(number.has_value());
    // A number is not an error; it is read as no cursor, and so as the end of the history.
    EXPECT_FALSE(number->next_cursor.has_value());
    EXPECT_FALSE(number->has_older);
    request.thread_id = "nodata";
    const auto nodata = on_actor_runtime(load_protocol_page(request));
    // A reply without a data array fails the load, so it cannot be mistaken for a thread that has
    // no rows.
    ASSERT_FALSE(nodata.has_value());
    EXPECT_EQ(nodata.error().to_string(), "External service error: thread/items/list returned no data array");
}

json file_change(std::uint64_t ordinal, std::initializer_list<const char*> paths) {
    json changes = json::array();
    // One change per listed path, so naming a path twice gives two targets for one file.
    for (const char* path : paths) changes.push_back({{"path", path}, {"kind", {{"type", "add"}}}, {"diff", "x\n"}});
    return history_envelope(ordinal, {{"type", "fileChange"}, {"id", fmt::format("f{}", ordinal)},
                                      {"status", "completed"}, {"changes", std::move(changes)}});
}

TEST_F(CodexHistoryPages, PatchBlocksThatDifferFromTheFileChangeTargetsAreLoggedAsAnError) {
    // This item has no changes field at all. It counts as one file-change item with zero targets
    // and zero patches, which agree, so no error is logged.
    json no_changes = history_envelope(1, {{"type", "fileChange"}, {"id", "f1"}, {"status", "completed"}});
    // The error depends on targets against patches. "one-each" has 1 + 2 = 3 targets and 3
    // patches. "same-file-twice" also has 2 + 1 = 3 targets, but its first item shows a single
    // patch, which leaves 2, and the mismatch is logged.
    struct Case {
        const char* thread;
        json stored;
        const char* counts;               // of the Info line
        std::optional<std::string> error;  // the Error line's text after the thread
    } cases[] = {
        {"one-each", envelopes({file_change(1, {"a.txt"}), file_change(2, {"b.txt", "c.txt"}), shown(3)}),
         "file_change_items=2 file_change_targets=3 patch_blocks=3", std::nullopt},
        // Two changes of one file show as one patch.
        {"same-file-twice", envelopes({file_change(1, {"a.txt", "a.txt"}), file_change(2, {"b.txt"})}),
         "file_change_items=2 file_change_targets=3 patch_blocks=2",
         "projected 2 patch blocks from 3 file-change targets across 2 items"},
        {"no-changes", envelopes({no_changes}), "file_change_items=1 file_change_targets=0 patch_blocks=0",
         std::nullopt},
    };
    json stored = json::object();
    // The histories are written once for the three cases, each under its own thread id, so a
    // single client serves them.
    for (const auto& c : cases) stored[c.thread] = {{"envelopes", c.stored}};
    histories(stored);
    auto client = start_client();
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        // Capturing restarts for each case, so a line of one thread cannot satisfy the check of
        // the next.
        platform::log::capture_start();
        auto request = page_request(client, std::nullopt, 100);
        request.thread_id = c.thread;
        const auto page = on_actor_runtime(load_protocol_page(request));
        const auto log = platform::log::capture_take();
        // The mismatch is only logged: the page itself loads in every case.
        ASSERT_TRUE(page.has_value()) << c.thread << ": " << page.error().to_string();
        EXPECT_NE(log.find(fmt::format("INFO app::agents::codex::history::timeline::protocol: codex_history_page: "
                                       "thread='{}' paged=false",
                                       c.thread)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.counts), std::string::npos) << c.thread << "\n" << log;
        const auto error = log.find(fmt::format("ERROR app::agents::codex::history::timeline::protocol: "
                                                "codex_history_page: thread='{}' ",
                                                c.thread));
        if (c.error) {
            ASSERT_NE(error, std::string::npos) << c.thread << "\n" << log;
            // The search starts at the error line, so the Info line above it cannot supply the
            // match.
            EXPECT_NE(log.find(*c.error, error), std::string::npos) << log;
        } else {
            EXPECT_EQ(error, std::string::npos) << c.thread << "\n" << log;
        }
    }
}

TEST_F(CodexHistoryPages, VisibleScanReadsOnUntilARowTheOldestPageOrTheFourthPage) {
    // With pages of one item, "t" shows its row on the fourth page, which is also the oldest.
    // "five" shows nothing in four pages and has one more. In "loop" offsets 0 and 1 share the
    // name "x", so following the cursor leads back to the same place.
    histories({{"t", {{"envelopes", envelopes({shown(1), hidden(2), hidden(3), hidden(4)})}}},
               {"five", {{"envelopes", envelopes({hidden(1), hidden(2), hidden(3), hidden(4), hidden(5)})}}},
               {"loop", {{"envelopes", envelopes({hidden(1), hidden(2)})}, {"cursor_names", {{"0", "x"}, {"1", "x"}}}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    const auto visible = on_actor_runtime(load_visible_protocol_page(page_request(client, std::nullopt, 1)));
    ASSERT_TRUE(visible.has_value()) << visible.error().to_string();
    EXPECT_EQ(visible->blocks.size(), 1u);
    // The count covers the pages scanned on the way, 4 × 1 item, not just the page that had the
    // row.
    EXPECT_EQ(visible->item_count, 4u);
    EXPECT_FALSE(visible->has_older);
    EXPECT_EQ(item_requests_after(4).size(), 4u);

    auto five = page_request(client, std::nullopt, 1);
    five.thread_id = "five";
    const auto invisible = on_actor_runtime(load_visible_protocol_page(five));
    ASSERT_TRUE(invisible.has_value()) << invisible.error().to_string();
    EXPECT_TRUE(invisible->blocks.empty());
    EXPECT_EQ(invisible->item_count, 4u);
    // The scan stops after h5, h4, h3 and h2 and hands back the place of h1. It returns an empty
    // page with a cursor, not an error; whether that is acceptable is up to the caller.
    EXPECT_EQ(invisible->next_cursor, "c4"s);
    // The request list keeps growing over the test: four from the first scan and four from this
    // one.
    EXPECT_EQ(item_requests_after(8).size(), 8u);
    // A window cannot anchor older rows on it.
    const auto window = pagination::initial_window_pagination("five", owned_token(), *invisible);
    // The window needs a first block for its cursor to name. With older rows left and no block, it
    // has to fail.
    ASSERT_FALSE(window.has_value());
    EXPECT_EQ(window.error().detail(), pagination::kOlderPageWithoutAnchor);

    // Starting at "x", the first page names "x" again as its next cursor. The starting cursor
    // counts as seen, so the scan fails after one request, the ninth, instead of going round.
    auto loop = page_request(client, "x"s, 1);
    loop.thread_id = "loop";
    const auto repeated = on_actor_runtime(load_visible_protocol_page(loop));
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().to_string(),
              "External service error: thread/items/list repeated a cursor without producing visible history");
    EXPECT_EQ(item_requests_after(9).size(), 9u);
}

TEST_F(CodexHistoryPages, PageBeforeAnEmptyAppServerCursorPrependsTheOlderRows) {
    // Offset 1, the place of a1, is named "". The older row can be reached only if the empty
    // cursor survives wrapping, unwrapping and sending.
    histories({{"t", {{"envelopes", envelopes({shown(1), shown(2)})}, {"cursor_names", {{"1", ""}}}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    const auto first = on_actor_runtime(load_visible_protocol_page(page_request(client, std::nullopt, 1)));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_EQ(first->next_cursor, ""s);
    const auto window = pagination::initial_window_pagination("t", owned_token(), *first);
    ASSERT_TRUE(window.has_value()) << window.error().to_string();
    ASSERT_TRUE(window->cursor.has_value());

    // The window's cursor goes in as it came out, with the token it was made for.
    const auto page = on_actor_runtime(
        build_protocol_chat_page_before_result(before_request(client, *window->cursor, owned_token(), 1)));
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    const auto prior = timeline_block_identity_key(first->blocks.front());
    ASSERT_EQ(page->prepend_blocks.size(), 1u);
    // The ordered keys join the two pages: the new row a1 first, then a2, which the window already
    // had. The boundary holds a2 alone, the row at which they meet.
    EXPECT_EQ(page->ordered_block_keys,
              (std::vector<std::string>{timeline_block_identity_key(page->prepend_blocks.front()), prior}));
    EXPECT_EQ(page->boundary_block_keys, std::vector<std::string>{prior});
    EXPECT_FALSE(page->has_older_entries);
    EXPECT_FALSE(page->oldest_cursor.has_value());
    // The first window's cursor has revision 0, and the page before it answers with 1.
    EXPECT_EQ(page->window_revision, 1u);
    EXPECT_EQ(page->boundary_token, owned_token());
    EXPECT_EQ(page->loaded_entries, 1u);
    EXPECT_FALSE(page->reload_required);
    EXPECT_EQ(item_requests_after(2)[1]["cursor"], "");
}

TEST_F(CodexHistoryPages, PageBeforeCountsRevisionsAndKeepsThePriorKeyOverInvisiblePages) {
    // Counted from the newest, c0 to c2 are a8, a7 and a6, and c3 to c7 are h5 down to h1. The
    // cursors used below can be read off this.
    histories({{"t", {{"envelopes", envelopes({hidden(1), hidden(2), hidden(3), hidden(4), hidden(5), shown(6),
                                               shown(7), shown(8)})}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    struct Case {
        std::string cursor;
        std::uint64_t revision;
        std::uint64_t expected_revision;
    };
    // A revision normally rises by one, 7 to 8. The largest value stays as it is; wrapping round
    // to 0 would make a later page look older than the first.
    for (const auto& c : std::vector<Case>{{"c1", 7, 8},
                                           {"c1", std::numeric_limits<std::uint64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max()}}) {
        // The prior key names no stored row. It is carried from cursor to page as given and is not
        // looked up in the history.
        const auto before =
            *pagination::encode_thread_items_cursor("t", c.cursor, "protocol:g", owned_token(), "user\0u9"s, c.revision);
        const auto page =
            on_actor_runtime(build_protocol_chat_page_before_result(before_request(client, before, owned_token(), 1)));
        ASSERT_TRUE(page.has_value()) << page.error().to_string();
        EXPECT_EQ(page->window_revision, c.expected_revision);
        ASSERT_EQ(page->prepend_blocks.size(), 1u);
        ASSERT_TRUE(page->oldest_cursor.has_value());
        const auto next = pagination::decode_thread_items_cursor("t", *page->oldest_cursor);
        ASSERT_TRUE(next.has_value());
        // Reading c1 with a page of one returns a7 and moves on to c2. The new cursor anchors on
        // a7 and has the raised revision, while the thread, the "protocol:g" value and the token
        // pass through unchanged.
        EXPECT_EQ(*next, (pagination::ThreadItemsCursor{"t", "c2", "protocol:g", owned_token(),
                                                        timeline_block_identity_key(page->prepend_blocks.front()),
                                                        c.expected_revision}));
    }
    // Four invisible pages: nothing to prepend, and the next cursor anchors
    // on the old prior key again.
    const auto before = *pagination::encode_thread_items_cursor("t", "c3", "protocol:g", owned_token(), "user\0u9"s, 2);
    const auto invisible =
        on_actor_runtime(build_protocol_chat_page_before_result(before_request(client, before, owned_token(), 1)));
    ASSERT_TRUE(invisible.has_value()) << invisible.error().to_string();
    EXPECT_TRUE(invisible->prepend_blocks.empty());
    EXPECT_EQ(invisible->ordered_block_keys, std::vector<std::string>{"user\0u9"s});
    // Four items were read although no row was shown, so loaded_entries is not the number of
    // prepended blocks.
    EXPECT_EQ(invisible->loaded_entries, 4u);
    ASSERT_TRUE(invisible->oldest_cursor.has_value());
    const auto next = pagination::decode_thread_items_cursor("t", *invisible->oldest_cursor);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->prior_leading_block_key, "user\0u9"s);
    EXPECT_EQ(next->cursor, "c7");
    // The revision rises from 2 to 3 even when nothing is prepended, because the cursor has moved.
    EXPECT_EQ(next->revision, 3u);
}

TEST_F(CodexHistoryPages, PageBeforeRefusesAChangedSourceAndAsksAnotherWindowToReload) {
    histories({{"t", {{"envelopes", envelopes({shown(1), shown(2)})}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    // A valid cursor for the source that the request describes. The refusals below change one
    // thing at a time around it.
    const auto before = *pagination::encode_thread_items_cursor("t", "c1", "protocol:g", owned_token(), "user\0u"s, 7);
    // Cursor and request agree on the source, but the window on the caller's side expects another
    // token. This is answered with a request to reload, not with an error.
    const auto reload =
        on_actor_runtime(build_protocol_chat_page_before_result(before_request(client, before, "other-token", 1)));
    ASSERT_TRUE(reload.has_value()) << reload.error().to_string();
    EXPECT_TRUE(reload->reload_required);
    // The cursor comes back unchanged and the revision stays at 7, since no page was read. The
    // returned token tells the window which source is current.
    EXPECT_EQ(reload->oldest_cursor, before);
    EXPECT_EQ(reload->window_revision, 7u);
    EXPECT_EQ(reload->boundary_token, owned_token());
    EXPECT_TRUE(reload->has_older_entries);
    EXPECT_TRUE(reload->prepend_blocks.empty());

    // The link moved to a rollout file: the old cursor's source is gone,
    // whatever the client holds.
    auto moved = before_request(client, before, owned_token(), 1);
    // The source token is derived from the path as well, so the request no longer matches the
    // token inside the cursor. That fails outright, though the expected token still equals the
    // cursor's.
    moved.exact_rollout_path = "/abs/new.jsonl";
    const auto changed = on_actor_runtime(build_protocol_chat_page_before_result(moved));
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().to_string(), "Validation error: Timeline source changed; reload the timeline");

    // One extra character at the end is enough to make the cursor undecodable.
    const auto malformed =
        on_actor_runtime(build_protocol_chat_page_before_result(before_request(client, before + "=", owned_token(), 1)));
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().detail(), pagination::kTimelineCursorInvalid);
    // None of these asked the app-server.
    EXPECT_TRUE(item_requests().empty());
}


json user_said(std::uint64_t ordinal, const std::string& id) {
    // The text is the same for each message, so the item id alone tells one from another.
    return history_envelope(ordinal, {{"type", "userMessage"}, {"id", id}, {"content", {{{"type", "text"}, {"text", "hi"}}}}});
}

TEST_F(CodexHistoryPages, SentOperationsGiveUserRowsTheirOperationIdUnlessClaimedTwice) {
    histories({{"t", {{"envelopes", envelopes({user_said(1, "u1"), user_said(2, "u2")})}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    // Stores a finished send whose result names the saved item it produced. That item id is the
    // link between an operation and a user row.
    const auto sent_row = [&](const std::string& operation, const std::string& item) {
        ASSERT_TRUE(pool_->execute("INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, "
                                   "result_json, updated_at) VALUES ('s1', $1, 'sent', $2, 1)",
                                   {operation, json{{"result", nullptr}, {"admissionOwnership", nullptr},
                                                    {"admissionInputDigest", nullptr}, {"userMessageItemId", item}}
                                                   .dump()}));
    };
    sent_row("op1", "u1");
    // op2 and op3 both claim u2. With two claims there is no telling which is right, so u2 must
    // get neither id, while op1 is alone on u1 and is used.
    sent_row("op2", "u2");
    sent_row("op3", "u2");
    const auto page = on_actor_runtime(load_protocol_page(page_request(client, std::nullopt, 10)));
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    std::vector<std::string> keys;
    for (const auto& block : page->blocks) keys.push_back(timeline_block_identity_key(block));
    EXPECT_NE(std::ranges::find(keys, "user\0user-message::op1"s), keys.end()) << keys.size();
    for (const auto& key : keys) {
        EXPECT_EQ(key.find("op2"), std::string::npos);
        EXPECT_EQ(key.find("op3"), std::string::npos);
    }

    // A ledger that cannot be read costs the ids, not the page.
    ASSERT_TRUE(pool_->execute("DROP TABLE chat_operation_ledger", {}));
    platform::log::capture_start();
    const auto without = on_actor_runtime(load_protocol_page(page_request(client, std::nullopt, 10)));
    const auto log = platform::log::capture_take();
    ASSERT_TRUE(without.has_value()) << without.error().to_string();
    // The same number of rows arrives, now keyed without operation ids, and the log has a warning
    // to explain the change.
    EXPECT_EQ(without->blocks.size(), page->blocks.size());
    for (const auto& block : without->blocks) {
        EXPECT_EQ(timeline_block_identity_key(block).find("user-message::"), std::string::npos);
    }
    EXPECT_NE(log.find("WARN app::agents::codex::history::timeline::protocol::projection: Could not restore durable "
                       "operation ids of Codex thread 't' user messages: "),
              std::string::npos)
        << log;
}

TEST_F(CodexHistoryPages, ResumeRollbackMarkersComeOnlyWithResumeMetadataAndAheadOfThePage) {
    histories({{"t", {{"envelopes", envelopes({shown(1)})}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    // The plain page is the baseline: the same history without metadata shows one block and no
    // marker.
    const auto plain = on_actor_runtime(load_protocol_page(page_request(client, std::nullopt, 10)));
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    ASSERT_EQ(plain->blocks.size(), 1u);

    auto request = page_request(client, std::nullopt, 10);
    // Same time as the reply, a larger ordinal: the marker still goes first.
    request.resume_metadata = json{{"rollbackEvents", {{{"createdAtMs", 1000}, {"updatedAtOrdinal", 99}, {"numTurns", 1}}}}};
    const auto resumed = on_actor_runtime(load_protocol_page(request));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
    ASSERT_EQ(resumed->blocks.size(), 2u);
    EXPECT_EQ(resumed->blocks[0].id(), "evt-thread-rolled-back::99");
    EXPECT_EQ(resumed->blocks[1], plain->blocks[0]);
    // The marker comes from the metadata, not from the saved items, so it adds a block but does
    // not raise item_count.
    EXPECT_EQ(resumed->item_count, 1u);
}

using reconciliation::ExactIdentityScan;
using reconciliation::IdentityKeys;

// A wait that returns at once and remembers how long it was asked for.
struct RecordedWaits {
    // Shared, so that the callback and its copies write to the list that the test reads
    // afterwards.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> asked = std::make_shared<std::vector<std::chrono::milliseconds>>();
    reconciliation::ExactIdentityWait wait() const {
        return [asked = asked](std::chrono::milliseconds delay) -> platform::async::Task<void> {
            asked->push_back(delay);
            co_return;
        };
    }
};

// Lets the debug lines of the reconciliation through for the length of a test and captures the
// log. Ending the scope stops the capture and sets kDefaultFilter, so the extra lines do not reach
// the tests that follow.
class ScopedDebugLog {
public:
    ScopedDebugLog() {
        // The filter is set before the capture starts, so the first attempt's debug line is
        // already let through.
        platform::log::set_filter("warn,app=info,app::agents::codex::history::timeline::protocol::reconciliation=debug");
        platform::log::capture_start();
    }
    ~ScopedDebugLog() {
        (void)platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
    }
    // What was written so far; capturing goes on.
    std::string take() { return platform::log::capture_drain(); }
};

// Counts attempts through the log, since the tests below expect one such line per attempt.
std::size_t scan_lines(const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = log.find("Exact-history visibility scan: "); at != std::string::npos;
         at = log.find("Exact-history visibility scan: ", at + 1)) {
        ++count;
    }
    return count;
}

TEST(CodexExactIdentityRetries, EmptyKeysDoNothingAndEachAttemptLooksOnlyForTheMissingKeys) {
    // The clock moves only by hand, and the recorded waits return at once, so the retries cost no
    // real time.
    auto rt = testing::make_runtime(std::make_shared<platform::async::ManualClock>());
    ScopedDebugLog log;
    RecordedWaits waits;
    std::vector<IdentityKeys> attempts;
    auto attempt = [&attempts](IdentityKeys keys) -> platform::async::Task<Result<ExactIdentityScan>> {
        // The keys are recorded before they are judged, so attempts.size() is the number of the
        // current attempt, counted from 1.
        attempts.push_back(keys);
        ExactIdentityScan scan;
        for (auto& key : keys) {
            // "b" shows from the second attempt on, "never" never.
            if (key == "a" || (key == "b" && attempts.size() >= 2)) scan.found.insert(key);
            else scan.unresolved.insert(key);
        }
        co_return scan;
    };
    const auto none = platform::async::block_on(
        *rt, reconciliation::scan_exact_history_with_visibility_retries("label", {}, attempt, waits.wait()), kBound);
    // With no keys the result is an empty scan, and neither an attempt, a wait nor a log line is
    // spent on it.
    ASSERT_TRUE(none && *none);
    EXPECT_EQ(**none, ExactIdentityScan{});
    EXPECT_TRUE(attempts.empty());
    EXPECT_TRUE(waits.asked->empty());
    EXPECT_EQ(log.take(), "");

    const auto scanned = platform::async::block_on(
        *rt, reconciliation::scan_exact_history_with_visibility_retries("normal-completion", {"a", "b", "never"},
                                                                       attempt, waits.wait()),
        kBound);
    ASSERT_TRUE(scanned && *scanned);
    // The found keys are gathered over the attempts: "a" comes from the first and "b" from the
    // second. What the last attempt leaves open stays unresolved and is not an error.
    EXPECT_EQ((**scanned).found, (IdentityKeys{"a", "b"}));
    EXPECT_EQ((**scanned).unresolved, (IdentityKeys{"never"}));
    // The request shrinks as keys are found: three keys, then two, then one. Asking again for a
    // key already found would show up here.
    EXPECT_EQ(attempts, (std::vector<IdentityKeys>{{"a", "b", "never"}, {"b", "never"}, {"never"}}));
    // The first attempt runs without a wait; 100 ms go before the second and 250 ms before the
    // third.
    EXPECT_EQ(*waits.asked, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                                     std::chrono::milliseconds(250)}));
    const auto text = log.take();
    EXPECT_EQ(scan_lines(text), 3u) << text;
    EXPECT_NE(text.find("DEBUG app::agents::codex::history::timeline::protocol::reconciliation: Exact-history "
                        "visibility scan: source=normal-completion attempt=1 delay_ms=0 elapsed_ms="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("attempt=2 delay_ms=100 elapsed_ms="), std::string::npos) << text;
    // In the second attempt "b" and "never" are asked for and "b" is found. The counts describe
    // that attempt, not the total.
    EXPECT_NE(text.find("requested_count=2 found_count=1 unresolved_count=1"), std::string::npos) << text;
    EXPECT_NE(text.find("attempt=3 delay_ms=250"), std::string::npos) << text;
}

TEST(CodexExactIdentityRetries, AllFoundAtOnceStopsAndAnErrorInALaterAttemptFailsTheCall) {
    auto rt = testing::make_runtime(std::make_shared<platform::async::ManualClock>());
    ScopedDebugLog log;
    RecordedWaits waits;
    int calls = 0;
    auto found_all = [&calls](IdentityKeys keys) -> platform::async::Task<Result<ExactIdentityScan>> {
        ++calls;
        co_return ExactIdentityScan{.found = std::move(keys), .unresolved = {}};
    };
    const auto at_once = platform::async::block_on(
        *rt, reconciliation::scan_exact_history_with_visibility_retries("x", {"a"}, found_all, waits.wait()), kBound);
    ASSERT_TRUE(at_once && *at_once);
    // Once no key is left open, the remaining attempts and their waits are skipped.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(waits.asked->empty());
    EXPECT_EQ(scan_lines(log.take()), 1u);

    auto failing_second = [&calls](IdentityKeys keys) -> platform::async::Task<Result<ExactIdentityScan>> {
        ++calls;
        // `calls` is already 1 from the part above, so 3 means the second attempt of this scan.
        if (calls == 3) co_return Err(AppError::external_service_error("boom"));
        ExactIdentityScan scan{.found = {}, .unresolved = std::move(keys)};
        // Moves "a" from one set to the other, so the first attempt succeeds in part and a second
        // is needed for "b".
        scan.found.insert(scan.unresolved.extract("a"));
        co_return scan;
    };
    const auto failed = platform::async::block_on(
        *rt, reconciliation::scan_exact_history_with_visibility_retries("x", {"a", "b"}, failing_second, waits.wait()),
        kBound);
    // The outer value says that the call ended within the bound; the inner one is the scan's own
    // result. The error wins over the "a" found earlier, and no partial scan is returned.
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().detail(), "boom");
    EXPECT_EQ(calls, 3);
}

TEST(CodexExactIdentityRows, OnlyCanonicalRowsShowAKey) {
    using chat::presentation::models::timeline_blocks::ChatTimelineAgentReplyBlock;
    using chat::presentation::models::timeline_blocks::ChatTimelineBlock;
    using chat::presentation::models::timeline_blocks::ChatTimelineBlockOrigin;
    // The rows differ in id and origin and keep the defaults elsewhere, so an outcome can depend
    // on nothing else.
    auto reply = [](std::string id, ChatTimelineBlockOrigin origin) {
        ChatTimelineAgentReplyBlock row;
        row.id = std::move(id);
        row.origin = origin;
        return ChatTimelineBlock{std::move(row)};
    };
    const auto live = reply("a1", ChatTimelineBlockOrigin::Live);
    const auto canonical = reply("a1", ChatTimelineBlockOrigin::Canonical);
    const auto key = timeline_block_identity_key(canonical);
    // If the origin were part of the key, a live row would miss the key for that reason, and the
    // cases below would prove nothing about the origin check.
    ASSERT_EQ(timeline_block_identity_key(live), key) << "the two rows differ only in origin";
    // A second key that none of the rows carries. It has to stay unresolved, which catches a
    // version that clears the whole set at the first match.
    const auto other = timeline_block_identity_key(reply("a2", ChatTimelineBlockOrigin::Canonical));
    struct Case {
        std::vector<ChatTimelineBlock> rows;
        bool found;
    } cases[] = {
        {{live}, false},
        {{canonical}, true},
        {{live, canonical}, true},
    };
    for (const auto& c : cases) {
        ExactIdentityScan scan{.found = {}, .unresolved = {key, other}};
        // In the third case the live row comes first and must not end the search: the canonical
        // row behind it still settles the key.
        reconciliation::take_canonical_identities(c.rows, scan);
        EXPECT_EQ(scan.found.contains(key), c.found) << c.rows.size();
        // A key is in exactly one of the two sets, so being found also means being removed from
        // the unresolved ones.
        EXPECT_NE(scan.unresolved.contains(key), c.found) << c.rows.size();
        EXPECT_TRUE(scan.unresolved.contains(other));
    }
}

json reply_with_thread() {
    // The scripted answer to "thread/read": thread "t" keeps its history in paginated mode.
    return json::array({{{"reply", {{"thread", {{"id", "t"}, {"historyMode", "paginated"}}}}}}});
}

// Adds the link from the session to a rollout file, which the scan needs before it can read
// anything. The path in that link decides how the history is asked for: by the file or by the
// thread id.
class CodexExactIdentityScan : public CodexHistoryPages {
protected:
    void link(const std::string& path) {
        // The profile is stored before the link that names it.
        ASSERT_TRUE(settings_->upsert_codex_profile("p1", std::nullopt, "authenticated"));
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, "
                                   "codex_thread_id, rollout_path, status) VALUES ('s1', 's1', 'p1', 't', $1, "
                                   "'available')",
                                   {path}));
    }
    // The key of the row the envelope with `cursor` (page size 1) shows.
    std::string key_at(const std::shared_ptr<app_server::CodexAppServerClient>& client, std::string cursor) {
        // This costs one request of its own, which has to be counted when a test checks the number
        // of requests.
        const auto page = on_actor_runtime(load_protocol_page(page_request(client, std::move(cursor), 1)));
        // A fatal assertion cannot be used in a function that returns a value. The mismatch is
        // recorded and the function returns an empty key when there is no block.
        EXPECT_TRUE(page && page->blocks.size() == 1u);
        return page && !page->blocks.empty() ? timeline_block_identity_key(page->blocks.front()) : std::string();
    }
    Result<reconciliation::ExactIdentityLookup> scan(const std::shared_ptr<app_server::CodexAppServerClient>& client,
                                                     IdentityKeys keys) {
        // The waits are recorded rather than slept through, so a scan with retries returns at
        // once.
        reconciliation::ProtocolExactIdentityTimelines timelines(waits_.wait());
        return on_actor_runtime(timelines.canonical_timeline_for_exact_identities_with_visibility_retries(
            client, settings_, "s1", "t", std::nullopt, "watched-child-completion", std::move(keys)));
    }
    // One recorder per test: the delays of several scans in one test would add up here.
    RecordedWaits waits_;
};

TEST_F(CodexExactIdentityScan, ExternalFileIsPagedUntilEveryKeyIsFound) {
    json stored = json::array();
    for (std::uint64_t ordinal = 1; ordinal <= 250; ++ordinal) stored.push_back(shown(ordinal));
    histories({{"t", {{"envelopes", stored}}}});
    link("/elsewhere/rollout.jsonl");
    auto client = start_client();
    ASSERT_TRUE(client);
    // Of 250 rows c249 is the oldest, a1, and c0 the newest, a250. Finding both takes the first
    // and the third page.
    const auto oldest = key_at(client, "c249");
    const auto newest = key_at(client, "c0");
    // The third key is in no saved row, so the scan cannot stop early and goes through its three
    // attempts.
    const auto found = scan(client, {oldest, newest, "user\0live-only"s});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->found_identity_keys, (IdentityKeys{oldest, newest}));
    EXPECT_EQ(found->unresolved_count, 1u);
    // Three attempts of three pages each, all by the exact file; no history mode asked.
    const auto sent = item_requests_after(11);
    // Two requests by key_at and 3 × 3 pages by the scan make 11. The loop starts at index 2 to
    // leave out the first two, which used a page size of 1 and no path.
    ASSERT_EQ(sent.size(), 11u);
    for (std::size_t index = 2; index < sent.size(); ++index) {
        EXPECT_EQ(sent[index]["limit"], 100);
        EXPECT_EQ(sent[index]["path"], "/elsewhere/rollout.jsonl");
    }
    // With 250 rows and pages of 100, an attempt asks at the start, at c100 and at c200.
    EXPECT_EQ(sent[2]["cursor"], nullptr);
    EXPECT_EQ(sent[3]["cursor"], "c100");
    EXPECT_EQ(sent[4]["cursor"], "c200");
    // A file outside the app-server's own storage is read by its path, so asking for the thread's
    // mode would be a wasted call.
    for (const json& r : records()) {
        if (r["kind"] == "received") EXPECT_NE(r["message"].value("method", ""), "thread/read");
    }
    EXPECT_EQ(*waits_.asked, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                                      std::chrono::milliseconds(250)}));
}

TEST_F(CodexExactIdentityScan, OwnedFileInPaginatedModeIsReadByIdAndLateRowsAreFoundByALaterAttempt) {
    // This path lies under the storage folder of the fake app-server, which is what makes the file
    // an owned one. The folder is created first, because opening a stream does not create it.
    const auto owned = layout_.runtime.storage_home / "sessions" / "rollout.jsonl";
    std::filesystem::create_directories(owned.parent_path());
    std::ofstream(owned) << "{}\n";
    json late = shown(3);
    // The fake holds this row back at first, like a row that is saved a moment after the run has
    // ended.
    late["visible_from_attempt"] = 2;
    histories({{"t", {{"envelopes", envelopes({shown(1), shown(2), late})}}}},
              json::array({rule("thread/read", reply_with_thread())}));
    link(owned.string());
    auto client = start_client();
    ASSERT_TRUE(client);
    const auto early = key_at(client, "c0");  // the newest row of the first attempt
    // In the first attempt a2 is the newest row and is found, while a3 is not yet there. The
    // second attempt looks for a3 alone and finds it.
    const auto found = scan(client, {early, "agent-reply\0a3"s});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->unresolved_count, 0u);
    EXPECT_EQ(key_at(client, "c0"), "agent-reply\0a3"s);
    const auto sent = item_requests_after(3);
    // An owned file in paginated mode is asked for by thread id, so no path may appear in a
    // request.
    for (const json& params : sent) EXPECT_FALSE(params.contains("path"));
    EXPECT_TRUE(fake_read_method("thread/read"));
    // One wait means that the second attempt was enough and the third was not started.
    EXPECT_EQ(*waits_.asked, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
}

// A key the history never shows costs each pass the page bound, not the
// whole thread: the key stays unresolved, as any key not found.
TEST_F(CodexExactIdentityScan, AKeyNeverShownCostsEachAttemptThePageBound) {
    // The history is five pages longer than the bound, so it is the bound that stops an attempt
    // and not the end of the thread.
    constexpr std::size_t kPages = reconciliation::kExactIdentityPageLimit + 5;
    json stored = json::array();
    for (std::uint64_t ordinal = 1; ordinal <= kPages * reconciliation::kExactIdentityPageSize; ++ordinal) {
        stored.push_back(hidden(ordinal));
    }
    histories({{"t", {{"envelopes", stored}}}});
    link("/elsewhere/rollout.jsonl");
    auto client = start_client();
    ASSERT_TRUE(client);
    // Reaching the bound is not a failure: the call succeeds and reports the key as unresolved.
    const auto found = scan(client, {"user\0never"s});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_TRUE(found->found_identity_keys.empty());
    EXPECT_EQ(found->unresolved_count, 1u);
    // Each attempt starts again from the newest page and reads up to the bound, so the cost is the
    // number of attempts times the page limit.
    const std::size_t expected = reconciliation::kExactIdentityAttemptDelays.size() * reconciliation::kExactIdentityPageLimit;
    EXPECT_EQ(item_requests_after(expected).size(), expected);
}

TEST_F(CodexExactIdentityScan, NoLinkAndRepeatedCursorsFail) {
    json stored = json::array();
    for (std::uint64_t ordinal = 1; ordinal <= 250; ++ordinal) stored.push_back(hidden(ordinal));
    // Offsets 100 and 200 share the name "x". With pages of 100, the second page names the same
    // cursor that was used to ask for it.
    histories({{"t", {{"envelopes", stored}, {"cursor_names", {{"100", "x"}, {"200", "x"}}}}}});
    auto client = start_client();
    ASSERT_TRUE(client);
    // Without a link there is no file to settle against. The scan fails before its first request.
    const auto unlinked = scan(client, {"user\0u"s});
    ASSERT_FALSE(unlinked.has_value());
    EXPECT_EQ(unlinked.error().code(), "INVALID_ARGUMENT_ERROR");
    EXPECT_EQ(unlinked.error().detail(), "Thread 't' has no Codex JSONL link for timeline settlement");
    EXPECT_TRUE(item_requests().empty());

    link("/elsewhere/rollout.jsonl");
    const auto repeated = scan(client, {"user\0u"s});
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().to_string(),
              "External service error: thread/items/list repeated a cursor during live overlay settlement");
    // The first page is asked for without a cursor and the second with "x"; that one answers "x"
    // again and the scan fails. Two requests in total also show that the error is not retried.
    EXPECT_EQ(item_requests_after(2).size(), 2u);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol
