// The verified cache sync over real skill folders: reuse, verification,
// staging with its triple hash check, the swap by renames with rollback, and
// the manifest it leaves behind.
#include "services/skill_registry/verified_cache/sync.hpp"

#include "../skill_tree.hpp"
#include "platform/log/log.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/verified_cache/manifest.hpp"
#include "services/skill_registry/verified_cache/sync/copy.hpp"
#include "services/skill_registry/verified_cache/sync/replacement.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

namespace tovalo::services::skill_registry::verified_cache::sync {
namespace {

namespace fs = std::filesystem;
using testing::skills::make_skill;
using testing::skills::read_text;
using testing::skills::write_file;

// Hidden staging or backup siblings left in a folder.
std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator leaves out "." and "..", so a collected name is a real entry. It throws when
    // the folder is missing, so call this once the skills folder exists.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().native().starts_with(".")) names.push_back(entry.path().filename().native());
    return names;
}

// Each test gets its own project, cache and home under one temporary folder. The helpers compute
// paths from it, and the sync under test runs on the real file system with a verifier that tests
// can make fail.
class SyncTest : public ::testing::Test {
protected:
    // HOME already points at this path when SetUp runs, because home_ is built with the fixture;
    // the folder itself still has to be made.
    void SetUp() override { fs::create_directories(tmp_.path() / "home"); }

    fs::path project() const { return tmp_.path() / "project"; }
    fs::path cache() const { return tmp_.path() / "cache"; }
    fs::path sources() const { return paths::project_skill_root(project()); }
    fs::path skills_dir() const { return paths::project_skills_dir(cache(), project()); }
    // Loads again on each call, so a test that needs the state before a later sync must keep its
    // own copy, as `written` does below.
    VerifiedManifest manifest() const { return manifest::load_or_create_manifest(cache(), project()); }

    // The real verification, counted; names in `blocked` fail it.
    SkillVerifier counting_verifier() {
        // The lambda reads blocked_ when it is called, so a test can block a name between two
        // syncs. The real check runs first and keeps its source hash; a blocked skill differs by
        // one added error and the cleared verified flag, and it still counts as a verification.
        return [this](const fs::path& dir) {
            ++verifications_;
            auto result = verification::verify_skill(dir);
            if (blocked_.contains(dir.filename().native())) {
                result.errors.push_back("scripted finding");
                result.verified = false;
            }
            return result;
        };
    }
    // Without a selection the sync covers every discovered skill. An empty list is a different
    // request, which selects nothing.
    std::expected<SyncVerifiedSkillsResult, std::string> sync(
        const std::optional<std::vector<std::string>>& selection = std::nullopt) {
        return sync_verified_skills(cache(), project(), selection, counting_verifier());
    }

