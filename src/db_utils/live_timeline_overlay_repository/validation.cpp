/*
 * Walks a snapshot from its header down to each block and stops at the first failed check, which
 * TRY hands straight back to the caller. For one block the checks build on each other: the
 * envelope proves the common keys exist with the right JSON types, the settlement comparison then
 * proves an activity row has its payload object, and the row type rules come last. Later steps
 * dereference lookups without testing them again, so changing the order can turn a reported error
 * into a null dereference or a JSON type exception. The functions share no state beyond the
 * arguments they pass on.
 */
#include "db_utils/live_timeline_overlay_repository/validation.hpp"

#include "db_utils/live_timeline_overlay_repository/command_output_integrity.hpp"
#include "db_utils/live_timeline_overlay_repository/wire_values.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>
#include <unordered_set>

namespace tovalo::db_utils::live_timeline_overlay_repository {

using Json = nlohmann::json;
namespace text = utils::text;

namespace {

Result<void> invalid_overlay(std::string message) { return Err(AppError::storage_error(std::move(message))); }

// Exact, case-sensitive comparison without trimming, so "Completed" or " completed" does not match
// "completed".
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> admitted) {
    return std::find(admitted.begin(), admitted.end(), value) != admitted.end();
}

// A text member that is one of `admitted`, compared exactly.
bool is_text_in(const Json* value, std::initializer_list<std::string_view> admitted) {
    const std::string* t = wire::text(value);
    return t && is_one_of(*t, admitted);
}

// Used for rows without a patch rank. Kind "patch" is admitted by no category here, so a
// categorised patch row has to carry the rank to pass. The final return covers a value outside the
// named enumerators.
bool admits_kind(LiveTimelineOverlayActivityCategory category, std::string_view kind) {
    using enum LiveTimelineOverlayActivityCategory;
    switch (category) {
        case ToolCall: return kind == "tool" || kind == "command";
        case ToolOutput: return kind == "tool" || kind == "command-output";
        case Reasoning: return kind == "reasoning";
        case Event:
        case AgentCommunication: return kind == "event";
    }
    return false;
}

// Lists the settlement fields reserved for activity rows; a new field of that sort has to be added
// here, or other row types could carry it unnoticed. Optionals are tested for presence, not value,
// so a patch rank of 0 still counts as carried.
bool carries_activity_metadata(const LiveTimelineOverlaySettlement& s) {
    return s.tool_call_id || s.activity_category || s.marker_kind || s.task_started_turn_id ||
           s.terminal_marker_id || s.patch_call_id || s.patch_path || s.patch_kind || s.patch_move_path ||
           s.patch_information_rank || s.tool_information_rank || s.parent_progress_mirror;
}

// Rules of the row types, after the envelope and the settlement agreed.
Result<void> validate_row_type(const Json& wire, std::string_view type, const LiveTimelineOverlaySettlement& s) {
    // Weaker than required_text: the member must be a string, but an empty or blank one passes, so
    // a row may have text "".
    const auto has_text = [&](std::string_view key) -> Result<void> {
        if (!wire::text(wire::member(wire, key))) return invalid_overlay(fmt::format("Live timeline overlay block has no {}", key));
        return {};
    };
    if (type == "user") {
        TRY(has_text("text"));
        // Only a message this program sent has an operation; one the agent was
        // given otherwise (a watched child thread's prompt) is matched with the
        // saved history by its identity alone. A given id must be usable.
        if (const Json* operation = wire::member(wire, "operationId"); operation && !operation->is_null()) {
            TRY(required_text(wire, "operationId"));
        }
        // The guard is needed because validate_message_status refuses null and missing values; a
        // user row may leave its status out, while an agent reply may not.
        const Json* status = wire::member(wire, "status");
        if (status && !status->is_null()) TRY(validate_message_status(status));
        return {};
    }
    if (type == "system") return has_text("text");
    if (type == "thinking") {
        const Json* started = wire::member(wire, "startedAt");
        const auto value = started ? wire::integer(*started) : std::nullopt;
        if (!value || !wire::is_safe(*value)) return invalid_overlay("Live thinking block has no integer startedAt");
        return {};
    }
    // The dereference relies on validate_settlement_wire_metadata having run first: it refuses an
    // activity settlement without an activity object, and the block kind was already found equal
    // to the row type.
    if (type == "activity") return validate_activity_wire_payload(*wire::member(wire, "activity"));
    if (type == "agent-reply") {
        TRY(has_text("text"));
        const Json* flag = wire::member(wire, "hasVisibleText");
        if (!flag || !flag->is_boolean()) return invalid_overlay("Live agent reply has no Boolean visible-text flag");
        TRY(validate_message_status(wire::member(wire, "status")));
        // The string access holds because has_text has just proved that the member is a string.
        // The length is then recomputed from the wire text, so a settlement rank that does not
        // belong to this exact reply is refused.
        const auto& reply = wire::member(wire, "text")->get_ref<const std::string&>();
        if (normalized_visible_text_length(reply) != s.reply_visible_text_length) {
            return invalid_overlay("Live agent reply text rank disagrees with its wire block");
        }
        return {};
    }
    // Reached by any type without a branch above, so a new row type is refused until its rules are
    // added here.
    return invalid_overlay(fmt::format("Unknown live timeline block type '{}'", type));
}

} // namespace

