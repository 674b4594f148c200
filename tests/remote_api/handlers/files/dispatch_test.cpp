// Method names, params decoding and the project directory of the "files"
// namespace, each as a table of requests and answers through the remote API's entry.
#include "files_fixture.hpp"

#include <unistd.h>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using FilesDispatch = FilesNamespaceTest;

TEST_F(FilesDispatch, MethodsMatchWholeNamesAndDecodeTheirRecords) {
    const std::string project = project_.string();
    const struct {
        std::string method;
        json params;
        json expected;  // an error, or a member the result must have
    } cases[] = {
        {"files.ListTree", {{"projectDirectory", project}}, refusal(-32601, "Method not found: files.ListTree")},
        {" files.listTree", {{"projectDirectory", project}},
         refusal(-32601, "Method not found: Unsupported namespace ' files' in method ' files.listTree'. Supported "
                         "namespaces: session, run, files, system")},
        {"files.listTree ", {{"projectDirectory", project}}, refusal(-32601, "Method not found: files.listTree ")},
        {"files.readMediaRange", json::object(), refusal(-32602, "Invalid files.readMediaRange params: missing field `streamId`")},
        {"files.getPreviewMetadata", json::object(),
         refusal(-32602, "Invalid files.getPreviewMetadata params: missing field `projectDirectory`")},
        {"files.listTree", nullptr,
         refusal(-32602, "Invalid files.listTree params: invalid type: null, expected struct ProjectDirectoryRpcParams")},
        {"files.listTree", {{"projectDir", project}},
         refusal(-32602, "Invalid files.listTree params: unknown field `projectDir`, expected `projectDirectory`")},
        {"files.listTree", json::object(), refusal(-32602, "Invalid files.listTree params: missing field `projectDirectory`")},
        {"files.listTree", json::array(),
         refusal(-32602, "Invalid files.listTree params: invalid length 0, expected struct ProjectDirectoryRpcParams with 1 element")},
        {"files.listTree", json::array({project, project}),
         refusal(-32602, "Invalid files.listTree params: invalid length 2, expected fewer elements in array")},
        {"files.listTree", json::array({project}), "entries"},
        {"files.listTree", {{"projectDirectory", nullptr}},
         refusal(-32602, "Invalid files.listTree params: invalid type: null, expected a string")},
        {"files.listFolders", {{"path", "."}, {"projectDirectory", nullptr}}, "folders"},
        {"files.listFolders", {{"path", "~"}}, "folders"},
        {"files.listFolders", json::array({"~"}),
         refusal(-32602, "Invalid files.listFolders params: invalid length 1, expected struct FolderPathRpcParams with 2 elements")},
        {"files.listFolders", {{"path", "~"}, {"recursive", true}},
         refusal(-32602, "Invalid files.listFolders params: unknown field `recursive`, expected `path` or `projectDirectory`")},
        {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", ""}, {"includeLineCount", true}},
         refusal(-32602, "Invalid files.listDirectoryTree params: unknown field `includeLineCount`, expected one of "
                         "`projectDirectory`, `path`, `includeLineCounts`")},
        {"files.readContent", json::array({project, "a.txt"}),
         refusal(-32602, "Invalid files.readContent params: invalid length 2, expected struct FileReadContentRpcParams with 4 elements")},
        {"files.readBinary", {{"projectDirectory", project}, {"path", "a.txt"}, {"offset", -1}},
         refusal(-32602, "Invalid files.readBinary params: invalid value: integer `-1`, expected u64")},
        {"files.getGitFileDiffPatch", {{"projectDirectory", project}, {"path", "a"}, {"maxBytes", "1"}},
         refusal(-32602, "Invalid files.getGitFileDiffPatch params: invalid type: string \"1\", expected u64")},
    };
    for (const auto& c : cases) {
        const json answer = ask(c.method, c.params);
        if (c.expected.is_string()) EXPECT_TRUE(answer.contains(c.expected.get<std::string>())) << c.method << " " << answer;
        else EXPECT_EQ(answer, c.expected) << c.method << " " << c.params;
    }
}

TEST_F(FilesDispatch, TheHomeDirectoryIsAnsweredWhateverTheParams) {
    for (const json& params : {json(nullptr), json::object(), json{{"unknown", 1}}, json::array({1, 2})})
        EXPECT_EQ(ask("files.getHomeDirectory", params), json({{"homeDirectory", home_.string()}})) << params;
}

TEST_F(FilesDispatch, ProjectDirectoriesMustBeKnownAndNeverTheHomeOrItsAncestors) {
    const fs::path known_by_history = outside_ / "remembered";
    const fs::path unknown = outside_ / "stranger";
    const fs::path file = project_ / "README.md";
    const fs::path link = outside_ / "link-to-app";
    for (const auto& d : {known_by_history, unknown, home_ / ".ssh", dirs().data}) fs::create_directories(d);
    write_file(file, "hello");
    fs::create_directory_symlink(project_, link);
    // A client can make any folder known; these stay refused whatever names them.
    for (const auto& d : {fs::path("/"), home_, home_.parent_path(), home_ / ".ssh", dirs().data}) know(d);
    remember({known_by_history.string(), home_.string(), "/"});

    const auto first_folder = [](const json& answer) { return answer.contains("currentPath") ? json(answer["currentPath"]) : answer; };
    const struct {
        std::string project;
        json expected;  // the listed folder's canonical path, or an error
    } cases[] = {
        {"   ", refusal(-32602, "Missing param: projectDirectory")},
        // Known by its text or by nothing: what lies at an unknown path is not told.
        {(outside_ / "missing").string(), refusal(-32602, kUnknown)},
        {file.string(), refusal(-32602, kUnknown)},
        {"  " + project_.string() + "  ", project_.string()},
        {link.string(), refusal(-32602, kUnknown)},
        {(project_ / "." / ".." / "app").string(), project_.string()},
        {known_by_history.string(), known_by_history.string()},
        {unknown.string(), refusal(-32602, kUnknown)},
        {"/", refusal(-32602, kUnknown)},
        {home_.string(), refusal(-32602, kUnknown)},
        {home_.parent_path().string(), refusal(-32602, kUnknown)},
        {(home_ / ".ssh").string(), refusal(-32602, kUnknown)},
        {dirs().data.string(), refusal(-32602, kUnknown)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_folder(ask("files.listFolders", {{"path", "."}, {"projectDirectory", c.project}})), c.expected)
            << c.project;
}

TEST_F(FilesDispatch, ABlankPathIsReportedBeforeTheProjectExceptForPatches) {
    const std::string missing = (outside_ / "missing").string();
    EXPECT_EQ(ask("files.readContent", {{"projectDirectory", missing}, {"path", " "}}),
              refusal(-32602, "Missing param: path"));
    EXPECT_EQ(ask("files.readBinary", {{"projectDirectory", missing}, {"path", "\t"}, {"offset", 0}}),
              refusal(-32602, "Missing param: path"));
    EXPECT_EQ(ask("files.getGitFileDiffPatch", {{"projectDirectory", missing}, {"path", " "}}), refusal(-32602, kUnknown));
    EXPECT_EQ(ask("files.getGitFileDiffPatch", {{"projectDirectory", project_.string()}, {"path", " "}}),
              refusal(-32602, "Missing param: path"));
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
