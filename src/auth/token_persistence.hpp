// The app token's own entry in the secret store, ("app.tovalo.preview",
// "default"): the value is the token's UTF-8 bytes and nothing else. The
// blocking functions call the store directly; the asynchronous ones run them
// on the blocking pool. Failures are STORAGE_ERROR; the token is never logged.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::keyring {
class SecretStore;
}

namespace tovalo::auth::token_persistence {

inline constexpr std::string_view kTokenAccount = "default";

// A token stores it; none deletes the entry (a missing entry is success).
Result<void> save_token_to_keyring(platform::keyring::SecretStore& store, const std::optional<std::string>& token);
// The stored token, none without an entry; bytes that are not UTF-8 fail with
// "Stored token is not valid UTF-8: {}".
Result<std::optional<std::string>> load_token_from_keyring(platform::keyring::SecretStore& store);

// Non-empty and only visible ASCII (33 to 126): what a JWT can hold.
bool has_token_shape(std::string_view value);

// `load_token_from_keyring` on the blocking pool; a stored value without the
// token's shape is ignored ("Ignoring a stored token that is not a JWT") and
// left in the store.
platform::async::Task<Result<std::optional<std::string>>> load_token(std::shared_ptr<platform::keyring::SecretStore> store);
// `save_token_to_keyring` on the blocking pool.
platform::async::Task<Result<void>> save_token(std::shared_ptr<platform::keyring::SecretStore> store,
                                               std::optional<std::string> token);

} // namespace tovalo::auth::token_persistence
