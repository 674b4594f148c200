/*
 * Checks and mends the command output descriptor inside a block's wire JSON. For one activity the
 * descriptor is looked up, its strings are read through the required_ helpers, then its exit code
 * and source are checked, and TRY passes the first failure up. The snapshot repair mends a block
 * before validating it, because the check compares command and shell command exactly. The
 * functions share no mutable state, and failed checks come back as storage errors.
 */
#include "db_utils/live_timeline_overlay_repository/command_output_integrity.hpp"

#include "db_utils/live_timeline_overlay_repository/validation.hpp"
#include "db_utils/live_timeline_overlay_repository/wire_values.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace tovalo::db_utils::live_timeline_overlay_repository {

using Json = nlohmann::json;
namespace text = utils::text;

namespace {

constexpr std::string_view kLogTarget = "app::db_utils::live_timeline_overlay_repository::command_output_integrity";

// The count matters as much as the names: has_exactly compares it with the object's size, so a
// field added to the stored source must be added here and get its own check below.
constexpr std::array<std::string_view, 6> kProtocolOutputKeys = {"threadId",         "turnId",     "itemId",
                                                                 "updatedAtOrdinal", "byteLength", "capturedComplete"};
constexpr std::array<std::string_view, 5> kArtifactKeys = {"runId", "byteLength", "generation", "complete",
                                                           "sourceIncomplete"};

Result<void> fail(std::string message) { return Err(AppError::storage_error(std::move(message))); }

// Exactly these keys, no more, none missing.
bool has_exactly(const Json& object, std::span<const std::string_view> keys) {
    // With equal sizes and all listed keys found, no room is left for an unlisted one; this needs
    // the listed keys to be distinct. Six members with itemId misspelt pass the size test and fail
    // the search.
    return object.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return wire::member(object, key); });
}

// The schema test runs before the typed reads, so an extra member is refused even when the six
// known ones are good.
Result<void> validate_protocol_output(const Json& source) {
    if (!source.is_object()) return fail("Live protocol command output is not an object");
    if (!has_exactly(source, kProtocolOutputKeys)) return fail("Live command output protocol output has an invalid schema");
    TRY(required_non_blank_string(source, "threadId"));
    TRY(required_non_blank_string(source, "turnId"));
    TRY(required_non_blank_string(source, "itemId"));
    TRY(required_safe_u64(source, "updatedAtOrdinal"));
    TRY(required_safe_u64(source, "byteLength"));
    TRY(required_bool(source, "capturedComplete"));
    return {};
}

Result<void> validate_artifact(const Json& source) {
    if (!source.is_object()) return fail("Live command output artifact is not an object");
    if (!has_exactly(source, kArtifactKeys)) return fail("Live command output artifact has an invalid schema");
    TRY(required_non_blank_string(source, "runId"));
    TRY(required_safe_u64(source, "byteLength"));
    TRY(required_safe_u64(source, "generation"));
    TRY(required_bool(source, "complete"));
    TRY(required_bool(source, "sourceIncomplete"));
    return {};
}

// The member `key` of `object` when it is an object.
Json* object_member(Json& object, std::string_view key) {
    Json* found = wire::member(object, key);
    return found && found->is_object() ? found : nullptr;
}

} // namespace

// Returns a copy with surrounding white space kept, so a caller that compares two such values
// still sees that difference.
Result<std::string> required_non_blank_string(const Json& object, std::string_view key) {
    const std::string* value = wire::text(wire::member(object, key));
    if (!value) return Err(AppError::storage_error(fmt::format("Live command output has no string {}", key)));
    if (text::is_blank(*value)) return Err(AppError::storage_error(fmt::format("Live command output has no non-blank {}", key)));
    return *value;
}

Result<std::uint64_t> required_safe_u64(const Json& object, std::string_view key) {
    const Json* value = wire::member(object, key);
    const auto number = value ? wire::safe_unsigned(*value) : std::nullopt;
    if (!number) return Err(AppError::storage_error(fmt::format("Live command output has no safe {}", key)));
    return *number;
}

Result<bool> required_bool(const Json& object, std::string_view key) {
    const Json* value = wire::member(object, key);
    if (!value || !value->is_boolean()) return Err(AppError::storage_error(fmt::format("Live command output has no Boolean {}", key)));
    return value->get<bool>();
}

// The exit code is the optional part of a descriptor: absent passes, present must be an integer
// and then lie in the safe range.
Result<void> validate_descriptor_exit_code(const Json& descriptor) {
    const Json* exit_code = wire::member(descriptor, "exitCode");
    if (!exit_code) return {};
    const auto value = wire::integer(*exit_code);
    if (!value) return fail("Live command output has a non-integer exit code");
    if (!wire::is_safe(*value)) return fail("Live command output exit code is not a safe integer");
    return {};
}

