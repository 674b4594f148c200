// The languages of code embedded in shell commands, written as their names,
// and the aliases that hints (fence words, extensions) may use for them.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

enum class ShellEmbeddedCodeLanguage : std::uint8_t {
    Awk, Css, Html, Json, Markdown, Typescript, Yaml, Javascript, Jq, Perl, Php, Python, Ruby, Tsx, Rust, Swift,
    Kotlin, Go, Java, C, Cpp, Csharp, Sql, Toml, Lua, Scss, Svelte, Astro, Json5, R, Julia, Latex, Haskell, Elixir,
    Bash, Diff, Regex, Tailwind, Powershell, Graphql, Vue
};

inline constexpr std::array<std::string_view, 41> kShellEmbeddedCodeLanguageNames{
    "awk",   "css",    "html",  "json",  "markdown", "typescript", "yaml",    "javascript", "jq",         "perl",
    "php",   "python", "ruby",  "tsx",   "rust",     "swift",      "kotlin",  "go",         "java",       "c",
    "cpp",   "csharp", "sql",   "toml",  "lua",      "scss",       "svelte",  "astro",      "json5",      "r",
    "julia", "latex",  "haskell", "elixir", "bash",  "diff",       "regex",   "tailwind",   "powershell", "graphql",
    "vue"};

constexpr std::string_view name(ShellEmbeddedCodeLanguage language) {
    return kShellEmbeddedCodeLanguageNames[static_cast<std::size_t>(language)];
}

// An alias ("sh", "py", "yml", ...) replaced by its language, then only an
// exact, case-sensitive language name; anything else is none.
std::optional<ShellEmbeddedCodeLanguage> from_hint(std::string_view hint);

// A JSON string that is exactly one of the names; anything else is refused
// with an error that lists every name.
Result<ShellEmbeddedCodeLanguage> read_shell_embedded_code_language(const nlohmann::json& value);

std::string to_json_text(ShellEmbeddedCodeLanguage language);
nlohmann::json to_json_value(ShellEmbeddedCodeLanguage language);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
