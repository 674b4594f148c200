/*
 * Checks the per-session folder for pasted files: how it is derived from a session id, which paths
 * count as inside it, and how attachments stored there get generic names. The folder comes from
 * the application handle, either passed in or taken from the global one, which the fixture clears
 * after each test.
 */
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"

#include "platform/shell/app_handle.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::presentation::content::files::path_resolver {
namespace {

using contracts::ChatTimelineAttachment;
using contracts::ChatTimelineAttachmentKind;
using contracts::ChatTimelineAttachmentSource;
using Place = SessionStorage::Place;

class SessionStorageTest : public ::testing::Test {
protected:
    // The global handle outlives a test, and the first test expects to start without one.
    void TearDown() override { platform::shell::reset_global_app_handle_for_tests(); }
    testing::TempDir dir_;
    // Must follow dir_: members initialise in declaration order and this initialiser reads
    // dir_.path().
    std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
};

TEST_F(SessionStorageTest, FolderOfTheBaseSessionFromTheRunningProgram) {
    EXPECT_FALSE(SessionStorage::of_session("s1"));  // no application handle yet
    ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
    const auto storage = SessionStorage::of_session("abc::skills-agent::worker");
    ASSERT_TRUE(storage);
    // Everything from the first :: on is dropped, so a sub-agent's id leads to the folder of its
    // base session, abc.
    EXPECT_EQ(storage->folder(), app_->directories().local_data / "pasted-images" / "abc");
}

TEST_F(SessionStorageTest, PlaceIsInsideOnlyBelowTheFolder) {
    const auto storage = SessionStorage::of_session(app_.get(), "abc");
    ASSERT_TRUE(storage);
    const std::string folder = storage->folder().string();
    const std::string sibling = (storage->folder().parent_path() / "abcd").string();
    // Inside means an absolute path strictly below the folder. The folder itself does not count,
    // nor does a sibling that shares its prefix, such as abcd. Any .. here gives Elsewhere, even
    // in /../abc/img.png, which would lead back inside. Outer blanks and doubled slashes do no
    // harm.
    const std::pair<std::string, Place> cases[] = {
        {folder + "/img.png", Place::Inside},
        {"  " + folder + "/deep/er/clip.mp4 ", Place::Inside},
        {folder + "//x.png", Place::Inside},
        {folder, Place::Elsewhere},
        {folder + "/", Place::Elsewhere},
        {folder + "/.", Place::Elsewhere},
        {"pasted-images/abc/img.png", Place::Elsewhere},
        {folder + "/../abc/img.png", Place::Elsewhere},
        {folder + "/x/../../abcd/img.png", Place::Elsewhere},
        {sibling + "/img.png", Place::Elsewhere},
        {folder + "x/img.png", Place::Elsewhere},
        {"/elsewhere/img.png", Place::Elsewhere},
        {"", Place::Elsewhere},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(storage->place(path), expected) << path;
}

TEST_F(SessionStorageTest, NamesPastedAttachmentsByKind) {
    const auto storage = SessionStorage::of_session(app_.get(), "abc");
    ASSERT_TRUE(storage);
    const std::string folder = storage->folder().string();
    // The kind picks the new name, so the PDF without a media type still becomes a pasted file.
    // The last entry has another source and lies outside the folder.
    std::vector<ChatTimelineAttachment> attachments{
        {folder + "/a.png", "a.png", "image/png", std::nullopt, ChatTimelineAttachmentKind::Image,
         ChatTimelineAttachmentSource::Pasted},
        {folder + "/b.mp4", "b.mp4", "video/mp4", std::nullopt, ChatTimelineAttachmentKind::Video,
         ChatTimelineAttachmentSource::Pasted},
        {folder + "/c.pdf", "c.pdf", std::nullopt, std::nullopt, ChatTimelineAttachmentKind::File,
         ChatTimelineAttachmentSource::Pasted},
        {"/tmp/d.mp4", "d.mp4", "video/mp4", std::nullopt, ChatTimelineAttachmentKind::Video,
         ChatTimelineAttachmentSource::File},
    };
    // Names change in place and the order is kept, so the checks below can go by index.
    storage->name_pasted_attachments(attachments);
    EXPECT_EQ(attachments[0].name, "Pasted image");
    EXPECT_EQ(attachments[1].name, "Pasted video");
    EXPECT_EQ(attachments[2].name, "Pasted file");
    EXPECT_EQ(attachments[3].name, "d.mp4");
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::path_resolver
