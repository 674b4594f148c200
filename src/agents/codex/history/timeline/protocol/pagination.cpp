/*
 * Turns paging state into text and back. Cursors and generations are JSON records written in a
 * fixed key order, base64url encoded and put behind a prefix, while a source token is a plain
 * hash. initial_window_pagination makes the generation first and embeds it in the window's first
 * cursor; decode_thread_items_cursor reverses the encoding and checks each member before handing
 * out a ThreadItemsCursor. VisibleProtocolPageScan is separate from the texts: it bounds one scan
 * by a page count and a set of cursors already used.
 */
#include "agents/codex/history/timeline/protocol/pagination.hpp"

#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "platform/encoding/base64.hpp"
#include "utils/content/hashing.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tovalo::agents::codex::history::timeline::protocol::pagination {

namespace {

using chat::presentation::models::timeline_blocks::timeline_block_identity_key;
using platform::encoding::Base64Alphabet;
using platform::encoding::Base64Padding;

constexpr std::string_view kOwnedThreadStoreSourcePrefix = "owned-thread-store:";

AppError pagination_cursor_invalid() { return AppError::validation_error(std::string(kTimelineCursorInvalid)); }

// The alphabet and padding must match the ones decode_thread_items_cursor passes, or cursors made
// here would be refused when they come back.
std::string pagination_base64url(std::string_view bytes) {
    return platform::encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// Compact, in insertion order; throws on text that is not UTF-8.
std::string pagination_compact(const nlohmann::ordered_json& record) { return record.dump(); }

// Null stands for both a missing member and one of another type. The pointer refers into the
// record and is valid only as long as the record is.
const std::string* pagination_string_member(const nlohmann::json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) {
        return nullptr;
    }
    return found->get_ptr<const std::string*>();
}

bool pagination_blank(std::string_view text) { return utils::text::trim(text).empty(); }

} // namespace

std::string history_source_token(std::string_view profile_id, const std::optional<std::string>& exact_rollout_path) {
    if (exact_rollout_path) {
        const auto path = utils::text::trim(*exact_rollout_path);
        if (!path.empty()) {
            return utils::content::sha256_hash(path);
        }
    }
    // The prefix keeps the two kinds of source apart: a profile id "x" hashes
    // "owned-thread-store:x", while a rollout path "x" hashes "x".
    const auto source = std::string(kOwnedThreadStoreSourcePrefix) + std::string(utils::text::trim(profile_id));
    return utils::content::sha256_hash(std::string_view(source));
}

// The same inputs give the same text, because ordered_json writes the members in the order they
// are set here. A change to the first block, the last block or the next cursor therefore changes
// the generation.
Result<std::string> timeline_generation(std::string_view thread_id, std::string_view history_source_token,
                                        std::span<const ChatTimelineBlock> blocks,
                                        std::optional<std::string> next_cursor) {
    nlohmann::ordered_json record;
    record["threadId"] = std::string(thread_id);
    record["historySourceToken"] = std::string(history_source_token);
    record["leadingBlockKey"] = blocks.empty() ? std::string() : timeline_block_identity_key(blocks.front());
    record["trailingBlockKey"] = blocks.empty() ? std::string() : timeline_block_identity_key(blocks.back());
    // An absent cursor is written as null and an empty one as "", so the two give different
    // generations.
    record["nextCursor"] = next_cursor ? nlohmann::ordered_json(std::move(*next_cursor)) : nlohmann::ordered_json();
    try {
        return std::string(kTimelineGenerationPrefix) + pagination_base64url(pagination_compact(record));
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::internal_error(fmt::format("Failed to encode timeline generation: {}", e.what())));
    }
}

// The member names and types are a contract with decode_thread_items_cursor. The revision is
// stored unsigned, which is the only number kind accepted there. Text that is not UTF-8 makes dump
// throw, and that is returned as an internal error.
Result<std::string> encode_thread_items_cursor(std::string_view thread_id, std::string_view cursor,
                                               std::string_view generation, std::string_view history_source_token,
                                               std::string_view prior_leading_block_key, std::uint64_t revision) {
    nlohmann::ordered_json record;
    record["threadId"] = std::string(thread_id);
    record["cursor"] = std::string(cursor);
    record["generation"] = std::string(generation);
    record["historySourceToken"] = std::string(history_source_token);
    record["priorLeadingBlockKey"] = std::string(prior_leading_block_key);
    record["revision"] = revision;
    try {
        return std::string(kThreadItemsCursorPrefix) + pagination_base64url(pagination_compact(record));
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::internal_error(fmt::format("Failed to encode thread timeline cursor: {}", e.what())));
    }
}

