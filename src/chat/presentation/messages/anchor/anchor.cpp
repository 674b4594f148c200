/*
 * Turns timeline anchors into text tokens and back, reads load anchors from JSON and finds the row
 * an anchor means. A token is a prefix followed by unpadded URL-safe Base64 of a small tagged JSON
 * object. A request passes through read_load_anchor, which checks its JSON shape, and then through
 * resolve, which checks for blank texts, decodes a token and yields either a row key or an anchor.
 * ChatAnchorRow::find works separately, on a given list of rows. The name tables near the top are
 * indexed by case number, so their order ties the writing and the reading code together.
 */
#include "chat/presentation/messages/anchor/anchor.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <array>
#include <ranges>
#include <type_traits>
#include <utility>

namespace tovalo::chat::presentation::messages::anchor {

namespace {

namespace pj = platform::json;
using pj::Json;
using pj::ObjectReader;
using pj::OrderedJson;
using platform::encoding::Base64Alphabet;
using platform::encoding::Base64Padding;

constexpr std::string_view kTokenPrefix = "ta1.";

// The token's cases in declaration order, each field list led by the tag.
constexpr std::array<std::string_view, 5> kAnchorKinds{"session-message-sent", "session-message-received", "after",
                                                       "before", "newer"};
constexpr std::array<std::string_view, 2> kSentFields{"k", "call"};
constexpr std::array<std::string_view, 2> kReceivedFields{"k", "operation"};
// Shared by "after" and "before", whose objects differ only in the tag.
constexpr std::array<std::string_view, 2> kAtFields{"k", "at"};
constexpr std::array<std::string_view, 3> kNewerFields{"k", "boundary", "after"};
// Indexed in step with kAnchorKinds; a new case needs an entry at the same place in both and in
// the switch of read_anchor_object.
constexpr std::array<std::span<const std::string_view>, 5> kAnchorFields{kSentFields, kReceivedFields, kAtFields,
                                                                         kAtFields, kNewerFields};

constexpr std::string_view kLoadAnchorTag = "kind";
// The positions matter: read_load_anchor treats 0 as link and 2 as row, and picks the name in
// kLoadAnchorVariants by the same number.
constexpr std::array<std::string_view, 3> kLoadAnchorKinds{"link", "newer", "row"};
constexpr std::array<std::string_view, 3> kLoadAnchorVariants{
    "struct variant ChatLoadAnchor::Link", "struct variant ChatLoadAnchor::Newer", "struct variant ChatLoadAnchor::Row"};
constexpr std::array<std::string_view, 1> kTokenBody{"token"};
constexpr std::array<std::string_view, 1> kRowBody{"row"};
// The tag has to stay first in this list and the next, because read_load_anchor drops the first
// entry to get the body's members.
constexpr std::array<std::string_view, 2> kTokenFields{"kind", "token"};
constexpr std::array<std::string_view, 2> kRowFields{"kind", "row"};
constexpr std::array<std::string_view, 2> kRowKeyFields{"type", "id"};

AppError invalid_anchor() { return AppError::validation_error(std::string(kInvalidAnchor)); }

// Ordered JSON keeps the members as inserted, so the tag is written first and equal anchors give
// equal tokens.
OrderedJson anchor_object(const ChatTimelineAnchor& anchor) {
    OrderedJson out = OrderedJson::object();
    // Takes the name by the variant's index, so the alternatives of ChatTimelineAnchor must stand
    // in the order of kAnchorKinds.
    out["k"] = kAnchorKinds[anchor.value.index()];
    std::visit(
        [&out](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, ChatTimelineAnchor::SessionMessageSent>) {
                out["call"] = c.call;
            } else if constexpr (std::is_same_v<Case, ChatTimelineAnchor::SessionMessageReceived>) {
                out["operation"] = c.operation;
            } else if constexpr (std::is_same_v<Case, ChatTimelineAnchor::Newer>) {
                out["boundary"] = c.boundary;
                out["after"] = c.after;
            } else {
                // Both time cases end up here; the "k" written above is what tells them apart.
                out["at"] = c.at;
            }
        },
        anchor.value);
    return out;
}

// The JSON shape of a decoded token; any failure is the one invalid-anchor error.
Result<ChatTimelineAnchor> read_anchor_object(const Json& value) {
    auto tagged = pj::open_tagged(value, "ChatTimelineAnchor", "k", kAnchorKinds, kAnchorFields);
    if (!tagged) return Err(invalid_anchor());
    const ObjectReader& r = tagged->members;
    // The list includes the tag itself, so "k" is not taken for an unknown member.
    if (!r.refuse_unknown(kAnchorFields[tagged->variant])) return Err(invalid_anchor());
    // Replaces the reader's own error, so the caller does not learn which member was wrong.
    auto text = [&r](std::string_view key) -> Result<std::string> {
        auto read = r.string(key);
        if (!read) return Err(invalid_anchor());
        return std::move(*read);
    };
    auto at = [&r]() -> Result<std::int64_t> {
        auto read = r.i64("at");
        if (!read) return Err(invalid_anchor());
        return *read;
    };
    // The case numbers are positions in kAnchorKinds, and the default is 4, "newer".
    switch (tagged->variant) {
        case 0: return ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{TRY(text("call"))}};
        case 1: return ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{TRY(text("operation"))}};
        case 2: return ChatTimelineAnchor{ChatTimelineAnchor::After{TRY(at())}};
        case 3: return ChatTimelineAnchor{ChatTimelineAnchor::Before{TRY(at())}};
        default: {
            std::string boundary = TRY(text("boundary"));
            std::string after = TRY(text("after"));
            return ChatTimelineAnchor{ChatTimelineAnchor::Newer{std::move(boundary), std::move(after)}};
        }
    }
}

