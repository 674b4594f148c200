// The skill file commands through the dispatcher, over real skill folders:
// which folders may be read, the listing and the reading of one file.
#include "commands/project/skills/skill_commands_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tovalo::commands::project::skills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::shell::IpcAnswer;
using platform::shell::IpcJsonBody;

// Creates missing parent folders, so a test can name a deep file directly.
void write_file(const fs::path& p, std::string_view content) { tovalo::testing::write_test_file(p, content); }

// list() and read() send the two file commands for a skill folder, and the refusal helpers expect
// a failure and return its message as plain text. read() gives back the raw answer, so tests
// compare it as JSON text, quotes included.
class SkillFilesTest : public tovalo::testing::SkillCommandsFixture {
protected:
    void SetUp() override {
        // Has to come first, since it sets the project path that the folders below are built from.
        SkillCommandsFixture::SetUp();
        skills = project / ".agents" / "skills";
        // Only the path is set here; tests that stage external skills create the folder
        // themselves.
        external = project / ".praxendo" / "external-skills";
        fs::create_directories(skills);
    }
    json list(const fs::path& skill) {
        auto answer = call("list_skill_files_command", {{"projectDirectory", project.native()}, {"skillPath", skill.native()}});
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    // The plain-string refusal of a listing.
    std::string list_refusal(const fs::path& skill) {
        auto answer = call("list_skill_files_command", {{"projectDirectory", project.native()}, {"skillPath", skill.native()}});
        EXPECT_FALSE(answer.ok);
        return json::parse(answer.json).get<std::string>();
    }
    IpcAnswer read(const fs::path& skill, const std::string& relative) {
        return call("read_skill_file_command",
                    {{"projectDirectory", project.native()}, {"skillPath", skill.native()}, {"relativePath", relative}});
    }
    std::string read_refusal(const fs::path& skill, const std::string& relative) {
        auto answer = read(skill, relative);
        EXPECT_FALSE(answer.ok) << relative;
        return json::parse(answer.json).get<std::string>();
    }
    std::vector<std::string> listed_paths(const fs::path& skill) {
        std::vector<std::string> out;
        auto listed = list(skill);
        for (const auto& entry : listed) out.push_back(entry["relativePath"]);
        return out;
    }

    fs::path skills, external;
};

TEST_F(SkillFilesTest, OnlyDirectAndStagedExternalSkillsAreAccepted) {
    write_file(skills / "alpha" / "SKILL.md", "x");
    write_file(skills / "group" / "inner" / "SKILL.md", "x");
    write_file(external / "repo" / "tool" / "SKILL.md", "x");
    write_file(external / "repo" / "SKILL.md", "x");
    write_file(external / "repo" / "tool" / "deeper" / "SKILL.md", "x");
    write_file(root / "home" / ".agents" / "skills" / "mine" / "SKILL.md", "x");
    // A folder at an accepted depth but without SKILL.md, so its refusal below differs from the
    // ones about depth.
    fs::create_directories(skills / "empty");

    EXPECT_EQ(list(skills / "alpha"), json::parse(R"([{"relativePath":"SKILL.md","sizeBytes":1,"isMarkdown":true}])"));
    // A doubled and a trailing slash still name the same direct skill.
    EXPECT_EQ(list(fs::path(skills.native() + "//alpha/")).size(), 1u);
    EXPECT_EQ(list(external / "repo" / "tool").size(), 2u); // its own and deeper/SKILL.md
    EXPECT_EQ(list(root / "home" / ".agents" / "skills" / "mine").size(), 1u);

    // The depth differs by root: one level below the project's and the user's skills folders, two
    // levels (repository, then skill) below the external one. So "repo/tool" passes, while "repo"
    // is one level short and "repo/tool/deeper" one too deep, though both hold a SKILL.md.
    const std::string not_direct = "skill_path must identify a direct skill under an allowed source root";
    EXPECT_EQ(list_refusal(skills / "group" / "inner"), not_direct);
    EXPECT_EQ(list_refusal(external / "repo"), not_direct);
    EXPECT_EQ(list_refusal(external / "repo" / "tool" / "deeper"), not_direct);
    EXPECT_EQ(list_refusal(root / "elsewhere"), not_direct);
    // The path leads back to the accepted "alpha", but ".." is refused by its presence, not by
    // where it ends up.
    EXPECT_EQ(list_refusal(skills / "alpha" / ".." / "alpha"), "path traversal is not allowed in skill_path");
    EXPECT_EQ(list_refusal(skills / "empty"), "skill_path does not contain SKILL.md");
    // Here SKILL.md exists as a folder, which does not count as having the file.
    fs::create_directories(skills / "dir-skill" / "SKILL.md");
    EXPECT_EQ(list_refusal(skills / "dir-skill"), "skill_path does not contain SKILL.md");
}

TEST_F(SkillFilesTest, LinkedSkillFolders) {
    write_file(root / "outside" / "linked" / "SKILL.md", "x");
    // A direct project skill may be a link to a folder outside the project; it can be listed and
    // read like a real one.
    fs::create_directory_symlink(root / "outside" / "linked", skills / "linked");
    auto listed = list(skills / "linked");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(read(skills / "linked", "SKILL.md").json, "\"x\"");

    fs::create_directories(external / "repo");
    // The same target as above, now at a valid external depth and with a SKILL.md, so the refusal
    // comes from the link alone.
    fs::create_directory_symlink(root / "outside" / "linked", external / "repo" / "tool");
    EXPECT_EQ(list_refusal(external / "repo" / "tool"), "staged external skill directories cannot be symlinks");

    // A repository folder linked outside the staging root.
    write_file(root / "outside" / "repo2" / "tool" / "SKILL.md", "x");
    // Here the link sits one level higher and "tool" itself is a real folder, so the check for a
    // linked skill folder does not catch it; the resolved location outside the staging root does.
    fs::create_directory_symlink(root / "outside" / "repo2", external / "repo2");
    EXPECT_EQ(list_refusal(external / "repo2" / "tool"), "staged external skill escapes the external skills root");
}

TEST_F(SkillFilesTest, ListingCoversEveryFileInByteOrder) {
    const fs::path skill = skills / "alpha";
    write_file(skill / "SKILL.md", "skill");
    write_file(skill / "B.md", "b");
    write_file(skill / "a.md", "a");
    write_file(skill / "a" / "b.md", "ab");
    write_file(skill / ".hidden" / "deep" / "er" / "notes.markdown", "n");
    write_file(skill / "docs" / "Guide.MD", "g");
    write_file(skill / "readme.mdx", "r");
    write_file(skill / "data" / "target.txt", "12345");
    write_file(root / "secret.txt", "secret");
    // Four links, one listed: the link to a file inside the skill. The ones leading outside, to
    // nothing and to a folder are left out, so docs/Guide.MD appears once and not again under
    // dir-link.
    fs::create_symlink(skill / "data" / "target.txt", skill / "inside-link");
    fs::create_symlink(root / "secret.txt", skill / "outside-link");
    fs::create_symlink(skill / "missing", skill / "dangling-link");
    fs::create_directory_symlink(skill / "docs", skill / "dir-link");

    auto listed = list(skill);
    std::vector<std::string> paths;
    for (const auto& entry : listed) paths.push_back(entry["relativePath"]);
    // Whole paths are compared byte by byte: "." (0x2E) sorts before "/" (0x2F), so "a.md" comes
    // before "a/b.md", and capitals come before small letters.
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden/deep/er/notes.markdown", "B.md", "SKILL.md", "a.md", "a/b.md",
                                               "data/target.txt", "docs/Guide.MD", "inside-link", "readme.mdx"}));
    for (const auto& entry : listed) {
        const std::string p = entry["relativePath"];
        // The extension is matched without regard to case, and ".mdx" does not count as Markdown.
        EXPECT_EQ(entry["isMarkdown"], p.ends_with(".md") || p.ends_with(".MD") || p.ends_with(".markdown")) << p;
        if (p == "inside-link") {
            // The size is that of the target's content "12345", not of the link.
            EXPECT_EQ(entry["sizeBytes"], 5);
        }
    }

    EXPECT_EQ(read(skill / ".", "inside-link").json, "\"12345\"");
    EXPECT_EQ(read(skill, "./a/b.md").json, "\"ab\"");
    // Left out of the listing, this link is refused when it is asked for by name as well.
    EXPECT_EQ(read_refusal(skill, "outside-link"), "resolved path escapes the skill directory");
    EXPECT_TRUE(read_refusal(skill, "dangling-link").starts_with("cannot resolve target file: "));
    EXPECT_EQ(read_refusal(skill, "docs"), "not a file: " + (skill / "docs").native());
    // The message shows the joined path as it stands, so "." stays at its end, and the empty name
    // on the next line leaves a trailing slash.
    EXPECT_EQ(read_refusal(skill, "."), "not a file: " + (skill / ".").native());
    EXPECT_EQ(read_refusal(skill, ""), "not a file: " + (skill / "").native());
    EXPECT_EQ(read_refusal(skill, "/etc/passwd"), "absolute paths are not allowed for relative_path");
    // The path would end at the existing a.md, but ".." is refused wherever it leads.
    EXPECT_EQ(read_refusal(skill, "a/../a.md"), "path traversal not allowed in relative_path");
    // The length 6 keeps the null byte and the "x" after it; without it the string would end at
    // "a.md", a file that can be read.
    EXPECT_EQ(read_refusal(skill, std::string("a.md\0x", 6)), "null bytes not allowed in path");
}

