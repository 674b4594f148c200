#include "remote_api/handlers/files/chat_attachments/mod.hpp"

#include "commands/media/images/storage/storage.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/fs/file_operations.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"
#include "remote_api/handlers/files/chat_attachments/contract.hpp"
#include "remote_api/handlers/files/chat_attachments/storage.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/idempotency_store/store.hpp"
#include "remote_api/router/router.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::files::chat_attachments {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using platform::shell::AppHandle;

constexpr std::string_view kAttachmentLogTarget = "app::remote_api::handlers::files::chat_attachments";

// An upload's lock for one request. A request whose upload turned out not to
// exist drops the registry entry too, once it has let go of the lock.
class HeldUpload {
public:
    static async::Task<HeldUpload> acquire(std::string upload_id) {
        auto lock = chat_attachment_upload_lock(upload_id);
        auto guard = co_await lock->lock();
        co_return HeldUpload(std::move(upload_id), std::move(lock), std::move(guard));
    }
    HeldUpload(HeldUpload&&) noexcept = default;
    HeldUpload& operator=(HeldUpload&&) noexcept = default;
    ~HeldUpload() { release(); }

    void forget_on_release() { forget_ = true; }
    void release() {
        if (!lock_) return;
        guard_.reset();
        lock_.reset();
        if (forget_) remove_chat_attachment_upload_lock(upload_id_);
    }

private:
    HeldUpload(std::string upload_id, std::shared_ptr<async::AsyncMutex> lock, async::AsyncMutexGuard guard)
        : upload_id_(std::move(upload_id)), lock_(std::move(lock)), guard_(std::move(guard)) {}
    std::string upload_id_;
    std::shared_ptr<async::AsyncMutex> lock_;
    async::AsyncMutexGuard guard_;
    bool forget_ = false;
};

// The pending state of an upload whose lock the caller holds, its tail cut
// back to what that state counts. `unknown` tells a failed read apart.
struct ReadUpload {
    std::expected<PendingChatAttachmentUpload, RpcError> state;
    bool unreadable = false;
};

ReadUpload read_and_repair(platform::fs::FileOperations& ops, const fs::path& dir,
                           std::optional<std::uint64_t> chunk_index = std::nullopt) {
    auto state = read_pending_chat_attachment_upload(dir, chunk_index);
    if (!state) return {std::move(state), true};
    if (auto repaired = recover_uncommitted_attachment_tail(ops, dir, state->bytes_written); !repaired)
        return {std::unexpected(std::move(repaired).error()), false};
    return {std::move(state), false};
}

std::expected<nlohmann::json, RpcError> append_locked(platform::fs::FileOperations& ops, const fs::path& dir,
                                                      PendingChatAttachmentUpload upload, std::uint64_t chunk_index,
                                                      const std::vector<std::uint8_t>& bytes) {
    auto replay = replayed_chunk_response(upload, chunk_index, bytes);
    if (!replay) return std::unexpected(std::move(replay).error());
    if (*replay) return std::move(**replay);
    if (auto valid = validate_new_chunk(upload, chunk_index, bytes.size()); !valid)
        return std::unexpected(std::move(valid).error());
    if (auto committed = commit_attachment_chunk(ops, dir, upload, chunk_index, bytes); !committed)
        return std::unexpected(std::move(committed).error());
    return attachment_chunk_progress(upload);
}

async::Task<std::expected<void, RpcError>> record_completion(std::shared_ptr<AppHandle> app, std::string scope_key,
                                                             RpcResponse response) {
    const auto failed = [](std::string_view text) {
        return std::unexpected(RpcError::retryable_database_error(
            fmt::format("Failed to persist attachment completion before cleanup: {}", text)));
    };
    auto pool = app->try_state<platform::sql::Pool>();
    if (!pool) co_return failed("the database pool is not registered");
    const auto now = router::durable_ledger(*app)->now_seconds();
    auto finished = co_await async::spawn_blocking(
        [pool = std::move(pool), now, scope_key = std::move(scope_key), response = std::move(response)] {
            return idempotency_store::finish(*pool, now, scope_key, "completed", response);
        });
    if (!finished) co_return failed(platform::sql::error_text(finished.error()));
    co_return std::expected<void, RpcError>{};
}