// Texts a decoded anchor must hold: at least one character that is not white space.
bool has_blank_text(const ChatTimelineAnchor& anchor) {
    using utils::text::is_blank;
    if (const auto* sent = std::get_if<ChatTimelineAnchor::SessionMessageSent>(&anchor.value)) {
        return is_blank(sent->call);
    }
    if (const auto* received = std::get_if<ChatTimelineAnchor::SessionMessageReceived>(&anchor.value)) {
        return is_blank(received->operation);
    }
    if (const auto* newer = std::get_if<ChatTimelineAnchor::Newer>(&anchor.value)) {
        return is_blank(newer->boundary) || is_blank(newer->after);
    }
    // The two time cases hold a number and no text.
    return false;
}

template <class J>
J build(const ChatTimelineRowKey& key) {
    // One template serves both JSON types. The ordered one keeps "type" before "id", while
    // nlohmann::json sorts its keys and puts "id" first.
    J out = J::object();
    out["type"] = key.type;
    out["id"] = key.id;
    return out;
}

// Members of a load anchor's body other than its own and the tag, named with
// the body's accepted members. The array form has no names to check.
Result<void> refuse_unknown_body_members(const Json& value, std::span<const std::string_view> body) {
    if (!value.is_object()) return {};
    for (const auto& [key, member] : value.items()) {
        (void)member;
        // The tag is let through here because body leaves it out, and so the error lists the
        // body's members alone. {"kind":"row","token":"x"} reports "token" as unknown against
        // "row".
        if (key == kLoadAnchorTag || std::ranges::find(body, key) != body.end()) continue;
        return Err(pj::unknown_field(key, body));
    }
    return {};
}

} // namespace

// Does not check for blank texts: an anchor with an empty call still gives a token, which decode
// then refuses.
std::string ChatTimelineAnchor::encode() const {
    const std::string json = pj::dump(anchor_object(*this));
    std::string token;
    // Unpadded Base64 needs 4 characters for 3 bytes, rounded up. 20 bytes of JSON give (80 + 2) /
    // 3 = 27 characters, plus the prefix.
    token.reserve(kTokenPrefix.size() + (json.size() * 4 + 2) / 3);
    token += kTokenPrefix;
    token += platform::encoding::base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    return token;
}

