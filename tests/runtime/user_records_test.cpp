/*
 * Pins the JSON form of several records by comparing exact strings. A reader turns text into a
 * record or an error whose detail() is checked word for word, and writers turn a record back into
 * text or into a JSON value. Absent optional fields are written as explicit nulls. The two writers
 * order keys differently: to_json_text keeps the record's own field order, while dumping
 * to_json_value gives alphabetical order, so a change of writer shows up as a changed string.
 */
#include "runtime/user_records.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::runtime {
namespace {

namespace pj = platform::json;

TEST(FrontendUserJson, MinimalUserRoundTripsWithNulls) {
    auto u = read_frontend_user_text(R"({"id":"u","email":"e@x","role":"user","auth_provider":"google"})");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->name);
    EXPECT_FALSE(u->auth_provider);  // the snake_case key is unknown, not refused
    EXPECT_EQ(to_json_text(*u), R"({"id":"u","email":"e@x","name":null,"role":"user","authProvider":null})");
    // An empty optional becomes a bare null, not an object whose fields are all null.
    EXPECT_EQ(to_json_text(std::optional<FrontendUser>{}), "null");
    EXPECT_EQ(pj::dump(to_json_value(*u)), R"({"authProvider":null,"email":"e@x","id":"u","name":null,"role":"user"})");
}

TEST(FrontendUserJson, Refusals) {
    EXPECT_EQ(read_frontend_user_text(R"({"id":"u","role":"r"})").error().detail(), "missing field `email`");
    EXPECT_EQ(read_frontend_user_text(R"("u")").error().detail(),
              "invalid type: string \"u\", expected struct FrontendUser");
    // A repeated key is refused even though all required fields are present; neither "u" nor "v"
    // wins.
    EXPECT_EQ(read_frontend_user_text(R"({"id":"u","id":"v","email":"e","role":"r"})").error().detail(),
              "duplicate field `id`");
    // The object is complete by itself; the 1 after it is what makes the read fail.
    EXPECT_FALSE(read_frontend_user_text(R"({"id":"u","email":"e","role":"r"} 1)"));
    // Reading null succeeds with an empty optional, so the result is checked first and the
    // optional inside it second.
    auto none = pj::read_text("null", read_optional_frontend_user);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(AuthDataResponseJson, RefusedAsAWholeOnAnyGap) {
    const auto ok = read_auth_data_response_text(
        R"({"user":{"id":"u","email":"e","role":"r"},"token":"t","tokenType":"Bearer","expiresIn":3600})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->expires_in, 3600);
    EXPECT_EQ(ok->user.email, "e");
    EXPECT_EQ(read_auth_data_response_text(R"({"user":{"id":"u","email":"e","role":"r"},"token":"t","expiresIn":1})")
                  .error()
                  .detail(),
              "missing field `tokenType`");
    // A gap inside the nested user refuses the whole response, and the detail names only `email`,
    // without the path through user.
    EXPECT_EQ(read_auth_data_response_text(
                  R"({"user":{"id":"u","role":"r"},"token":"t","tokenType":"B","expiresIn":1})")
                  .error()
                  .detail(),
              "missing field `email`");
    EXPECT_FALSE(read_auth_data_response_text(
        R"({"user":{"id":"u","email":"e","role":"r"},"token":"t","token_type":"B","expiresIn":1})"));
}

TEST(DefaultSystemPromptJson, VersionMustBeAString) {
    // The base text ends in a comma with its object still open, so each case below appends its own
    // version and the closing brace.
    const std::string base = R"({"id":"1","taskType":"voice_transcription","systemPrompt":"P","createdAt":1,"updatedAt":2,)";
    auto ok = read_default_system_prompt_text(base + R"("version":"3"})");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->description);
    EXPECT_EQ(ok->version, "3");
    EXPECT_EQ(read_default_system_prompt_text(base + R"("version":3})").error().detail(),
              "invalid type: integer `3`, expected a string");
}

TEST(DeviceSettingsJson, RequiresTheFlag) {
    EXPECT_EQ(read_device_settings_text("{}").error().detail(), "missing field `allowRemoteAccess`");
    EXPECT_EQ(read_device_settings_text(R"({"allowRemoteAccess":false})"), DeviceSettings{false});
    EXPECT_EQ(read_device_settings_text("[]").error().detail(),
              "invalid type: sequence, expected struct DeviceSettings");
    EXPECT_EQ(to_json_text(DeviceSettings{true}), R"({"allowRemoteAccess":true})");
}

TEST(DatabaseHealthDataJson, WritesEveryKeyWithNulls) {
    // Fields not set below show their defaults in the output: recoveryMode and needsRepair come
    // out false, the optional ones null.
    DatabaseHealthData h;
    h.status = "healthy";
    h.file_exists = true;
    h.file_size = 4096;
    h.setup_success = true;
    // Given as z then a, but nlohmann::json sorts object keys, so the nested object is written a
    // first while the outer keys keep their order.
    h.integrity_details = std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"z":1,"a":[true]})"));
    EXPECT_EQ(to_json_text(h),
              R"({"status":"healthy","fileExists":true,"fileSize":4096,"filePermissions":null,"setupSuccess":true,)"
              R"("integrityStatus":null,"integrityDetails":{"a":[true],"z":1},"recoveryMode":false,)"
              R"("needsRepair":false,"error":null,"errorCategory":null,"errorSeverity":null,"details":null,)"
              R"("lastModified":null})");
    EXPECT_EQ(to_json_value(h)["integrityDetails"]["z"], 1);
}

TEST(PersonalVocabularyJson, KeyOrders) {
    PersonalVocabulary v{"", 5, 6, std::nullopt};
    EXPECT_EQ(to_json_text(v), R"({"content":"","createdAt":5,"updatedAt":6,"projectDirectory":null})");
    // Here projectDirectory moves ahead of updatedAt; in the text above it comes last.
    EXPECT_EQ(pj::dump(to_json_value(v)), R"({"content":"","createdAt":5,"projectDirectory":null,"updatedAt":6})");
}

} // namespace
} // namespace tovalo::runtime
