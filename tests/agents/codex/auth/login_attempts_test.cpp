// The sign-in attempt registry on its own: entries by profile id and login
// id, reads without waiting, cancels that wait for the one settlement.
#include "agents/codex/auth/login_attempts.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::auth::login_attempts {
namespace {

using namespace std::chrono_literals;

// Plays the waiting task of a sign-in by hand against the attempt registry. track() records a
// login and keeps the ends that task would hold, so a test sees the cancel flag rise and decides
// when, or whether, an outcome comes. Reads and cancels then go through the registry by profile id
// and login id. A cancel raises the flag and stays pending until the settlement arrives or its
// sender is gone.
class CodexLoginAttempts : public ::testing::Test {
protected:
    struct Attempt {
        SettlementSender settle;
        platform::async::WatchReceiver<bool> token;
    };
    // A recorded attempt of a fresh profile id; the test plays its waiting task.
    Attempt track(const std::string& profile_id, std::string login_id) {
        // The record takes the sending end of the cancel flag and the receiving end of the
        // settlement; the test keeps the opposite two.
        auto [cancel, token] = platform::async::watch_channel<bool>(false);
        auto [settle, settled] = settlement_channel();
        tovalo::testing::run(*rt_, track_login(profile_id, TrackedLogin(std::move(login_id), std::move(cancel),
                                                                         std::move(settled))));
        return Attempt{std::move(settle), std::move(token)};
    }
    std::string status(const std::string& profile_id, const std::string& login_id) {
        // Folds three answers into one string: the error text when no such attempt is found,
        // "null" while it has no outcome, and the outcome's JSON after that.
        auto read = tovalo::testing::run(*rt_, read_codex_login_status(profile_id, login_id));
        if (!read) return read.error().to_string();
        return *read ? to_ordered_json(**read).dump() : "null";
    }

    std::string id_ = utils::ids::new_v4_uuid();
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
};

TEST_F(CodexLoginAttempts, OnlyTheLatestLoginOfTheExactProfileIdIsFound) {
    const std::string gone = "Validation error: This sign-in attempt is no longer available. Try again.";
    auto first = track(id_, "L1");
    EXPECT_EQ(status(id_, "L1"), "null");
    // Ids are compared exactly: a leading space or a lower-case "l1" finds nothing.
    EXPECT_EQ(status(" " + id_, "L1"), gone);
    EXPECT_EQ(status(id_, "l1"), gone);
    EXPECT_EQ(status(utils::ids::new_v4_uuid(), "L1"), gone);

    auto second = track(id_, "L2");
    // The replaced attempt is not cancelled, and may still settle, unseen.
    EXPECT_FALSE(first.token.borrow());
    first.settle.send(CodexLoginSettled{id_, "L1", false, "late"});
    EXPECT_EQ(status(id_, "L1"), gone);
    auto cancel_old = tovalo::testing::run(*rt_, cancel_codex_login_for_profile(id_, "L1"));
    EXPECT_EQ(cancel_old ? std::string() : cancel_old.error().to_string(), gone);
    // The refused cancel of L1 must not reach L2, which now holds the profile's entry.
    EXPECT_FALSE(second.token.borrow());

    const CodexLoginSettled settled{id_, "L2", true, std::nullopt};
    second.settle.send(settled);
    // The literal pins field names and order; the next check ties them to the serializer.
    EXPECT_EQ(status(id_, "L2"), R"({"profileId":")" + id_ + R"(","loginId":"L2","isAuthenticated":true,"errorMessage":null})");
    EXPECT_EQ(status(id_, "L2"), to_ordered_json(settled).dump());
}

TEST_F(CodexLoginAttempts, CancelsWaitForTheSettlementAndFailWhenTheTaskEndedWithoutOne) {
    auto attempt = track(id_, "L1");
    // Counted before the cancels start, so that the two extra parked waits are theirs.
    const auto parked_before = tovalo::testing::parked_on_watches_now();
    auto first = tovalo::testing::start(*rt_, cancel_codex_login_for_profile(id_, "L1"));
    auto second = tovalo::testing::start(*rt_, cancel_codex_login_for_profile(id_, "L1"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return attempt.token.borrow(); }));
    // Both wait for the settlement: parked on it, neither can answer before it comes.
    ASSERT_TRUE(tovalo::testing::parked_on_watches(parked_before, 2));
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    attempt.settle.send(CodexLoginSettled{id_, "L1", false, "canceled"});
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.take());
    EXPECT_TRUE(second.take());
    // Settled already: answers at once.
    EXPECT_TRUE(tovalo::testing::run(*rt_, cancel_codex_login_for_profile(id_, "L1")));

    auto stopped = track(id_, "L2");
    auto waiting = tovalo::testing::start(*rt_, cancel_codex_login_for_profile(id_, "L2"));
    // The raised flag shows that the cancel is under way. Only then is the sender destroyed, which
    // closes the channel without a value.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return stopped.token.borrow(); }));
    { SettlementSender dropped = std::move(stopped.settle); }
    ASSERT_TRUE(waiting.wait());
    auto result = waiting.take();
    EXPECT_EQ(result ? std::string() : result.error().to_string(),
              "External service error: The sign-in operation stopped unexpectedly. Try again.");
    // The failed cancel leaves no outcome behind: the attempt is still found, and still unsettled.
    EXPECT_EQ(status(id_, "L2"), "null");
}

} // namespace
} // namespace tovalo::agents::codex::auth::login_attempts