// Missing, non-string and blank members all give the same error. The result is a trimmed copy and
// the wire value keeps its spaces: " abc " returns "abc".
Result<std::string> required_text(const Json& object, std::string_view key) {
    const std::string* value = wire::text(wire::member(object, key));
    if (!value || text::is_blank(*value)) return Err(AppError::storage_error(fmt::format("Live timeline overlay block has no {}", key)));
    return std::string(text::trim(*value));
}

Result<void> validate_optional_wire_text(const Json& object, std::string_view key,
                                         const std::optional<std::string>& settlement_value) {
    const std::string* value = wire::text(wire::member(object, key));
    // Wire "c1" needs settlement "c1"; a missing, null, numeric or "" member needs an absent one.
    // A settlement holding "" therefore agrees with nothing. No trimming takes place, so a wire
    // text of one space counts as a value.
    const bool agrees = value && !value->empty() ? settlement_value == *value : !settlement_value;
    if (!agrees) return invalid_overlay(fmt::format("Live timeline overlay settlement {} disagrees with its wire block", key));
    return {};
}

Result<void> validate_wire_envelope(const Json& wire) {
    if (!wire.is_object()) return invalid_overlay("Live timeline overlay block is not an object");
    TRY(required_text(wire, "type"));
    TRY(required_text(wire, "id"));
    // The comparison uses the trimmed text, so " live " passes as well.
    const auto origin = TRY(required_text(wire, "origin"));
    if (origin != "live") return invalid_overlay("Live timeline overlay block has a non-live origin");

    const Json* timestamp = wire::member(wire, "timestamp");
    const auto value = timestamp ? wire::integer(*timestamp) : std::nullopt;
    if (!value) return invalid_overlay("Live timeline overlay block has no integer timestamp");
    if (!wire::is_safe(*value)) return invalid_overlay("Live timeline overlay block timestamp is not a safe integer");

    const Json* order = wire::member(wire, "sourceOrder");
    if (!order || !order->is_array() || order->empty()) return invalid_overlay("Live timeline overlay block has no source order");
    // The array is known to be non-empty here. [0, 3] passes, while [-1], [1.5] and ["1"] fail on
    // their first element.
    for (const auto& element : *order) {
        if (!wire::safe_unsigned(element)) {
            return invalid_overlay("Live timeline overlay block source order must contain safe non-negative integers");
        }
    }

    // The helper's own error is dropped in favour of this wording; TRY would report "has no runId"
    // instead.
    if (!required_text(wire, "runId")) return invalid_overlay("Live timeline overlay block has no run id");
    return {};
}

