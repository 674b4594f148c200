// Whether a rollout file lies in a runtime's own Codex folders.
#include "agents/codex/session/mapping.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::agents::codex::session::mapping {
namespace {

namespace fs = std::filesystem;

// Builds a Codex home with files inside and outside its two rollout folders, then asks about
// single paths. No database or application handle is involved.
class RolloutOwnershipTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_ / "sessions" / "2026" / "12");
        fs::create_directories(home_ / "archived_sessions");
        fs::create_directories(home_ / "sessions-old");
        fs::create_directories(root_ / "elsewhere");
        // Real files are needed, since a path that does not exist is never owned.
        for (auto p : {home_ / "sessions" / "2026" / "12" / "r.jsonl", home_ / "archived_sessions" / "a.jsonl",
                       home_ / "sessions-old" / "o.jsonl", home_ / "top.jsonl", root_ / "elsewhere" / "e.jsonl"}) {
            std::ofstream(p) << "{}\n";
        }
    }
    bool owned(const fs::path& path) { return rollout_path_is_owned_by_runtime(path, home_); }

    tovalo::testing::TempDir dir_;
    // Built from dir_ and then used for home_, so the three members must stay in this order.
    fs::path root_ = dir_.path();
    fs::path home_ = root_ / "profiles" / "p1" / "home";
};

TEST_F(RolloutOwnershipTest, OnlyFilesInsideSessionsOrArchivedSessions) {
    EXPECT_TRUE(owned(home_ / "sessions" / "2026" / "12" / "r.jsonl"));
    EXPECT_TRUE(owned(home_ / "archived_sessions" / "a.jsonl"));
    // Spelled with a detour, still the same file.
    EXPECT_TRUE(owned(home_ / "sessions" / "2026" / ".." / "2026" / "12" / "r.jsonl"));

    EXPECT_FALSE(owned(home_ / "sessions-old" / "o.jsonl"));  // a name that merely begins the same
    EXPECT_FALSE(owned(home_ / "top.jsonl"));
    EXPECT_FALSE(owned(home_ / "sessions"));  // the folder itself is no rollout file
    EXPECT_FALSE(owned(root_ / "elsewhere" / "e.jsonl"));
    // In the right folder by its spelling, but there is no such file.
    EXPECT_FALSE(owned(home_ / "sessions" / "missing.jsonl"));
    EXPECT_FALSE(owned(""));
}

// What counts is the place of the file and not of the link: one link leads out of the home, the
// other into it.
TEST_F(RolloutOwnershipTest, LinksAreFollowedToWhereTheFileIs) {
    fs::create_symlink(root_ / "elsewhere" / "e.jsonl", home_ / "sessions" / "linked-out.jsonl");
    fs::create_symlink(home_ / "sessions" / "2026" / "12" / "r.jsonl", root_ / "elsewhere" / "linked-in.jsonl");
    EXPECT_FALSE(owned(home_ / "sessions" / "linked-out.jsonl"));
    EXPECT_TRUE(owned(root_ / "elsewhere" / "linked-in.jsonl"));

    // A home reached through a link is the same home.
    fs::create_directory_symlink(home_, root_ / "home-link");
    // The file is spelled through the real home and the home through its link. Comparing the two
    // as text would find no match, so both sides have to be resolved.
    EXPECT_TRUE(rollout_path_is_owned_by_runtime(home_ / "archived_sessions" / "a.jsonl", root_ / "home-link"));
}

TEST_F(RolloutOwnershipTest, AHomeWithoutArchivedSessionsStillOwnsItsSessions) {
    // One missing rollout folder must not spoil the check of the other.
    fs::remove_all(home_ / "archived_sessions");
    EXPECT_TRUE(owned(home_ / "sessions" / "2026" / "12" / "r.jsonl"));
    // The file exists, but a home that does not exist owns nothing.
    EXPECT_FALSE(rollout_path_is_owned_by_runtime(home_ / "sessions" / "2026" / "12" / "r.jsonl", root_ / "no-home"));
}

} // namespace
} // namespace tovalo::agents::codex::session::mapping
