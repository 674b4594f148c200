#include "remote_api/handlers/files/chat_attachments/model.hpp"

#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::files::chat_attachments {

namespace {

using platform::json::Json;
using platform::json::ObjectReader;
using platform::json::OrderedJson;
using platform::json::read_string;
using platform::json::read_u64;

Result<CommittedChatAttachmentChunk> read_committed_chunk(const Json& value) {
    const auto reader = TRY(ObjectReader::open(value, "struct CommittedChatAttachmentChunk"));
    CommittedChatAttachmentChunk chunk;
    chunk.chunk_index = TRY(reader.u64("chunkIndex"));
    chunk.offset = TRY(reader.u64("offset"));
    chunk.byte_length = TRY(reader.u64("byteLength"));
    chunk.content_sha256 = TRY(reader.string("contentSha256"));
    return chunk;
}

Result<PendingChatAttachmentUpload> read_pending_upload(const Json& value) {
    const auto reader = TRY(ObjectReader::open(value, "struct PendingChatAttachmentUpload"));
    PendingChatAttachmentUpload upload;
    upload.session_id = TRY(reader.string("sessionId"));
    upload.project_directory = TRY(reader.string("projectDirectory"));
    upload.file_name = TRY(reader.optional_string("fileName"));
    upload.mime_type = TRY(reader.optional_string("mimeType"));
    upload.total_bytes = TRY(reader.optional_u64("totalBytes"));
    upload.bytes_written = TRY(reader.u64("bytesWritten"));
    upload.next_chunk_index = TRY(reader.u64("nextChunkIndex"));
    if (const Json* chunks = reader.find("committedChunks"))
        upload.committed_chunks = TRY(platform::json::read_array(*chunks, read_committed_chunk));
    upload.first_journal_chunk_index = upload.next_chunk_index;
    return upload;
}

} // namespace

Result<void> ChatAttachmentUploadRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: session_id = TRY(read_string(value)); break;
    case 1: project_directory = TRY(read_string(value)); break;
    case 2: file_name = TRY(read_string(value)); break;
    case 3: mime_type = TRY(read_string(value)); break;
    default: data_base64 = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> ChatAttachmentUploadBeginRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: session_id = TRY(read_string(value)); break;
    case 1: project_directory = TRY(read_string(value)); break;
    case 2: file_name = TRY(read_string(value)); break;
    case 3: mime_type = TRY(read_string(value)); break;
    default: total_bytes = TRY(read_u64(value)); break;
    }
    return {};
}

Result<void> ChatAttachmentUploadChunkRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: upload_id = TRY(read_string(value)); break;
    case 1: chunk_index = TRY(read_u64(value)); break;
    default: data_base64 = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> ChatAttachmentUploadIdRpcParams::read_field(std::size_t, const Json& value) {
    upload_id = TRY(read_string(value));
    return {};
}

std::string serialize_pending_chat_attachment_upload(const PendingChatAttachmentUpload& upload) {
    OrderedJson chunks = OrderedJson::array();
    for (const auto& chunk : upload.committed_chunks) {
        OrderedJson entry;
        entry["chunkIndex"] = chunk.chunk_index;
        entry["offset"] = chunk.offset;
        entry["byteLength"] = chunk.byte_length;
        entry["contentSha256"] = chunk.content_sha256;
        chunks.push_back(std::move(entry));
    }
    OrderedJson out;
    out["sessionId"] = upload.session_id;
    out["projectDirectory"] = upload.project_directory;
    out["fileName"] = platform::json::nullable<OrderedJson>(upload.file_name);
    out["mimeType"] = platform::json::nullable<OrderedJson>(upload.mime_type);
    out["totalBytes"] = platform::json::nullable<OrderedJson>(upload.total_bytes);
    out["bytesWritten"] = upload.bytes_written;
    out["nextChunkIndex"] = upload.next_chunk_index;
    out["committedChunks"] = std::move(chunks);
    return platform::json::dump(out);
}

Result<PendingChatAttachmentUpload> parse_pending_chat_attachment_upload(std::string_view text) {
    return platform::json::read_text(text, read_pending_upload);
}

std::string serialize_chat_attachment_chunk_record(const CommittedChatAttachmentChunk& chunk) {
    OrderedJson entry;
    entry["chunkIndex"] = chunk.chunk_index;
    entry["offset"] = chunk.offset;
    entry["byteLength"] = chunk.byte_length;
    entry["contentSha256"] = chunk.content_sha256;
    // At most 182 bytes: four keys, three numbers of 20 digits and 64 hex digits.
    std::string record = platform::json::dump(entry);
    record.resize(kChunkRecordBytes - 1, ' ');
    record.push_back('\n');
    return record;
}

Result<CommittedChatAttachmentChunk> parse_chat_attachment_chunk_record(std::string_view record) {
    if (record.size() != kChunkRecordBytes || record.back() != '\n')
        return Err(AppError::json_error("a chunk record is 256 bytes ending with a line feed"));
    record.remove_suffix(1);
    while (!record.empty() && record.back() == ' ') record.remove_suffix(1);
    return platform::json::read_text(record, read_committed_chunk);
}

} // namespace tovalo::remote_api::handlers::files::chat_attachments
