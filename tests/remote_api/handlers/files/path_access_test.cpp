// Which paths a remote read may choose and which it is refused: the "~" forms,
// the desktop rule's refusals, the escapes out of the project and into the
// user's secrets, and the folders the opt-in flag opens.
#include "files_fixture.hpp"

#include "remote_api/handlers/files/path_access.hpp"

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemotePathAccess = FilesNamespaceTest;

// Wraps the expected text as a JSON string, so it can be compared directly with the "content"
// field of an answer. An answer without that field then fails the comparison.
json content_of(std::string_view text) { return json(std::string(text)); }

// The project lies at ~/work/app, beneath the home folder, so one file can be asked for both by a
// "~" form and by a path relative to the project. The expansion is first checked on its own and
// then through the remote methods.
TEST_F(RemotePathAccess, HomeFormsExpandOnlyWithATildeAndASeparator) {
    write_file(home_ / "notes" / "a.txt", "home note");
    // The literal holds a single backslash, which on a POSIX system is an ordinary character of a
    // file name. This creates one file directly in the project, not a folder named notes.
    write_file(project_ / "notes\\a.txt", "one name with a backslash");
    write_file(project_ / "~alice" / "x", "a folder named ~alice");
    const fs::path app_file = project_ / "a.txt";
    write_file(app_file, "in the project");
    know(home_ / "notes");

    EXPECT_EQ(expand_home_directory_shortcut("~"), home_);
    EXPECT_EQ(expand_home_directory_shortcut(" ~/ "), home_);
    // The text is ~//notes\\a.txt/ once the escapes are read. After the tilde both slashes and
    // backslashes separate, doubled ones count once and the trailing one is dropped. Paths compare
    // element by element, so a trailing separator left in the result would fail here.
    EXPECT_EQ(expand_home_directory_shortcut("~//notes\\\\a.txt/"), home_ / "notes" / "a.txt");
    // No expansion is answered as nullopt, not as the unchanged text: here a name follows the
    // tilde directly, the tilde is not first, or there is no text at all.
    for (std::string_view text : {"~alice/x", "x/~", "/home/~", ""}) EXPECT_EQ(expand_home_directory_shortcut(text), std::nullopt) << text;

    // "~" forms reach the project's files as well as its own paths do.
    EXPECT_EQ(read_content("~/work/app/a.txt")["content"], content_of("in the project"));
    // Without a leading "~" the backslash stays part of the name. Were it taken for a separator,
    // the read would look for a.txt in a folder notes that the project does not have.
    EXPECT_EQ(read_content("notes\\a.txt")["content"], content_of("one name with a backslash"));
    EXPECT_EQ(read_content("~alice/x")["content"], content_of("a folder named ~alice"));
    EXPECT_EQ(ask("files.listDirectory", {{"path", "~"}})["currentPath"], home_.string());
    EXPECT_EQ(ask("files.listDirectory", {{"path", "~/"}})["currentPath"], home_.string());
    // The path is ~\notes, so a backslash right after the tilde serves as the separator, unlike in
    // the project path read above.
    EXPECT_EQ(ask("files.listFolders", {{"path", "~\\notes"}, {"projectDirectory", project_.string()}})["currentPath"],
              (home_ / "notes").string());
}

// Each refusal carries its own text, so the checks tell a missing file, a file used as a folder
// and a way out of the project apart. The src folder has to exist for the ".." that passes through
// it to resolve.
TEST_F(RemotePathAccess, TheDesktopRuleNamesWhyAPathCannotBeResolved) {
    write_file(project_ / "README.md", "readme");
    fs::create_directories(project_ / "src");
    EXPECT_EQ(read_content("missing.txt"), refusal(-32602, "This file is not on the desktop now."));
    EXPECT_EQ(read_content("README.md/x"), refusal(-32602, "The desktop cannot read this path: Not a directory"));
    EXPECT_EQ(read_content("src/../README.md")["content"], content_of("readme"));
    // Out of the project and back in by name is out of it on the way.
    EXPECT_EQ(read_content("../app/README.md"), refusal(-32602, kOutside));
    // Every component must exist on the way, as the system resolves it.
    EXPECT_EQ(read_content("gone/../README.md"), refusal(-32602, "This file is not on the desktop now."));
    // Shortening this path by its text alone would give the project folder. Resolved step by step
    // it fails, because README.md is a file and has no parent entry to step through.
    EXPECT_EQ(read_content("README.md/.."), refusal(-32602, "The desktop cannot read this path: Not a directory"));
}

