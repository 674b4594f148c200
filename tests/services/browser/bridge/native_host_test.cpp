/*
 * Checks how the browser bridge is registered with Chrome: where the manifest goes, which
 * extension origins it admits, how the host program is found and the exact text that is written.
 * The tests steer the code through environment variables held by ScopedEnv objects, so a setting
 * lasts as long as the block around it. Installing joins the parts: it needs a host program, takes
 * the allowed origins and writes to the manifest paths. When no host program can be resolved, no
 * manifest may appear.
 */
#include "services/browser/bridge/native_host.hpp"

#include "services/browser/bridge_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::browser::bridge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class NativeHostTest : public testing::BridgeEnvTest {
protected:
    fs::path manifest_path() const {
        return home() / ".config" / "google-chrome" / "NativeMessagingHosts" / "com.tovalo.browser_bridge.json";
    }
};

TEST_F(NativeHostTest, AMovedConfigurationFolderIsATargetBesideTheOneInHome) {
    {
        // A null value unsets the variable, which leaves the folder in home as the only target.
        ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(native_host_manifest_paths(), std::vector<fs::path>{manifest_path()});
    }
    const auto moved = root() / "config" / "google-chrome" / "NativeMessagingHosts" / "com.tovalo.browser_bridge.json";
    ScopedEnv config("XDG_CONFIG_HOME", (root() / "config").c_str());
    // The order counts: the path in home stays first and the moved one is added after it, not put
    // in its place.
    EXPECT_EQ(native_host_manifest_paths(), (std::vector<fs::path>{manifest_path(), moved}));
    EXPECT_EQ(native_host_install_targets(), (std::vector<std::string>{manifest_path().string(), moved.string()}));
    // Set to the folder in home, or to no absolute path: the one file.
    for (const std::string& value : {(home() / ".config" / "").string(), std::string("relative/config")}) {
        // The first value ends in a slash, so `.config/` must be recognised as the same folder as
        // `.config` and not listed twice. The relative value is ignored.
        ScopedEnv same("XDG_CONFIG_HOME", value.c_str());
        EXPECT_EQ(native_host_manifest_paths(), std::vector<fs::path>{manifest_path()}) << value;
    }
}

TEST_F(NativeHostTest, ExtraOriginsFollowTheBuiltInOnesOnceEach) {
    const auto built_in = allowed_chrome_extension_origins();
    // The size is asserted because built_in[0] and built_in[1] are indexed below.
    ASSERT_EQ(built_in.size(), 2u);
    EXPECT_EQ(chrome_extension_ids_from_origins(built_in).size(), 2u);

    const std::string extra = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
    // Seven commas-apart pieces go in: the extra origin, two blanks, the extra again with spaces
    // around it, `bare`, a built-in origin and a last blank. Blanks and repeats drop out, so two
    // built-in entries plus two new ones remain. `bare` stays because the form of an origin is not
    // checked at this step.
    ScopedEnv origins("TOVALO_CHROME_EXTENSION_ORIGINS",
                      (extra + ",, " + extra + " ,bare," + built_in[1] + ", ").c_str());
    EXPECT_EQ(allowed_chrome_extension_origins(),
              (std::vector<std::string>{built_in[0], built_in[1], extra, "bare"}));
}

TEST_F(NativeHostTest, OnlyExactOriginsYieldExtensionIds) {
    const std::vector<std::string> origins = {
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",  // kept
        "chrome-extension://abcdefghijklmnopabcdefghijklmno/",   // 31 letters
        "chrome-extension://abcdefghijklmnopabcdefghijklmnopq/", // 33 letters
        "chrome-extension://Abcdefghijklmnopabcdefghijklmnop/",  // upper case
        "chrome-extension://abcdefghijklmnopabcdefghijklmno1/",  // digit
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop",   // no slash
        "chrome-extension://zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz/",  // kept
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",  // kept again
    };
    // An id is exactly 32 lower-case letters between the scheme and a closing slash; anything else
    // is dropped without an error. Order and repeats are kept, since removing repeats belongs to
    // allowed_chrome_extension_origins().
    EXPECT_EQ(chrome_extension_ids_from_origins(origins),
              (std::vector<std::string>{"abcdefghijklmnopabcdefghijklmnop", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
                                        "abcdefghijklmnopabcdefghijklmnop"}));
}

