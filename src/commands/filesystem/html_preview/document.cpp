/*
 * Chooses the root folder of a previewed document and decides which files below it may be read.
 * Opening resolves the entry and project on disk, then hands them to the admission step, which
 * picks the root and fixes whether the document is isolated. A resource request passes the text
 * rules first, is then resolved on disk, compared with the root in its canonical form, and last
 * checked for hidden names. The object does not change after it is built, but the files are looked
 * up anew on each request.
 */
#include "commands/filesystem/html_preview/document.hpp"

#include "platform/text/utf8.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

namespace tovalo::commands::filesystem::html_preview::document {

namespace fs = std::filesystem;
using utils::paths::path_starts_with;
using utils::paths::strip_path_prefix;

namespace {

constexpr std::string_view kOutside = "Resource is outside the document folder";

AppError cannot_open(const std::error_code& ec) {
    return AppError::file_system_error(fmt::format("Cannot open HTML document resource: {}", ec.message()));
}

// Folds only A to Z, independent of the locale; all other bytes must be equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Any failure, such as a missing folder or no permission, counts as having no path at all.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// An empty path also gives true, since its root path is empty too.
bool is_filesystem_root(const fs::path& p) { return p == p.root_path(); }

// Drops the root and any other component that is not a plain name, so two paths can be compared
// folder by folder.
std::vector<std::string> names_of(const fs::path& p) {
    std::vector<std::string> names;
    for (auto& c : utils::paths::path_components(p))
        if (c.kind == utils::paths::PathComponent::Kind::Normal) names.push_back(std::move(c.name));
    return names;
}

} // namespace

bool is_html_file(const fs::path& path) {
    const std::string name = path.filename().native();
    // The last dot decides: "page.tar.HTM" passes, while "page.html.txt" and "page." do not.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!platform::text::is_valid_utf8(extension)) return false;
    return ascii_iequals(extension, "html") || ascii_iequals(extension, "htm");
}

Result<HtmlDocument> HtmlDocument::open(const fs::path& entry, std::string_view project_directory,
                                        const std::optional<fs::path>& home) {
    std::error_code ec;
    // Resolved before the name is checked, so a symbolic link is judged by its target: "page.html"
    // pointing at "notes.txt" is refused.
    fs::path canonical_entry = fs::canonical(entry, ec);
    if (ec) return Err(cannot_open(ec));
    const bool regular = fs::is_regular_file(canonical_entry, ec);
    std::optional<fs::path> project = canonical_or_none(fs::path(std::string(project_directory)));
    // A project that is missing or not a folder is dropped and does not fail the open; the entry's
    // own folder then becomes the root.
    if (project && !fs::is_directory(*project, ec)) project.reset();
    return admitted(std::move(canonical_entry), regular, project, home);
}

Result<HtmlDocument> HtmlDocument::admitted(fs::path canonical_entry, bool regular,
                                            const std::optional<fs::path>& project,
                                            const std::optional<fs::path>& home) {
    if (!regular || !is_html_file(canonical_entry)) return Err(AppError::validation_error("Select an HTML document."));
    if (!canonical_entry.has_parent_path() || canonical_entry.parent_path() == canonical_entry)
        return Err(AppError::validation_error("Document has no parent folder"));
    const fs::path parent = canonical_entry.parent_path();
    std::optional<fs::path> canonical_home = home ? canonical_or_none(*home) : std::nullopt;
    fs::path root = parent;
    // With home /home/u, the project /home/u/site becomes the root for an entry inside it. The
    // projects /home/u and /home do not, as the home folder is or lies within them, and the root
    // stays the entry's folder.
    if (project && path_starts_with(canonical_entry, *project) && !is_filesystem_root(*project) &&
        !(canonical_home && path_starts_with(*canonical_home, *project))) {
        root = *project;
    }
    // Worked out from the final root, because the fallback can be too wide as well:
    // /home/u/page.html has the root /home/u, which is the home folder, so the document is
    // isolated.
    const bool isolated = is_filesystem_root(root) || (canonical_home && path_starts_with(*canonical_home, root));
    return HtmlDocument(std::move(root), std::move(canonical_entry), isolated);
}

std::string HtmlDocument::entry_path() const {
    auto relative = strip_path_prefix(entry_, root_);
    // Both choices of root contain the entry, so a failure here means that the rule was broken in
    // this class and not by the input.
    if (!relative) error::must_failed("document is within its root", AppError::internal_error("entry outside root"));
    std::string out;
    for (const auto& name : names_of(*relative)) {
        if (!out.empty()) out += '/';
        out += platform::text::from_utf8_lossy(name);
    }
    return out;
}

Result<fs::path> HtmlDocument::resource_path(std::string_view path) const {
    // The length 3 is given so that the NUL belongs to the set; without it the view would end
    // before the NUL and hold two characters.
    if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos || path.starts_with('/'))
        return Err(AppError::security_error(std::string(kOutside)));
    fs::path joined = root_;
    std::string_view rest = path;
    // Takes one segment per round: "css//./a.css" gives root/css/a.css. An empty text gives the
    // root itself. A ".." is refused wherever it stands, even in "a/../b", which would stay inside
    // the root.
    while (!rest.empty()) {
        const auto cut = rest.find('/');
        const std::string_view segment = rest.substr(0, cut);
        if (segment == "..") return Err(AppError::security_error(std::string(kOutside)));
        if (!segment.empty() && segment != ".") joined /= fs::path(std::string(segment));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return joined;
}

Result<void> HtmlDocument::admits(const fs::path& canonical) const {
    // The entry is compared first, so it stays readable when the document is isolated. The root is
    // not checked here: the caller must pass a canonical path already known to lie inside it.
    if (canonical == entry_ || shares(canonical)) return {};
    return Err(AppError::security_error("The document cannot read this file"));
}

Result<fs::path> HtmlDocument::resolve_resource(std::string_view path) const {
    fs::path joined = TRY(resource_path(path));
    std::error_code ec;
    // A folder stands for its index page, so an empty request reads index.html in the root. This
    // comes before the resolving below, so that a linked index page is followed and checked as
    // well.
    if (fs::is_directory(joined, ec)) joined /= "index.html";
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return Err(cannot_open(ec));
    // Must follow the resolving: a link inside the root can lead out of it, which the text rules
    // cannot see. The file type is checked too, so a folder that is itself called index.html is
    // refused.
    if (!path_starts_with(canonical, root_) || !fs::is_regular_file(canonical, ec))
        return Err(AppError::security_error(std::string(kOutside)));
    TRY(admits(canonical));
    return canonical;
}

bool HtmlDocument::shares(const fs::path& canonical) const {
    if (isolated_) return false;
    const auto path = names_of(strip_path_prefix(canonical, root_).value_or(canonical));
    const auto folder = names_of(strip_path_prefix(entry_.parent_path(), root_).value_or(fs::path()));
    std::size_t common = 0;
    while (common < path.size() && common < folder.size() && path[common] == folder[common]) ++common;
    // Only names past the shared folders count. With the entry .out/site/index.html, the file
    // .out/a.css shares ".out" and is allowed, .out/site/.env is refused for ".env", and
    // .git/config shares nothing and is refused for ".git".
    for (std::size_t i = common; i < path.size(); ++i)
        if (path[i].starts_with('.')) return false;
    return true;
}

} // namespace tovalo::commands::filesystem::html_preview::document
