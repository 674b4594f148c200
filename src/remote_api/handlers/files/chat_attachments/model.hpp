// The records of remote chat attachments: the params of the five methods, and
// the pending state of one chunked upload, kept as the metadata file of its
// folder between requests. Plain data: limits and checks are contract's, the
// files storage's.
#pragma once

#include "error/app_error.hpp"
#include "remote_api/params.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::handlers::files::chat_attachments {

struct ChatAttachmentUploadRpcParams {
    static constexpr std::string_view kRecordName = "ChatAttachmentUploadRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 5> kFields{
        {{"sessionId"}, {"projectDirectory", false, params::ParamRole::Project}, {"fileName", true}, {"mimeType", true}, {"dataBase64"}}};
    std::string session_id;
    std::string project_directory;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::string data_base64;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatAttachmentUploadBeginRpcParams {
    static constexpr std::string_view kRecordName = "ChatAttachmentUploadBeginRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 5> kFields{
        {{"sessionId"}, {"projectDirectory", false, params::ParamRole::Project}, {"fileName", true}, {"mimeType", true}, {"totalBytes"}}};
    std::string session_id;
    std::string project_directory;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::uint64_t total_bytes = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatAttachmentUploadChunkRpcParams {
    static constexpr std::string_view kRecordName = "ChatAttachmentUploadChunkRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 3> kFields{{{"uploadId"}, {"chunkIndex"}, {"dataBase64"}}};
    std::string upload_id;
    std::uint64_t chunk_index = 0;
    std::string data_base64;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatAttachmentUploadIdRpcParams {
    static constexpr std::string_view kRecordName = "ChatAttachmentUploadIdRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 1> kFields{{{"uploadId"}}};
    std::string upload_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct CommittedChatAttachmentChunk {
    std::uint64_t chunk_index = 0;
    std::uint64_t offset = 0;       // where the chunk starts in "data.part"
    std::uint64_t byte_length = 0;
    std::string content_sha256;     // 64 lower-case hexadecimal digits
    bool operator==(const CommittedChatAttachmentChunk&) const = default;
};

// The upload id is the name of the folder that holds this state: a state
// file as stored, and the chunk records of the folder's journal after it.
struct PendingChatAttachmentUpload {
    std::string session_id;
    std::string project_directory;  // canonical, as begin stored it
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t bytes_written = 0;   // the valid length of "data.part"
    std::uint64_t next_chunk_index = 0;
    // The chunks the state file lists, and of the journal the ones a reader asked for.
    std::vector<CommittedChatAttachmentChunk> committed_chunks;
    // Not stored in the state file: the chunk index of the journal's first
    // record, which is the state file's own "nextChunkIndex".
    std::uint64_t first_journal_chunk_index = 0;
    bool operator==(const PendingChatAttachmentUpload&) const = default;
};

// Compact JSON, keys in the record's order, absent optionals as null.
std::string serialize_pending_chat_attachment_upload(const PendingChatAttachmentUpload& upload);

// Strict reading: a repeated key, a missing required key or a wrong type fails
// (the reader's message); unknown keys are ignored and not kept; a missing
// "committedChunks" reads as none. "first_journal_chunk_index" is the read
// "nextChunkIndex".
Result<PendingChatAttachmentUpload> parse_pending_chat_attachment_upload(std::string_view text);

// One committed chunk as a journal record: {"chunkIndex", "offset",
// "byteLength", "contentSha256"} in compact JSON, padded with spaces to
// kChunkRecordBytes - 1 bytes and ended by a line feed, so that record n
// starts at n * kChunkRecordBytes.
inline constexpr std::size_t kChunkRecordBytes = 256;
std::string serialize_chat_attachment_chunk_record(const CommittedChatAttachmentChunk& chunk);
// A whole record (the padding and the line feed included), read strictly.
Result<CommittedChatAttachmentChunk> parse_chat_attachment_chunk_record(std::string_view record);

} // namespace tovalo::remote_api::handlers::files::chat_attachments
