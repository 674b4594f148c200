// The lenient account reader: which answer members make it into the profile's
// account snapshot.
#include "agents/codex/app_server/client/session/account.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::client::session::account {
namespace {

using json = nlohmann::json;

// Feeds hand-written account and sessions answers to `profile_account_from_responses` and compares
// the whole snapshot, so a member filled by mistake fails a case just as a missing one does. The
// trimming helper is then tried alone. `session` takes `active` as json, not bool, so that a case
// can pass the string "true".
json session(std::string id, json active, std::string user) {
    return {{"sessionId", std::move(id)}, {"isActive", std::move(active)}, {"userId", std::move(user)}};
}

TEST(ProfileAccount, SelectsTheSessionAndReadsOnlyUsableTexts) {
    const json chatgpt = {{"account", {{"type", "chatgpt"}, {"email", " a@b.c "}, {"planType", "plus"}}}};
    // Has no isActive, so "activeSessionId" must pick it; its selected account id then points at
    // the second workspace, not the first.
    json workspace_session = {{"sessionId", "w"},
                              {"userId", "u-w"},
                              {"email", "session@b.c"},
                              {"displayName", "  "},
                              {"selectedWorkspaceAccountId", "acc-2"},
                              {"workspaces",
                               {{{"accountId", "acc-1"}, {"name", "One"}, {"kind", "team"}},
                                {{"accountId", "acc-2"}, {"name", " Two "}, {"kind", "personal"}}}}};
    struct Case {
        std::string name;
        json account;
        // Without a sessions answer the account alone still gives a snapshot; an empty `expected`
        // means no snapshot at all.
        std::optional<json> sessions;
        std::optional<CodexAppServerProfileAccount> expected;
    };
    // An active id is trimmed and beats the flags: " two " picks session two although one is the
    // active one. The id "gone" matches nothing, so the flags decide: one holds a string, two is
    // the first true, three comes too late. In the last case the blank account email gives way to
    // the session's.
    const std::vector<Case> cases{
        {"another type", {{"account", {{"type", "apiKey"}, {"email", "a@b.c"}}}}, std::nullopt, std::nullopt},
        {"no account", {{"account", nullptr}}, json::object(), std::nullopt},
        {"no sessions answer", chatgpt, std::nullopt,
         CodexAppServerProfileAccount{"a@b.c", "plus", {}, {}, {}, {}, {}}},
        {"active id names a session", chatgpt,
         json{{"activeSessionId", " two "}, {"sessions", {session("one", true, "u1"), session("two", false, "u2")}}},
         CodexAppServerProfileAccount{"a@b.c", "plus", "u2", {}, {}, {}, {}}},
        // The string "true" is not an active session.
        {"falls back to the first boolean active", chatgpt,
         json{{"activeSessionId", "gone"},
              {"sessions", {session("one", "true", "u1"), session("two", true, "u2"), session("three", true, "u3")}}},
         CodexAppServerProfileAccount{"a@b.c", "plus", "u2", {}, {}, {}, {}}},
        {"no selected session", chatgpt, json{{"sessions", {session("one", false, "u1")}}},
         CodexAppServerProfileAccount{"a@b.c", "plus", {}, {}, {}, {}, {}}},
        {"workspace and session email", {{"account", {{"type", "chatgpt"}, {"email", " "}}}},
         json{{"activeSessionId", "w"}, {"sessions", {workspace_session}}},
         CodexAppServerProfileAccount{"session@b.c", {}, "u-w", {}, "acc-2", "Two", "personal"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(profile_account_from_responses(c.account, c.sessions), c.expected) << c.name;
    }
}

TEST(ProfileAccount, NonEmptyStringTrimsAndRefusesOtherTypes) {
    EXPECT_EQ(non_empty_string(json(" x ")), "x");
    // Blank text counts as absent, not as an empty string.
    EXPECT_EQ(non_empty_string(json(" \t")), std::nullopt);
    EXPECT_EQ(non_empty_string(json(5)), std::nullopt);
    EXPECT_EQ(non_empty_string(json()), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::client::session::account