Result<void> validate_live_timeline_overlay_block(const LiveTimelineOverlayBlock& block) {
    const Json& w = block.wire;
    const LiveTimelineOverlaySettlement& s = block.settlement;
    TRY(validate_wire_envelope(w));
    // MUST fits here because the envelope has already accepted both keys. The trimmed values are
    // what the settlement is compared with, so its kind and id must be stored without outer
    // spaces.
    const std::string type = MUST(required_text(w, "type"));
    const std::string id = MUST(required_text(w, "id"));

    if (s.block_kind != type || s.block_id != id) return invalid_overlay("Live timeline overlay wire and settlement identities disagree");
    // The run id is compared as stored: the settlement keeps what the row says.
    if (s.run_id != wire::member(w, "runId")->get_ref<const std::string&>()) {
        return invalid_overlay("Live timeline overlay settlement runId disagrees with its wire block");
    }
    if (s.timestamp != *wire::integer(*wire::member(w, "timestamp"))) {
        return invalid_overlay("Live timeline overlay wire and settlement timestamps disagree");
    }
    TRY(validate_settlement_wire_metadata(w, s));
    // The key is recomputed from type and id rather than taken on trust, since the snapshot check
    // detects duplicates by the stored key alone.
    if (s.identity_key != live_timeline_overlay_identity_key(type, id)) {
        return invalid_overlay("Live timeline overlay settlement identity key is invalid");
    }
    // Nothing on the wire is compared with this id, so being non-blank is the whole rule.
    if (text::is_blank(s.canonical_thread_id)) return invalid_overlay("Live timeline overlay settlement has no canonical thread id");
    return validate_row_type(w, type, s);
}

Result<void> validate_live_timeline_overlay_snapshot(const LiveTimelineOverlaySnapshot& snapshot) {
    // Only an exact match passes; older and newer formats are both refused, and nothing is
    // converted here.
    if (snapshot.format_version != CURRENT_OVERLAY_FORMAT_VERSION) {
        return invalid_overlay(fmt::format("Unsupported live timeline overlay format version {}", snapshot.format_version));
    }
    if (snapshot.revision > JS_MAX_SAFE_INTEGER) return invalid_overlay("Live timeline overlay revision is not a JavaScript-safe integer");
    // Revision 0 is allowed only with no blocks. The reverse is not required: revision 5 with an
    // empty block list passes.
    if (snapshot.revision == 0 && !snapshot.blocks.empty()) {
        return invalid_overlay("A non-empty live timeline overlay must have a durable revision");
    }
    if (snapshot.settlement_epoch > JS_MAX_SAFE_INTEGER) {
        return invalid_overlay("Live timeline overlay settlement epoch is not a JavaScript-safe integer");
    }
    // Holds views into the identity keys of the snapshot's own blocks, which stay unchanged during
    // the loop. Inserting a view of a temporary string would leave it dangling.
    std::unordered_set<std::string_view> seen;
    seen.reserve(snapshot.blocks.size());
    for (const auto& block : snapshot.blocks) {
        TRY(validate_live_timeline_overlay_block(block));
        // Runs after the block check, so the key is already known to follow from the block's type
        // and id; insert reports false when an earlier block had the same key.
        if (!seen.insert(block.settlement.identity_key).second) {
            return invalid_overlay(fmt::format("Live timeline overlay contains duplicate identity '{}'", block.settlement.identity_key));
        }
    }
    return {};
}

