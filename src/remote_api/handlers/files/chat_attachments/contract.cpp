/*
 * Checks what attachment requests carry and answers the first broken rule as an RpcError. Texts
 * are trimmed in the params, payloads are decoded from base64 and then measured, and a chunk is
 * held against the state of its pending upload. For a chunk, replayed_chunk_response has to be
 * asked before validate_new_chunk, which refuses any index but the next one, repeats included. The
 * upload state is only read here, so accepting a chunk records nothing.
 */
#include "remote_api/handlers/files/chat_attachments/contract.hpp"

#include "platform/encoding/base64.hpp"
#include "remote_api/params.hpp"
#include "utils/content/hashing.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::files::chat_attachments {

namespace {

// An absent value is accepted and stays absent. The text is moved out for trimming, so after a
// failure the params must not be used any more.
std::expected<void, RpcError> trim_present(std::optional<std::string>& value, std::string_view name) {
    if (!value) return {};
    auto trimmed = params::required_non_blank(std::move(*value), name);
    if (!trimmed) return std::unexpected(std::move(trimmed).error());
    value = std::move(*trimmed);
    return {};
}

std::expected<void, RpcError> trim_required(std::string& value, std::string_view name) {
    auto trimmed = params::required_non_blank(std::move(value), name);
    if (!trimmed) return std::unexpected(std::move(trimmed).error());
    value = std::move(*trimmed);
    return {};
}

// Shared by begin and by each new chunk, so both refuse with the same text. The limit shown is
// 1073741824 / 1048576 = 1024.
RpcError upload_too_large() {
    return RpcError::invalid_params(
        fmt::format("Attachment upload is too large. Limit: {} MB.", kMaxUploadBytes / kMegabyte));
}

} // namespace

std::expected<ChatAttachmentUploadRpcParams, RpcError> normalize_chat_attachment_upload_params(
    ChatAttachmentUploadRpcParams params) {
    if (auto ok = trim_required(params.session_id, "sessionId"); !ok) return std::unexpected(ok.error());
    if (auto ok = trim_present(params.file_name, "fileName"); !ok) return std::unexpected(ok.error());
    if (auto ok = trim_present(params.mime_type, "mimeType"); !ok) return std::unexpected(ok.error());
    // Trimmed here because decoding takes the text as it comes; the chunk decoder has no such step
    // before it.
    if (auto ok = trim_required(params.data_base64, "dataBase64"); !ok) return std::unexpected(ok.error());
    return params;
}

std::expected<ChatAttachmentUploadBeginRpcParams, RpcError> normalize_chat_attachment_upload_begin_params(
    ChatAttachmentUploadBeginRpcParams params) {
    // A chunk holds at least one byte, so with a declared size of zero each chunk would be refused
    // later as exceeding it.
    if (params.total_bytes == 0)
        return std::unexpected(RpcError::invalid_params("Attachment upload totalBytes must be greater than zero"));
    if (params.total_bytes > kMaxUploadBytes) return std::unexpected(upload_too_large());
    if (auto ok = trim_required(params.session_id, "sessionId"); !ok) return std::unexpected(ok.error());
    if (auto ok = trim_present(params.file_name, "fileName"); !ok) return std::unexpected(ok.error());
    if (auto ok = trim_present(params.mime_type, "mimeType"); !ok) return std::unexpected(ok.error());
    return params;
}

