// The user's own state kept on the desktop side: a project's external folders,
// the personal vocabulary, the onboarding flag, and two documents of the page
// (the session sidebar order and the appearance settings).
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

inline constexpr std::string_view kOnboardingCompletedKey = "onboarding_completed";
inline constexpr std::string_view kAppearanceSettingsKey = "ui.appearance.v1";
// Counted in characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kPersonalVocabularyMaxChars = 100000;

// The canonical path of each folder (links resolved), in the given order
// without repeats. Blocking: it asks the file system. Fails on the first
// folder that cannot be canonicalised (IO_ERROR with the system's text), is
// not a directory, is the project directory itself, or whose canonical path is
// not UTF-8 (CONFIG_ERROR); the project directory must exist too.
Result<std::vector<std::string>> normalize_external_folders(std::string_view project_directory,
                                                            const std::vector<std::string>& folders);

void register_user_settings_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
