// The "zel-document" scheme: serves the resources of open previews read-only
// to the preview frame, HTML with the published document theme and the
// navigation script appended, every response with the same sandboxing headers.
#pragma once

#include "platform/shell/desktop_shell.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::html_preview::protocol {

inline constexpr std::string_view kScheme = "zel-document";

// Appended to every HTML page: turns link clicks into "tovalo.html.open"
// messages to the interface and announces each load with "tovalo.html.ready".
extern const std::string_view kNavigationScript;

// The answer to one request; every outcome is a response. Blocking.
platform::shell::SchemeResponse response(const platform::shell::SchemeRequest& request);

// A response with the fixed headers in their order.
platform::shell::SchemeResponse resource_response(int status, std::string_view content_type,
                                                  std::vector<std::uint8_t> body);

// Adds the scheme's handler to the shell setup. The handler moves each request
// to the blocking pool and answers from there: the shell's thread never waits.
void register_scheme(platform::shell::DesktopShellSetup& setup);

} // namespace tovalo::commands::filesystem::html_preview::protocol
