// The id checks of the windows' watched threads, and the placeholder that
// stands for the follower's claim map.
#include "agents/codex/turns/watched_threads/window_claims.hpp"

#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::watched_threads {
namespace {

TEST(WatchedThreadKey, BothIdsTrimmedOrNothing) {
    struct Case {
        const char* session;
        const char* thread;
        std::optional<WatchedThreadKey> expected;
    };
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
    EXPECT_EQ(window_claims::validate_watch_id("  " + std::string(256, 'w') + "  "), std::string(256, 'w'));
    // Bytes, not characters: 128 two-byte characters fit, one more does not.
    std::string two_byte;
    for (int i = 0; i < 128; ++i) two_byte += "\u00e9";
    EXPECT_EQ(window_claims::validate_watch_id(two_byte), two_byte);
    struct Case {
        std::string id;
        std::string message;
    };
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

class NoClaim final : public WatchedThreadClaim {
public:
    explicit NoClaim(bool& dropped) : dropped_(dropped) {}
    ~NoClaim() override { dropped_ = true; }

private:
    bool& dropped_;
};

TEST(WindowWatchClaims, ThePlaceholderKeepsNothing) {
    tovalo::testing::TempDir dir;
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    auto claims = window_claims::window_watch_claims(*app);
    claims->register_window_watch_cleanup(nullptr, "main");
    EXPECT_FALSE(claims->window_watch_cleanup_registered("main"));
    bool dropped = false;
    claims->insert({"main", "w"}, {{"s1", "t1"}, std::make_unique<NoClaim>(dropped)});
    EXPECT_TRUE(dropped);
    claims->remove({"main", "w"});
}

} // namespace
} // namespace tovalo::agents::codex::turns::watched_threads
