/*
 * Translates snapshots to and from their JSON form. The build templates nest from usage to rows,
 * groups and items, and the read functions mirror them, each opening its object through
 * open_strict before taking the fields. Reading is all or nothing: the first bad field, row or
 * item ends the whole read with its error. Since the store deletes text that fails here, a change
 * to the keys or kinds accepted also decides which stored snapshots survive.
 */
#include "chat/context_usage/wire.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <array>

namespace tovalo::chat::context_usage {

namespace pj = platform::json;
using chat::contracts::writer::put_optional;

namespace {

// Positions match the enumeration's values: wire_name indexes this table by kind, and read_kind
// casts a position back to a kind. Reordering one without the other would silently change the
// meaning of stored rows.
constexpr std::array<std::string_view, 4> kKindNames = {"used", "buffer", "free", "deferred"};
// Each key list must name every key its builder writes; a key missing here would make the reader
// refuse the program's own output.
constexpr std::array<std::string_view, 8> kUsageKeys = {"agent",  "model",  "usedTokens", "windowTokens",
                                                        "autoCompactTokens", "rows", "groups", "measuredAt"};
constexpr std::array<std::string_view, 3> kRowKeys = {"label", "tokens", "kind"};
constexpr std::array<std::string_view, 4> kGroupKeys = {"label", "tokens", "items", "count"};
constexpr std::array<std::string_view, 4> kItemKeys = {"label", "folder", "tokens", "count"};

// The builders work with any JSON type J that offers object(), array(), indexing by key and
// push_back.
template <class J>
J build_row(const ChatContextUsageRow& row) {
    J out = J::object();
    out["label"] = row.label;
    out["tokens"] = row.tokens;
    out["kind"] = wire_name(row.kind);
    return out;
}

template <class J>
J build_item(const ChatContextUsageItem& item) {
    J out = J::object();
    out["label"] = item.label;
    put_optional(out, "folder", item.folder);
    out["tokens"] = item.tokens;
    put_optional(out, "count", item.count);
    return out;
}

template <class J>
J build_group(const ChatContextUsageGroup& group) {
    J out = J::object();
    out["label"] = group.label;
    out["tokens"] = group.tokens;
    J items = J::array();
    // Items are appended in the group's order, which the array keeps, so the order chosen by the
    // overview survives storing.
    for (const auto& item : group.items) items.push_back(build_item<J>(item));
    out["items"] = std::move(items);
    out["count"] = group.count;
    return out;
}

template <class J>
J build(const ChatContextUsage& usage) {
    J out = J::object();
    out["agent"] = tovalo::runtime::wire_name(usage.agent);
    out["model"] = usage.model;
    out["usedTokens"] = usage.used_tokens;
    out["windowTokens"] = usage.window_tokens;
    put_optional(out, "autoCompactTokens", usage.auto_compact_tokens);
    J rows = J::array();
    for (const auto& row : usage.rows) rows.push_back(build_row<J>(row));
    out["rows"] = std::move(rows);
    J groups = J::array();
    for (const auto& group : usage.groups) groups.push_back(build_group<J>(group));
    out["groups"] = std::move(groups);
    out["measuredAt"] = usage.measured_at;
    return out;
}

// Only the plain string: the enumeration's object spelling is not a stored form.
Result<ChatContextUsageKind> read_kind(const pj::Json& value) {
    auto text = pj::read_string(value);
    if (!text) return Err(std::move(text).error());
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        // For example, "free" matches at position 2 and becomes the kind with value 2. The
        // comparison is exact, so "Free" falls through to the error.
        if (*text == kKindNames[i]) return static_cast<ChatContextUsageKind>(i);
    }
    return Err(AppError::json_error(
        fmt::format("unknown variant `{}`, expected one of `used`, `buffer`, `free`, `deferred`", *text)));
}

Result<pj::ObjectReader> open_strict(const pj::Json& value, std::string_view type_name,
                                     std::span<const std::string_view> keys) {
    auto reader = TRY(pj::ObjectReader::open(value, type_name));
    // Unknown keys are refused before any field is read, so an object with an extra key fails even
    // when all the expected ones are valid.
    TRY(reader.refuse_unknown(keys));
    return reader;
}

Result<ChatContextUsageRow> read_row(const pj::Json& value) {
    auto r = TRY(open_strict(value, "struct ChatContextUsageRow", kRowKeys));
    ChatContextUsageRow row;
    row.label = TRY(r.string("label"));
    row.tokens = TRY(r.u64("tokens"));
    // The kind goes through read_kind, so a name outside the table fails the row and with it the
    // snapshot.
    row.kind = TRY(r.field("kind", read_kind));
    return row;
}

Result<ChatContextUsageItem> read_item(const pj::Json& value) {
    auto r = TRY(open_strict(value, "struct ChatContextUsageItem", kItemKeys));
    ChatContextUsageItem item;
    item.label = TRY(r.string("label"));
    item.folder = TRY(r.optional_string("folder"));
    item.tokens = TRY(r.u64("tokens"));
    // The item's count is optional, unlike the group's: memory file items carry none, MCP items
    // do.
    item.count = TRY(r.optional_u64("count"));
    return item;
}

Result<ChatContextUsageGroup> read_group(const pj::Json& value) {
    auto r = TRY(open_strict(value, "struct ChatContextUsageGroup", kGroupKeys));
    ChatContextUsageGroup group;
    group.label = TRY(r.string("label"));
    group.tokens = TRY(r.u64("tokens"));
    // An array reader is wrapped in a lambda because field expects a function of the value alone,
    // while read_array also needs the element reader.
    group.items = TRY(r.field("items", [](const pj::Json& v) { return pj::read_array(v, read_item); }));
    group.count = TRY(r.u64("count"));
    return group;
}

Result<ChatContextUsage> read_usage(const pj::Json& value) {
    auto r = TRY(open_strict(value, "struct ChatContextUsage", kUsageKeys));
    ChatContextUsage usage;
    usage.agent = TRY(r.field("agent", tovalo::runtime::read_chat_agent));
    usage.model = TRY(r.string("model"));
    usage.used_tokens = TRY(r.u64("usedTokens"));
    usage.window_tokens = TRY(r.u64("windowTokens"));
    usage.auto_compact_tokens = TRY(r.optional_u64("autoCompactTokens"));
    usage.rows = TRY(r.field("rows", [](const pj::Json& v) { return pj::read_array(v, read_row); }));
    usage.groups = TRY(r.field("groups", [](const pj::Json& v) { return pj::read_array(v, read_group); }));
    // Signed, unlike the token counts, to match the epoch milliseconds of the report.
    usage.measured_at = TRY(r.i64("measuredAt"));
    return usage;
}

} // namespace

// The index is not range-checked, so the kind must be one of the four enumeration values.
std::string_view wire_name(ChatContextUsageKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

TOVALO_CHAT_RECORD_WRITERS(ChatContextUsage)

Result<ChatContextUsage> read_context_usage_text(std::string_view text) { return pj::read_text(text, read_usage); }

} // namespace tovalo::chat::context_usage