// Undoes encode step by step: prefix, Base64, JSON, members, blank texts. White space around the
// token is ignored, and a failure at any step gives the same error.
Result<ChatTimelineAnchor> ChatTimelineAnchor::decode(std::string_view token) {
    const std::string_view trimmed = utils::text::trim(token);
    if (!trimmed.starts_with(kTokenPrefix)) return Err(invalid_anchor());
    auto bytes = platform::encoding::base64_decode(trimmed.substr(kTokenPrefix.size()), Base64Alphabet::UrlSafe,
                                                Base64Padding::Unpadded);
    if (!bytes) return Err(invalid_anchor());
    // Only a view into bytes, which must therefore outlive the parse.
    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto value = pj::parse(json);
    if (!value) return Err(invalid_anchor());
    ChatTimelineAnchor anchor = TRY(read_anchor_object(*value));
    // The reader accepts any string, so the blank check has to follow it.
    if (has_blank_text(anchor)) return Err(invalid_anchor());
    return anchor;
}

std::string to_json_text(const ChatTimelineRowKey& key) { return pj::dump(build<OrderedJson>(key)); }
nlohmann::json to_json_value(const ChatTimelineRowKey& key) { return build<Json>(key); }
nlohmann::ordered_json to_ordered_json(const ChatTimelineRowKey& key) { return build<OrderedJson>(key); }

// A blank type or id passes here; ChatLoadAnchor::shape_error refuses it later.
Result<ChatTimelineRowKey> read_row_key(const Json& value) {
    auto r = TRY(ObjectReader::open_record(value, "struct ChatTimelineRowKey", kRowKeyFields));
    TRY(r.refuse_unknown(kRowKeyFields));
    ChatTimelineRowKey key;
    key.type = TRY(r.string("type"));
    key.id = TRY(r.string("id"));
    return key;
}

// Reads the tag first, since it decides which members are allowed. It may be the member "kind" or,
// in the array form, the first element, as in ["link", "abc"]. The token is only copied; whether
// it decodes is found out in resolve.
Result<ChatLoadAnchor> read_load_anchor(const Json& value) {
    const Json* tag = nullptr;
    if (value.is_array()) {
        // front() on an empty array is undefined, so this case is answered first, as a missing
        // tag.
        if (value.empty()) return Err(pj::missing_field(kLoadAnchorTag));
        tag = &value.front();
    } else if (value.is_object()) {
        auto it = value.find(kLoadAnchorTag);
        if (it == value.end()) return Err(pj::missing_field(kLoadAnchorTag));
        tag = &*it;
    } else {
        return Err(pj::invalid_type(value, "internally tagged enum ChatLoadAnchor"));
    }
    // get_ref below throws on a value that is no string.
    if (!tag->is_string()) return Err(pj::invalid_type(*tag, "variant identifier"));
    const auto& kind = tag->get_ref<const std::string&>();
    const auto found = std::ranges::find(kLoadAnchorKinds, kind);
    if (found == kLoadAnchorKinds.end()) return Err(pj::unknown_variant(kind, kLoadAnchorKinds));
    const auto variant = static_cast<std::size_t>(found - kLoadAnchorKinds.begin());

    const bool is_row = variant == 2;
    const std::span<const std::string_view> fields = is_row ? std::span(kRowFields) : std::span(kTokenFields);
    // Comes before the members are read, so {"kind":"link","x":1} reports "x" and not the absent
    // token.
    TRY(refuse_unknown_body_members(value, fields.subspan(1)));
    auto r = TRY(ObjectReader::open_record(value, kLoadAnchorVariants[variant], fields));
    if (is_row) return ChatLoadAnchor{ChatLoadAnchor::Row{TRY(r.field("row", read_row_key))}};
    std::string token = TRY(r.string("token"));
    if (variant == 0) return ChatLoadAnchor{ChatLoadAnchor::Link{std::move(token)}};
    return ChatLoadAnchor{ChatLoadAnchor::Newer{std::move(token)}};
}

Result<std::optional<ChatLoadAnchor>> read_optional_load_anchor(const Json& value) {
    // Only null means no anchor; other values must be a valid one.
    if (value.is_null()) return std::nullopt;
    return TRY(read_load_anchor(value));
}

