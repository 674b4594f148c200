// End-to-end cases: timeline entries shaped like what the Codex and Claude
// history readers hand over, through the whole pipeline into saved-history
// rows, each compared with rows written by hand.
#include "chat/presentation/models/builders/build_chat_presentation.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include "chat/presentation/support/timeline_entry_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::builders {
namespace {

namespace fixture = testing::presentation::fixture;

// The folder comes from the compiled-in path of this source file, so the working directory of the
// test run does not matter, but the sources have to be present when the test runs.
std::filesystem::path fixture_folder() { return std::filesystem::path(__FILE__).parent_path() / "fixtures"; }

// Takes the fixture's entries through build_chat_presentation and into_timeline_blocks and writes
// each row as JSON text. Comparing text rather than values means that member order and left-out
// members count too.
std::vector<std::string> rows_of(const fixture::TimelineFixture& f) {
    auto presentation = build_chat_presentation(f.entries, f.project_directory);
    std::vector<std::string> rows;
    for (const auto& row : std::move(presentation).into_timeline_blocks(std::nullopt)) {
        rows.push_back(timeline_blocks::to_json_text(row));
    }
    return rows;
}

class PresentationFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(PresentationFixture, YieldsExactlyItsRows) {
    const auto f = fixture::read_timeline_fixture_file((fixture_folder() / GetParam()).string());
    const auto rows = rows_of(f);
    // This has to be an ASSERT: the loop below indexes f.rows by the number of built rows and
    // would read past its end if fewer were expected.
    ASSERT_EQ(rows.size(), f.rows.size()) << ::testing::PrintToString(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], f.rows[i]) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(Histories, PresentationFixture,
                         ::testing::Values("codex_command_and_patch.json", "claude_tools.json", "messages.json"),
                         [](const auto& info) {
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter name. The stem drops the extension, so messages.json runs
                             // as "messages", and a further dot in a stem would become an
                             // underscore.
                             std::string name = std::filesystem::path(info.param).stem().string();
                             for (auto& c : name) {
                                 if (c == '.') c = '_';
                             }
                             return name;
                         });

TEST(PresentationFixtureFormat, EveryFixtureIsListedAndUnknownMembersFail) {
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::directory_iterator(fixture_folder())) {
        files.push_back(file.path().filename().string());
    }
    // directory_iterator gives files in no specified order, so they are sorted before they are
    // compared with the sorted list.
    std::sort(files.begin(), files.end());
    // A file put into the folder but not into the Values list above would never run. This list
    // fails then, and both lists have to be extended together.
    EXPECT_EQ(files, (std::vector<std::string>{"claude_tools.json", "codex_command_and_patch.json", "messages.json"}));
    // A misspelt member must throw, because a reader that ignored "tilte" would let a fixture pass
    // without testing what it seems to say.
    EXPECT_THROW(fixture::read_timeline_fixture(R"({"entries":[{"kind":"activity","id":"a","tilte":"x"}],"rows":[]})"),
                 std::runtime_error);
    EXPECT_THROW(fixture::read_timeline_fixture(R"({"entries":[{"kind":"note","id":"a"}],"rows":[]})"),
                 std::runtime_error);
}

} // namespace
} // namespace tovalo::chat::presentation::models::builders
