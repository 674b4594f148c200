// The app token in memory and its write-through to the secret store, on a
// runtime whose clock the tests move by hand.
#include "auth/token_manager.hpp"

#include "auth/token_persistence.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_secret_store.hpp"

#include <gtest/gtest.h>

namespace tovalo::auth {
namespace {

using namespace std::chrono_literals;
using platform::async::ManualClock;
using platform::async::RwLock;
using tovalo::testing::FakeSecretStore;
using Op = FakeSecretStore::Op;

// The service and account the manager files its entry under; the tests use the same pair to look
// into the fake store directly.
constexpr std::string_view kService = "app.tovalo.preview";
constexpr std::string_view kAccount = "default";
// Three dot-separated parts, so the value passes the shape check that init applies to stored
// tokens.
constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.c2ln";

// The manager is built on a fake store and on a lock that the fixture also holds, so a test can
// make store calls fail or hang, or occupy the lock itself. Timeouts pass only when a test
// advances clock_.
class TokenManagerTest : public ::testing::Test {
protected:
    // The capture runs for the whole test, and the debug level for app::auth lets the "Token
    // unchanged" and "No token found" lines through.
    void SetUp() override {
        platform::log::set_filter("warn,app::auth=debug");
        platform::log::capture_start();
    }
    // Releasing the store first lets a call that a test left blocked, such as the last read in
    // InitFailures, finish before the members are destroyed.
    void TearDown() override {
        store_->release();
        platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
    }

    std::optional<std::string> get() { return tovalo::testing::run(*rt_, tokens_->get()); }
    Result<void> set(std::optional<std::string> token) { return tovalo::testing::run(*rt_, tokens_->set(std::move(token))); }
    // Asks the fake store without going through the manager, so memory and store can be compared.
    std::optional<std::string> stored() const { return store_->value(kService, kAccount); }
    // Peeking leaves the capture running, so a match may come from any earlier step of the same
    // test.
    std::string log() const { return platform::log::capture_peek(); }

    // Declaration order matters here: the runtime is built from the clock, and the manager from
    // the store and the lock.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime(clock_);
    std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<RwLock> lock_ = RwLock::create();
    std::shared_ptr<TokenManager> tokens_ = TokenManager::create(store_, lock_);
};

TEST_F(TokenManagerTest, SetWritesThroughOnlyWhenTheValueChanges) {
    ASSERT_TRUE(set(std::string(kToken)));
    EXPECT_EQ(get(), kToken);
    EXPECT_EQ(stored(), kToken);
    EXPECT_EQ(store_->calls(Op::Write), 1u);

    // Unchanged: a store that would fail is not even asked.
    store_->fail(Op::Write, "locked");
    store_->fail(Op::Remove, "locked");
    ASSERT_TRUE(set(std::string(kToken)));
    EXPECT_EQ(store_->calls(Op::Write), 1u);
    EXPECT_NE(log().find("DEBUG app::auth::token_manager: TokenManager: Token unchanged, skipping keyring write"),
              std::string::npos);

    // Cleared: memory emptied, the entry deleted.
    store_->fail(Op::Remove, std::nullopt);
    // Write is still set to fail at this point, so success also shows that clearing removes the
    // entry instead of writing an empty value.
    ASSERT_TRUE(set(std::nullopt));
    EXPECT_EQ(get(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_NE(log().find("TokenManager: Token cleared from memory cache"), std::string::npos);

    // None while none is held: no store call at all.
    const auto removes = store_->calls(Op::Remove);
    ASSERT_TRUE(set(std::nullopt));
    EXPECT_EQ(store_->calls(Op::Remove), removes);
}

TEST_F(TokenManagerTest, ClearingAStoreWithoutAnEntryIsSuccess) {
    ASSERT_TRUE(set(std::string(kToken)));
    // Goes around the manager, so memory still holds the token. The clear below therefore counts
    // as a change and does reach the store, where the missing entry is not an error.
    store_->remove(kService, kAccount); // gone by other means
    ASSERT_TRUE(set(std::nullopt));
    EXPECT_NE(log().find("No token found to clear in keyring (already empty)"), std::string::npos);
}

TEST_F(TokenManagerTest, AFailedStoreWriteKeepsTheNewTokenInMemory) {
    store_->fail(Op::Write, "The secret store is locked");
    auto written = set(std::string(kToken));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), "STORAGE_ERROR");
    EXPECT_EQ(written.error().detail(), "Failed to store token: The secret store is locked");
    EXPECT_NE(log().find("ERROR app::auth::token_persistence: Failed to store token in keyring - OS: \"linux\", "
                         "Error: The secret store is locked"),
              std::string::npos);
    // Memory is updated before the store and is not rolled back when the store refuses.
    EXPECT_EQ(get(), kToken);

    // This clear reaches the store only because memory still holds the token from the failed
    // write.
    store_->fail(Op::Remove, "gone away");
    auto cleared = set(std::nullopt);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().detail(), "Failed to clear token: gone away");
}

TEST_F(TokenManagerTest, AStoreWritePastTenSecondsTimesOutWhileMemoryHasTheToken) {
    store_->block(Op::Write);
    auto pending = tovalo::testing::start(*rt_, tokens_->set(std::string(kToken)));
    // Waits until the write is really stuck in the store; by then memory must already have the
    // token.
    ASSERT_TRUE(store_->wait_blocked(1));
    EXPECT_EQ(get(), kToken); // memory first
    // Time moves only once one task is asleep on the clock. Advancing before the timeout is armed
    // would start its ten seconds later, and the steps of 9999 ms and 1 ms would no longer meet
    // the limit exactly.
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 9999ms);
    EXPECT_FALSE(pending.done());
    clock_->advance(1ms);
    ASSERT_TRUE(pending.wait());
    auto result = pending.take();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "STORAGE_ERROR");
    EXPECT_EQ(result.error().detail(), "Timeout persisting token to keyring");
    EXPECT_NE(log().find("Timeout persisting token to keyring (10s limit exceeded)"), std::string::npos);
    EXPECT_EQ(get(), kToken);
    // The abandoned write still finishes on its own.
    store_->release();
    // Nothing awaits the abandoned write any more, so its result has to be polled for.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return stored() == kToken; }));
}