    // tmp_ must stay declared before home_, whose initializer calls tmp_.path(). Destruction runs
    // the other way round, so home_ is gone before the folder it names.
    testing::TempDir tmp_;
    testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
    std::atomic<int> verifications_{0};
    std::set<std::string> blocked_;
};

TEST_F(SyncTest, InstallsVerifiedCopiesAndReusesThemWhileUnchanged) {
    make_skill(sources(), "alpha");
    make_skill(sources(), "beta");
    // A nested, executable file makes the copy go below the top folder, and it is part of the hash
    // comparison further down.
    write_file(sources() / "beta" / "scripts" / "run.sh", "echo hi\n", 0755);

    const auto first = sync();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(verifications_, 2);
    auto copied = first->copied_paths;
    std::ranges::sort(copied);  // in discovery's listing order
    EXPECT_EQ(copied, (std::vector<std::string>{(skills_dir() / "alpha").native(), (skills_dir() / "beta").native()}));
    EXPECT_EQ(first->manifest_path, manifest::manifest_path(cache(), project()).native());
    EXPECT_EQ(first->discovered_count, 2u);
    EXPECT_TRUE(first->unverified_names.empty());
    EXPECT_EQ(read_text(skills_dir() / "beta" / "scripts" / "run.sh"), "echo hi\n");
    // Hashing both folders with the scanner's own function compares the whole trees, where the
    // line above looks at one file.
    EXPECT_EQ(source_scan::hash_skill_directory(skills_dir() / "beta"),
              source_scan::hash_skill_directory(sources() / "beta"));
    EXPECT_TRUE(hidden_entries(skills_dir()).empty());

    const auto written = manifest();
    ASSERT_EQ(written.skills.size(), 2u);
    const ManifestEntry& beta = written.skills.at("beta");
    EXPECT_EQ(beta.sha256, source_scan::hash_skill_directory(sources() / "beta"));
    EXPECT_EQ(beta.source_path, (sources() / "beta").native());
    EXPECT_EQ(beta.trust_level, TrustLevel::Project);
    // Verification and copy share one timestamp within a sync, so the two fields are equal after a
    // fresh install.
    EXPECT_EQ(beta.verified_at, beta.copied_at);
    EXPECT_EQ(beta.error_count, 0u);

    // Nothing changed on either side, so the counter must stay at the 2 of the first run and the
    // manifest entries must compare equal to the earlier ones.
    const auto second = sync();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(verifications_, 2) << "unchanged skills are not verified again";
    EXPECT_TRUE(second->copied_paths.empty());
    EXPECT_TRUE(second->unverified_names.empty());
    EXPECT_EQ(manifest().skills, written.skills);
}

TEST_F(SyncTest, AHandEditedCopyIsVerifiedAndInstalledAgain) {
    make_skill(sources(), "alpha");
    ASSERT_TRUE(sync());
    // The source and the manifest stay as they were and the installed copy alone differs. Reuse
    // therefore has to look at the copy's contents too, which raises the verification count from 1
    // to 2.
    write_file(skills_dir() / "alpha" / "extra.md", "tampered\n");
    const auto again = sync();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(verifications_, 2);
    EXPECT_EQ(again->copied_paths, std::vector<std::string>{(skills_dir() / "alpha").native()});
    // The new copy takes the place of the whole folder. Had it been merged into the old one,
    // extra.md would still be there.
    EXPECT_FALSE(fs::exists(skills_dir() / "alpha" / "extra.md"));
    EXPECT_TRUE(hidden_entries(skills_dir()).empty()) << "the backup is removed after the swap";
}

TEST_F(SyncTest, ARequestedListTouchesOnlyTheNamedEntries) {
    make_skill(sources(), "alpha");
    make_skill(sources(), "beta");
    ASSERT_TRUE(sync());

    // Both skills are now changed and would both fail, so a skill handled outside the selection
    // would show up by losing its entry.
    blocked_ = {"alpha", "beta"};
    write_file(sources() / "alpha" / "notes.md", "changed\n");
    write_file(sources() / "beta" / "notes.md", "changed\n");
    const auto none = sync(std::vector<std::string>{});
    ASSERT_TRUE(none) << none.error();
    // The count covers what discovery found in the project, not what was selected: 2 here with an
    // empty list, and 2 again below with one real name.
    EXPECT_EQ(none->discovered_count, 2u);
    EXPECT_EQ(manifest().skills.size(), 2u) << "an empty list selects and removes nothing";

    // "missing" matches no source skill. It neither fails the sync nor appears among the
    // unverified names.
    const auto one = sync(std::vector<std::string>{"alpha", "missing"});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->discovered_count, 2u);
    EXPECT_EQ(one->unverified_names, std::vector<std::string>{"alpha"});
    const auto left = manifest();
    EXPECT_FALSE(left.skills.contains("alpha")) << "a requested skill that failed loses its entry";
    // beta's source has changed as well, but it was not requested, so its entry from the first
    // sync stays.
    EXPECT_TRUE(left.skills.contains("beta"));
    EXPECT_TRUE(fs::exists(skills_dir() / "alpha" / "SKILL.md")) << "pruning leaves copies on disk";
}

TEST_F(SyncTest, EntriesOfVanishedAndFailedSkillsArePruned) {
    make_skill(sources(), "alpha");
    make_skill(sources(), "beta");
    ASSERT_TRUE(sync());
    // Two ways to lose an entry in one run: alpha has no source any more, while beta is still
    // discovered but fails verification. With no selection given, both are pruned.
    fs::remove_all(sources() / "alpha");
    write_file(sources() / "beta" / "notes.md", "changed\n");
    blocked_ = {"beta"};

    platform::log::capture_start();
    const auto result = sync();
    // The capture is taken before the first assertion, so a failing sync cannot leave the test
    // with the capture still running.
    const std::string log = platform::log::capture_take();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->unverified_names, std::vector<std::string>{"beta"});
    EXPECT_TRUE(manifest().skills.empty());
    EXPECT_TRUE(fs::exists(skills_dir() / "alpha" / "SKILL.md"));
    EXPECT_NE(log.find("skipping unverified skill 'beta': [\"scripted finding\"]"), std::string::npos) << log;
}

