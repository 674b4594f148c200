// Resolution hands out a cached copy only while it still hashes to its manifest
// entry; deletion removes the source, the copy and the entry.
#include "services/skill_registry/verified_cache/resolution.hpp"

#include "../skill_tree.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/verified_cache/manifest.hpp"
#include "services/skill_registry/verified_cache/sync.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace tovalo::services::skill_registry::verified_cache::resolution {
namespace {

namespace fs = std::filesystem;
using testing::skills::make_skill;
using testing::skills::write_file;

// HOME points into the temporary folder for each test, so the user's skill root is one the test
// controls and not that of whoever runs it.
class ResolutionTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home()); }

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path project() const { return tmp_.path() / "project"; }
    // Virtual so that a derived fixture can move the cache while the helpers here, which all ask
    // for it through this method, follow along.
    virtual fs::path cache() const { return tmp_.path() / "cache"; }
    fs::path sources() const { return paths::project_skill_root(project()); }
    fs::path cached(std::string_view name) const {
        return paths::project_skills_dir(cache(), project()) / std::string(name);
    }
    // Starts from sources and lets the real sync make the copies and the manifest, so tests begin
    // with the state the program itself would leave. The count of copied paths makes sure each
    // name given was copied by this call. A failed ASSERT leaves this helper, not the test that
    // called it.
    void synced(std::initializer_list<std::string_view> names) {
        for (auto name : names) make_skill(sources(), name);
        const auto result = sync::sync_verified_skills(cache(), project(), std::nullopt);
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->copied_paths.size(), names.size());
    }

    // Must stay above home_, whose initialiser uses its path; members are made in the order they
    // are declared.
    testing::TempDir tmp_;
    testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
};

TEST_F(ResolutionTest, OnlyAnUnchangedCopyWithAnEntryResolves) {
    synced({"alpha", "beta"});
    EXPECT_EQ(resolve_verified_skill(cache(), project(), "alpha"), cached("alpha"));

    // Edits the copy and leaves the source and the entry as they were.
    write_file(cached("alpha") / "SKILL.md", "---\nname: alpha\ndescription: edited\n---\n");
    platform::log::capture_start();
    EXPECT_EQ(resolve_verified_skill(cache(), project(), "alpha"), std::nullopt);
    const std::string log = platform::log::capture_take();
    // The source is unchanged since the sync, so its hash is the expected one, and the edited copy
    // gives the other.
    EXPECT_NE(log.find(fmt::format("skill 'alpha' hash mismatch (expected {}, got {})",
                                   *source_scan::hash_skill_directory(sources() / "alpha"),
                                   *source_scan::hash_skill_directory(cached("alpha")))),
              std::string::npos)
        << log;

    auto manifest = manifest::load_or_create_manifest(cache(), project());
    // Takes away the entry and leaves the copy on disk, to show that a copy alone is not enough.
    manifest.skills.erase("beta");
    ASSERT_TRUE(manifest::write_manifest(cache(), project(), manifest));
    EXPECT_EQ(resolve_verified_skill(cache(), project(), "beta"), std::nullopt) << "no entry, no copy";

    // Names with a capital, a double hyphen or 65 characters, and a well-formed one that has no
    // entry: each gives no path rather than an error.
    for (const std::string& name : {std::string("Alpha"), std::string("a--b"), std::string("never-synced"), std::string(65, 'a')})
        EXPECT_EQ(resolve_verified_skill(cache(), project(), name), std::nullopt) << name;
}

class ResolutionBelowSkillRoot : public ResolutionTest {
protected:
    // Puts the cache below a folder ending in .agents/skills, so the path of each copy looks like
    // that of an unverified source.
    fs::path cache() const override { return tmp_.path() / "x" / ".agents" / "skills" / "cache"; }
};

TEST_F(ResolutionBelowSkillRoot, ACacheInsideASkillRootNeverResolves) {
    synced({"alpha"});
    platform::log::capture_start();
    // The copy and its entry are as good as in the test above, where the same skill resolves; the
    // place of the cache is the one difference, and the log names it as the reason.
    EXPECT_EQ(resolve_verified_skill(cache(), project(), "alpha"), std::nullopt);
    EXPECT_NE(platform::log::capture_take().find(fmt::format(
                  "skill resolution rejected '{}' because it points at an unverified source directory",
                  cached("alpha").native())),
              std::string::npos);
}

TEST_F(ResolutionTest, DeletionRemovesSourceCopyAndEntry) {
    synced({"alpha", "beta"});
    ASSERT_TRUE(delete_skill(cache(), project(), "alpha", "project"));
    EXPECT_FALSE(fs::exists(sources() / "alpha"));
    EXPECT_FALSE(fs::exists(cached("alpha")));
    const auto manifest = manifest::load_or_create_manifest(cache(), project());
    EXPECT_FALSE(manifest.skills.contains("alpha"));
    EXPECT_TRUE(manifest.skills.contains("beta"));
    // Rewriting the manifest without alpha must leave beta's entry matching its copy.
    EXPECT_EQ(resolve_verified_skill(cache(), project(), "beta"), cached("beta"));
}

