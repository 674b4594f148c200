// Profile ids and the app-owned Codex folders, on real folders.
#include "agents/codex/auth/owned_runtime.hpp"
#include "runtime/codex_profile_id.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::agents::codex::auth::owned_runtime {
namespace {

namespace fs = std::filesystem;

// Checks how a profile id turns into folders on disk. An id is parsed first, since it becomes a
// path component under codex/profiles; the resolver then walks the path, creates what is absent
// and refuses links, plain files, relative roots and dot components. Refusals are compared by
// their full text, and where it matters the test also looks at the disk to see that nothing was
// created.
constexpr std::string_view kA = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The nil UUID is accepted like any other: only the written form counts, not the version digits.
constexpr std::string_view kB = "00000000-0000-0000-0000-000000000000";

TEST(CodexProfileId, TrimsAndAcceptsOnlyTheCanonicalForm) {
    auto spaced = ProfileId::parse("  3f2504e0-4f89-11d3-9a0c-0305e82c3301\t\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->as_str(), kA);
    auto nil = ProfileId::parse(kB);
    ASSERT_TRUE(nil);
    EXPECT_EQ(nil->as_str(), kB);

    // Wrong case, braces, a prefix and absent hyphens are other spellings of a UUID; the rest are
    // path pieces or broken ids. The last two have the right length and hyphens, so only a check
    // of each character catches the "/" and the "g".
    for (std::string_view refused :
         {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
          "urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e04f8911d39a0c0305e82c3301", "..", ".", "/", "",
          "   ", "/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c330/",
          "3f2504e0-4f89-11d3-9a0c-0305e82c33g1"}) {
        auto parsed = ProfileId::parse(refused);
        ASSERT_FALSE(parsed) << refused;
        EXPECT_EQ(parsed.error().to_string(), "Validation error: Codex profile id must be a canonical UUID.")
            << refused;
    }
}

class OwnedCodexRuntime : public ::testing::Test {
protected:
    // Not created by the fixture, so the first resolution has to make this folder as well.
    fs::path data() const { return dir_.path() / "data"; }
    Result<AppOwnedCodexRuntime> resolve(std::string_view storage, std::string_view execution) const {
        return AppOwnedCodexRuntime::from_app_local_data_dir_for_profiles(data(), storage, execution);
    }
    static std::string text(const Result<AppOwnedCodexRuntime>& r) { return r ? "ok" : r.error().to_string(); }
    tovalo::testing::TempDir dir_;
};

TEST_F(OwnedCodexRuntime, AFirstResolutionCreatesTheTreeAndASecondCreatesNothing) {
    auto first = resolve(kA, kA);
    ASSERT_TRUE(first) << text(first);
    const fs::path root = data() / "codex";
    EXPECT_EQ(first->storage_profile_root, root / "profiles" / kA);
    EXPECT_EQ(first->storage_home, root / "profiles" / kA / "home");
    // With one id for both roles, storage and execution share a single home.
    EXPECT_EQ(first->execution_home, first->storage_home);
    EXPECT_EQ(first->sidecar_cwd, root / "sidecar-cwd");
    EXPECT_EQ(first->pair(), (CodexRuntimePair{std::string(kA), std::string(kA)}));
    EXPECT_TRUE(fs::is_directory(first->storage_home));
    EXPECT_TRUE(fs::is_directory(first->sidecar_cwd));

    // Directory iteration has no fixed order, so the paths are sorted before two listings are
    // compared.
    auto entries = [&] {
        std::vector<fs::path> all;
        for (const auto& e : fs::recursive_directory_iterator(data())) all.push_back(e.path());
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto before = entries();
    auto second = resolve(kA, kA);
    ASSERT_TRUE(second) << text(second);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(second->storage_home, first->storage_home);
    EXPECT_EQ(second->sidecar_cwd, first->sidecar_cwd);
}

TEST_F(OwnedCodexRuntime, TwoProfilesGiveBothHomesAndOrderedPairs) {
    auto ab = resolve(kA, kB);
    auto ba = resolve(kB, kA);
    ASSERT_TRUE(ab) << text(ab);
    ASSERT_TRUE(ba) << text(ba);
    EXPECT_EQ(ab->storage_home, data() / "codex" / "profiles" / kA / "home");
    EXPECT_EQ(ab->execution_home, data() / "codex" / "profiles" / kB / "home");
    EXPECT_NE(ab->pair(), ba->pair());
    // Equality alone would allow equal hashes. This asks for a hash that depends on the order,
    // which a plain XOR of the two ids would not give.
    EXPECT_NE(std::hash<CodexRuntimePair>{}(ab->pair()), std::hash<CodexRuntimePair>{}(ba->pair()));
}

TEST_F(OwnedCodexRuntime, SymbolicLinksAndFilesOnThePathAreRefused) {
    // A link named "codex" pointing inside the data folder.
    fs::create_directories(data() / "elsewhere");
    // The target lies inside the data folder and is a real directory, yet the link is refused:
    // where it leads makes no difference.
    fs::create_directory_symlink(data() / "elsewhere", data() / "codex");
    const auto refused_link = [](const fs::path& link) {
        return "Configuration error: Owned Codex runtime contains a symlink or reparse-point: " + link.string() +
               " is a symbolic link. Replace it by the folder it points to (or move it away, which makes a new folder "
               "there) and start Tovalo again.";
    };
    EXPECT_EQ(text(resolve(kA, kA)), refused_link(data() / "codex"));

    // A link above the data folder.
    fs::create_directories(dir_.path() / "real");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
    EXPECT_EQ(text(AppOwnedCodexRuntime::from_app_local_data_dir_for_profiles(dir_.path() / "linked" / "data", kA, kA)),
              refused_link(dir_.path() / "linked"));
    // The refusal has to come before any folder is made, or "data" would appear behind the link.
    EXPECT_FALSE(fs::exists(dir_.path() / "real" / "data"));

    // A file named "home".
    fs::path clean = dir_.path() / "clean";
    fs::create_directories(clean / "codex" / "profiles" / kA);
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the resolver looks.
    std::ofstream(clean / "codex" / "profiles" / kA / "home") << "x";
    EXPECT_EQ(text(AppOwnedCodexRuntime::from_app_local_data_dir_for_profiles(clean, kA, kA)),
              "Configuration error: Owned Codex runtime path component is not a directory.");
}

TEST_F(OwnedCodexRuntime, RelativeDataFoldersAndDotComponentsAreRefused) {
    EXPECT_EQ(text(AppOwnedCodexRuntime::from_app_local_data_dir_for_profiles("relative/data", kA, kA)),
              "Configuration error: Tovalo application data directory must be absolute.");
    // A relative path would be resolved against the working directory of the process; nothing may
    // be created there.
    EXPECT_FALSE(fs::exists("relative"));
    // Joining paths with "/" does not normalize them, so the ".." reaches the function as a
    // component of its own instead of being folded away to "b".
    auto dotted = ensure_directory_without_symlink(dir_.path() / "a" / ".." / "b");
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().to_string(),
              "Configuration error: Owned Codex runtime path contains an invalid component.");
}

} // namespace
} // namespace tovalo::agents::codex::auth::owned_runtime
