// Publishing a draft as a folder's current revision, stopped after each of
// its steps as a crash would leave it, then settled: the folder always ends
// at the old or the new revision, never a mix, and holds no leftovers.
#include "services/agent_tools/worker_core/saved/publication.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace tovalo::services::agent_tools::worker_core::saved::publication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with its expected content.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk for the next line to read.
void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// Stops the operation after the step named `at`, and records every step.
class Steps {
public:
    explicit Steps(std::string at = {}) : at_(std::move(at)) {
        // The hook is called with each step's name and returns whether to go on. A step is
        // recorded before it is compared, so the one that stops the operation is in `seen` as
        // well. The hook holds `this`, so the object must stay where it is while installed.
        set_step_hook_for_tests([this](std::string_view step) {
            seen.emplace_back(step);
            return step != at_;
        });
    }
    // There is a single hook, and it is removed with the object. Tests keep a `Steps` in a block
    // of its own so that the calls after the block run to their end.
    ~Steps() { set_step_hook_for_tests(nullptr); }
    std::vector<std::string> seen;

private:
    std::string at_;
};

class Publication : public ::testing::Test {
protected:
    // Also called by hand from the crash test, after `folder_` has been pointed at a new
    // directory, so it must write only through `folder_`.
    void SetUp() override {
        write(folder_ / "video-old.mp4", "old revision");
        write(folder_ / "metadata.json", json{{"v", 1}}.dump(2));
        write(folder_ / "draft.mp4", "new revision");
    }
    // The old revision, or the new one under its new name; nothing else.
    void expect_settled_at(bool new_revision) {
        // Parsing throws on a half-written file, so torn metadata fails the test just as a wrong
        // value does.
        const json metadata = json::parse(read(folder_ / "metadata.json"));
        if (new_revision) {
            EXPECT_EQ(metadata, (json{{"v", 2}}));
            EXPECT_EQ(read(folder_ / "video-new.mp4"), "new revision");
        } else {
            EXPECT_EQ(metadata, (json{{"v", 1}}));
            EXPECT_EQ(read(folder_ / "video-old.mp4"), "old revision");
            EXPECT_FALSE(fs::exists(folder_ / "video-new.mp4"));
        }
        // The draft, the record and the three temporary names must be gone in both outcomes. For
        // the old revision this means that the draft is discarded, not kept for another try.
        for (const char* gone : {"draft.mp4", "commit.json", "draft.mp4.tmp", "commit.json.tmp", "metadata.json.tmp"}) {
            EXPECT_FALSE(fs::exists(folder_ / gone)) << gone;
        }
    }
    // Declared before `folder_`, which is initialised from it.
    testing::TempDir dir_;
    fs::path folder_ = dir_.path();
};

TEST_F(Publication, APublicationCompletes) {
    ASSERT_TRUE(publish(folder_, "draft.mp4", "video-new.mp4", {{"v", 2}}));
    expect_settled_at(true);
    // Settling a finished publication succeeds and changes nothing, so a caller may settle without
    // knowing whether there was a crash.
    EXPECT_TRUE(settle(folder_, "draft.mp4", "video-new.mp4"));
    expect_settled_at(true);
}

