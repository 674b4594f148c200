/*
 * Turns a NUL-separated listing of Git settings into "name=value" rules for status and diff. The
 * user's rename settings are reduced to one choice, written under both sections, so that both
 * commands pair old and new names alike and their records can be joined by name. Where a value
 * cannot be read, its rule is left out.
 */
#include "commands/filesystem/git/git_ops/view_rules.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

namespace tovalo::commands::filesystem::git::git_ops {

namespace {

constexpr std::string_view kUntrackedRule = "status.showUntrackedFiles=all";

// Changes ASCII letters only, whatever the locale; other bytes pass unaltered.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A number as Git reads a setting's: strtoimax's forms (base prefixes,
// leading blanks, a sign) with an optional k, m or g unit, within an int.
std::optional<long long> git_int(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::string text(value);
    // strtoimax reports overflow through errno but does not reset it, so a stale value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const std::intmax_t number = std::strtoimax(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) return std::nullopt;
    const std::string unit = ascii_lower(end);
    long long factor = 1;
    if (unit == "k") factor = 1024;
    else if (unit == "m") factor = 1024 * 1024;
    else if (unit == "g") factor = 1024 * 1024 * 1024;
    else if (!unit.empty()) return std::nullopt;
    // The bound is divided, so the product is known to fit before it is formed. "1g" gives
    // 1073741824, while "2g" is refused because INT_MAX / factor is 1. "-2g" is exactly INT_MIN
    // and passes.
    if (number > INT_MAX / factor || number < INT_MIN / factor) return std::nullopt;
    return static_cast<long long>(number) * factor;
}

// status.renames and diff.renames as Git takes them: "copies" (or "copy"),
// else a boolean; none given is true.
std::optional<std::string> rename_detection(const std::optional<std::string>& value) {
    if (!value) return "true";
    const std::string lower = ascii_lower(*value);
    if (lower == "copies" || lower == "copy") return "copies";
    // An empty value means false and must be caught here, since git_int has no answer for it.
    // Other numbers follow below: "0" is false, "2" is true, and "maybe" gives none.
    if (lower.empty() || lower == "false" || lower == "no" || lower == "off") return "false";
    if (lower == "true" || lower == "yes" || lower == "on") return "true";
    const auto number = git_int(*value);
    if (!number) return std::nullopt;
    return *number != 0 ? "true" : "false";
}

} // namespace

std::vector<std::string> view_rules(std::string_view listing) {
    // The last of each name is the one Git takes; a name alone has no value.
    std::map<std::string, std::optional<std::string>, std::less<>> found;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        const std::string_view entry = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        const auto newline = entry.find('\n');
        // Names are lowered so that differently cased spellings meet under one key, which is why
        // lookups below use "renamelimit". An entry without a newline is a name as a whole.
        const std::string name = ascii_lower(entry.substr(0, newline));
        if (!name.starts_with("status.") && !name.starts_with("diff.")) continue;
        found[name] = newline == std::string_view::npos ? std::nullopt
                                                        : std::optional<std::string>(entry.substr(newline + 1));
    }
    // The status section is preferred over diff. A null pointer means that neither is set; a
    // pointer to an empty optional means a name given without a value. The pointers stay valid
    // because `found` is not changed any more.
    const auto effective = [&](std::string_view key) -> const std::optional<std::string>* {
        for (const auto section : {"status.", "diff."})
            if (const auto it = found.find(fmt::format("{}{}", section, key)); it != found.end()) return &it->second;
        return nullptr;
    };
    std::vector<std::string> rules{std::string(kUntrackedRule)};
    const auto* renames = effective("renames");
    // With no setting at all, "true" is written out. With just diff.renames set to "copies", both
    // rules say "copies".
    if (const auto detection = renames ? rename_detection(*renames) : std::optional<std::string>("true")) {
        rules.push_back(fmt::format("status.renames={}", *detection));
        rules.push_back(fmt::format("diff.renames={}", *detection));
    }
    if (const auto* limit = effective("renamelimit"); limit && *limit) {
        // The number is written in plain digits, so "1k" becomes 1024 in both rules.
        if (const auto number = git_int(**limit)) {
            rules.push_back(fmt::format("status.renameLimit={}", *number));
            rules.push_back(fmt::format("diff.renameLimit={}", *number));
        }
    }
    return rules;
}

} // namespace tovalo::commands::filesystem::git::git_ops
