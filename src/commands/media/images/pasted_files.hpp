// Where the files a user pastes into a session are kept: one folder per base
// session under the application's local data directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovalo::commands::media::images {

// `value` as one path component: every character other than an ASCII letter,
// digit or "-" becomes one "_" (a byte that is not UTF-8 too), and a result of
// nothing but "_" (or nothing at all) becomes `fallback`. Never "..", never a "/".
std::string safe_storage_component(std::string_view value, std::string_view fallback);

// The session id as a folder name: safe_storage_component with the fallback
// "unknown-session".
std::string safe_session_folder_name(std::string_view base_session_id);

// `local_data`/pasted-images/<safe folder name>.
std::filesystem::path session_pasted_files_dir(const std::filesystem::path& local_data,
                                               std::string_view base_session_id);

} // namespace tovalo::commands::media::images
