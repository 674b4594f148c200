/*
 * Builds the paths and names under which results are saved, and checks a path that comes back from
 * the agent against the same layout of root, session, result and file. It also formats the link to
 * a result and keeps a process-wide set of the folder names being revised. That set is changed
 * only by taking and dropping a FolderInUse, under one mutex.
 */
#include "services/agent_tools/worker_core/saved/saved.hpp"

#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace tovalo::services::agent_tools::worker_core::saved {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, which equals characters here because only ASCII is accepted.
constexpr std::size_t kSessionIdLimit = 120;
constexpr std::size_t kSlugSource = 40;

// The mutex guards `names`; a name is in the set exactly as long as a FolderInUse holds it.
struct FoldersInUse {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

// FOLDERS_IN_USE: created empty on first use, never persisted.
FoldersInUse& folders_in_use() {
    static FoldersInUse folders;
    return folders;
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The four ranges are the printable ASCII characters without the space, the digits and the
// letters, which lie in the gaps between them.
bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

} // namespace

std::expected<fs::path, std::string> documents_root(const platform::shell::AppHandle& app) {
    const fs::path& local_data = app.directories().local_data;
    if (local_data.empty()) return std::unexpected(std::string("The application's local data folder is not known."));
    return local_data / "agent-documents";
}

// The session id becomes a path component, so "/" and "." are refused along with everything else
// outside the set; an id such as ".." cannot lead out of the root. `id` is used as given.
std::expected<fs::path, std::string> new_folder(const fs::path& root, std::string_view session_id, std::string_view id) {
    bool valid = !session_id.empty() && session_id.size() <= kSessionIdLimit;
    for (char c : session_id) valid = valid && (is_ascii_alphanumeric(c) || c == '-' || c == '_');
    if (!valid) return std::unexpected(fmt::format("Session '{}' cannot name a document folder.", session_id));
    return root / std::string(session_id) / std::string(id);
}

// With prefix "video" and extension ".mp4", the title "Q3: Sales Plan" gives
// "video-q3-sales-plan.mp4" and "!!!" gives "video.mp4".
std::string file_name(std::string_view prefix, std::string_view title, std::string_view extension) {
    std::string spaced;
    for (const auto& decoded : utils::text::decode_lossy(utils::text::first_chars(title, kSlugSource))) {
        if (decoded.cp != U'\uFFFD' && utils::text::is_letter_or_number(decoded.cp)) {
            // The decoded text is the beginning of the title, so its offsets are valid in the
            // title as well.
            spaced.append(title.substr(decoded.offset, decoded.length));
        } else {
            spaced.push_back(' ');
        }
    }
    std::string slug;
    std::size_t at = 0;
    // Joins the runs between spaces with one hyphen each, so repeated, leading and trailing
    // separators leave no trace in the slug.
    while (at < spaced.size()) {
        const std::size_t begin = spaced.find_first_not_of(' ', at);
        if (begin == std::string::npos) break;
        std::size_t end = spaced.find(' ', begin);
        if (end == std::string::npos) end = spaced.size();
        if (!slug.empty()) slug.push_back('-');
        slug.append(spaced, begin, end - begin);
        at = end;
    }
    slug = utils::text::to_lower(slug);
    if (slug.empty()) return fmt::format("{}{}", prefix, extension);
    return fmt::format("{}-{}{}", prefix, slug, extension);
}

// A path that ends in "/" has an empty last component and gives none.
std::optional<std::string> folder_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !utils::text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Links and ".." are resolved on both sides before the comparison, so the check applies to the
// file actually reached, not to the spelling of the path. Both canonical calls also fail when
// their path does not exist, which gives the two more specific texts.
std::expected<SavedFile, std::string> saved_file(const fs::path& root, std::string_view path, const SavedFileRule& rule) {
    const std::string refused =
        fmt::format("{} must be the `path` of an earlier result of this tool: {} in the documents folder of Tovalo.",
                    rule.argument, rule.kind);
    const fs::path given(path);
    if (!given.is_absolute()) return std::unexpected(refused);
    std::error_code ec;
    const fs::path canonical = fs::canonical(given, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("{} No file is at that path; use the plain path, not the encoded link.", refused));
    }
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("{} No document was saved yet.", refused));
    std::vector<std::string> parts;
    auto inside = canonical.begin();
    // Compares whole components, so a folder "agent-documents-2" does not pass as
    // "agent-documents".
    for (auto it = canonical_root.begin(); it != canonical_root.end(); ++it, ++inside) {
        if (inside == canonical.end() || *inside != *it) return std::unexpected(refused);
    }
    for (; inside != canonical.end(); ++inside) {
        const std::string part = inside->string();
        if (part.empty() || part == "." || part == "..") return std::unexpected(refused);
        parts.push_back(part);
    }
    // Exactly session, result and file name; the root itself leaves 0 parts and a result folder
    // leaves 2.
    if (parts.size() != 3) return std::unexpected(refused);
    const std::string& session = parts[0];
    const std::string& result = parts[1];
    const std::string& name = parts[2];
    if (!utils::text::is_valid_utf8(name) || !utils::text::is_valid_utf8(result) || !utils::ids::parse_uuid(result)) {
        return std::unexpected(refused);
    }
    if (!name.ends_with(rule.suffix) || name == rule.draft_name) return std::unexpected(refused);
    if (!fs::is_regular_file(canonical, ec)) return std::unexpected(refused);
    // Built on the root as given rather than its canonical form, so the folder is spelled the way
    // new_folder spells it.
    return SavedFile{root / session / result, name};
}

std::string markdown_link(std::string_view title, const fs::path& path) {
    std::string text;
    for (const auto& decoded : utils::text::decode_lossy(title)) {
        if (is_ascii_punctuation(decoded.cp)) text.push_back('\\');
        text.append(title.substr(decoded.offset, decoded.length));
    }
    const std::string plain = utils::text::from_utf8_lossy(path.string());
    std::string encoded;
    // Goes byte by byte, unsigned so that bytes above 0x7F print as two digits: a space becomes
    // %20 and "é" becomes %C3%A9. Angle brackets are encoded too and cannot end the link target
    // early.
    for (unsigned char c : plain) {
        if (is_ascii_alphanumeric(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
            c == ':') {
            // "/" and ":" would be encoded and turned back: the same text.
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return fmt::format("[{}](<{}>)", text, encoded);
}

// Does not wait: a name already in the set fails at once. The insertion copies the name, which is
// then moved into the mark.
std::expected<FolderInUse, std::string> FolderInUse::take(std::string name) {
    auto& folders = folders_in_use();
    std::lock_guard lock(folders.mutex);
    if (!folders.names.insert(name).second) return std::unexpected(std::string(kFolderInUse));
    return FolderInUse(std::move(name));
}

FolderInUse::~FolderInUse() {
    // A moved-from mark has no name and must not free the folder, which now belongs to the mark it
    // was moved into.
    if (!name_) return;
    auto& folders = folders_in_use();
    std::lock_guard lock(folders.mutex);
    folders.names.erase(*name_);
}

} // namespace tovalo::services::agent_tools::worker_core::saved
