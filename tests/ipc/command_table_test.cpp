/*
 * Pins the command table down from three sides: its contents, its lookup by name and the rule on
 * which window may call what. The totals are fixed numbers, so adding, removing or reclassifying a
 * command means changing them here as well.
 */
#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tovalo::ipc {
namespace {

TEST(CommandTable, HoldsEveryNameOnceWithItsKind) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 176u);
    std::set<std::string_view> names;
    std::size_t direct = 0, spawned = 0, inline_count = 0, main_only = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        // Compares addresses: the lookup has to return the table's own entry, so a name held twice
        // would fail for one of its two entries.
        EXPECT_EQ(find_command(c.name), &c) << c.name;
        direct += c.kind == CommandKind::Direct;
        spawned += c.kind == CommandKind::Spawned;
        inline_count += c.kind == CommandKind::Inline;
        main_only += c.main_window_only;
    }
    // As many distinct names as entries means no duplicates, and the kinds below add up to the
    // same total: 21 + 154 + 1 = 176.
    EXPECT_EQ(names.size(), 176u);
    EXPECT_EQ(direct, 21u);
    EXPECT_EQ(spawned, 154u);
    EXPECT_EQ(inline_count, 1u);
    EXPECT_EQ(main_only, 46u);
    EXPECT_EQ(find_command("chat_live_timeline_delivery_observability_command")->kind, CommandKind::Inline);
    EXPECT_EQ(find_command("reveal_main_window_command")->kind, CommandKind::Direct);
    EXPECT_EQ(find_command("chat_outbox_submit_command")->kind, CommandKind::Spawned);
    EXPECT_TRUE(find_command("reset_database_command")->main_window_only);
    EXPECT_FALSE(find_command("check_database_health_command")->main_window_only);
    EXPECT_EQ(find_command("reset_database_command")->owner, 5);
    EXPECT_EQ(find_command("claude_auth")->owner, 33);
}

TEST(CommandTable, MatchesOnlyWholeExactNames) {
    for (std::string_view name : {"", "CHAT_LOAD_COMMAND", "Chat_load_command", "chat_load_command ", " chat_load_command",
                                  "chat_load", "chat_load_command_", "chat_load_command\n", "set_app_languag"}) {
        EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    }
    // A name with an embedded NUL is compared byte for byte too.
    EXPECT_EQ(find_command(std::string_view("set_app_language\0", 17)), nullptr);
    // Shows that the base of the near misses above is a real name, so their null results mean
    // something.
    EXPECT_NE(find_command("chat_load_command"), nullptr);
}

TEST(CommandTable, WindowAccessRule) {
    const auto* main_only = find_command("reset_database_command");
    const auto* shared = find_command("chat_load_command");
    struct Case {
        std::string_view label;
        bool main_only_allowed;
        bool shared_allowed;
    } cases[] = {
        {"main", true, true},
        {"session-abc", false, true},
        {"session-", false, true},
        {"Main", false, false},
        {"main2", false, false},
        {"sessions-x", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // "main" must match exactly, while "session-" is a prefix that passes even with nothing
        // after it; "sessions-x" already differs at its eighth character.
        EXPECT_EQ(window_may_call(c.label, *main_only), c.main_only_allowed) << c.label;
        EXPECT_EQ(window_may_call(c.label, *shared), c.shared_allowed) << c.label;
    }
}

} // namespace
} // namespace tovalo::ipc