TEST_F(Publication, EveryCrashPointSettlesToOneRevision) {
    std::vector<std::string> steps;
    {
        // A run without a stopping point collects the step names, which then serve as the crash
        // points.
        Steps all;
        ASSERT_TRUE(publish(folder_, "draft.mp4", "video-new.mp4", {{"v", 2}}));
        steps = all.seen;
    }
    // The exact list is checked because the index limits below, 2 and 3, rest on this order.
    ASSERT_EQ(steps, (std::vector<std::string>{"publish:write record", "publish:place record", "publish:rename",
                                               "finish:write metadata", "finish:place metadata"}));
    // Five crash points times four ways for the first settle to go makes 20 cases.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // A crash during the settle that repairs it is repaired by the next.
        for (const std::string& settle_crash : std::vector<std::string>{"", "finish:write metadata", "finish:place metadata", "settle:record"}) {
            SCOPED_TRACE(steps[i] + " then " + settle_crash);
            // Each case gets its own directory, so nothing left by one crash can help or hurt the
            // next.
            testing::TempDir dir;
            folder_ = dir.path();
            SetUp();
            {
                Steps crash(steps[i]);
                // Past the rename the revision is current: the rest is repaired later.
                EXPECT_EQ(publish(folder_, "draft.mp4", "video-new.mp4", {{"v", 2}}).has_value(), i >= 3);
            }
            // The rename decides the outcome. Stopped at index 1, `publish:place record`, the
            // folder settles to the old revision; stopped at index 2, `publish:rename`, it settles
            // to the new one, although `publish` reported a failure. From index 3 on, `publish`
            // reports success and only the metadata is left to repair.
            const bool renamed = i >= 2;
            // The caller knows the old published name only; the record names the new one.
            if (!settle_crash.empty()) {
                // The result is dropped because not every case gets to this step. After a crash at
                // index 0, for example, no record is in place, so there is no metadata to finish.
                Steps crash(settle_crash);
                (void)settle(folder_, "draft.mp4", "video-old.mp4");
            }
            // The hook is gone by now, so this settle runs through and has to repair what both
            // crashes left.
            auto settled = settle(folder_, "draft.mp4", "video-old.mp4");
            ASSERT_TRUE(settled) << settled.error().to_string();
            expect_settled_at(renamed);
        }
    }
}

TEST_F(Publication, AMissingDraftWritesNothing) {
    fs::remove(folder_ / "draft.mp4");
    EXPECT_FALSE(publish(folder_, "draft.mp4", "video-new.mp4", {{"v", 2}}));
    EXPECT_FALSE(fs::exists(folder_ / "commit.json"));
    EXPECT_FALSE(fs::exists(folder_ / "commit.json.tmp"));
    auto recorded = recorded_file(folder_);
    ASSERT_TRUE(recorded);
    // No record is a success with an empty value. It differs from a record that cannot be read,
    // which is an error.
    EXPECT_EQ(*recorded, std::nullopt);
}

TEST_F(Publication, APublishedFileChangedAfterTheCrashIsNotDescribed) {
    {
        // Leaves the file under its new name with the record in place, but with the metadata still
        // describing the old revision.
        Steps crash("publish:rename");
        EXPECT_FALSE(publish(folder_, "draft.mp4", "video-new.mp4", {{"v", 2}}));
    }
    auto recorded = recorded_file(folder_);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, "video-new.mp4");
    // The content no longer matches the digest in the record, so the recorded metadata would
    // describe a file that is not there any more.
    write(folder_ / "video-new.mp4", "edited since");
    // The mismatch is not an error: settling succeeds, leaves the old metadata and removes the
    // record, so the next settle does not meet it again.
    ASSERT_TRUE(settle(folder_, "draft.mp4", "video-new.mp4"));
    EXPECT_EQ(json::parse(read(folder_ / "metadata.json")), (json{{"v", 1}}));
    EXPECT_FALSE(fs::exists(folder_ / "commit.json"));
}

