// One saved Claude conversation as the Claude host describes it, and its
// reader.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::conversations {

struct NativeConversation {
    std::string session_id;
    std::string summary;
    std::int64_t last_modified = 0;  // in the host's unit, passed through
    std::optional<std::string> custom_title;
    std::optional<std::string> first_prompt;
    std::optional<std::string> git_branch;
    std::optional<std::string> cwd;
    std::optional<std::int64_t> created_at;

    bool operator==(const NativeConversation&) const = default;
};

// The members in declared order: the positions of the array form.
inline constexpr std::array<std::string_view, 8> kNativeConversationFields = {
    "sessionId", "summary", "lastModified", "customTitle", "firstPrompt", "gitBranch", "cwd", "createdAt"};

// An object (members in any order, unknown ones ignored) or an array of the
// eight values in declared order. Absent or null optional members are none; a
// missing required member or a wrong type is the JSON error.
Result<NativeConversation> read_native_conversation(const nlohmann::json& value);

} // namespace tovalo::agents::claude::conversations
