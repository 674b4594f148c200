/*
 * Checks how a session id is turned into a single folder name, with a fixed name for ids that keep
 * no letter or digit, and where that folder lies.
 */
#include "commands/media/images/pasted_files.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::images {
namespace {

TEST(PastedFilesDir, SafeFolderNamePerBaseSession) {
    const std::pair<std::string, std::string> cases[] = {
        {"session-42", "session-42"},
        {"a/b\\c", "a_b_c"},
        {"..", "unknown-session"},
        {"", "unknown-session"},
        {"___", "unknown-session"},
        {"é-x", "_-x"},  // one "_" per character, not per byte
        {std::string("a\xff" "b"), "a_b"},
        {"Ab9 Z", "Ab9_Z"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(safe_session_folder_name(id), name) << id;
    // The slash in "s/1" is replaced before the path is joined, so no nested folder appears.
    EXPECT_EQ(session_pasted_files_dir("/data/app", "s/1"), std::filesystem::path("/data/app/pasted-images/s_1"));
}

} // namespace
} // namespace tovalo::commands::media::images
