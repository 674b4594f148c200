// What a tool call asked for, and the request-and-result text of a finished call.
#include "chat/presentation/timeline/tools/detail.hpp"
#include "chat/presentation/timeline/tools/exchange.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::timeline::tools {
namespace {

using detail::ToolCallDetail;
using exchange::ToolExchangeOutcome;
using models::blocks::ChatPresentationDetailFormat;
using Format = ChatPresentationDetailFormat;

// Only the category is set and the other fields keep their defaults, so a difference between two
// of these tools comes from the category alone. Passing nullopt still gives a tool, one without a
// category, which is not the same as passing no tool at all.
std::optional<contracts::ChatTimelineTool> tool_of(std::optional<contracts::ChatToolCategory> category) {
    contracts::ChatTimelineTool tool;
    tool.category = category;
    return tool;
}

const auto kCommandTool = tool_of(contracts::ChatToolCategory::Command);
// Input mode 2, where text typed into a running program is shown instead of a command line.
const auto kTerminalInputTool = tool_of(contracts::ChatToolCategory::Category2);

// The expected detail for a command: shell format with no language. Arguments shown as JSON differ
// in both, with "json" and Plaintext.
ToolCallDetail shell(std::string text) { return {std::move(text), std::nullopt, Format::Shell}; }

// A value under cmd or command has to be a string or a list of strings. The number 5 is neither,
// and ["ls", 1] fails as a whole because of its one number. The messages are compared exactly, so
// their wording is part of what is held fixed here.
TEST(ToolCallArguments, ReadingFailuresNameTheirCause) {
    const auto numeric = detail::read_tool_call_arguments(R"({"command": 5})");
    ASSERT_FALSE(numeric);
    EXPECT_EQ(numeric.error().detail(), "data did not match any variant of untagged enum ToolCommandValue");
    const auto mixed = detail::read_tool_call_arguments(R"({"cmd": ["ls", 1]})");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().detail(), "data did not match any variant of untagged enum ToolCommandValue");
    // A repeated key is an error that names the key; the last value does not win.
    const auto repeated = detail::read_tool_call_arguments(R"({"cmd": "a", "cmd": "b"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().detail(), "duplicate field `cmd`");
    // A null cmd counts as absent and does not stop command from being read. Keys that are neither
    // of the two are collected in other, so its size is 1 for x alone.
    const auto read = detail::read_tool_call_arguments(R"({"cmd": null, "command": ["a"], "x": 1})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->cmd);
    EXPECT_EQ(read->command, detail::ToolCommandValue(std::vector<std::string>{"a"}));
    EXPECT_EQ(read->other->size(), 1u);
}

// Only three categories have an input mode. Another category and a missing one both give nullopt,
// so callers have to handle a tool without a mode.
TEST(ToolCallDetail, InputModesFromTheToolCategory) {
    using contracts::ChatToolCategory;
    EXPECT_EQ(detail::input_mode(*tool_of(ChatToolCategory::Command)), 0);
    EXPECT_EQ(detail::input_mode(*tool_of(ChatToolCategory::Category1)), 1);
    EXPECT_EQ(detail::input_mode(*tool_of(ChatToolCategory::Category2)), 2);
    EXPECT_EQ(detail::input_mode(*tool_of(ChatToolCategory::Edit)), std::nullopt);
    EXPECT_EQ(detail::input_mode(*tool_of(std::nullopt)), std::nullopt);
}

// Arguments without a command but with other keys are shown as JSON, indented by two spaces and
// with sorted keys: path before limit comes out as limit before path. The value
// 18446744073709551615 is the largest unsigned 64-bit integer and must keep its digits, which a
// double could not hold.
TEST(ToolCallDetail, CommandsOfTheArguments) {
    struct Case {
        const char* arguments;
        // No detail is expected when nothing is left to show, as for {} or a cmd list of blanks
        // with no other key.
        std::optional<ToolCallDetail> detail;
    };
    // List parts are trimmed, blank ones dropped and the rest joined by a space, so ["make", "
    // test ", " "] gives "make test". A bash -lc wrapper is removed if a script follows it; with a
    // blank script only "bash -lc" remains. The cmd key wins over command unless it holds only
    // blanks, as in ["  ", ""], where " make " is used and trimmed.
    const Case cases[] = {
        {R"({"cmd": ["bash", "-lc", "ls -la"]})", shell("ls -la")},
        {R"({"cmd": ["make", " test ", " "]})", shell("make test")},
        {R"({"cmd": ["bash", "-lc", " "]})", shell("bash -lc")},
        {R"({"cmd": "bash -lc 'npm test'", "command": "other"})", shell("npm test")},
        {R"({"cmd": ["  ", ""], "command": " make "})", shell("make")},
        {R"(  {"command": "git status", "workdir": "/p"}  )", shell("git status")},
        {R"({"path": "/p/a", "limit": 10})", ToolCallDetail{"{\n  \"limit\": 10,\n  \"path\": \"/p/a\"\n}", "json", Format::Plaintext}},
        {R"({"n": -1, "u": 18446744073709551615, "f": 1.5})",
         ToolCallDetail{"{\n  \"f\": 1.5,\n  \"n\": -1,\n  \"u\": 18446744073709551615\n}", "json", Format::Plaintext}},
        {R"({"cmd": [" "]})", std::nullopt},
        {"{}", std::nullopt},
        {R"({"chars": "ls\n"})", ToolCallDetail{"{\n  \"chars\": \"ls\\n\"\n}", "json", Format::Plaintext}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::format_tool_call_detail(std::nullopt, std::string(c.arguments)), c.detail) << c.arguments;
        // A command tool reads parsed arguments the same way.
        EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, std::string(c.arguments)), c.detail) << c.arguments;
    }
}

