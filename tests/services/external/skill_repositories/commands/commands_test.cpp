// The two repository listings as the page calls them, through the program's
// dispatcher.
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

namespace tovalo::services::external::skill_repositories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ExternalRepoCommands : public ::testing::Test {
protected:
    void SetUp() override {
        shell = tovalo::testing::FakeShell::create(tmp.path() / "app");
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }
    platform::shell::IpcAnswer call(const std::string& command, const json& args) {
        auto answer = shell->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {},
                                  std::chrono::milliseconds(20000));
        EXPECT_TRUE(answer) << command << " was not answered";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    fs::path project() const { return tmp.path() / "project"; }

    tovalo::testing::TempDir tmp;
    std::shared_ptr<tovalo::testing::FakeShell> shell;
};

TEST_F(ExternalRepoCommands, ListsRepositoriesAndTheirSkills) {
    const fs::path repo = project() / ".praxendo" / "external-skills" / "tools";
    fs::create_directories(repo / "lint");
    std::ofstream(repo / "lint" / "SKILL.md") << "---\nname: Lint\n---\n";
    auto repos = call("list_external_repos_command", {{"projectDirectory", project().native()}});
    EXPECT_TRUE(repos.ok);
    EXPECT_EQ(repos.json, "[]") << "staged folders without metadata are not listed";

    std::ofstream(project() / ".praxendo" / "external-skills" / "staging-metadata.json")
        << R"({"schemaVersion":1,"updatedAt":"u","repos":{"tools":{"id":"tools","displayName":"Tools",
              "sourceUrl":"https://t","trust":"trusted","stagedAt":"s","enabled":true}}})";
    repos = call("list_external_repos_command", {{"projectDirectory", project().native()}});
    EXPECT_TRUE(repos.ok);
    EXPECT_EQ(repos.json, R"([{"id":"tools","displayName":"Tools","sourceUrl":"https://t","trust":"trusted",)"
                          R"("discoverySource":"staged","stagedPath":")" +
                              repo.native() + R"(","lastScannedAt":"s","enabled":true,"skillCount":1}])");

    const auto skills =
        call("list_external_repo_skills_command", {{"projectDirectory", project().native()}, {"repoId", "tools"}});
    EXPECT_TRUE(skills.ok);
    EXPECT_EQ(skills.json, R"([{"slug":"lint","name":"Lint","description":null,"repoId":"tools","stagedPath":")" +
                               (repo / "lint").native() +
                               R"(","hasSkillMd":true,"trust":"trusted","verificationStatus":"pending"}])");
}

TEST_F(ExternalRepoCommands, ARefusalIsABareString) {
    const auto refused =
        call("list_external_repo_skills_command", {{"projectDirectory", project().native()}, {"repoId", "a..b"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("invalid repo_id: path traversal not allowed")");
    const auto missing = call("list_external_repo_skills_command", {{"projectDirectory", project().native()}});
    EXPECT_FALSE(missing.ok);
}

} // namespace
} // namespace tovalo::services::external::skill_repositories