TEST_F(TokenManagerTest, LockWaitsRunOutAfterFiveSeconds) {
    ASSERT_TRUE(set(std::string(kToken)));
    // An exclusive hold keeps out readers as well, so both get and the compare step of set have to
    // wait.
    auto writer = lock_->try_lock_exclusive();
    ASSERT_TRUE(writer);

    auto reading = tovalo::testing::start(*rt_, tokens_->get());
    // 4999 ms is just short of the limit; the further 1 ms below makes exactly five seconds.
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 4999ms);
    EXPECT_FALSE(reading.done());
    clock_->advance(1ms);
    ASSERT_TRUE(reading.wait());
    // get has no way to return an error, so a timeout looks the same as holding no token. The
    // ERROR line is what tells them apart.
    EXPECT_EQ(reading.take(), std::nullopt);
    EXPECT_NE(log().find("ERROR app::auth::token_manager: Timeout getting token from TokenManager"), std::string::npos);

    auto setting = tovalo::testing::start(*rt_, tokens_->set(std::string("other")));
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 5s);
    ASSERT_TRUE(setting.wait());
    auto refused = setting.take();
    ASSERT_FALSE(refused);
    // set reads the current token first to compare it, so with the lock held exclusively it fails
    // at that step, before replacing anything.
    EXPECT_EQ(refused.error().detail(), "Timeout reading token from memory");

    // A reader in the way of the replace step: the compare passes, the replace runs out.
    writer->reset();
    // A shared hold lets the compare step read but blocks the exclusive lock that the replace step
    // needs.
    auto reader = lock_->try_lock_shared();
    ASSERT_TRUE(reader);
    auto replacing = tovalo::testing::start(*rt_, tokens_->set(std::string("other")));
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 5s);
    ASSERT_TRUE(replacing.wait());
    auto timed_out = replacing.take();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().detail(), "Timeout updating token in memory");
    reader->reset();
    // The shared hold has to go first only for later writers; get itself could read beside it.
    // Since the replace precedes the store write, its timeout leaves the store untouched too.
    EXPECT_EQ(get(), kToken); // memory and store unchanged
    EXPECT_EQ(stored(), kToken);
}