TEST(ToolCallDetail, InputModesDecideWhatUnreadableArgumentsAndTypedTextShow) {
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, std::nullopt), std::nullopt);
    // Text that is no JSON is taken as the command itself in mode 0, after trimming.
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, std::string("  ls -la  ")), shell("ls -la"));
    // Blank text still gives a detail with empty text in mode 0, while the same text without a
    // tool gives none.
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, std::string("   ")), shell(""));
    EXPECT_EQ(detail::format_tool_call_detail(std::nullopt, std::string("   ")), std::nullopt);
    EXPECT_EQ(detail::format_tool_call_detail(kTerminalInputTool, std::string("ls")), std::nullopt);
    // A numeric command makes the arguments unreadable: the input-mode rule answers.
    const std::string numeric = R"({"command": 5})";
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, numeric), shell(numeric));
    EXPECT_EQ(detail::format_tool_call_detail(std::nullopt, numeric), std::nullopt);
    // The repeated key is not a command key, yet it makes the whole object unreadable. The command
    // tool then shows the raw text, not indented JSON.
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, std::string(R"({"a": 1, "a": 2})")),
              shell(R"({"a": 1, "a": 2})"));
    // An empty object is readable, so the raw-text rule does not apply and "{}" is not shown as a
    // command.
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, std::string("{}")), std::nullopt);
    // In mode 2 readable chars are the detail, trimmed from " q\n" to "q", and session is left
    // out.
    EXPECT_EQ(detail::format_tool_call_detail(kTerminalInputTool, std::string(R"({"chars": " q\n", "session": 3})")),
              (ToolCallDetail{"q", std::nullopt, Format::Plaintext}));
    // Blank chars leave no typed text to show, so the arguments appear as JSON with the blank kept
    // as it was.
    EXPECT_EQ(detail::format_tool_call_detail(kTerminalInputTool, std::string(R"({"chars": " ", "session": 3})")),
              (ToolCallDetail{"{\n  \"chars\": \" \",\n  \"session\": 3\n}", "json", Format::Plaintext}));
}

TEST(ToolCallDetail, DeepArgumentsAreNoJson) {
    // The brackets balance, so the text is well formed and only its depth of 200 nested arrays
    // makes it unreadable.
    const std::string deep = "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(detail::format_tool_call_detail(std::nullopt, deep), std::nullopt);
    EXPECT_EQ(detail::format_tool_call_detail(kCommandTool, deep), shell(deep));
    // Unreadable arguments also send this function to its fallback, here with the backticks taken
    // off.
    EXPECT_EQ(detail::extract_shell_command_text(std::string("`ls`"), deep), "ls");
}

