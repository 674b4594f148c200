/*
 * Checks the two steps that turn the params of a remote call into usable arguments. Decoding turns
 * JSON into a typed record, or into a -32602 error whose text names the method and one problem.
 * The helpers in `params` then trim the decoded strings and refuse a blank where a value is
 * required. Decoding lets blank strings through, so the second step is what catches them. Refused
 * inputs run through one table of exact texts, and the accepted shapes are decoded one by one.
 */
#include "remote_api/handlers/system/params.hpp"
#include "remote_api/params.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::remote_api {
namespace {

using namespace handlers::system;
using nlohmann::json;
using params::decode_rpc_params;

// Gives the error text, or "decoded" when the params were accepted, so a row that is wrongly
// accepted shows up as a text mismatch in the table. The code and the absent data are checked here
// because they are the same for all rows.
template <class Record>
std::string failure(std::string_view params_text, std::string_view method) {
    auto decoded = decode_rpc_params<Record>(MUST(platform::json::parse(params_text)), method);
    if (decoded) return "decoded";
    EXPECT_EQ(decoded.error().code, -32602);
    EXPECT_FALSE(decoded.error().data);
    return decoded.error().message;
}

TEST(DecodeRpcParams, FailureTexts) {
    struct Case {
        // A function pointer lets one table mix record types, because all instantiations of
        // `failure` share this signature.
        std::string (*run)(std::string_view, std::string_view);
        std::string_view params;
        std::string_view method;
        std::string_view message;
    };
    // With two faults in one object, the wrong type of `accountId` is reported and `zzz` is not
    // mentioned. The array form has to fill all positions: `[null]` is refused for a record of two
    // optional fields, though an object may leave both out. Too few and too many elements have
    // different texts.
    const std::vector<Case> cases = {
        {failure<VoiceVocabularyRpcParams>, "null", "system.getVoiceVocabulary",
         "Invalid system.getVoiceVocabulary params: invalid type: null, expected struct VoiceVocabularyRpcParams"},
        {failure<ActivateCodexAuthProfileRpcParams>, "{}", "system.activateCodexAuthProfile",
         "Invalid system.activateCodexAuthProfile params: missing field `profileId`"},
        {failure<ActivateClaudeAccountRpcParams>, R"({"id":"a"})", "system.activateClaudeAccount",
         "Invalid system.activateClaudeAccount params: unknown field `id`, expected `accountId`"},
        {failure<ActivateClaudeAccountRpcParams>, R"({"accountId":5,"zzz":1})", "m",
         "Invalid m params: invalid type: integer `5`, expected a string"},
        {failure<ActivateClaudeAccountRpcParams>, "[]", "m",
         "Invalid m params: invalid length 0, expected struct ActivateClaudeAccountRpcParams with 1 element"},
        {failure<ActivateClaudeAccountRpcParams>, R"(["a","b"])", "m",
         "Invalid m params: invalid length 2, expected fewer elements in array"},
        {failure<VoiceTranscriptionContextRpcParams>, R"([null])", "m",
         "Invalid m params: invalid length 1, expected struct VoiceTranscriptionContextRpcParams with 2 elements"},
        {failure<VoiceVocabularyUpdateRpcParams>, R"({"x":1})", "m",
         "Invalid m params: unknown field `x`, expected `projectDirectory` or `content`"},
        {failure<UpdateReplyStyleRpcParams>, R"({"style":"fancy"})", "m",
         "Invalid m params: unknown variant `fancy`, expected `ste` or `default`"},
        {failure<UpdateReplyStyleRpcParams>, R"({"style":3})", "m",
         "Invalid m params: invalid type: integer `3`, expected string or map"},
        {failure<AgentUsageHistoryRpcParams>, R"("codex")", "m",
         "Invalid m params: invalid type: string \"codex\", expected struct AgentUsageHistoryRpcParams"},
        {failure<ActivateClaudeAccountRpcParams>, R"({"accountId":null})", "m",
         "Invalid m params: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(c.params, c.method), c.message) << c.params;
}

TEST(DecodeRpcParams, ObjectsAndArraysDecode) {
    auto empty = decode_rpc_params<VoiceVocabularyRpcParams>(json::object(), "m");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->project_directory);
    // An explicit null counts as an absent key: both leave the optional empty.
    auto null_dir = decode_rpc_params<VoiceVocabularyRpcParams>(json{{"projectDirectory", nullptr}}, "m");
    ASSERT_TRUE(null_dir);
    EXPECT_FALSE(null_dir->project_directory);
    // An empty string is still a value after decoding; `optional_non_blank` is what turns it into
    // none.
    auto blank_dir = decode_rpc_params<VoiceVocabularyRpcParams>(json{{"projectDirectory", ""}}, "m");
    ASSERT_TRUE(blank_dir);
    EXPECT_EQ(blank_dir->project_directory, "");
    EXPECT_FALSE(params::optional_non_blank(blank_dir->project_directory));

    auto by_position = decode_rpc_params<ActivateClaudeAccountRpcParams>(json::array({"acc"}), "m");
    ASSERT_TRUE(by_position);
    EXPECT_EQ(by_position->account_id, "acc");
    // The null holds the place of `provider`, so that "/p" lands in the second field.
    auto context = decode_rpc_params<VoiceTranscriptionContextRpcParams>(json::array({nullptr, "/p"}), "m");
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->provider);
    EXPECT_EQ(context->project_directory, "/p");

    // One reply style for the desktop and the remote API: a name or a one-key object.
    auto style = decode_rpc_params<UpdateReplyStyleRpcParams>(json{{"style", "ste"}}, "m");
    ASSERT_TRUE(style);
    EXPECT_EQ(style->style, agents::reply_style::ReplyStyle::Ste);
    // The key alone picks the style; its content may be null, as here, or an empty object, as
    // below.
    auto keyed = decode_rpc_params<UpdateReplyStyleRpcParams>(json{{"style", {{"default", nullptr}}}}, "m");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->style, agents::reply_style::ReplyStyle::Default);
    auto keyed_ste = decode_rpc_params<UpdateReplyStyleRpcParams>(json{{"style", {{"ste", json::object()}}}}, "m");
    ASSERT_TRUE(keyed_ste);
    EXPECT_EQ(keyed_ste->style, agents::reply_style::ReplyStyle::Ste);