TEST_F(RemotePathAccess, AFolderTheDesktopMayNotEnterIsNamedAsSuch) {
    // Mode bits do not hold root back, so with root's rights the read below would succeed and the
    // expected refusal would never come.
    unprivileged([&] {
        const fs::path locked = project_ / "locked";
        write_file(locked / "x.txt", "secret");
        // The file is written first: once the folder has no permissions, nothing can be created in
        // it.
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(read_content("locked/x.txt"), refusal(-32602, "The desktop has no permission to read this path."));
        // Permissions are given back because a folder that cannot be listed or entered cannot be
        // emptied and deleted either.
        fs::permissions(locked, fs::perms::owner_all);
    });
}

// The files are really written before they are asked for, so a refusal cannot be put down to a
// missing target. For example "../x" leads to ~/work/x, which exists next to the project.
TEST_F(RemotePathAccess, EscapesOutOfTheProjectAndIntoSecretsAreRefused) {
    write_file(home_ / "work" / "x", "next to the project");
    write_file(outside_ / "notes.txt", "outside");
    write_file(home_ / ".ssh" / "id_ed25519", "key");
    write_file(home_ / ".claude" / ".credentials.json", "claude");
    write_file(home_ / "claude-config" / ".credentials.json", "claude main folder");
    write_file(home_ / ".codex" / "auth.json", "codex");
    write_file(dirs().data / "codex" / "profile" / "auth.json", "codex profile");
    write_file(dirs().data / "claude" / "accounts" / "a" / ".credentials.json", "claude account");
    write_file(dirs().data / "device_link_session.json", "relay");
    write_file(dirs().data / "auth_session.json", "tokens");
    write_file(dirs().config / "settings.json", "config");
    write_file(root_ / "sys" / ("app.tovalo-" + std::to_string(::getuid())) / "temp" / "t.txt", "temp");
    fs::create_symlink(outside_ / "notes.txt", project_ / "link-out.txt");
    write_file(project_ / "inside.txt", "inside");
    fs::create_symlink(project_ / "inside.txt", outside_ / "link-in.txt");

    const std::string hostname(kOutside);
    // Each row is a path as a client would send it and the refusal it must get. The text is the
    // same for a neighbour of the project, a credential file and a link leading out, so the answer
    // does not tell which of them was hit.
    const struct {
        std::string path;
        std::string refused;
    } escapes[] = {
        {"../x", std::string(kOutside)},
        {(outside_ / "notes.txt").string(), std::string(kOutside)},
        {"/etc/hostname", hostname},
        {"~/.ssh/id_ed25519", std::string(kOutside)},
        {"~/.claude/.credentials.json", std::string(kOutside)},
        {"~/claude-config/.credentials.json", std::string(kOutside)},
        {"~/.codex/auth.json", std::string(kOutside)},
        {(dirs().data / "codex" / "profile" / "auth.json").string(), std::string(kOutside)},
        {(dirs().data / "claude" / "accounts" / "a" / ".credentials.json").string(), std::string(kOutside)},
        {(dirs().data / "device_link_session.json").string(), std::string(kOutside)},
        {(dirs().data / "auth_session.json").string(), std::string(kOutside)},
        {(dirs().config / "settings.json").string(), std::string(kOutside)},
        {(root_ / "sys" / ("app.tovalo-" + std::to_string(::getuid())) / "temp" / "t.txt").string(), std::string(kOutside)},
        {"link-out.txt", std::string(kOutside)},
    };
    // The opt-in goes by a different name in each method, allowExternalFile for text and
    // allowExternalMedia for binary reads. Both values must give the same refusal for every row.
    for (const bool flag : {false, true}) {
        for (const auto& e : escapes) {
            EXPECT_EQ(read_content(e.path, {{"allowExternalFile", flag}}), refusal(-32602, e.refused)) << e.path << " " << flag;
            EXPECT_EQ(ask("files.readBinary", {{"projectDirectory", project_.string()}, {"path", e.path}, {"offset", 0},
                                               {"allowExternalMedia", flag}}),
                      refusal(-32602, e.refused))
                << e.path << " " << flag;
        }
    }
    // A path outside the project by its text is refused without looking
    // there, a link into the project too; a link inside it reads what it
    // leads to when it stays in, not when it steps out and back.
    EXPECT_EQ(read_content((outside_ / "link-in.txt").string()), refusal(-32602, kOutside));
    // A relative link target is resolved from the folder that holds the link, so this one stays in
    // the project on every step.
    fs::create_symlink("inside.txt", project_ / "link-within.txt");
    EXPECT_EQ(read_content("link-within.txt")["content"], content_of("inside"));
    // The link ends at the same inside.txt as the one before, but its way goes up to ~/work and
    // back into app. The way counts, not only the end.
    fs::create_symlink("../app/inside.txt", project_ / "link-out-and-back.txt");
    EXPECT_EQ(read_content("link-out-and-back.txt"), refusal(-32602, kOutside));

    // A project whose folder holds the application's data or the bridge's
    // secret reaches none of those private files.
    write_file(root_ / "run" / "Tovalo" / "browser-bridge" / "ipc-secret", "secret");
    // An ordinary file in the same project as the bridge's secret. Reading it shows that the
    // folder is accepted as a project, so the refusal of ipc-secret is about that file.
    write_file(root_ / "run" / "notes.txt", "notes");
    know(home_ / "app");
    know(root_ / "run");
    know(home_ / ".config");
    for (const auto& file : {fs::path("Code/User/globalStorage/state.vscdb"), fs::path("Cursor/User/settings.json"),
                             fs::path("other/settings.json")})
        write_file(home_ / ".config" / file, "editor state");
    // Here the project changes with the row and the path is relative to it. The refused files lie
    // beneath their project, so containment alone would let them through; the admitted rows guard
    // against refusing the whole folder.
    const struct {
        fs::path project;
        std::string path;
        bool admitted;
    } private_files[] = {
        {home_ / "app", "data/device_link_session.json", false},
        {home_ / "app", "data/auth_session.json", false},
        {root_ / "run", "Tovalo/browser-bridge/ipc-secret", false},
        {root_ / "run", "notes.txt", true},
        // The editors' state on Linux, as in their macOS folders.
        {home_ / ".config", "Code/User/globalStorage/state.vscdb", false},
        {home_ / ".config", "Cursor/User/settings.json", false},
        {home_ / ".config", "other/settings.json", true},
    };
    // An admitted row only has to carry content, while a refused one must match the outside
    // refusal exactly, which also keeps the answer from naming the file as private.
    for (const auto& f : private_files) {
        const json answer = ask("files.readContent", {{"projectDirectory", f.project.string()}, {"path", f.path}});
        if (f.admitted) EXPECT_TRUE(answer.contains("content")) << f.path << " " << answer;
        else EXPECT_EQ(answer, refusal(-32602, kOutside)) << f.path;
    }
}

