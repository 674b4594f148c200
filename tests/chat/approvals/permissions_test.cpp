/*
 * Checks the reader and writer of permission profiles against each other and against fixed JSON
 * texts. Text is parsed, read into a profile and then compared either as a value or by writing it
 * back, which also shows what the reader dropped. The accepted forms go beyond plain objects:
 * arrays by position, variant numbers and single-key maps are read as well, and the writer turns
 * them into the one object form. The refusals are matched by parts of their messages, so type
 * names and the order of variants in those messages are part of what is fixed here.
 */
#include "chat/approvals/permissions.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::approvals::permissions {
namespace {

using platform::json::Json;

Result<ChatApprovalPermissions> read(std::string_view text) { return read_permissions(Json::parse(text)); }

// Wraps a location into a one-entry profile.
std::string with_path(std::string_view path) {
    // `path` is pasted in as raw JSON, not quoted, so a caller can pass an object, an array or a
    // bare number such as `1`.
    return std::string(R"({"fileSystem": {"entries": [{"path": )") + std::string(path) + R"(, "access": "read"}]}})";
}

// Needs a profile with a file system part and at least one entry; nothing is checked. The
// reference points into `p`, so callers keep the profile in a variable while they use it.
const ChatApprovalFileSystemPath& first_path(const ChatApprovalPermissions& p) {
    return p.file_system->entries->front().path;
}

TEST(ApprovalPermissions, ExampleReadsAndWritesBackUnchanged) {
    // The comparison is on text, so it also fixes the member order and the lack of spaces. The
    // example has no "write" list, and none may appear in the output.
    const std::string example =
        R"({"network":{"enabled":true},"fileSystem":{"read":["/opt"],"entries":[{"path":{"type":"special","value":{"kind":"project_roots","subpath":"src"}},"access":"write"},{"path":{"type":"glob_pattern","pattern":".env"},"access":"deny"}],"globScanMaxDepth":8}})";
    auto profile = read(example);
    ASSERT_TRUE(profile.has_value()) << profile.error().detail();
    EXPECT_EQ(permissions_text(*profile), example);
    const std::string tmpdir = R"({"fileSystem":{"entries":[{"path":{"type":"special","value":{"kind":"tmpdir"}},"access":"read"}]}})";
    EXPECT_EQ(permissions_text(*read(tmpdir)), tmpdir);
}

TEST(ApprovalPermissions, AbsentNullAndEmptyParts) {
    // A missing part and a part given as null both read as not set, and a part that is not set is
    // left out when written.
    EXPECT_EQ(*read("{}"), ChatApprovalPermissions{});
    EXPECT_EQ(*read(R"({"network": null, "fileSystem": null})"), ChatApprovalPermissions{});
    EXPECT_EQ(permissions_text(ChatApprovalPermissions{}), "{}");

    // An empty network object is kept as a part that is set, with `enabled` unset. That is a third
    // state beside true and false, and it must survive writing: `{}` stays `{}` and does not
    // become `{"enabled":false}`.
    auto network_empty = *read(R"({"network": {}})");
    ASSERT_TRUE(network_empty.network.has_value());
    EXPECT_FALSE(network_empty.network->enabled.has_value());
    auto network_false = *read(R"({"network": {"enabled": false}})");
    EXPECT_NE(network_empty, network_false);
    EXPECT_EQ(permissions_text(network_empty), R"({"network":{}})");
    EXPECT_EQ(permissions_text(network_false), R"({"network":{"enabled":false}})");

    // An empty list is set, a null list is not, so only "read" comes back. The unknown member
    // "comment" is accepted and then lost on writing.
    auto lists = *read(R"({"fileSystem": {"read": [], "write": null}, "comment": 1})");
    ASSERT_TRUE(lists.file_system->read.has_value());
    EXPECT_FALSE(lists.file_system->write.has_value());
    EXPECT_EQ(permissions_text(lists), R"({"fileSystem":{"read":[]}})");
    EXPECT_EQ(permissions_text(*read(R"({"fileSystem": {}})")), R"({"fileSystem":{}})");

    // Built by hand to test the writer first: the second value of `Unknown` is not set and must be
    // left out, not written as null. Reading the text back then has to give an equal profile.
    ChatApprovalPermissions unknown;
    unknown.file_system = ChatApprovalFileSystemPermissions{};
    unknown.file_system->entries = std::vector<ChatApprovalFileSystemEntry>{
        {ChatApprovalFileSystemPath{ChatApprovalFileSystemPath::Special{
             ChatApprovalSpecialPath{ChatApprovalSpecialPath::Unknown{"/x", std::nullopt}}}},
         ChatApprovalFileSystemAccess::Deny}};
    EXPECT_EQ(permissions_text(unknown),
              R"({"fileSystem":{"entries":[{"path":{"type":"special","value":{"kind":"unknown","path":"/x"}},"access":"deny"}]}})");
    EXPECT_EQ(*read(permissions_text(unknown)), unknown);
}

TEST(ApprovalPermissions, AcceptedLocationsAndEntries) {
    // Members that the location doesn't know are skipped, whatever their type.
    auto hint = *read(with_path(R"({"type": "path", "path": "/a", "hint": 1, "comment": 2})"));
    EXPECT_EQ(first_path(hint), ChatApprovalFileSystemPath{ChatApprovalFileSystemPath::Path{"/a"}});

    // A kind may be given by its number, counted from 0 in the order root, minimal, project_roots,
    // so 2 means project_roots and its subpath is read as usual.
    auto by_index = *read(with_path(R"({"type": "special", "value": {"kind": 2, "subpath": "src"}})"));
    EXPECT_EQ(first_path(by_index), (ChatApprovalFileSystemPath{ChatApprovalFileSystemPath::Special{
                                        ChatApprovalSpecialPath{ChatApprovalSpecialPath::ProjectRoots{"src"}}}}));

    // Root carries no data, so the subpath is dropped. The result equals a plain root.
    auto root = *read(with_path(R"({"type": "special", "value": {"kind": "root", "subpath": "x"}})"));
    EXPECT_EQ(first_path(root), (ChatApprovalFileSystemPath{ChatApprovalFileSystemPath::Special{
                                    ChatApprovalSpecialPath{ChatApprovalSpecialPath::Root{}}}}));

    // In array form the first element is the type and the rest are its fields in order, so this
    // equals `{"type": "path", "path": "/a"}`.
    auto positional = *read(with_path(R"(["path", "/a"])"));
    EXPECT_EQ(first_path(positional), ChatApprovalFileSystemPath{ChatApprovalFileSystemPath::Path{"/a"}});

    // An entry can be an array too, path first and access second. It equals the profile above
    // because `with_path` also asks for read access.
    auto entry_array = *read(R"({"fileSystem": {"entries": [[{"type": "path", "path": "/a"}, "read"]]}})");
    EXPECT_EQ(entry_array, positional);

    auto deny = *read(R"({"fileSystem": {"entries": [{"path": ["glob_pattern", ".env"], "access": {"deny": null}}]}})");
    EXPECT_EQ(deny.file_system->entries->front().access, ChatApprovalFileSystemAccess::Deny);

    // The largest unsigned 64-bit value: it would not fit a signed field or survive a trip through
    // a double.
    auto depth = *read(R"({"fileSystem": {"globScanMaxDepth": 18446744073709551615}})");
    EXPECT_EQ(depth.file_system->glob_scan_max_depth, 18446744073709551615ULL);

    // Array form at the outer levels: network first, then the file system with "write" in second
    // place. The nulls leave their fields unset, so only the write list is written out.
    auto whole_array = *read(R"([{"enabled": true}, [null, ["/w"], null, null]])");
    EXPECT_EQ(permissions_text(whole_array), R"({"network":{"enabled":true},"fileSystem":{"write":["/w"]}})");
}

TEST(ApprovalPermissions, RefusedInputsNameTheProblem) {
    struct Case {
        std::string input;
        std::vector<std::string> contains;
    };
    // Lengths in array form don't count the type: `["path"]` has length 0 and `["path", "/a",
    // "/b"]` length 2, where one element is expected. Kind 6 is a number just past the last
    // variant, 5, and so an invalid value; -1 is refused earlier as an invalid type. Unlike an
    // extra member in an object, an extra element in an array is an error.
    const Case cases[] = {
        {"[]", {"invalid length 0", "struct ChatApprovalPermissions"}},
        {"true", {"invalid type", "expected struct ChatApprovalPermissions"}},
        {R"({"network": 1})", {"expected struct ChatApprovalNetworkPermissions"}},
        {R"({"network": {"enabled": "yes"}})", {"invalid type"}},
        {R"({"fileSystem": []})", {"struct ChatApprovalFileSystemPermissions"}},
        {R"({"fileSystem": {"read": "x"}})", {"invalid type"}},
        {R"({"fileSystem": {"globScanMaxDepth": -1}})", {"invalid"}},
        {R"({"fileSystem": {"globScanMaxDepth": 2.5}})", {"invalid"}},
        {R"({"fileSystem": {"entries": [1]}})", {"expected struct ChatApprovalFileSystemEntry"}},
        {R"({"fileSystem": {"entries": [{"access": "read"}]}})", {"missing field `path`"}},
        {R"({"fileSystem": {"entries": [{"path": ["path", "/a"]}]}})", {"missing field `access`"}},
        {with_path("1"), {"expected internally tagged enum ChatApprovalFileSystemPath"}},
        {with_path(R"({"type": "path"})"), {"missing field `path`"}},
        {with_path(R"({"path": "/a"})"), {"missing field `type`"}},
        {with_path(R"({"type": 1, "path": "/a"})"), {"invalid type", "expected variant identifier"}},
        {with_path(R"({"type": "file", "path": "/a"})"),
         {"unknown variant `file`, expected one of `path`, `glob_pattern`, `special`"}},
        {with_path(R"({"type": "glob_pattern"})"), {"missing field `pattern`"}},
        {with_path(R"({"type": "special"})"), {"missing field `value`"}},
        {with_path(R"({"type": "special", "value": "root"})"), {"expected internally tagged enum ChatApprovalSpecialPath"}},
        {with_path(R"({"type": "special", "value": {}})"), {"missing field `kind`"}},
        {with_path(R"({"type": "special", "value": {"kind": "home"}})"),
         {"unknown variant `home`, expected one of `root`, `minimal`, `project_roots`, `tmpdir`, `slash_tmp`, `unknown`"}},
        {with_path(R"({"type": "special", "value": {"kind": 6}})"), {"invalid value", "variant index 0 <= i < 6"}},
        {with_path(R"({"type": "special", "value": {"kind": -1}})"), {"invalid type", "expected variant identifier"}},
        {with_path(R"({"type": "special", "value": {"kind": true}})"), {"expected variant identifier"}},
        {with_path(R"({"type": "special", "value": {"kind": "unknown"}})"), {"missing field `path`"}},
        {with_path(R"({"type": "special", "value": ["root", 1]})"), {"invalid length", "unit variant ChatApprovalSpecialPath::Root"}},
        {with_path(R"({"type": "special", "value": ["project_roots"]})"),
         {"invalid length", "struct variant ChatApprovalSpecialPath::ProjectRoots"}},
        {with_path(R"(["path"])"), {"invalid length 0", "struct variant ChatApprovalFileSystemPath::Path with 1 element"}},
        {with_path(R"(["path", "/a", "/b"])"), {"invalid length 2", "struct variant ChatApprovalFileSystemPath::Path"}},
        {with_path(R"(["special", 1])"), {"expected internally tagged enum ChatApprovalSpecialPath"}},
        {R"({"fileSystem": {"entries": [{"path": ["path", "/a"], "access": "execute"}]}})",
         {"unknown variant `execute`, expected one of `read`, `write`, `deny`"}},
        {R"({"fileSystem": {"entries": [{"path": ["path", "/a"], "access": {}}]}})", {"invalid value", "map with a single key"}},
        {R"({"fileSystem": {"entries": [{"path": ["path", "/a"], "access": 1}]}})", {"invalid type", "string or map"}},
        {R"({"fileSystem": {"entries": [{"path": ["path", "/a"], "access": {"read": 1}}]}})", {"expected unit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto profile = read(c.input);
        ASSERT_FALSE(profile.has_value());
        // Each part is looked for on its own, so neither their order nor the text between them is
        // fixed.
        for (const auto& part : c.contains) {
            EXPECT_NE(profile.error().detail().find(part), std::string::npos) << profile.error().detail();
        }
    }
    // A member given twice never reaches the reader: the parse refuses it.
    auto twice = platform::json::parse(R"({"network": {}, "network": {}})");
    // The test has to stop here if the parse went through, since the next line reads the error.
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().detail().find("duplicate field `network`"), std::string::npos);
}

} // namespace
} // namespace tovalo::chat::approvals::permissions
