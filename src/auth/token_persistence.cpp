/*
 * Saves, clears and loads the app token as one entry of the secret store. The blocking functions
 * open the entry, make one store call and turn its failure into STORAGE_ERROR, except that a
 * missing entry means success when clearing and no token when loading. The Task functions run them
 * as jobs on the blocking pool, where an exception also becomes an error result. The asynchronous
 * load then filters the value by its shape, which the blocking load does not do.
 */
#include "auth/token_persistence.hpp"

#include "platform/async/runtime.hpp"
#include "platform/keyring/secret_store.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "secure_storage/secure_storage.hpp"

#include <fmt/format.h>

#include <exception>

namespace tovalo::auth::token_persistence {

namespace {

constexpr std::string_view kLogTarget = "app::auth::token_persistence";
// The operating system's name as the log records quote it.
constexpr std::string_view kOsName = "\"linux\"";

// Where the first invalid sequence starts and how long it is, as a decoder says it.
std::string utf8_error_text(std::string_view bytes) {
    // The offset moves by whole sequences, so the index reported is a byte position: for "ab"
    // followed by a bad byte it goes 0, 1, 2 and the text names index 2.
    for (std::size_t offset = 0; offset < bytes.size();) {
        std::size_t length = 0;
        if (!platform::text::decode_utf8(bytes, offset, length)) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, offset);
        }
        offset += length;
    }
    // Reached only when each sequence decodes, or for empty input; the one caller has already
    // found the bytes invalid.
    return "invalid utf-8";
}

// Both blocking functions start here, so a store that cannot open the entry is reported under its
// own text before a read, write or delete is tried.
Result<void> open_token_entry(platform::keyring::SecretStore& store) {
    if (auto opened = store.open_entry(secure_storage::kService, kTokenAccount); !opened) {
        LOG_ERROR(kLogTarget, "Failed to create keyring entry - OS: {}, Error: {}", kOsName, opened.error().message);
        return Err(AppError::storage_error(fmt::format("Failed to create keyring entry: {}", opened.error().message)));
    }
    return {};
}

// An exception of the blocking job is a job that could not be joined.
std::string exception_text(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is recovered; what does not derive from
    // std::exception has no message to quote and gets a fixed text.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the task ended abnormally";
    }
}

platform::async::Task<Result<std::optional<std::string>>> load_on_blocking_pool(
    std::shared_ptr<platform::keyring::SecretStore> store) {
    // The job owns its reference to the store, so the store outlives a caller that goes away while
    // the job runs. The catch sits inside the job, so a throw comes back as a Result like other
    // failures.
    return platform::async::spawn_blocking([store = std::move(store)]() -> Result<std::optional<std::string>> {
        try {
            return load_token_from_keyring(*store);
        } catch (...) {
            return Err(AppError::storage_error(
                fmt::format("Failed to join keyring token load task: {}", exception_text(std::current_exception()))));
        }
    });
}

platform::async::Task<Result<void>> save_on_blocking_pool(std::shared_ptr<platform::keyring::SecretStore> store,
                                                          std::optional<std::string> token) {
    // Store and token are both moved into the job, which therefore refers to nothing of this
    // function's arguments after it has returned.
    return platform::async::spawn_blocking(
        [store = std::move(store), token = std::move(token)]() -> Result<void> {
            try {
                return save_token_to_keyring(*store, token);
            } catch (...) {
                return Err(AppError::storage_error(fmt::format("Failed to join keyring token save task: {}",
                                                               exception_text(std::current_exception()))));
            }
        });
}

} // namespace

Result<void> save_token_to_keyring(platform::keyring::SecretStore& store, const std::optional<std::string>& token) {
    TRY(open_token_entry(store));
    // Only none deletes. An empty string is written as a value, and load_token later reports it as
    // none because it lacks the token's shape.
    if (!token) {
        LOG_DEBUG(kLogTarget, "Clearing token from OS keyring");
        auto removed = store.remove(secure_storage::kService, kTokenAccount);
        if (removed) {
            LOG_DEBUG(kLogTarget, "Token cleared from keyring successfully");
            return {};
        }
        if (removed.error().no_entry()) {
            LOG_DEBUG(kLogTarget, "No token found to clear in keyring (already empty)");
            return {};
        }
        LOG_ERROR(kLogTarget, "Failed to clear token from keyring - OS: {}, Error: {}", kOsName, removed.error().message);
        return Err(AppError::storage_error(fmt::format("Failed to clear token: {}", removed.error().message)));
    }
    LOG_DEBUG(kLogTarget, "Saving token to OS keyring (persistent storage)");
    if (auto written = store.write(secure_storage::kService, kTokenAccount, *token); !written) {
        LOG_ERROR(kLogTarget, "Failed to store token in keyring - OS: {}, Error: {}", kOsName, written.error().message);
        return Err(AppError::storage_error(fmt::format("Failed to store token: {}", written.error().message)));
    }
    LOG_DEBUG(kLogTarget, "Token saved to keyring successfully");
    return {};
}

Result<std::optional<std::string>> load_token_from_keyring(platform::keyring::SecretStore& store) {
    TRY(open_token_entry(store));
    auto value = store.read(secure_storage::kService, kTokenAccount);
    if (!value) {
        // Kept apart from the failures below so that callers can tell a signed-out user from a
        // store that does not answer.
        if (value.error().no_entry()) {
            LOG_DEBUG(kLogTarget, "No token entry found in keyring (user not logged in)");
            return std::nullopt;
        }
        LOG_ERROR(kLogTarget, "Keyring error - OS: {}, Error type: {}, Details: {}", kOsName,
                  value.error().debug_form(), value.error().message);
        return Err(AppError::storage_error(
            fmt::format("Failed to retrieve token from keyring: {}", value.error().message)));
    }
    // The failure text carries only a length and an index, so no byte of the stored value gets
    // into it.
    if (!platform::text::is_valid_utf8(*value)) {
        return Err(AppError::storage_error(fmt::format("Stored token is not valid UTF-8: {}", utf8_error_text(*value))));
    }
    LOG_DEBUG(kLogTarget, "Token successfully retrieved from keyring");
    return std::optional<std::string>(std::move(*value));
}

bool has_token_shape(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value) {
        // As unsigned, a byte of a multi-byte sequence is 128 or more and fails the upper bound.
        // Space (32) and DEL (127) are just outside the range. Dots and segments are not looked
        // at, so "abc" passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return false;
    }
    return true;
}

platform::async::Task<Result<std::optional<std::string>>> load_token(std::shared_ptr<platform::keyring::SecretStore> store) {
    LOG_DEBUG(kLogTarget, "Loading token from OS keyring (persistent storage)");
    auto loaded = co_await load_on_blocking_pool(std::move(store));
    if (!loaded) co_return Err(std::move(loaded).error());
    // The first star reaches the optional inside the Result, the second its string; a load that
    // found no entry skips the check and returns none below.
    if (*loaded && !has_token_shape(**loaded)) {
        LOG_WARN(kLogTarget, "Ignoring a stored token that is not a JWT");
        co_return std::optional<std::string>();
    }
    co_return std::move(*loaded);
}

platform::async::Task<Result<void>> save_token(std::shared_ptr<platform::keyring::SecretStore> store,
                                               std::optional<std::string> token) {
    return save_on_blocking_pool(std::move(store), std::move(token));
}

} // namespace tovalo::auth::token_persistence