Result<void> validate_settlement_wire_metadata(const Json& w, const LiveTimelineOverlaySettlement& s) {
    TRY(validate_optional_wire_text(w, "operationId", s.operation_id));
    const Json* activity = wire::member(w, "activity");
    // An activity member that is no object is treated as missing, so an activity row with such a
    // value fails further down as having no payload.
    if (activity && !activity->is_object()) activity = nullptr;
    // The id is looked up inside the activity object when there is one, otherwise on the row
    // itself. A user row with a top-level toolCallId "t1" cannot pass: an absent settlement value
    // disagrees here, and an equal one is refused as activity metadata below.
    TRY(validate_optional_wire_text(activity ? *activity : w, "toolCallId", s.tool_call_id));

    if (s.block_kind != "activity") {
        if (carries_activity_metadata(s)) return invalid_overlay("Only activity rows can carry activity settlement metadata");
        return {};
    }
    if (!activity) return invalid_overlay("Live activity settlement has no activity wire payload");
    TRY(validate_marker_kind(*activity, s));
    // Must precede the patch comparison below: it ties the patch rank to a path and kind, so once
    // the early return is passed both settlement values are present and the wire has to supply
    // equal, non-empty texts.
    TRY(validate_activity_settlement_shape(s));
    TRY(validate_activity_category_wire_kind(*activity, s.activity_category, s.patch_information_rank.has_value()));
    if (!s.patch_information_rank) return {};

    const Json* action = wire::member(*activity, "action");
    if (!action || !action->is_object()) return invalid_overlay("Live patch settlement has no patch action");
    if (!is_text_in(wire::member(*action, "type"), {"show-patch"})) return invalid_overlay("Live patch settlement has a non-patch action");
    TRY(validate_optional_wire_text(*action, "patchCallId", s.patch_call_id));
    const Json* file_change = wire::member(*action, "fileChange");
    if (!file_change || !file_change->is_object()) return invalid_overlay("Live patch settlement has no file change");
    TRY(validate_optional_wire_text(*file_change, "path", s.patch_path));
    const Json* kind = wire::member(*file_change, "kind");
    if (!kind || !kind->is_object()) return invalid_overlay("Live patch settlement has no file-change kind");
    TRY(validate_optional_wire_text(*kind, "type", s.patch_kind));
    // Unlike the other texts, an empty move path is a value of its own.
    const std::string* move_path = wire::text(wire::member(*kind, "movePath"));
    const bool agrees = move_path ? s.patch_move_path == *move_path : !s.patch_move_path;
    if (!agrees) return invalid_overlay("Live patch settlement move path disagrees with its wire block");
    return {};
}

Result<void> validate_marker_kind(const Json& activity, const LiveTimelineOverlaySettlement& s) {
    const std::string* marker = wire::text(wire::member(activity, "markerKind"));
    // Stricter than validate_optional_wire_text about empty text: without a settlement marker,
    // even a wire "" is a disagreement. A null or numeric markerKind counts as absent.
    const bool agrees = s.marker_kind ? marker && *marker == wire_name(*s.marker_kind) : !marker;
    if (!agrees) return invalid_overlay("Live activity marker kind disagrees with its wire block");
    return {};
}

// Looks at the settlement alone and checks which fields may occur together. Comparing an empty
// optional with a value gives false, so a missing category or marker fails wherever a particular
// one is demanded.
Result<void> validate_activity_settlement_shape(const LiveTimelineOverlaySettlement& s) {
    using enum LiveTimelineOverlayActivityCategory;
    if (s.tool_information_rank) {
        const bool tool_category = s.activity_category == ToolCall || s.activity_category == ToolOutput;
        if (!tool_category || !s.tool_call_id || s.patch_information_rank) {
            return invalid_overlay("Live tool settlement rank has an invalid activity identity");
        }
    }
    // With a path but no kind, a present rank fails here. An absent rank gets through, since both
    // sides are false, and is caught by the next check.
    if (s.patch_information_rank.has_value() != (s.patch_path && s.patch_kind)) {
        return invalid_overlay("Live patch settlement rank and file identity must appear together");
    }
    if (s.patch_path.has_value() != s.patch_kind.has_value()) return invalid_overlay("Live patch settlement has an incomplete file identity");
    // An absent kind also differs from "update", so a move path on its own is refused too.
    if (s.patch_move_path && s.patch_kind != "update") return invalid_overlay("Live patch settlement has an incomplete file identity");
    if (s.task_started_turn_id && s.marker_kind != LiveTimelineOverlayMarkerKind::TaskStarted) {
        return invalid_overlay("Live task-start settlement has a non-task-started marker");
    }
    // The rule runs one way: a terminal marker id needs a run-outcome marker, but such a marker
    // may stand without the id. The task-start rule above works the same way.
    if (s.terminal_marker_id && !(s.marker_kind && is_run_outcome(*s.marker_kind))) {
        return invalid_overlay("Live settled-run record has a non-run-outcome marker");
    }
    return {};
}

