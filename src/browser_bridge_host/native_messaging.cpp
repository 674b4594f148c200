#include "browser_bridge_host/native_messaging.hpp"

#include "browser_bridge_host/fd_io.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/secret.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace tovalo::browser_bridge_host {

namespace {

std::unexpected<std::string> framing_failure(std::string text) { return std::unexpected(std::move(text)); }

} // namespace

HostResult<std::optional<nlohmann::json>> read_native_message(int fd) {
    std::array<char, 4> length_bytes{};
    const ReadOutcome head = read_fully(fd, length_bytes);
    if (head.error != 0)
        return framing_failure(fmt::format("Failed to read Chrome native messaging frame length: {}",
                                           platform::fs::errno_text(head.error)));
    // Chrome closed the port, possibly in the middle of a length: the normal end.
    if (head.bytes < length_bytes.size()) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, length_bytes.data(), sizeof length);
    if (length > kMaxIncomingFrameBytes) return framing_failure("Chrome native messaging request is too large.");

    std::string payload(length, '\0');
    const ReadOutcome body = read_fully(fd, payload);
    if (body.error != 0)
        return framing_failure(
            fmt::format("Failed to read Chrome native messaging frame: {}", platform::fs::errno_text(body.error)));
    if (body.bytes < payload.size())
        return framing_failure(fmt::format("Failed to read Chrome native messaging frame: the input ended after {} of {} bytes",
                                           body.bytes, payload.size()));
    // The strict reader refuses nesting deeper than 128 levels: a frame nested
    // hundreds of thousands deep would otherwise overflow the stack when the
    // value is written out again or destroyed.
    auto parsed = platform::json::parse(payload, platform::json::Duplicates::LastWins);
    if (!parsed)
        return framing_failure(fmt::format("Invalid Chrome native messaging JSON: {}", parsed.error().detail()));
    return std::optional<nlohmann::json>(std::move(*parsed));
}

HostResult<void> write_native_message(int fd, const nlohmann::json& value) {
    // Values come from the strict reader, or are the host's own texts made
    // valid UTF-8, so serialising cannot fail.
    const std::string text = platform::json::dump(value);
    if (text.size() > kMaxOutgoingFrameBytes) return framing_failure("Native host response exceeds Chrome's 1 MB limit.");
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += text;
    // One write of the whole frame; standard output is unbuffered here, so
    // nothing is left to flush after it.
    if (const int err = write_fully(fd, frame); err != 0)
        return framing_failure(
            fmt::format("Failed to write Chrome native messaging response: {}", platform::fs::errno_text(err)));
    return {};
}

HostResult<void> check_chrome_output(int fd) {
    if (fd < 0) return {};
    // No events asked: a pipe's writer hears POLLERR once its reader is gone,
    // a socket POLLHUP.
    pollfd p{fd, 0, 0};
    while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
    }
    if ((p.revents & (POLLERR | POLLHUP)) == 0) return {};
    return framing_failure(
        fmt::format("Failed to write Chrome native messaging response: {}", platform::fs::errno_text(EPIPE)));
}

bool chrome_extension_origin_allowed(std::string_view origin) {
    const auto allowed = services::browser::bridge::allowed_chrome_extension_origins();
    return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

HostResult<void> verify_chrome_origin(std::span<const std::string> args) {
    if (args.size() < 2) return framing_failure("Chrome did not provide a native messaging caller origin.");
    const std::string& origin = args[1];
    if (chrome_extension_origin_allowed(origin)) return {};
    // An origin that is not UTF-8 is not allowed either; it is quoted with its
    // stray bytes replaced so that the failure reply can still be written.
    return framing_failure(fmt::format("Chrome extension origin '{}' is not allowed for Tovalo browser bridge.",
                                       platform::text::from_utf8_lossy(origin)));
}

HostResult<void> attach_ipc_secret(nlohmann::json& message) {
    auto secret = services::browser::bridge::browser_bridge_ipc_secret();
    if (!secret) return framing_failure(secret.error().to_string());
    if (!message.is_object()) return framing_failure("Chrome native messaging payload must be a JSON object.");
    message["bridgeSecret"] = std::move(*secret);
    return {};
}

} // namespace tovalo::browser_bridge_host