TEST_F(SkillFilesTest, InvalidUtf8IsReplaced) {
    const fs::path skill = skills / "alpha";
    write_file(skill / "SKILL.md", "x");
    // The literal is split because a hex escape takes all hex digits that follow, so "b" would be
    // read as part of it. The byte 0xFF is not valid in UTF-8 and comes back as U+FFFD, the bytes
    // EF BF BD.
    write_file(skill / "bad.txt", "a\xff" "b");
    auto answer = read(skill, "bad.txt");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(json::parse(answer.json), "a\xEF\xBF\xBD" "b");
}

TEST_F(SkillFilesTest, RefusalsBeforeAnyAccess) {
    write_file(skills / "alpha" / "SKILL.md", "x");
    const std::string nul("\0", 1);
    for (const char* command : {"list_skill_files_command", "read_skill_file_command"}) {
        SCOPED_TRACE(command);
        // One set of arguments serves both commands; the listing accepts the relativePath it has
        // no use for.
        json args = {{"projectDirectory", project.native()}, {"skillPath", (skills / "alpha").native()}, {"relativePath", "SKILL.md"}};
        // Shows that the unchanged arguments are accepted, so each refusal below comes from the
        // one argument that was altered.
        EXPECT_TRUE(call(command, args).ok);
        auto bad_project = args;
        bad_project["projectDirectory"] = project.native() + nul;
        EXPECT_EQ(call(command, bad_project).json, "\"null bytes not allowed in path\"");
        auto bad_skill = args;
        // Holds both a null byte and "..", and the answer names the null byte, so that check comes
        // before the one for path traversal.
        bad_skill["skillPath"] = (skills / "alpha").native() + nul + "/../x";
        EXPECT_EQ(call(command, bad_skill).json, "\"null bytes not allowed in path\"");
        auto missing = call(command, json{{"projectDirectory", project.native()}});
        EXPECT_FALSE(missing.ok);
        EXPECT_NE(missing.json.find("skillPath"), std::string::npos) << missing.json;
    }
}

} // namespace
} // namespace tovalo::commands::project::skills
