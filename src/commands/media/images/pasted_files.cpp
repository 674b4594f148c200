/*
 * Turns session ids and other untrusted text into names that fit one path component, and builds
 * the pasted-images folder path from them. The text work is done in one function, which the folder
 * functions call with their own fallback. Nothing here creates a folder.
 */
#include "commands/media/images/pasted_files.hpp"

#include "platform/text/utf8.hpp"

namespace tovalo::commands::media::images {

std::string safe_storage_component(std::string_view value, std::string_view fallback) {
    std::string name;
    name.reserve(value.size());
    // Example: "a/é.b" becomes "a___b", since the two-byte "é" counts as one character. Starting
    // length at 1 keeps the loop moving even where the decoder leaves it alone.
    for (std::size_t at = 0; at < value.size();) {
        std::size_t length = 1;
        const auto c = platform::text::decode_utf8(value, at, length);
        const bool kept = c && ((*c >= U'a' && *c <= U'z') || (*c >= U'A' && *c <= U'Z') ||
                                (*c >= U'0' && *c <= U'9') || *c == U'-');
        name.push_back(kept ? static_cast<char>(*c) : '_');
        at += length;
    }
    // Runs on the replaced text, so "..", "///" and an empty value all end up as the fallback.
    if (name.find_first_not_of('_') == std::string::npos) return std::string(fallback);
    return name;
}

std::string safe_session_folder_name(std::string_view base_session_id) {
    return safe_storage_component(base_session_id, "unknown-session");
}

std::filesystem::path session_pasted_files_dir(const std::filesystem::path& local_data,
                                               std::string_view base_session_id) {
    return local_data / "pasted-images" / safe_session_folder_name(base_session_id);
}

} // namespace tovalo::commands::media::images
