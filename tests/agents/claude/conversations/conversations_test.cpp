// Claude's saved conversations: the host's conversation record in both its
// forms, the existing-conversation entry made of it, and inspecting and
// listing through the scripted host with owners from a real database.
#include "agents/claude/conversations/conversations.hpp"

#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>

namespace tovalo::agents::claude::conversations {
namespace {

namespace fs = std::filesystem;
using chat::contracts::models::ExistingConversation;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kConversation = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(NativeConversationRecord, ReadsAsAnObjectOrAsAnArrayOfItsValues) {
    const NativeConversation full{"c-1", "Sum", 20, "Title", "First", "main", "/w", 10};
    const NativeConversation least{"c-1", "Sum", 20, {}, {}, {}, {}, {}};
    struct Case {
        json value;
        std::optional<NativeConversation> expected;  // none: a JSON error
    } cases[] = {
        {{{"createdAt", 10}, {"cwd", "/w"}, {"gitBranch", "main"}, {"firstPrompt", "First"}, {"customTitle", "Title"},
          {"lastModified", 20}, {"summary", "Sum"}, {"sessionId", "c-1"}, {"somethingNew", json::array()}},
         full},
        {json::array({"c-1", "Sum", 20, "Title", "First", "main", "/w", 10}), full},
        {json::array({"c-1", "Sum", 20, nullptr, nullptr, nullptr, nullptr, nullptr}), least},
        {{{"sessionId", "c-1"}, {"summary", "Sum"}, {"lastModified", 20}, {"customTitle", nullptr}, {"createdAt", nullptr}},
         least},
        {{{"sessionId", "c-1"}, {"lastModified", 20}}, std::nullopt},
        {{{"sessionId", "c-1"}, {"summary", "Sum"}, {"lastModified", 1.5}}, std::nullopt},
        {{{"sessionId", "c-1"}, {"summary", "Sum"}, {"lastModified", 20}, {"cwd", 3}}, std::nullopt},
        {{{"sessionId", "c-1"}, {"summary", "Sum"}, {"lastModified", 20}, {"createdAt", "yesterday"}}, std::nullopt},
        {json::array({"c-1", "Sum", 20}), std::nullopt},
        {json::array({"c-1", "Sum", 20, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_native_conversation(c.value);
        if (c.expected) {
            ASSERT_TRUE(read) << c.value.dump() << ": " << read.error().to_string();
            EXPECT_EQ(*read, *c.expected) << c.value.dump();
        } else {
            ASSERT_FALSE(read) << c.value.dump();
            EXPECT_EQ(read.error().code(), "JSON_ERROR") << c.value.dump();
        }
    }
    EXPECT_EQ(read_native_conversation(json{{"sessionId", "c-1"}, {"lastModified", 20}}).error().detail(),
              "missing field `summary`");
}

TEST(ExistingConversationEntry, MadeOfASavedConversation) {
    const NativeConversation base{"c-1", "Sum", 20, {}, {}, {}, {}, {}};
    auto with = [&](auto change) {
        NativeConversation c = base;
        change(c);
        return c;
    };
    struct Case {
        const char* what;
        NativeConversation conversation;
        std::optional<std::string> owner;
        std::string text;
    } cases[] = {
        {"the least conversation", base, std::nullopt,
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/listed","title":"Sum","createdAt":20,"updatedAt":20})"},
        {"its own directory, branch, creation time and owner",
         with([](NativeConversation& c) {
             c.cwd = "/own";
             c.git_branch = "main";
             c.created_at = 5;
             c.first_prompt = "Fix it";
         }),
         "s-1",
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/own","title":"Sum","preview":"Fix it",)"
         R"("createdAt":5,"updatedAt":20,"gitBranch":"main","linkedAppSessionId":"s-1"})"},
        {"a custom title of white space does not fall back to the summary",
         with([](NativeConversation& c) { c.custom_title = " \t\u3000"; }), std::nullopt,
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/listed","createdAt":20,"updatedAt":20})"},
        {"a custom title wins, untrimmed", with([](NativeConversation& c) { c.custom_title = " Mine "; }), std::nullopt,
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/listed","title":" Mine ","createdAt":20,"updatedAt":20})"},
        {"a title equal to the first prompt is dropped",
         with([](NativeConversation& c) { c.first_prompt = "Sum"; }), std::nullopt,
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/listed","preview":"Sum","createdAt":20,"updatedAt":20})"},
        {"compared byte for byte", with([](NativeConversation& c) { c.first_prompt = "Sum "; }), std::nullopt,
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/listed","title":"Sum","preview":"Sum ",)"
         R"("createdAt":20,"updatedAt":20})"},
        {"a blank summary", with([](NativeConversation& c) { c.summary = "  "; }), std::nullopt,
         R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/listed","createdAt":20,"updatedAt":20})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chat::contracts::models::to_json_text(existing(c.conversation, "/listed", c.owner)), c.text) << c.what;
    }
    ExistingConversation all{tovalo::runtime::ChatAgent::Claude, "c", "/p", "t", "p", 1, 2, "b", "m", "s", "o"};
    EXPECT_EQ(chat::contracts::models::to_json_text(all),
              R"({"agent":"claude","conversationId":"c","projectDirectory":"/p","title":"t","preview":"p","createdAt":1,)"
              R"("updatedAt":2,"gitBranch":"b","model":"m","source":"s","linkedAppSessionId":"o"})");
    EXPECT_EQ(chat::contracts::models::to_json_value(all)["linkedAppSessionId"], "o");
}

class ClaudeConversationsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<platform::sql::Pool>(pool_);
        options.request_limit = 5s;
        options.close_limit = 1s;
        options.exit_limit = 2s;
        options.runtime = rt.get();
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    void answer(json match, json result) {
        rules.push_back({{"match", std::move(match)}, {"actions", json::array({{{"answer", {{"result", std::move(result)}}}}})}});
        fake.host_scenario({{"rules", rules}});
    }
    Result<SavedConversation> inspect_id(std::string id) {
        return await(inspect(app, "/work/project", std::move(id), options));
    }
    Result<ConversationPage> page(std::uint64_t offset, std::uint64_t size = 20) {
        return await(list(app, "/work/project", offset, size, options));
    }
    json last_request() {
        auto requests = fake.host_records_of("request");
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            json line = json::parse(it->value("line", ""));
            if (line.value("method", "") != "close") return line;
        }
        return nullptr;
    }
    static json conversation(std::string id, json extra = json::object()) {
        json c = {{"sessionId", std::move(id)}, {"summary", "Summary"}, {"lastModified", 1000}};
        for (auto& [k, v] : extra.items()) c[k] = v;
        return c;
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    tovalo::testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", nullptr};
    runtime::process::ClaudeHostOptions options;
    json rules = json::array();
};

TEST_F(ClaudeConversationsTest, InspectChecksTheIdAndSendsItAsGiven) {
    auto refused = inspect_id("not-a-uuid");
    EXPECT_EQ(refused.error(), AppError::validation_error("The Claude conversation id is invalid."));
    EXPECT_TRUE(fake.host_records_of("start", 0).empty());

    const std::string upper = "5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    answer({{"sessionId", upper}},
           {{"info", conversation(upper, {{"customTitle", "   "}, {"cwd", "/elsewhere"}})}, {"model", "claude-opus"}});
    auto saved = inspect_id(upper);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(*saved, (SavedConversation{"claude-opus", std::nullopt}));
    EXPECT_EQ(last_request(), (json{{"method", "inspect"}, {"cwd", "/work/project"}, {"sessionId", upper},
                                    {"id", last_request()["id"]}}));
    EXPECT_FALSE(fake.host_records_of("start").at(0)["env"].contains("CLAUDE_CONFIG_DIR"));
}

TEST_F(ClaudeConversationsTest, InspectAnswers) {
    const std::string braces = "{5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}";
    struct Case {
        const char* what;
        json result;
        Result<SavedConversation> expected;
    } cases[] = {
        {"not saved", nullptr,
         Err(AppError::not_found_error("This Claude conversation is not saved in this workspace."))},
        {"a title equal to the first prompt is still the title",
         {{"info", conversation("x", {{"firstPrompt", "Summary"}})}, {"model", ""}}, SavedConversation{"", "Summary"}},
        {"a model that is not text is none", {{"info", conversation("x")}, {"model", 4}},
         SavedConversation{std::nullopt, "Summary"}},
        {"the array form", {{"info", json::array({"x", "S", 1, "Custom", nullptr, nullptr, nullptr, nullptr})}},
         SavedConversation{std::nullopt, "Custom"}},
        {"no info", {{"model", "m"}}, Err(AppError::json_error("missing field `info`"))},
        {"an answer that is no object", json::array({1}), Err(AppError::json_error("missing field `info`"))},
        {"a null info", {{"info", nullptr}}, Err(AppError::json_error("invalid type: null, expected struct NativeConversation"))},
    };
    for (const auto& c : cases) {
        rules = json::array();
        answer({{"method", "inspect"}}, c.result);
        EXPECT_EQ(inspect_id(braces), c.expected) << c.what;
    }
    rules = json::array();
    answer({{"method", "inspect"}}, {{"info", {{"sessionId", "x"}}}});
    EXPECT_EQ(inspect_id(braces).error().code(), "JSON_ERROR");
}

TEST_F(ClaudeConversationsTest, AListedPageWithOwnersAndItsCursor) {
    insert_session_row("app-1");
    exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ('app-1', 'c-2')");
    json sessions = json::array({conversation("c-1", {{"cwd", "/own"}, {"createdAt", 5}}), conversation("c-2")});
    for (int i = 3; i <= 20; ++i) sessions.push_back(conversation("c-" + std::to_string(i)));
    answer({{"offset", 40}}, {{"sessions", sessions}, {"hasMore", true}});

    auto listed = page(40);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(last_request(), (json{{"method", "list"}, {"cwd", "/work/project"}, {"offset", 40}, {"limit", 20},
                                    {"id", last_request()["id"]}}));
    ASSERT_EQ(listed->entries.size(), 20u);
    EXPECT_EQ(listed->next_cursor, "60");
    EXPECT_EQ(chat::contracts::models::to_json_text(listed->entries[0]),
              R"({"agent":"claude","conversationId":"c-1","projectDirectory":"/own","title":"Summary","createdAt":5,"updatedAt":1000})");
    EXPECT_EQ(chat::contracts::models::to_json_text(listed->entries[1]),
              R"({"agent":"claude","conversationId":"c-2","projectDirectory":"/work/project","title":"Summary",)"
              R"("createdAt":1000,"updatedAt":1000,"linkedAppSessionId":"app-1"})");
    EXPECT_EQ(listed->entries[19].conversation_id, "c-20");
}

TEST_F(ClaudeConversationsTest, ThePagesEdges) {
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const json one = json::array({conversation("c-1")});
    struct Case {
        const char* what;
        std::uint64_t offset;
        json result;
        Result<std::optional<std::string>> cursor;  // or the page's error
        std::size_t entries = 0;
    } cases[] = {
        {"no hasMore", 1, {{"sessions", one}}, std::nullopt, 1},
        {"hasMore false", 2, {{"sessions", one}, {"hasMore", false}}, std::nullopt, 1},
        {"hasMore not a boolean", 3, {{"sessions", one}, {"hasMore", "true"}}, std::nullopt, 1},
        {"an empty page", 4, {{"sessions", json::array()}, {"hasMore", true}}, std::string("4"), 0},
        {"the cursor stops at the largest offset", last, {{"sessions", one}, {"hasMore", true}},
         std::string("18446744073709551615"), 1},
        {"no sessions", 5, {{"hasMore", true}}, Err(AppError::json_error("invalid type: null, expected a sequence"))},
        {"sessions of the wrong kind", 6, {{"sessions", "none"}},
         Err(AppError::json_error("invalid type: string \"none\", expected a sequence"))},
        {"one bad conversation fails the page", 7,
         {{"sessions", json::array({conversation("c-1"), {{"sessionId", "c-2"}}})}},
         Err(AppError::json_error("missing field `summary`"))},
    };
    for (const auto& c : cases) answer({{"offset", c.offset}}, c.result);
    for (const auto& c : cases) {
        auto listed = page(c.offset);
        if (!c.cursor) {
            ASSERT_FALSE(listed) << c.what;
            EXPECT_EQ(listed.error(), c.cursor.error()) << c.what;
            continue;
        }
        ASSERT_TRUE(listed) << c.what << ": " << listed.error().to_string();
        EXPECT_EQ(listed->next_cursor, *c.cursor) << c.what;
        EXPECT_EQ(listed->entries.size(), c.entries) << c.what;
    }
}

TEST_F(ClaudeConversationsTest, HostFailuresComeBackAsTheyAre) {
    rules.push_back({{"match", {{"method", "list"}}}, {"actions", json::array({{{"answer", {{"error", "no such project"}}}}})}});
    fake.host_scenario({{"rules", rules}});
    EXPECT_EQ(page(0).error(), AppError::external_service_error("no such project"));
    // Owners come from the database: without it there is no page.
    answer({{"method", "list"}, {"offset", 9}}, {{"sessions", json::array({conversation("c-1")})}});
    rules.erase(rules.begin());
    fake.host_scenario({{"rules", rules}});
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    auto unowned = await(list(bare, "/work/project", 9, 20, options));
    EXPECT_EQ(unowned.error(), AppError::database_error("The desktop database is not ready."));
    fs::remove(app->directories().resources / "claude" / "claude");
    auto unpackaged = inspect_id(std::string(kConversation));
    EXPECT_EQ(unpackaged.error().code(), "CONFIG_ERROR");
}

} // namespace
} // namespace tovalo::agents::claude::conversations