    // Two spaces decode as a string and fail later in `required_non_blank`, whose second argument
    // is the name shown in the message.
    auto spaces = decode_rpc_params<ActivateClaudeAccountRpcParams>(json{{"accountId", "  "}}, "m");
    ASSERT_TRUE(spaces);
    EXPECT_EQ(params::required_non_blank(spaces->account_id, "accountId").error().message, "Missing param: accountId");
}

TEST(ArgumentChecks, TrimUnicodeWhiteSpaceAndRefuseBlanks) {
    // U+00A0 and U+3000 take several bytes in UTF-8, so a trim that tests single bytes for ASCII
    // spaces would leave them in place.
    EXPECT_EQ(*params::required_non_blank("\u00A0abc\u3000", "x"), "abc");
    EXPECT_EQ(params::optional_non_blank(std::string(" a ")), "a");
    EXPECT_FALSE(params::optional_non_blank(std::nullopt));

    // Entries are trimmed but not merged or sorted: " a " and "a" stay two entries.
    EXPECT_EQ(*params::required_non_empty_list({" a ", "b\t", "a"}, "ids"), (std::vector<std::string>{"a", "b", "a"}));
    // One blank entry refuses the whole list, with the same message form as an empty list. The
    // name is put in the message as given.
    const auto blank = params::required_non_empty_list({"a", " "}, "sessions[].threadId");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "Missing param: sessions[].threadId");
    EXPECT_EQ(params::required_non_empty_list({}, "ids").error().message, "Missing param: ids");
}

} // namespace
} // namespace tovalo::remote_api
