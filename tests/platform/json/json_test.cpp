/*
 * Checks the strict JSON layer from text to typed value. Text goes in through parse, whose second
 * argument chooses what happens to repeated keys, or through parse_last_wins_in, where a path
 * filter chooses the objects in which repeats are tolerated. The value that comes out is dumped
 * back to text or handed to the readers, and most failures are compared with their literal error
 * text, so the wording and the column numbers are part of what the tests hold fixed. The tests
 * share no state, only small helpers that flatten a result into one string.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace tovalo::platform::json {
namespace {

// Flattens a parse into one string so that a case needs a single comparison: "<ok>" for success,
// otherwise the error's detail. The text is taken as a string_view because some cases contain NUL
// bytes, which a plain C string would cut off.
std::string error_of(std::string_view text, Duplicates duplicates = Duplicates::Refuse) {
    auto result = parse(text, duplicates);
    if (result) return "<ok>";
    // This has to be EXPECT: the ASSERT macros return without a value, which a function returning
    // a string cannot do. After a wrong kind the detail is still returned and compared by the
    // caller.
    EXPECT_EQ(result.error().kind(), ErrorKind::JsonError);
    return result.error().detail();
}

TEST(JsonParse, ReadsOrdinaryDocuments) {
    auto v = parse(R"( {"a": [1, -2, 3.5, "x", true, null], "b": {"c": {}}} )");
    ASSERT_TRUE(v) << v.error().detail();
    EXPECT_EQ((*v)["a"][0], 1);
    EXPECT_EQ((*v)["a"][1], -2);
    EXPECT_EQ((*v)["b"]["c"], Json::object());
    EXPECT_EQ(dump(*v), R"({"a":[1,-2,3.5,"x",true,null],"b":{"c":{}}})");
}

TEST(JsonParse, RefusesDuplicateKeysAtEveryDepth) {
    EXPECT_EQ(error_of(R"({"x":1,"x":2})"), "duplicate field `x`");
    // The key named is the one whose second appearance is met, here `y` two levels down inside an
    // array; `z` between the two does not matter.
    EXPECT_EQ(error_of(R"({"a":[{"y":1,"z":2,"y":3}]})"), "duplicate field `y`");
    // Equal keys in sibling objects are no duplicates.
    EXPECT_EQ(error_of(R"([{"x":1},{"x":2}])"), "<ok>");
}

TEST(JsonParse, LastWinsModes) {
    // Both levels repeat a key. The second "x" replaces the number 1 by an object, and inside that
    // object y:2 replaces y:1, so the mode reaches below the root.
    auto all = parse(R"({"x":1,"x":{"y":1,"y":2}})", Duplicates::LastWins);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["x"]["y"], 2);

    auto root = parse(R"({"x":[1],"x":[2,3]})", Duplicates::LastWinsAtRoot);
    ASSERT_TRUE(root);
    // The later value replaces the earlier one whole. Merging the arrays would have given [1,2,3].
    EXPECT_EQ((*root)["x"], Json::parse("[2,3]"));
    // Here the root has "x" once and the repeat is one level below, where this mode is as strict
    // as the default.
    EXPECT_EQ(error_of(R"({"x":{"y":1,"y":2}})", Duplicates::LastWinsAtRoot), "duplicate field `y`");
}

// A peer's line whose frame is read leniently: a repeat in the root keeps the
// later value, a repeat below it leaves a mark that only record readers refuse.
TEST(JsonParse, MarkRepeatsLeavesARefusalWhereARecordRepeatsAKey) {
    struct Case {
        const char* name;
        const char* text;
        const char* dumped;  // with "M(x)" for the mark of key x
    } cases[] = {
        {"no repeat", R"({"a":{"b":1},"c":[{"d":2}]})", R"({"a":{"b":1},"c":[{"d":2}]})"},
        {"root repeat", R"({"a":1,"e":{"b":1},"a":2})", R"({"a":2,"e":{"b":1}})"},
        {"member repeat", R"({"usage":{"t":1,"m":"x","t":2},"event":"u"})", R"({"event":"u","usage":M(t)})"},
        {"first repeat named", R"({"u":{"a":1,"b":1,"b":2,"a":2}})", R"({"u":M(b)})"},
        {"in an array", R"({"l":[{"k":1},{"k":1,"k":2}]})", R"({"l":[{"k":1},M(k)]})"},
        {"inner mark, outer intact", R"({"u":{"v":{"k":1,"k":2},"w":3}})", R"({"u":{"v":M(k),"w":3}})"},
        {"outer and inner", R"({"u":{"v":{"k":1,"k":2},"v":4}})", R"({"u":M(v)})"},
        {"root array", R"([{"k":1,"k":2}])", R"([M(k)])"},
    };
    // A std::function rather than an auto lambda, because the body calls itself by name for nested
    // values. It prints like dump but writes a mark as M(key), so the expected strings can show
    // where a mark sits.
    const std::function<std::string(const Json&)> show = [&](const Json& v) -> std::string {
        // The mark is looked for first because a marked value is no longer an object and would
        // otherwise fall through to dump. In {"a":1,"b":1,"b":2,"a":2} the second "b" comes before
        // the second "a", so the result is M(b).
        if (auto key = repeated_key_of(v)) return "M(" + *key + ")";
        if (v.is_object()) {
            std::string out = "{";
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The string starts with one brace, so a size above 1 means that a member has been
                // written and a comma is due.
                if (out.size() > 1) out += ",";
                // Sending the key through dump adds its quotes and escapes.
                out += dump(Json(it.key())) + ":" + show(it.value());
            }
            return out + "}";
        }
        if (v.is_array()) {
            std::string out = "[";
            for (const auto& e : v) out += (out.size() > 1 ? "," : "") + show(e);
            return out + "]";
        }
        return dump(v);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parse(c.text, Duplicates::MarkRepeats);
        // A failed ASSERT ends the whole test, not just this round, since the lines below need a
        // value; the trace above tells which case it was.
        ASSERT_TRUE(v) << v.error().detail();
        EXPECT_EQ(show(*v), c.dumped);
    }

    // Record readers refuse the mark with the repeat; lenient ones pass it by.
    auto v = parse(R"({"u":{"t":1,"t":2},"s":{"x":null,"x":null}})", Duplicates::MarkRepeats);
    ASSERT_TRUE(v);
    const std::array<std::string_view, 1> fields{"t"};
    const std::array<std::string_view, 1> names{"x"};
    EXPECT_EQ(ObjectReader::open((*v)["u"], "struct U").error().detail(), "duplicate field `t`");
    EXPECT_EQ(ObjectReader::open_record((*v)["u"], "struct U", fields).error().detail(), "duplicate field `t`");
    // An object with one key and a null value is an accepted way to write a variant. If the two
    // "x" members had simply collapsed into one, this would read as variant 0; the mark keeps the
    // repeat visible.
    EXPECT_EQ(read_variant((*v)["s"], names).error().detail(), "duplicate field `x`");
    EXPECT_EQ(read_string((*v)["u"]).error().detail(), "invalid type: map with duplicate field `t`, expected a string");
    EXPECT_FALSE((*v)["u"].is_object());
    // An ordinary binary value that holds the key's bytes is not taken for a mark.
    EXPECT_FALSE(repeated_key_of(Json::binary({'t'})));
    // Text faults still fail the whole parse.
    EXPECT_TRUE(error_of(R"({"u":{"t":1,"t":2})", Duplicates::MarkRepeats).starts_with("EOF while parsing a value"));
}

TEST(JsonParse, LastWinsOnlyInsideTheChosenObjects) {
    // Chosen: the object under the root key "skills".
    const PathFilter skills_map = [](std::span<const PathStep> path) {
        return path.size() == 1 && !path[0].index && path[0].key == "skills";
    };
    const auto parsed = [&](std::string_view text) -> std::string {
        auto v = parse_last_wins_in(text, skills_map);
        return v ? dump(*v) : v.error().detail();
    };
    // The object under "skills" has a path of one step, so its second "a" replaces the first value
    // whole.
    EXPECT_EQ(parsed(R"({"skills":{"a":{"n":1},"b":2,"a":{"n":3}}})"), R"({"skills":{"a":{"n":3},"b":2}})");
    EXPECT_EQ(parsed(R"({"v":1,"skills":{},"v":2})"), "duplicate field `v`");
    // The repeated "n" sits in the object at skills, a. That path has two steps, so the filter
    // turns it down although its parent is chosen.
    EXPECT_EQ(parsed(R"({"skills":{"a":{"n":1,"n":2}}})"), "duplicate field `n`");
    EXPECT_EQ(parsed(R"({"other":{"a":1,"a":2}})"), "duplicate field `a`");
    // The path counts from the root: a "skills" object further down is not chosen.
    EXPECT_EQ(parsed(R"({"x":{"skills":{"a":1,"a":2}}})"), "duplicate field `a`");
    // The array index counts as a step: the inner object is at [0], skills, which is two steps
    // long and starts with an index.
    EXPECT_EQ(parsed(R"([{"skills":{"a":1,"a":2}}])"), "duplicate field `a`");
    // Paths stay right after arrays and replaced members.
    EXPECT_EQ(parsed(R"({"l":[[1],{"k":[]}],"skills":{"a":[1],"a":{"b":[2]},"c":3,"c":4}})"),
              R"({"l":[[1],{"k":[]}],"skills":{"a":{"b":[2]},"c":4}})");
    EXPECT_FALSE(parse_last_wins_in(R"({"skills":{"a":1,}})", skills_map));
}

TEST(JsonParse, LastWinsInChosenObjects) {
    // Repeats are kept last-wins inside "params" (at any depth below it) and refused elsewhere.
    const PathFilter in_params = [](std::span<const PathStep> path) {
        return !path.empty() && !path[0].index && path[0].key == "params";
    };
    auto kept = parse_last_wins_in(R"({"params":{"a":1,"b":[{"c":1,"c":2}],"a":3},"x":{"y":1}})", in_params);
    ASSERT_TRUE(kept) << kept.error().detail();
    // Two repeats at different depths are resolved: "a" directly in "params", and "c" in the
    // object at params, b, [0].
    EXPECT_EQ((*kept)["params"], Json::parse(R"({"a":3,"b":[{"c":2}]})"));
    // Three places outside the choice: the root itself, a sibling of "params", and a "params"
    // object below an array, whose path starts with "list" and not with "params".
    for (const char* text : {R"({"params":{},"x":1,"x":2})", R"({"params":{},"x":{"y":1,"y":2}})",
                             R"({"list":[{"params":{"a":1,"a":2}}]})"}) {
        auto refused = parse_last_wins_in(text, in_params);
        ASSERT_FALSE(refused) << text;
        EXPECT_TRUE(refused.error().detail().starts_with("duplicate field")) << refused.error().detail();
        // A refused repeat has no text position, which is how a caller can tell it from malformed
        // text.
        EXPECT_FALSE(error_position(refused.error()).has_value());
    }
}

TEST(JsonParse, ErrorPositionOfTextFaults) {
    // On the second line two spaces fill columns 1 and 2 and "tru" columns 3 to 5. The byte that
    // breaks the literal is the closing brace at column 6, and that is the position expected
    // below.
    auto broken = parse("{\"a\":\n  tru}");
    ASSERT_FALSE(broken);
    const auto position = error_position(broken.error());
    ASSERT_TRUE(position.has_value()) << broken.error().detail();
    EXPECT_EQ(position->first, 2u);
    EXPECT_EQ(position->second, 6u) << broken.error().detail();
    EXPECT_FALSE(error_position(parse(R"({"x":1,"x":2})").error()).has_value());
}

TEST(JsonParse, RefusesTrailingInputButNotWhitespace) {
    EXPECT_EQ(error_of("{} \t\r\n"), "<ok>");
    EXPECT_EQ(error_of("{}x"), "trailing characters at line 1 column 3");
    EXPECT_EQ(error_of("{} {}").substr(0, 19), "trailing characters");
    EXPECT_EQ(error_of("1 2").substr(0, 19), "trailing characters");
    // Form feed and vertical tab are not JSON white space.
    EXPECT_NE(error_of("{}\f"), "<ok>");
    // A NUL byte does not end the input: what follows it still counts.
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal; as a C string it would end at the NUL and
    // look like a valid document. {"a":1} takes seven bytes, so the NUL is at column 8.
    EXPECT_EQ(error_of("{\"a\":1}\0junk{"sv), "trailing characters at line 1 column 8");
    EXPECT_EQ(error_of("{}\0"sv), "trailing characters at line 1 column 3");
    // Inside a string the NUL is refused in its own words. The quote is column 1, c and o are 2
    // and 3, the NUL is 4.
    EXPECT_EQ(error_of("\"co\0dex\""sv), "unexpected NUL byte at line 1 column 4");
    EXPECT_EQ(error_of("[1,\0]"sv).substr(0, 10), "unexpected");
}

TEST(JsonParse, MalformedInputIsAnErrorNeverACrash) {
    for (std::string_view text : {"", " ", "{", "[1,", "{\"a\" 1}", "tru", "\"abc", "{'a':1}", "[1,]",
                                  "01", "NaN", "\"\xff\"", "/* c */ 1"}) {
        auto r = parse(text);
        EXPECT_FALSE(r) << text;
    }
    EXPECT_EQ(error_of("[1,\n2,"), "EOF while parsing a value at line 2 column 2");
    // A byte order mark is not skipped; its first byte is already the wrong start for a value.
    EXPECT_EQ(error_of("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
    // The text is valid JSON grammar, but 1e400 is above the largest double, about 1.8e308. It is
    // refused rather than turned into infinity.
    EXPECT_EQ(error_of("1e400"), "number out of range at line 1 column 5");
    // Error texts stay short and never echo the offending string.
    EXPECT_EQ(error_of("\"" + std::string(100000, 'a')), "invalid string: missing closing quote at line 1 column 100001");
    EXPECT_EQ(error_of("\"a\xff\""), "invalid string: ill-formed UTF-8 byte at line 1 column 3");
}

TEST(JsonParse, NestingLimitIs128Levels) {
    // Builds arrays that hold only one another, so the depth equals the number of opening
    // brackets: 128 is the last accepted and 129 the first refused.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(error_of(nested(128)), "<ok>");
    EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded");
    std::string objects;
    // Each round opens one more object, so objects count towards the same limit as arrays.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(error_of(objects), "recursion limit exceeded");
    // Far deeper input must not exhaust the stack either.
    EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded");
}

TEST(JsonParse, KeepsIntegersAndFloatsApart) {
    // The last two numbers are 2^64-1, the largest that an unsigned 64-bit integer holds, and
    // 2^64, which is kept as a float. A fraction or an exponent makes a float even when the value
    // is whole, as in 1.0 and 1e3.
    auto v = parse(R"([1.0, 1e3, 5, -5, 18446744073709551615, 18446744073709551616])");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_float());
    EXPECT_TRUE((*v)[1].is_number_float());
    EXPECT_TRUE((*v)[4].is_number_unsigned());
    EXPECT_TRUE((*v)[5].is_number_float());
}