Result<void> validate_activity_category_wire_kind(const Json& activity,
                                                  const std::optional<LiveTimelineOverlayActivityCategory>& category,
                                                  bool has_patch_rank) {
    using enum LiveTimelineOverlayActivityCategory;
    const auto kind = TRY(required_text(activity, "kind"));
    if (has_patch_rank) {
        // A patch may leave its category out, but a given one must be a tool call or tool output.
        if (kind != "patch" || (category && category != ToolCall && category != ToolOutput)) {
            return invalid_overlay("Live patch category disagrees with its wire kind");
        }
        return {};
    }
    // Without a category, any non-blank kind is accepted at this point.
    if (category && !admits_kind(*category, kind)) return invalid_overlay("Live activity category disagrees with its wire kind");
    return {};
}

Result<void> validate_activity_wire_payload(const Json& activity) {
    // The title must be a string but may be empty; display mode and summary style must match a
    // listed word exactly.
    if (!wire::text(wire::member(activity, "title"))) return invalid_overlay("Live timeline overlay block has no title");
    const Json* display = wire::member(activity, "display");
    if (!display || !display->is_object()) return invalid_overlay("Live activity has no display contract");
    if (!is_text_in(wire::member(*display, "mode"), {"collapsed", "routine", "default"})) {
        return invalid_overlay("Live activity has an invalid display mode");
    }
    if (!is_text_in(wire::member(*display, "summaryStyle"), {"code", "path", "plaintext"})) {
        return invalid_overlay("Live activity has an invalid summary style");
    }
    TRY(validate_optional_activity_status(wire::member(activity, "status")));
    const auto kind = TRY(required_text(activity, "kind"));
    return validate_activity_command_output_descriptor(activity, kind);
}

Result<void> validate_optional_activity_status(const Json* status) {
    // Missing and null both mean that no status was given, which an activity may do.
    if (!status || status->is_null()) return {};
    if (!is_text_in(status, {"in-progress", "completed", "failed", "declined"})) return invalid_overlay("Live activity has an invalid status");
    return {};
}

Result<void> validate_message_status(const Json* status) {
    if (!is_text_in(status, {"sent", "queued", "failed", "sending", "canceled"})) {
        return invalid_overlay("Live agent reply has an invalid message status");
    }
    return {};
}

// Counts in one pass without building the normalised string. For " a  bc " the count goes 1 at
// "a", 3 at "b" (one space plus the letter) and 4 at "c"; the outer spaces add nothing.
std::uint64_t normalized_visible_text_length(std::string_view value) {
    std::uint64_t length = 0;
    bool in_piece = false;
    bool had_piece = false;
    const auto add = [&](std::uint64_t n) {
        // Compares with the maximum minus n before adding, because the unsigned sum would
        // otherwise wrap round to a small number.
        length = length > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                       : length + n;
    };
    for (std::size_t offset = 0; offset < value.size();) {
        std::size_t size = 0;
        const auto scalar = text::decode_utf8(value, offset, size);
        // Progress depends on decode_utf8 reporting a size of at least one byte, for an invalid
        // sequence too; with 0 the loop would never end.
        offset += size;
        // An invalid sequence counts as the one replacement character it reads as.
        if (scalar && text::is_unicode_whitespace(*scalar)) {
            in_piece = false;
            continue;
        }
        // The space between pieces is counted when the next piece starts, not when white space is
        // met. That way trailing white space is never counted, and had_piece keeps leading white
        // space out.
        if (!in_piece && had_piece) add(1);
        in_piece = had_piece = true;
        add(1);
    }
    return length;
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository
