// Browsing the desktop's folders: one level, directories first and by
// lower-cased name, a link shown as a link, inside the home folder and the
// known projects only.
#include "files_fixture.hpp"


namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteBrowsing = FilesNamespaceTest;

std::vector<std::string> names(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("name"));
    return out;
}

TEST_F(RemoteBrowsing, ADirectoryListsDirectoriesFirstThenFilesByLowerCasedName) {
    const fs::path docs = home_ / "Documents";
    for (std::string_view d : {"b_dir", "a_dir", ".hidden"}) fs::create_directories(docs / d);
    // These five bytes are the size expected below. They are plain digits in every file, so a file
    // reported as binary is judged by its name.
    for (std::string_view f : {"B.TXT", "A.txt", "Photo.JPG", "Makefile", "notes.MD", "Ärger.txt", "zeta.rs"})
        write_file(docs / f, "12345");
    // Links sort among the files by their own names, even when the target is a folder.
    fs::create_directory_symlink(docs / "a_dir", docs / "link_dir");
    fs::create_symlink(docs / "gone", docs / "broken");

    // A path may start with ~ or be relative to the home folder, and blanks around it are dropped,
    // so all three name the same folder.
    for (std::string_view path : {"~/Documents", "Documents", "  Documents  "}) {
        const json listed = ask("files.listDirectory", {{"path", path}});
        EXPECT_EQ(listed["currentPath"], docs.string()) << path;
        EXPECT_EQ(listed["parentPath"], home_.string());
        // Case is ignored in the order: broken comes before Makefile, though a plain byte order
        // would put M before b. Ärger.txt is last because the first byte of Ä in UTF-8, C3, is
        // above z.
        EXPECT_EQ(names(listed["entries"]), (std::vector<std::string>{".hidden", "a_dir", "b_dir", "A.txt", "B.TXT",
                                                                      "broken", "link_dir", "Makefile", "notes.MD",
                                                                      "Photo.JPG", "zeta.rs", "Ärger.txt"}))
            << path;
    }
    const json entries = ask("files.listDirectory", {{"path", docs.string()}})["entries"];
    const auto entry = [&](std::string_view name) {
        for (const auto& e : entries)
            if (e["name"] == name) return e;
        return json();
    };
    // A link to a folder and one that leads nowhere are both links: what
    // they lead to is not looked at.
    for (std::string_view name : {"link_dir", "broken"}) {
        const json link = entry(name);
        EXPECT_EQ(link["isDirectory"], false) << name;
        EXPECT_EQ(link["size"], nullptr) << name;
        EXPECT_EQ(link["isBinary"], false) << name;
        EXPECT_EQ(link["fileType"], "file") << name;
        EXPECT_EQ(link["path"], (docs / name).string());
    }
    const json photo = entry("Photo.JPG");
    EXPECT_EQ(photo["size"], 5);
    // Upper-case extensions are recognised: .JPG is binary here and .MD below is markdown. A name
    // without an extension, such as Makefile, is a plain "file".
    EXPECT_EQ(photo["isBinary"], true);
    EXPECT_EQ(photo["fileType"], "binary");
    EXPECT_TRUE(photo["modified"].is_number_integer());
    EXPECT_EQ(entry("Makefile")["fileType"], "file");
    EXPECT_EQ(entry("notes.MD")["fileType"], "markdown");
    EXPECT_EQ(entry("zeta.rs")["fileType"], "rust");
    EXPECT_EQ(entry("A.txt")["isBinary"], false);

    // The folders keep the same order, but files and links are left out, link_dir included, and a
    // row holds just name and path.
    const json folders = ask("files.listFolders", {{"path", docs.string()}});
    EXPECT_EQ(names(folders["folders"]), (std::vector<std::string>{".hidden", "a_dir", "b_dir"}));
    EXPECT_EQ(folders["folders"][1], json({{"name", "a_dir"}, {"path", (docs / "a_dir").string()}}));
    EXPECT_EQ(ask("files.listDirectory", {{"path", (docs / "a_dir").string()}})["entries"], json::array());
    EXPECT_EQ(ask("files.listFolders", {{"path", (docs / "a_dir").string()}})["folders"], json::array());
}

