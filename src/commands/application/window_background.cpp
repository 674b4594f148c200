/*
 * Turns a "#RRGGBB" text into an opaque colour, keeps it in the settings store and paints it
 * behind the main window's page. The command path validates, stores and then paints; the start-up
 * path reads the stored text back through the same parser and falls back to the theme's default.
 * Database work goes to the blocking pool, and the command's painting goes to the main thread.
 * Paint failures end as warnings in both paths, so a window that cannot be painted stops neither
 * start-up nor the command.
 */
#include "commands/application/window_background.hpp"

#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/main_thread.hpp"

#include <functional>

namespace tovalo::commands::application::window_background {

namespace {

constexpr std::string_view kLogTarget = "app::commands::application::window_background";

// 'b' gives 1 + 10 = 11; none marks a bad character and stays distinct from the digit 0.
std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return std::uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return std::uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return std::uint8_t(c - 'A' + 10);
    return std::nullopt;
}

// Plain functions, not lambdas in coroutine bodies (a g++ 12 pitfall).
platform::async::Task<Result<std::optional<std::string>>> read_on_pool(
    platform::async::Runtime& rt, std::shared_ptr<db_utils::SettingsRepository> settings) {
    return platform::async::spawn_blocking(rt,
        [settings = std::move(settings)] { return settings->get_setting(kSettingKey); });
}

platform::async::Task<Result<void>> store_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                  std::string text) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), text = std::move(text)] { return settings->set_setting(kSettingKey, text); });
}

// The closure shares ownership of the window, so the window object outlives the hop to the main
// thread. It reports success even after a failed paint, because set_background has already logged
// that.
std::function<Result<void>()> paint_call(std::shared_ptr<platform::shell::Window> window, platform::shell::Rgba color) {
    return [window = std::move(window), color]() -> Result<void> {
        set_background(*window, color);
        return {};
    };
}

} // namespace

std::optional<platform::shell::Rgba> parse_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::uint8_t channels[3];
    for (int i = 0; i < 3; ++i) {
        // For i = 2 this pair reads positions 5 and 6, the last of the seven bytes that the size
        // check guarantees.
        const auto high = hex_digit(text[1 + 2 * i]);
        const auto low = hex_digit(text[2 + 2 * i]);
        if (!high || !low) return std::nullopt;
        // "F4" gives 15 * 16 + 4 = 244; the largest pair, "FF", gives 255, so the cast loses
        // nothing.
        channels[i] = std::uint8_t(*high * 16 + *low);
    }
    return platform::shell::Rgba{channels[0], channels[1], channels[2], 255};
}

platform::async::Task<std::optional<platform::shell::Rgba>> stored_color(
    std::shared_ptr<db_utils::SettingsRepository> settings, platform::async::Runtime* runtime) {
    auto& rt = platform::async::Runtime::or_global(runtime);
    auto stored = co_await read_on_pool(rt, std::move(settings));
    if (!stored || !*stored) co_return std::nullopt;
    co_return parse_color(**stored);
}

void set_background(platform::shell::Window& window, platform::shell::Rgba color) {
    if (auto painted = window.set_background_color(color); !painted) {
        LOG_WARN(kLogTarget, "Could not set the main window background color: {}", painted.error().to_string());
    }
}

void apply_stored_window_background(const std::shared_ptr<platform::shell::Shell>& shell,
                                    platform::async::Runtime* runtime, std::chrono::milliseconds limit) {
    auto window = shell->get_window(platform::shell::kMainWindowLabel);
    if (!window) return;
    std::optional<platform::shell::Rgba> color;
    if (auto settings = shell->try_state<db_utils::SettingsRepository>()) {
        auto& rt = platform::async::Runtime::or_global(runtime);
        // A slow database counts as no stored colour: start-up goes on, and
        // the read (which holds what it uses) ends on its own.
        if (auto read = platform::async::block_on(rt, stored_color(std::move(settings), &rt), limit,
                                                  platform::async::AtLimit::LeaveIt)) {
            color = *read;
        }
    }
    // There is no colour here when the settings are not registered, the wait ran out, or the
    // stored text was missing, unreadable or unparsable. A theme that cannot be read then counts
    // as light.
    if (!color) {
        const auto theme = window->theme();
        color = theme && *theme == platform::shell::WindowTheme::Dark ? kDarkDefault : kLightDefault;
    }
    set_background(*window, *color);
}

platform::async::Task<ipc::IpcAnswer> set_window_background_color_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto text = CO_ARG_TRY(args.string("color"));
    // Session windows share the page's code but must not repaint the main window.
    if (ctx.window_label != platform::shell::kMainWindowLabel) co_return ipc::answer_null();
    // Parsing comes before the write, so text that stored_color could not parse back is refused
    // rather than stored.
    const auto color = parse_color(text);
    if (!color) co_return ipc::answer_serializable(AppError::validation_error(std::string(kInvalidColor)));
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // A failed write returns before painting, so the window does not show a colour that would be
    // gone at the next start.
    auto stored = co_await store_on_pool(std::move(*settings), std::move(text));
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    if (auto window = ctx.shell->get_window(platform::shell::kMainWindowLabel)) {
        auto painted = co_await platform::shell::on_main_thread(paint_call(std::move(window), *color));
        // This error comes from the hop to the main thread; a failed paint was logged inside the
        // closure. Either way the colour is stored, so the command still answers null.
        if (!painted) {
            LOG_WARN(kLogTarget, "Could not set the main window background color: {}", painted.error().to_string());
        }
    }
    co_return ipc::answer_null();
}

} // namespace tovalo::commands::application::window_background
