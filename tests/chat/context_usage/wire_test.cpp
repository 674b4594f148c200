/*
 * Checks the two JSON forms of a context snapshot and the strict reader of the stored text. The
 * text form keeps the declared key order and is what the reader takes back; the value form sorts
 * its keys. One sample snapshot serves the writing and round-trip tests, while the refusal test
 * builds its texts from small pieces. Absent values are left out when writing, but may be missing
 * or null when reading.
 */
#include "chat/context_usage/wire.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::context_usage {
namespace {

// The items cover the optional fields: `A` has a count and no folder, `CLAUDE.md` a folder and no
// count, `MEMORY.md` neither. The threshold stays unset so that tests can add it, and the negative
// time shows that measuredAt is signed.
ChatContextUsage sample() {
    ChatContextUsage usage;
    usage.agent = tovalo::runtime::ChatAgent::Claude;
    usage.model = "opus";
    usage.used_tokens = 120;
    usage.window_tokens = 1000;
    usage.rows = {{"Messages", 100, ChatContextUsageKind::Used}, {"Free space", 880, ChatContextUsageKind::Free}};
    usage.groups = {{"MCP tools", 22, {{"A", std::nullopt, 15, 2}, {"B", std::nullopt, 7, 1}}, 3},
                    {"Memory files", 5, {{"CLAUDE.md", "~/", 4, std::nullopt}, {"MEMORY.md", std::nullopt, 1, std::nullopt}}, 2}};
    usage.measured_at = -5;
    return usage;
}

constexpr const char* kSampleText =
    R"({"agent":"claude","model":"opus","usedTokens":120,"windowTokens":1000,)"
    R"("rows":[{"label":"Messages","tokens":100,"kind":"used"},{"label":"Free space","tokens":880,"kind":"free"}],)"
    R"("groups":[{"label":"MCP tools","tokens":22,"items":[{"label":"A","tokens":15,"count":2},)"
    R"({"label":"B","tokens":7,"count":1}],"count":3},{"label":"Memory files","tokens":5,"items":[)"
    R"({"label":"CLAUDE.md","folder":"~/","tokens":4},{"label":"MEMORY.md","tokens":1}],"count":2}],"measuredAt":-5})";

TEST(ContextUsageWire, CompactTextInDeclaredOrderWithoutAbsentKeys) {
    EXPECT_EQ(to_json_text(sample()), kSampleText);
    ChatContextUsage with_threshold = sample();
    with_threshold.auto_compact_tokens = 900;
    // Empty lists are still written as `[]`; only unset optional values lose their key.
    with_threshold.rows.clear();
    with_threshold.groups.clear();
    EXPECT_EQ(to_json_text(with_threshold),
              R"({"agent":"claude","model":"opus","usedTokens":120,"windowTokens":1000,"autoCompactTokens":900,)"
              R"("rows":[],"groups":[],"measuredAt":-5})");
}

TEST(ContextUsageWire, TheJsonValueHasSortedKeysAndKeepsArrayOrder) {
    ChatContextUsage usage = sample();
    usage.auto_compact_tokens = 900;
    // Sorting reaches into the nested objects too, so `count` comes before `label` there. Arrays
    // are left alone: `Messages` stays ahead of `Free space`.
    EXPECT_EQ(platform::json::dump(to_json_value(usage)),
              R"({"agent":"claude","autoCompactTokens":900,"groups":[{"count":3,"items":[{"count":2,"label":"A","tokens":15},)"
              R"({"count":1,"label":"B","tokens":7}],"label":"MCP tools","tokens":22},{"count":2,"items":[)"
              R"({"folder":"~/","label":"CLAUDE.md","tokens":4},{"label":"MEMORY.md","tokens":1}],"label":"Memory files",)"
              R"("tokens":5}],"measuredAt":-5,"model":"opus","rows":[{"kind":"used","label":"Messages","tokens":100},)"
              R"({"kind":"free","label":"Free space","tokens":880}],"usedTokens":120,"windowTokens":1000})");
}

TEST(ContextUsageWire, ReadsBackWhatItWrites) {
    // White space around the object is accepted, unlike the trailing `x` in the refusal test.
    auto read = read_context_usage_text(std::string(" ") + kSampleText + "\n");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, sample());
    ChatContextUsage big = sample();
    // The ends of the number ranges must survive the trip: UINT64_MAX does not fit a signed
    // integer or a double exactly, and INT64_MIN is the lowest time. A threshold of 0 has to come
    // back as 0 and not as absent.
    big.used_tokens = UINT64_MAX;
    big.auto_compact_tokens = 0;
    big.measured_at = INT64_MIN;
    EXPECT_EQ(read_context_usage_text(to_json_text(big)), big);
}