// Whether the desktop still has the base session of `session_id`.
async::Task<std::expected<bool, RpcError>> session_is_stored(std::shared_ptr<AppHandle> app, std::string session_id) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    auto read = co_await async::spawn_blocking(
        [sessions = std::move(sessions), base = std::string(utils::sessions::base_session_id(session_id))] {
            return sessions->get_session_by_id(base);
        });
    if (!read) co_return std::unexpected(RpcError::from_app_error(std::move(read).error()));
    co_return read->has_value();
}

// The upload's folder removed and its place given back.
async::Task<void> discard_upload(std::shared_ptr<AppHandle> app, std::shared_ptr<platform::fs::FileOperations> ops,
                                 fs::path dir, std::string upload_id, HeldUpload& held) {
    co_await async::spawn_blocking([ops = std::move(ops), dir = std::move(dir)] { (void)ops->remove_all(dir); });
    release_pending_chat_attachment_upload(*app, upload_id);
    held.forget_on_release();
}

RpcError unknown_session(std::string_view session_id) {
    return RpcError::invalid_params(fmt::format("Unknown appSessionId/sessionId: {}", error::cap_input(session_id)));
}

// A begin takes one of the places kept for the session it names: only a
// session the desktop has may take one.
async::Task<std::expected<void, RpcError>> require_stored_session(std::shared_ptr<AppHandle> app,
                                                                  std::string session_id) {
    auto stored = co_await session_is_stored(std::move(app), session_id);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (!*stored) co_return std::unexpected(unknown_session(session_id));
    co_return std::expected<void, RpcError>{};
}

// A file saved for a session that was deleted while it was stored is no
// attachment of anything: removed, and the save refused.
async::Task<std::expected<void, RpcError>> keep_only_for_stored_session(std::shared_ptr<AppHandle> app,
                                                                        std::string session_id, std::string stored) {
    auto kept = co_await session_is_stored(app, session_id);
    if (kept && *kept) co_return std::expected<void, RpcError>{};
    co_await async::spawn_blocking([ops = platform::fs::file_operations_of(*app), stored = fs::path(stored)] {
        (void)ops->remove_all(stored);
    });
    if (!kept) co_return std::unexpected(std::move(kept).error());
    co_return std::unexpected(unknown_session(session_id));
}

} // namespace

