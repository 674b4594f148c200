// The interface language: the preference rules, the locale match for
// "system", start-up from the settings table and "set_app_language" as the
// page calls it through the dispatcher, with and without a tray.
#include "commands/application/language.hpp"

#include "commands/application/settings_command_test.hpp"
#include "support/scripted_tray.hpp"
#include "tray/tray_controller.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::application::language {
namespace {

using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;
using tovalo::testing::ScriptedTrayHost;

// The region is dropped, so pt_PT gives pt-BR and zh_TW gives zh-Hans, and letter case does not
// matter. Only the first locale counts: {"nb_NO", "de_DE"} gives English, although German is
// supported and second in the list. No locale at all gives English too.
TEST(LanguageTest, SystemFollowsTheFirstLocaleByItsPrimarySubtag) {
    struct Case {
        std::vector<std::string> locales;
        std::string_view expected;
    };
    const Case cases[] = {
        {{"de_DE.UTF-8"}, "de"}, {{"de-DE"}, "de"},      {{"pt_PT"}, "pt-BR"},  {{"pt_BR"}, "pt-BR"},
        {{"zh_TW"}, "zh-Hans"},  {{"zh"}, "zh-Hans"},    {{"en-US"}, "en"},     {{"EN-gb"}, "en"},
        {{"ja"}, "ja"},          {{"KO_kr"}, "ko"},      {{"ru_RU@x"}, "ru"},   {{"nb_NO"}, "en"},
        {{"C"}, "en"},           {{}, "en"},             {{"fr_CA", "de_DE"}, "fr"}, {{"nb_NO", "de_DE"}, "en"},
    };
    auto shell = FakeShell::create("/nonexistent");
    for (const auto& c : cases) {
        shell->locales = c.locales;
        auto resolved = resolve_preference("system", *shell);
        // The message guards against the row without locales, where front() on an empty vector
        // would be undefined.
        ASSERT_TRUE(resolved) << (c.locales.empty() ? "none" : c.locales.front());
        EXPECT_EQ(code_of(*resolved), c.expected) << (c.locales.empty() ? "none" : c.locales.front());
    }
}

TEST(LanguageTest, OnlyTheNineCodesAndSystemAreAccepted) {
    auto shell = FakeShell::create("/nonexistent");
    // A Korean locale makes a wrong fall-through to the system rule visible: any other code would
    // then come out as ko.
    shell->locales = {"ko_KR"};
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
        auto resolved = resolve_preference(kLanguageCodes[i], *shell);
        ASSERT_TRUE(resolved) << kLanguageCodes[i];
        // Ties the order of AppLanguage to that of kLanguageCodes. The next test casts an index
        // into that table to AppLanguage and depends on it.
        EXPECT_EQ(static_cast<std::size_t>(*resolved), i);
    }
    // A preference must match a code exactly, unlike a locale. "pt" is refused here although the
    // locale pt_PT leads to pt-BR, and neither case nor surrounding spaces are forgiven.
    for (std::string_view text : {"pt-br", "PT-BR", "zh", "", "fr-FR", "EN", "pt", "System", " en", "en "}) {
        auto refused = resolve_preference(text, *shell);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "Validation error: Unsupported interface language") << text;
    }
}

TEST(LanguageTest, EveryLanguageHasItsThirteenTexts) {
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
        const auto& m = messages_for(static_cast<AppLanguage>(i));
        // The list is kept by hand. A text added to the messages is checked for emptiness only
        // once it is named here as well.
        for (auto text : {m.show_hide_label, m.status_connected, m.status_disconnected, m.status_error,
                          m.open_workspace_label, m.open_skills_label, m.mobile_connection_label,
                          m.runtime_diagnostics_label, m.about_label, m.disconnect_mobile_label, m.quit_label,
                          m.hidden_notification_title, m.hidden_notification_body}) {
            EXPECT_FALSE(text.empty()) << kLanguageCodes[i];
        }
        // status_label takes an index: 0 is connected, 1 disconnected, 2 error. Checking it in the
        // loop proves the mapping for each language.
        EXPECT_EQ(m.status_label(0), m.status_connected);
        EXPECT_EQ(m.status_label(1), m.status_disconnected);
        EXPECT_EQ(m.status_label(2), m.status_error);
    }
    const auto& en = messages_for(AppLanguage::En);
    EXPECT_EQ(en.hidden_notification_title, "Tovalo is still running");
    EXPECT_EQ(en.hidden_notification_body,
              "The window is hidden. Open Tovalo from the system tray to return to your workspace.");
    // The typographic marks are part of the texts.
    EXPECT_EQ(messages_for(AppLanguage::Fr).status_connected, "Connexion : \u00e9tablie");
    EXPECT_EQ(messages_for(AppLanguage::Fr).open_workspace_label, "Ouvrir l\u2019espace de travail");
    EXPECT_EQ(messages_for(AppLanguage::Ja).status_error, "\u63a5\u7d9a\uff1a\u30a8\u30e9\u30fc");
    EXPECT_EQ(messages_for(AppLanguage::ZhHans).status_connected, "\u8fde\u63a5\uff1a\u5df2\u8fde\u63a5");
    EXPECT_EQ(messages_for(AppLanguage::PtBr).quit_label, "Sair");
}

