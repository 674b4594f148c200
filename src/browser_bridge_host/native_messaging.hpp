// Chrome's side of the bridge host program: frames of a 4-byte length in
// native byte order followed by UTF-8 JSON on the standard streams, the check
// of the caller origin, and the bridge secret added to each message before it
// is relayed. Every failure is a text: the host sends it to Chrome and writes
// it to standard error before it ends.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::browser_bridge_host {

// A step's result, or the failure text that ends the host.
template <class T>
using HostResult = std::expected<T, std::string>;

// The longest frame Chrome may send (64 MiB) and the longest the host may
// write (1 MiB, Chrome's own limit), the length field not counted.
inline constexpr std::size_t kMaxIncomingFrameBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxOutgoingFrameBytes = 1024 * 1024;

// The next message from `fd`; nothing at the end of input (the input ended
// before the 4 length bytes were complete). Payloads are read with the strict
// reader, nesting limit included.
HostResult<std::optional<nlohmann::json>> read_native_message(int fd);

// One compact frame (keys in ascending byte order) to `fd`; nothing at all is
// written when the payload is too large.
HostResult<void> write_native_message(int fd, const nlohmann::json& value);

// Fails as write_native_message would when nobody reads `fd` any more (a
// pipe whose reader closed, a socket whose peer went); -1 is not checked.
HostResult<void> check_chrome_output(int fd);

// Byte for byte one of allowed_chrome_extension_origins().
bool chrome_extension_origin_allowed(std::string_view origin);

// `args` as main received them: the program name, then the caller origin;
// later arguments are ignored.
HostResult<void> verify_chrome_origin(std::span<const std::string> args);

// Sets "bridgeSecret" to the bridge secret (made when missing), replacing any
// that the extension sent. The secret is obtained before the message's type
// is checked.
HostResult<void> attach_ipc_secret(nlohmann::json& message);

} // namespace tovalo::browser_bridge_host
