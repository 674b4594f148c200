/*
 * Keeps small JSON objects in memory, each backed by one file. KeyValueStores::open() hands out
 * one shared KeyValueStore per name, loading it on first use; after that, reads come from memory
 * and each change writes the whole object to disk before memory is updated. Each store guards its
 * values with its own mutex, and the collection guards its map with another. Changes made to a
 * file by others after loading are not seen.
 */
#include "platform/shell/services/key_value_store.hpp"

#include "platform/fs/private_file.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace tovalo::platform::shell::services {

namespace fs = std::filesystem;

// Accepts only names that stay a single file name inside the store folder. The ".." test covers
// any position, so "a..b" is refused as well.
Result<std::string> check_store_name(std::string_view name) {
    const auto refused = [&](std::string_view why) {
        // The name is put in the message only when it is valid UTF-8, because the length test can
        // refuse a name before its encoding has been checked.
        return Err(AppError::invalid_path(fmt::format("The store name \"{}\" is refused: {}",
                                                      text::is_valid_utf8(name) ? name : "(not UTF-8)", why)));
    };
    if (name.empty()) return refused("it is empty");
    // Counts bytes, not characters: 127 two-byte letters fit (254 bytes), 128 do not (256).
    if (name.size() > 255) return refused("it is longer than 255 bytes");
    if (!text::is_valid_utf8(name)) return refused("it is not valid UTF-8");
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return refused("it holds a control character");
        if (c == '/' || c == '\\') return refused("it holds a path separator");
    }
    if (name.find("..") != std::string_view::npos) return refused("it holds \"..\"");
    if (name == ".") return refused("it names a folder");
    return std::string(name);
}

KeyValueStore::KeyValueStore(fs::path path, nlohmann::json values)
    : path_(std::move(path)), values_(std::move(values)) {}

Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(const fs::path& folder, std::string_view name) {
    const std::string checked = TRY(check_store_name(name));
    fs::path path = folder / checked;
    std::error_code ec;
    // Links are not followed, so a symbolic link, even a dangling one, reaches the regular-file
    // test below and is refused.
    const auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Err(AppError::file_system_error(fmt::format("Failed to read store {}: {}", path.string(), ec.message())));
    }
    // A store without a file starts empty, and the file first appears with the first change that
    // is written.
    if (!fs::exists(status)) {
        return std::shared_ptr<KeyValueStore>(new KeyValueStore(std::move(path), nlohmann::json::object()));
    }
    if (!fs::is_regular_file(status)) {
        return Err(AppError::file_system_error(fmt::format("Failed to read store {}: not a regular file", path.string())));
    }
    const auto size = fs::file_size(path, ec);
    if (ec) {
        return Err(AppError::file_system_error(fmt::format("Failed to read store {}: {}", path.string(), ec.message())));
    }
    // Tested before reading, so an oversized file is not loaded into memory.
    if (size > kMaxStoreFileBytes) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to read store {}: it is larger than {} bytes", path.string(), kMaxStoreFileBytes)));
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed without end-of-file, which is
    // reported here rather than as bad JSON.
    if (!in.good() && !in.eof()) {
        return Err(AppError::file_system_error(fmt::format("Failed to read store {}", path.string())));
    }
    auto values = platform::json::parse(text);
    if (!values) {
        return Err(AppError::json_error(fmt::format("The store {} is not valid JSON: {}", path.string(),
                                                    values.error().detail())));
    }
    // get(), set() and remove() look up by key, so values_ must be a JSON object; valid JSON such
    // as [1] is refused.
    if (!values->is_object()) {
        return Err(AppError::json_error(fmt::format("The store {} does not hold a JSON object", path.string())));
    }
    return std::shared_ptr<KeyValueStore>(new KeyValueStore(std::move(path), std::move(*values)));
}

std::optional<nlohmann::json> KeyValueStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::vector<std::string> KeyValueStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, value] : values_.items()) out.push_back(key);
    return out;
}

// Takes the values to save as a parameter, since callers save a changed copy before it becomes
// values_. It does not lock: set(), remove() and clear() call it with mutex_ held.
Result<void> KeyValueStore::write(const nlohmann::json& values) const {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to write file {}: {}", path_.string(), ec.message())));
    }
    return platform::fs::write_private_file(path_, platform::json::dump(values));
}

Result<void> KeyValueStore::set(std::string key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    // The change is made on a copy and values_ is replaced only after the write succeeds, so a
    // failed write leaves memory as it was.
    nlohmann::json next = values_;
    next[std::move(key)] = std::move(value);
    TRY(write(next));
    values_ = std::move(next);
    return {};
}

Result<bool> KeyValueStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return false;
    nlohmann::json next = values_;
    // The iterator must come from `next`, not values_, and it is valid because contains() was
    // checked under the same lock.
    next.erase(next.find(key));
    TRY(write(next));
    values_ = std::move(next);
    return true;
}

Result<void> KeyValueStore::clear() {
    std::lock_guard lock(mutex_);
    // Writes an empty object and keeps the file, so the store still exists on disk after clearing.
    TRY(write(nlohmann::json::object()));
    values_ = nlohmann::json::object();
    return {};
}

Result<std::shared_ptr<KeyValueStore>> KeyValueStores::open(std::string_view name) {
    const std::string checked = TRY(check_store_name(name));
    // Held while the file loads, so two first callers cannot each create a store for the same
    // name. With two copies, each would write its whole object and undo the other's changes.
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(checked); it != stores_.end()) return it->second;
    // A failed load returns before the map is changed, so the next call for this name tries the
    // file again.
    auto store = TRY(KeyValueStore::open(folder_, checked));
    stores_.emplace(checked, store);
    return store;
}

} // namespace tovalo::platform::shell::services