// Inside this namespace the name testing:: finds tovalo::commands::application::testing first, so
// the base is the fixture from settings_command_test.hpp. GoogleTest's own namespace would have to
// be written ::testing.
class LanguageStoreTest : public testing::SettingsCommandTest {
protected:
    // Sends the command through the shell's IPC handler and returns the parsed answer, so a
    // success compares equal to nullptr, the JSON null. A missing answer also returns null, but it
    // is recorded as a failure and leaves *ok as it was.
    nlohmann::json call(std::string_view label, std::string_view language, bool* ok = nullptr) {
        auto answer = shell->call(label, "set_app_language",
                                  IpcJsonBody{nlohmann::json{{"language", language}}.dump()});
        EXPECT_TRUE(answer) << "no answer";
        if (!answer) return nullptr;
        if (ok) *ok = answer->ok;
        return nlohmann::json::parse(answer->json);
    }

    // Reads the table directly instead of the state on the shell, so a test can tell what was
    // written from what is in effect. It is empty when there is no row.
    std::optional<std::string> stored() { return MUST(settings->get_setting(kPreferenceKey)); }
};

// The locale is not consulted until initialize runs, hence English at first despite de_DE. The
// resolved language is not saved: a row would turn a guess from the locale into a stored choice.
TEST_F(LanguageStoreTest, StartUpFollowsTheLocaleWithoutWritingARow) {
    shell->locales = {"de_DE"};
    EXPECT_EQ(current_language(*shell), AppLanguage::En) << "English before start-up";
    ASSERT_TRUE(initialize(shell));
    EXPECT_EQ(current_language(*shell), AppLanguage::De);
    EXPECT_EQ(messages(*shell).show_hide_label, "Tovalo anzeigen / ausblenden");
    EXPECT_FALSE(stored());
}

TEST_F(LanguageStoreTest, StartUpTakesTheStoredChoiceAndRefusesAForeignOne) {
    MUST(settings->set_setting(kPreferenceKey, "ja"));
    ASSERT_TRUE(initialize(shell));
    EXPECT_EQ(current_language(*shell), AppLanguage::Ja);

    // The first shell already holds a language, so only a new one can show that a refused start-up
    // registers nothing. It shares the repository and therefore reads the same table.
    auto fresh = FakeShell::create(dir_.path());
    fresh->manage<db_utils::SettingsRepository>(settings);
    MUST(settings->set_setting(kPreferenceKey, "fr-FR"));
    auto refused = initialize(fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Unsupported interface language");
    EXPECT_FALSE(fresh->try_state<CurrentLanguage>()) << "nothing registered";
}

TEST_F(LanguageStoreTest, StartUpFailsOnAnUnreadableTable) {
    // Dropping the table makes the read itself fail. A missing row means "follow the locale",
    // while a failed read is an error and must not be taken for a missing row.
    exec("DROP TABLE app_settings");
    auto failed = initialize(shell);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().detail().starts_with("Failed to fetch app setting: ")) << failed.error().to_string();
    EXPECT_FALSE(shell->try_state<CurrentLanguage>());

    // This shell has no SettingsRepository registered, which is reported as a database error and
    // not as a missing preference.
    auto no_database = FakeShell::create(dir_.path());
    EXPECT_EQ(initialize(no_database).error().code(), "DATABASE_ERROR");
}

