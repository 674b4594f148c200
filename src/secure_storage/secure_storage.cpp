/*
 * Loads, saves and deletes named secrets in a store the caller supplies, turning store failures
 * into keyring errors. Each of the three operations first calls entry, which refuses a null store,
 * so the code after it can use the pointer. The pointer is borrowed for the call, and no secret is
 * cached here.
 */
#include "secure_storage/secure_storage.hpp"

#include "platform/keyring/secret_store.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace tovalo::secure_storage {

namespace {
constexpr std::string_view kLogTarget = "app::secure_storage";
constexpr std::string_view kOsName = "linux";
} // namespace

// The caller has to hold the returned reference while it passes the raw pointer to the functions
// below.
std::shared_ptr<platform::keyring::SecretStore> registered_store(const platform::shell::AppHandle& app) {
    return app.try_state<platform::keyring::SecretStore>();
}

// Only tests that the entry can be opened; the result of open_entry is not kept. Both failures
// meet in one log line and one error.
Result<void> entry(platform::keyring::SecretStore* store, std::string_view account) {
    std::string failure;
    if (!store) {
        failure = "no secret store is available";
    } else if (auto opened = store->open_entry(kService, account); !opened) {
        failure = opened.error().message;
    } else {
        return {};
    }
    // The log line names the account; the returned error carries only the reason.
    LOG_ERROR(kLogTarget, "Failed to create keyring entry for account '{}' on {}: {}", account, kOsName, failure);
    return Err(AppError::keyring_error(fmt::format("Failed to create secure storage entry: {}", failure)));
}

Result<std::optional<std::string>> load_secret(platform::keyring::SecretStore* store, std::string_view account) {
    TRY(entry(store, account));
    auto value = store->read(kService, account);
    if (!value) {
        // Separates "never saved" from a real read failure: the first is a success holding
        // nullopt.
        if (value.error().no_entry()) return std::nullopt;
        return Err(AppError::keyring_error(
            fmt::format("Failed to read secure storage entry '{}': {}", account, value.error().message)));
    }
    // The error names the account and leaves the stored bytes out.
    if (!platform::text::is_valid_utf8(*value)) {
        return Err(AppError::keyring_error(
            fmt::format("Failed to read secure storage entry '{}': the stored value is not valid UTF-8", account)));
    }
    return std::optional<std::string>(std::move(*value));
}

// The value is written unchecked, but load_secret refuses text that is not UTF-8, so callers must
// pass valid UTF-8.
Result<void> save_secret(platform::keyring::SecretStore* store, std::string_view account, std::string_view value) {
    TRY(entry(store, account));
    if (auto written = store->write(kService, account, value); !written) {
        return Err(AppError::keyring_error(
            fmt::format("Failed to store secure storage entry '{}': {}", account, written.error().message)));
    }
    return {};
}

Result<void> delete_secret(platform::keyring::SecretStore* store, std::string_view account) {
    TRY(entry(store, account));
    // Deleting the same account twice succeeds both times; other store errors are reported.
    if (auto removed = store->remove(kService, account); !removed && !removed.error().no_entry()) {
        return Err(AppError::keyring_error(
            fmt::format("Failed to delete secure storage entry '{}': {}", account, removed.error().message)));
    }
    return {};
}

} // namespace tovalo::secure_storage
