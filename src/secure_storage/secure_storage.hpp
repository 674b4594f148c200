// Named secrets of the application in the secret store: every entry under the
// service "app.tovalo.preview", the account naming the secret ("openai_api_key",
// "gemini_api_key"). Failures are KEYRING_ERROR; a missing entry is no value,
// not a failure. The store is called on the caller's thread, without a limit.
// The app token has its own entry and functions (auth/token_persistence.hpp).
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::keyring {
class SecretStore;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::secure_storage {

inline constexpr std::string_view kService = "app.tovalo.preview";

// The store registered with the application; null when none is.
std::shared_ptr<platform::keyring::SecretStore> registered_store(const platform::shell::AppHandle& app);

// A null store fails as the store's refusal to make the entry handle does:
// "Failed to create secure storage entry: {}".
Result<void> entry(platform::keyring::SecretStore* store, std::string_view account);
// The stored text; a value that is not UTF-8 is a failure.
Result<std::optional<std::string>> load_secret(platform::keyring::SecretStore* store, std::string_view account);
Result<void> save_secret(platform::keyring::SecretStore* store, std::string_view account, std::string_view value);
// A missing entry counts as removed.
Result<void> delete_secret(platform::keyring::SecretStore* store, std::string_view account);

} // namespace tovalo::secure_storage