TEST_F(NativeHostTest, CandidatesPairThePlainAndTargetNamesPerFolderWithoutRepeats) {
    const auto candidates = native_host_binary_candidates();
    // Two entries are the least that one folder yields, and the lines below index both.
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].filename(), "tovalo-browser-bridge-host");
    EXPECT_EQ(candidates[1].filename(), "tovalo-browser-bridge-host-x86_64-unknown-linux-gnu");
    EXPECT_EQ(candidates[0].parent_path(), candidates[1].parent_path());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        for (std::size_t j = i + 1; j < candidates.size(); ++j) EXPECT_NE(candidates[i], candidates[j]);
}

TEST_F(NativeHostTest, TheOverrideIsTrimmedAndMustNameAFile) {
    const fs::path host = install_host_program();
    {
        // This covers the override that install_host_program() has set and puts it back at the end
        // of the block.
        ScopedEnv spaced("TOVALO_BROWSER_BRIDGE_HOST", ("  " + host.string() + "\t ").c_str());
        EXPECT_EQ(*resolve_browser_native_host_binary_path(), host);
    }
    // The second value is an existing folder, so mere existence is not enough: the path must name
    // a file.
    for (const fs::path& wrong : {root() / "missing-host", root()}) {
        ScopedEnv override_env("TOVALO_BROWSER_BRIDGE_HOST", wrong.c_str());
        auto resolved = resolve_browser_native_host_binary_path();
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code(), "FILE_SYSTEM_ERROR");
        EXPECT_EQ(resolved.error().detail(),
                  "TOVALO_BROWSER_BRIDGE_HOST points to '" + wrong.string() + "' but that file does not exist.");
        // Installing meets the same bad override and must fail, not fall back on another
        // candidate.
        EXPECT_FALSE(install_browser_native_messaging_host());
        EXPECT_FALSE(fs::exists(manifest_path())) << "nothing is written";
    }
}

TEST_F(NativeHostTest, WithoutAnyHostProgramTheInstallFailsAndWritesNothing) {
    // The test program's folder and the development folders hold no host.
    auto resolved = resolve_browser_native_host_binary_path();
    // install_host_program() is not called here, so the override stays unset and the search runs
    // through the candidate folders.
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().detail().starts_with("Could not find bundled tovalo-browser-bridge-host binary. "))
        << resolved.error().detail();
    EXPECT_FALSE(install_browser_native_messaging_host());
    EXPECT_FALSE(fs::exists(manifest_path()));
}

TEST_F(NativeHostTest, TheManifestIsWrittenWholeSortedAnd0644) {
    const fs::path host = install_host_program();
    ScopedEnv origins("TOVALO_CHROME_EXTENSION_ORIGINS", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/");
    // The old file differs in both content and mode, so the checks below can tell a full
    // replacement from a partial overwrite or a kept 0600.
    write_text(manifest_path(), "old manifest that is longer than nothing at all");
    fs::permissions(manifest_path(), fs::perms(0600));

    auto installed = install_browser_native_messaging_host();
    ASSERT_TRUE(installed) << installed.error().to_string();
    // With the variable still set, this list holds three origins; the built-in ones come first, so
    // indexes 0 and 1 pick them.
    const auto built_in = allowed_chrome_extension_origins();
    // The keys stand in alphabetical order, the indent is two spaces and a newline ends the text.
    // A change to any of these fails the comparison, even if the JSON means the same.
    const std::string expected = "{\n"
                                 "  \"allowed_origins\": [\n"
                                 "    \"" + built_in[0] + "\",\n"
                                 "    \"" + built_in[1] + "\",\n"
                                 "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
                                 "  ],\n"
                                 "  \"description\": \"Tovalo browser bridge native messaging host\",\n"
                                 "  \"name\": \"com.tovalo.browser_bridge\",\n"
                                 "  \"path\": \"" + host.string() + "\",\n"
                                 "  \"type\": \"stdio\"\n"
                                 "}\n";
    EXPECT_EQ(read_text(manifest_path()), expected);
    EXPECT_EQ(mode_of(manifest_path()), 0644u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(manifest_path().parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(NativeHostTest, AFolderThatCannotBeMadeFailsTheInstall) {
    install_host_program();
    // With a regular file named `.config`, no folder can be created below it.
    write_text(home() / ".config", "a file where the folder should be");
    auto installed = install_browser_native_messaging_host();
    ASSERT_FALSE(installed);
    // Only the start is compared, because the system's own reason follows it.
    EXPECT_TRUE(installed.error().detail().starts_with("Failed to create native messaging manifest dir '" +
                                                       manifest_path().parent_path().string() + "': "))
        << installed.error().detail();
}

} // namespace
} // namespace tovalo::services::browser::bridge
