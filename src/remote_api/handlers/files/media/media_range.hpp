// "files.prepareMediaStream" registers a playable file under a fresh stream
// id; "files.readMediaRange" reads at most 1 MiB of it by that id alone.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/params.hpp"
#include "remote_api/types.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
// An incomplete type is enough here, since the handlers below only pass the app along as a
// shared_ptr.
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::media {

// Counts raw file bytes, 1024 * 1024. A full range grows to 1,398,104 characters in "dataBase64",
// since every 3 bytes, or the part of 3 left at the end, take 4 characters.
inline constexpr std::uint64_t kMaxMediaRangeBytes = 1'048'576;

struct FilePrepareMediaStreamRpcParams {
    static constexpr std::string_view kRecordName = "FilePrepareMediaStreamRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // An entry's place in this list is the index that read_field works from, so the order here and
    // the order there must change together. The second value is true for exactly the fields whose
    // members below are std::optional.
    static constexpr std::array<params::ParamField, 5> kFields{{{"path", false, params::ParamRole::Path},
                                                                {"projectDirectory", false, params::ParamRole::Project},
                                                                {"allowExternalMedia", true},
                                                                {"mimeType", true},
                                                                {"targetPlatform", true}}};
    std::string path;
    std::string project_directory;
    std::optional<bool> allow_external_media;
    std::optional<std::string> mime_type;
    std::optional<std::string> target_platform;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct FileReadMediaRangeRpcParams {
    static constexpr std::string_view kRecordName = "FileReadMediaRangeRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 3> kFields{{{"streamId"}, {"offset"}, {"length"}}};
    std::string stream_id;
    // Both numbers are unsigned 64-bit, so adding them can wrap past zero: an offset of 2^64 - 1
    // plus a length of 2 gives 1. A bounds check has to allow for that.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// {"byteCount", "contentVersion", "mimeType", "modifiedAt", "streamId", "supportsByteRanges"}.
platform::async::Task<DispatchResult> handle_files_prepare_media_stream(RpcRequest request,
                                                                        std::shared_ptr<platform::shell::AppHandle> app);
// {"byteCount", "dataBase64", "mimeType", "offset", "streamId", "totalByteCount"}.
platform::async::Task<DispatchResult> handle_files_read_media_range(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    FileReadMediaRangeRpcParams params);

} // namespace tovalo::remote_api::handlers::files::media
