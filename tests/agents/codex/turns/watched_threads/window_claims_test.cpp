// The id checks of the windows' watched threads and the program's map of
// window claims with its window-destroyed clean-up.
#include "agents/codex/turns/watched_threads/window_claims.hpp"

#include "support/fake_shell.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::watched_threads {
namespace {

// The first two tests run the id checks over tables of accepted and refused input. The others
// watch the claim map through claims that add their name to a shared list when destroyed, so the
// list shows which claims went and in what order. A claim is filed under a window label and a
// watch id, and carries its session and thread with it. Firing the fake shell's destroyed event
// for a label runs the clean-up registered for that window.
TEST(WatchedThreadKey, BothIdsTrimmedOrNothing) {
    struct Case {
        const char* session;
        const char* thread;
        std::optional<WatchedThreadKey> expected;
    };
    // Unicode blanks are trimmed like ASCII ones: the no-break space U+00A0, the em space U+2003
    // and the ideographic space U+3000. An id that is only U+3000 is therefore empty, and one
    // empty id is enough to give no key.
    const std::vector<Case> cases = {
        {"s1", "t1", WatchedThreadKey{"s1", "t1"}},
        {" s1\t", "\nt1 ", WatchedThreadKey{"s1", "t1"}},
        {"\u00a0s1\u2003", "t1", WatchedThreadKey{"s1", "t1"}},
        {"", "t1", std::nullopt},
        {"s1", "  ", std::nullopt},
        {"\u3000", "t1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(watched_thread_key(c.session, c.thread), c.expected) << c.session;
}

TEST(ValidateWatchId, TrimmedAndAtMost256Bytes) {
    EXPECT_EQ(window_claims::validate_watch_id(" w-1 "), "w-1");
    // The limit applies after trimming: these 260 bytes hold an id of exactly 256.
    EXPECT_EQ(window_claims::validate_watch_id("  " + std::string(256, 'w') + "  "), std::string(256, 'w'));
    // Bytes, not characters: 128 two-byte characters fit, one more does not.
    std::string two_byte;
    // The character takes two bytes in UTF-8, so 128 of them make 256 bytes.
    for (int i = 0; i < 128; ++i) two_byte += "\u00e9";
    EXPECT_EQ(window_claims::validate_watch_id(two_byte), two_byte);
    struct Case {
        std::string id;
        std::string message;
    };
    // Blank input is reported as missing, not as malformed. The last case is 256 + 1 = 257 bytes
    // although it has only 129 characters.
    const std::vector<Case> refused = {
        {"", "Validation error: watchId is required"},
        {" \t\n", "Validation error: watchId is required"},
        {std::string(257, 'w'), "Validation error: watchId exceeds the 256-byte limit"},
        {two_byte + "x", "Validation error: watchId exceeds the 256-byte limit"},
    };
    for (const auto& c : refused) {
        auto checked = window_claims::validate_watch_id(c.id);
        ASSERT_FALSE(checked) << c.id;
        EXPECT_EQ(checked.error().code(), "VALIDATION_ERROR");
        EXPECT_EQ(checked.error().to_string(), c.message);
    }
}

// Records its drop in the order shared by the test.
class NoticedClaim final : public WatchedThreadClaim {
public:
    // Keeps a reference to the list, so the list must live longer than the claim.
    NoticedClaim(std::vector<std::string>& dropped, std::string name) : dropped_(dropped), name_(std::move(name)) {}
    ~NoticedClaim() override { dropped_.push_back(name_); }

private:
    std::vector<std::string>& dropped_;
    std::string name_;
};

class ProgramWindowClaimsTest : public ::testing::Test {
protected:
    // Returns a claim that owns its notice; once moved into the map, the map decides when the name
    // appears in dropped.
    window_claims::WindowWatchedThreadClaim held(const std::string& name) {
        return {{"s1", name}, std::make_unique<NoticedClaim>(dropped, name)};
    }

    // Members are destroyed in reverse order, so claims still held by the map at the end of a test
    // write to a list that exists.
    std::vector<std::string> dropped;  // outlives the claims
    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::FakeShell> shell = tovalo::testing::FakeShell::create(dir.path());
    std::shared_ptr<window_claims::ProgramWindowWatchClaims> claims =
        std::make_shared<window_claims::ProgramWindowWatchClaims>();
};

TEST_F(ProgramWindowClaimsTest, AReplacedClaimGoesAfterTheNewOneIsInPlace) {
    claims->insert({"main", "w"}, held("t1"));
    claims->insert({"main", "w"}, held("t2"));
    // Inserting under a key in use drops the old claim and leaves one entry.
    EXPECT_EQ(dropped, std::vector<std::string>{"t1"});
    EXPECT_EQ(claims->claim_count(), 1u);
    claims->remove({"main", "w"});
    // Removing a key that is no longer there does nothing: "t2" appears in the list once.
    claims->remove({"main", "w"});
    EXPECT_EQ(dropped, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(claims->claim_count(), 0u);
}

TEST_F(ProgramWindowClaimsTest, ADestroyedWindowDropsItsClaimsOnly) {
    shell->add_window("main");
    shell->add_window("other");
    claims->register_window_watch_cleanup(shell, "main");
    // Registering a label twice is allowed and has no further effect that the checks below can
    // see.
    claims->register_window_watch_cleanup(shell, "main");
    claims->register_window_watch_cleanup(shell, "other");
    EXPECT_TRUE(claims->window_watch_cleanup_registered("main"));
    claims->insert({"main", "a"}, held("main-a"));
    claims->insert({"main", "b"}, held("main-b"));
    claims->insert({"other", "a"}, held("other-a"));

    shell->fire_window_destroyed("main");
    EXPECT_EQ(dropped, (std::vector<std::string>{"main-a", "main-b"}));
    // The mark goes with the window, so that a later window under the same label can register
    // again.
    EXPECT_FALSE(claims->window_watch_cleanup_registered("main"));
    EXPECT_TRUE(claims->window_watch_cleanup_registered("other"));
    EXPECT_EQ(claims->claim_count(), 1u);

    // A new window under the label registers a new clean-up; the old one is gone.
    shell->add_window("main");
    claims->register_window_watch_cleanup(shell, "main");
    claims->insert({"main", "c"}, held("main-c"));
    shell->fire_window_destroyed("main");
    // The second event drops just the new claim; "other-a" is the one still counted.
    EXPECT_EQ(dropped, (std::vector<std::string>{"main-a", "main-b", "main-c"}));
    EXPECT_EQ(claims->claim_count(), 1u);
}

TEST_F(ProgramWindowClaimsTest, TheApplicationRegistersTheProgramClaimsOnFirstUse) {
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    auto first = window_claims::window_watch_claims(*app);
    EXPECT_NE(std::dynamic_pointer_cast<window_claims::ProgramWindowWatchClaims>(first), nullptr);
    // The second call returns the same object, so all callers in one application share one map.
    EXPECT_EQ(window_claims::window_watch_claims(*app), first);
}

} // namespace
} // namespace tovalo::agents::codex::turns::watched_threads
