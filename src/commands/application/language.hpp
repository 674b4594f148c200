// The interface language of the desktop's own texts (the tray menu and the
// notification shown when the main window hides to the tray): nine languages,
// chosen by the stored preference "ui.language" or, for "system", by the
// operating system's locale; changed by the page through "set_app_language".
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
class Shell;
} // namespace tovalo::platform::shell

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::application::language {

// In this order: the rows of the texts and the order of the locale match.
enum class AppLanguage : std::uint8_t { En, De, Fr, Es, Ko, Ja, Ru, PtBr, ZhHans };
inline constexpr std::array<std::string_view, 9> kLanguageCodes = {"en", "de", "fr", "es", "ko",
                                                                   "ja", "ru", "pt-BR", "zh-Hans"};
std::string_view code_of(AppLanguage language);

// The thirteen texts of one language. The three status texts stand in the
// order connected, disconnected, error: status_label(v) is the one at offset v.
struct LanguageMessages {
    std::string_view show_hide_label;
    std::string_view status_connected;
    std::string_view status_disconnected;
    std::string_view status_error;
    std::string_view open_workspace_label;
    std::string_view open_skills_label;
    std::string_view mobile_connection_label;
    std::string_view runtime_diagnostics_label;
    std::string_view about_label;
    std::string_view disconnect_mobile_label;
    std::string_view quit_label;
    std::string_view hidden_notification_title;
    std::string_view hidden_notification_body;

    // 0 connected, 1 disconnected, 2 error; any other value: the error text.
    std::string_view status_label(std::uint8_t status) const;
};

const LanguageMessages& messages_for(AppLanguage language);

inline constexpr std::string_view kPreferenceKey = "ui.language";
inline constexpr std::string_view kSystemPreference = "system";
inline constexpr std::string_view kUnsupportedLanguage = "Unsupported interface language";

// The language of a locale such as "pt_BR" or "de-DE" by its primary subtag,
// ignoring ASCII case; English for no locale or no match.
AppLanguage language_for_locale(std::optional<std::string_view> locale);

// One of the nine codes exactly, or "system" (the shell's first preferred
// locale); anything else is VALIDATION_ERROR "Unsupported interface language".
Result<AppLanguage> resolve_preference(std::string_view text, const platform::shell::Shell& shell);

// The current language, registered with the shell by initialize() and
// replaced by "set_app_language"; one atomic load or store, nothing else.
class CurrentLanguage {
public:
    explicit CurrentLanguage(AppLanguage language) : value_(static_cast<std::uint8_t>(language)) {}
    AppLanguage get() const { return static_cast<AppLanguage>(value_.load()); }
    void set(AppLanguage language) { value_.store(static_cast<std::uint8_t>(language)); }

private:
    std::atomic<std::uint8_t> value_;
};

// English while no language is registered (before initialize()).
AppLanguage current_language(const platform::shell::AppHandle& app);
// The texts of the current language; read again at every use.
const LanguageMessages& messages(const platform::shell::AppHandle& app);

// Start-up: reads "ui.language" (missing: "system"), resolves it and
// registers the current language. A failed read or an unsupported stored
// text is returned and nothing is registered.
Result<void> initialize(const std::shared_ptr<platform::shell::Shell>& shell);

// The command's work: resolve, store the text as sent, switch, relabel the
// tray when there is one (its failure is answered as SHELL_ERROR after the
// switch).
platform::async::Task<Result<void>> change_language(std::shared_ptr<platform::shell::Shell> shell,
                                                    std::string language);

// "set_app_language" {"language"}: null, or the error as a SerializableError.
platform::async::Task<ipc::IpcAnswer> set_app_language(ipc::CommandContext ctx);

} // namespace tovalo::commands::application::language
