// What a phone's listings name while a folder of the project keeps trading
// places with a link to the user's ~/.ssh: every listing reads the folder it
// admitted through the descriptor it opened, never by its name again, so no
// name, size or time of the secret folder's files is ever in an answer.
#include "files_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteListingRace = FilesNamespaceTest;

// Enough rounds that the old listing, which named the folder again after
// admitting it, was caught within them on an idle machine; bounded in time so
// that a loaded one ends the test anyway.
constexpr int kListingRounds = 400;
constexpr std::chrono::seconds kListingRaceTime{8};
// A size no file of the project has: a row carrying it was read from ~/.ssh.
constexpr std::size_t kListingSecretSize = 4099;

TEST_F(RemoteListingRace, AFolderTradingPlacesWithALinkNeverListsWhereItLeads) {
    const fs::path dir = project_ / "dir";
    write_file(dir / "a.txt", "inside");
    write_file(dir / "deeper" / "b.txt", "inside");
    // The same names as the project's, so that a read by name finds them,
    // and names the project never had.
    write_file(home_ / ".ssh" / "a.txt", std::string(kListingSecretSize, 's'));
    write_file(home_ / ".ssh" / "deeper" / "b.txt", std::string(kListingSecretSize, 's'));
    write_file(home_ / ".ssh" / "id_ed25519", std::string(kListingSecretSize, 'k'));
    write_file(home_ / ".ssh" / "secret-folder" / "known", "k");
    fs::create_directory_symlink(home_ / ".ssh", project_ / "rlink");
    const std::string project = project_.string();
    const std::string absolute = dir.string();
    const std::vector<std::pair<std::string, json>> listings = {
        {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", "dir"}, {"includeLineCounts", true}}},
        {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", "dir/deeper"}}},
        {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", absolute}, {"includeLineCounts", true}}},
        {"files.listDirectoryTree", {{"projectDirectory", project}, {"path", ""}}},
        {"files.listTree", {{"projectDirectory", project}}},
        {"files.listDirectory", {{"path", absolute}}},
        {"files.listFolders", {{"projectDirectory", project}, {"path", "dir"}}},
        {"files.listFolders", {{"path", absolute}}},
    };
    const auto leaked = [](const json& answer) {
        const std::string text = answer.dump();
        return text.find("id_ed25519") != std::string::npos || text.find("secret-folder") != std::string::npos ||
               text.find(fmt::format("\"size\":{}", kListingSecretSize)) != std::string::npos ||
               text.find(".ssh") != std::string::npos;
    };
    // Each listing is answered with the folder as it is when it stays still.
    for (const auto& [method, params] : listings) ASSERT_FALSE(ask(method, params).contains("code")) << method << params;

    std::optional<json> leak;
    {
        Exchanger exchange(dir, project_ / "rlink");
        const auto until = std::chrono::steady_clock::now() + kListingRaceTime;
        for (int i = 0; i < kListingRounds && !leak && std::chrono::steady_clock::now() < until; ++i) {
            for (const auto& [method, params] : listings) {
                const json answer = ask(method, params);
                if (leaked(answer)) leak = json{{"round", i}, {"method", method}, {"params", params}, {"answer", answer}};
                if (leak) break;
            }
        }
        exchange.stop();
        EXPECT_GT(exchange.exchanges(), 0);
    }
    EXPECT_FALSE(leak) << leak->dump();
    // Left alone, the folder lists as before.
    const json level = ask("files.listDirectoryTree", {{"projectDirectory", project}, {"path", "dir"}});
    ASSERT_TRUE(level.contains("entries")) << level;
    EXPECT_NE(level.dump().find("dir/a.txt"), std::string::npos) << level;
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
