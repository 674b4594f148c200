// The permission profile an approval asks for, in the form the Codex
// app-server sends it. The program keeps, compares and shows a profile; it
// never interprets one.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::chat::approvals::permissions {

struct ChatApprovalNetworkPermissions {
    std::optional<bool> enabled;
    bool operator==(const ChatApprovalNetworkPermissions&) const = default;
};

enum class ChatApprovalFileSystemAccess { Read, Write, Deny };

struct ChatApprovalSpecialPath {
    struct Root { bool operator==(const Root&) const = default; };
    struct Minimal { bool operator==(const Minimal&) const = default; };
    struct ProjectRoots {
        std::optional<std::string> subpath;
        bool operator==(const ProjectRoots&) const = default;
    };
    struct Tmpdir { bool operator==(const Tmpdir&) const = default; };
    struct SlashTmp { bool operator==(const SlashTmp&) const = default; };
    struct Unknown {
        std::string path;
        std::optional<std::string> subpath;
        bool operator==(const Unknown&) const = default;
    };
    // Alternatives in the order of the "kind" indexes 0 to 5.
    std::variant<Root, Minimal, ProjectRoots, Tmpdir, SlashTmp, Unknown> value;
    bool operator==(const ChatApprovalSpecialPath&) const = default;
};

struct ChatApprovalFileSystemPath {
    struct Path {
        std::string path;
        bool operator==(const Path&) const = default;
    };
    struct GlobPattern {
        std::string pattern;
        bool operator==(const GlobPattern&) const = default;
    };
    struct Special {
        ChatApprovalSpecialPath value;
        bool operator==(const Special&) const = default;
    };
    std::variant<Path, GlobPattern, Special> value;
    bool operator==(const ChatApprovalFileSystemPath&) const = default;
};

struct ChatApprovalFileSystemEntry {
    ChatApprovalFileSystemPath path;
    ChatApprovalFileSystemAccess access = ChatApprovalFileSystemAccess::Read;
    bool operator==(const ChatApprovalFileSystemEntry&) const = default;
};

struct ChatApprovalFileSystemPermissions {
    std::optional<std::vector<std::string>> read;
    std::optional<std::vector<std::string>> write;
    std::optional<std::vector<ChatApprovalFileSystemEntry>> entries;
    std::optional<std::uint64_t> glob_scan_max_depth;
    bool operator==(const ChatApprovalFileSystemPermissions&) const = default;
};

struct ChatApprovalPermissions {
    std::optional<ChatApprovalNetworkPermissions> network;
    std::optional<ChatApprovalFileSystemPermissions> file_system;
    bool operator==(const ChatApprovalPermissions&) const = default;
};

// Reads a profile; the first error ends the reading (the JSON reader's own
// errors: missing field, unknown variant, invalid type/value/length).
Result<ChatApprovalPermissions> read_permissions(const nlohmann::json& value);

// Unset members are left out; members in declared order, a tag first.
nlohmann::ordered_json write_permissions(const ChatApprovalPermissions& permissions);
std::string permissions_text(const ChatApprovalPermissions& permissions);

// An enumeration value written as its name, or as an object whose one member
// is named after it and holds null. Gives the index in `names`.
Result<std::size_t> read_unit_variant(const nlohmann::json& value, std::span<const std::string_view> names);

} // namespace tovalo::chat::approvals::permissions
