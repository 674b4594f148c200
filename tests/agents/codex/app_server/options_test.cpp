// Request params built from a session's choices.
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/app_server/options.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tovalo::agents::codex::app_server::options {
namespace {

using json = nlohmann::json;
using runtime::ChatAccessMode;

// Checks the table through both of its users, the request options and the settings update, so the
// two cannot drift apart. Unrestricted and FullAccess share a permission profile and differ in
// policy alone: "never" against "on-request".
TEST(RequestOptions, AccessModeTable) {
    struct Case {
        ChatAccessMode mode;
        const char* permissions;
        const char* policy;
    };
    for (const auto& c : std::vector<Case>{{ChatAccessMode::Unrestricted, ":danger-full-access", "never"},
                                           {ChatAccessMode::FullAccess, ":danger-full-access", "on-request"},
                                           {ChatAccessMode::FullAuto, ":workspace", "on-request"},
                                           {ChatAccessMode::ReadOnly, ":read-only", "on-request"}}) {
        json params = json::object();
        apply_access_mode_options(params, c.mode);
        EXPECT_EQ(params, (json{{"permissions", c.permissions}, {"approvalPolicy", c.policy}}));
        CodexAppServerThreadSettingsUpdate update;
        update.access_mode = c.mode;
        // The thread id is passed on with its blanks, while the option texts in the tests below
        // are trimmed.
        EXPECT_EQ(thread_settings_update_params(" t ", update),
                  (json{{"threadId", " t "}, {"permissions", c.permissions}, {"approvalPolicy", c.policy}}));
    }
}

TEST(RequestOptions, ThreadStart) {
    CodexAppServerRequestOptions options;
    options.cwd = " /w ";
    options.model = "   ";
    options.developer_instructions = " be brief ";
    options.access_mode = ChatAccessMode::Unrestricted;
    options.effort = "high"; // never sent on a thread start
    // The object already holds a member when the options are applied. They must add to it, not
    // replace it, as the expected result still contains it. The model of three blanks is left out
    // rather than sent empty.
    json params = {{"experimentalRawEvents", false}};
    apply_thread_start_options(params, options);
    EXPECT_EQ(params, (json{{"experimentalRawEvents", false},
                            {"cwd", "/w"},
                            {"developerInstructions", "be brief"},
                            {"permissions", ":danger-full-access"},
                            {"approvalPolicy", "never"}}));

    // access_mode is still Unrestricted from above, yet the expected permissions are ":read-only"
    // with the policy "never". Ephemeral overrides the chosen mode, and its pair is not in the
    // access mode table, where ReadOnly goes with "on-request".
    options.ephemeral = true;
    options.model = " m ";
    options.dynamic_tools = {json{{"name", "a"}}, json{{"name", "b"}}};
    json ephemeral = json::object();
    apply_thread_start_options(ephemeral, options);
    EXPECT_EQ(ephemeral, (json{{"cwd", "/w"},
                               {"model", "m"},
                               {"ephemeral", true},
                               {"developerInstructions", "be brief"},
                               {"dynamicTools", {{{"name", "a"}}, {{"name", "b"}}}},
                               {"permissions", ":read-only"},
                               {"approvalPolicy", "never"}}));
}

TEST(RequestOptions, ThreadResumeSendsHistoryOnlyWithAPath) {
    CodexAppServerRequestOptions options;
    options.cwd = "/w";
    options.model = "m";
    options.access_mode = ChatAccessMode::ReadOnly;
    // The sources are set from the start but stay out of the first result, because no path is
    // given. Model and access mode are set too and appear in neither result: a resume does not
    // carry them.
    options.history_sources = {{"r1", " /a.jsonl"}, {"r2", "/b.jsonl"}};
    json without_path = json::object();
    apply_thread_resume_options(without_path, options);
    EXPECT_EQ(without_path, (json{{"cwd", "/w"}}));

    options.path = " /b.jsonl ";
    json with_path = json::object();
    apply_thread_resume_options(with_path, options);
    // The path itself is trimmed, whereas the path inside a history source is copied as it stands,
    // so " /a.jsonl" keeps its leading blank.
    EXPECT_EQ(with_path, (json{{"cwd", "/w"},
                               {"path", "/b.jsonl"},
                               {"historySources", {{{"rolloutId", "r1"}, {"path", " /a.jsonl"}},
                                                   {{"rolloutId", "r2"}, {"path", "/b.jsonl"}}}}}));
    // The path is still set, so an empty list is sent as an empty array and not left out. A
    // missing member would read as null in the check below, which does not equal an empty array.
    options.history_sources.clear();
    json empty_sources = json::object();
    apply_thread_resume_options(empty_sources, options);
    EXPECT_EQ(empty_sources["historySources"], json::array());
}

TEST(RequestOptions, TurnStartAndServiceTier) {
    CodexAppServerRequestOptions options;
    options.model = " m ";
    options.effort = " low ";
    options.access_mode = ChatAccessMode::FullAuto;
    json absent = json::object();
    apply_turn_options(absent, options);
    EXPECT_EQ(absent, (json{{"model", "m"}, {"effort", "low"}, {"permissions", ":workspace"}, {"approvalPolicy", "on-request"}}));

    // The service tier has three states. Left unset, as above, it is not sent; set to an empty
    // optional it is sent as null; set to a text it is sent untrimmed, as " flex " shows.
    options.service_tier = std::optional<std::string>();
    json cleared = json::object();
    apply_turn_options(cleared, options);
    // This has to come before the null check: operator[] on a json that is not const inserts a
    // missing member as null, so is_null() alone would pass even if nothing had been sent.
    ASSERT_TRUE(cleared.contains("serviceTier"));
    EXPECT_TRUE(cleared["serviceTier"].is_null());

    options.service_tier = std::optional<std::string>(" flex ");
    // As on a thread start, ephemeral replaces the chosen mode, here FullAuto, with read-only and
    // "never". The blank effort disappears, although the earlier " low " was trimmed and sent.
    options.ephemeral = true;
    options.effort = " ";
    json tiered = json::object();
    apply_turn_options(tiered, options);
    EXPECT_EQ(tiered, (json{{"model", "m"}, {"serviceTier", " flex "}, {"permissions", ":read-only"}, {"approvalPolicy", "never"}}));
}

TEST(RequestOptions, SettingsUpdateLeavesOutBlanks) {
    CodexAppServerThreadSettingsUpdate update;
    // No access mode is set on this update, so the permissions and the policy stay out together.
    // An empty effort is treated as no change.
    update.model = " m ";
    update.effort = "";
    EXPECT_EQ(thread_settings_update_params("t", update), (json{{"threadId", "t"}, {"model", "m"}}));
}

TEST(ThreadRequests, ItemListingParams) {
    using client::conversation::threads::thread_items_params;
    // A history source is given but no path, so neither is sent. The cursor differs from such
    // optional members: without one it is sent as an explicit null.
    EXPECT_EQ(thread_items_params(" t ", std::nullopt, {{"r", "/p"}}, std::nullopt, 50),
              (json{{"threadId", " t "}, {"cursor", nullptr}, {"limit", 50}, {"sortDirection", "desc"}}));
    EXPECT_EQ(thread_items_params("t", std::optional<std::string>(" /p "), {{"r", "/p"}}, std::optional<std::string>("c1"), 2),
              (json{{"threadId", "t"},
                    {"cursor", "c1"},
                    {"limit", 2},
                    {"sortDirection", "desc"},
                    {"path", "/p"},
                    {"historySources", {{{"rolloutId", "r"}, {"path", "/p"}}}}}));
    EXPECT_FALSE(thread_items_params("t", std::optional<std::string>("  "), {}, std::nullopt, 1).contains("path"));
}

TEST(ThreadRequests, HistoryMode) {
    using client::conversation::threads::CodexThreadHistoryMode;
    using client::conversation::threads::thread_history_mode_of;
    // A missing mode and one that is not a string both count as legacy. An unknown string is an
    // error instead, and the comparison is case-sensitive: "Paginated" fails where "paginated" is
    // accepted.
    EXPECT_EQ(*thread_history_mode_of(json::object(), "t"), CodexThreadHistoryMode::Legacy);
    EXPECT_EQ(*thread_history_mode_of({{"historyMode", 1}}, "t"), CodexThreadHistoryMode::Legacy);
    EXPECT_EQ(*thread_history_mode_of({{"historyMode", "legacy"}}, "t"), CodexThreadHistoryMode::Legacy);
    EXPECT_EQ(*thread_history_mode_of({{"historyMode", "paginated"}}, "t"), CodexThreadHistoryMode::Paginated);
    auto unknown = thread_history_mode_of({{"historyMode", "Paginated"}}, "t1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "COMPATIBILITY_ERROR");
    EXPECT_EQ(unknown.error().detail(), "Codex thread 't1' uses unsupported history mode 'Paginated'");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::options
