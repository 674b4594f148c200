#include "utils/paths/operations.hpp"

#include "utils/content/hashing.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tovalo::utils::paths {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool starts_with_any(std::string_view lower, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lower.starts_with(p); });
}

std::string slashes_to_backslashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string strip_device_prefix(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (text.size() >= 8 && starts_with_any(lower, {R"(\\?\unc\)", R"(\\.\unc\)"}))
        return std::string(R"(\\)") + std::string(text.substr(8));
    if (text.size() >= 4 && starts_with_any(lower, {R"(\\?\)", R"(\\.\)"})) return std::string(text.substr(4));
    if (text.size() >= 8 && starts_with_any(lower, {"//?/unc/", "//./unc/"}))
        return std::string(R"(\\)") + slashes_to_backslashes(text.substr(8));
    if (text.size() >= 4 && starts_with_any(lower, {"//?/", "//./"})) return slashes_to_backslashes(text.substr(4));
    if (text.starts_with(R"(\??\)")) return std::string(text.substr(4));
    return std::string(text);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    const auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// Cuts at `max` bytes without splitting a UTF-8 character: steps back over
// continuation bytes to the start of the character that would be split.
std::string cut_utf8(std::string s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    return s;
}

} // namespace

bool is_windows_form(std::string_view t) {
    if (t.size() > 2 && is_ascii_alpha(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return true;
    return t.size() >= 2 && t[0] == '\\' && t[1] == '\\';
}

namespace {

struct Identity {
    std::string text;
    bool windows = false; // the normalisation reached the Windows steps
};

std::optional<Identity> identity_of(std::string_view project_directory) {
    const std::string_view trimmed = text::trim(project_directory);
    if (trimmed.empty()) return std::nullopt;
    std::string s = strip_device_prefix(trimmed);
    // A prefix is only removed when what remains is a drive-letter or UNC
    // path; such a text keeps its trimmed form and has no lookup key, even
    // when it begins with two backslashes itself (\\?\Volume{...}).
    if (!is_windows_form(s)) return Identity{std::string(trimmed), false};
    std::replace(s.begin(), s.end(), '/', '\\');
    const bool drive_root = s.size() >= 3 && is_ascii_alpha(s[0]) && s[1] == ':' && s[2] == '\\';
    const std::size_t root_len = drive_root ? 3 : 2;
    while (s.size() > root_len && s.back() == '\\') s.pop_back();
    if (s.size() > 1 && is_ascii_alpha(s[0]) && s[1] == ':') s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return Identity{std::move(s), true};
}

} // namespace

std::optional<std::string> normalize_project_directory_for_identity(std::string_view project_directory) {
    auto identity = identity_of(project_directory);
    if (!identity) return std::nullopt;
    return std::move(identity->text);
}

std::optional<std::string> windows_project_directory_lookup_key(std::string_view project_directory) {
    auto identity = identity_of(project_directory);
    if (!identity || !identity->windows) return std::nullopt;
    return ascii_lower(identity->text);
}

bool project_directories_match(std::string_view a, std::string_view b) {
    if (text::trim(a) == text::trim(b)) return true;
    const auto ka = windows_project_directory_lookup_key(a);
    const auto kb = windows_project_directory_lookup_key(b);
    return ka && kb && *ka == *kb;
}

std::string project_storage_key(const std::filesystem::path& path) {
    std::error_code ec;
    // The part before a NUL byte is another project: such a path keys as passed.
    std::filesystem::path canonical;
    if (contains_nul(path)) ec = std::make_error_code(std::errc::invalid_argument);
    else canonical = std::filesystem::canonical(path, ec);
    const std::filesystem::path& chosen = ec ? path : canonical;
    return content::sha256_hash(text::from_utf8_lossy(chosen.native()));
}

std::string sanitize_filename(std::string_view text) {
    std::string s(text);
    replace_all(s, "..", "_");
    std::replace(s.begin(), s.end(), '~', '_');
    std::replace(s.begin(), s.end(), '$', '_');
    s = std::string(text::trim(s));

    std::string cleaned;
    cleaned.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        case 0x00: case '\r': case '\n': case '\t':
            cleaned.push_back('_');
            continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) continue; // other control characters are dropped
        cleaned.push_back(ch);
    }

    // Full Unicode upper-casing maps no non-ASCII character onto the letters
    // and digits of these names, so ASCII upper-casing decides the same way.
    static constexpr std::string_view kReserved[] = {
        "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
        "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    const std::string upper = ascii_upper(cleaned);
    for (std::string_view name : kReserved) {
        if (upper == name || (upper.starts_with(name) && upper.size() > name.size() && upper[name.size()] == '.')) {
            cleaned.insert(cleaned.begin(), '_');
            break;
        }
    }

    std::string result(trim_chars(cleaned, ". "));
    if (result.empty()) return "unnamed";
    // The cut may leave a trailing dot or blank, which some file systems drop
    // or refuse; the first byte is neither, so something always remains.
    return std::string(trim_chars(cut_utf8(std::move(result), 60), ". "));
}

Result<std::filesystem::path> normalize_path(const std::filesystem::path& path) {
    if (contains_nul(path)) return Err(nul_in_path_error(path));
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return Err(AppError::file_system_error(fmt::format("Failed to canonicalize path {}: {}", path.string(), ec.message())));
    return canonical;
}

} // namespace tovalo::utils::paths
