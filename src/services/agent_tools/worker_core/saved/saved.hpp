// Result folders of the worker tools that produce files: one documents root,
// a folder per session and one per saved result (a random UUID), so that a
// later call can revise a result in place. These rules name and recognise
// those folders; nothing here writes to disk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::worker_core::saved {

// How a tool recognises its own published files.
struct SavedFileRule {
    std::string_view argument;   // the tool argument that carries the path
    std::string_view kind;       // "an MP4 file"
    std::string_view suffix;     // ".mp4"
    std::string_view draft_name; // "draft.mp4", never a result
};

// An earlier result: its folder (root / session / result) and file name.
struct SavedFile {
    std::filesystem::path folder;
    std::string file_name;
    bool operator==(const SavedFile&) const = default;
};

// "agent-documents" in the application's local data folder.
std::expected<std::filesystem::path, std::string> documents_root(const platform::shell::AppHandle& app);
// root / session id / `id` (a hyphenated lower-case UUID). A session id must be
// 1 to 120 ASCII letters, digits, "-" or "_".
std::expected<std::filesystem::path, std::string> new_folder(const std::filesystem::path& root,
                                                             std::string_view session_id, std::string_view id);
// prefix-slug.extension, the slug built from the title's first 40 characters
// (letters and numbers kept, lower case); prefix.extension for an empty slug.
std::string file_name(std::string_view prefix, std::string_view title, std::string_view extension);
// The last component as text; none without one or when it is not UTF-8.
std::optional<std::string> folder_name(const std::filesystem::path& path);
// The earlier result a path handed back by the agent names, or the text why
// it does not name one.
std::expected<SavedFile, std::string> saved_file(const std::filesystem::path& root, std::string_view path,
                                                 const SavedFileRule& rule);
// "[title](<path>)", the title's ASCII punctuation escaped and the path
// percent-encoded but for "/" and ":".
std::string markdown_link(std::string_view title, const std::filesystem::path& path);

inline constexpr std::string_view kFolderInUse =
    "This file is being revised by another call. Wait for that call to end.";

// The mark that one call is revising a result folder; dropping it frees the
// folder. Marks live in this process only.
class FolderInUse {
public:
    static std::expected<FolderInUse, std::string> take(std::string name);
    FolderInUse(FolderInUse&& other) noexcept : name_(std::exchange(other.name_, std::nullopt)) {}
    FolderInUse& operator=(FolderInUse&&) = delete;
    FolderInUse(const FolderInUse&) = delete;
    ~FolderInUse();
    const std::string& name() const { return *name_; }

private:
    explicit FolderInUse(std::string name) : name_(std::move(name)) {}
    std::optional<std::string> name_;
};

} // namespace tovalo::services::agent_tools::worker_core::saved
