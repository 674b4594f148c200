// The opaque cursor with which a client asks for the next older page of a
// Claude history window: the compact JSON text of {"session", "before",
// "anchor", "revision"}, at most 4096 bytes when it comes back.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::history::cursor {

inline constexpr std::size_t kHistoryCursorMaxBytes = 4096;
inline constexpr std::string_view kHistoryCursorTooLong = "The Claude history cursor is too long.";
inline constexpr std::string_view kHistoryCursorInvalid = "The Claude history cursor is invalid.";
inline constexpr std::string_view kHistoryCursorMismatch = "The Claude history cursor does not match this conversation.";
inline constexpr std::string_view kNoVisiblePageBoundary = "Claude history has no visible page boundary.";

struct HistoryCursor {
    std::string session;  // the transcript key it belongs to
    std::string before;   // the host's boundary of the next older page (a UUID text)
    std::string anchor;   // identity key of the oldest row the client holds
    std::uint64_t revision = 0;  // older pages loaded since the newest window

    bool operator==(const HistoryCursor&) const = default;

    // No cursor when the page answer has no text "before"; with one but no
    // anchor, EXTERNAL_SERVICE_ERROR kNoVisiblePageBoundary. Encoding sets no
    // length bound: an over-long cursor is refused when it comes back.
    static Result<std::optional<std::string>> encode(std::string_view transcript_key, const nlohmann::json& answer,
                                                     std::optional<std::string> anchor, std::uint64_t revision);
    // Too long or not the record: VALIDATION_ERROR; another transcript key, an
    // empty anchor, a "before" that is no UUID or the largest revision:
    // CONFLICT kHistoryCursorMismatch.
    static Result<HistoryCursor> decode(std::string_view token, std::string_view transcript_key);
};

} // namespace tovalo::agents::claude::history::cursor