TEST(ContextUsageWire, OptionalKeysMayBeMissingOrNull) {
    const std::string base = R"({"agent":"codex","model":"m","usedTokens":1,"windowTokens":2,)";
    // The writer leaves an unset key out, but the reader takes an explicit null as the same thing.
    for (const std::string& text : {
             base + R"("rows":[],"groups":[],"measuredAt":3})",
             base + R"("autoCompactTokens":null,"rows":[],"groups":[],"measuredAt":3})",
         }) {
        auto read = read_context_usage_text(text);
        ASSERT_TRUE(read) << text << ": " << read.error().to_string();
        EXPECT_EQ(read->auto_compact_tokens, std::nullopt);
    }
    // The same holds one level down, for the folder and count of an item.
    auto item = read_context_usage_text(
        base + R"("rows":[],"groups":[{"label":"g","tokens":1,"items":[{"label":"i","folder":null,"tokens":1,"count":null}],"count":1}],"measuredAt":3})");
    ASSERT_TRUE(item) << item.error().to_string();
    EXPECT_EQ(item->groups.at(0).items.at(0), (ChatContextUsageItem{"i", std::nullopt, 1, std::nullopt}));
}

TEST(ContextUsageWire, RefusesWhatIsNotExactlyASnapshot) {
    const std::string head = R"({"agent":"codex","model":"m","usedTokens":1,"windowTokens":2,)";
    const std::string row = R"({"label":"r","tokens":1,"kind":"used"})";
    const std::string item = R"({"label":"i","tokens":1})";
    // `extra` lands just before the closing brace, so a case can add a key to an otherwise valid
    // group.
    auto group = [&](const std::string& items, const std::string& extra = "") {
        return R"({"label":"g","tokens":1,"items":[)" + items + R"(],"count":1)" + extra + "}";
    };
    // `tail` replaces the whole measuredAt part: an empty string removes the key, and a longer one
    // can repeat it or add another.
    auto text = [&](const std::string& rows, const std::string& groups, const std::string& tail = R"(,"measuredAt":3)") {
        return head + R"("rows":[)" + rows + R"(],"groups":[)" + groups + "]" + tail + "}";
    };
    // The unchanged pieces must be readable first. Otherwise the cases below could be refused for
    // a mistake in the builders and not for the one thing each of them changes.
    ASSERT_TRUE(read_context_usage_text(text(row, group(item))));
    // Several cases sit right at a limit. 9223372036854775808 is one more than the largest signed
    // 64-bit value, 1.0 is refused although it is whole, and `Used` differs from a known kind by
    // its capital letter alone. An unknown key is refused even with a null value, and a repeated
    // key even when both values agree.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"an extra key in the snapshot", text(row, group(item), R"(,"measuredAt":3,"x":1)")},
        {"an extra key in a row", text(R"({"label":"r","tokens":1,"kind":"used","x":1})", group(item))},
        {"an extra key in a group", text(row, group(item, R"(,"x":1)"))},
        {"an extra key in an item", text(row, group(R"({"label":"i","tokens":1,"x":null})"))},
        {"an unknown kind", text(R"({"label":"r","tokens":1,"kind":"Used"})", "")},
        {"a kind in object form", text(R"({"label":"r","tokens":1,"kind":{"used":null}})", "")},
        {"no measuredAt", text(row, "", "")},
        {"no groups", head + R"("rows":[],"measuredAt":3})"},
        {"a negative token count", text(R"({"label":"r","tokens":-1,"kind":"used"})", "")},
        {"a fractional token count", text(R"({"label":"r","tokens":1.0,"kind":"used"})", "")},
        {"a number label", text(R"({"label":1,"tokens":1,"kind":"used"})", "")},
        {"measuredAt beyond the signed range", text("", "", R"(,"measuredAt":9223372036854775808)")},
        {"a repeated key", text(row, "", R"(,"measuredAt":3,"measuredAt":3)")},
        {"an unknown agent", R"({"agent":"gemini","model":"m","usedTokens":1,"windowTokens":2,"rows":[],"groups":[],"measuredAt":3})"},
        {"trailing characters", text("", "") + "x"},
        {"two objects", text("", "") + text("", "")},
        {"not JSON", "{"},
        {"an array", "[]"},
    };
    for (const auto& c : cases) {
        auto read = read_context_usage_text(c.text);
        // ASSERT, because error() may be read only from a failed result; `what` names the case
        // that was accepted. Broken JSON and well-formed JSON of the wrong shape share one error
        // code.
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().code(), "JSON_ERROR") << c.what;
    }
}

} // namespace
} // namespace tovalo::chat::context_usage