Result<void> validate_descriptor_source(const Json& descriptor) {
    // A null source counts as present: it is a damaged source, not a missing one.
    const Json* artifact = wire::member(descriptor, "artifact");
    const Json* protocol = wire::member(descriptor, "protocolOutput");
    // Exactly one source must be present. Both give true == true and neither gives false == false,
    // so the two cases fail together; past this line a null protocol means artifact can be
    // dereferenced.
    if ((artifact != nullptr) == (protocol != nullptr)) return fail("Live command output descriptor has an invalid source");
    return protocol ? validate_protocol_output(*protocol) : validate_artifact(*artifact);
}

// An activity of another kind may also carry a descriptor and is then checked in full; kind
// matters only when no descriptor is found.
Result<void> validate_activity_command_output_descriptor(const Json& activity, std::string_view kind) {
    const Json* descriptor = nullptr;
    const Json* detail = wire::member(activity, "detail");
    if (detail) {
        if (!detail->is_object()) return fail("Live activity detail is not an object");
        descriptor = wire::member(*detail, "commandOutput");
    }
    if (!descriptor) {
        // An output that cannot be offered (it could not be stored, its source
        // does not match) leaves its row a detail that says why instead.
        if (kind == "command-output" && !detail) return fail("Live command-output activity has no descriptor");
        return {};
    }
    if (!descriptor->is_object()) return fail("Live command output descriptor is not an object");
    TRY(required_non_blank_string(*descriptor, "commandId"));
    const auto command = TRY(required_non_blank_string(*descriptor, "command"));
    // Read from the activity, not the descriptor. The two texts must agree byte for byte, so "ls "
    // against "ls" is an error here unless the repair ran first.
    const auto shell_command = TRY(required_non_blank_string(activity, "shellCommand"));
    if (command != shell_command) return fail("Live command output command disagrees with its shell command");
    TRY(validate_descriptor_exit_code(*descriptor));
    return validate_descriptor_source(*descriptor);
}

// Walks down through pointers into block.wire, so the final assignment changes the block in place.
// A missing or mistyped step returns false and leaves the verdict to validation. For shellCommand
// "ls -la" and command " ls -la " the copy becomes "ls -la"; with shellCommand "ls " nothing
// changes.
bool repair_trimmed_command_descriptor(LiveTimelineOverlayBlock& block) {
    if (block.settlement.block_kind != "activity") return false;
    Json* activity = object_member(block.wire, "activity");
    if (!activity) return false;
    const std::string* shell_command = wire::text(wire::member(*activity, "shellCommand"));
    Json* detail = object_member(*activity, "detail");
    Json* descriptor = detail ? object_member(*detail, "commandOutput") : nullptr;
    Json* command = descriptor ? wire::member(*descriptor, "command") : nullptr;
    if (!shell_command || !command || !command->is_string()) return false;
    const auto& command_text = command->get_ref<const std::string&>();
    if (command_text == *shell_command) return false;
    // Only white space around the descriptor's copy is mended; a shell command
    // that itself carries such white space leaves nothing to match against.
    if (text::trim(*shell_command) != *shell_command || text::trim(command_text) != *shell_command) return false;
    *command = *shell_command;
    LOG_INFO(kLogTarget, "Repaired a live timeline overlay command descriptor identity");
    return true;
}

RepairedLiveTimelineOverlaySnapshot repair_live_timeline_overlay_snapshot(LiveTimelineOverlaySnapshot snapshot) {
    RepairedLiveTimelineOverlaySnapshot out{std::move(snapshot), false};
    if (out.snapshot.format_version != CURRENT_OVERLAY_FORMAT_VERSION) return out;
    auto& blocks = out.snapshot.blocks;
    std::unordered_set<std::string> seen;
    seen.reserve(blocks.size());
    // The first kept places hold the survivors while i runs ahead. For A, an invalid block, B and
    // a second A: A stays at 0, B moves from 2 to 1, the second A is dropped, and the erase
    // removes indexes 2 and 3.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (repair_trimmed_command_descriptor(blocks[i])) out.changed = true;
        // An invalid block never claims its identity key: a later valid block
        // with the same key is kept.
        const bool keep = validate_live_timeline_overlay_block(blocks[i]) &&
                          seen.insert(blocks[i].settlement.identity_key).second;
        if (!keep) {
            out.changed = true;
            LOG_WARN(kLogTarget, "Dropped invalid live timeline overlay block during read repair");
            continue;
        }
        // Skips the move while nothing has been dropped, as moving a block onto itself could leave
        // it emptied.
        if (kept != i) blocks[kept] = std::move(blocks[i]);
        ++kept;
    }
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(kept), blocks.end());
    return out;
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository
