/*
 * Picks the language of the desktop's own texts and hands out the matching row of a constant
 * table. A preference text is resolved to an AppLanguage, whose numeric value indexes both the
 * code list and the text table. The result is kept in a CurrentLanguage object registered with the
 * shell, which readers load at each lookup. initialize fills it from the stored preference at
 * start-up; change_language validates a new preference, stores it, switches the shared value and
 * then relabels the tray. That order matters: a rejected text or a failed write leaves the current
 * language as it was.
 */
#include "commands/application/language.hpp"

#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/shell.hpp"
#include "tray/tray_controller.hpp"

#include <functional>

namespace tovalo::commands::application::language {

namespace {

// One row per AppLanguage, read by numeric value without a search, so the rows must keep the order
// of the enum and of kLanguageCodes: ZhHans is 8 and its texts are the ninth row. The designators
// must follow the member order of LanguageMessages, and a member left out would compile as an
// empty text. The views point at string literals, so they stay valid for the whole run.
constexpr std::array<LanguageMessages, 9> kMessages = {
    // "en"
    LanguageMessages{
        .show_hide_label = "Show / Hide Tovalo",
        .status_connected = "Connection: Connected",
        .status_disconnected = "Connection: Disconnected",
        .status_error = "Connection: Error",
        .open_workspace_label = "Open Workspace",
        .open_skills_label = "Open Skills",
        .mobile_connection_label = "Mobile Connection",
        .runtime_diagnostics_label = "Runtime & Diagnostics",
        .about_label = "About Tovalo",
        .disconnect_mobile_label = "Disconnect Mobile",
        .quit_label = "Quit",
        .hidden_notification_title = "Tovalo is still running",
        .hidden_notification_body = "The window is hidden. Open Tovalo from the system tray to return to your workspace.",
    },
    // "de"
    LanguageMessages{
        .show_hide_label = "Tovalo anzeigen / ausblenden",
        .status_connected = "Verbindung: Verbunden",
        .status_disconnected = "Verbindung: Getrennt",
        .status_error = "Verbindung: Fehler",
        .open_workspace_label = "Arbeitsbereich öffnen",
        .open_skills_label = "Skills öffnen",
        .mobile_connection_label = "Mobilverbindung",
        .runtime_diagnostics_label = "Laufzeit und Diagnose",
        .about_label = "Über Tovalo",
        .disconnect_mobile_label = "Mobilgerät trennen",
        .quit_label = "Beenden",
        .hidden_notification_title = "Tovalo läuft weiterhin",
        .hidden_notification_body = "Das Fenster ist ausgeblendet. Öffnen Sie Tovalo über das Symbol im Infobereich, um zum Arbeitsbereich zurückzukehren.",
    },
    // "fr"
    LanguageMessages{
        .show_hide_label = "Afficher / masquer Tovalo",
        .status_connected = "Connexion : établie",
        .status_disconnected = "Connexion : déconnectée",
        .status_error = "Connexion : erreur",
        .open_workspace_label = "Ouvrir l’espace de travail",
        .open_skills_label = "Ouvrir les skills",
        .mobile_connection_label = "Connexion mobile",
        .runtime_diagnostics_label = "Exécution et diagnostics",
        .about_label = "À propos de Tovalo",
        .disconnect_mobile_label = "Déconnecter le mobile",
        .quit_label = "Quitter",
        .hidden_notification_title = "Tovalo est toujours en cours d’exécution",
        .hidden_notification_body = "La fenêtre est masquée. Ouvrez Tovalo depuis la zone de notification pour revenir à votre espace de travail.",
    },
    // "es"
    LanguageMessages{
        .show_hide_label = "Mostrar / ocultar Tovalo",
        .status_connected = "Conexión: conectada",
        .status_disconnected = "Conexión: desconectada",
        .status_error = "Conexión: error",
        .open_workspace_label = "Abrir espacio de trabajo",
        .open_skills_label = "Abrir skills",
        .mobile_connection_label = "Conexión móvil",
        .runtime_diagnostics_label = "Ejecución y diagnóstico",
        .about_label = "Acerca de Tovalo",
        .disconnect_mobile_label = "Desconectar móvil",
        .quit_label = "Salir",
        .hidden_notification_title = "Tovalo sigue en ejecución",
        .hidden_notification_body = "La ventana está oculta. Abra Tovalo desde la bandeja del sistema para volver a su espacio de trabajo.",
    },
    // "ko"
    LanguageMessages{
        .show_hide_label = "Tovalo 표시 / 숨기기",
        .status_connected = "연결: 연결됨",
        .status_disconnected = "연결: 연결 끊김",
        .status_error = "연결: 오류",
        .open_workspace_label = "작업 공간 열기",
        .open_skills_label = "스킬 열기",
        .mobile_connection_label = "모바일 연결",
        .runtime_diagnostics_label = "런타임 및 진단",
        .about_label = "Tovalo 정보",
        .disconnect_mobile_label = "모바일 연결 끊기",
        .quit_label = "종료",
        .hidden_notification_title = "Tovalo가 계속 실행 중입니다",
        .hidden_notification_body = "창이 숨겨져 있습니다. 시스템 트레이에서 Tovalo를 열어 작업 공간으로 돌아가세요.",
    },
    // "ja"
    LanguageMessages{
        .show_hide_label = "Tovaloを表示 / 非表示",
        .status_connected = "接続：接続済み",
        .status_disconnected = "接続：切断済み",
        .status_error = "接続：エラー",
        .open_workspace_label = "ワークスペースを開く",
        .open_skills_label = "スキルを開く",
        .mobile_connection_label = "モバイル接続",
        .runtime_diagnostics_label = "ランタイムと診断",
        .about_label = "Tovaloについて",
        .disconnect_mobile_label = "モバイルの接続を解除",
        .quit_label = "終了",
        .hidden_notification_title = "Tovaloは引き続き実行中です",
        .hidden_notification_body = "ウィンドウは非表示です。システムトレイからTovaloを開くと、ワークスペースに戻れます。",
    },
    // "ru"
    LanguageMessages{
        .show_hide_label = "Показать / скрыть Tovalo",
        .status_connected = "Соединение: подключено",
        .status_disconnected = "Соединение: отключено",
        .status_error = "Соединение: ошибка",
        .open_workspace_label = "Открыть рабочую область",
        .open_skills_label = "Открыть навыки",
        .mobile_connection_label = "Мобильное подключение",
        .runtime_diagnostics_label = "Среда выполнения и диагностика",
        .about_label = "О Tovalo",
        .disconnect_mobile_label = "Отключить мобильное устройство",
        .quit_label = "Выйти",
        .hidden_notification_title = "Tovalo продолжает работать",
        .hidden_notification_body = "Окно скрыто. Откройте Tovalo из системного трея, чтобы вернуться в рабочую область.",
    },
    // "pt-BR"
    LanguageMessages{
        .show_hide_label = "Mostrar / ocultar Tovalo",
        .status_connected = "Conexão: conectado",
        .status_disconnected = "Conexão: desconectado",
        .status_error = "Conexão: erro",
        .open_workspace_label = "Abrir espaço de trabalho",
        .open_skills_label = "Abrir skills",
        .mobile_connection_label = "Conexão móvel",
        .runtime_diagnostics_label = "Execução e diagnóstico",
        .about_label = "Sobre o Tovalo",
        .disconnect_mobile_label = "Desconectar dispositivo móvel",
        .quit_label = "Sair",
        .hidden_notification_title = "O Tovalo continua em execução",
        .hidden_notification_body = "A janela está oculta. Abra o Tovalo pela bandeja do sistema para voltar ao seu espaço de trabalho.",
    },
    // "zh-Hans"
    LanguageMessages{
        .show_hide_label = "显示 / 隐藏 Tovalo",
        .status_connected = "连接：已连接",
        .status_disconnected = "连接：已断开",
        .status_error = "连接：错误",
        .open_workspace_label = "打开工作区",
        .open_skills_label = "打开技能",
        .mobile_connection_label = "移动设备连接",
        .runtime_diagnostics_label = "运行环境与诊断",
        .about_label = "关于 Tovalo",
        .disconnect_mobile_label = "断开移动设备连接",
        .quit_label = "退出",
        .hidden_notification_title = "Tovalo 仍在运行",
        .hidden_notification_body = "窗口已隐藏。请从系统托盘打开 Tovalo 以返回工作区。",
    },
};

// Compares byte by byte and folds only A to Z, independent of the C locale; bytes outside that
// range must be equal as they are. The size check comes first because the loop reads b at the
// offsets of a.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 'D' - 'A' + 'a' gives 'd', so "DE" equals "de".
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The part before the first '-' or '_': "pt_BR" is cut at offset 2 and gives "pt". Without a
// separator find_first_of returns npos and substr keeps the whole tag. The result is a view into
// `tag` and must not outlive its characters.
std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find_first_of("-_")); }

AppError unsupported() { return AppError::validation_error(std::string(kUnsupportedLanguage)); }

// Built outside the coroutine (a lambda written in a coroutine body is a g++ 12 pitfall).
platform::async::Task<Result<void>> store_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                  std::string text) {
    // The settings call blocks, so it runs on the blocking pool instead of a runtime worker. The
    // closure owns the repository pointer and the text, so neither depends on the caller's frame
    // while the pool thread uses them.
    return platform::async::spawn_blocking(
        [settings = std::move(settings), text = std::move(text)] { return settings->set_setting(kPreferenceKey, text); });
}

// The returned call holds shared ownership of the tray and the shell, so both stay alive until the
// main thread has run it. It carries no language of its own; the caller switches the current
// language before queueing it.
std::function<Result<void>()> relabel_call(std::shared_ptr<tray::TrayController> tray,
                                           std::shared_ptr<platform::shell::Shell> shell) {
    return [tray = std::move(tray), shell = std::move(shell)] { return tray->update_language(*shell); };
}

} // namespace

// The index is not range-checked: `language` must be one of the nine enumerators, 0 to 8. The same
// holds for messages_for.
std::string_view code_of(AppLanguage language) { return kLanguageCodes[static_cast<std::size_t>(language)]; }

// With the English row, 1 gives "Connection: Disconnected", while 2 and 200 both give "Connection:
// Error". The default branch makes every possible byte yield a text.
std::string_view LanguageMessages::status_label(std::uint8_t status) const {
    switch (status) {
        case 0: return status_connected;
        case 1: return status_disconnected;
        default: return status_error;
    }
}

const LanguageMessages& messages_for(AppLanguage language) { return kMessages[static_cast<std::size_t>(language)]; }

// Only the primary subtags are compared, so region and script play no part: "pt-PT" gives PtBr and
// "zh-TW" gives ZhHans. The first match wins; the nine codes have distinct primary subtags at
// present, and a second code with the same one would not be reached from here.
AppLanguage language_for_locale(std::optional<std::string_view> locale) {
    if (!locale) return AppLanguage::En;
    const auto wanted = primary_subtag(*locale);
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
        if (equal_ignoring_ascii_case(wanted, primary_subtag(kLanguageCodes[i]))) return static_cast<AppLanguage>(i);
    }
    return AppLanguage::En;
}

// The codes are compared exactly, unlike locales: "DE" and "pt" are refused here although
// language_for_locale would accept both. The shell is asked for its locales only when the text is
// "system".
Result<AppLanguage> resolve_preference(std::string_view text, const platform::shell::Shell& shell) {
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
        if (text == kLanguageCodes[i]) return static_cast<AppLanguage>(i);
    }
    if (text != kSystemPreference) return Err(unsupported());
    const auto locales = shell.preferred_locales();
    // front() on an empty list would be undefined, so a system without a preferred locale gets
    // English here.
    if (locales.empty()) return AppLanguage::En;
    // Only the first locale counts: with "it-IT" before "de-DE" the result is English, not German.
    return language_for_locale(locales.front());
}

