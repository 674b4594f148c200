// The action of an activity row in its two forms.
#include "chat/presentation/timeline/actions.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::presentation::timeline::actions {
namespace {

// Checks the JSON written for the two forms of an action, opening a file and showing a patch, and
// that copying an action gives an independent value. Small builders fill the fields that rarely
// vary, and expect_written holds both writers, text and value tree, against one expected string.
presentation::models::blocks::ChatPresentationFileReference file_ref(std::string path, std::string name) {
    return {std::move(path), std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

using models::blocks::ChatPresentationFileReference;
using platform::json::Json;

// The text is compared exactly, so key order and left-out keys count. Parsing that same text and
// comparing it with the value tree keeps the two writers from drifting apart.
void expect_written(const ChatPresentationAction& action, std::string_view expected) {
    const std::string text = to_json_text(action);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(to_json_value(action), Json::parse(text));
}

contracts::ChatFileChange change(contracts::ChatFileChangeKind kind) {
    return {"src/a.rs", std::move(kind), "@@ -1 +1 @@", std::nullopt};
}

TEST(ChatPresentationActionWriters, OpenFile) {
    expect_written({file_ref("src/a.rs", "a.rs")}, R"({"type":"open-file","path":"src/a.rs","name":"a.rs"})");
    expect_written({ChatPresentationFileReference{"src/a.rs", "a.rs", std::nullopt, 3, std::nullopt, 9, std::nullopt}},
                   R"({"type":"open-file","path":"src/a.rs","name":"a.rs","lineNumber":3,"endLineNumber":9})");
    expect_written({ChatPresentationFileReference{"src/a.rs", "a.rs", "src/", 3, 4, 9, 10}},
                   R"({"type":"open-file","path":"src/a.rs","name":"a.rs","displayFolder":"src/","lineNumber":3,)"
                   R"("columnNumber":4,"endLineNumber":9,"endColumnNumber":10})");
}

TEST(ChatPresentationActionWriters, ShowPatch) {
    using Kind = contracts::ChatFileChangeKind;
    // Counts of zero are still written; only unset optionals disappear.
    expect_written({ChatPresentationPatchAction{change({Kind::Type::Update, std::nullopt}), "a.rs", 0, 0, std::nullopt, std::nullopt}},
                   R"({"type":"show-patch","fileChange":{"path":"src/a.rs","kind":{"type":"update"},"diff":"@@ -1 +1 @@"},)"
                   R"("fileName":"a.rs","additions":0,"deletions":0})");
    // The move target belongs to the kind, so movePath is nested there, while fileName is whatever
    // the action was given.
    auto moved = change({Kind::Type::Update, "src/b.rs"});
    moved.initial_modified_line_number = 4;
    expect_written({ChatPresentationPatchAction{moved, "b.rs", 2, 1, "call_9", contracts::ChatPatchStatus::InProgress}},
                   R"({"type":"show-patch","fileChange":{"path":"src/a.rs","kind":{"type":"update","movePath":"src/b.rs"},)"
                   R"("diff":"@@ -1 +1 @@","initialModifiedLineNumber":4},"fileName":"b.rs","additions":2,"deletions":1,)"
                   R"("patchCallId":"call_9","patchStatus":"in-progress"})");
    // A status without a call id: patchStatus must not depend on patchCallId.
    expect_written({ChatPresentationPatchAction{change({Kind::Type::Add, std::nullopt}), "a.rs", 1, 0, std::nullopt,
                                                contracts::ChatPatchStatus::Declined}},
                   R"({"type":"show-patch","fileChange":{"path":"src/a.rs","kind":{"type":"add"},"diff":"@@ -1 +1 @@"},)"
                   R"("fileName":"a.rs","additions":1,"deletions":0,"patchStatus":"declined"})");
}

TEST(ChatPresentationActionWriters, CopiesAreIndependent) {
    ChatPresentationAction original{file_ref("a", "a")};
    auto copy = original;
    // Changes the copy alone. If both shared storage, the original would read "b" below.
    std::get<ChatPresentationFileReference>(copy.value).path = "b";
    EXPECT_EQ(std::get<ChatPresentationFileReference>(original.value).path, "a");
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::actions
