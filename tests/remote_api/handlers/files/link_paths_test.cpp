// A tracked folder or file of a known project replaced by a link that leaves
// the places a phone reads: every phone call that takes a path through it,
// and a chat load's deleted text below it, answers alike, byte for byte,
// whether the link leads to an existing place, a missing one, one the
// desktop may not enter, or the file system's root.
#include "files_fixture.hpp"

#include "remote_api/handlers/run/dispatch.hpp"
#include "support/deletion_loaders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class RemoteLinkPaths : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        dispatchers_->run = &run::dispatch;
        tovalo::testing::serve_as_agents(*app_, loaders_);
    }

    // Every phone call that takes one of `paths` (the first names the link
    // itself), and the load of a session whose agent deleted the tracked
    // `deleted`, as text.
    std::vector<std::pair<std::string, std::string>> answers(const std::vector<std::string>& paths,
                                                             const std::string& deleted) {
        const std::string project = project_.string();
        std::vector<std::pair<std::string, json>> calls;
        for (const std::string& path : paths) {
            const std::string absolute = (project_ / path).string();
            for (const bool flag : {false, true}) {
                calls.push_back({"files.readContent",
                                 {{"projectDirectory", project}, {"path", path}, {"allowExternalFile", flag}}});
                calls.push_back({"files.readContent",
                                 {{"projectDirectory", project}, {"path", absolute}, {"allowExternalFile", flag}}});
                calls.push_back({"files.readBinary",
                                 {{"projectDirectory", project},
                                  {"path", path},
                                  {"offset", 0},
                                  {"mimeType", "image/png"},
                                  {"allowExternalMedia", flag}}});
                calls.push_back({"files.getPreviewMetadata",
                                 {{"projectDirectory", project},
                                  {"path", path},
                                  {"mimeType", "image/png"},
                                  {"allowExternalMedia", flag}}});
                calls.push_back({"files.readMediaRendition",
                                 {{"projectDirectory", project},
                                  {"path", path},
                                  {"purpose", "thumbnail"},
                                  {"mimeType", "image/png"},
                                  {"contentVersion", "v"},
                                  {"allowExternalMedia", flag},
                                  {"offset", 0}}});
                calls.push_back({"files.prepareMediaStream",
                                 {{"projectDirectory", project},
                                  {"path", path},
                                  {"mimeType", "video/mp4"},
                                  {"allowExternalMedia", flag},
                                  {"targetPlatform", "ios"}}});
            }
            calls.push_back({"files.listDirectory", {{"path", absolute}}});
            calls.push_back({"files.listFolders", {{"path", absolute}}});
            calls.push_back({"files.listFolders", {{"path", path}, {"projectDirectory", project}}});
            calls.push_back({"files.listDirectoryTree", {{"projectDirectory", project}, {"path", path}}});
            calls.push_back({"files.listDirectoryTree", {{"projectDirectory", project}, {"path", absolute}}});
            calls.push_back({"files.openHtmlPreview",
                             {{"previewId", "5b0c3c1e-0a1d-4c7e-9f3a-2e6d8b4a1c7f"},
                              {"path", path},
                              {"projectDirectory", project}}});
            calls.push_back({"files.getGitFileDiffPatch", {{"projectDirectory", project}, {"path", path}}});
        }
        exec("DELETE FROM sessions WHERE id = 'deleting'", {});
        store_session("deleting", project_);
        loaders_->script("deleting", project, {deleted});
        calls.push_back({"run.chatLoad", {{"appSessionId", "deleting"}, {"projectDirectory", project}, {"pageSize", 5}}});
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [method, params] : calls) out.emplace_back(method + " " + params.dump(), ask(method, params).dump());
        return out;
    }

    std::shared_ptr<tovalo::testing::DeletionLoaders> loaders_ = std::make_shared<tovalo::testing::DeletionLoaders>();
};

