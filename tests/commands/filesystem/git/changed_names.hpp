// Changes of files whose names Git quotes in its line forms (a space, letters
// past ASCII, a tab, a backslash, a line feed, a double quote) or that begin
// or end with a blank: modified,
// deleted, untracked, renamed, staged and unstaged at once, in a real
// repository, with what each view must answer for them.
#pragma once

#include "commands/filesystem/git/git_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::testing {

struct ChangedName {
    std::string path;
    std::string status; // the change summary's word
    bool staged = false;
    bool unstaged = false;
    std::string status_line; // the snapshot's line
    // A line each of its staged and unstaged patches holds; empty where
    // that patch is empty.
    std::string staged_patch_line;
    std::string unstaged_patch_line;
};

inline std::vector<ChangedName> changed_names() {
    return {
        {"mod-\xc3\xbcn\xc3\xaf.txt", "modified", false, true, " M mod-\xc3\xbcn\xc3\xaf.txt", "", "+changed"},
        {"mod-sp ace.txt", "modified", false, true, " M mod-sp ace.txt", "", "+changed"},
        {"back\\slash.txt", "modified", false, true, " M back\\slash.txt", "", "+changed"},
        {"line\nfeed.txt", "modified", false, true, " M line\nfeed.txt", "", "+changed"},
        {" edge sp.txt ", "modified", false, true, " M  edge sp.txt ", "", "+changed"},
        {"del-tab\tname.txt", "deleted", false, true, " D del-tab\tname.txt", "", "-committed"},
        {"del-sp ace.txt", "deleted", false, true, " D del-sp ace.txt", "", "-committed"},
        {"new-sp ace.txt", "untracked", false, true, "?? new-sp ace.txt", "", "+fresh"},
        {"new-\xc3\xbcn\xc3\xaf \"q\".txt", "untracked", false, true, "?? new-\xc3\xbcn\xc3\xaf \"q\".txt", "", "+fresh"},
        {"new name.txt", "renamed", true, false, "R  old name.txt -> new name.txt", "+committed", ""},
        {"both sp.txt", "modified", true, true, "MM both sp.txt", "+staged", "+unstaged"},
    };
}

// The repository at `repo` (made already, on branch "main") with the changes
// of changed_names() and nothing else.
inline void make_changed_names(const std::filesystem::path& repo) {
    for (const char* name : {"mod-\xc3\xbcn\xc3\xaf.txt", "mod-sp ace.txt", "back\\slash.txt", "line\nfeed.txt",
                             " edge sp.txt ", "del-tab\tname.txt", "del-sp ace.txt", "old name.txt", "both sp.txt"})
        write_file(repo / name, "committed\n");
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", "names"});
    for (const char* name :
         {"mod-\xc3\xbcn\xc3\xaf.txt", "mod-sp ace.txt", "back\\slash.txt", "line\nfeed.txt", " edge sp.txt "})
        write_file(repo / name, "committed\nchanged\n");
    std::filesystem::remove(repo / "del-tab\tname.txt");
    std::filesystem::remove(repo / "del-sp ace.txt");
    write_file(repo / "new-sp ace.txt", "fresh\n");
    write_file(repo / "new-\xc3\xbcn\xc3\xaf \"q\".txt", "fresh\n");
    run_git(repo, {"mv", "old name.txt", "new name.txt"});
    write_file(repo / "both sp.txt", "committed\nstaged\n");
    run_git(repo, {"add", "both sp.txt"});
    write_file(repo / "both sp.txt", "committed\nstaged\nunstaged\n");
}

// The entry of a view's `files` listed under `name`'s path, with its status
// checked; none (and a failure) unless it is listed exactly once.
inline const nlohmann::json* listed_once(const nlohmann::json& files, const ChangedName& name) {
    const auto named = [&](const nlohmann::json& file) { return file.at("path") == name.path; };
    if (std::count_if(files.begin(), files.end(), named) != 1) {
        ADD_FAILURE() << "not listed once: " << files.dump(1);
        return nullptr;
    }
    const nlohmann::json& file = *std::find_if(files.begin(), files.end(), named);
    EXPECT_EQ(file.at("status"), name.status);
    EXPECT_EQ(file.at("staged"), name.staged);
    EXPECT_EQ(file.at("unstaged"), name.unstaged);
    return &file;
}

// The staged and unstaged patches a view gave for `name`.
inline void expect_patches_of(const ChangedName& name, const std::string& staged, const std::string& unstaged) {
    for (const auto& [text, line] : {std::pair{staged, name.staged_patch_line}, std::pair{unstaged, name.unstaged_patch_line}}) {
        if (line.empty()) EXPECT_EQ(text, "");
        else EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << text;
    }
}

} // namespace tovalo::testing
