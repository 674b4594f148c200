/*
 * Turns the end of one loaded history page into the text token for the next older page, and turns
 * that token back into checked values. Encoding writes a record of four fields; decoding limits
 * the size, parses the record strictly, then compares it with the conversation being read. A token
 * that cannot be parsed gives a validation error, while one that parses but does not fit gives a
 * conflict.
 */
#include "agents/claude/history/cursor.hpp"

#include "platform/json/json.hpp"
#include "utils/ids/uuid.hpp"

#include <array>
#include <limits>

namespace tovalo::agents::claude::history::cursor {

namespace {

constexpr std::array<std::string_view, 4> kHistoryCursorFields{"session", "before", "anchor", "revision"};

Result<HistoryCursor> read_history_cursor(const platform::json::Json& value) {
    auto reader = TRY(platform::json::ObjectReader::open_record(value, "struct HistoryCursor", kHistoryCursorFields,
                                                                kHistoryCursorFields.size()));
    // A cursor is handed out by us only: a member we never write means it is
    // not ours.
    if (value.is_object()) TRY(reader.refuse_unknown(kHistoryCursorFields));
    HistoryCursor out;
    out.session = TRY(reader.string("session"));
    out.before = TRY(reader.string("before"));
    out.anchor = TRY(reader.string("anchor"));
    out.revision = TRY(reader.u64("revision"));
    return out;
}

} // namespace

Result<std::optional<std::string>> HistoryCursor::encode(std::string_view transcript_key,
                                                         const nlohmann::json& answer,
                                                         std::optional<std::string> anchor, std::uint64_t revision) {
    const auto before = answer.find("before");
    // The boundary is tested before the anchor, so an answer without a text "before" gives no
    // cursor even when the page has no rows; a missing anchor matters only after that.
    if (!answer.is_object() || before == answer.end() || !before->is_string()) return std::nullopt;
    if (!anchor) return Err(AppError::external_service_error(std::string(kNoVisiblePageBoundary)));
    platform::json::OrderedJson record;
    record["session"] = std::string(transcript_key);
    record["before"] = before->get<std::string>();
    record["anchor"] = std::move(*anchor);
    record["revision"] = revision;
    return std::optional<std::string>(platform::json::dump(record));
}

Result<HistoryCursor> HistoryCursor::decode(std::string_view token, std::string_view transcript_key) {
    if (token.size() > kHistoryCursorMaxBytes) return Err(AppError::validation_error(std::string(kHistoryCursorTooLong)));
    auto read = platform::json::read_text(token, read_history_cursor);
    if (!read) return Err(AppError::validation_error(std::string(kHistoryCursorInvalid)));
    // The largest revision is refused because loading a page adds 1 to it, which would wrap to 0,
    // the revision of the newest window.
    if (read->session != transcript_key || read->anchor.empty() || !utils::ids::parse_uuid(read->before) ||
        read->revision == std::numeric_limits<std::uint64_t>::max()) {
        return Err(AppError::conflict(std::string(kHistoryCursorMismatch)));
    }
    return read;
}

} // namespace tovalo::agents::claude::history::cursor
