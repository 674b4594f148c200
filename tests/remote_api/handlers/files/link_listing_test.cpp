// A tracked folder or file of a known project replaced by a link: every
// listing a phone reaches answers it alike, byte for byte, whether the link
// leads to an existing folder, an existing file, a credential folder or
// nowhere; and what a phone call's admission builds does not grow with the
// number of known projects.
#include "files_fixture.hpp"

#include "remote_api/handlers/files/path_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class RemoteLinkListings : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        write_file(project_ / "sub" / "a.txt", "a\n");
        write_file(project_ / "f.txt", "f\n");
        write_file(project_ / "keep.txt", "keep\n");
        init_repository(project_);
        commit_all(project_);
        write_file(outside_ / "dir" / "a.txt", "outside\n");
        fs::create_directories(outside_ / "dir" / "inner");
        write_file(outside_ / "file.txt", "outside file\n");
        write_file(home_ / ".ssh" / "keys.d" / "id", "secret\n");
    }

    // Every listing a phone reaches that could name the link, as text.
    std::vector<std::pair<std::string, std::string>> listings(const std::string& name) {
        const std::string project = project_.string();
        const struct {
            std::string method;
            json params;
        } calls[] = {
            {"files.listTree", {{"projectDirectory", project}}},
            {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", ""}, {"includeLineCounts", true}}},
            {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", project}}},
            {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", name}, {"includeLineCounts", true}}},
            {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", (project_ / name).string()}}},
            {"files.listDirectory", {{"path", project}}},
            {"files.listFolders", {{"path", project}}},
            {"files.listFolders", {{"path", "."}, {"projectDirectory", project}}},
            {"files.listWorkspaces", {{"projectDirectory", project}}},
        };
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& c : calls) out.emplace_back(c.method + " " + c.params.dump(), ask(c.method, c.params).dump());
        return out;
    }
};

TEST_F(RemoteLinkListings, AFolderOrFileReplacedByALinkIsListedAlikeWhateverItLeadsTo) {
    const struct {
        std::string what;
        fs::path target;
    } targets[] = {
        {"an existing outside folder", outside_ / "dir"},
        {"an existing outside file", outside_ / "file.txt"},
        {"a missing place", outside_ / "missing"},
        {"a credential folder", home_ / ".ssh" / "keys.d"},
    };
    for (const std::string name : {"sub", "f.txt"}) {
        SCOPED_TRACE(name);
        link(name, targets[0].target);
        const auto first = listings(name);
        for (const auto& [call, answer] : first)
            for (std::string_view told : {"elsewhere", "keys.d", "outside file"})
                EXPECT_EQ(answer.find(told), std::string::npos) << call << answer;
        for (const auto& target : targets) {
            SCOPED_TRACE(target.what);
            link(name, target.target);
            const auto answers = listings(name);
            ASSERT_EQ(answers.size(), first.size());
            for (std::size_t i = 0; i < answers.size(); ++i)
                EXPECT_EQ(answers[i].second, first[i].second) << answers[i].first;
        }
        fs::remove(project_ / name);
        git(project_, {"checkout", "--", name});
    }
}

// Each listing and view builds the same exclusions whether the desktop knows
// one project or sixty: each known project's folder is judged by the one
// set its call made.
TEST_F(RemoteLinkListings, ACallBuildsTheSameExclusionsWhateverTheNumberOfKnownProjects) {
    const std::string project = project_.string();
    const struct {
        std::string method;
        json params;
    } calls[] = {
        {"files.listTree", {{"projectDirectory", project}}},
        {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", "sub"}}},
        {"files.listFolders", {{"path", "."}, {"projectDirectory", project}}},
        {"files.listDirectory", {{"path", project}}},
        {"files.getGitDiffDetail", {{"projectDirectory", project}}},
        {"files.listWorkspaces", {{"projectDirectory", project}}},
    };
    const auto builds = [&] {
        std::vector<std::uint64_t> counts;
        for (const auto& c : calls) {
            const auto before = remote_exclusions_built_for_tests();
            const json answer = ask(c.method, c.params);
            EXPECT_FALSE(answer.contains("code")) << c.method << ": " << answer;
            counts.push_back(remote_exclusions_built_for_tests() - before);
        }
        return counts;
    };
    const auto with_one = builds();
    for (int i = 0; i < 60; ++i) {
        const fs::path other = root_ / "others" / std::to_string(i);
        fs::create_directories(other);
        know(other);
    }
    EXPECT_EQ(builds(), with_one);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
