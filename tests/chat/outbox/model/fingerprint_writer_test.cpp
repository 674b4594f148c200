// The exact bytes of fingerprint documents.
#include "chat/outbox/model/fingerprint_writer.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tovalo::chat::outbox::model {
namespace {

TEST(FingerprintWriter, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"\"q\" \\", R"("\"q\" \\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a/b</script>", R"("a/b</script>")"},
        {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
        {"\u2028\u2029", "\"\u2028\u2029\""},
        {"\xff\xfe", "\"\xff\xfe\""},  // bytes that are not UTF-8 go through as they are
    };
    for (const auto& c : cases) {
        // A writer accumulates everything written to it, so each case needs a new one.
        FingerprintWriter writer;
        writer.string(c.text);
        EXPECT_EQ(writer.text(), c.written) << c.written;
    }
}

TEST(FingerprintWriter, CompactDocumentsInTheCallersOrder) {
    FingerprintWriter writer;
    // "z" comes before "a" on purpose: keys given through key() must stay in call order, and a
    // writer that sorted them would fail here.
    writer.begin_object();
    // The two number calls are tested at their outer limits: the lowest signed 64-bit value here
    // and the highest unsigned one below, which no signed 64-bit integer can hold.
    writer.key("z").integer(std::numeric_limits<std::int64_t>::min());
    writer.key("a").begin_array().integer(0).integer(-1).unsigned_integer(18446744073709551615ULL).end_array();
    writer.key("empty").begin_array().end_array();
    writer.key("object").begin_object().end_object();
    writer.key("flags").begin_array().boolean(true).boolean(false).null().nullable_string(std::nullopt).end_array();
    writer.key("text").nullable_string(std::string("t"));
    writer.end_object();
    EXPECT_EQ(writer.text(), R"({"z":-9223372036854775808,"a":[0,-1,18446744073709551615],"empty":[],)"
                             R"("object":{},"flags":[true,false,null,null],"text":"t"})");
    // SHA-256 of "" and of "[]".
    EXPECT_EQ(FingerprintWriter{}.digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    FingerprintWriter empty_array;
    empty_array.begin_array().end_array();
    EXPECT_EQ(empty_array.digest(), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(FingerprintWriter, StoredValuesKeepTheirKindWithSortedMembers) {
    FingerprintWriter writer;
    // Unlike key(), value() sorts members, and does so at every depth: "a" moves before "b", and
    // inside it "c" before "d". Array elements keep their places.
    writer.value(nlohmann::json::parse(R"({"b":[1,-2,"x\u0001",null,true],"a":{"d":1,"c":"/"}})"));
    EXPECT_EQ(writer.text(), R"({"a":{"c":"/","d":1},"b":[1,-2,"x\u0001",null,true]})");
}

} // namespace
} // namespace tovalo::chat::outbox::model
