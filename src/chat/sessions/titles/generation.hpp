// One session's generated title: the session's own agent is asked for a 2 to
// 4 word title, which replaces the provisional one only while the session
// still shows that provisional title as a placeholder.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::sessions::titles::generation {

inline constexpr std::string_view kTitleInstruction =
    "Generate short session titles for narrow mobile and desktop sidebars. Return only a 2 to 4 word title under 36 "
    "characters, with no quotes, markdown, trailing punctuation, or explanation.";
inline constexpr std::string_view kUnusableClaudeTitle = "Claude returned an unusable session title";

std::string title_prompt(std::string_view source);

// Finishes quietly when the session is gone, the agent answers that no title
// is wanted any more, or the title changed meanwhile.
platform::async::Task<Result<void>> generate_and_apply_title(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string base_session_id, std::string source,
                                                             std::string provisional_title);

} // namespace tovalo::chat::sessions::titles::generation
