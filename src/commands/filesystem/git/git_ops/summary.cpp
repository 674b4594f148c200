#include "commands/filesystem/git/git_ops/summary.hpp"

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::commands::filesystem::git::git_ops::summary {

using utils::text::trim;

namespace {

DiffFileAccumulator& entry_for(DiffFileMap& files, std::string_view path, std::string_view initial_status) {
    auto it = files.find(path);
    if (it == files.end()) {
        DiffFileAccumulator fresh;
        fresh.path = std::string(path);
        fresh.status = std::string(initial_status);
        it = files.emplace(fresh.path, std::move(fresh)).first;
    }
    return it->second;
}

} // namespace

std::string_view status_for_code(char code) {
    switch (code) {
    case '?': return "untracked";
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    case 'T': return "type_changed";
    case 'U': return "unmerged";
    default: return "modified";
    }
}

void apply_status_line(std::string_view line, DiffFileMap& files) {
    if (line.size() < 4) return;
    const char x = line[0];
    const char y = line[1];
    const std::string_view rest = trim(line.substr(3));
    if (rest.empty()) return;
    std::string_view path = rest;
    std::optional<std::string_view> old_path;
    if (const auto arrow = rest.find(" -> "); arrow != std::string_view::npos) {
        old_path = trim(rest.substr(0, arrow));
        path = trim(rest.substr(arrow + 4));
        if (path.empty()) return;
    }
    DiffFileAccumulator& file = entry_for(files, path, "");
    const char code = x == ' ' ? y : x;
    if (file.status.empty()) file.status = std::string(status_for_code(code));
    if (x == '?' && y == '?') {
        file.unstaged = true;
        file.untracked = true;
    } else {
        if (x != ' ') file.staged = true;
        if (y != ' ') file.unstaged = true;
        // A later line for the same path may tell more than "modified".
        if (file.status == "modified") file.status = std::string(status_for_code(code));
    }
    if (old_path) file.old_path = std::string(*old_path);
}

std::string numstat_new_path(std::string_view field) {
    std::string text;
    if (field.find('{') != std::string_view::npos && field.find("=>") != std::string_view::npos) {
        std::string_view rest = field;
        while (!rest.empty()) {
            const auto open = rest.find('{');
            if (open == std::string_view::npos) {
                text.append(rest);
                break;
            }
            const auto close = rest.find('}', open + 1);
            if (close == std::string_view::npos) {
                text.append(rest);
                break;
            }
            text.append(rest.substr(0, open));
            const std::string_view inner = rest.substr(open + 1, close - open - 1);
            const auto arrow = inner.find(" => ");
            text.append(arrow == std::string_view::npos ? inner : trim(inner.substr(arrow + 4)));
            rest.remove_prefix(close + 1);
        }
    } else {
        text = std::string(field);
    }
    if (const auto arrow = text.rfind(" => "); arrow != std::string::npos)
        return std::string(trim(std::string_view(text).substr(arrow + 4)));
    return std::string(trim(text));
}

void apply_numstat_lines(std::string_view output, DiffFileMap& files) {
    for (const std::string_view line : utils::text::split_lines(output)) {
        if (trim(line).empty()) continue;
        const auto first_tab = line.find('\t');
        if (first_tab == std::string_view::npos) continue;
        const auto second_tab = line.find('\t', first_tab + 1);
        if (second_tab == std::string_view::npos) continue;
        const std::string_view added = line.substr(0, first_tab);
        const std::string_view deleted = line.substr(first_tab + 1, second_tab - first_tab - 1);
        const std::string_view field = trim(line.substr(second_tab + 1));
        if (field.empty()) continue;
        const std::string path = numstat_new_path(field);
        if (path.empty()) continue;
        DiffFileAccumulator& file = entry_for(files, path, "modified");
        if (added == "-" || deleted == "-") {
            file.binary = true;
            continue;
        }
        if (auto n = status::parse_numstat_count(added)) file.additions = status::saturating_add(file.additions, *n);
        if (auto n = status::parse_numstat_count(deleted)) file.deletions = status::saturating_add(file.deletions, *n);
    }
}

} // namespace tovalo::commands::filesystem::git::git_ops::summary
