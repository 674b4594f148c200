// Small named key-value stores in the application's data folder, one JSON
// object per file. Every change is written at once through the private-file
// write (0600, temporary file and rename), so a crash leaves the old or the
// new store, never a part. A store name is a plain file name: names holding
// "/", "\", "..", a NUL or a control character are refused.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell::services {

// The largest store file read back, so that a damaged file cannot take all memory.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{16} * 1024 * 1024;

// The name when it is an acceptable store name, else an InvalidPath error.
Result<std::string> check_store_name(std::string_view name);

class KeyValueStore {
public:
    // Reads the store `name` in `folder` (absent file: empty store).
    static Result<std::shared_ptr<KeyValueStore>> open(const std::filesystem::path& folder, std::string_view name);

    std::optional<nlohmann::json> get(std::string_view key) const;
    std::vector<std::string> keys() const;
    // Each change is on disk when it returns; a failed write leaves the store as it was.
    Result<void> set(std::string key, nlohmann::json value);
    // True when the key existed.
    Result<bool> remove(std::string_view key);
    Result<void> clear();

    const std::filesystem::path& path() const { return path_; }

private:
    KeyValueStore(std::filesystem::path path, nlohmann::json values);
    Result<void> write(const nlohmann::json& values) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    nlohmann::json values_;
};

// The stores of the data folder, one object per name shared by every caller.
class KeyValueStores {
public:
    explicit KeyValueStores(std::filesystem::path folder) : folder_(std::move(folder)) {}

    Result<std::shared_ptr<KeyValueStore>> open(std::string_view name);

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> stores_;
};

} // namespace tovalo::platform::shell::services
