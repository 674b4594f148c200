// The secret store the program keeps its secrets in: one entry per (service,
// account) pair, read, written (created or replaced) and deleted whole. A read
// or a deletion tells a missing entry apart from a failure of the store.
// The program's store is the kernel keyring (kernel_keyring.hpp); tests use a
// scripted store of their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::platform::keyring {

struct StoreError {
    enum class Kind {
        NoEntry,     // the store holds no entry under that name
        BadName,     // the store cannot name an entry so (no handle)
        Failure,     // the store refused or failed
    };
    Kind kind = Kind::Failure;
    std::string message; // the store's own words; never holds a secret

    bool no_entry() const { return kind == Kind::NoEntry; }
    // "NoEntry", "BadName(\"...\")", "Failure(\"...\")".
    std::string debug_form() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

class SecretStore {
public:
    virtual ~SecretStore();

    // The entry handle: whether this store can name an entry (service, account).
    virtual StoreResult<void> open_entry(std::string_view service, std::string_view account) = 0;
    // The raw bytes of the entry's value.
    virtual StoreResult<std::string> read(std::string_view service, std::string_view account) = 0;
    virtual StoreResult<void> write(std::string_view service, std::string_view account, std::string_view value) = 0;
    virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;
};

} // namespace tovalo::platform::keyring
