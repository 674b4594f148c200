// The listing of existing Codex threads for import: the "thread/list" pages
// of the active profile's fake app-server, turned into records, marked with
// the base session of an available link of that profile, over a real database.
#include "agents/codex/history/session_access/existing_session_listing/listing.hpp"

#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "chat/contracts/models/conversations.hpp"
#include "runtime/codex_profile_id.hpp"

namespace tovalo::agents::codex::history::session_access::existing_session_listing {
namespace {

using namespace testing_support;
using ::tovalo::chat::contracts::models::to_json_text;

// Gives unlisted threads a text of their own, so that one table can hold both outcomes and compare
// them as strings.
std::string record_text(const json& thread) {
    auto record = existing_session_from_thread(thread);
    return record ? to_json_text(*record) : "(not listed)";
}

// The table walks through the record rules member by member. Texts are trimmed, and blank or
// non-text ones are left out, except the project directory, which becomes an empty text. Times go
// from whole seconds to milliseconds and fall back to 0 when they cannot be converted.
TEST(CodexExistingSessionRecord, EachThreadBecomesARecordOrIsNotListed) {
    // Every listed case has the id "t" once trimmed, so the expected texts share this start and
    // add the directory and what follows it.
    const std::string head = R"({"agent":"codex","conversationId":"t","projectDirectory":)";
    struct Case {
        const char* what;
        json thread;
        std::string expected;
    };
    // Times: 1700000000 becomes 1700000000000, and -5 becomes -5000. The overflow case uses the
    // largest signed 64-bit value, whose product with 1000 does not fit, and the largest unsigned
    // one, which is too big even before it is multiplied. JSON keeps 2.0 as a float, so it gives 0
    // just like 1.5.
    const std::vector<Case> cases{
        {"every member, trimmed",
         {{"id", " t "}, {"cwd", " /p "}, {"name", " N "}, {"preview", " P "}, {"createdAt", 1700000000},
          {"updatedAt", 1700000100}, {"gitInfo", {{"branch", " main "}}}, {"model", " gpt-5 "}, {"source", " cli "}},
         head + R"("/p","title":"N","preview":"P","createdAt":1700000000000,"updatedAt":1700000100000,)"
                R"("gitBranch":"main","model":"gpt-5","source":"cli"})"},
        {"blank and missing members",
         {{"id", "t"}, {"cwd", "  "}, {"name", " "}, {"preview", 7}, {"gitInfo", {{"branch", " "}}}, {"model", ""},
          {"source", nullptr}},
         head + R"("","createdAt":0,"updatedAt":0})"},
        {"a negative whole number of seconds stays negative", {{"id", "t"}, {"createdAt", -5}, {"updatedAt", 0}},
         head + R"("","createdAt":-5000,"updatedAt":0})"},
        {"a fraction and a text give 0", {{"id", "t"}, {"createdAt", 1.5}, {"updatedAt", "1700000000"}},
         head + R"("","createdAt":0,"updatedAt":0})"},
        {"a whole float is no integer", {{"id", "t"}, {"createdAt", 2.0}}, head + R"("","createdAt":0,"updatedAt":0})"},
        {"a product that overflows gives 0",
         {{"id", "t"}, {"createdAt", 9223372036854775807LL}, {"updatedAt", 18446744073709551615ULL}},
         head + R"("","createdAt":0,"updatedAt":0})"},
        {"no gitInfo object", {{"id", "t"}, {"gitInfo", "main"}}, head + R"("","createdAt":0,"updatedAt":0})"},
        {"a child agent thread", {{"id", "t"}, {"parentThreadId", "root"}}, "(not listed)"},
        {"a blank parent is no parent", {{"id", "t"}, {"parentThreadId", " "}}, head + R"("","createdAt":0,"updatedAt":0})"},
        {"a blank id", {{"id", "  "}}, "(not listed)"},
        {"no id", {{"cwd", "/p"}}, "(not listed)"},
        {"an id that is no text", {{"id", 5}}, "(not listed)"},
        {"no object", json("t"), "(not listed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(record_text(c.thread), c.expected) << c.what;
    // Absent texts stay absent in the record: no empty title, no empty preview.
    auto bare = existing_session_from_thread({{"id", "t"}, {"name", " "}});
    // The JSON text cannot tell an absent member from one that the writer leaves out, so the
    // record itself is checked.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->title, std::nullopt);
    EXPECT_EQ(bare->preview, std::nullopt);
}

// Builds a plausible thread, then lets the extra members add to the defaults or replace them.
json thread(const std::string& id, json extra = json::object()) {
    json t = {{"id", id}, {"cwd", "/p"}, {"createdAt", 10}, {"updatedAt", 20}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

// Scripts three pages that lead to one another by cursor, plus four links, so that the listing's
// filtering, paging and marking can be checked together.
class CodexExistingSessionListing : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        // Page one holds six threads, of which the child and the blank id are skipped, leaving
        // four. Page two has nothing but children. Page three ends with a cursor that is a number,
        // which must count as no cursor.
        json pages = json::array({
            {{"data", json::array({thread("t1"), thread("t-child", {{"parentThreadId", "t1"}}), thread(" "),
                                   thread("t-waiting"), thread("t-of-b"), thread(" t2 ")})},
             {"nextCursor", "p2"}},
            {{"data", json::array({thread("c1", {{"parentThreadId", "t1"}}), thread("c2", {{"parentThreadId", "t1"}})})},
             {"nextCursor", "p3"}},
            {{"data", json::array({thread("t3")})}, {"nextCursor", 17}},
        });
        // A request for "/no-data" is caught by this rule and answered without a "data" member.
        // Other requests do not match its params and get the scripted pages.
        serve(kProfileA, json::array({{{"method", "thread/list"}, {"params", {{"cwd", "/no-data"}}},
                                       {"actions", {{{"reply", {{"items", json::array()}}}}}}}}),
              {{"thread_list", pages}});
        // t1 through an alias of b1; t-waiting waits for its profile; t-of-b is profile B's.
        world_.link("b1::skills-agent", "b1", kProfileA, "t1", "/r/1.jsonl", "available");
        world_.link("b2", "b2", kNilProfile, "t-waiting", "/r/w.jsonl", "profile_required");
        world_.link("b3", "b3", kProfileB, "t-of-b", "/r/b.jsonl", "available");
        world_.link("b4", "b4", kProfileA, "t2", "/r/2.jsonl", "available");
    }
    // Runs one listing to its end and checks that its lease on the app-server is back, on success
    // and on failure alike.
    Result<ExistingConversationList> list(std::optional<std::string> project, std::optional<std::string> cursor,
                                          std::optional<std::uint64_t> size) {
        auto page = on_caller(list_existing_codex_app_server_sessions(app_, std::move(project), std::move(cursor), size));
        EXPECT_FALSE(leases_held()) << "a lease outlived the listing";
        return page;
    }
    // Writes each record as thread>owner, with "-" for a thread that no usable link marks, so that
    // order, filtering and marking are compared in one go.
    static std::vector<std::string> ids(const ExistingConversationList& list) {
        std::vector<std::string> out;
        for (const auto& s : list.sessions) out.push_back(s.conversation_id + ">" + s.linked_app_session_id.value_or("-"));
        return out;
    }
};

// Follows the cursors through all three pages and then compares the requests the server received,
// so both the answers and the questions are pinned.
TEST_F(CodexExistingSessionListing, APageListsTheStandaloneThreadsWithTheirOwnersAndTheServersCursor) {
    auto first = list(std::string("/p"), std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << error_text(first);
    // Skipped threads count against the page all the same; only available
    // links of the active profile mark a thread, by their base session.
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"t1>b1", "t-waiting>-", "t-of-b>-", "t2>b4"}));
    EXPECT_EQ(first->next_cursor, "p2");

    auto children = list(std::nullopt, std::string("p2"), 100);
    ASSERT_TRUE(children) << error_text(children);
    // A page can be empty although more follow. The cursor still has to be handed on, or a caller
    // would stop before reaching t3.
    EXPECT_TRUE(children->sessions.empty());
    EXPECT_EQ(children->next_cursor, "p3");
    auto last = list(std::nullopt, std::string("p3"), 1);
    ASSERT_TRUE(last) << error_text(last);
    EXPECT_EQ(ids(*last), (std::vector<std::string>{"t3>-"}));
    EXPECT_EQ(last->next_cursor, std::nullopt) << "a cursor that is no text";
    // Missing texts are left out of a session, while a missing cursor is written as null. The
    // times of 10 and 20 seconds appear as 10000 and 20000.
    EXPECT_EQ(to_json_text(*last),
              R"({"sessions":[{"agent":"codex","conversationId":"t3","projectDirectory":"/p","createdAt":10000,)"
              R"("updatedAt":20000}],"nextCursor":null})");

    // These members are the same on every page: the newest threads first, archived ones excluded,
    // with no limit to particular model providers.
    const json common = {{"sortKey", "updated_at"},      {"sortDirection", "desc"},
                         {"modelProviders", json::array()}, {"sourceKinds", {"appServer", "cli", "vscode"}},
                         {"archived", false},             {"useStateDbOnly", true}};
    // A cursor or directory that was not given is sent as an explicit null, not left out, so the
    // expected request has to hold the member too.
    auto expected = [&](json cursor, int limit, json cwd) {
        json p = common;
        p["cursor"] = std::move(cursor);
        p["limit"] = limit;
        p["cwd"] = std::move(cwd);
        return p;
    };
    // Without a size the limit is 25, while 100 and 1 are passed on as given. The cursors go back
    // to the server just as it issued them.
    EXPECT_EQ(requests(kProfileA, "thread/list"),
              (std::vector<json>{expected(nullptr, 25, "/p"), expected("p2", 100, nullptr), expected("p3", 1, nullptr)}));
}

// Tests the values right outside the range, 0 and 101, and the upper bound 100. The lower bound 1
// is used for the last page in the paging test.
TEST_F(CodexExistingSessionListing, APageSizeOutsideOneToAHundredIsRefusedBeforeAnyRequest) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{101}}) {
        EXPECT_EQ(error_text(list(std::nullopt, std::nullopt, size)), "Validation error: pageSize must be between 1 and 100")
            << size;
    }
    // The size is checked first, so a refused one costs no request.
    EXPECT_TRUE(requests(kProfileA, "thread/list").empty());
    EXPECT_TRUE(list(std::nullopt, std::nullopt, 100));
}