TEST_F(RemotePathAccess, WhetherAPathExistsIsToldOnlyWhereAClientMayRead) {
    // This folder exists while missing.txt beside it does not. Both must get the same answer, or a
    // client could learn what lies outside by comparing refusals.
    fs::create_directories(outside_ / "there");
    const std::string project = project_.string();
    // The last path climbs from ~/work/app to the parent of the home folder before going down
    // again, so it leaves both the project and the home folder.
    for (const std::string& path : {(outside_ / "missing.txt").string(), (outside_ / "there").string(),
                                   std::string("~/.ssh/missing"), std::string("/etc/tovalo-missing-file"),
                                   std::string("../../../elsewhere/missing.txt")}) {
        for (const bool flag : {false, true}) {
            EXPECT_EQ(read_content(path, {{"allowExternalFile", flag}}), refusal(-32602, kOutside)) << path;
            EXPECT_EQ(ask("files.readBinary",
                          {{"projectDirectory", project}, {"path", path}, {"offset", 0}, {"allowExternalMedia", flag}}),
                      refusal(-32602, kOutside))
                << path;
        }
        EXPECT_EQ(ask("files.openHtmlPreview", {{"previewId", "5b0c3c1e-0a1d-4c7e-9f3a-2e6d8b4a1c7f"},
                                                {"path", path},
                                                {"projectDirectory", project}}),
                  refusal(-32602, kOutside))
            << path;
        EXPECT_EQ(ask("files.listFolders", {{"path", path}, {"projectDirectory", project}}), refusal(-32602, kOutside))
            << path;
        // The "~" and "../" forms are relative paths to std::filesystem, so this check runs for
        // the three paths that start with a slash.
        if (fs::path(path).is_absolute())
            EXPECT_EQ(ask("files.listDirectoryTree", {{"projectDirectory", project}, {"path", path}}),
                      refusal(-32602, kOutside))
                << path;
    }
    // Inside the project the desktop rule still says why.
    EXPECT_EQ(read_content("missing.txt"), refusal(-32602, "This file is not on the desktop now."));
}

