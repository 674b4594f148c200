// What a tool call asked for, as the detail pane shows it: the shell command
// when the call runs one, the typed text of a terminal input, otherwise the
// arguments as readable JSON.
#pragma once

#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/models/blocks/detail.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::chat::presentation::timeline::tools::detail {

// A string or a list of strings; anything else makes the arguments unreadable.
using ToolCommandValue = std::variant<std::string, std::vector<std::string>>;

// The arguments object of a tool call: "cmd" and "command", and every other
// member kept as JSON.
struct ToolCallArguments {
    std::optional<ToolCommandValue> cmd;
    std::optional<ToolCommandValue> command;
    // One JSON object (keys in byte order); never null.
    std::shared_ptr<const nlohmann::json> other;
};

// Agent text read through the strict reader: a repeated member is "duplicate
// field `cmd`", a "cmd" or "command" that is neither a string nor a list of
// strings is "data did not match any variant of untagged enum ToolCommandValue".
Result<ToolCallArguments> read_tool_call_arguments(std::string_view text);

// How the call takes its input: 0 for a command, 1 and 2 for the two kinds of
// terminal input; none for any other tool.
std::optional<std::uint8_t> input_mode(const contracts::ChatTimelineTool& tool);

struct ToolCallDetail {
    std::string content;
    std::optional<std::string> language_hint;  // "json" or none
    models::blocks::ChatPresentationDetailFormat format = models::blocks::ChatPresentationDetailFormat::Plaintext;

    bool operator==(const ToolCallDetail&) const = default;
};

// The wrapped command of a shell invocation, else the whole command; none
// when it is blank.
std::optional<std::string> command_text(const ToolCommandValue& value);

// None when the call has nothing to present.
std::optional<ToolCallDetail> format_tool_call_detail(const std::optional<contracts::ChatTimelineTool>& tool,
                                                      const std::optional<std::string>& arguments);

// The command of the arguments ("cmd" before "command"), else the fallback
// text without one pair of enclosing backticks, unless it is a call id.
std::optional<std::string> extract_shell_command_text(const std::optional<std::string>& fallback,
                                                      const std::optional<std::string>& arguments);

} // namespace tovalo::chat::presentation::timeline::tools::detail
