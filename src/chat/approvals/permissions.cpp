/*
 * Converts a permission profile between JSON and the typed structs of the header. Reading goes
 * from the top down: read_permissions opens the record and hands its members to one reader per
 * type, and an error at any depth is passed straight up, so no partial profile is returned. The
 * two path types are tagged, so their readers look at the tag first and then open the same record
 * again with the member list of that variant. Writing walks the same tree into ordered JSON. Both
 * directions share the name tables, whose order has to match the enum and the variant
 * alternatives.
 */
#include "chat/approvals/permissions.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tovalo::chat::approvals::permissions {

namespace json = platform::json;
using json::Json;
using json::OrderedJson;

namespace {

// In the order of the ChatApprovalFileSystemAccess enumerators: read_access casts an index to the
// enum and write_permissions casts it back. Reordering one side alone would still compile but
// exchange the meanings.
constexpr std::array<std::string_view, 3> kAccessNames{"read", "write", "deny"};
// write_path picks the name by variant index, while read_file_system_path compares with literals
// of its own, so a renamed type has to change in both places.
constexpr std::array<std::string_view, 3> kPathTypes{"path", "glob_pattern", "special"};
// The position is at once the numeric tag that read_special_path accepts, the case label of its
// switch and the variant index used by write_special. Moving a name changes all three.
constexpr std::array<std::string_view, 6> kSpecialKinds{"root",    "minimal",   "project_roots",
                                                        "tmpdir", "slash_tmp", "unknown"};

constexpr std::array<std::string_view, 2> kPermissionsFields{"network", "fileSystem"};
constexpr std::array<std::string_view, 1> kNetworkFields{"enabled"};
constexpr std::array<std::string_view, 4> kFileSystemFields{"read", "write", "entries", "globScanMaxDepth"};
constexpr std::array<std::string_view, 2> kEntryFields{"path", "access"};

// The members of each variant, the tag first (the positional form's order).
constexpr std::array<std::string_view, 2> kPathVariantFields{"type", "path"};
constexpr std::array<std::string_view, 2> kGlobVariantFields{"type", "pattern"};
constexpr std::array<std::string_view, 2> kSpecialVariantFields{"type", "value"};
constexpr std::array<std::string_view, 1> kUnitKindFields{"kind"};
constexpr std::array<std::string_view, 2> kProjectRootsFields{"kind", "subpath"};
constexpr std::array<std::string_view, 3> kUnknownKindFields{"kind", "path", "subpath"};

// Used only in error texts, by the same index as kSpecialKinds.
constexpr std::array<std::string_view, 6> kSpecialVariantNames{"Root",   "Minimal",  "ProjectRoots",
                                                               "Tmpdir", "SlashTmp", "Unknown"};

// The tag value of an internally tagged record, and its members. The object
// form keeps the tag wherever it stands; the positional form is the tag then
// exactly the variant's members.
struct TagAndMembers {
    // Both pointers borrow from the value given to open_internally_tagged, so that value has to
    // outlive this struct.
    const Json* tag;
    // The whole record with the tag still in it, which is why the field lists above name the tag
    // too.
    const Json* record;
};

// Only locates the tag; its type and value are left to the caller, and enum_name serves the error
// text alone. An object without the tag is a missing field, an empty array is a length error, and
// a bare string or number is a type error.
Result<TagAndMembers> open_internally_tagged(const Json& value, std::string_view enum_name, std::string_view tag) {
    if (value.is_object()) {
        auto it = value.find(tag);
        if (it == value.end()) return Err(json::missing_field(tag));
        return TagAndMembers{&*it, &value};
    }
    if (value.is_array()) {
        if (value.empty()) return Err(json::invalid_length(0, fmt::format("{} with its tag first", enum_name)));
        return TagAndMembers{&value.front(), &value};
    }
    return Err(json::invalid_type(value, fmt::format("internally tagged enum {}", enum_name)));
}

// Opens a variant's members; `fields` holds the tag first.
Result<json::ObjectReader> open_variant(const Json& record, std::string_view variant_name,
                                        std::span<const std::string_view> fields) {
    // Lengths are reported without the tag. For kUnknownKindFields this is 3 - 1 = 2, so
    // ["unknown", "/a"] with its size of 2 fails as length 1 where 2 elements were expected.
    const std::size_t members = fields.size() - 1;
    // An empty array was already refused by open_internally_tagged, so the subtraction of the tag
    // below cannot wrap around.
    if (record.is_array() && record.size() != fields.size()) {
        return Err(json::invalid_length(record.size() - 1, fmt::format("{} with {} element{}", variant_name, members,
                                                                       members == 1 ? "" : "s")));
    }
    return json::ObjectReader::open_record(record, variant_name, fields);
}

// Turns the tag into an index from 0 to 5 first, then lets the index choose the members. The tag
// may be a name or a number: "tmpdir" and 3 both end as Tmpdir.
Result<ChatApprovalSpecialPath> read_special_path(const Json& value) {
    auto opened = open_internally_tagged(value, "ChatApprovalSpecialPath", "kind");
    if (!opened) return Err(std::move(opened).error());
    const Json& tag = *opened->tag;
    std::size_t index = 0;
    if (tag.is_string()) {
        const auto& name = tag.get_ref<const std::string&>();
        auto found = std::find(kSpecialKinds.begin(), kSpecialKinds.end(), name);
        if (found == kSpecialKinds.end()) return Err(json::unknown_variant(name, kSpecialKinds));
        index = static_cast<std::size_t>(found - kSpecialKinds.begin());
    } else if (tag.is_number_unsigned()) {
        // Compared as 64 bits before the cast, so a huge number cannot be cut down to a valid
        // index. A negative number is not stored as unsigned and gets the type error below
        // instead.
        const auto raw = tag.get<std::uint64_t>();
        if (raw >= kSpecialKinds.size()) return Err(json::invalid_value(tag, "variant index 0 <= i < 6"));
        index = static_cast<std::size_t>(raw);
    } else {
        return Err(json::invalid_type(tag, "variant identifier"));
    }
    const std::string struct_name = fmt::format("struct variant ChatApprovalSpecialPath::{}", kSpecialVariantNames[index]);
    const std::string unit_name = fmt::format("unit variant ChatApprovalSpecialPath::{}", kSpecialVariantNames[index]);
    ChatApprovalSpecialPath out;
    switch (index) {
    // The result has two layers: a failed read ends here, while an empty optional is stored as it
    // is and later left out by write_special.
    case 2: {
        auto members = open_variant(*opened->record, struct_name, kProjectRootsFields);
        if (!members) return Err(std::move(members).error());
        auto subpath = members->optional_string("subpath");
        if (!subpath) return Err(std::move(subpath).error());
        out.value = ChatApprovalSpecialPath::ProjectRoots{std::move(*subpath)};
        return out;
    }
    // Reached only by the tag "unknown" or 5. A name outside kSpecialKinds has already failed
    // above and is not turned into this variant.
    case 5: {
        auto members = open_variant(*opened->record, struct_name, kUnknownKindFields);
        if (!members) return Err(std::move(members).error());
        auto path = members->string("path");
        if (!path) return Err(std::move(path).error());
        auto subpath = members->optional_string("subpath");
        if (!subpath) return Err(std::move(subpath).error());
        out.value = ChatApprovalSpecialPath::Unknown{std::move(*path), std::move(*subpath)};
        return out;
    }
    default: {
        // A variant without members ignores whatever else the object holds.
        auto members = open_variant(*opened->record, unit_name, kUnitKindFields);
        // The reader is opened only for its checks. In the positional form the tag must stand
        // alone: ["root"] passes, but ["root", null] fails with length 1.
        if (!members) return Err(std::move(members).error());
        // Indexes 2 and 5 have returned from their own cases, so these four tests cover what is
        // left.
        if (index == 0) out.value = ChatApprovalSpecialPath::Root{};
        if (index == 1) out.value = ChatApprovalSpecialPath::Minimal{};
        if (index == 3) out.value = ChatApprovalSpecialPath::Tmpdir{};
        if (index == 4) out.value = ChatApprovalSpecialPath::SlashTmp{};
        return out;
    }
    }
}

Result<ChatApprovalFileSystemPath> read_file_system_path(const Json& value) {
    auto opened = open_internally_tagged(value, "ChatApprovalFileSystemPath", "type");
    if (!opened) return Err(std::move(opened).error());
    const Json& tag = *opened->tag;
    if (!tag.is_string()) return Err(json::invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    ChatApprovalFileSystemPath out;
    if (name == "path") {
        auto members = open_variant(*opened->record, "struct variant ChatApprovalFileSystemPath::Path", kPathVariantFields);
        if (!members) return Err(std::move(members).error());
        auto path = members->string("path");
        if (!path) return Err(std::move(path).error());
        out.value = ChatApprovalFileSystemPath::Path{std::move(*path)};
    } else if (name == "glob_pattern") {
        auto members =
            open_variant(*opened->record, "struct variant ChatApprovalFileSystemPath::GlobPattern", kGlobVariantFields);
        if (!members) return Err(std::move(members).error());
        auto pattern = members->string("pattern");
        if (!pattern) return Err(std::move(pattern).error());
        out.value = ChatApprovalFileSystemPath::GlobPattern{std::move(*pattern)};
    } else if (name == "special") {
        auto members =
            open_variant(*opened->record, "struct variant ChatApprovalFileSystemPath::Special", kSpecialVariantFields);
        if (!members) return Err(std::move(members).error());
        // The nested value carries a tag of its own, as in
        // {"type":"special","value":{"kind":"tmpdir"}}.
        auto special = members->field("value", read_special_path);
        if (!special) return Err(std::move(special).error());
        out.value = ChatApprovalFileSystemPath::Special{std::move(*special)};
    } else {
        return Err(json::unknown_variant(name, kPathTypes));
    }
    return out;
}

// Both "write" and {"write":null} give index 1, hence Write. The cast stays in range because
// read_unit_variant returns an index below the table's size of 3.
Result<ChatApprovalFileSystemAccess> read_access(const Json& value) {
    auto index = read_unit_variant(value, kAccessNames);
    if (!index) return Err(std::move(index).error());
    return static_cast<ChatApprovalFileSystemAccess>(*index);
}

// An access that cannot be read fails the entry; the struct's default of Read is not used as a
// fallback.
Result<ChatApprovalFileSystemEntry> read_entry(const Json& value) {
    auto members = json::ObjectReader::open_record(value, "struct ChatApprovalFileSystemEntry", kEntryFields);
    if (!members) return Err(std::move(members).error());
    auto path = members->field("path", read_file_system_path);
    if (!path) return Err(std::move(path).error());
    auto access = members->field("access", read_access);
    if (!access) return Err(std::move(access).error());
    return ChatApprovalFileSystemEntry{std::move(*path), *access};
}

Result<std::vector<std::string>> read_texts(const Json& value) { return json::read_array(value, json::read_string); }

// The flag has three states, since an unset value is kept apart from false.
Result<ChatApprovalNetworkPermissions> read_network(const Json& value) {
    auto members = json::ObjectReader::open_record(value, "struct ChatApprovalNetworkPermissions", kNetworkFields);
    if (!members) return Err(std::move(members).error());
    auto enabled = members->optional_boolean("enabled");
    if (!enabled) return Err(std::move(enabled).error());
    return ChatApprovalNetworkPermissions{*enabled};
}

// With several bad members, the order of the reads below decides which error is reported. The
// lists and the entries are not checked against each other, so a profile may hold both.
Result<ChatApprovalFileSystemPermissions> read_file_system(const Json& value) {
    auto members = json::ObjectReader::open_record(value, "struct ChatApprovalFileSystemPermissions", kFileSystemFields);
    if (!members) return Err(std::move(members).error());
    ChatApprovalFileSystemPermissions out;
    auto read = members->optional_field("read", read_texts);
    if (!read) return Err(std::move(read).error());
    out.read = std::move(*read);
    auto write = members->optional_field("write", read_texts);
    if (!write) return Err(std::move(write).error());
    out.write = std::move(*write);
    auto entries = members->optional_field("entries", [](const Json& v) { return json::read_array(v, read_entry); });
    if (!entries) return Err(std::move(entries).error());
    out.entries = std::move(*entries);
    // No upper bound is applied here; the number is kept as read.
    auto depth = members->optional_u64("globScanMaxDepth");
    if (!depth) return Err(std::move(depth).error());
    out.glob_scan_max_depth = *depth;
    return out;
}

// Writes the kind as its name, even when it was read as a number: 3 comes back as
// {"kind":"tmpdir"}. The kinds without members write nothing else.
OrderedJson write_special(const ChatApprovalSpecialPath& special) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = std::string(kSpecialKinds[special.value.index()]);
    if (const auto* roots = std::get_if<ChatApprovalSpecialPath::ProjectRoots>(&special.value)) {
        if (roots->subpath) out["subpath"] = *roots->subpath;
    } else if (const auto* unknown = std::get_if<ChatApprovalSpecialPath::Unknown>(&special.value)) {
        out["path"] = unknown->path;
        if (unknown->subpath) out["subpath"] = *unknown->subpath;
    }
    return out;
}

// The type is assigned first because ordered JSON keeps insertion order. A literal path "/a" gives
// {"type":"path","path":"/a"}.
OrderedJson write_path(const ChatApprovalFileSystemPath& path) {
    OrderedJson out = OrderedJson::object();
    out["type"] = std::string(kPathTypes[path.value.index()]);
    if (const auto* literal = std::get_if<ChatApprovalFileSystemPath::Path>(&path.value)) {
        out["path"] = literal->path;
    } else if (const auto* glob = std::get_if<ChatApprovalFileSystemPath::GlobPattern>(&path.value)) {
        out["pattern"] = glob->pattern;
    } else if (const auto* special = std::get_if<ChatApprovalFileSystemPath::Special>(&path.value)) {
        out["value"] = write_special(special->value);
    }
    return out;
}

} // namespace