TEST_F(Publication, TheRecordIsExactlyItsFourMembers) {
    {
        // Stops with the record in place and not yet used up, the state in which it can be read
        // from disk.
        Steps crash("publish:place record");
        EXPECT_FALSE(publish(folder_, "draft.mp4", "video-new.mp4", {{"z", 1}, {"a", 2}}));
    }
    const std::string text = read(folder_ / "commit.json");
    const json record = json::parse(text);
    // The order is checked in the text because `nlohmann::json` sorts its keys, so the parsed
    // value no longer shows how they were written.
    EXPECT_LT(text.find("fileSha256"), text.find("draftFile"));
    EXPECT_LT(text.find("draftFile"), text.find("fileName"));
    EXPECT_LT(text.find("fileName"), text.find("metadata"));
    // Belongs to the draft's text in SetUp: changing that text changes this digest.
    EXPECT_EQ(record["fileSha256"], "83e91e5a2cc2cf107b1082be42d4317f726acdc4621f9ce1ca24bd23b9512514");
    EXPECT_EQ(record["draftFile"], "draft.mp4");
    EXPECT_EQ(record["metadata"], (json{{"z", 1}, {"a", 2}}));

    // The first entries break the shape: a member too many, one missing, one given twice, a digest
    // that is not a string, and no JSON at all. The doubled `fileName` has to be caught while
    // parsing, since a plain parse into `json` would keep just one of the two.
    const std::vector<std::string> unreadable = {
        R"({"fileSha256": "a", "draftFile": "draft.mp4", "fileName": "v.mp4", "metadata": {}, "extra": 1})",
        R"({"fileSha256": "a", "draftFile": "draft.mp4", "fileName": "v.mp4"})",
        R"({"fileSha256": "a", "draftFile": "draft.mp4", "fileName": "v.mp4", "fileName": "w.mp4", "metadata": 1})",
        R"({"fileSha256": 1, "draftFile": "draft.mp4", "fileName": "v.mp4", "metadata": 1})",
        "not json",
        // A record names files of its own folder only.
        R"({"fileSha256": "a", "draftFile": "draft.mp4", "fileName": "../v.mp4", "metadata": {}})",
        R"({"fileSha256": "a", "draftFile": "../draft.mp4", "fileName": "v.mp4", "metadata": {}})",
        R"({"fileSha256": "a", "draftFile": "draft.mp4", "fileName": "/dev/zero", "metadata": {}})",
        R"({"fileSha256": "a", "draftFile": "draft.mp4", "fileName": "..", "metadata": {}})",
        R"({"fileSha256": "a", "draftFile": "", "fileName": "v.mp4", "metadata": {}})",
    };
    for (const std::string& bad : unreadable) {
        SCOPED_TRACE(bad);
        write(folder_ / "commit.json", bad);
        // Both readers must refuse the record. Taking it for a missing one would let settling go
        // on as if no publication had been under way.
        EXPECT_FALSE(settle(folder_, "draft.mp4", "v.mp4"));
        EXPECT_FALSE(recorded_file(folder_));
    }
}

TEST_F(Publication, SettleClearsLeftoversWithoutARecord) {
    write(folder_ / "metadata.json.tmp", "half");
    write(folder_ / "draft.mp4.tmp", "half");
    // Without a record there is no publication to finish, so the half-written files and the draft
    // are removed and the old revision stays.
    ASSERT_TRUE(settle(folder_, "draft.mp4", "video-old.mp4"));
    expect_settled_at(false);
}

TEST_F(Publication, ReplaceFileIsAtomic) {
    ASSERT_TRUE(replace_file(folder_ / "draft.mp4", "rewritten"));
    EXPECT_EQ(read(folder_ / "draft.mp4"), "rewritten");
    EXPECT_FALSE(fs::exists(folder_ / "draft.mp4.tmp"));
    // A target that cannot be replaced keeps its content and leaves no temporary file.
    fs::create_directories(folder_ / "busy" / "inner");
    // A file cannot be renamed over a directory that has entries, so the replacement fails at its
    // last step, after the content has been prepared.
    EXPECT_FALSE(replace_file(folder_ / "busy", "x"));
    EXPECT_TRUE(fs::is_directory(folder_ / "busy" / "inner"));
    EXPECT_FALSE(fs::exists(folder_ / "busy.tmp"));
    auto digest = file_sha256(folder_ / "draft.mp4");
    ASSERT_TRUE(digest);
    // Belongs to the text `rewritten` from the start of this test, so it also shows that the
    // digest is taken from the replaced content.
    EXPECT_EQ(*digest, "04d96d8a91ea74aa0ec9adb2f390d4f025b3a4517bae57226f0903962de682b0");
}

} // namespace
} // namespace tovalo::services::agent_tools::worker_core::saved::publication
