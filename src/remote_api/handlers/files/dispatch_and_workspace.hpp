// The "files" namespace of the remote API: a mobile client browses the
// desktop's folders and a project's trees, reads files in bounded pieces and
// reads a project's Git changes. The dispatcher matches the whole method
// name, decodes the params into the method's record and runs its handler,
// which calls the same desktop service as the interface's own command.
// Every project directory and every path goes through project_validation and
// path_access before anything is read.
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
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

class CallExclusions;

// ---- params records: an object by name or an array by position, unknown keys refused ----

struct ProjectDirectoryRpcParams {
    static constexpr std::string_view kRecordName = "ProjectDirectoryRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 1> kFields{{{"projectDirectory", false, params::ParamRole::Project}}};
    std::string project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct FolderPathRpcParams {
    static constexpr std::string_view kRecordName = "FolderPathRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 2> kFields{{{"path", false, params::ParamRole::Path}, {"projectDirectory", true, params::ParamRole::Project}}};
    std::string path;
    std::optional<std::string> project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ProjectDirectoryPathRpcParams {
    static constexpr std::string_view kRecordName = "ProjectDirectoryPathRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 3> kFields{
        {{"projectDirectory", false, params::ParamRole::Project}, {"path", false, params::ParamRole::Path}, {"includeLineCounts", true}}};
    std::string project_directory;
    std::string path;
    std::optional<bool> include_line_counts;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct FileReadContentRpcParams {
    static constexpr std::string_view kRecordName = "FileReadContentRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 4> kFields{
        {{"projectDirectory", false, params::ParamRole::Project}, {"path", false, params::ParamRole::Path}, {"encoding", true}, {"allowExternalFile", true}}};
    std::string project_directory;
    std::string path;
    std::optional<std::string> encoding;  // accepted, without effect: content is UTF-8
    std::optional<bool> allow_external_file;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct FileReadBinaryRpcParams {
    static constexpr std::string_view kRecordName = "FileReadBinaryRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 5> kFields{
        {{"projectDirectory", false, params::ParamRole::Project}, {"path", false, params::ParamRole::Path}, {"offset"}, {"allowExternalMedia", true}, {"mimeType", true}}};
    std::string project_directory;
    std::string path;
    std::uint64_t offset = 0;
    std::optional<bool> allow_external_media;
    std::optional<std::string> mime_type;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct GitFileDiffPatchRpcParams {
    static constexpr std::string_view kRecordName = "GitFileDiffPatchRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 3> kFields{{{"projectDirectory", false, params::ParamRole::Project}, {"path", false, params::ParamRole::Path}, {"maxBytes", true}}};
    std::string project_directory;
    std::string path;
    std::optional<std::uint64_t> max_bytes;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// ---- dispatch ----

// The namespace's rows of the remote methods' table (remote_methods.hpp):
// whole names, exactly; any other name answers -32601 "Method not found:
// {method}". Params are decoded before any other check.
// `durable_mutation_ownership` is for the attachment upload's finish alone.
platform::async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                               std::optional<std::string> durable_mutation_ownership);

// canonicalize_remote_project_directory on the blocking pool, judged by the
// call's exclusions among its known projects: once it admits a project both
// are made, and a later step of the call takes them without blocking.
platform::async::Task<std::expected<std::string, RpcError>> validate_remote_project_directory(
    std::shared_ptr<const CallExclusions> exclusions, std::string project_directory);

// {"skills": [{"name", "path", "slug"}...]}: the project's cached verified
// skills, by slug, but those whose file a read refuses as excluded.
platform::async::Task<DispatchResult> handle_files_list_project_skills(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       ProjectDirectoryRpcParams params);

// -32603 with `message` alone: how the namespace answers a desktop service's failure text.
RpcError internal_failure(std::string message);

} // namespace tovalo::remote_api::handlers::files
