// The catalog rules every chat-settings writer shares: which pair a catalog
// offers by default, which requested model and effort it accepts, and the
// blank check of a requested setting.
#include "chat/chat_settings/catalog.hpp"
#include "commands/project/sessions/workspace/chat_settings/updates.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::project::sessions::workspace::chat_settings {
namespace {

using runtime::ChatModelOption;
using runtime::SessionChatSettingsPair;

// An absent fallback means the agent named no default effort, which differs from a blank one given
// as text; the cases below use both.
ChatModelOption option(std::string model, std::vector<std::string> efforts, std::optional<std::string> fallback,
                       bool is_default = false) {
    ChatModelOption o;
    o.model = std::move(model);
    o.supported_reasoning_efforts = std::move(efforts);
    o.default_reasoning_effort = std::move(fallback);
    o.is_default = is_default;
    return o;
}

// Returns a Result so that an accepted pair can stand in the same expected column as an error.
Result<SessionChatSettingsPair> pair(std::string model, std::string effort) {
    return SessionChatSettingsPair{std::move(model), std::move(effort)};
}

// The text is the bare detail. The prefix "Validation error: " seen in the command tests is not
// part of what is passed in here.
AppError invalid(std::string detail) { return AppError::validation_error(std::move(detail)); }

TEST(CatalogDefaultPair, TheFirstUsableOptionMarkedDefaultElseTheFirstUsable) {
    // An option is usable when its trimmed default effort is not blank and is in its supported
    // list, or that list is empty. The mark counts among usable options: "marked" offers low but
    // defaults to high, so it is skipped, and "later" wins over the unmarked "a" although "a"
    // comes first and is usable.
    struct Case {
        const char* what;
        std::vector<ChatModelOption> options;
        Result<SessionChatSettingsPair> expected;
    } cases[] = {
        {"no option marked default: the first usable one",
         {option("no-default", {"low"}, std::nullopt), option("a", {"low"}, "low"), option("b", {"high"}, "high")},
         pair("a", "low")},
        {"a default effort with spaces is trimmed", {option("a", {"high"}, "  high \t")}, pair("a", "high")},
        {"a marked option whose default is not supported is skipped",
         {option("a", {"low"}, "low"), option("marked", {"low"}, "high", true), option("later", {"max"}, "max", true)},
         pair("later", "max")},
        {"a marked usable option wins over an earlier one",
         {option("a", {"low"}, "low"), option("marked", {"low"}, "low", true)}, pair("marked", "low")},
        {"a blank default makes the option unusable", {option("blank", {}, "   "), option("b", {}, " x ")},
         pair("b", "x")},
        {"an empty supported list accepts its own default", {option("free", {}, "whatever", true)},
         pair("free", "whatever")},
        {"an empty catalog", {}, Err(invalid("The agent did not advertise a default model"))},
        {"no usable option", {option("a", {"low"}, "high"), option("b", {"low"}, std::nullopt)},
         Err(invalid("The agent did not advertise a default model"))},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::default_catalog_chat_pair(c.options), c.expected) << c.what;
}

TEST(CatalogRequestedPair, TheRequestedModelWithItsEffortOrItsDefault) {
    // The second "gpt" offers max to show that a lookup stops at the first match. The spaces in "
    // high " and " own " test the trimming, "silent" has a blank default, and "odd" names a
    // default outside its own list.
    const std::vector<ChatModelOption> options = {option("gpt", {"low", "high"}, " high "),
                                                  option("gpt", {"max"}, "max"), option("free", {}, " own "),
                                                  option("silent", {"low"}, " "), option("odd", {"low"}, "high")};
    // Defaults from the catalog are trimmed, but a requested effort is compared as given: " high "
    // resolves to high, while a requested " low" is refused. The model is not trimmed either, so a
    // caller has to trim both first, as required_chat_setting does.
    struct Case {
        const char* what;
        std::string model;
        std::optional<std::string> effort;
        Result<SessionChatSettingsPair> expected;
    } cases[] = {
        {"an offered effort", "gpt", "low", pair("gpt", "low")},
        {"no effort: the trimmed default", "gpt", std::nullopt, pair("gpt", "high")},
        {"duplicate model names: only the first counts", "gpt", "max",
         Err(invalid("Reasoning effort 'max' is unavailable for model 'gpt'"))},
        {"an effort with spaces is refused", "gpt", " low",
         Err(invalid("Reasoning effort ' low' is unavailable for model 'gpt'"))},
        {"an empty supported list accepts no requested effort", "free", "own",
         Err(invalid("Reasoning effort 'own' is unavailable for model 'free'"))},
        {"an empty supported list accepts its own default", "free", std::nullopt, pair("free", "own")},
        {"a blank default", "silent", std::nullopt,
         Err(invalid("Model 'silent' does not advertise a default reasoning effort"))},
        {"a default the model does not offer", "odd", std::nullopt,
         Err(invalid("Reasoning effort 'high' is unavailable for model 'odd'"))},
        {"a model compared exactly", " gpt", std::nullopt, Err(invalid("Model ' gpt' is unavailable"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog::resolve_requested_catalog_chat_pair(options, c.model, c.effort), c.expected) << c.what;
    }
    // The complete-pair check consults no default and, like the request, only the first option.
    EXPECT_EQ(catalog::resolve_catalog_chat_pair(options, "gpt", "max"),
              Err(invalid("Reasoning effort 'max' is unavailable for model 'gpt'")));
    // The same pair is accepted when it comes from the option's own default with no effort
    // requested. Given as a complete pair it is refused, because an empty supported list offers
    // nothing to match.
    EXPECT_EQ(catalog::resolve_catalog_chat_pair(options, "free", "own"),
              Err(invalid("Reasoning effort 'own' is unavailable for model 'free'")));
    EXPECT_EQ(catalog::resolve_catalog_chat_pair(options, "gone", "low"), Err(invalid("Model 'gone' is unavailable")));
}

TEST(RequiredChatSetting, TrimmedOrRefusedAsBlankWithoutAFullStop) {
    // A line break is trimmed like a space, and the result is the trimmed text, not the input. The
    // second argument does not affect a valid value; it names the setting in the error.
    EXPECT_EQ(updates::required_chat_setting("  gpt-5\n", "model"), Result<std::string>("gpt-5"));
    EXPECT_EQ(updates::required_chat_setting(" \t ", "reasoningEffort"),
              Result<std::string>(Err(invalid("reasoningEffort must not be blank"))));
    // Empty text gets the same refusal as text made of spaces and tabs.
    EXPECT_EQ(updates::required_chat_setting("", "model"), Result<std::string>(Err(invalid("model must not be blank"))));
}

} // namespace
} // namespace tovalo::commands::project::sessions::workspace::chat_settings