std::expected<std::vector<std::uint8_t>, RpcError> decode_chat_attachment_upload_data(std::string_view text) {
    auto bytes = platform::encoding::base64_decode(text);
    if (!bytes)
        return std::unexpected(
            RpcError::invalid_params(fmt::format("Invalid base64 attachment data: {}", bytes.error().detail())));
    // The limit is on the decoded bytes. A payload of exactly 16 MB passes, though its padded
    // base64 text is 22369624 characters long.
    if (bytes->size() > kMaxInlineBytes)
        return std::unexpected(RpcError::invalid_params(
            fmt::format("Inline attachment upload is too large. Limit: {} MB.", kMaxInlineBytes / kMegabyte)));
    return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, RpcError> decode_chat_attachment_upload_chunk(std::string_view text) {
    auto bytes = platform::encoding::base64_decode(text);
    if (!bytes)
        return std::unexpected(
            RpcError::invalid_params(fmt::format("Invalid base64 attachment chunk: {}", bytes.error().detail())));
    // An empty chunk would use up an index without bringing the upload any further.
    if (bytes->empty()) return std::unexpected(RpcError::invalid_params("Attachment upload chunk data was empty"));
    if (bytes->size() > kMaxChunkBytes)
        return std::unexpected(RpcError::invalid_params(
            fmt::format("Attachment upload chunk is too large. Limit: {} MB.", kMaxChunkBytes / kMegabyte)));
    return std::move(*bytes);
}

std::expected<std::string, RpcError> validate_chat_attachment_upload_id(std::string upload_id) {
    auto trimmed = params::required_non_blank(std::move(upload_id), "uploadId");
    if (!trimmed) return std::unexpected(std::move(trimmed).error());
    // Parsing is only a test; its result is dropped and the text goes back with its letter case
    // unchanged.
    if (!utils::ids::parse_uuid(*trimmed)) return std::unexpected(RpcError::invalid_params("Invalid attachment uploadId"));
    return std::move(*trimmed);
}

std::expected<void, RpcError> validate_new_chunk(const PendingChatAttachmentUpload& upload, std::uint64_t chunk_index,
                                                 std::uint64_t length) {
    // With 5 expected, both 4 and 6 are refused: chunks are neither skipped nor taken out of
    // order.
    if (chunk_index != upload.next_chunk_index)
        return std::unexpected(RpcError::invalid_params(
            fmt::format("Unexpected attachment chunk index {}. Expected {}.", chunk_index, upload.next_chunk_index)));
    // Indexes start at 0, so 2047 is the last one accepted. An upload of the full 1024 MB
    // therefore needs chunks of at least 512 KB on average.
    if (chunk_index >= kMaxChunks)
        return std::unexpected(RpcError::invalid_params(
            fmt::format("Attachment upload exceeded the maximum of {} chunks", kMaxChunks)));
    std::uint64_t total = 0;
    // A sum that wrapped round would look small and slip under both limits below.
    if (__builtin_add_overflow(upload.bytes_written, length, &total))
        return std::unexpected(RpcError::invalid_params("Attachment upload size overflow"));
    if (total > kMaxUploadBytes) return std::unexpected(upload_too_large());
    // Without a declared size only the general limit applies. With 3000000 declared and 2097152
    // written, a chunk of 902848 bytes just fits and one of 1048576 is refused.
    if (upload.total_bytes && total > *upload.total_bytes)
        return std::unexpected(RpcError::invalid_params(
            fmt::format("Attachment upload exceeded declared size of {} bytes", *upload.total_bytes)));
    return {};
}

std::expected<std::optional<nlohmann::json>, RpcError> replayed_chunk_response(
    const PendingChatAttachmentUpload& upload, std::uint64_t chunk_index, std::span<const std::uint8_t> bytes) {
    // Not a repeat; the index may still be wrong, which is for validate_new_chunk to say.
    if (chunk_index >= upload.next_chunk_index) return std::nullopt;
    const CommittedChatAttachmentChunk* committed = nullptr;
    // Matched by the recorded index and not by position, so a gap in the records is noticed
    // instead of comparing with the wrong chunk.
    for (const auto& chunk : upload.committed_chunks) {
        if (chunk.chunk_index == chunk_index) {
            committed = &chunk;
            break;
        }
    }
    // The index counts as committed, but without its record there is nothing to compare the bytes
    // with.
    if (!committed)
        return std::unexpected(RpcError::conflict("Attachment chunk metadata is incomplete; refusing unsafe replay"));
    // The lengths are compared first, so the hash is computed only when they agree.
    if (committed->byte_length != bytes.size() || committed->content_sha256 != attachment_chunk_fingerprint(bytes))
        return std::unexpected(
            RpcError::conflict("Attachment chunk index was already committed with different content"));
    // The answer is the upload's progress now, not as it was after that chunk: repeating chunk 2
    // when 5 is next answers 5, so a client that lost an answer can go on from there.
    return attachment_chunk_progress(upload);
}

nlohmann::json attachment_chunk_progress(const PendingChatAttachmentUpload& upload) {
    return nlohmann::json{{"bytesWritten", upload.bytes_written}, {"nextChunkIndex", upload.next_chunk_index}};
}

// Replays compare this text with the stored content_sha256, so a change to its form would turn
// true repeats of chunks already recorded into conflicts.
std::string attachment_chunk_fingerprint(std::span<const std::uint8_t> bytes) {
    return utils::content::sha256_hash(bytes);
}

} // namespace tovalo::remote_api::handlers::files::chat_attachments