// Each file is asked for without the flag and then with it, so the flag is the only difference
// between the refusal and the content.
TEST_F(RemotePathAccess, TheFlagOpensOnlyTheFoldersChatRowsLinkTo) {
    const fs::path pasted = dirs().local_data / "pasted-images" / "s1" / "note.txt";
    const fs::path document = dirs().local_data / "agent-documents" / "s1" / "d1" / "index.html";
    const fs::path speech = dirs().cache / "agent-speech" / "a.txt";
    const fs::path browser = dirs().cache.parent_path() / "tovalo" / "browser-pages" / "page-1.md";
    // Every file holds its own name, so the content read back shows which of the four was reached.
    for (const auto& f : {pasted, document, speech, browser}) write_file(f, f.filename().string());
    write_file(home_ / "notes" / "a.txt", "home note");

    for (const auto& f : {pasted, document, speech, browser}) {
        EXPECT_EQ(read_content(f.string()), refusal(-32602, kOutside)) << f;
        EXPECT_EQ(read_content(f.string(), {{"allowExternalFile", true}})["content"], content_of(f.filename().string())) << f;
    }
    // Outside those folders the flag opens nothing.
    EXPECT_EQ(read_content("~/notes/a.txt", {{"allowExternalFile", true}}), refusal(-32602, kOutside));

    // An attachment is read by the path as written (its content version says
    // so), its containment judged where it leads: a link in the folder
    // pointing out is no attachment.
    fs::create_symlink(home_ / "notes" / "a.txt", pasted.parent_path() / "link.txt");
    // Joining with "." does not normalize, so the request really carries "/./". Both spellings
    // lead to the same bytes, yet their content versions must differ.
    const json dotted = read_content((pasted.parent_path() / "." / "note.txt").string(), {{"allowExternalFile", true}});
    const json plain = read_content(pasted.string(), {{"allowExternalFile", true}});
    EXPECT_EQ(dotted["content"], plain["content"]);
    EXPECT_NE(dotted["contentVersion"], plain["contentVersion"]);
    EXPECT_EQ(read_content((pasted.parent_path() / "link.txt").string(), {{"allowExternalFile", true}}),
              refusal(-32602, kOutside));
}

TEST_F(RemotePathAccess, OptInRulesChooseTheFormOfThePath) {
    write_file(project_ / "a.txt", "a");
    write_file(outside_ / "b.txt", "b");
    // "~" forms reach the project's files; the flag opens nothing outside the
    // shared folders.
    EXPECT_EQ(read_content("~/work/app/a.txt", {{"allowExternalFile", true}})["content"], content_of("a"));
    EXPECT_EQ(read_content((outside_ / "b.txt").string(), {{"allowExternalFile", true}}), refusal(-32602, kOutside));

    // A media read of an attachment goes on by the path as written only for
    // the attachment types, by where it leads otherwise.
    const fs::path pasted = dirs().local_data / "pasted-images" / "s" / "p.bin";
    write_file(pasted, "p");
    const fs::path dotted = pasted.parent_path() / "." / "p.bin";
    // Returns the content version of one binary read, or an empty string when the answer has none.
    // The check inside matters: two refused reads would both give an empty string, compare as
    // equal and satisfy the rows that expect no difference.
    const auto version = [&](const fs::path& path, std::optional<std::string_view> mime) {
        json params = {{"projectDirectory", project_.string()}, {"path", path.string()}, {"offset", 0},
                       {"allowExternalMedia", true}};
        // A row without a type leaves the parameter out altogether instead of sending an empty
        // one.
        if (mime) params["mimeType"] = std::string(*mime);
        const json answer = ask("files.readBinary", params);
        EXPECT_TRUE(answer.contains("contentVersion")) << answer;
        return answer.value("contentVersion", std::string());
    };
    // Pairs a declared type with whether it counts as an attachment type. The type is only what
    // the request claims: the file read is the same p.bin in every row.
    const struct {
        std::optional<std::string_view> mime;
        bool qualifies;
    } types[] = {{"image/heic", true},       {"video/quicktime", true}, {"audio/x-m4a", true},
                 {"application/pdf", true},  {"application/vnd.ms-excel", true},
                 {"text/plain", false},      {std::nullopt, false}};
    for (const auto& t : types)
        EXPECT_EQ(version(dotted, t.mime) != version(pasted, t.mime), t.qualifies) << t.mime.value_or("none");
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
