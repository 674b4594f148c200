#include "agents/codex/command_output/store.hpp"

#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/command_output/store_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::command_output {

using platform::async::Task;

namespace {

AppError store_writes_unavailable() { return AppError::not_implemented(std::string(kCommandOutputStoreUnavailable)); }

} // namespace

CommandOutputStore::~CommandOutputStore() = default;

Result<std::shared_ptr<CommandOutputStore>> CommandOutputStore::from_app_handle(const platform::shell::AppHandle& app) {
    // Until the store is built nothing registers one: every write then fails
    // once here, and the live timeline shows the rows' output as not stored.
    std::shared_ptr<CommandOutputStore> store = app.try_state<CommandOutputStore>();
    if (!store) return Err(store_writes_unavailable());
    return store;
}

Task<ArtifactLockGuard> CommandOutputStore::artifact_lock(std::string, std::string) { co_return ArtifactLockGuard{}; }

Task<Result<CommandOutputRecord>> CommandOutputStore::record_for_write(CommandOutputIdentity) {
    co_return Err(store_writes_unavailable());
}

Task<Result<CommandOutputRecord>> CommandOutputStore::recover_record(CommandOutputRecord) {
    co_return Err(store_writes_unavailable());
}

Task<Result<CommandOutputRecord>> CommandOutputStore::append(CommandOutputIdentity, std::string) {
    co_return Err(store_writes_unavailable());
}

Task<Result<CommandOutputRecord>> CommandOutputStore::mark_complete(CommandOutputIdentity, bool) {
    co_return Err(store_writes_unavailable());
}

bool CommandOutputStore::catalog_needs_authoritative_repair(const CommandOutputRecord&) { return false; }

Task<Result<CommandOutputRecord>> CommandOutputStore::replace_snapshot_from_path_locked(
    CommandOutputRecord, std::shared_ptr<const staged::StagedCommandOutput>, bool, bool) {
    co_return Err(store_writes_unavailable());
}

Task<Result<CommandOutputRecord>> CommandOutputStore::settle_truncated_snapshot_from_path(
    CommandOutputIdentity, std::shared_ptr<const staged::StagedCommandOutput>, bool, bool) {
    co_return Err(store_writes_unavailable());
}

Task<Result<CommandOutputRecord>> CommandOutputStore::materialize_snapshot(CommandOutputIdentity, std::string, bool,
                                                                          bool) {
    co_return Err(store_writes_unavailable());
}

Task<Result<CommandOutputRangeResult>> PlaceholderCommandOutputStore::read_range_owned(CommandOutputRangeRequest) {
    co_return Err(AppError::not_implemented(std::string(kCommandOutputStoreUnavailable)));
}

Task<Result<CommandOutputRangeResult>> read_command_output_range(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 CommandOutputRangeRequest request) {
    std::shared_ptr<CommandOutputStore> store = app->try_state<CommandOutputStore>();
    if (!store) {
        static const auto placeholder = std::make_shared<PlaceholderCommandOutputStore>();
        store = placeholder;
    }
    auto range = co_await store->read_range_owned(std::move(request));
    co_return range;
}

namespace validation {

Result<void> validate_identity(std::string_view app_session_id, std::string_view run_id,
                               std::string_view command_id) {
    const std::pair<std::string_view, std::string_view> parts[] = {
        {"appSessionId", app_session_id}, {"runId", run_id}, {"commandId", command_id}};
    for (const auto& [name, value] : parts) {
        if (utils::text::trim(value).empty()) return Err(AppError::invalid_argument(fmt::format("{} must not be blank", name)));
    }
    return {};
}

} // namespace validation

CommandOutputArtifactDescriptor descriptor_from_record(const CommandOutputRecord& record) {
    return CommandOutputArtifactDescriptor{.run_id = record.run_id,
                                           .command_id = record.command_id,
                                           .byte_length = record.byte_length,
                                           .generation = record.generation,
                                           .complete = record.complete,
                                           .source_incomplete = record.source_incomplete};
}

} // namespace tovalo::agents::codex::command_output