// With kAccessNames, {"deny":null} gives 2. The name pointer refers into the value, so nothing is
// copied during the search.
Result<std::size_t> read_unit_variant(const Json& value, std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // Has to come before begin() is dereferenced, since an empty object has no first member.
        if (value.size() != 1) return Err(json::invalid_value(value, "map with a single key"));
        // The payload is judged before the name, so {"other":true} is reported as a wrong type,
        // not as an unknown variant.
        if (!value.begin().value().is_null()) return Err(json::invalid_type(value.begin().value(), "unit"));
        name = &value.begin().key();
    } else {
        return Err(json::invalid_type(value, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) return i;
    }
    return Err(json::unknown_variant(*name, names));
}

// Whether a member was set is kept in its optional, which write_permissions relies on to leave out
// the unset ones.
Result<ChatApprovalPermissions> read_permissions(const Json& value) {
    auto members = json::ObjectReader::open_record(value, "struct ChatApprovalPermissions", kPermissionsFields);
    if (!members) return Err(std::move(members).error());
    ChatApprovalPermissions out;
    auto network = members->optional_field("network", read_network);
    if (!network) return Err(std::move(network).error());
    out.network = std::move(*network);
    auto file_system = members->optional_field("fileSystem", read_file_system);
    if (!file_system) return Err(std::move(file_system).error());
    out.file_system = std::move(*file_system);
    return out;
}