TEST_F(ResolutionTest, DeletingAnUnsyncedSkillLeavesNoManifest) {
    make_skill(sources(), "alpha");
    ASSERT_TRUE(delete_skill(cache(), project(), "alpha", "project"));
    EXPECT_FALSE(fs::exists(sources() / "alpha"));
    // With no manifest to take an entry from, deletion must not write an empty one.
    EXPECT_FALSE(fs::exists(manifest::manifest_path(cache(), project())));
}

TEST_F(ResolutionTest, GlobalDeletionUsesTheUserRoot) {
    // The global scope is found through HOME, which the fixture has set to this folder.
    const fs::path user = home() / ".agents" / "skills";
    make_skill(user, "alpha");
    ASSERT_TRUE(delete_skill(cache(), project(), "alpha", "global"));
    EXPECT_FALSE(fs::exists(user / "alpha"));
}

// The skill exists in the project alone, so each refusal has one cause: a malformed slug, a scope
// where the skill is not found, a scope spelt with a capital, or a skill that does not exist.
TEST_F(ResolutionTest, DeletionRefusals) {
    make_skill(sources(), "alpha");
    struct Case {
        std::string slug;
        std::string scope;
        std::string message;
    };
    const std::vector<Case> cases{
        {"Alpha", "project", "invalid skill slug"},
        {std::string(65, 'a'), "project", "invalid skill slug"},
        {"alpha", "global", "skill directory not found in a global skill root: alpha"},
        {"alpha", "Project", "unsupported scope for deletion: Project"},
        {"beta", "project", "skill directory not found: " + (sources() / "beta").native()},
    };
    for (const auto& c : cases) EXPECT_EQ(delete_skill(cache(), project(), c.slug, c.scope).error(), c.message);
    // None of the refused calls may have removed the skill that does exist.
    EXPECT_TRUE(fs::exists(sources() / "alpha" / "SKILL.md"));
}

// Deletion checks the skill's path, then removes it: a link swapped in for
// the ".agents" folder between the two turned the removal to wherever the
// link led (577 of 17,126 calls deleted a skill of the same name outside the
// project; 5,890 of 16,194 outside the home). A thread swaps the real folder
// and a link to an outside ".agents" back and forth by RENAME_EXCHANGE while
// the skill is deleted and made again: the outside skill is never touched,
// and the real one is deleted when the swap leaves it in place.
class DeletionRace : public ResolutionTest, public ::testing::WithParamInterface<std::string_view> {
protected:
    // The folder holding ".agents" for the scope deleted from.
    fs::path base() const { return GetParam() == "project" ? project() : home(); }
};

TEST_P(DeletionRace, ALinkSwappedInForTheAgentsFolderIsNeverFollowed) {
    // The outside tree has a skill of the same name at the same place below ".agents", so a
    // removal that followed the link would find something to delete.
    const fs::path outside = tmp_.path() / "outside";
    make_skill(outside / ".agents" / "skills", "alpha");
    make_skill(base() / ".agents" / "skills", "alpha");
    // Kept below the same temporary folder as the real one, since a rename can't exchange names
    // across file systems.
    const fs::path link = tmp_.path() / "swap-link";
    fs::create_directory_symlink(outside / ".agents", link);
    // The real folder, wherever the swap has put its name.
    const platform::process::UniqueFd real(::open((base() / ".agents").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(real.valid());
    // Works from the open descriptor and not from a path, so the skill is made again in the real
    // folder even while the link holds its name. The result of mkdirat is ignored because the
    // folder is still there when the last deletion was refused; O_TRUNC likewise allows for a file
    // that is left.
    const auto remake = [&] {
        (void)::mkdirat(real.get(), "skills/alpha", 0755);
        const platform::process::UniqueFd file(
            ::openat(real.get(), "skills/alpha/SKILL.md", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
        const std::string text = testing::skills::skill_md("alpha");
        ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };

    // Atomic because the swapping thread counts while the test's thread may read.
    std::atomic<int> swaps = 0;
    std::jthread swapper([&](std::stop_token done) {
        const std::string agents = (base() / ".agents").native();
        while (!done.stop_requested()) {
            // The exchange is one step, so ".agents" always names either the folder or the link
            // and is never missing. Failed exchanges are not counted.
            if (::renameat2(AT_FDCWD, agents.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int deleted = 0;
    const fs::path outside_skill = outside / ".agents" / "skills" / "alpha" / "SKILL.md";
    // Stops at the first loss of the outside skill, or after 3000 calls without one.
    for (int call = 0; call < 3000 && fs::exists(outside_skill); ++call) {
        remake();
        // A call may fail when the link is in place, so refusals are accepted and just the
        // successes are counted.
        if (delete_skill(cache(), project(), "alpha", GetParam())) ++deleted;
    }
    swapper.request_stop();
    // The thread has ended before the results are checked, so the count of swaps is final.
    swapper.join();
    EXPECT_TRUE(fs::exists(outside_skill)) << "after " << swaps.load() << " swaps";
    // Guards against an empty pass: if nothing was deleted or nothing swapped, the outside skill
    // would survive without the race having been tried.
    EXPECT_GT(deleted, 0);
    EXPECT_GT(swaps.load(), 0);
}

// Runs the race once with ".agents" in the project and once with it in the home folder.
INSTANTIATE_TEST_SUITE_P(Scopes, DeletionRace, ::testing::Values(std::string_view("project"), std::string_view("global")));

} // namespace
} // namespace tovalo::services::skill_registry::verified_cache::resolution