TEST_F(RemoteBrowsing, FoldersAreRelativeToTheProjectWhenOneIsGiven) {
    fs::create_directories(project_ / "src" / "lib");
    // src is looked up below the project here, not below home. A blank projectDirectory is refused
    // rather than taken as not given.
    const json listed = ask("files.listFolders", {{"path", "src"}, {"projectDirectory", project_.string()}});
    EXPECT_EQ(listed["currentPath"], (project_ / "src").string());
    EXPECT_EQ(listed["folders"], json::array({{{"name", "lib"}, {"path", (project_ / "src" / "lib").string()}}}));
    EXPECT_EQ(ask("files.listFolders", {{"path", "src"}, {"projectDirectory", "  "}}),
              refusal(-32602, "Missing param: projectDirectory"));
}

TEST_F(RemoteBrowsing, BrowsingStopsAtTheHomeFolderAndTheKnownProjects) {
    const fs::path project_elsewhere = outside_ / "srv-app";
    fs::create_directories(project_elsewhere / "src");
    fs::create_directories(outside_ / "private");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(dirs().data / "pasted-images");
    write_file(home_ / "file.txt", "x");
    // Being known is what sets this folder apart from private beside it: both lie outside home.
    know(project_elsewhere);

    // Lying under home is not enough: .ssh is refused. The data folder is refused as well, while
    // pasted-images inside it may be listed. A file or a missing path inside home gets an error of
    // its own instead of kOutside.
    const struct {
        std::string path;
        json expected;  // the listed path, or an error
    } cases[] = {
        {"  " + (project_elsewhere / "src").string() + " ", (project_elsewhere / "src").string()},
        {(outside_ / "private").string(), refusal(-32602, kOutside)},
        {outside_.string(), refusal(-32602, kOutside)},
        {"/", refusal(-32602, kOutside)},
        {"..", refusal(-32602, kOutside)},
        {"~/.ssh", refusal(-32602, kOutside)},
        {dirs().data.string(), refusal(-32602, kOutside)},
        {(dirs().data / "pasted-images").string(), (dirs().data / "pasted-images").string()},
        {"file.txt", refusal(-32602, "Path is not a directory")},
        {"missing", refusal(-32602, "This file is not on the desktop now.")},
        {" ", refusal(-32602, "Missing param: path")},
    };
    for (const auto& c : cases) {
        for (std::string_view method : {"files.listDirectory", "files.listFolders"}) {
            const json answer = ask(std::string(method), {{"path", c.path}});
            // A listing is compared by its currentPath alone, an error as a whole, so that its
            // code and text both count.
            EXPECT_EQ(answer.contains("currentPath") ? answer["currentPath"] : answer, c.expected) << method << " " << c.path;
        }
    }
}

TEST_F(RemoteBrowsing, ADirectoryThatCannotBeOpenedIsAnInternalFailure) {
    // Root may read a folder whatever its mode, so the check has to run without those rights.
    unprivileged([&] {
        const fs::path closed = home_ / "closed";
        fs::create_directories(closed);
        // Execute without read lets the path be resolved but not listed, so the failure comes from
        // opening the folder.
        fs::permissions(closed, fs::perms::owner_exec);
        EXPECT_EQ(ask("files.listDirectory", {{"path", closed.string()}}), refusal(-32603, "Permission denied"));
        EXPECT_EQ(ask("files.listFolders", {{"path", closed.string()}}), refusal(-32603, "Permission denied"));
        // The rights are given back so that the folder can be opened again when the tree is
        // removed.
        fs::permissions(closed, fs::perms::owner_all);
    });
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
