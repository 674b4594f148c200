// The real kernel keyring, in a keyring this test makes under its own process
// keyring (never the user's keyring), skipped where keyctl is refused.
#include "platform/keyring/kernel_keyring.hpp"

#include <gtest/gtest.h>
#include <keyutils.h>

#include <string>
#include <unistd.h>

namespace tovalo::platform::keyring {
namespace {

constexpr std::string_view kService = "app.tovalo.preview.test";

// Gives each test a fresh keyring and removes it afterwards, so entries left by one test cannot be
// seen by the next.
class KernelKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = "tovalo-keyring-test-" + std::to_string(::getpid());
        // A key of type "keyring" takes no payload, hence the null pointer and zero length. Being
        // linked only to the process keyring, it does not outlive the process even if the cleanup
        // is never reached.
        keyring_ = ::add_key("keyring", name.c_str(), nullptr, 0, KEY_SPEC_PROCESS_KEYRING);
        // The skip leaves keyring_ negative, and the test body does not run.
        if (keyring_ < 0) GTEST_SKIP() << "the kernel keyring is refused here: " << std::strerror(errno);
    }
    void TearDown() override {
        // The guard matters because negative numbers are special keyring names to the kernel; -1
        // means the thread keyring.
        if (keyring_ > 0) (void)::keyctl_invalidate(keyring_);
    }
    key_serial_t keyring_ = -1;
};

TEST_F(KernelKeyringTest, EntriesAreWrittenReadReplacedAndDeleted) {
    KernelKeyring store(keyring_);
    auto missing = store.read(kService, "default");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().no_entry());
    EXPECT_EQ(missing.error().debug_form(), "NoEntry");

    ASSERT_TRUE(store.write(kService, "default", "first.token.value"));
    EXPECT_EQ(store.read(kService, "default").value(), "first.token.value");
    // Bytes are kept as they are, UTF-8 or not.
    ASSERT_TRUE(store.write(kService, "default", std::string("\xFF\x00z", 3)));
    EXPECT_EQ(store.read(kService, "default").value(), std::string("\xFF\x00z", 3));

    // Accounts are separate entries.
    ASSERT_TRUE(store.write(kService, "openai_api_key", "sk-1"));
    EXPECT_EQ(store.read(kService, "openai_api_key").value(), "sk-1");
    ASSERT_TRUE(store.remove(kService, "default"));
    EXPECT_TRUE(store.read(kService, "default").error().no_entry());
    EXPECT_EQ(store.read(kService, "openai_api_key").value(), "sk-1");
    // Removing an entry twice is an error of the no-entry kind, not a silent success.
    auto again = store.remove(kService, "default");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().no_entry());

    // Nothing reached the user's own keyring.
    EXPECT_LT(::keyctl_search(KEY_SPEC_USER_KEYRING, "user", "app.tovalo.preview.test:openai_api_key", 0), 0);
}

TEST_F(KernelKeyringTest, NamesTheStoreCannotHoldAreRefusedWithoutACall) {
    KernelKeyring store(keyring_);
    const std::string too_long(5000, 'a');
    // The names are empty, contain a NUL, which would end the kernel's C string early, or exceed
    // the 4096 bytes that a key description may take.
    const std::pair<std::string_view, std::string_view> names[] = {
        {"", "default"}, {kService, ""}, {kService, std::string_view("a\0b", 3)}, {kService, too_long}};
    for (auto [service, account] : names) {
        auto opened = store.open_entry(service, account);
        ASSERT_FALSE(opened) << account.size();
        EXPECT_EQ(opened.error().kind, StoreError::Kind::BadName);
        EXPECT_FALSE(store.write(service, account, "x"));
    }
    // Opening succeeds although nothing was stored under this name, so it does not tell whether an
    // entry exists.
    EXPECT_TRUE(store.open_entry(kService, "default"));
}

TEST_F(KernelKeyringTest, AnEmptyValueIsAFailureNotAnEntry) {
    // The kernel's "user" keys cannot be empty.
    KernelKeyring store(keyring_);
    auto written = store.write(kService, "default", "");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, StoreError::Kind::Failure);
    // The refused write leaves nothing behind.
    EXPECT_TRUE(store.read(kService, "default").error().no_entry());
}

TEST_F(KernelKeyringTest, AKeyringThatIsGoneIsAFailureNotAMissingEntry) {
    KernelKeyring store(keyring_);
    ASSERT_TRUE(store.write(kService, "default", "v"));
    ASSERT_EQ(::keyctl_invalidate(keyring_), 0);
    // The keyring is already gone, so TearDown must not try to invalidate it again.
    keyring_ = -1;
    for (auto result : {store.read(kService, "default").error(), store.remove(kService, "default").error()}) {
        EXPECT_FALSE(result.no_entry()) << result.debug_form();
        // rfind with start 0 can match only at the beginning, which makes this a prefix test; the
        // text after it is left open.
        EXPECT_EQ(result.debug_form().rfind("Failure(\"", 0), 0u) << result.debug_form();
    }
}

} // namespace
} // namespace tovalo::platform::keyring