TEST_F(SyncTest, TheRealVerificationKeepsADangerousSkillOut) {
    make_skill(sources(), "alpha");
    write_file(sources() / "alpha" / "install.sh", "rm -rf \"$HOME\"\n", 0755);
    // No verifier is passed, so the default one judges the skill. Neither the counter nor blocked_
    // plays a part here.
    const auto result = sync_verified_skills(cache(), project(), std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->unverified_names, std::vector<std::string>{"alpha"});
    EXPECT_FALSE(fs::exists(skills_dir() / "alpha"));
}

TEST_F(SyncTest, ASourceChangedBetweenDiscoveryAndVerificationIsSkipped) {
    make_skill(sources(), "alpha");
    // The verifier approves the skill but reports a hash other than the one discovery computed,
    // just as if the source had been edited between the two steps. The sync lists the skill as
    // unverified and goes on instead of returning an error.
    const auto result = sync_verified_skills(cache(), project(), std::nullopt, [](const fs::path& dir) {
        auto verified = verification::verify_skill(dir);
        verified.source_hash = std::string(64, '0');
        return verified;
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->unverified_names, std::vector<std::string>{"alpha"});
    EXPECT_TRUE(result->copied_paths.empty());
}

TEST_F(SyncTest, AnInstallFailureEndsTheSyncWithoutWritingTheManifest) {
    make_skill(sources(), "alpha");
    // A plain file sits where the skill's folder should go. A skill that fails verification is
    // merely listed, but a failed install makes the whole call return an error.
    write_file(skills_dir() / "alpha", "a file where the copy belongs\n");
    const auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "refusing to replace non-directory verified cache target: " + (skills_dir() / "alpha").native());
    // This is the project's first sync, so a manifest file found here could only come from the
    // failed run.
    EXPECT_FALSE(fs::exists(manifest::manifest_path(cache(), project())));
    EXPECT_TRUE(hidden_entries(skills_dir()).empty());
}

TEST(SkillTargetDir, RefusesNamesThatAreNotSlugs) {
    EXPECT_EQ(skill_target_dir("/c/skills", "alpha"), fs::path("/c/skills/alpha"));
    // Joined to the skills folder, "../x" would leave it, "a/b" would land a level deeper and an
    // empty name would mean the folder itself. "Alpha" and "a--b" stay inside but still break the
    // slug form.
    for (const char* name : {"Alpha", "a--b", "../x", "", "a/b"})
        EXPECT_EQ(skill_target_dir("/c/skills", name).error(), fmt::format("refusing unsafe skill name: {}", name));
}

// Staging and replacement, one skill at a time.
class ReplacementTest : public ::testing::Test {
protected:
    // The installed copy gets a description of its own, so that reading SKILL.md tells which of
    // the two copies is at the target after a success or a failure.
    void SetUp() override {
        source_ = make_skill(tmp_.path() / "src", "alpha");
        fs::create_directories(skills_dir());
        previous_ = make_skill(skills_dir(), "alpha", "The previous copy.");
    }
    fs::path skills_dir() const { return tmp_.path() / "skills"; }
    fs::path target() const { return skills_dir() / "alpha"; }
    // Takes the source as it is at the moment of the call. A test that edits the source between
    // verification and staging must store the result first.
    VerificationResult verified_now() const { return verification::verify_skill(source_); }

    testing::TempDir tmp_;
    fs::path source_;
    fs::path previous_;
};

