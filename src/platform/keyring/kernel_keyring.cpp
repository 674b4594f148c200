#include "platform/keyring/kernel_keyring.hpp"

#include <fmt/format.h>
#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace tovalo::platform::keyring {

static_assert(KernelKeyring::kUserKeyring == KEY_SPEC_USER_KEYRING);

namespace {

constexpr const char* kKeyType = "user";
// The kernel's limit on a key's description, without its final NUL.
constexpr std::size_t kMaxDescription = 4095;

StoreError failure_from_errno(int err) {
    if (err == ENOKEY) return {StoreError::Kind::NoEntry, "no matching entry found in the keyring"};
    return {StoreError::Kind::Failure, std::error_code(err, std::generic_category()).message()};
}

StoreResult<std::string> description(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) {
        return std::unexpected(StoreError{StoreError::Kind::BadName, "service and account must not be empty"});
    }
    if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
        return std::unexpected(StoreError{StoreError::Kind::BadName, "service and account must not hold a NUL byte"});
    }
    std::string text = fmt::format("{}:{}", service, account);
    if (text.size() > kMaxDescription) {
        return std::unexpected(StoreError{StoreError::Kind::BadName,
                                          fmt::format("entry name longer than {} bytes", kMaxDescription)});
    }
    return text;
}

// The key of the entry: NoEntry when the keyring holds none.
StoreResult<key_serial_t> find(std::int32_t keyring, const std::string& desc) {
    const long id = ::keyctl_search(keyring, kKeyType, desc.c_str(), 0);
    if (id >= 0) return static_cast<key_serial_t>(id);
    const int err = errno;
    // The kernel says ENOKEY for a keyring that is gone as well: that is a
    // store that failed, not an entry that is missing.
    if (err == ENOKEY && ::keyctl_get_keyring_ID(keyring, 0) < 0) {
        return std::unexpected(StoreError{StoreError::Kind::Failure,
                                          "the keyring is not available: " +
                                              std::error_code(errno, std::generic_category()).message()});
    }
    return std::unexpected(failure_from_errno(err));
}

} // namespace

StoreResult<void> KernelKeyring::open_entry(std::string_view service, std::string_view account) {
    auto desc = description(service, account);
    if (!desc) return std::unexpected(std::move(desc).error());
    return {};
}

StoreResult<std::string> KernelKeyring::read(std::string_view service, std::string_view account) {
    auto desc = description(service, account);
    if (!desc) return std::unexpected(std::move(desc).error());
    auto id = find(keyring_, *desc);
    if (!id) return std::unexpected(std::move(id).error());
    void* raw = nullptr;
    const long length = ::keyctl_read_alloc(*id, &raw);
    if (length < 0) {
        const int err = errno;
        // Removed, revoked or expired between the search and the read: gone.
        if (err == EKEYREVOKED || err == EKEYEXPIRED) return std::unexpected(failure_from_errno(ENOKEY));
        return std::unexpected(failure_from_errno(err));
    }
    std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
    return std::string(static_cast<const char*>(raw), static_cast<std::size_t>(length));
}

StoreResult<void> KernelKeyring::write(std::string_view service, std::string_view account, std::string_view value) {
    auto desc = description(service, account);
    if (!desc) return std::unexpected(std::move(desc).error());
    // Adding a key of the same type and description to the keyring replaces
    // the payload of the one there.
    const key_serial_t id = ::add_key(kKeyType, desc->c_str(), value.data(), value.size(), keyring_);
    if (id < 0) return std::unexpected(failure_from_errno(errno));
    // The default rights give the user only "view" on a key it does not
    // possess (a session keyring without a link to the user keyring): let the
    // same user read it from any session, and nobody else.
    (void)::keyctl_setperm(id, KEY_POS_ALL | KEY_USR_ALL);
    return {};
}

StoreResult<void> KernelKeyring::remove(std::string_view service, std::string_view account) {
    auto desc = description(service, account);
    if (!desc) return std::unexpected(std::move(desc).error());
    auto id = find(keyring_, *desc);
    if (!id) return std::unexpected(std::move(id).error());
    // Unlinking takes the entry out of this keyring at once (invalidation
    // alone leaves it there until the kernel's collector runs, and a search
    // can still find it); invalidation then destroys the secret wherever else
    // it is linked. Kernels without invalidation drop it with its last link.
    if (::keyctl_unlink(*id, keyring_) != 0) {
        const int err = errno;
        if (err == ENOENT) return std::unexpected(failure_from_errno(ENOKEY));
        return std::unexpected(failure_from_errno(err));
    }
    (void)::keyctl_invalidate(*id);
    return {};
}

} // namespace tovalo::platform::keyring
