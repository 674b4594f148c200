/*
 * Exercises two halves of the file watcher: a mailbox that gathers changed paths under a count
 * limit and a byte limit, and free functions that turn such paths into payload labels. The mailbox
 * tests follow one cycle: record batches, receive the wake-up from the channel, take what is
 * pending, then record again. A take hands back the paths together with an overflow flag, the same
 * pair that the label function accepts beside its target. The two halves treat excess differently:
 * the mailbox keeps what fits, while the payload drops its whole list. The paths are plain text
 * here, and no test creates a file.
 */
#include "commands/filesystem/runtime/file_watcher/mailbox.hpp"
#include "commands/filesystem/runtime/file_watcher/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::runtime::file_watcher {
namespace {

namespace fs = std::filesystem;
namespace threads = utils::threads;

// Numbers start at 0 and do not repeat, so numbered(257) ends at /p/f256 and holds 257 distinct
// paths.
std::vector<fs::path> numbered(std::size_t count, const std::string& prefix = "/p/f") {
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(prefix + std::to_string(i));
    return out;
}

// A path of exactly `bytes` bytes.
fs::path sized(std::size_t bytes, char fill = 'a') { return fs::path("/" + std::string(bytes - 1, fill)); }

// The limits are 256 paths and 262,144 bytes, and a batch that reaches a limit exactly still fits.
// Four paths of 65,536 bytes make 262,144; with one more byte in the last, three paths (196,608
// bytes) stay and the flag is set.
TEST(WorkspaceFileWatchMailboxTest, KeepsWhatFitsAndMarksTheRest) {
    struct Case {
        std::string name;
        std::vector<fs::path> pending;
        std::vector<fs::path> incoming;
        // Counts pending and incoming paths together: 250 old ones leave room for 6 of the 10 new
        // ones, which gives 256.
        std::size_t kept;
        bool overflowed;
    };
    const std::vector<Case> cases = {
        {"257 paths keep 256", {}, numbered(257), 256, true},
        {"256 paths fit", {}, numbered(256), 256, false},
        {"exactly the byte limit", {}, {sized(65'536), sized(65'536), sized(65'536), sized(65'536)}, 4, false},
        {"one byte more drops the last", {}, {sized(65'536), sized(65'536), sized(65'536), sized(65'537)}, 3, true},
        {"250 pending and 10 new keep 6", numbered(250, "/p/old"), numbered(10), 256, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = threads::channel<WorkspaceFileWatchMessage>(1);
        WorkspaceFileWatchMailbox mailbox(sender);
        if (!c.pending.empty()) mailbox.record(c.pending);
        mailbox.record(c.incoming);
        auto taken = mailbox.take_pending();
        EXPECT_EQ(taken.paths.size(), c.kept);
        EXPECT_EQ(taken.overflowed, c.overflowed);
        // The front shows that loss happens at the tail. With pending paths the front would be
        // /p/old0, so that case cannot be compared with the incoming batch.
        if (!c.incoming.empty() && c.pending.empty()) {
            EXPECT_EQ(taken.paths.front(), c.incoming.front());
        }
        // Taking empties the mailbox.
        auto again = mailbox.take_pending();
        // The second take checks the flag as well as the paths; a flag left set would report a
        // loss for a later batch that fitted.
        EXPECT_TRUE(again.paths.empty());
        EXPECT_FALSE(again.overflowed);
    }
}

TEST(WorkspaceFileWatchMailboxTest, OneWakeUpPerTakeAndNoneOnceStopped) {
    // Room for four messages matters: an empty channel after one receive then means that the
    // mailbox held back further wake-ups, not that the channel was full.
    auto [sender, receiver] = threads::channel<WorkspaceFileWatchMessage>(4);
    WorkspaceFileWatchMailbox mailbox(sender);
    mailbox.record({"/p/a"});
    mailbox.record({"/p/a"});
    // An empty batch can still carry a loss: it adds no path and sets the flag that the next take
    // returns.
    mailbox.record({}, true);
    auto [first, message] = receiver.try_recv();
    EXPECT_EQ(first, threads::RecvStatus::Received);
    EXPECT_EQ(receiver.try_recv().first, threads::RecvStatus::Empty);
    auto taken = mailbox.take_pending();
    // Duplicates stay in the mailbox; a loss reported by the source marks the overflow.
    EXPECT_EQ(taken.paths, (std::vector<fs::path>{"/p/a", "/p/a"}));
    EXPECT_TRUE(taken.overflowed);
    mailbox.record({"/p/b"});
    EXPECT_EQ(receiver.try_recv().first, threads::RecvStatus::Received);
    // This take must come before the stop. With /p/b still pending, the record of /p/c would send
    // no wake-up even in a running mailbox, and the last check would prove nothing.
    mailbox.take_pending();
    mailbox.stop();
    mailbox.record({"/p/c"});
    EXPECT_EQ(receiver.try_recv().first, threads::RecvStatus::Empty);
}

// A directory is its own watch root, whereas the file target below is watched through its parent
// folder.
WorkspaceFileWatchTarget directory_target(fs::path path, std::string label, bool absolute) {
    WorkspaceFileWatchTarget t;
    t.kind = WorkspaceFileWatchTargetKind::Directory;
    t.path = path;
    t.watch_root = path;
    t.label = std::move(label);
    t.project_root = fs::path("/p");
    t.path_was_absolute = absolute;
    return t;
}

WorkspaceFileWatchTarget file_target() {
    WorkspaceFileWatchTarget t;
    t.kind = WorkspaceFileWatchTargetKind::File;
    t.path = "/p/src/main.cpp";
    t.watch_root = "/p/src";
    t.label = "src/main.cpp";
    t.project_root = fs::path("/p");
    return t;
}

TEST(WorkspaceFileWatchTargetTest, ChangedPathsForThePayload) {
    struct Case {
        std::string name;
        WorkspaceFileWatchTarget target;
        std::vector<fs::path> changed;
        bool overflowed;
        // An empty list has two meanings, told apart by the truncated flag: when true, the changes
        // are not named and everything must be reloaded; when false, no change concerned the
        // target.
        std::vector<std::string> paths;
        bool truncated;
    };
    const auto relative = directory_target("/p/src", "src", false);
    const auto absolute = directory_target("/p/src", "/p/src", true);
    const auto root = directory_target("/p", ".", false);
    // In the case with five paths, a.txt yields one label despite its repeat, /p/other/b.txt lies
    // outside, and /p/srcx shares the text /p/src without lying beneath it. An empty change list
    // differs from a list with nothing inside: it sends the target's own label.
    const std::vector<Case> cases = {
        {"overflowed directory reloads everything", relative, {"/p/src/a"}, true, {}, true},
        {"overflowed file sends its label", file_target(), {"/p/src/x"}, true, {"src/main.cpp"}, false},
        {"file itself", file_target(), {"/p/src/main.cpp"}, false, {"src/main.cpp"}, false},
        {"sibling of the file", file_target(), {"/p/src/other.cpp"}, false, {"src/main.cpp"}, false},
        {"inside a subdirectory of the file's", file_target(), {"/p/src/sub/x.cpp"}, false, {}, false},
        {"file without changes", file_target(), {}, false, {"src/main.cpp"}, false},
        {"relative labels, each once, outside skipped",
         relative,
         {"/p/src/a.txt", "/p/other/b.txt", "/p/src/a.txt", "/p/src/d/e.txt", "/p/srcx"},
         false,
         {"src/a.txt", "src/d/e.txt"},
         false},
        {"the directory itself", relative, {"/p/src"}, false, {"src"}, false},
        {"the project root itself", root, {"/p"}, false, {"."}, false},
        {"absolute labels", absolute, {"/p/src/a.txt"}, false, {"/p/src/a.txt"}, false},
        {"nothing inside", relative, {"/p/other"}, false, {}, false},
        {"no changes at all", relative, {}, false, {"src"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = changed_paths_for_payload(c.target, c.changed, c.overflowed);
        EXPECT_EQ(result.paths, c.paths);
        EXPECT_EQ(result.truncated, c.truncated);
    }
}

// Both limits, 128 labels and 65,536 bytes of labels, clear the list when exceeded instead of
// shortening it.
TEST(WorkspaceFileWatchTargetTest, PayloadLimits) {
    const auto target = directory_target("/p/src", "src", false);
    auto at_limit = changed_paths_for_payload(target, numbered(128, "/p/src/f"), false);
    EXPECT_EQ(at_limit.paths.size(), 128u);
    EXPECT_FALSE(at_limit.truncated);
    auto over = changed_paths_for_payload(target, numbered(129, "/p/src/f"), false);
    EXPECT_TRUE(over.paths.empty());
    EXPECT_TRUE(over.truncated);
    // Repeats do not count toward the limit.
    auto repeated = numbered(128, "/p/src/f");
    // The helper already made f0, so these 129 entries hold 128 distinct labels and stay within
    // the limit.
    repeated.push_back("/p/src/f0");
    EXPECT_EQ(changed_paths_for_payload(target, repeated, false).paths.size(), 128u);
    // Bytes: two labels of 32,768 bytes fit ("src/" counts), a third does not.
    const std::string name(32'768 - 4, 'n');
    auto bytes = changed_paths_for_payload(target, {"/p/src/" + name + "1", "/p/src/" + name + "2"}, false);
    EXPECT_TRUE(bytes.truncated) << "labels of 32,769 bytes each exceed 65,536 together";
    // Each label has 4 + 32,764 = 32,768 bytes, so both together reach 65,536 exactly. The second
    // name swaps one letter for x to keep the length but differ; equal names would collapse into
    // one label.
    auto fits = changed_paths_for_payload(target, {"/p/src/" + name, "/p/src/" + name.substr(1) + "x"}, false);
    EXPECT_EQ(fits.paths.size(), 2u);
}

TEST(WorkspaceFileWatchTargetTest, LabelsAndKinds) {
    EXPECT_EQ(normalized_path_display(""), ".");
    EXPECT_EQ(normalized_path_display("a\\b"), "a/b");
    EXPECT_EQ(normalized_watch_path_label("/p/a/b", fs::path("/p")), "a/b");
    // The trailing slash on the root must not matter, and the root itself becomes a dot, not an
    // empty label.
    EXPECT_EQ(normalized_watch_path_label("/p", fs::path("/p/")), ".");
    EXPECT_EQ(normalized_watch_path_label("/q/a", fs::path("/p")), "/q/a");
    // The root is matched by whole path components: /pa begins with the text /p but lies outside
    // it, so the full path stays.
    EXPECT_EQ(normalized_watch_path_label("/pa/b", fs::path("/p")), "/pa/b");
    EXPECT_EQ(parse_target_kind("file"), WorkspaceFileWatchTargetKind::File);
    EXPECT_EQ(parse_target_kind("directory"), WorkspaceFileWatchTargetKind::Directory);
    EXPECT_EQ(parse_target_kind("File"), std::nullopt);
    EXPECT_EQ(canonical_project_root(std::nullopt), std::nullopt);
    // A folder that does not exist gives the same empty result as no root at all, not an
    // exception.
    EXPECT_EQ(canonical_project_root(std::string("/no/such/dir/anywhere")), std::nullopt);
}

} // namespace
} // namespace tovalo::commands::filesystem::runtime::file_watcher