// One JSON number or other scalar with the outcome expected from each of the three integer
// readers, in the form that outcome() produces.
struct IntCase {
    const char* text;
    const char* i64;
    const char* u64;
    const char* u32;
};

// Takes a result of whichever integer type and gives text, so the signed and unsigned readers can
// share one table. The prefix keeps a value apart from an error text.
std::string outcome(const auto& r) {
    if (r) return "ok:" + std::to_string(*r);
    return r.error().detail();
}

TEST(JsonRead, IntegerRangesAreExact) {
    // The rows sit on both sides of the limits of the types: 2^32-1 and 2^32 for u32, 2^63-1 and
    // 2^63 for i64. An integer out of range is an "invalid value", while a float is an "invalid
    // type" even when it is whole, so 1.0 is never read as 1.
    const IntCase cases[] = {
        {"0", "ok:0", "ok:0", "ok:0"},
        {"-1", "ok:-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32"},
        {"4294967295", "ok:4294967295", "ok:4294967295", "ok:4294967295"},
        {"4294967296", "ok:4294967296", "ok:4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"9223372036854775807", "ok:9223372036854775807", "ok:9223372036854775807",
         "invalid value: integer `9223372036854775807`, expected u32"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
         "ok:9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32"},
        {"-9223372036854775808", "ok:-9223372036854775808",
         "invalid value: integer `-9223372036854775808`, expected u64",
         "invalid value: integer `-9223372036854775808`, expected u32"},
        {"1.0", "invalid type: floating point `1.0`, expected i64", "invalid type: floating point `1.0`, expected u64",
         "invalid type: floating point `1.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected i64",
         "invalid type: floating point `1000.0`, expected u64", "invalid type: floating point `1000.0`, expected u32"},
        {"2.5", "invalid type: floating point `2.5`, expected i64", "invalid type: floating point `2.5`, expected u64",
         "invalid type: floating point `2.5`, expected u32"},
        {"\"5\"", "invalid type: string \"5\", expected i64", "invalid type: string \"5\", expected u64",
         "invalid type: string \"5\", expected u32"},
        {"null", "invalid type: null, expected i64", "invalid type: null, expected u64",
         "invalid type: null, expected u32"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(outcome(read_i64(*v)), c.i64) << c.text;
        EXPECT_EQ(outcome(read_u64(*v)), c.u64) << c.text;
        EXPECT_EQ(outcome(read_u32(*v)), c.u32) << c.text;
    }
}

TEST(JsonRead, SignedThirtyTwoBitRangeIsExact) {
    // The largest unsigned row would become -1 if it were simply cut down to 32 bits; it must be
    // refused with its full value in the message.
    const std::pair<const char*, const char*> cases[] = {
        {"2147483647", "ok:2147483647"},
        {"-2147483648", "ok:-2147483648"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32"},
        {"7.0", "invalid type: floating point `7.0`, expected i32"},
        {"null", "invalid type: null, expected i32"},
    };
    for (const auto& [text, expected] : cases) {
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(outcome(read_i32(*v)), expected) << text;
    }
}

TEST(JsonRead, ObjectReaderNamesFirstProblemInDeclaredOrder) {
    auto v = parse(R"({"b": "x", "project_directory": "/p", "n": 1.5})");
    ASSERT_TRUE(v);
    auto reader = ObjectReader::open(*v, "struct Thing");
    ASSERT_TRUE(reader);
    // Keys are matched exactly: "project_directory" is present but does not stand in for
    // "projectDirectory".
    EXPECT_EQ(reader->string("projectDirectory").error().detail(), "missing field `projectDirectory`");
    EXPECT_EQ(reader->i64("n").error().detail(), "invalid type: floating point `1.5`, expected i64");
    // A failed read leaves the reader usable. The same "b" is refused as a boolean here and read
    // as a string two lines further down.
    EXPECT_EQ(reader->boolean("b").error().detail(), "invalid type: string \"x\", expected a boolean");
    // An absent optional member is a success that holds nothing, so value() yields an empty
    // optional and not an error.
    EXPECT_FALSE(reader->optional_string("missing").value());
    EXPECT_EQ(*reader->string("b"), "x");

    auto not_object = parse("[1]");
    EXPECT_EQ(ObjectReader::open(*not_object, "struct Thing").error().detail(),
              "invalid type: sequence, expected struct Thing");
}

TEST(JsonRead, OptionalMembersTreatNullAsAbsent) {
    auto v = parse(R"({"a": null, "b": 7, "c": "t", "d": []})");
    auto reader = ObjectReader::open(*v, "struct T").value();
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether there was a value. Null gives success outside and nothing inside, 7 needs two
    // dereferences, and a string fails at the outer layer.
    EXPECT_FALSE(*reader.optional_i64("a"));
    EXPECT_EQ(**reader.optional_i64("b"), 7);
    EXPECT_FALSE(reader.optional_i64("c"));
    // has() asks only whether the key is there, so a null member counts as present although the
    // optional readers treat it as absent.
    EXPECT_TRUE(reader.has("a"));
    EXPECT_FALSE(reader.has("z"));
    EXPECT_EQ(reader.string_array("d")->size(), 0u);
    EXPECT_EQ(reader.string_array("b").error().detail(), "invalid type: integer `7`, expected a sequence");
}

TEST(JsonRead, UnknownVariantListsNamesLikeSerde) {
    // The wording depends on the number of names: one stands alone, two are joined by "or", and
    // three or more are introduced by "one of".
    EXPECT_EQ(unknown_variant("Generated", {"placeholder", "generated", "user"}).detail(),
              "unknown variant `Generated`, expected one of `placeholder`, `generated`, `user`");
    EXPECT_EQ(unknown_variant("x", {"codex", "claude"}).detail(), "unknown variant `x`, expected `codex` or `claude`");
    EXPECT_EQ(unknown_variant("x", {"a"}).detail(), "unknown variant `x`, expected `a`");
}

TEST(JsonRead, ReadTextParsesThenReads) {
    auto ok = read_text("[\"a\",\"b\"] ", [](const Json& v) { return read_array(v, read_string); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
    // The first array is complete and could be read, but the extra bracket fails the text as a
    // whole.
    auto trailing = read_text("[\"a\"]]", [](const Json& v) { return read_array(v, read_string); });
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().detail().substr(0, 19), "trailing characters");
}

TEST(JsonDump, ReplacesInvalidUtf8InsteadOfThrowing) {
    // The literal is split because a hex escape takes as many hex digits as follow, and "b" is
    // one. The bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
    Json v = std::string("a\xff" "b");
    EXPECT_EQ(dump(v), "\"a\xEF\xBF\xBD" "b\"");
    // The ordered type writes members as they were inserted, "z" before "a", where the plain type
    // sorts its keys.
    OrderedJson o;
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(dump(o), R"({"z":1,"a":2})");
}

TEST(JsonDescribe, QuotesStringsAndEscapesControls) {
    // The quote and the line feed come out as two-character escapes, so a description stays on one
    // line.
    EXPECT_EQ(describe(Json("a\"b\n")), "string \"a\\\"b\\n\"");
    EXPECT_EQ(describe(Json(true)), "boolean `true`");
    EXPECT_EQ(describe(Json::object()), "map");
}

} // namespace
} // namespace tovalo::platform::json
