// The user's global Git settings that change what Git lists, counts or
// patches, each in ~/.gitconfig, over one set of changes in a real
// repository (a staged rename, a staged copy of a changed file, untracked
// files, one with a name Git quotes), with what plain git run there with the
// same settings answers: what every view must answer too.
#pragma once

#include "commands/filesystem/git/git_repo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::testing {

struct SettingsCase {
    std::string name;
    // ~/.gitconfig; "{repo}" stands for the repository's folder.
    std::string gitconfig;
};

inline std::vector<SettingsCase> settings_cases() {
    return {
        {"Git's defaults", ""},
        {"diff.orderFile", "[diff]\n\torderFile = ~/.config/git/orderfile\n"},
        {"status.showUntrackedFiles = no", "[status]\n\tshowUntrackedFiles = no\n"},
        {"diff.renames = false", "[diff]\n\trenames = false\n"},
        {"status.renames = false", "[status]\n\trenames = false\n"},
        {"diff.renames = copies", "[diff]\n\trenames = copies\n"},
        {"core.quotePath = false under includeIf gitdir",
         "[includeIf \"gitdir:{repo}/\"]\n\tpath = ~/.repository.inc\n"},
    };
}

inline const char* const kQuotedUntracked = "new \xc3\xbc.txt";

// The changes, in `repo` (made already, on branch "main", nothing
// committed), and the files the settings of settings_cases() name in `home`.
inline void make_settings_changes(const std::filesystem::path& repo, const std::filesystem::path& home) {
    write_file(home / ".config" / "git" / "orderfile", "copy.txt\n*.txt\n");
    write_file(home / ".repository.inc", "[core]\n\tquotePath = false\n");
    std::string orig;
    std::string keep;
    for (int i = 1; i <= 13; ++i) {
        orig += fmt::format("line {}\n", i);
        keep += fmt::format("keep {}\n", i);
    }
    write_file(repo / "orig.txt", orig);
    write_file(repo / "keep.txt", keep);
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", "start"});
    run_git(repo, {"mv", "orig.txt", "moved.txt"});
    write_file(repo / "copy.txt", keep);
    write_file(repo / "keep.txt", keep + "staged\n");
    run_git(repo, {"add", "-A"});
    write_file(repo / "keep.txt", keep + "staged\nunstaged\n");
    write_file(repo / kQuotedUntracked, "fresh\nlines\n");
    write_file(repo / "fresh" / "deep.txt", "deep\n");
}

// ~/.gitconfig for `settings`.
inline void write_user_settings(const std::filesystem::path& home, const SettingsCase& settings,
                                const std::filesystem::path& repo) {
    std::string text = settings.gitconfig;
    if (const auto at = text.find("{repo}"); at != std::string::npos) text.replace(at, 6, repo.string());
    write_file(home / ".gitconfig", text);
}

// Plain git in `repo`, reading the user's global settings as it does for
// the user; its output, whatever its exit.
inline std::string plain_git(const std::filesystem::path& repo, std::vector<std::string> args) {
    platform::process::Command command("git");
    command.arg("-C").arg(repo.string()).args(std::move(args)).env_remove("GIT_CONFIG_GLOBAL");
    auto ran = platform::process::run(command, std::chrono::seconds(60));
    EXPECT_TRUE(ran && ran->status.code && *ran->status.code <= 1) << (ran ? ran->stderr_bytes : ran.error().to_string());
    return ran ? ran->stdout_bytes : std::string();
}

struct ListedChange {
    char index = ' ';
    char work_tree = ' ';
    std::string path;
    std::string old_path;
    std::string line() const {
        return std::string{index, work_tree, ' '} + (old_path.empty() ? "" : old_path + " -> ") + path;
    }
};

struct GitAnswers {
    std::vector<ListedChange> listed;
    // By path: lines added and deleted, staged and unstaged together.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
    // By path: the staged and the unstaged patch.
    std::map<std::string, std::pair<std::string, std::string>> patches;
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& change : listed) out.push_back(change.line());
        return out;
    }
};

inline std::vector<std::string_view> nul_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const auto end = text.find('\0');
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return fields;
}

// The lines a numstat -z output adds and deletes for `path` (a rename's or a
// copy's record by its new name).
inline std::pair<std::uint64_t, std::uint64_t> numstat_of(std::string_view output, const std::string& path) {
    std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
    const auto fields = nul_fields(output);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto field = fields[i];
        const auto first = field.find('\t');
        const auto second = first == std::string_view::npos ? first : field.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view named = field.substr(second + 1);
        if (named.empty() && i + 2 < fields.size()) {
            named = fields[i + 2];
            i += 2;
        }
        if (named != path) continue;
        sum.first += std::stoull(std::string(field.substr(0, first)));
        sum.second += std::stoull(std::string(field.substr(first + 1, second - first - 1)));
    }
    return sum;
}

// What git lists with every untracked file, and for each entry its own
// counts and patches: a rename or a copy it lists is counted as the pair it
// names, anything else by its own path.
inline GitAnswers plain_git_answers(const std::filesystem::path& repo) {
    GitAnswers answers;
    const std::string status = plain_git(repo, {"status", "--porcelain", "-z", "--untracked-files=all"});
    const auto fields = nul_fields(status);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].size() < 4) continue;
        ListedChange change{fields[i][0], fields[i][1], std::string(fields[i].substr(3)), {}};
        if ((change.index == 'R' || change.index == 'C') && i + 1 < fields.size()) change.old_path = fields[++i];
        answers.listed.push_back(change);
    }
    for (const auto& change : answers.listed) {
        const std::string literal = ":(literal)" + change.path;
        auto& count = answers.counts[change.path];
        auto& patch = answers.patches[change.path];
        if (change.index == '?') {
            count = numstat_of(plain_git(repo, {"diff", "--no-index", "--numstat", "-z", "--", "/dev/null", change.path}),
                               change.path);
            patch.second = plain_git(repo, {"diff", "--no-index", "--", "/dev/null", change.path});
            continue;
        }
        if (change.index != ' ') {
            std::vector<std::string> staged{"diff", "--cached", "--numstat", "-z"};
            if (change.old_path.empty()) {
                staged.insert(staged.end(), {"--no-renames", "--", literal});
            } else {
                staged.insert(staged.end(), {change.index == 'C' ? "--find-copies" : "--find-renames", "--",
                                             ":(literal)" + change.old_path, literal});
            }
            const auto [added, deleted] = numstat_of(plain_git(repo, staged), change.path);
            count.first += added;
            count.second += deleted;
        }
        if (change.work_tree != ' ') {
            const auto [added, deleted] = numstat_of(plain_git(repo, {"diff", "--numstat", "-z", "--", literal}), change.path);
            count.first += added;
            count.second += deleted;
        }
        patch.first = plain_git(repo, {"diff", "--cached", "--", literal});
        patch.second = plain_git(repo, {"diff", "--", literal});
    }
    return answers;
}

} // namespace tovalo::testing