TEST_F(RemoteLinkPaths, APathThroughALinkThatLeavesThePlacesAnswersAlikeWhateverItLeadsTo) {
    // As a user the desktop is: a folder it may not enter is one for it too.
    unprivileged([&] {
        write_file(project_ / "sub" / "deep.txt", "committed deep\n");
        write_file(project_ / "f.txt", "committed f\n");
        init_repository(project_);
        commit_all(project_);
        const fs::path locked = outside_ / "locked";
        for (const fs::path& folder : {outside_ / "dir", locked}) {
            write_file(folder / "deep.txt", "outside deep\n");
            write_file(folder / "file.txt", "outside file\n");
        }
        ::chmod(locked.c_str(), 0);
        const struct {
            std::string name;
            std::vector<std::string> paths;
            std::string deleted;
            std::vector<fs::path> targets;
        } cases[] = {
            {"sub",
             {"sub", "sub/deep.txt", "sub/missing.txt", "sub/../f.txt"},
             "sub/deep.txt",
             {outside_ / "dir", outside_ / "missing", locked, "/"}},
            {"f.txt",
             {"f.txt", "f.txt/x"},
             "f.txt",
             {outside_ / "dir" / "file.txt", outside_ / "missing.txt", locked / "file.txt", "/"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            link(c.name, c.targets.front());
            const auto first = answers(c.paths, c.deleted);
            for (const auto& [call, answer] : first) {
                for (std::string_view told : {"outside deep", "outside file", "elsewhere", "locked"})
                    EXPECT_EQ(answer.find(told), std::string::npos) << call << answer;
                if (call.starts_with("run.chatLoad")) {
                    // The row is there, without the text it had.
                    EXPECT_NE(answer.find(c.deleted), std::string::npos) << answer;
                    EXPECT_EQ(answer.find("committed"), std::string::npos) << answer;
                } else if (!call.starts_with("files.prepareMediaStream") && !call.starts_with("files.readMediaRendition") &&
                           !(call.starts_with("files.getGitFileDiffPatch") && call.find("..") != std::string::npos)) {
                    // A patch refuses ".." by its text, in its own words.
                    EXPECT_NE(answer.find(kOutside), std::string::npos) << call << answer;
                }
            }
            for (const auto& target : c.targets) {
                SCOPED_TRACE(target.string());
                link(c.name, target);
                const auto now = answers(c.paths, c.deleted);
                ASSERT_EQ(now.size(), first.size());
                for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].second, first[i].second) << now[i].first;
            }
            fs::remove(project_ / c.name);
            git(project_, {"checkout", "--", c.name});
        }
        // A link to the root leaves the project, even on the way back to it.
        link("x", "/");
        for (const std::string& path : std::vector<std::string>{"x", "x/etc/hostname",
                                                               "x/" + (project_ / "f.txt").relative_path().string(),
                                                               "x/" + outside_.relative_path().string() + "/dir/deep.txt",
                                                               "x/" + locked.relative_path().string() + "/deep.txt"})
            EXPECT_EQ(read_content(path), refusal(-32602, kOutside)) << path;
        ::chmod(locked.c_str(), 0700);
    });
}

// A path that walks into a place no phone reads and back out again tells
// nothing of what that place holds: it is refused there, before anything in
// it is looked at, whatever name follows.
TEST_F(RemoteLinkPaths, APathThroughAnExcludedFolderAndBackAnswersAlikeWhateverItHolds) {
    fs::create_directories(home_ / ".ssh" / "keys.d");
    write_file(home_ / ".ssh" / "id_ed25519", "secret\n");
    const std::string ssh = (home_ / ".ssh").string();
    for (const std::string& method : {"files.listDirectory", "files.listFolders"}) {
        const json there = ask(method, {{"path", ssh + "/keys.d/../.."}});
        EXPECT_EQ(there, refusal(-32602, kOutside)) << method << there.dump();
        for (const std::string& name : {"missing", "id_ed25519", "keys.d/.."})
            EXPECT_EQ(ask(method, {{"path", ssh + "/" + name + "/../.."}}), there) << method << name;
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