// The listing adds no wording of its own when the profile cannot be resolved. A missing setting,
// an unknown profile and a malformed id each keep the error of the step that found it.
TEST_F(CodexExistingSessionListing, WithoutAUsableActiveProfileTheProfilesOwnErrorStands) {
    struct Case {
        std::optional<std::string> setting;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, "Validation error: No active Codex profile is selected"},
        {"33333333-3333-4333-8333-333333333333", "Validation error: Codex profile does not exist or is unavailable."},
        {std::string(kNilProfile), "Validation error: Codex profile does not exist or is unavailable."},
    };
    for (const auto& c : cases) {
        // The fixture starts with an active profile, so the setting is removed first and each case
        // begins from none.
        world_.exec("DELETE FROM app_settings WHERE key = 'agent.chat.codex_profile_id'");
        if (c.setting) ASSERT_TRUE(world_.settings()->set_setting("agent.chat.codex_profile_id", *c.setting));
        EXPECT_EQ(error_text(list(std::nullopt, std::nullopt, std::nullopt)), c.expected) << c.setting.value_or("none");
    }
    // A malformed setting fails with the profile id reader's own text.
    ASSERT_TRUE(world_.settings()->set_setting("agent.chat.codex_profile_id", "not-a-profile"));
    auto malformed = list(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(error_text(malformed), "Validation error: " + std::string(kProfileIdNotCanonicalMessage));
    // None of the failures above may have reached the fake server of profile A.
    EXPECT_TRUE(requests(kProfileA, "thread/list").empty());
}

// An answer that lacks the array is an error and not an empty page, which would look like a
// session list that has come to its end.
TEST_F(CodexExistingSessionListing, AnAnswerWithoutADataArrayFails) {
    EXPECT_EQ(error_text(list(std::string("/no-data"), std::nullopt, std::nullopt)),
              "External service error: thread/list returned no data array");
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::existing_session_listing
