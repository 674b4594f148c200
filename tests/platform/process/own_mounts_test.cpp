// A confined child given mounts of its own: what its ruleset does not grant
// is absent to it, existing or not, and what it grants is there, read-only.
#include "platform/process/child.hpp"
#include "platform/process/landlock.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovalo::platform::process {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class OwnMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (landlock_abi() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
        ASSERT_TRUE(mount_namespace_offered()) << "user namespaces work on the machines the tests run on";
        root_ = fs::canonical(dir_.path());
        granted_ = root_ / "granted";
        write_text(granted_ / "file", "granted\n");
        write_text(root_ / "outside" / "key", "canary\n");
        fs::create_symlink(root_ / "outside" / "key", granted_ / "to-key");
        fs::create_symlink(root_ / "outside" / "missing", granted_ / "to-missing");
    }

    // `program` confined to the system's programs and libraries and the
    // granted folder (and `also`), with mounts of its own or Landlock alone.
    Command confined(std::vector<std::string> args, bool own_mounts, std::optional<int> start_fd = std::nullopt,
                     std::optional<fs::path> also = std::nullopt) {
        auto ruleset = LandlockRuleset::create();
        EXPECT_TRUE(ruleset);
        for (const char* system : {"/usr", "/lib", "/lib64", "/etc/ld.so.cache"})
            EXPECT_TRUE((*ruleset)->allow(system, kLandlockRead | kLandlockExecute));
        EXPECT_TRUE((*ruleset)->allow("/dev/null", kLandlockRead | kLandlockWrite));
        EXPECT_TRUE((*ruleset)->allow_folder_through_no_link(granted_, kLandlockRead));
        if (also) EXPECT_TRUE((*ruleset)->allow(*also, kLandlockRead));
        Command command(args.front());
        command.args(std::vector<std::string>(args.begin() + 1, args.end()));
        if (start_fd) command.current_dir_of(*start_fd);
        command.confine(std::make_shared<const ChildConfinement>(std::move(*ruleset), std::string(), own_mounts));
        return command;
    }
    Output run_confined(std::vector<std::string> args, bool own_mounts, std::optional<int> start_fd = std::nullopt) {
        auto ran = run(confined(std::move(args), own_mounts, start_fd), std::chrono::seconds(60));
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().detail());
        return ran ? *ran : Output{};
    }

    tovalo::testing::TempDir dir_;
    fs::path root_;
    fs::path granted_;
};

TEST_F(OwnMounts, AnUngrantedPlaceIsAbsentWhetherOrNotItExists) {
    const std::string absent = "No such file or directory";
    const struct {
        std::string name;
        fs::path path;
        std::string out;       // what cat prints
        std::string own;       // in its error, with mounts of its own
        std::string landlock;  // in its error, under Landlock alone
    } cases[] = {
        {"a granted file", granted_ / "file", "granted\n", "", ""},
        {"an outside file", root_ / "outside" / "key", "", absent, "Permission denied"},
        {"an outside file that is missing", root_ / "outside" / "missing", "", absent, absent},
        {"a granted link to an outside file", granted_ / "to-key", "", absent, "Permission denied"},
        {"a granted link to a missing file", granted_ / "to-missing", "", absent, absent},
    };
    for (const bool own_mounts : {true, false}) {
        for (const auto& each : cases) {
            const auto ran = run_confined({"/usr/bin/cat", each.path.string()}, own_mounts);
            const std::string& wanted = own_mounts ? each.own : each.landlock;
            const std::string label = each.name + (own_mounts ? " (own mounts)" : " (Landlock alone)");
            EXPECT_EQ(ran.stdout_bytes, each.out) << label;
            if (wanted.empty())
                EXPECT_EQ(ran.stderr_bytes, "") << label;
            else
                EXPECT_NE(ran.stderr_bytes.find(wanted), std::string::npos) << label << ": " << ran.stderr_bytes;
        }
    }
}

TEST_F(OwnMounts, AGrantedFolderIsReadOnlyAndEnteredByItsDescriptor) {
    const auto written = run_confined({"/usr/bin/touch", (granted_ / "new").string()}, true);
    EXPECT_NE(written.stderr_bytes.find("Read-only file system"), std::string::npos) << written.stderr_bytes;
    EXPECT_FALSE(fs::exists(granted_ / "new"));

    const int fd = ::open(granted_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto ran = run_confined({"/usr/bin/cat", "file"}, true, fd);
    ::close(fd);
    EXPECT_EQ(ran.stdout_bytes, "granted\n") << ran.stderr_bytes;
}

// The namespace of a set of places is made once and joined by every child
// of the same places; other places have their own, and a granted folder
// removed and made again is shown as it is now.
TEST_F(OwnMounts, ChildrenOfTheSamePlacesJoinOneKeptNamespace) {
    std::vector<Child> running;
    const auto namespace_of = [&](std::optional<fs::path> also) {
        auto command = confined({"/usr/bin/sleep", "30"}, true, std::nullopt, std::move(also));
        command.kill_on_drop(true);
        auto child = Child::spawn(command);
        EXPECT_TRUE(child) << (child ? "" : child.error().detail());
        if (!child) return std::string();
        // Started: past its exec, in the namespace it runs in.
        std::error_code ec;
        const auto ns = fs::read_symlink("/proc/" + std::to_string(child->id()) + "/ns/mnt", ec).string();
        running.push_back(std::move(*child));
        return ns;
    };
    std::error_code ec;
    const std::string ours = fs::read_symlink("/proc/self/ns/mnt", ec).string();
    const std::string first = namespace_of(std::nullopt);
    EXPECT_NE(first, ours);
    EXPECT_EQ(namespace_of(std::nullopt), first);
    EXPECT_NE(namespace_of(root_ / "outside"), first);

    fs::remove_all(granted_);
    write_text(granted_ / "file", "made again\n");
    const auto ran = run_confined({"/usr/bin/cat", (granted_ / "file").string()}, true);
    EXPECT_EQ(ran.stdout_bytes, "made again\n") << ran.stderr_bytes;
}

} // namespace
} // namespace tovalo::platform::process
