/*
 * Maps text to embedded-code languages and back, with a lenient lookup for hints and a strict one
 * for JSON. Both end in the same exact-name search, but only the hint path tries the aliases
 * first, so JSON holding "py" is refused while the hint "py" gives Python.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/languages.hpp"

#include "platform/json/json.hpp"

#include <utility>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

namespace {

using platform::json::Json;
using Language = ShellEmbeddedCodeLanguage;

// Keep the array size equal to the rows: a spare entry would be an empty alias for the enum's
// first value, and an empty hint would match it.
constexpr std::array<std::pair<std::string_view, Language>, 13> kAliases{{
    {"shell", Language::Bash},
    {"sh", Language::Bash},
    {"zsh", Language::Bash},
    {"js", Language::Javascript},
    {"jsx", Language::Javascript},
    {"ts", Language::Typescript},
    {"py", Language::Python},
    {"rs", Language::Rust},
    {"kt", Language::Kotlin},
    {"md", Language::Markdown},
    {"yml", Language::Yaml},
    {"ps1", Language::Powershell},
    {"gql", Language::Graphql},
}};

std::optional<Language> exact_name(std::string_view text) {
    for (std::size_t i = 0; i < kShellEmbeddedCodeLanguageNames.size(); ++i) {
        // The index is the enum value, so the name table must keep the enum's order: "css" at
        // index 1 becomes Css.
        if (kShellEmbeddedCodeLanguageNames[i] == text) return static_cast<Language>(i);
    }
    return std::nullopt;
}

} // namespace

std::optional<ShellEmbeddedCodeLanguage> from_hint(std::string_view hint) {
    for (const auto& [alias, language] : kAliases) {
        if (alias == hint) return language;
    }
    // Reached by full names such as "bash", which no alias row holds.
    return exact_name(hint);
}

Result<ShellEmbeddedCodeLanguage> read_shell_embedded_code_language(const Json& value) {
    if (!value.is_string()) return Err(platform::json::invalid_type(value, "enum ShellEmbeddedCodeLanguage"));
    // The reference borrows the string inside `value`, and the type check above must come first
    // because get_ref throws on another type.
    const auto& text = value.get_ref<const std::string&>();
    if (auto language = exact_name(text)) return *language;
    return Err(platform::json::unknown_variant(text, kShellEmbeddedCodeLanguageNames));
}

std::string to_json_text(ShellEmbeddedCodeLanguage language) { return platform::json::dump(Json(name(language))); }
Json to_json_value(ShellEmbeddedCodeLanguage language) { return Json(name(language)); }

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