// Gives the message for a blank row or token, or none. It does not decode the token, so no problem
// here does not mean that resolve succeeds.
std::optional<std::string_view> ChatLoadAnchor::shape_error() const {
    using utils::text::is_blank;
    if (const auto* row = std::get_if<Row>(&value)) {
        if (is_blank(row->row.type) || is_blank(row->row.id)) return kBlankRow;
        return std::nullopt;
    }
    const std::string& token = std::holds_alternative<Link>(value) ? std::get<Link>(value).token
                                                                   : std::get<Newer>(value).token;
    if (is_blank(token)) return kBlankToken;
    return std::nullopt;
}

Result<ChatTimelinePlace> ChatLoadAnchor::resolve() const {
    // Has to come before decode, which would answer a blank token with the general invalid-anchor
    // error and not with kBlankToken.
    if (auto problem = shape_error()) return Err(AppError::validation_error(std::string(*problem)));
    // A row key needs no decoding and is passed on without checking that such a row exists.
    if (const auto* row = std::get_if<Row>(&value)) return ChatTimelinePlace{row->row};
    const bool wants_newer = std::holds_alternative<Newer>(value);
    const std::string& token = wants_newer ? std::get<Newer>(value).token : std::get<Link>(value).token;
    ChatTimelineAnchor anchor = TRY(ChatTimelineAnchor::decode(token));
    // The kind of the request and the kind of the token must agree: a "link" holding a "newer"
    // token is refused, and so is a "newer" holding an "after" token.
    if (std::holds_alternative<ChatTimelineAnchor::Newer>(anchor.value) != wants_newer) return Err(invalid_anchor());
    return ChatTimelinePlace{std::move(anchor)};
}

// The time cases go by position in the list, so they find the nearest row only when rows are
// sorted by ascending time. With rows at 10, 20 and 30, After 15 and Before 25 both give the row
// at 20, while After 31 and Before 5 give none. A row at exactly the given time matches in both.
std::optional<ChatTimelineRowKey> ChatAnchorRow::find(std::span<const ChatTimelineBlock> rows) const {
    using models::timeline_blocks::ChatTimelineActivityBlock;
    auto key_of = [](const ChatTimelineBlock& row) { return ChatTimelineRowKey{std::string(row.type()), row.id()}; };
    auto first = [&](auto&& matches) -> std::optional<ChatTimelineRowKey> {
        for (const auto& row : rows) {
            if (matches(row)) return key_of(row);
        }
        return std::nullopt;
    };
    return std::visit(
        [&](const auto& c) -> std::optional<ChatTimelineRowKey> {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, ChatTimelineAnchor::SessionMessageSent>) {
                // The row's id is built from the call: "c7" looks for "user-message::c7", and only
                // among rows of type "user".
                const std::string id = "user-message::" + c.call;
                return first([&](const ChatTimelineBlock& row) { return row.type() == "user" && row.id() == id; });
            } else if constexpr (std::is_same_v<Case, ChatTimelineAnchor::SessionMessageReceived>) {
                return first([&](const ChatTimelineBlock& row) {
                    // Compares the activity's tool call and not the row's id. Rows of other kinds
                    // give a null pointer here and are passed over; of several matches the first
                    // wins.
                    const auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value);
                    return activity && activity->activity.tool_call_id == c.operation;
                });
            } else if constexpr (std::is_same_v<Case, ChatTimelineAnchor::After>) {
                return first([&](const ChatTimelineBlock& row) { return row.timestamp() >= c.at; });
            } else if constexpr (std::is_same_v<Case, ChatTimelineAnchor::Before>) {
                // Walks from the end to get the last row that is not later than the time; from the
                // front, the first row of the list would nearly always match.
                for (const auto& row : std::views::reverse(rows)) {
                    if (row.timestamp() <= c.at) return key_of(row);
                }
                return std::nullopt;
            } else {
                // The remaining case is a row key, and type and id must both match.
                return first([&](const ChatTimelineBlock& row) { return row.type() == c.type && row.id() == c.id; });
            }
        },
        value);
}

} // namespace tovalo::chat::presentation::messages::anchor
