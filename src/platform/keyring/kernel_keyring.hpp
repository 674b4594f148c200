// The kernel key retention service as the secret store: each entry is a
// "user" key described "<service>:<account>" in one keyring, by default the
// user keyring, which lives as long as the user has processes or sessions, so
// a restart of the program keeps it. Keys are readable by the user alone.
#pragma once

#include "platform/keyring/secret_store.hpp"

#include <cstdint>

namespace tovalo::platform::keyring {

class KernelKeyring final : public SecretStore {
public:
    // The special id of the user keyring (KEY_SPEC_USER_KEYRING).
    static constexpr std::int32_t kUserKeyring = -4;

    // `keyring`: the serial of the keyring the entries live in; tests give one
    // they created, never the user's own.
    explicit KernelKeyring(std::int32_t keyring = kUserKeyring) : keyring_(keyring) {}

    StoreResult<void> open_entry(std::string_view service, std::string_view account) override;
    StoreResult<std::string> read(std::string_view service, std::string_view account) override;
    StoreResult<void> write(std::string_view service, std::string_view account, std::string_view value) override;
    StoreResult<void> remove(std::string_view service, std::string_view account) override;

private:
    std::int32_t keyring_;
};

} // namespace tovalo::platform::keyring
