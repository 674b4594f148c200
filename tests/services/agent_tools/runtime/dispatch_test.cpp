// One call to its handler by the exact tool name, with the routing of the
// agent that made it.
#include "services/agent_tools/runtime/runtime_fixture.hpp"

namespace tovalo::services::agent_tools {
namespace {

using testing_support::AppToolsTest;
using testing_support::claude_routing;
using testing_support::reply_success;
using testing_support::reply_text;
using nlohmann::json;

// The name is compared whole and as written: a namespace prefix, another case, a trailing space
// and the empty string all miss. A miss is still an ordinary reply with success false, not an
// error, so the agent gets text it can read.
TEST_F(AppToolsTest, ANameThatIsNotExactlyAToolsIsUnsupported) {
    offer();
    const auto routing = claude_routing("s-1");
    for (const char* name : {"tovalo.manage_sessions", "Manage_sessions", "manage_sessions ", ""}) {
        SCOPED_TRACE(name);
        // The complete reply is compared, envelope included, so an added key or a changed id
        // breaks this test as well as a changed text.
        EXPECT_EQ(call(name, json::object(), routing),
                  (json{{"id", 7},
                        {"result",
                         {{"contentItems", {{{"text", "Unsupported Tovalo app tool."}, {"type", "inputText"}}}},
                          {"success", false}}}}));
    }
}

// offer() is left out on purpose, since the first offer is what stores the application handle. The
// session row exists, so the refusal can only come from the missing handle.
TEST_F(AppToolsTest, ACallBeforeAnyOfferFindsTheToolsUninitialized) {
    insert_session("s-1");
    const auto reply = call("maintain_sessions", {{"action", "guide"}}, claude_routing("s-1"));
    EXPECT_FALSE(reply_success(reply));
    EXPECT_EQ(reply_text(reply), "Internal error: Tovalo app tools are not initialized yet.");
    // The Codex routing needs the handle to look the thread up.
    const route::CodexAppToolRouting codex(json{{"threadId", "t"}});
    const auto codex_reply = call("maintain_sessions", {{"action", "guide"}}, codex);
    EXPECT_EQ(reply_text(codex_reply), "Internal error: Tovalo app tools are not initialized yet.");
}

// No key is stored here, so the offer leaves the Gemini tools out; dispatch goes by name alone and
// doesn't check what was offered.
TEST_F(AppToolsTest, TheGeminiToolsRunWhenCalledEvenIfNotOffered) {
    offer();
    const auto routing = claude_routing("s-1");
    // The program's own: the arguments are read first.
    const std::vector<std::pair<const char*, const char*>> answers = {
        {"synthesize_speech", "text is required."},
        {"extract_video_context", "sourceType is required."},
        {"create_explainer_video", "Invalid video request: missing field `title`"}};
    // Empty arguments make each handler fail on its own first check. The three texts differ, which
    // proves that each name reached its own handler.
    for (const auto& [name, text] : answers) {
        SCOPED_TRACE(name);
        const auto reply = call(name, json::object(), routing);
        EXPECT_FALSE(reply_success(reply));
        EXPECT_EQ(reply_text(reply), text);
    }
    // From here on the scripted tools answer in place of the program's own, so the same empty
    // arguments now give the scripted texts.
    gemini_tools::install_gemini_tools(std::make_shared<testing_support::ScriptedGeminiTools>());
    EXPECT_EQ(reply_text(call("synthesize_speech", json::object(), routing)), "speech ran");
    EXPECT_EQ(reply_text(call("extract_video_context", json::object(), routing)), "video context ran");
    // A handler's own error is passed on for the caller to wrap.
    auto refused = run(handle_tool_call(json(7), "create_explainer_video", json::object(), routing));
    // handle_tool_call is used directly here because the outcome is an error with no reply to
    // read. The assertion must pass before error() is called, since an expected that holds a value
    // has no error to give.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: explainer refused");
}

TEST_F(AppToolsTest, TheSessionMessageToolIsOfferedAndDispatched) {
    const auto bundle = offer();
    // Index 3 relies on the fixed order of the offer: browser, maintain_sessions, manage_sessions,
    // then this tool.
    const auto& spec = bundle.tools[3];
    EXPECT_EQ(spec["name"], "send_session_message");
    // Two plain strings in braces make a JSON array, not a key with its value; an object would
    // need a pair inside a pair of braces, as in json{{"threadId", "t"}}.
    EXPECT_EQ(spec["inputSchema"]["required"], (json{"recipientSessionId", "message"}));
    const std::string description = spec["description"];
    EXPECT_NE(description.find("- Each message starts with the line \"Message from another Tovalo session. Answer this "
                               "message in one of three ways: do it, ask one question, or object with the reason.\" and "
                               "a <session_message from_session_id=\"...\""),
              std::string::npos)
        << description;
    // Its body answers a routing failure as any tool does.
    const route::CodexAppToolRouting unnamed(json::object());
    // The arguments are complete, so the refusal can only come from the routing, which was built
    // without a threadId.
    const auto reply = call("send_session_message", {{"recipientSessionId", "s-2"}, {"message", "m"}}, unnamed);
    EXPECT_EQ(reply_text(reply), "The tool call did not name the Codex thread that made it.");
}

class CodexRoutingTest : public AppToolsTest {
protected:
    // The routing is a temporary that lives until the end of the return statement, so run() has to
    // finish the lookup before resolve() returns.
    std::expected<route::AppToolRoute, std::string> resolve(json params) {
        return run(route::CodexAppToolRouting(std::move(params)).resolve());
    }
};

TEST_F(CodexRoutingTest, AThreadResolvesToTheBaseSessionOfItsLink) {
    offer();
    insert_session("s-1", "/work/p");
    // The arguments are the app session, the base session and the thread. The app session here is
    // an alias of s-1, and the two expectations below depend on that difference.
    link_thread("s-1::skills-agent", "s-1", "t-1");
    const std::string run_id = begin_run("s-1");
    // Padded: the trimmed id is looked up; the alias is not the route's session.
    EXPECT_EQ(resolve({{"threadId", "  t-1 "}}), (route::AppToolRoute{"s-1", run_id, "/work/p"}));
    // The agent thread is named because the link's app session is an alias.
    EXPECT_EQ(run(route::CodexAppToolRouting(json{{"threadId", " t-1"}}).agent_thread()),
              (std::expected<std::optional<std::string>, std::string>(std::optional<std::string>("t-1"))));

    // The second session covers the empty side: a blank project directory and no begun run both
    // come back as nullopt, and the route still resolves.
    insert_session("s-2", "  ");
    link_thread("s-2", "s-2", "t-2");
    EXPECT_EQ(resolve({{"threadId", "t-2"}}), (route::AppToolRoute{"s-2", std::nullopt, std::nullopt}));
    // App session and base session are both s-2, so there is no agent thread to name. The result
    // is a success that holds an empty optional, not an error.
    EXPECT_EQ(run(route::CodexAppToolRouting(json{{"threadId", "t-2"}}).agent_thread()),
              (std::expected<std::optional<std::string>, std::string>(std::optional<std::string>())));
}

TEST_F(CodexRoutingTest, ThreadsThatNameNoLinkedSessionFail) {
    offer();
    insert_session("s-3");
    // This link row exists but its status is "unavailable", which must read the same as having no
    // row at all.
    link_thread("s-3", "s-3", "t-gone", "unavailable");
    struct Case {
        json params;
        std::string text;
    };
    // Two groups: a threadId that is a number, blank or absent counts as not named, while a named
    // thread without an available link gets a text that quotes its id and asks for another try.
    const std::vector<Case> cases = {
        {{{"threadId", 42}}, "The tool call did not name the Codex thread that made it."},
        {{{"threadId", "  "}}, "The tool call did not name the Codex thread that made it."},
        {json::object(), "The tool call did not name the Codex thread that made it."},
        {{{"threadId", "t-none"}}, "Codex thread 't-none' is not linked to a Tovalo session yet. Try the call again."},
        {{{"threadId", "t-gone"}}, "Codex thread 't-gone' is not linked to a Tovalo session yet. Try the call again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(resolve(c.params), std::unexpected(c.text));
    }
    // Without the table the query itself fails, which must be told apart from a lookup that finds
    // nothing. It comes last because no link can be read after it.
    exec("DROP TABLE codex_session_links");
    auto failed = resolve({{"threadId", "t-1"}});
    ASSERT_FALSE(failed);
    // Only the opening is compared; what follows is the database's own message.
    EXPECT_TRUE(failed.error().starts_with("Tovalo could not look up the session for this tool call: ")) << failed.error();
}

TEST_F(CodexRoutingTest, TheTurnKeepsItsSpacesAndTheCallIdIsTrimmed) {
    // All three values are padded alike, so the expectations show which are trimmed: " t " becomes
    // "t" and " c " becomes "c", but " u " stays as it came.
    const route::CodexAppToolRouting routing(json{{"threadId", " t "}, {"turnId", " u "}, {"callId", " c "}});
    EXPECT_EQ(routing.codex_turn(), (std::expected<std::optional<route::CodexTurn>, std::string>(
                                        route::CodexTurn{"t", " u "})));
    EXPECT_EQ(routing.call_id(), (std::expected<std::string, std::string>("c")));
    // The thread is present here, so each error below names the one value its own getter misses.
    const route::CodexAppToolRouting bare(json{{"threadId", "t"}});
    EXPECT_EQ(bare.codex_turn(), std::unexpected(std::string("The tool call did not name its turn.")));
    EXPECT_EQ(bare.call_id(), std::unexpected(std::string("The tool call did not name its call id.")));
    // A default-built expected holds a value, here an empty optional: a Claude call has no Codex
    // turn, and asking for one is not an error.
    EXPECT_EQ(claude_routing("s").codex_turn(), (std::expected<std::optional<route::CodexTurn>, std::string>()));
}

} // namespace
} // namespace tovalo::services::agent_tools
