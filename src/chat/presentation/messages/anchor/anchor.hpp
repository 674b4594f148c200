// Positions in a chat timeline as they travel between the program and its
// clients: the position itself with its opaque token, the anchor argument of
// the timeline loads, its resolution into a place for the loaders, and the
// lookup of the row a position designates among loaded rows.
//
// Tokens are opaque to every client, which stores and returns them unchanged;
// only this file looks inside. Everything here is a pure function of its input.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::chat::presentation::messages::anchor {

using models::timeline_blocks::ChatTimelineBlock;

// The one error of a token that cannot be used, whatever is wrong with it.
inline constexpr std::string_view kInvalidAnchor = "The timeline anchor is invalid; reload the timeline";
inline constexpr std::string_view kBlankToken = "anchor.token must be a non-blank opaque token";
inline constexpr std::string_view kBlankRow = "anchor.row must name the type and the id of a block";

// What an anchored window says when it cannot open at its anchor, whichever
// agent's history it reads.
inline constexpr std::string_view kSessionMessageOpensMainTimeline =
    "A session message opens the main timeline of its recipient.";
inline constexpr std::string_view kNoRecordOfMessage = "This session has no record of this message.";
inline constexpr std::string_view kMessageNotInTimelineYet =
    "This message is not in the timeline yet. It can wait in the queue.";
inline constexpr std::string_view kMessageNotInSavedHistory = "This message is not in the saved history.";

struct ChatTimelineAnchor {
    // A message sent to another session: the user row "user-message::{call}".
    struct SessionMessageSent {
        std::string call;
        bool operator==(const SessionMessageSent&) const = default;
    };
    // A received session message: the activity row whose "toolCallId" is `operation`.
    struct SessionMessageReceived {
        std::string operation;
        bool operator==(const SessionMessageReceived&) const = default;
    };
    // The first row at or after `at` (epoch milliseconds).
    struct After {
        std::int64_t at = 0;
        bool operator==(const After&) const = default;
    };
    // The last row at or before `at`.
    struct Before {
        std::int64_t at = 0;
        bool operator==(const Before&) const = default;
    };
    // Where loading newer rows continues; both texts belong to the history
    // loader that issued the token.
    struct Newer {
        std::string boundary;
        std::string after;
        bool operator==(const Newer&) const = default;
    };

    std::variant<SessionMessageSent, SessionMessageReceived, After, Before, Newer> value;

    // "ta1." and the unpadded base64url of the compact JSON object: "k" with
    // the case's name, then its fields. The same anchor always gives the same token.
    std::string encode() const;
    // White space around the token is ignored. Every failure is
    // VALIDATION_ERROR `kInvalidAnchor`. Strings come back as written, untrimmed.
    static Result<ChatTimelineAnchor> decode(std::string_view token);

    bool operator==(const ChatTimelineAnchor&) const = default;
};

// One row named by its wire type ("user", "activity", ...) and its id. The type
// is not checked against the known row types.
struct ChatTimelineRowKey {
    std::string type;
    std::string id;

    bool operator==(const ChatTimelineRowKey&) const = default;
};

// {"type", "id"}, the same in both forms.
std::string to_json_text(const ChatTimelineRowKey& key);
nlohmann::json to_json_value(const ChatTimelineRowKey& key);
nlohmann::ordered_json to_ordered_json(const ChatTimelineRowKey& key);
// Exactly "type" and "id", both strings (or the array of the two).
Result<ChatTimelineRowKey> read_row_key(const nlohmann::json& value);

// What a load request is asked to open, handed to the timeline loaders.
struct ChatTimelinePlace {
    std::variant<ChatTimelineAnchor, ChatTimelineRowKey> value;

    bool operator==(const ChatTimelinePlace&) const = default;
};

// The "anchor" argument of the timeline loads, tagged by "kind".
struct ChatLoadAnchor {
    struct Link {  // a session-message link's token
        std::string token;
        bool operator==(const Link&) const = default;
    };
    struct Newer {  // a token carrying a newer-rows anchor
        std::string token;
        bool operator==(const Newer&) const = default;
    };
    struct Row {
        ChatTimelineRowKey row;
        bool operator==(const Row&) const = default;
    };

    std::variant<Link, Newer, Row> value;

    // The first shape problem (`kBlankToken`, `kBlankRow`) or nothing.
    std::optional<std::string_view> shape_error() const;
    // The shape check, then the token's anchor for the token kinds (a link may
    // not carry a newer anchor; a newer token carries nothing else), or the
    // row key as given. Errors are VALIDATION_ERROR.
    Result<ChatTimelinePlace> resolve() const;

    bool operator==(const ChatLoadAnchor&) const = default;
};

// Reads an anchor argument (an object, or an array with the kind first). The
// errors are the JSON layer's: "missing field `token`", "unknown variant `x`,
// expected one of `link`, `newer`, `row`", "invalid type: ..., expected
// internally tagged enum ChatLoadAnchor", ...; callers word them as argument errors.
Result<ChatLoadAnchor> read_load_anchor(const nlohmann::json& value);
// Where the anchor is optional: null is no anchor.
Result<std::optional<ChatLoadAnchor>> read_optional_load_anchor(const nlohmann::json& value);

// The row an anchored load is to open at, built by the caller from its place.
struct ChatAnchorRow {
    std::variant<ChatTimelineAnchor::SessionMessageSent, ChatTimelineAnchor::SessionMessageReceived,
                 ChatTimelineAnchor::After, ChatTimelineAnchor::Before, ChatTimelineRowKey>
        value;

    // The key of the designated row among `rows`, in one pass with exact byte
    // comparisons; `Before` takes the latest matching row, every other case the first.
    std::optional<ChatTimelineRowKey> find(std::span<const ChatTimelineBlock> rows) const;

    bool operator==(const ChatAnchorRow&) const = default;
};

} // namespace tovalo::chat::presentation::messages::anchor
