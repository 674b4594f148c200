#include "chat/presentation/activity/filtering/user_attachment_text.hpp"

#include "platform/regex/regex.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <unordered_set>

namespace tovalo::chat::presentation::activity::filtering {

namespace {

const platform::regex::Regex& windows_drive_pattern() {
    static const auto pattern = platform::regex::Regex::expect(R"(^[A-Za-z]:[/\\])", "valid windows drive regex");
    return pattern;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
}

std::string joined_trimmed(const std::vector<std::string_view>& lines, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return std::string(utils::text::trim(out));
}

} // namespace

std::string normalize_path_token(std::string_view text) {
    std::string_view trimmed = utils::text::trim(text);
    while (!trimmed.empty() && is_quote(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_quote(trimmed.back())) trimmed.remove_suffix(1);
    std::string out(trimmed);
    std::replace(out.begin(), out.end(), '\\', '/');
    std::size_t start = 0;
    while (out.compare(start, 2, "./") == 0) start += 2;
    out.erase(0, start);
    return out;
}

std::string clean_user_display_text(std::string_view text,
                                    const std::vector<contracts::ChatTimelineAttachment>& attachments) {
    std::unordered_set<std::string> attachment_paths;
    for (const auto& attachment : attachments) {
        if (std::string token = normalize_path_token(attachment.path); !token.empty()) {
            attachment_paths.insert(std::move(token));
        }
    }
    const auto lines = lines_of(text);
    std::size_t end = lines.size();
    while (end > 0 && utils::text::is_blank(lines[end - 1])) --end;
    if (end == 0) return {};
    if (attachment_paths.empty()) return joined_trimmed(lines, end);
    bool passed_attachment = false;
    for (std::size_t i = end; i-- > 0;) {
        const std::string token = normalize_path_token(lines[i]);
        if (token.empty()) continue;
        if (attachment_paths.contains(token) || token.starts_with('/') || windows_drive_pattern().is_match(token)) {
            passed_attachment = true;
            continue;
        }
        return joined_trimmed(lines, passed_attachment ? i + 1 : end);
    }
    return joined_trimmed(lines, end);
}

} // namespace tovalo::chat::presentation::activity::filtering