OrderedJson write_permissions(const ChatApprovalPermissions& permissions) {
    OrderedJson out = OrderedJson::object();
    if (permissions.network) {
        // A network record whose flag is unset is written as {} and not dropped, so it stays
        // distinct from an unset network.
        OrderedJson network = OrderedJson::object();
        if (permissions.network->enabled) network["enabled"] = *permissions.network->enabled;
        out["network"] = std::move(network);
    }
    if (permissions.file_system) {
        const auto& fs = *permissions.file_system;
        OrderedJson file_system = OrderedJson::object();
        // Tests whether the list is set, not whether it has items: an empty list is written as [].
        if (fs.read) file_system["read"] = *fs.read;
        if (fs.write) file_system["write"] = *fs.write;
        if (fs.entries) {
            OrderedJson entries = OrderedJson::array();
            for (const auto& entry : *fs.entries) {
                OrderedJson written = OrderedJson::object();
                written["path"] = write_path(entry.path);
                written["access"] = std::string(kAccessNames[static_cast<std::size_t>(entry.access)]);
                entries.push_back(std::move(written));
            }
            file_system["entries"] = std::move(entries);
        }
        if (fs.glob_scan_max_depth) file_system["globScanMaxDepth"] = *fs.glob_scan_max_depth;
        out["fileSystem"] = std::move(file_system);
    }
    return out;
}

// The key order is fixed by write_permissions, but entries and lists keep their own order, so the
// same entries in another order give another text.
std::string permissions_text(const ChatApprovalPermissions& permissions) {
    return json::dump(write_permissions(permissions));
}

} // namespace tovalo::chat::approvals::permissions