// Checks run from the outside in: prefix, base64, JSON object, member types, thread, blank texts.
// Text with a different prefix is refused before anything is decoded.
Result<ThreadItemsCursor> decode_thread_items_cursor(std::string_view expected_thread_id, std::string_view text) {
    if (!text.starts_with(kThreadItemsCursorPrefix)) {
        return Err(pagination_cursor_invalid());
    }
    auto bytes = platform::encoding::base64_decode(text.substr(kThreadItemsCursorPrefix.size()), Base64Alphabet::UrlSafe,
                                                Base64Padding::Unpadded);
    if (!bytes) {
        return Err(pagination_cursor_invalid());
    }
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value,
    // which the next test catches.
    const auto record = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return Err(pagination_cursor_invalid());
    }
    const auto* thread_id = pagination_string_member(record, "threadId");
    const auto* cursor = pagination_string_member(record, "cursor");
    const auto* generation = pagination_string_member(record, "generation");
    const auto* token = pagination_string_member(record, "historySourceToken");
    const auto* prior = pagination_string_member(record, "priorLeadingBlockKey");
    const auto revision = record.find("revision");
    // A non-negative integer that fits parses as unsigned; anything larger,
    // fractional or negative does not.
    if (thread_id == nullptr || cursor == nullptr || generation == nullptr || token == nullptr || prior == nullptr ||
        revision == record.end() || !revision->is_number_unsigned()) {
        return Err(pagination_cursor_invalid());
    }
    // Keeps a cursor made for one thread from being used to page through another.
    if (*thread_id != expected_thread_id) {
        return Err(pagination_cursor_invalid());
    }
    // The app-server's own cursor is checked only for being a string: a
    // "nextCursor" of "" is a cursor it handed out, and refusing it would
    // leave the window unable ever to scroll back.
    if (pagination_blank(*generation) || pagination_blank(*token) || pagination_blank(*prior)) {
        return Err(pagination_cursor_invalid());
    }
    // The members are copied out of the record, which the pointers above refer to and which ends
    // with this call.
    return ThreadItemsCursor{
        .thread_id = *thread_id,
        .cursor = *cursor,
        .generation = *generation,
        .history_source_token = *token,
        .prior_leading_block_key = *prior,
        .revision = revision->get<std::uint64_t>(),
    };
}

Result<WindowPagination> initial_window_pagination(std::string_view thread_id, std::string_view history_source_token,
                                                   const ProtocolTimelinePage& first_page) {
    auto generation =
        TRY(timeline_generation(thread_id, history_source_token, first_page.blocks, first_page.next_cursor));
    if (!first_page.next_cursor) {
        return WindowPagination{.generation = std::move(generation), .cursor = std::nullopt};
    }
    // There is more history but no row to anchor it to. A cursor made here would carry a blank
    // anchor, which decoding refuses, so the window fails to open instead.
    if (first_page.blocks.empty()) {
        return Err(AppError::external_service_error(std::string(kOlderPageWithoutAnchor)));
    }
    // Reads generation before the return below moves it, so the cursor and the window carry the
    // same text.
    auto cursor = TRY(encode_thread_items_cursor(thread_id, *first_page.next_cursor, generation, history_source_token,
                                                 timeline_block_identity_key(first_page.blocks.front()), 0));
    return WindowPagination{.generation = std::move(generation), .cursor = std::move(cursor)};
}

// Recording the starting cursor lets the scan notice at once when the first page hands the same
// one back. The newest page was read without a cursor, so there is nothing to record.
VisibleProtocolPageScan VisibleProtocolPageScan::from_initial_cursor(const std::optional<std::string>& cursor) {
    VisibleProtocolPageScan scan;
    if (cursor) {
        scan.seen_cursors_.insert(*cursor);
    }
    return scan;
}

Result<std::optional<std::string>> VisibleProtocolPageScan::next_cursor_to_fetch(const ProtocolTimelinePage& page) {
    // These stops come before the repeat test, so a page that shows rows is returned even if its
    // next cursor was seen before.
    if (!page.blocks.empty() || pages_fetched_ >= kVisibleScanPageLimit || !page.next_cursor) {
        return std::optional<std::string>();
    }
    if (!seen_cursors_.insert(*page.next_cursor).second) {
        return Err(AppError::external_service_error(std::string(kRepeatedCursorWithoutVisibleHistory)));
    }
    // Counts the page the caller is about to load; the first one is covered by the initial 1.
    // Three empty pages raise the count to 4, so after the fourth page the limit test ends the
    // scan.
    ++pages_fetched_;
    return std::optional<std::string>(*page.next_cursor);
}

} // namespace tovalo::agents::codex::history::timeline::protocol::pagination
