/*
 * Decides from the method name alone whether a call needs an idempotency key and how its claim is
 * treated, then checks the key. Nothing here keeps state, so the answers depend only on the
 * arguments.
 */
#include "remote_api/router/request_policy.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::remote_api::router::request_policy {

namespace {

// The size is written out: a 28th name without a new size does not compile, while a removed name
// would leave an empty entry that matches an empty method.
constexpr std::array<std::string_view, 27> kMutatingMethods = {
    "session.create", "session.update", "session.delete", "session.duplicate", "session.reorderProjects",
    "session.reorderProjectSessions", "session.recoverMissingWorkspaces", "session.syncHistoryState",
    "session.mergeHistoryState",
    "run.cancel", "run.delete", "run.chatResolveApproval", "run.explainerStart", "run.explainerCancel",
    "run.chatOutboxSubmit", "run.chatOutboxRemove", "run.chatOutboxReorder", "run.chatOutboxStopAndSendNow",
    "files.saveChatAttachment", "files.beginChatAttachmentUpload", "files.appendChatAttachmentUploadChunk",
    "files.finishChatAttachmentUpload", "files.cancelChatAttachmentUpload",
    "system.updateReplyStyle", "system.updateVoiceVocabulary", "system.activateClaudeAccount",
    "system.activateCodexAuthProfile",
};

} // namespace

bool is_mutating_method(std::string_view method) {
    return std::ranges::find(kMutatingMethods, method) != kMutatingMethods.end();
}

MethodFlags method_flags(std::string_view method) {
    MethodFlags flags;
    // run.chatOutboxSubmit gets only this flag, while files.appendChatAttachmentUploadChunk gets
    // both. Methods not named here keep both flags false.
    flags.reclaim_running_claim = method == "run.chatOutboxSubmit" || method == "files.appendChatAttachmentUploadChunk" ||
                                  method == "files.finishChatAttachmentUpload" ||
                                  method == "files.cancelChatAttachmentUpload";
    flags.release_claim_after_completion = method == "files.appendChatAttachmentUploadChunk";
    return flags;
}

std::expected<std::optional<std::string>, RpcError> mutation_idempotency_key(std::string_view method,
                                                                             const std::optional<std::string>& key) {
    // This is a success holding an empty optional, so callers must test the expected first and the
    // optional second.
    if (!is_mutating_method(method)) return std::nullopt;
    if (!key || utils::text::is_blank(*key)) {
        return std::unexpected(
            RpcError::invalid_params(fmt::format("Method '{}' requires a non-blank idempotencyKey", method)));
    }
    // The size counts bytes, not characters: 256 ASCII letters pass and 257 fail, while two-byte
    // UTF-8 characters reach the limit at 128.
    if (key->size() > kMaxIdempotencyKeyBytes) {
        return std::unexpected(RpcError::invalid_params(
            fmt::format("idempotencyKey exceeds the {}-byte limit", kMaxIdempotencyKeyBytes)));
    }
    return key;
}

} // namespace tovalo::remote_api::router::request_policy