TEST(ExtractShellCommandText, ArgumentsThenTheFallback) {
    struct Case {
        std::optional<std::string> fallback;
        std::optional<std::string> arguments;
        std::optional<std::string> command;
    };
    // A command in the arguments wins over the fallback. The fallback is trimmed and loses one
    // pair of backticks, so "``a``" becomes "`a`". A lone backtick is no pair and stays, while "`
    // `" has only a blank inside and gives nothing. The text call_abc123 is not accepted as a
    // command.
    const Case cases[] = {
        {"summary", R"({"cmd": ["bash", "-lc", "ls -la"]})", "ls -la"},
        {"summary", R"({"cmd": [" "], "command": "make"})", "make"},
        {"summary", R"({"command": 5})", "summary"},
        {"summary", R"({"path": "x"})", "summary"},
        {" `npm test` ", std::nullopt, "npm test"},
        {"``a``", std::nullopt, "`a`"},
        {"`", std::nullopt, "`"},
        {"` `", std::nullopt, std::nullopt},
        {"call_abc123", std::nullopt, std::nullopt},
        {"  ", std::nullopt, std::nullopt},
        {std::nullopt, "not json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::extract_shell_command_text(c.fallback, c.arguments), c.command)
            << c.fallback.value_or("(none)") << " / " << c.arguments.value_or("(none)");
    }
}

// The result has three states: monostate for no result, a marker for a result that was not saved,
// and the text itself, which may be partial.
contracts::ChatToolExchange exchange_of(std::optional<std::string> arguments, std::optional<std::string> error,
                                        std::variant<std::monostate, contracts::ChatToolResultNotSaved, std::string> result) {
    return {std::move(arguments), std::move(error), std::move(result)};
}

TEST(ToolExchangeText, SectionsInOrder) {
    using exchange::tool_exchange_text;
    // Request and result are kept exactly as they came, with their outer spaces and final newline.
    // The underline is as long as its heading, and a blank line stands between sections.
    EXPECT_EQ(tool_exchange_text(exchange_of(" {\"a\": 1} ", std::nullopt, std::string("ok\n")), ToolExchangeOutcome::Neither),
              "Request\n-------\n {\"a\": 1} \n\nResult\n------\nok\n");
    EXPECT_EQ(tool_exchange_text(exchange_of("req", "boom", std::monostate{}), ToolExchangeOutcome::Failed),
              "Request\n-------\nreq\n\nError\n-----\nboom");
    // A partial result is kept next to the error and comes before it.
    EXPECT_EQ(tool_exchange_text(exchange_of("req", "boom", std::string("partial")), ToolExchangeOutcome::Failed),
              "Request\n-------\nreq\n\nResult\n------\npartial\n\nError\n-----\nboom");
    // The notice about the unsaved result counts as a result, so a failed call does not also get
    // the generic error sentence, unlike the case with monostate below.
    EXPECT_EQ(tool_exchange_text(exchange_of(std::nullopt, std::nullopt, contracts::ChatToolResultNotSaved{}),
                                 ToolExchangeOutcome::Failed),
              "Result\n------\nClaude did not save the result of this tool.");
    EXPECT_EQ(tool_exchange_text(exchange_of(std::nullopt, std::nullopt, std::monostate{}), ToolExchangeOutcome::Declined),
              "Declined\n--------\nThe tool request was declined.");
    EXPECT_EQ(tool_exchange_text(exchange_of("req", std::nullopt, std::monostate{}), ToolExchangeOutcome::Failed),
              "Request\n-------\nreq\n\nError\n-----\nTool failed without error details.");
    // With nothing to show the answer is nullopt, not an empty string, so a caller can tell that
    // there is no text.
    EXPECT_EQ(tool_exchange_text(exchange_of(std::nullopt, std::nullopt, std::monostate{}), ToolExchangeOutcome::Neither),
              std::nullopt);
}

TEST(ToolExchangeText, RequestAndResultAreTrimmed) {
    // Unlike tool_exchange_text, this helper trims both texts. Its last argument only swaps the
    // Result heading for Error.
    EXPECT_EQ(exchange::request_and_result_text("  ls \n", "\n out ", false), "Request\n-------\nls\n\nResult\n------\nout");
    EXPECT_EQ(exchange::request_and_result_text("ls", " bad ", true), "Request\n-------\nls\n\nError\n-----\nbad");
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::tools