TEST_F(ReplacementTest, AFileAddedBeforeTheCopyFailsTheStagedHash) {
    // The order matters: the hash is fixed before late.md exists, so the file gets into the staged
    // copy and makes its hash differ from the verified one.
    const auto verification = verified_now();
    write_file(source_ / "late.md", "added during the sync\n");
    const auto staged = replacement::stage_verified_skill(source_, target(), verification);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "staged skill hash differs from verified source; source changed during sync");
    // A failed staging removes its own folder and leaves the installed copy untouched.
    EXPECT_EQ(hidden_entries(skills_dir()), std::vector<std::string>{});
    EXPECT_EQ(read_text(target() / "SKILL.md"), testing::skills::skill_md("alpha", "The previous copy."));
}

TEST_F(ReplacementTest, AFileAddedAfterTheCopyFailsTheSourceRecheck) {
    replacement::FileLayer files = replacement::system_file_layer();
    // The hook runs once the copy is complete, so the staged folder still matches the verified
    // hash. Only hashing the source a second time can notice late.md. The other operations stay
    // those of the system layer.
    files.after_snapshot_copy = [&] { write_file(source_ / "late.md", "added after the copy\n"); };
    const auto staged = replacement::stage_verified_skill(source_, target(), verified_now(), files);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "skill source changed after verification; refusing cache replacement");
    EXPECT_TRUE(hidden_entries(skills_dir()).empty());
}

TEST_F(ReplacementTest, AStagedCopyReplacesThePreviousOne) {
    const auto staged = replacement::stage_verified_skill(source_, target(), verified_now());
    ASSERT_TRUE(staged) << staged.error();
    // Staging makes a hidden sibling of the target. Sharing the parent folder keeps both on one
    // file system, which the later rename needs.
    EXPECT_TRUE(staged->filename().native().starts_with(".alpha.staging-"));
    ASSERT_TRUE(replacement::replace_verified_skill(*staged, target()));
    EXPECT_EQ(read_text(target() / "SKILL.md"), testing::skills::skill_md("alpha"));
    EXPECT_TRUE(hidden_entries(skills_dir()).empty());
}

TEST_F(ReplacementTest, TargetsThatAreNotRealFoldersAreRefused) {
    fs::remove_all(target());
    // The link leads to a valid skill folder, so a check that follows links would take the target
    // for a directory. The link itself has to be examined.
    fs::create_directory_symlink(source_, target());
    // Staging succeeds in spite of the bad target; the refusal comes from the replacement step,
    // which also has to clear the staged folder away.
    auto staged = replacement::stage_verified_skill(source_, target(), verified_now());
    ASSERT_TRUE(staged);
    EXPECT_EQ(replacement::replace_verified_skill(*staged, target()).error(),
              "refusing to replace non-directory verified cache target: " + target().native());
    EXPECT_TRUE(fs::is_symlink(target()));
    EXPECT_TRUE(hidden_entries(skills_dir()).empty());
}

TEST_F(ReplacementTest, AFailedSwapRestoresOrKeepsThePreviousCopy) {
    struct Case {
        bool restore_fails;
        std::string ending;
    };
    // The order of the cases matters. The first ends with the previous copy back at the target, so
    // the second again starts with a folder to back up. The other way round, the target would be
    // missing and the rename numbers would shift.
    for (const auto& c : {Case{false, "; restored the previous verified cache entry"},
                          Case{true, "; previous contents remain recoverable at "}}) {
        SCOPED_TRACE(c.restore_fails);
        int renames = 0;
        replacement::FileLayer files = replacement::system_file_layer();
        files.rename = [&](const fs::path& from, const fs::path& to) {
            ++renames;
            // 1: target to backup; 2: staging to target; 3: backup back.
            if (renames == 2 || (renames == 3 && c.restore_fails))
                return std::make_error_code(std::errc::device_or_resource_busy);
            // Goes to a fresh system layer, because calling files.rename here would enter this
            // lambda again.
            return replacement::system_file_layer().rename(from, to);
        };
        // Staged without the scripted layer, so the counter starts at the replacement's own first
        // rename.
        auto staged = replacement::stage_verified_skill(source_, target(), verified_now());
        ASSERT_TRUE(staged);
        const auto replaced = replacement::replace_verified_skill(*staged, target(), files);
        ASSERT_FALSE(replaced);
        const std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
        // The message opens with the error of the second rename in both cases; the outcome of the
        // restore is added after it.
        EXPECT_TRUE(replaced.error().starts_with(
            fmt::format("failed to replace verified cache target {}: {}", target().native(), busy)))
            << replaced.error();
        EXPECT_NE(replaced.error().find(c.ending), std::string::npos) << replaced.error();
        EXPECT_FALSE(fs::exists(*staged));
        if (!c.restore_fails) {
            EXPECT_EQ(read_text(target() / "SKILL.md"), testing::skills::skill_md("alpha", "The previous copy."));
            EXPECT_TRUE(hidden_entries(skills_dir()).empty());
        } else {
            // When the way back fails too, the target is gone and the hidden backup holds the sole
            // previous copy. It must be kept, and the error must end with its path so that it can
            // be recovered by hand.
            EXPECT_FALSE(fs::exists(target()));
            const auto left = hidden_entries(skills_dir());
            ASSERT_EQ(left.size(), 1u);
            EXPECT_TRUE(left[0].starts_with(".alpha.backup-"));
            EXPECT_TRUE(replaced.error().ends_with((skills_dir() / left[0]).native()));
            EXPECT_EQ(read_text(skills_dir() / left[0] / "SKILL.md"),
                      testing::skills::skill_md("alpha", "The previous copy."));
        }
    }
}

