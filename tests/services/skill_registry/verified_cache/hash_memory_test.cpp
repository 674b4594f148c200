// What a listing of verified skills reads: a cached copy is read again only
// when one of its files changed (or changed too recently for its times to
// tell), one listing is bounded as a whole, and the checks of a cached copy
// are bounded as every listing is. Told apart by the files the hashes read.
#include "services/skill_registry/verified_cache/manifest.hpp"

#include "../skill_tree.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "services/skill_registry/verified_cache/resolution.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"
#include "services/skill_registry/verified_cache/sync.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tovalo::services::skill_registry::verified_cache {
namespace {

namespace fs = std::filesystem;
using testing::skills::make_skill;
using testing::skills::write_file;

constexpr std::size_t kFilesPerSkill = 60;

class HashMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(tmp_.path() / "home"); }

    fs::path project() const { return tmp_.path() / "project"; }
    fs::path cache() const { return tmp_.path() / "cache"; }
    fs::path sources() const { return paths::project_skill_root(project()); }
    fs::path cached(std::string_view name) const {
        return paths::project_skills_dir(cache(), project()) / std::string(name);
    }
    // Skills of many files each, verified and copied into the cache.
    void synced(std::initializer_list<std::string_view> names) {
        for (auto name : names) {
            const fs::path dir = make_skill(sources(), name);
            for (std::size_t i = 0; i < kFilesPerSkill; ++i)
                write_file(dir / "notes" / fmt::format("n{:03}.txt", i), fmt::format("note {} of {}\n", i, name));
        }
        const auto result = sync::sync_verified_skills(cache(), project(), std::nullopt);
        ASSERT_TRUE(result) << result.error();
    }
    // The names listed, and how many files the listing read.
    std::pair<std::vector<std::string>, std::uint64_t> listed() const {
        const auto before = source_scan::skill_files_hashed_total();
        std::vector<std::string> names;
        for (const auto& entry : manifest::list_verified_project_skills(cache(), project())) names.push_back(entry.name);
        std::ranges::sort(names);
        return {names, source_scan::skill_files_hashed_total() - before};
    }

    testing::TempDir tmp_;
    testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
};

using Names = std::vector<std::string>;
constexpr std::uint64_t kSkillFiles = kFilesPerSkill + 1;

TEST_F(HashMemoryTest, ListingsReadOnlyTheCopiesThatChanged) {
    // Files are trusted to their times as soon as they are written.
    const source_scan::ScopedRecentChangeForTests trusted(std::chrono::nanoseconds(0));
    synced({"alpha", "beta", "gamma"});
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta", "gamma"}, 3 * kSkillFiles));
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta", "gamma"}, std::uint64_t{0}));
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta", "gamma"}, std::uint64_t{0}));

    // One byte of one file, the size kept: that copy alone is read again, and fails.
    write_file(cached("beta") / "notes" / "n007.txt", "note 7 of bexa\n");
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "gamma"}, kSkillFiles));
    // Put back as it was: read once more, then remembered again.
    write_file(cached("beta") / "notes" / "n007.txt", "note 7 of beta\n");
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta", "gamma"}, kSkillFiles));
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta", "gamma"}, std::uint64_t{0}));
    // A file added is a change too.
    write_file(cached("gamma") / "extra.txt", "x");
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta"}, kSkillFiles + 1));
}

TEST_F(HashMemoryTest, FilesChangedJustNowAreReadAgain) {
    // By default a file written within the last moments is not trusted to its
    // times: a second write in the same tick of the file system's clock would
    // keep them.
    synced({"alpha"});
    EXPECT_EQ(listed(), std::pair(Names{"alpha"}, kSkillFiles));
    EXPECT_EQ(listed(), std::pair(Names{"alpha"}, kSkillFiles));
}

TEST_F(HashMemoryTest, OneListingIsBoundedAsAWhole) {
    const source_scan::ScopedRecentChangeForTests trusted(std::chrono::nanoseconds(0));
    synced({"alpha", "beta"});
    EXPECT_EQ(listed().first, (Names{"alpha", "beta"}));
    synced({"gamma"});
    {
        // The call's time is up before gamma's copy is read: what is
        // remembered still answers, gamma is left out.
        const source_scan::ScopedSkillHashCallDeadline spent(std::chrono::steady_clock::now());
        EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta"}, std::uint64_t{0}));
    }
    // Cut before it was read, by a call that had no time for it: not
    // remembered as too slow.
    EXPECT_EQ(listed(), std::pair(Names{"alpha", "beta", "gamma"}, kSkillFiles));
}

TEST_F(HashMemoryTest, AFolderTheCallsBoundCutsWhileItIsReadIsNotReadAgain) {
    // Sparse files of the largest size one file may have, far more than any
    // machine hashes within the call's bound: the bound cuts the folder while
    // it is read, after its SKILL.md.
    const fs::path slow = make_skill(sources(), "slow");
    for (int i = 0; i < 40; ++i) {
        const fs::path big = slow / "big" / fmt::format("b{:02}.bin", i);
        write_file(big, "");
        fs::resize_file(big, verification::VerificationLimits{}.max_file_bytes);
    }
    using Hash = std::expected<std::string, source_scan::HashRefusal>;
    const Hash cut = std::unexpected(source_scan::HashRefusal::OutOfTime);
    // What one call's hash of the folder gives, and how many files it read.
    const auto hashed = [&] {
        const auto before = source_scan::skill_files_hashed_total();
        const source_scan::ScopedSkillHashCallDeadline call(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        Hash hash = source_scan::bounded_skill_hash(slow);
        return std::pair(std::move(hash), source_scan::skill_files_hashed_total() - before);
    };
    const auto [first, read] = hashed();
    EXPECT_EQ(first, cut);
    EXPECT_GE(read, 1u);
    // Nothing in it changed: refused from memory, unread.
    EXPECT_EQ(hashed(), std::pair(cut, std::uint64_t{0}));
    EXPECT_EQ(hashed(), std::pair(cut, std::uint64_t{0}));
    // One of its files changed: read again.
    write_file(slow / "SKILL.md", testing::skills::skill_md("slow", "Does another thing."));
    const auto [again, read_again] = hashed();
    EXPECT_EQ(again, cut);
    EXPECT_GE(read_again, 1u);
}

TEST_F(HashMemoryTest, ACachedCopyIsResolvedAndReusedWithinTheBound) {
    synced({"alpha"});
    ASSERT_EQ(resolution::resolve_verified_skill(cache(), project(), "alpha"), cached("alpha"));
    // A sparse file past the bound of one file, recorded as if verified so.
    const fs::path sparse = cached("alpha") / "huge.bin";
    write_file(sparse, "");
    fs::resize_file(sparse, 65 * 1024 * 1024);
    auto manifest = manifest::load_or_create_manifest(cache(), project());
    manifest.skills.at("alpha").sha256 = *source_scan::hash_skill_directory(cached("alpha"));
    ASSERT_TRUE(manifest::write_manifest(cache(), project(), manifest));

    const auto before = source_scan::skill_files_hashed_total();
    EXPECT_EQ(resolution::resolve_verified_skill(cache(), project(), "alpha"), std::nullopt);
    // Refused by the size before anything of the copy was read.
    EXPECT_EQ(source_scan::skill_files_hashed_total() - before, 0u);
    EXPECT_EQ(listed(), std::pair(Names{}, std::uint64_t{0}));
}

} // namespace
} // namespace tovalo::services::skill_registry::verified_cache
