// Preparing the process before the application starts: the webview-helper
// check, the login shell's PATH and the ".env" file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::app {

// True when any argument after the program name begins with "--type=": the
// process is a helper process of the webview engine.
bool is_webview_helper_process(std::span<const char* const> args);

inline constexpr std::chrono::seconds kLoginShellPathLimit{3};

// PATH as the user's login shell sets it: $SHELL (else the passwd entry,
// else /bin/sh) run once with "-l -c", its standard input closed, at most
// `limit` (then it is killed). None when it fails, times out or prints no PATH.
std::optional<std::string> read_login_shell_path(std::chrono::milliseconds limit = kLoginShellPathLimit);
// Children get the login shell's PATH, read in the background (the user's
// profile scripts can take a second); the program's own PATH on failure.
void adopt_login_shell_path();

// Loads the first ".env" found in `start` or one of its parents: KEY=VALUE
// lines (optionally "export KEY=VALUE"; '#' comments; values may be single- or
// double-quoted); variables already set keep their values. Returns the file
// loaded, none when no file was found or it could not be read.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

} // namespace tovalo::app