// The registered object is looked up on each call, so a switch shows at the next call without
// notifying the readers.
AppLanguage current_language(const platform::shell::AppHandle& app) {
    auto current = app.try_state<CurrentLanguage>();
    return current ? current->get() : AppLanguage::En;
}

// The reference points into the constant table, so it stays valid after a switch but still names
// the row of the old language. Code that must follow a change has to call this again.
const LanguageMessages& messages(const platform::shell::AppHandle& app) {
    return messages_for(current_language(app));
}

namespace {

void make_current(platform::shell::AppHandle& app, AppLanguage language) {
    // An object already registered is changed in place, so code that holds a pointer to it sees
    // the new language too.
    if (auto current = app.try_state<CurrentLanguage>()) {
        current->set(language);
        return;
    }
    if (!app.manage<CurrentLanguage>(std::make_shared<CurrentLanguage>(language))) {
        // Registered meanwhile by another caller: the later choice still wins.
        app.try_state<CurrentLanguage>()->set(language);
    }
}

} // namespace

Result<void> initialize(const std::shared_ptr<platform::shell::Shell>& shell) {
    auto settings = TRY(db_utils::registered_settings(*shell));
    const auto stored = TRY(settings->get_setting(kPreferenceKey));
    // The "system" default is used for this resolution only and is not written back, so a missing
    // preference stays missing and follows the locale at the next start as well.
    const auto language = TRY(resolve_preference(stored.value_or(std::string(kSystemPreference)), *shell));
    make_current(*shell, language);
    return {};
}

platform::async::Task<Result<void>> change_language(std::shared_ptr<platform::shell::Shell> shell,
                                                    std::string language) {
    // Resolving before the write keeps unsupported texts out of the settings, where they would
    // make the next initialize fail.
    auto resolved = resolve_preference(language, *shell);
    if (!resolved) co_return Err(std::move(resolved).error());
    auto settings = db_utils::registered_settings(*shell);
    if (!settings) co_return Err(std::move(settings).error());
    // The text itself is stored, not the resolved code. For "system" with "fr-CA" as first locale,
    // the settings keep "system" while the current language becomes Fr, so a later start resolves
    // the locale anew.
    auto stored = co_await store_on_pool(std::move(*settings), language);
    if (!stored) co_return Err(std::move(stored).error());
    // The switch follows the successful write and precedes the relabel, so lookups made during the
    // relabel find the new language.
    make_current(*shell, *resolved);
    auto tray = shell->try_state<tray::TrayController>();
    // Without a tray there is nothing to relabel, and the change counts as complete.
    if (!tray) co_return Result<void>{};
    // Each item is relabelled on the main thread; running the whole relabel
    // there keeps this worker free meanwhile.
    auto relabelled = co_await platform::shell::on_main_thread(relabel_call(std::move(tray), shell));
    if (!relabelled) {
        const auto& error = relabelled.error();
        // A shell error passes unchanged; another kind is wrapped with its text kept. The stored
        // preference and the current language are not rolled back, so the caller can receive an
        // error although the new language is in force.
        co_return Err(error.kind() == ErrorKind::ShellError ? error : AppError::shell_error(error.to_string()));
    }
    co_return Result<void>{};
}

// The context is taken by value, so the coroutine's own frame keeps it, and the shell pointer in
// it, across the await.
platform::async::Task<ipc::IpcAnswer> set_app_language(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto language = CO_ARG_TRY(args.string("language"));
    auto changed = co_await change_language(ctx.shell, std::move(language));
    if (!changed) co_return ipc::answer_serializable(std::move(changed).error());
    co_return ipc::answer_null();
}

} // namespace tovalo::commands::application::language