TEST_F(ReplacementTest, AFailedFirstInstallNamesTheTarget) {
    // With no earlier copy there is nothing to back up, so the failing rename is the install
    // itself and the message has no restore part.
    fs::remove_all(target());
    replacement::FileLayer files = replacement::system_file_layer();
    files.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::io_error); };
    auto staged = replacement::stage_verified_skill(source_, target(), verified_now());
    ASSERT_TRUE(staged);
    EXPECT_EQ(replacement::replace_verified_skill(*staged, target(), files).error(),
              fmt::format("failed to install verified skill snapshot at {}: {}", target().native(),
                          std::make_error_code(std::errc::io_error).message()));
    EXPECT_FALSE(fs::exists(*staged));
}

TEST(SnapshotCopy, LinksAreCopiedOnlyWhenTheyNameAFileInsideTheSkill) {
    testing::TempDir tmp;
    const fs::path skill = make_skill(tmp.path(), "alpha");
    // The executable bit is unusual for a text file and serves to show that permissions are
    // carried over.
    write_file(skill / "docs" / "guide.md", "guide\n", 0755);
    // The relative target is resolved from the link's own folder, so it names docs/guide.md inside
    // the skill.
    fs::create_symlink("docs/guide.md", skill / "guide-link.md");
    const fs::path out = tmp.path() / "out";
    fs::create_directory(out);
    // The root is passed in canonical form, so that resolved link targets can be compared with it
    // even when the temporary folder is itself reached through a link.
    ASSERT_TRUE(copy::copy_dir_recursive(skill, out, fs::canonical(skill)));
    // The copy holds a regular file with the linked contents, so it does not depend on a link
    // target.
    EXPECT_FALSE(fs::is_symlink(out / "guide-link.md"));
    EXPECT_EQ(read_text(out / "guide-link.md"), "guide\n");
    EXPECT_EQ(fs::status(out / "docs" / "guide.md").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    write_file(tmp.path() / "outside.txt", "x");
    struct Case {
        fs::path link_target;
        std::string message;
    };
    // The first link leaves the skill root. The second stays inside but names a folder, so being
    // inside is not enough. Both errors name the link, not what it points to.
    for (const auto& c : {Case{tmp.path() / "outside.txt", "refusing symlink outside skill root: "},
                          Case{"docs", "nested directory symlink is unsupported: "}}) {
        const fs::path bad = make_skill(tmp.path() / "bad", "beta");
        fs::create_directory(bad / "docs");
        fs::create_symlink(c.link_target, bad / "link");
        const fs::path dest = tmp.path() / "dest";
        fs::create_directories(dest);
        EXPECT_EQ(copy::copy_dir_recursive(bad, dest, fs::canonical(bad)).error(), c.message + (bad / "link").native());
        // Both folders are removed so the next case starts clean; creating "link" a second time
        // would fail on the existing one.
        fs::remove_all(tmp.path() / "bad");
        fs::remove_all(dest);
    }
}

} // namespace
} // namespace tovalo::services::skill_registry::verified_cache::sync
