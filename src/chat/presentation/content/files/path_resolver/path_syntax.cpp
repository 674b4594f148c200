/*
 * Cuts up and classifies path tokens by their text alone, with no state kept between calls.
 * normalize_diff_path reduces a path to one comparable form and passes the root through
 * normalize_project_root, so both sides use the same slashes. parse_path_location works on the
 * token separately and keeps the line and column that normalize_diff_path drops.
 * looks_like_tracked_path combines the tests for web tokens and well-known names with its own. The
 * normalising functions and looks_like_tracked_path replace backslashes early, because their later
 * steps look for "/" only.
 */
#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"

#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace tovalo::chat::presentation::content::files::path_resolver {

namespace {

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Each end is stripped on its own, so quotes need not pair up: "a.cpp`" gives "a.cpp" too.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
    return text;
}

void replace_backslashes(std::string& text) { std::replace(text.begin(), text.end(), '\\', '/'); }

// start moves only past a match, so it never exceeds the length, where compare would throw.
// "././a" becomes "a" with a single erase; "../a" is left alone.
void remove_leading_dot_slashes(std::string& text) {
    std::size_t start = 0;
    while (text.compare(start, 2, "./") == 0) start += 2;
    text.erase(0, start);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = platform::text::ascii_lower(c);
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number above zero that fits 32 bits; `plus` allows one leading "+".
std::optional<std::uint32_t> positive_u32(std::string_view text, bool plus) {
    // from_chars accepts no leading "+", so it has to go first.
    if (plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number that overflows is refused, not cut down: 4294967295 passes, 4294967296 does not.
    // Zero is refused as well, so a result is at least 1.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

bool is_fragment_separator(char c) { return c == ':' || c == 'C' || c == 'c'; }

} // namespace

std::string normalize_project_root(std::string_view text) {
    std::string out(utils::text::trim(text));
    replace_backslashes(out);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string normalize_diff_path(std::string_view path, const std::optional<std::string>& root) {
    std::string text(utils::text::trim(path));
    if (text.empty()) return text;
    replace_backslashes(text);
    if (const auto fragment = text.find("#L"); fragment != std::string::npos) text.erase(fragment);
    std::size_t run = text.size();
    while (run > 0 && (is_ascii_digit(text[run - 1]) || text[run - 1] == ':' || text[run - 1] == ';')) --run;
    if (text.find_first_of(":;", run) != std::string::npos) text.erase(run);
    if (text.size() >= 7 && text.starts_with("file://")) text.erase(0, 7);
    if (root) {
        const std::string normalized_root = normalize_project_root(*root);
        // A root of "/" normalises to empty and strips nothing.
        if (!normalized_root.empty()) {
            if (text == normalized_root) {
                text.clear();
            } else if (text.size() > normalized_root.size() && text.starts_with(normalized_root) &&
                       text[normalized_root.size()] == '/') {
                // The "/" required after the root keeps "/work/app2/a" from counting as inside
                // "/work/app". It is erased along with the root, so "/work/app/src/a" becomes
                // "src/a" and not "/src/a".
                text.erase(0, normalized_root.size() + 1);
            }
        }
    }
    // Runs after the root is gone, since "/work/app/./a" shows its "./" only then.
    remove_leading_dot_slashes(text);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

ParsedPathLocation parse_path_location(std::string_view token) {
    // White space goes first, because strip_quotes looks only at the outermost characters. Space
    // inside the quotes stays.
    const std::string_view text = strip_quotes(utils::text::trim(token));
    ParsedPathLocation location;
    if (const auto fragment = text.find("#L"); fragment != std::string_view::npos) {
        location.path = std::string(text.substr(0, fragment));
        std::string_view rest = utils::text::trim(text.substr(fragment + 2));
        while (!rest.empty() && is_fragment_separator(rest.front())) rest.remove_prefix(1);
        std::size_t start = 0;
        while (start <= rest.size() && !location.column) {
            std::size_t end = start;
            while (end < rest.size() && !is_fragment_separator(rest[end])) ++end;
            if (const auto number = positive_u32(rest.substr(start, end - start), true)) {
                (location.line ? location.column : location.line) = number;
            }
            start = end + 1;
        }
        return location;
    }
    std::string_view path = text;
    std::vector<std::uint32_t> numbers;  // last first
    // Takes at most two numbers off the end: "a.cpp:12:5" yields 5, then 12, and leaves "a.cpp".
    // With "a:1:2:3" the path is "a:1".
    for (int round = 0; round < 2; ++round) {
        auto separator = path.rfind(':');
        if (separator == std::string_view::npos) separator = path.rfind(';');
        if (separator == std::string_view::npos) break;
        const auto number = positive_u32(path.substr(separator + 1), false);
        // A suffix that is no positive number belongs to the path, so "a.cpp:0" stays whole and
        // has no line.
        if (!number) break;
        numbers.push_back(*number);
        path = path.substr(0, separator);
    }
    location.path = std::string(path);
    if (numbers.size() == 2) {
        // The numbers were collected from the back, so the line is the second one. A single number
        // is a line, never a column.
        location.line = numbers[1];
        location.column = numbers[0];
    } else if (numbers.size() == 1) {
        location.line = numbers[0];
    }
    return location;
}

bool is_special_basename(std::string_view path) {
    static constexpr std::array<std::string_view, 11> kNames{
        "readme", "gemfile", "license", "podfile", "brewfile", "justfile",
        "makefile", "procfile", "taskfile", "changelog", "dockerfile"};
    const auto slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A path ending in "/" has no base name. The whole name must match below, so "docs/Makefile"
    // passes and "readme.md" does not.
    if (base.empty()) return false;
    const std::string lowered = ascii_lowercase(base);
    return std::find(kNames.begin(), kNames.end(), lowered) != kNames.end();
}

bool looks_like_web_or_search_token(std::string_view token) {
    const std::string text = ascii_lowercase(utils::text::trim(token));
    if (text.empty()) return false;
    if (text.find("://") != std::string::npos) return true;
    static constexpr std::array<std::string_view, 12> kPrefixes{
        "site:", "inurl:", "allinurl:", "intitle:", "allintitle:", "filetype:",
        "ext:",  "related:", "cache:", "before:", "after:", "www."};
    for (std::string_view prefix : kPrefixes) {
        if (text.starts_with(prefix)) return true;
    }
    // Without a "/" find returns npos and the whole text is the host. For "src/main.cpp" the host
    // is "src", a single label, so the dot in the file name does not count.
    const std::string_view host = std::string_view(text).substr(0, text.find('/'));
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() < 2) return false;
    for (std::string_view label : labels) {
        // An empty label means a leading, trailing or double dot, which keeps ".github/workflows"
        // and "../a" from being read as domains.
        if (label.empty()) return false;
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) return false;
        }
    }
    if (text.find('/') != std::string::npos) return true;
    // One dot is also the shape of a plain file name, so the last label decides: "main.cpp" is no
    // domain. With three or more labels no ending is checked.
    if (labels.size() == 2) {
        static constexpr std::array<std::string_view, 9> kTopLevel{"io",  "app", "com", "dev", "edu",
                                                                  "gov", "net", "org", "test"};
        return std::find(kTopLevel.begin(), kTopLevel.end(), labels.back()) != kTopLevel.end();
    }
    return true;
}

bool looks_like_tracked_path(std::string_view token) {
    std::string text(strip_quotes(utils::text::trim(token)));
    if (text.empty()) return false;
    replace_backslashes(text);
    // Drops "./" before the "/" test, so "./notes" is judged as "notes" and refused.
    remove_leading_dot_slashes(text);
    // The web test must come before the "/" test, which would accept a domain with a path.
    if (text.find("=>") != std::string::npos || text.starts_with('(') || looks_like_web_or_search_token(text)) {
        return false;
    }
    if (text.find('/') != std::string::npos) return true;
    if (const auto dot = text.rfind('.'); dot != std::string::npos) {
        // Counts the bytes after the last dot: 3 for "main.cpp", 9 for ".gitignore". With "notes."
        // it is 0, and the name test decides.
        const std::size_t extension = text.size() - dot - 1;
        if (extension >= 1 && extension <= 12) return true;
    }
    return is_special_basename(text);
}

} // namespace tovalo::chat::presentation::content::files::path_resolver
