// The two repository listings as the page calls them, through the program's
// dispatcher.
#include "commands/project/skills/skill_commands_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tovalo::services::external::skill_repositories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The skill commands' fixture: a temporary project behind the program's dispatcher.
class ExternalRepoCommands : public tovalo::testing::SkillCommandsFixture {};

TEST_F(ExternalRepoCommands, ListsRepositoriesAndTheirSkills) {
    const fs::path repo = project / ".praxendo" / "external-skills" / "tools";
    fs::create_directories(repo / "lint");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the command reads it.
    std::ofstream(repo / "lint" / "SKILL.md") << "---\nname: Lint\n---\n";
    auto repos = call("list_external_repos_command", {{"projectDirectory", project.native()}});
    EXPECT_TRUE(repos.ok);
    EXPECT_EQ(repos.json, "[]") << "staged folders without metadata are not listed";

    // Metadata is what makes the existing folder a listed repository. The key "tools" must equal
    // the folder's name for the two to meet.
    std::ofstream(project / ".praxendo" / "external-skills" / "staging-metadata.json")
        << R"({"schemaVersion":1,"updatedAt":"u","repos":{"tools":{"id":"tools","displayName":"Tools",
              "sourceUrl":"https://t","trust":"trusted","stagedAt":"s","enabled":true}}})";
    repos = call("list_external_repos_command", {{"projectDirectory", project.native()}});
    EXPECT_TRUE(repos.ok);
    // Compared as raw text, so the member order the page receives is fixed too. `lastScannedAt`
    // takes the entry's `stagedAt`, "s", and the count of 1 is the "lint" folder.
    EXPECT_EQ(repos.json, R"([{"id":"tools","displayName":"Tools","sourceUrl":"https://t","trust":"trusted",)"
                          R"("discoverySource":"staged","stagedPath":")" +
                              repo.native() + R"(","lastScannedAt":"s","enabled":true,"skillCount":1}])");

    const auto skills =
        call("list_external_repo_skills_command", {{"projectDirectory", project.native()}, {"repoId", "tools"}});
    EXPECT_TRUE(skills.ok);
    // The trust level is taken over from the repository's entry. The header has a name but no
    // description, which is written as null and not left out.
    EXPECT_EQ(skills.json, R"([{"slug":"lint","name":"Lint","description":null,"repoId":"tools","stagedPath":")" +
                               (repo / "lint").native() +
                               R"(","hasSkillMd":true,"trust":"trusted","verificationStatus":"pending"}])");
}

// The error arrives as a JSON string and not as an object with a code. "a..b" is refused although
// it names no parent folder, because two dots anywhere in the id are enough.
TEST_F(ExternalRepoCommands, ARefusalIsABareString) {
    const auto refused =
        call("list_external_repo_skills_command", {{"projectDirectory", project.native()}, {"repoId", "a..b"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("invalid repo_id: path traversal not allowed")");
    // Leaving out `repoId` is refused as well; only the refusal is checked here, not its wording.
    const auto missing = call("list_external_repo_skills_command", {{"projectDirectory", project.native()}});
    EXPECT_FALSE(missing.ok);
}

} // namespace
} // namespace tovalo::services::external::skill_repositories