async::Task<DispatchResult> handle_files_save_chat_attachment(std::shared_ptr<AppHandle> app,
                                                              ChatAttachmentUploadRpcParams params) {
    auto normalized = normalize_chat_attachment_upload_params(std::move(params));
    if (!normalized) co_return std::unexpected(std::move(normalized).error());
    auto project =
        co_await validate_remote_project_directory(call_exclusions(app), std::move(normalized->project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // The attachment's folder is named after its session: an invented id
    // would leave a folder of its own behind for every call.
    if (auto stored = co_await require_stored_session(app, normalized->session_id); !stored)
        co_return std::unexpected(std::move(stored).error());
    auto bytes = decode_chat_attachment_upload_data(normalized->data_base64);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto stored = co_await commands::media::images::storage::save_pasted_image_bytes(
        app, normalized->session_id, std::move(*project), std::move(normalized->file_name),
        std::move(normalized->mime_type), std::move(*bytes));
    if (!stored) co_return std::unexpected(RpcError::from_app_error(std::move(stored).error()));
    if (auto kept = co_await keep_only_for_stored_session(app, normalized->session_id, *stored); !kept)
        co_return std::unexpected(std::move(kept).error());
    co_return nlohmann::json{{"path", std::move(*stored)}};
}

async::Task<DispatchResult> handle_files_begin_chat_attachment_upload(std::shared_ptr<AppHandle> app,
                                                                      ChatAttachmentUploadBeginRpcParams params) {
    auto normalized = normalize_chat_attachment_upload_begin_params(std::move(params));
    if (!normalized) co_return std::unexpected(std::move(normalized).error());
    auto project =
        co_await validate_remote_project_directory(call_exclusions(app), std::move(normalized->project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    if (auto stored = co_await require_stored_session(app, normalized->session_id); !stored)
        co_return std::unexpected(std::move(stored).error());
    auto root = chat_attachment_upload_root(*app);
    if (!root) co_return std::unexpected(std::move(root).error());

    const std::string upload_id = utils::ids::new_v4_uuid();
    // Scoped ids of one session share its places.
    auto room = co_await async::spawn_blocking(
        [app, root = *root, upload_id, session = std::string(utils::sessions::base_session_id(normalized->session_id))] {
            return reserve_pending_chat_attachment_upload(*app, root, upload_id, session);
        });
    if (!room) co_return std::unexpected(RpcError{-32603, room.error().detail(), std::nullopt});
    if (*room == PendingUploadRoom::SessionFull)
        co_return std::unexpected(RpcError::retryable_external_service_error(fmt::format(
            "Too many attachment uploads are pending for this session: at most {} at once. Finish or cancel one first.",
            kMaxPendingUploadsPerSession)));
    if (*room == PendingUploadRoom::AllFull)
        co_return std::unexpected(RpcError::retryable_external_service_error(
            fmt::format("Too many attachment uploads are pending: at most {} at once. Finish or cancel one first, "
                        "or retry after an abandoned one expires.",
                        kMaxPendingUploads)));

    PendingChatAttachmentUpload upload;
    upload.session_id = std::move(normalized->session_id);
    upload.project_directory = std::move(*project);
    upload.file_name = std::move(normalized->file_name);
    upload.mime_type = std::move(normalized->mime_type);
    upload.total_bytes = normalized->total_bytes;
    auto created = co_await async::spawn_blocking(
        [ops = platform::fs::file_operations_of(*app), dir = *root / upload_id, upload = std::move(upload)] {
            return create_chat_attachment_upload(*ops, dir, upload);
        });
    if (!created) {
        release_pending_chat_attachment_upload(*app, upload_id);
        co_return std::unexpected(std::move(created).error());
    }
    co_return nlohmann::json{
        {"chunkSizeBytes", kMaxChunkBytes}, {"maxBytes", kMaxUploadBytes}, {"uploadId", upload_id}};
}

async::Task<DispatchResult> handle_files_append_chat_attachment_upload_chunk(std::shared_ptr<AppHandle> app,
                                                                             ChatAttachmentUploadChunkRpcParams params) {
    auto upload_id = validate_chat_attachment_upload_id(std::move(params.upload_id));
    if (!upload_id) co_return std::unexpected(std::move(upload_id).error());
    auto bytes = decode_chat_attachment_upload_chunk(params.data_base64);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto dir = chat_attachment_upload_dir(*app, *upload_id);
    if (!dir) co_return std::unexpected(std::move(dir).error());

    auto held = co_await HeldUpload::acquire(*upload_id);
    auto outcome = co_await async::spawn_blocking(
        [ops = platform::fs::file_operations_of(*app), dir = *dir, index = params.chunk_index,
         bytes = std::move(*bytes)]() -> std::pair<bool, DispatchResult> {
            auto read = read_and_repair(*ops, dir, index);
            if (!read.state) return {read.unreadable, std::unexpected(std::move(read.state).error())};
            return {false, append_locked(*ops, dir, std::move(*read.state), index, bytes)};
        });
    if (outcome.first) held.forget_on_release();
    held.release();
    co_return std::move(outcome.second);
}

async::Task<DispatchResult> handle_files_cancel_chat_attachment_upload(std::shared_ptr<AppHandle> app,
                                                                       ChatAttachmentUploadIdRpcParams params) {
    auto upload_id = validate_chat_attachment_upload_id(std::move(params.upload_id));
    if (!upload_id) co_return std::unexpected(std::move(upload_id).error());
    auto dir = chat_attachment_upload_dir(*app, *upload_id);
    if (!dir) co_return std::unexpected(std::move(dir).error());

    auto held = co_await HeldUpload::acquire(*upload_id);
    co_await async::spawn_blocking([ops = platform::fs::file_operations_of(*app), dir = *dir] {
        // Gone already, or never there: the upload is canceled all the same.
        (void)ops->remove_all(dir);
    });
    release_pending_chat_attachment_upload(*app, *upload_id);
    held.forget_on_release();
    held.release();
    co_return nlohmann::json{{"canceled", true}};
}

async::Task<DispatchResult> handle_files_finish_chat_attachment_upload(
    RpcRequest request, std::shared_ptr<AppHandle> app, std::optional<std::string> durable_mutation_ownership) {
    auto params = params::decode_rpc_params<ChatAttachmentUploadIdRpcParams>(std::move(request.params), request.method);
    if (!params) co_return std::unexpected(std::move(params).error());
    auto upload_id = validate_chat_attachment_upload_id(std::move(params->upload_id));
    if (!upload_id) co_return std::unexpected(std::move(upload_id).error());
    auto dir = chat_attachment_upload_dir(*app, *upload_id);
    if (!dir) co_return std::unexpected(std::move(dir).error());
    const auto ops = platform::fs::file_operations_of(*app);

    auto held = co_await HeldUpload::acquire(*upload_id);
    auto read = co_await async::spawn_blocking([ops, dir = *dir] { return read_and_repair(*ops, dir); });
    if (!read.state) {
        if (read.unreadable) held.forget_on_release();
        co_return std::unexpected(std::move(read.state).error());
    }
    const auto& upload = *read.state;
    if (upload.bytes_written == 0) co_return std::unexpected(RpcError::invalid_params("Attachment upload was empty"));
    if (upload.total_bytes && *upload.total_bytes != upload.bytes_written)
        co_return std::unexpected(RpcError::invalid_params(
            fmt::format("Attachment upload is incomplete. Expected {} bytes, received {} bytes.", *upload.total_bytes,
                        upload.bytes_written)));
    // The project must still be one the desktop knows; its canonical form is not needed.
    if (auto project = co_await validate_remote_project_directory(call_exclusions(app), upload.project_directory);
        !project)
        co_return std::unexpected(std::move(project).error());

    // An upload begun for a session deleted since then lands nowhere: it is
    // refused, and what it had received goes with it.
    auto session_kept = co_await session_is_stored(app, upload.session_id);
    if (!session_kept) co_return std::unexpected(std::move(session_kept).error());
    if (!*session_kept) {
        co_await discard_upload(app, ops, *dir, *upload_id, held);
        co_return std::unexpected(unknown_session(upload.session_id));
    }

    auto stored = co_await commands::media::images::storage::save_pasted_attachment_file(
        app, upload.session_id, *upload_id, upload.file_name, upload.mime_type, *dir / kUploadDataFile);
    if (!stored) co_return std::unexpected(RpcError::from_app_error(std::move(stored).error()));
    // Deleted while the file was committed: the file is taken back as well.
    if (auto kept = co_await keep_only_for_stored_session(app, upload.session_id, *stored); !kept) {
        if (kept.error().code == -32602) co_await discard_upload(app, ops, *dir, *upload_id, held);
        co_return std::unexpected(std::move(kept).error());
    }
    nlohmann::json result{{"path", std::move(*stored)}};

    if (!durable_mutation_ownership)
        co_return std::unexpected(
            RpcError{-32603, "Attachment finish is missing durable mutation ownership", std::nullopt});
    if (auto recorded = co_await record_completion(app, std::move(*durable_mutation_ownership),
                                                   RpcResponse::success(request.correlation_id, result));
        !recorded)
        co_return std::unexpected(std::move(recorded).error());

    auto removed = co_await async::spawn_blocking([ops, dir = *dir] { return ops->remove_all(dir); });
    release_pending_chat_attachment_upload(*app, *upload_id);
    if (removed)
        LOG_WARN(kAttachmentLogTarget, "Attachment completion was committed, but upload-state cleanup failed for {}: {}",
                 *upload_id, removed.message());
    held.forget_on_release();
    held.release();
    co_return result;
}

} // namespace tovalo::remote_api::handlers::files::chat_attachments
