/*
 * Checks where the bridge keeps its socket and secret, and when it accepts the folder that holds
 * them. Computing the folder's path touches nothing, while asking for the socket path or the
 * endpoint creates the folder or tightens it to 0700. A link or a folder of another user is
 * refused. browser_bridge_socket_path() returns that as an error, whereas describe_ipc_endpoint()
 * returns a text that starts with `unavailable: `.
 */
#include "services/browser/bridge/paths.hpp"

#include "services/browser/bridge_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tovalo::services::browser::bridge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class BridgePathsTest : public testing::BridgeEnvTest {};

TEST_F(BridgePathsTest, SocketLivesUnderTheFirstUsableBaseAndItsFolderIsPrivate) {
    struct Case {
        std::optional<std::string> runtime; // nothing: unset
        std::optional<std::string> cache;
        fs::path expected_base;
    };
    // A base is usable only if it is an absolute path. In the second row the relative runtime
    // folder is passed over for the cache; in the last two, unset and empty values both lead to
    // `.cache` in home.
    const Case cases[] = {
        {runtime_dir().string(), "relative-cache", runtime_dir()},
        {"relative/run", (root() / "cache").string(), root() / "cache"},
        {std::nullopt, "", home() / ".cache"},
        {"", std::nullopt, home() / ".cache"},
    };
    for (const auto& c : cases) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache ? c.cache->c_str() : nullptr);
        const fs::path dir = c.expected_base / "Tovalo" / "browser-bridge";
        EXPECT_EQ(*browser_bridge_runtime_dir(), dir);
        // This must come before the socket path is requested, because that call creates the
        // folder.
        EXPECT_FALSE(fs::exists(dir)) << "the computation alone creates nothing";
        auto socket = browser_bridge_socket_path();
        ASSERT_TRUE(socket) << socket.error().to_string();
        EXPECT_EQ(*socket, dir / "bridge.sock");
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(*browser_bridge_secret_path(), dir / "ipc-secret");
        // The last two rows share one base, so a folder left by the third would break the check
        // that nothing exists yet in the fourth.
        fs::remove_all(c.expected_base);
    }
}

TEST_F(BridgePathsTest, EndpointRepairsALooseFolderAndLeavesTheAppFolderMode) {
    fs::create_directories(bridge_dir());
    fs::permissions(bridge_dir(), fs::perms(0755));
    // 0751 is a mode that neither the repair nor the line above would set, so any change to the
    // parent would show.
    fs::permissions(bridge_dir().parent_path(), fs::perms(0751));
    EXPECT_EQ(describe_ipc_endpoint(), (bridge_dir() / "bridge.sock").string());
    EXPECT_EQ(mode_of(bridge_dir()), 0700u);
    EXPECT_EQ(mode_of(bridge_dir().parent_path()), 0751u);
}

TEST_F(BridgePathsTest, AFolderThatCannotBeCreatedMakesTheEndpointUnavailable) {
    // A regular file at the base makes creating folders below it fail.
    write_text(runtime_dir(), "a file where the base folder should be");
    const std::string expected_prefix =
        "unavailable: File system error: Failed to create browser bridge runtime dir '" + bridge_dir().string() + "': ";
    const std::string endpoint = describe_ipc_endpoint();
    EXPECT_TRUE(endpoint.starts_with(expected_prefix)) << endpoint;
}

TEST_F(BridgePathsTest, LinksAndForeignFoldersAreRefused) {
    const std::string refusal = "File system error: Browser bridge runtime dir '" + bridge_dir().string() +
                                "' is not a private directory of this user";
    const fs::path elsewhere = root() / "elsewhere";
    // The inner folder lets the path resolve in the second block too, where the parent is the
    // link; the refusal then cannot stem from a missing folder.
    fs::create_directories(elsewhere / "browser-bridge");

    {   // "browser-bridge" is a link to a folder of ours
        fs::create_directories(bridge_dir().parent_path());
        fs::create_directory_symlink(elsewhere / "browser-bridge", bridge_dir());
        auto socket = browser_bridge_socket_path();
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().to_string(), refusal);
        EXPECT_EQ(describe_ipc_endpoint(), "unavailable: " + refusal);
        // This removes the link and not its target, which the next block still needs.
        fs::remove(bridge_dir());
    }
    {   // "Tovalo" itself is a link
        fs::remove_all(runtime_dir() / "Tovalo");
        fs::create_directory_symlink(elsewhere, runtime_dir() / "Tovalo");
        auto socket = browser_bridge_socket_path();
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().to_string(), refusal);
        fs::remove(runtime_dir() / "Tovalo");
    }
    // The skip comes after the link cases, so those run for any user.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    for (const fs::path& foreign : {runtime_dir() / "Tovalo", bridge_dir()}) {
        // Rebuilding the tree each round resets the owners, so exactly one of the two folders is
        // foreign at a time.
        fs::remove_all(runtime_dir() / "Tovalo");
        fs::create_directories(bridge_dir());
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        auto socket = browser_bridge_socket_path();
        ASSERT_FALSE(socket) << foreign;
        EXPECT_EQ(socket.error().to_string(), refusal);
    }
}

} // namespace
} // namespace tovalo::services::browser::bridge
