// Every chat contract reader as one table: the text read, then either the
// record written back as direct text or the error naming the key or value.
#include "chat/contracts/attachment_kind.hpp"
#include "chat/contracts/command_output.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/contracts/tool.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace tovalo::chat::contracts {
namespace {

using platform::json::Json;

using Reader = std::function<Result<std::string>(const Json&)>;

// Adapts a typed reader to the one signature the table can hold, so readers of different record
// types fit in one column. The reader is captured by value, so the returned closure does not
// depend on the argument's lifetime.
template <class F>
Reader writing_back(F read) {
    // The return type has to be spelled out, because the error return and the text return have
    // different types and could not be deduced together.
    return [read](const Json& value) -> Result<std::string> {
        auto record = read(value);
        // The error is passed on unchanged, since the table compares its wording.
        if (!record) return Err(std::move(record).error());
        return to_json_text(*record);
    };
}

// Two outcomes are nested here: TRY returns early with a read error, and a successful read may
// still hold nothing, as for JSON null. The words "no result" make that second case visible in the
// table.
const Reader kSendResult = [](const Json& v) -> Result<std::string> {
    auto result = TRY(read_stored_send_result(v));
    return result ? to_json_text(*result) : std::string("no result");
};
// Nested in the same way: null is a successful read of no ownership and shows as "absent", while
// an unknown name is an error.
const Reader kOwnership = [](const Json& v) -> Result<std::string> {
    auto ownership = TRY(read_stored_admission_ownership(v));
    return ownership ? std::string(to_string(*ownership)) : std::string("absent");
};
// Joins the members with bars instead of writing JSON. A missing mimeType and one that is null
// both show as "none", which is how the table proves that they are read alike.
const Reader kSent = [](const Json& v) -> Result<std::string> {
    auto a = TRY(read_sent_attachment(v));
    return a.path + "|" + a.name + "|" + std::string(to_string(a.kind)) + "|" + a.mime_type.value_or("none");
};
// Gives the bare name without JSON quotes, so a row expects checked and not "checked" in quotes.
const Reader kVisual = [](const Json& v) -> Result<std::string> {
    return std::string(to_string(TRY(read_chat_worker_visual(v))));
};
// Goes through the JSON value, so the expected text of a descriptor row has sorted keys and starts
// with byteLength, whatever order the input had.
const Reader kDescriptor = [](const Json& v) -> Result<std::string> {
    return platform::json::dump(to_json_value(TRY(read_command_output_artifact_descriptor(v))));
};
const Reader kVideo = writing_back(read_chat_explainer_video);
const Reader kReview = writing_back(read_chat_worker_review);
const Reader kSource = writing_back(read_command_output_read_source);
// Starts one level higher than the reader above: it takes a whole command argument, finds its
// source key and reads the source from that, so a missing source is an error of its own.
const Reader kFromCommand = writing_back(CommandOutputReadSource::from_command);

// One row of the table. The reader is held by pointer to one of the constants above, which outlive
// the rows, and the views point at string literals, so a row owns nothing.
struct Case {
    std::string_view name;
    const Reader* reader;
    std::string_view text;
    std::string_view expected;  // written back, or "error: " and the error text
};

// Takes a row from text to a single comparable string. A parse failure and a reader failure come
// out in the same "error: " form, so a row pins the message but not which of the two steps refused
// the text.
std::string run(const Case& c) {
    auto value = platform::json::parse(c.text);
    // Must come before the reader call, which dereferences the parsed value.
    if (!value) return "error: " + value.error().detail();
    auto out = (*c.reader)(*value);
    return out ? *out : "error: " + out.error().detail();
}

// Serves as both input and expected output, so its keys must stay in the order the writer uses.
// Phase and review are missing on purpose: the row with a null phase also expects this text, which
// shows that null is read as absent and then not written.
constexpr std::string_view kVideoText =
    R"({"engine":"codex","revision":1,"scenes":3,"durationMs":9000,"framesRendered":10,"framesTotal":270})";

// The readers differ in strictness, and the rows fix this for each. Send results, sent
// attachments, read sources and descriptors ignore an unknown key, while the explainer and its
// review refuse one and list the names they expect. A read source may also come as an array, which
// the explainer, the review and the descriptor refuse.
TEST(ChatContractReaders, Table) {
    // Array sources are matched by position: in ["protocol","t","u","i",3] the first element picks
    // the kind and the rest fill threadId, turnId, itemId and updatedAtOrdinal. As an object, the
    // kind may stand anywhere, even last, and keys of the other kind are dropped. Numbers fail in
    // two ways: a generation of -1 is an invalid value for an unsigned integer, while 2.5 is an
    // invalid type. Error texts are compared in full, including the list of expected names, so
    // adding a variant or field to a contract changes rows here.
    const Case cases[] = {
        // stored send results and ownership
        {"result of null", &kSendResult, "null", "no result"},
        {"result with an extra key", &kSendResult, R"({"turnId":"t","status":"canceled","extra":1})",
         R"({"status":"canceled","turnId":"t"})"},
        {"result without status", &kSendResult, R"({"runId":"r"})", "error: missing field `status`"},
        {"result with a repeated key", &kSendResult, R"({"status":"sent","status":"sent"})",
         "error: duplicate field `status`"},
        {"result with another status", &kSendResult, R"({"status":"done"})",
         "error: unknown variant `done`, expected one of `sent`, `sending`, `canceled`"},
        {"result with a wrong type", &kSendResult, R"({"status":"sent","completedAt":"1"})",
         "error: invalid type: string \"1\", expected i64"},
        {"ownership of null", &kOwnership, "null", "absent"},
        {"ownership shared", &kOwnership, R"("shared")", "shared"},
        {"ownership unknown", &kOwnership, R"("owned")", "error: unknown variant `owned`, expected `dedicated` or `shared`"},
        // sent attachments
        {"attachment without mime type", &kSent, R"({"path":"/a","name":"a","kind":"image"})", "/a|a|image|none"},
        {"attachment with mime type null", &kSent, R"({"path":"/a","name":"a","kind":"file","mimeType":null,"x":1})",
         "/a|a|file|none"},
        {"attachment without kind", &kSent, R"({"path":"/a","name":"a"})", "error: missing field `kind`"},
        {"attachment of another kind", &kSent, R"({"path":"/a","name":"a","kind":"audio"})",
         "error: unknown variant `audio`, expected one of `image`, `video`, `file`"},
        // worker records
        {"visual string", &kVisual, R"("unavailable")", "unavailable"},
        {"visual object with null", &kVisual, R"({"checked":null})", "checked"},
        {"visual object with a value", &kVisual, R"({"checked":true})", "error: invalid type: map, expected a variant name"},
        {"explainer with six keys", &kVideo, kVideoText, kVideoText},
        {"explainer with phase null", &kVideo,
         R"({"phase":null,"engine":"codex","revision":1,"scenes":3,"durationMs":9000,"framesRendered":10,"framesTotal":270})",
         kVideoText},
        {"explainer with title", &kVideo,
         R"({"title":"x","engine":"codex","revision":1,"scenes":3,"durationMs":9000,"framesRendered":10,"framesTotal":270})",
         "error: unknown field `title`, expected one of `engine`, `phase`, `revision`, `scenes`, `durationMs`, "
         "`framesRendered`, `framesTotal`, `review`"},
        {"explainer finished", &kVideo,
         R"({"phase":"finished","engine":"codex","revision":1,"scenes":3,"durationMs":9000,"framesRendered":10,"framesTotal":270})",
         "error: unknown variant `finished`, expected one of `starting`, `drafting`, `reviewing`, `narrating`, "
         "`rendering`, `encoding`"},
        {"explainer by gemini", &kVideo,
         R"({"engine":"gemini","revision":1,"scenes":3,"durationMs":9000,"framesRendered":10,"framesTotal":270})",
         "error: unknown variant `gemini`, expected `codex` or `claude`"},
        {"explainer with a negative counter", &kVideo,
         R"({"engine":"codex","revision":1,"scenes":-3,"durationMs":9000,"framesRendered":10,"framesTotal":270})",
         "error: invalid value: integer `-3`, expected u64"},
        {"explainer in array form", &kVideo, R"(["codex",null,1,3,9000,10,270,null])",
         "error: invalid type: sequence, expected struct ChatExplainerVideo"},
        {"explainer whose review lacks limitations", &kVideo,
         R"({"engine":"claude","revision":1,"scenes":3,"durationMs":1,"framesRendered":1,"framesTotal":1,"review":{"visual":"checked","checks":[]}})",
         "error: missing field `limitations`"},
        {"review with an extra key", &kReview, R"({"visual":"checked","checks":[],"limitations":[],"note":""})",
         "error: unknown field `note`, expected one of `visual`, `checks`, `limitations`"},
        {"review in array form", &kReview, R"(["checked",[],[]])",
         "error: invalid type: sequence, expected struct ChatWorkerReview"},
        // read sources
        {"artifact source", &kSource, R"({"kind":"artifact","runId":"r","commandId":"c","generation":2})",
         R"({"kind":"artifact","runId":"r","commandId":"c","generation":2})"},
        {"artifact source with an unknown key", &kSource, R"({"kind":"artifact","runId":"r","commandId":"c","generation":2,"x":1})",
         R"({"kind":"artifact","runId":"r","commandId":"c","generation":2})"},
        {"artifact source without generation", &kSource, R"({"kind":"artifact","runId":"r","commandId":"c"})",
         "error: missing field `generation`"},
        {"protocol source, kind last", &kSource, R"({"threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":3,"kind":"protocol"})",
         R"({"kind":"protocol","threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":3})"},
        {"protocol source with runId", &kSource,
         R"({"kind":"protocol","runId":"r","threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":3})",
         R"({"kind":"protocol","threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":3})"},
        {"protocol source without ordinal", &kSource, R"({"kind":"protocol","threadId":"t","turnId":"u","itemId":"i"})",
         "error: missing field `updatedAtOrdinal`"},
        {"source without kind", &kSource, R"({"runId":"r","commandId":"c","generation":2})", "error: missing field `kind`"},
        {"source with kind twice", &kSource, R"({"kind":"artifact","kind":"artifact","runId":"r","commandId":"c","generation":2})",
         "error: duplicate field `kind`"},
        {"source saved", &kSource, R"({"kind":"saved"})", "error: unknown variant `saved`, expected `artifact` or `protocol`"},
        {"generation of -1", &kSource, R"({"kind":"artifact","runId":"r","commandId":"c","generation":-1})",
         "error: invalid value: integer `-1`, expected u64"},
        {"generation of 2.5", &kSource, R"({"kind":"artifact","runId":"r","commandId":"c","generation":2.5})",
         "error: invalid type: floating point `2.5`, expected u64"},
        {"source in array form", &kSource, R"(["protocol","t","u","i",3])",
         R"({"kind":"protocol","threadId":"t","turnId":"u","itemId":"i","updatedAtOrdinal":3})"},
        {"IPC argument source", &kFromCommand, R"({"appSessionId":"s","source":["artifact","r","c",1]})",
         R"({"kind":"artifact","runId":"r","commandId":"c","generation":1})"},
        {"IPC argument without source", &kFromCommand, R"({"appSessionId":"s"})", "error: missing field `source`"},
        // descriptors
        {"descriptor", &kDescriptor, R"({"runId":"r","commandId":"c","byteLength":1,"generation":1,"complete":true,"sourceIncomplete":false,"x":0})",
         R"({"byteLength":1,"commandId":"c","complete":true,"generation":1,"runId":"r","sourceIncomplete":false})"},
        {"descriptor without sourceIncomplete", &kDescriptor,
         R"({"runId":"r","commandId":"c","byteLength":1,"generation":1,"complete":true})", "error: missing field `sourceIncomplete`"},
        {"descriptor in array form", &kDescriptor, R"(["r","c",1,1,true,false])",
         "error: invalid type: sequence, expected struct CommandOutputArtifactDescriptor"},
    };
    // A failed row does not stop the loop, and its name is printed because the compared strings
    // alone may not tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
}

} // namespace
} // namespace tovalo::chat::contracts
