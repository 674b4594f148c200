// What a phone's Git views tell of files outside the repository they run on:
// nothing. A file of the Git folder made a link to a place outside (a key in
// ~/.ssh), or a file a setting includes, answers the same whether that place
// exists or not; and a Git folder or work tree swapped for a link once the
// repository is admitted shows nothing of where the link leads.
#include "files_fixture.hpp"

#include "platform/process/landlock.hpp"
#include "utils/seams/step_hook.hpp"

#include <functional>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class RemoteGitOutsideFiles : public FilesNamespaceTest {
protected:
    // The project's repository: tracked.txt and gone.txt committed, then
    // tracked.txt changed, gone.txt deleted and new.txt made. Made by git
    // once, outside every known project; each case's is a copy of it.
    void make_repository(const fs::path& project) {
        const fs::path made = root_ / "repository";
        if (!fs::exists(made)) {
            write_file(made / "tracked.txt", "one\n");
            write_file(made / "gone.txt", "committed text\n");
            init_repository(made);
            commit_all(made);
            git(made, {"pack-refs", "--all"});
            write_file(made / "tracked.txt", "one\ntwo\n");
            fs::remove(made / "gone.txt");
            write_file(made / "new.txt", "untracked\n");
        }
        fs::remove_all(project);
        fs::create_directories(project.parent_path());
        fs::copy(made, project, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // Every Git view a phone reaches on `project`, each answer as text.
    std::string every_view(const fs::path& project) {
        const std::string dir = project.string();
        std::string answers;
        for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                 {"files.getGitDiffDetail", {{"projectDirectory", dir}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "."}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "tracked.txt"}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "gone.txt"}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "new.txt"}}},
                 {"files.listTree", {{"projectDirectory", dir}}},
                 {"files.listDirectoryTree", {{"projectDirectory", dir}, {"path", "."}, {"includeLineCounts", true}}},
                 {"files.listWorkspaces", {{"projectDirectory", dir}}}})
            answers += method + " " + params.dump() + ": " + ask(method, params).dump() + "\n";
        return answers;
    }

    // For each file of the Git folder that may lead out, made to lead to a
    // key in ~/.ssh: every view answers the same with the key there and gone.
    void expect_the_same_answers_whether_an_outside_file_exists() {
        const fs::path key = home_ / ".ssh" / "id_ed25519";
        const fs::path project = home_ / "work" / "linked";
        know(project);
        const auto link = [&](const std::string& name) {
            return [&, name](const fs::path& git_dir) {
                fs::remove(git_dir / name);
                fs::create_directories((git_dir / name).parent_path());
                fs::create_symlink(key, git_dir / name);
            };
        };
        const struct {
            std::string name;
            std::function<void(const fs::path& git_dir)> plant;
        } cases[] = {
            {"index", link("index")},
            {"info/exclude", link("info/exclude")},
            {"packed-refs", link("packed-refs")},
            {"HEAD", link("HEAD")},
            {"config", link("config")},
            {"a file an include.path names",
             [&](const fs::path& git_dir) {
                 tovalo::testing::run_git(git_dir.parent_path(), {"config", "include.path", "extra.config"});
                 link("extra.config")(git_dir);
             }},
            {"an include.path naming the outside file",
             [&](const fs::path& git_dir) {
                 tovalo::testing::run_git(git_dir.parent_path(), {"config", "include.path", key.string()});
             }},
        };
        for (const auto& each : cases) {
            make_repository(project);
            each.plant(project / ".git");
            write_file(key, "canary-private-key\n");
            const std::string existing = every_view(project);
            fs::remove(key);
            const std::string missing = every_view(project);
            EXPECT_EQ(existing, missing) << each.name;
            EXPECT_EQ(existing.find("canary"), std::string::npos) << each.name << ":\n" << existing;
        }
    }
};

TEST_F(RemoteGitOutsideFiles, AGitFilesLinkToAnOutsideFileAnswersAsOneToNoFile) {
    expect_the_same_answers_whether_an_outside_file_exists();
}

TEST_F(RemoteGitOutsideFiles, AGitFilesLinkToAnOutsideFileAnswersAsOneToNoFileAsAnOrdinaryUser) {
    unprivileged([&] { expect_the_same_answers_whether_an_outside_file_exists(); });
}

TEST_F(RemoteGitOutsideFiles, APlaceSwappedForALinkAfterItsAdmissionShowsNothingOfWhereItLeads) {
    // A repository in a place no phone may see, a keyring committed in it.
    const fs::path keyrings = home_ / ".local" / "share" / "keyrings";
    write_file(keyrings / "login.keyring", "canary-keyring\n");
    init_repository(keyrings);
    commit_all(keyrings);
    const fs::path project = home_ / "work" / "swapped";
    know(project);
    const struct {
        std::string name;
        fs::path swapped;
        fs::path leads_to;
    } cases[] = {
        {"the Git folder", project / ".git", keyrings / ".git"},
        {"the work tree", project, keyrings},
    };
    for (const bool own_mounts : {true, false}) {
        std::optional<platform::process::ScopedNoMountNamespaceForTests> without;
        if (!own_mounts) without.emplace();
        for (const auto& each : cases) {
            const std::string label = each.name + (own_mounts ? " (own mounts)" : " (Landlock alone)");
            make_repository(project);
            const fs::path aside = each.swapped.string() + "-aside";
            // Once the call has pinned the repository, the place becomes a
            // link to the keyrings' repository.
            utils::seams::ScopedStepHookForTests swap([&](std::string_view step) {
                if (step != "git view: repository pinned" || fs::is_symlink(each.swapped)) return;
                fs::rename(each.swapped, aside);
                fs::create_symlink(each.leads_to, each.swapped);
            });
            for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                     {"files.getGitDiffDetail", {{"projectDirectory", project.string()}}},
                     {"files.getGitFileDiffPatch", {{"projectDirectory", project.string()}, {"path", "."}}},
                     {"files.getGitFileDiffPatch",
                      {{"projectDirectory", project.string()}, {"path", "login.keyring"}}}}) {
                const std::string answer = ask(method, params).dump();
                EXPECT_EQ(answer.find("canary"), std::string::npos) << label << " " << method << ": " << answer;
                const bool swapped = fs::is_symlink(each.swapped);
                EXPECT_TRUE(swapped) << label << " " << method << ": the swap was not made";
                if (!swapped) continue;
                fs::remove(each.swapped);
                fs::rename(aside, each.swapped);
            }
        }
    }
}

TEST_F(RemoteGitOutsideFiles, WithoutOwnMountsTheViewsStillAnswer) {
    platform::process::ScopedNoMountNamespaceForTests without;
    make_repository(project_);
    const std::string answers = every_view(project_);
    EXPECT_NE(answers.find("+two"), std::string::npos) << answers;
    EXPECT_NE(answers.find("-committed text"), std::string::npos) << answers;
    EXPECT_NE(answers.find("+untracked"), std::string::npos) << answers;
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
