/*
 * Follows the bridge's secret file through its life: it is made when missing, kept while it holds
 * text, and replaced when it is blank, a link or another user's file. A new secret is a random
 * UUID, stored with a closing newline that the returned text lacks. If the folder itself is not
 * private, the call fails and writes nothing.
 */
#include "services/browser/bridge/secret.hpp"

#include "services/browser/bridge/paths.hpp"
#include "services/browser/bridge_env.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace tovalo::services::browser::bridge {
namespace {

namespace fs = std::filesystem;

class BridgeSecretTest : public testing::BridgeEnvTest {
protected:
    fs::path secret_file() const { return bridge_dir() / "ipc-secret"; }
};

bool is_v4_uuid(const std::string& text) {
    // The whole text has to match, so a newline left on the returned secret would fail here.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, uuid);
}

TEST_F(BridgeSecretTest, AMissingSecretIsCreatedPrivateInAPrivateFolderAndThenKept) {
    auto secret = browser_bridge_ipc_secret();
    ASSERT_TRUE(secret) << secret.error().to_string();
    EXPECT_TRUE(is_v4_uuid(*secret)) << *secret;
    EXPECT_EQ(read_text(secret_file()), *secret + "\n");
    EXPECT_EQ(mode_of(secret_file()), 0600u);
    EXPECT_EQ(mode_of(bridge_dir()), 0700u);
    // A second call must read the stored value; a newly made UUID would differ.
    EXPECT_EQ(*browser_bridge_ipc_secret(), *secret);
}

TEST_F(BridgeSecretTest, ContentIsTrimmedAndOnlyABlankFileIsReplaced) {
    struct Case {
        std::string content;
        std::optional<std::string> kept; // nothing: a new secret is made
    };
    const Case cases[] = {
        {"  my-secret \n", "my-secret"},
        {"not a uuid at all", "not a uuid at all"},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each round overwrites what the last one left, so the cases do not depend on a missing
        // file.
        write_text(secret_file(), c.content);
        auto secret = browser_bridge_ipc_secret();
        ASSERT_TRUE(secret) << secret.error().to_string();
        if (c.kept) {
            // Any text that is not blank counts as a secret, whether or not it is a UUID.
            EXPECT_EQ(*secret, *c.kept);
            EXPECT_EQ(read_text(secret_file()), c.content) << "a kept secret is not rewritten";
        } else {
            EXPECT_TRUE(is_v4_uuid(*secret)) << *secret;
            EXPECT_EQ(read_text(secret_file()), *secret + "\n");
            EXPECT_EQ(mode_of(secret_file()), 0600u);
        }
    }
}

TEST_F(BridgeSecretTest, ALinkInPlaceOfTheSecretIsReplacedNotFollowed) {
    const fs::path planted = root() / "planted-secret";
    // The target holds usable text, so a call that followed the link would return `planted` and
    // fail the UUID check.
    write_text(planted, "planted\n");
    fs::create_directories(bridge_dir());
    fs::create_symlink(planted, secret_file());
    auto secret = browser_bridge_ipc_secret();
    ASSERT_TRUE(secret) << secret.error().to_string();
    EXPECT_TRUE(is_v4_uuid(*secret));
    EXPECT_FALSE(fs::is_symlink(secret_file()));
    // An unchanged target shows that the new secret was not written through the link.
    EXPECT_EQ(read_text(planted), "planted\n");
}

TEST_F(BridgeSecretTest, AnotherUsersSecretIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    write_text(secret_file(), "foreign\n");
    // Root can read this file whatever its mode, so only a check of the owner can reject it.
    ASSERT_EQ(::chown(secret_file().c_str(), 4242, 4242), 0);
    auto secret = browser_bridge_ipc_secret();
    ASSERT_TRUE(secret);
    EXPECT_NE(*secret, "foreign");
    EXPECT_EQ(read_text(secret_file()), *secret + "\n");
}

TEST_F(BridgeSecretTest, AFolderThatIsNotPrivateStopsTheSecret) {
    fs::create_directories(root() / "elsewhere");
    fs::create_directories(bridge_dir().parent_path());
    fs::create_directory_symlink(root() / "elsewhere", bridge_dir());
    auto secret = browser_bridge_ipc_secret();
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().to_string(), "File system error: Browser bridge runtime dir '" + bridge_dir().string() +
                                              "' is not a private directory of this user");
    // The link leads to a writable folder, so a secret written through it would show up here.
    EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
}

} // namespace
} // namespace tovalo::services::browser::bridge
