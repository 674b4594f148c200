// The pure rules of the attachment methods: trimming and checking their
// params, strict base64 payloads, the size and chunk-count limits, when a
// chunk repeats one already committed, and the progress answer. No files, no
// state; every refusal is the RpcError the method answers unchanged.
#pragma once

#include "remote_api/error.hpp"
#include "remote_api/handlers/files/chat_attachments/model.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::handlers::files::chat_attachments {

inline constexpr std::uint64_t kMegabyte = 1048576;
inline constexpr std::uint64_t kMaxChunkBytes = kMegabyte;
inline constexpr std::uint64_t kMaxChunks = 2048;
inline constexpr std::uint64_t kMaxUploadBytes = 1024 * kMegabyte;
inline constexpr std::uint64_t kMaxInlineBytes = 16 * kMegabyte;

// "sessionId", a present "fileName" or "mimeType" (blank: "Missing param: {}")
// and "dataBase64" trimmed; "projectDirectory" as given.
std::expected<ChatAttachmentUploadRpcParams, RpcError> normalize_chat_attachment_upload_params(
    ChatAttachmentUploadRpcParams params);
// "totalBytes" 1 to 1024 MB first, then the texts as above.
std::expected<ChatAttachmentUploadBeginRpcParams, RpcError> normalize_chat_attachment_upload_begin_params(
    ChatAttachmentUploadBeginRpcParams params);

// A one-piece payload, at most 16 MB; empty is not refused here.
std::expected<std::vector<std::uint8_t>, RpcError> decode_chat_attachment_upload_data(std::string_view text);
// A chunk, decoded exactly as received (not trimmed): 1 byte to 1 MB.
std::expected<std::vector<std::uint8_t>, RpcError> decode_chat_attachment_upload_chunk(std::string_view text);

// The trimmed id, which must read as a UUID ("Invalid attachment uploadId").
// The text itself is the answer: only the form begin issued finds its folder.
std::expected<std::string, RpcError> validate_chat_attachment_upload_id(std::string upload_id);

// For a chunk that repeats nothing: strictly the next index, below 2048, and
// within 1024 MB and the declared size.
std::expected<void, RpcError> validate_new_chunk(const PendingChatAttachmentUpload& upload, std::uint64_t chunk_index,
                                                 std::uint64_t length);

// Nothing when `chunk_index` is new; the progress answer when it repeats a
// committed chunk byte for byte; a conflict when it repeats one with other
// bytes, or one the state has no record of.
std::expected<std::optional<nlohmann::json>, RpcError> replayed_chunk_response(
    const PendingChatAttachmentUpload& upload, std::uint64_t chunk_index, std::span<const std::uint8_t> bytes);

// {"bytesWritten", "nextChunkIndex"}.
nlohmann::json attachment_chunk_progress(const PendingChatAttachmentUpload& upload);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string attachment_chunk_fingerprint(std::span<const std::uint8_t> bytes);

} // namespace tovalo::remote_api::handlers::files::chat_attachments
