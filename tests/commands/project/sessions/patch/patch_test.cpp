// Reading a session patch from JSON, with the reader's texts, and applying
// its fields to a session in memory.
#include "commands/project/sessions/patch/patch_models.hpp"
#include "commands/project/sessions/patch/session_patch.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::project::sessions::patch {
namespace {

using nlohmann::json;
using patch_models::PatchMissing;
using patch_models::PatchNull;
using patch_models::read_session_update_patch;
using patch_models::SessionChatSettingsUpdate;

// Folds both outcomes into one text, so a table row can hold the expected refusal alone. An input
// that is read by mistake yields "(read)", which matches no row and shows up as a plain mismatch.
std::string read_error(const json& value) {
    auto got = read_session_update_patch(value);
    return got ? "(read)" : got.error().detail();
}

TEST(SessionUpdatePatchReading, ReadsEveryFormAndFieldState) {
    // An empty object is a valid patch, and a null chatSettings gives the same patch as leaving
    // the key out. For chatSettings, null is therefore not a request to clear.
    EXPECT_EQ(read_session_update_patch(json::object()), SessionUpdatePatch{});
    EXPECT_EQ(read_session_update_patch(json{{"chatSettings", nullptr}}), SessionUpdatePatch{});
    // For the other fields null is a state of its own: it reads as PatchNull, apart from
    // PatchMissing. Reading neither trims nor drops text, so "" and " p " arrive as they were
    // sent.
    EXPECT_EQ(read_session_update_patch(json{{"name", ""}, {"projectDirectory", nullptr}, {"videoAnalysisPrompt", " p "}}),
              (SessionUpdatePatch{std::string(), PatchNull{}, std::string(" p "), std::nullopt}));
    // The array form fills the fields by position, and a short array leaves the rest missing:
    // ["n"] gives only the name.
    EXPECT_EQ(read_session_update_patch(json::array({"n"})),
              (SessionUpdatePatch{std::string("n"), PatchMissing{}, PatchMissing{}, std::nullopt}));
    // Within chatSettings only expectedRevision must be given, and the reader takes a negative one
    // such as -3. Judging the revision is left to a later step.
    EXPECT_EQ(read_session_update_patch(json{{"chatSettings", {{"expectedRevision", -3}}}}),
              (SessionUpdatePatch{{}, {}, {}, SessionChatSettingsUpdate{std::nullopt, std::nullopt, std::nullopt, -3}}));
    // In the settings array null becomes an absent value while "" stays an empty string, so the
    // two remain distinguishable.
    EXPECT_EQ(read_session_update_patch(json{{"chatSettings", json::array({"m", nullptr, "", 4})}}),
              (SessionUpdatePatch{{}, {}, {}, SessionChatSettingsUpdate{"m", std::nullopt, "", 4}}));
}

TEST(SessionUpdatePatchReading, RefusesWithTheReadersTexts) {
    const std::string keys = "expected one of `name`, `projectDirectory`, `videoAnalysisPrompt`, `chatSettings`";
    const std::string settings_keys = "expected one of `model`, `reasoningEffort`, `accessMode`, `expectedRevision`";
    // Keys match by exact case, so "Name" is unknown. A fifth element is refused in both array
    // forms, but only the settings array must be complete: two elements fail there, while the
    // outer array may stop after one.
    const std::pair<json, std::string> cases[] = {
        {json{{"Name", "x"}}, "unknown field `Name`, " + keys},
        {json{{"other", 1}}, "unknown field `other`, " + keys},
        {json{{"name", 5}}, "invalid type: integer `5`, expected a string"},
        {json{{"projectDirectory", true}}, "invalid type: boolean `true`, expected a string"},
        {json::array({"a", "b", "c", nullptr, "e"}), "invalid length 5, expected fewer elements in array"},
        {json("text"), "invalid type: string \"text\", expected struct SessionUpdatePatch"},
        {json{{"chatSettings", 3}}, "invalid type: integer `3`, expected struct SessionChatSettingsUpdate"},
        {json{{"chatSettings", {{"model", "m"}}}}, "missing field `expectedRevision`"},
        {json{{"chatSettings", {{"expectedRevision", 1}, {"Model", "m"}}}}, "unknown field `Model`, " + settings_keys},
        {json{{"chatSettings", {{"expectedRevision", 1}, {"model", 2}}}}, "invalid type: integer `2`, expected a string"},
        {json{{"chatSettings", {{"expectedRevision", 1.5}}}}, "invalid type: floating point `1.5`, expected i64"},
        {json{{"chatSettings", json::array({"m", "e"})}},
         "invalid length 2, expected struct SessionChatSettingsUpdate with 4 elements"},
        {json{{"chatSettings", json::array({"m", "e", "a", 1, 2})}}, "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(read_error(value), text) << value.dump();
}

// The starting session for the apply tests. Its hash "h" and its times 5 and 6 are plain markers,
// so a recomputed hash or a fresh time stands out against them.
runtime::Session stored() {
    runtime::Session s;
    s.id = "s";
    s.name = "Old";
    s.title_source = runtime::SessionTitleSource::Placeholder;
    s.project_directory = "/p";
    s.project_root_directory = "/p";
    s.project_hash = "h";
    s.created_at = 5;
    s.updated_at = 6;
    s.video_analysis_prompt = "v";
    s.chat_settings.model = "m";
    s.chat_settings.revision = 3;
    return s;
}

TEST(ApplySessionPatch, ChangesOnlyWhatThePatchGivesAndTheUpdateTime) {
    auto s = stored();
    ASSERT_TRUE(apply_session_patch(s, SessionUpdatePatch{}));
    auto expected = stored();
    // The new time can't be predicted, so it is copied over and the comparison then covers the
    // remaining fields.
    expected.updated_at = s.updated_at;
    EXPECT_EQ(s, expected);
    // The bound lies far above the stored 6, so merely counting the old time up would not pass.
    EXPECT_GT(s.updated_at, 1'700'000'000'000);

    auto changed = stored();
    // The expected revision 3 equals the stored one, so the unchanged chat settings checked below
    // are not the result of a revision mismatch: this routine leaves them alone.
    ASSERT_TRUE(apply_session_patch(
        changed, SessionUpdatePatch{std::string(""), std::string(" /q "), PatchNull{},
                                    SessionChatSettingsUpdate{"other", std::nullopt, std::nullopt, 3}}));
    EXPECT_EQ(changed.name, "");
    EXPECT_EQ(changed.title_source, runtime::SessionTitleSource::User);
    EXPECT_EQ(changed.project_directory, "/q");
    // The hash is taken from the trimmed "/q", not from " /q " as given.
    EXPECT_EQ(changed.project_hash, utils::content::hash_string("/q"));
    EXPECT_EQ(changed.video_analysis_prompt, std::nullopt);
    EXPECT_EQ(changed.chat_settings, stored().chat_settings);

    // An empty prompt is stored as an empty string; only PatchNull, as above, removes the prompt.
    auto empty_prompt = stored();
    ASSERT_TRUE(apply_session_patch(empty_prompt, SessionUpdatePatch{{}, {}, std::string(), std::nullopt}));
    EXPECT_EQ(empty_prompt.video_analysis_prompt, std::string());
}

TEST(ApplySessionPatch, RefusesAClearedNameFirstThenABadDirectory) {
    // The first row breaks both rules and must report the name, which fixes the order of the
    // checks. In the last row the name is acceptable, and the directory of three blanks is refused
    // because nothing is left after trimming.
    const std::pair<SessionUpdatePatch, std::string> cases[] = {
        {{PatchNull{}, PatchNull{}, {}, std::nullopt}, "Invalid argument: name cannot be cleared"},
        {{{}, PatchNull{}, {}, std::nullopt}, "Invalid argument: projectDirectory cannot be cleared"},
        {{std::string("n"), std::string("   "), {}, std::nullopt}, "Validation error: projectDirectory is required"},
    };
    for (const auto& [patch, text] : cases) {
        // Each row gets a fresh session, so a name set before a refusal can't reach the next row.
        auto s = stored();
        auto applied = apply_session_patch(s, patch);
        EXPECT_EQ(applied ? "(applied)" : applied.error().to_string(), text);
    }
}

} // namespace
} // namespace tovalo::commands::project::sessions::patch
