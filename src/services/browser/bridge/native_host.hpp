// The Chrome native messaging manifest that lets the extension start the
// bridge host program, the search for that program, and the extension origins
// allowed to start it. Blocking and free of the asynchronous runtime: the host
// program computes the same origins from the same source.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::browser::bridge {

inline constexpr std::string_view kNativeHostName = "com.tovalo.browser_bridge";
inline constexpr std::string_view kHostProgramName = "tovalo-browser-bridge-host";
inline constexpr std::string_view kManifestDescription = "Tovalo browser bridge native messaging host";
inline constexpr std::string_view kHostOverrideEnv = "TOVALO_BROWSER_BRIDGE_HOST";
inline constexpr std::string_view kExtraOriginsEnv = "TOVALO_CHROME_EXTENSION_ORIGINS";

// ~/.config/google-chrome/NativeMessagingHosts/com.tovalo.browser_bridge.json
// (none when the home folder is unknown), then, when XDG_CONFIG_HOME is an
// absolute path, the same file below it instead of ~/.config: Chrome reads its
// hosts from the folder its user data is in, which XDG_CONFIG_HOME moves.
// Chromium's folder is not written.
std::vector<std::filesystem::path> native_host_manifest_paths();
std::vector<std::string> native_host_install_targets();

// Per companion-program folder, the plain name then the name with the target
// triple; a path already listed is not repeated.
std::vector<std::filesystem::path> native_host_binary_candidates();

// TOVALO_BROWSER_BRIDGE_HOST (trimmed) when set, else the first candidate that
// is a regular file. FileSystemError when neither gives one.
Result<std::filesystem::path> resolve_browser_native_host_binary_path();

// The built-in origins, then the extra origins of TOVALO_CHROME_EXTENSION_ORIGINS
// (comma separated, trimmed, empty and repeated entries skipped).
std::vector<std::string> allowed_chrome_extension_origins();

// The ids of the origins of the exact form "chrome-extension://<32 a-z>/".
std::vector<std::string> chrome_extension_ids_from_origins(std::span<const std::string> origins);

nlohmann::json browser_native_host_manifest(const std::filesystem::path& host_path);

// Writes the manifest to every install target; each file is replaced whole
// (temporary file, flush, rename) and left 0644. Nothing is written when the
// host program cannot be found.
Result<void> install_browser_native_messaging_host();

// The install, its failure logged as a warning.
void reinstall_native_host();

} // namespace tovalo::services::browser::bridge