TEST_F(TokenManagerTest, InitLoadsOnlyTokenShapedValues) {
    // A rejected value is not a failure: init still succeeds, memory stays empty and a warning is
    // logged.
    const struct {
        std::string stored;
        bool loaded;
    } cases[] = {
        {std::string(kToken), true},
        {"", false},
        {"with space", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {"caf\xC3\xA9", false},
        {"del\x7F", false},
    };
    for (const auto& c : cases) {
        // A new store and manager for each case keep a token loaded earlier from passing for this
        // case's result.
        auto store = std::make_shared<FakeSecretStore>();
        store->put(kService, kAccount, c.stored);
        auto tokens = TokenManager::create(store);
        (void)platform::log::capture_drain();
        ASSERT_TRUE(tovalo::testing::run(*rt_, tokens->init())) << c.stored;
        EXPECT_EQ(tovalo::testing::run(*rt_, tokens->get()).has_value(), c.loaded) << c.stored;
        // The capture is drained before each init, because otherwise a warning from an earlier
        // case would be found here.
        EXPECT_EQ(log().find("WARN app::auth::token_persistence: Ignoring a stored token that is not a JWT") !=
                      std::string::npos,
                  !c.loaded)
            << c.stored;
        EXPECT_EQ(store->value(kService, kAccount), c.stored); // left in the store
        EXPECT_EQ(store->calls(Op::Write), 0u);
    }
}

// A missing entry is a normal state, such as before the first sign-in: init succeeds and logs at
// DEBUG only.
TEST_F(TokenManagerTest, InitWithoutAnEntryLeavesMemoryAlone) {
    ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->init()));
    EXPECT_EQ(get(), std::nullopt);
    EXPECT_NE(log().find("DEBUG app::auth::token_manager: No token found in keyring"), std::string::npos);
}

TEST_F(TokenManagerTest, InitFailures) {
    // Bytes that are not UTF-8.
    store_->put(kService, kAccount, "ab\xFF");
    auto bad = tovalo::testing::run(*rt_, tokens_->init());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "STORAGE_ERROR");
    EXPECT_EQ(bad.error().detail(), "Stored token is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");

    // A refusing store.
    store_->fail(Op::Read, "Permission denied");
    auto refused = tovalo::testing::run(*rt_, tokens_->init());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "Failed to retrieve token from keyring: Permission denied");
    EXPECT_NE(log().find("Keyring error - OS: \"linux\", Error type: Failure(\"Permission denied\"), Details: "
                         "Permission denied"),
              std::string::npos);

    // No entry handle.
    store_->fail(Op::OpenEntry, "bad name");
    auto no_entry = tovalo::testing::run(*rt_, tokens_->init());
    ASSERT_FALSE(no_entry);
    EXPECT_EQ(no_entry.error().detail(), "Failed to create keyring entry: bad name");

    // A read past ten seconds: memory keeps what it held.
    store_->fail(Op::OpenEntry, std::nullopt);
    store_->fail(Op::Read, std::nullopt);
    store_->put(kService, kAccount, std::string(kToken));
    // With the failures lifted and a valid token stored, the blocked read is the one thing that
    // can stop init.
    store_->block(Op::Read);
    auto loading = tovalo::testing::start(*rt_, tokens_->init());
    ASSERT_TRUE(store_->wait_blocked(1));
    tovalo::testing::advance_when_asleep(*rt_, *clock_, 1, 10s);
    ASSERT_TRUE(loading.wait());
    auto timed_out = loading.take();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().detail(), "Timeout loading token from keyring");
    EXPECT_EQ(get(), std::nullopt);
}

// Walks through a write, a skipped write, a load, a clear and a failed write. The capture has run
// since SetUp, so one search at the end covers them all.
TEST_F(TokenManagerTest, TheTokenIsNeverLogged) {
    ASSERT_TRUE(set(std::string(kToken)));
    ASSERT_TRUE(set(std::string(kToken)));
    ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->init()));
    ASSERT_TRUE(set(std::nullopt));
    store_->fail(Op::Write, "nope");
    (void)set(std::string(kToken));
    EXPECT_EQ(log().find(kToken), std::string::npos) << log();
}

} // namespace
} // namespace tovalo::auth