TEST_F(LanguageStoreTest, TheMainWindowStoresTheTextAndSwitches) {
    shell->locales = {"ru_RU.UTF-8"};
    ASSERT_TRUE(initialize(shell));
    bool ok = false;
    EXPECT_EQ(call("main", "de", &ok), nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored(), "de");
    EXPECT_EQ(current_language(*shell), AppLanguage::De);

    // The language is the main window's to choose.
    EXPECT_EQ(call("session-1", "fr", &ok), "Command set_app_language not allowed from window session-1");
    EXPECT_FALSE(ok);
    EXPECT_EQ(current_language(*shell), AppLanguage::De);

    // The word itself goes into the table and the shell's locale ru_RU.UTF-8 decides what is in
    // effect, so the two checks below expect different values.
    EXPECT_EQ(call("main", "system", &ok), nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored(), "system") << "stored as sent, not as resolved";
    EXPECT_EQ(current_language(*shell), AppLanguage::Ru);

    for (std::string_view refused : {"pt-br", "PT-BR", "zh", ""}) {
        auto error = call("main", refused, &ok);
        EXPECT_FALSE(ok) << refused;
        EXPECT_EQ(error["code"], "VALIDATION_ERROR") << refused;
        EXPECT_EQ(error["message"], "Validation error: Unsupported interface language") << refused;
    }
    // After four refused calls both the row and the language in effect are unchanged, so
    // validation comes before the write and the switch.
    EXPECT_EQ(stored(), "system");
    EXPECT_EQ(current_language(*shell), AppLanguage::Ru);
}

// The command does not depend on initialize having run: it sets the language by itself. With the
// table gone the write fails, and the language stays Korean, so nothing is switched until the
// choice has been stored.
TEST_F(LanguageStoreTest, TheCommandWorksBeforeStartUpAndFailsOnAFailedWrite) {
    bool ok = false;
    EXPECT_EQ(call("main", "ko", &ok), nullptr) << "no tray, no initialize yet";
    EXPECT_TRUE(ok);
    EXPECT_EQ(current_language(*shell), AppLanguage::Ko);

    exec("DROP TABLE app_settings");
    auto error = call("main", "es", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "DATABASE_ERROR");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Database error: Failed to set app setting: "))
        << error;
    EXPECT_EQ(current_language(*shell), AppLanguage::Ko);
}

TEST_F(LanguageStoreTest, TheCommandRelabelsTheTrayAndKeepsItsStatus) {
    ASSERT_TRUE(initialize(shell));
    auto host = std::make_shared<ScriptedTrayHost>();
    // The host has to be on the shell before the controller is set up, and the status event comes
    // after that, so that the controller is there to take it. "auth_failed" is shown as the error
    // status, which the relabelling below must keep.
    shell->manage<platform::shell::TrayHost>(host);
    auto tray = tray::TrayController::init(shell);
    ASSERT_TRUE(tray) << tray.error().to_string();
    shell->manage<tray::TrayController>(*tray);
    ASSERT_TRUE(shell->emit("device-link-status", nlohmann::json{{"status", "auth_failed"}}));

    EXPECT_EQ(call("main", "fr"), nullptr);
    EXPECT_EQ(host->item_text(tray::kShowHideId), "Afficher / masquer Tovalo");
    EXPECT_EQ(host->item_text(tray::kQuitId), "Quitter");
    EXPECT_EQ(host->item_text(tray::kConnectionStatusId), "Connexion : erreur");

    // A relabelling that fails is answered as the shell's error; the language stays switched.
    host->fail_item_text(std::string(tray::kOpenSkillsId), AppError::shell_error("menu item is gone"));
    // Starts as true so that the check for false proves that the call wrote it.
    bool ok = true;
    auto error = call("main", "es", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "SHELL_ERROR");
    EXPECT_EQ(error["message"], "Desktop shell error: menu item is gone");
    // Storing and switching come before the relabelling and are not undone when it fails. The tray
    // is left mixed: Spanish up to the failing item, French after it.
    EXPECT_EQ(stored(), "es");
    EXPECT_EQ(current_language(*shell), AppLanguage::Es);
    EXPECT_EQ(host->item_text(tray::kOpenWorkspaceId), "Abrir espacio de trabajo") << "items before it relabelled";
    EXPECT_EQ(host->item_text(tray::kMobileId), "Connexion mobile") << "items after it keep their texts";
}

} // namespace
} // namespace tovalo::commands::application::language
