// The colour behind the web page of the main window: chosen by the page,
// stored as "ui.window_background.v1", painted again at the next start; until
// the page chose one it follows the system theme.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace tovalo::platform::async {
class Runtime;
}

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::commands::application::window_background {

inline constexpr std::string_view kSettingKey = "ui.window_background.v1";
inline constexpr std::string_view kInvalidColor = "The window background color must be #RRGGBB";
inline constexpr platform::shell::Rgba kDarkDefault{0x02, 0x0E, 0x10, 255};
inline constexpr platform::shell::Rgba kLightDefault{0xF4, 0xF0, 0xE8, 255};
// How long start-up waits for the stored colour before it takes the theme's.
inline constexpr std::chrono::seconds kStoredColorLimit{3};

// Exactly "#" and six hexadecimal digits of either case; opaque.
std::optional<platform::shell::Rgba> parse_color(std::string_view text);

// The stored colour; a failed read, a missing key and an unparsable value are
// all none, silently.
platform::async::Task<std::optional<platform::shell::Rgba>> stored_color(
    std::shared_ptr<db_utils::SettingsRepository> settings, platform::async::Runtime* runtime = nullptr);

// Paints the window and its webview; a failure is one warning line.
void set_background(platform::shell::Window& window, platform::shell::Rgba color);

// Start-up, on a thread that is not a runtime worker: the stored colour (at
// most `limit` of waiting), else the theme's default, painted on the main
// window. Without a main window nothing is read or painted.
void apply_stored_window_background(const std::shared_ptr<platform::shell::Shell>& shell,
                                    platform::async::Runtime* runtime = nullptr,
                                    std::chrono::milliseconds limit = kStoredColorLimit);

// "set_window_background_color_command" {"color"}: from the main window
// validated, stored as sent and painted; from any other window null and
// nothing else.
platform::async::Task<ipc::IpcAnswer> set_window_background_color_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::application::window_background
