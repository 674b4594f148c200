/*
 * Tests the reading of the migration rules, first as text and then as a file found through the
 * application handle. The parser tests fix which object and array forms are accepted, which
 * defaults fill the gaps and which input is refused. The loading tests write a file under the
 * resource directory and check that each stage that can fail (resolving the path, reading,
 * decoding, parsing) gives its own message.
 */
#include "migration_fixture.hpp"

namespace tovalo::db_utils::testing {
namespace {

using migration_system::ColumnCondition;
using migration_system::MigrationRule;
using migration_system::parse_migration_rules;

TEST(MigrationRules, DefaultsUnknownKeysAndArrayForms) {
    // Rules a and b are objects, c and d are arrays read by position: id, file, from, to,
    // description, then optionally required, priority, the absent column and the present column.
    // Unknown keys such as "extra" and "version" are ignored.
    auto config = parse_migration_rules(R"({"migrations": [
        {"id": "a", "migration_file": "migrations/a.sql", "requires": true, "extra": {"x": [1]}},
        {"id": "b", "migration_file": "b.sql", "from_version": "<2", "to_version": ">=2", "description": null,
         "required": true, "priority": -2147483648,
         "run_if_absent_column": {"table": "sessions", "column": "x"}, "run_if_present_column": null},
        ["c", "c.sql", "*", "^1", "Array form"],
        ["d", "d.sql", "*", "*", null, true, 7, ["t", "c1"], {"table": "t", "column": "c2"}]
    ], "version": 1})");
    ASSERT_TRUE(config) << config.error().to_string();
    ASSERT_EQ(config->migrations.size(), 4u);
    const MigrationRule& a = config->migrations[0];
    // The key "requires" in the input is not "required", so the flag keeps its default of false.
    // Both version ranges default to "*".
    EXPECT_EQ(a, (MigrationRule{"a", "migrations/a.sql", "*", "*", std::nullopt, false, 0, std::nullopt, std::nullopt}));
    const MigrationRule& b = config->migrations[1];
    // The lowest 32-bit value is accepted. One less is among the refused inputs below.
    EXPECT_EQ(b.priority, INT32_MIN);
    EXPECT_TRUE(b.required);
    EXPECT_EQ(b.run_if_absent_column, (ColumnCondition{"sessions", "x"}));
    EXPECT_EQ(b.run_if_present_column, std::nullopt);
    EXPECT_EQ(config->migrations[2].description, "Array form");
    EXPECT_EQ(config->migrations[2].to_version, "^1");
    // A column condition may also be a pair of table and column, and it can be mixed with the
    // object form within one rule.
    EXPECT_EQ(config->migrations[3].run_if_absent_column, (ColumnCondition{"t", "c1"}));
    EXPECT_EQ(config->migrations[3].run_if_present_column, (ColumnCondition{"t", "c2"}));
    EXPECT_EQ(config->migrations[3].priority, 7);

    // The array form works at the root as well: the outer array stands for the whole
    // configuration, its one element is the list of migrations, and that list holds rule e.
    auto root_array = parse_migration_rules(R"([[["e", "e.sql", "*", "*", null]]])");
    ASSERT_TRUE(root_array) << root_array.error().to_string();
    EXPECT_EQ(root_array->migrations.at(0).id, "e");
}

TEST(MigrationRules, HostileFilesAreRefused) {
    // Null is accepted only where a value may be absent, such as the description or a column
    // condition. Fields with a default, like from_version, required and priority, may be left out
    // but not set to null. Duplicate keys are refused at each level, and an array rule needs five
    // to nine elements, so the ones with four and ten fail. A byte order mark before the text is
    // refused too.
    const char* bad[] = {
        "",
        "{",
        R"({"migrations": []} {})",
        R"({"migrations": [], "migrations": []})",
        R"({"migrations": [{"id": "a", "id": "b", "migration_file": "f"}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "run_if_absent_column": {"table": "t", "table": "u", "column": "c"}}]})",
        R"({})",
        R"({"migrations": null})",
        R"({"migrations": {}})",
        R"({"migrations": [{"migration_file": "f"}]})",
        R"({"migrations": [{"id": "a"}]})",
        R"({"migrations": [{"id": 1, "migration_file": "f"}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "from_version": null}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "to_version": 2}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "required": null}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "required": "yes"}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "priority": null}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "priority": 2147483648}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "priority": -2147483649}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "priority": 1.5}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "description": 3}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "run_if_present_column": {"table": "t"}}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "run_if_present_column": ["t"]}]})",
        R"({"migrations": [{"id": "a", "migration_file": "f", "run_if_present_column": ["t", "c", "d"]}]})",
        R"({"migrations": [["a", "f", "*", "*"]]})",
        R"({"migrations": [["a", "f", "*", "*", null, false, 0, null, null, "extra"]]})",
        R"({"migrations": [["a", "f", null, "*", null]]})",
        R"([])",
        R"([[], []])",
        "\xEF\xBB\xBF{\"migrations\": []}",
    };
    for (const char* text : bad) {
        // The input is printed on failure, since the entries have no names.
        auto parsed = parse_migration_rules(text);
        EXPECT_FALSE(parsed) << text;
    }
    auto located = parse_migration_rules(R"({"migrations": [{"id": "a", "migration_file": "f"}, {"id": "b"}]})");
    ASSERT_FALSE(located);
    // The position counts from zero, so the second rule is migrations[1].
    EXPECT_EQ(located.error().detail(), "missing field `migration_file` at migrations[1]");
}

// A suite of its own, because GoogleTest does not allow tests with a fixture and tests without one
// under the same suite name.
class RulesLoadTest : public MigrationTest {};

TEST_F(RulesLoadTest, UnreadableOrInvalidFilesAreConfigErrors) {
    const std::string path = (resources() / "migrations/migration_rules.json").string();
    // Nothing has been written yet, so this is the case of the missing file.
    auto missing = migration_system::load_migration_rules(*app_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::ConfigError);
    EXPECT_EQ(missing.error().detail(),
              "Failed to read migration rules at " + path + ": No such file or directory");

    // Byte E9 would start a three-byte UTF-8 sequence, but a quote follows it, so the text is not
    // valid UTF-8. It must be refused while reading, before the parser sees it.
    write_rules("{\"migrations\": [{\"id\": \"caf\xE9\", \"migration_file\": \"f\"}]}");
    auto latin1 = migration_system::load_migration_rules(*app_);
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().detail(),
              "Failed to read migration rules at " + path + ": stream did not contain valid UTF-8");

    // The comma before the closing brace is the error. It stands on the second line of the file,
    // which the message has to name.
    write_rules("{\"migrations\": [\n  {\"id\": \"a\",}\n]}");
    auto syntax = migration_system::load_migration_rules(*app_);
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().kind(), ErrorKind::ConfigError);
    // Only the start is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(syntax.error().detail().starts_with("Failed to parse migration rules at " + path + ": "))
        << syntax.error().detail();
    EXPECT_NE(syntax.error().detail().find("line 2"), std::string::npos) << syntax.error().detail();

    write_rules(R"({"migrations": [{"id": "a", "migration_file": "a.sql"}]})");
    auto loaded = migration_system::load_migration_rules(*app_);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The same path is used throughout, so this also shows that an earlier failure does not stick.
    EXPECT_EQ(loaded->size(), 1u);
    EXPECT_NE(logs().find("Loaded migration rules from " + path), std::string::npos);
}

TEST_F(RulesLoadTest, ResourcesResolveUnderTheResourceDirectoryWithoutLookingForTheFile) {
    // No such script was written. Resolving only joins the path, and a missing file comes to light
    // when it is read.
    auto resolved = migration_system::resolve_migration_resource(*app_, "migrations/none.sql");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, resources() / "migrations/none.sql");

    // Without a resource directory only a file beside the executable will do.
    DirsAppHandle bare{platform::shell::AppDirectories{}};
    // In this fallback the file does have to exist, so a name that is sure to be absent gives an
    // error instead of a path.
    auto beside = migration_system::resolve_migration_resource(bare, "migrations/surely-not-here.json");
    ASSERT_FALSE(beside);
    EXPECT_TRUE(beside.error().starts_with("the desktop shell names no resource directory; not found beside executable at "))
        << beside.error();
    auto rules = migration_system::load_migration_rules(bare);
    ASSERT_FALSE(rules);
    // Loading puts its own prefix before the resolver's message, so a path that cannot be resolved
    // reads differently from a file that cannot be read.
    EXPECT_TRUE(rules.error().detail().starts_with("Failed to resolve migration rules path: ")) << rules.error().detail();
}

} // namespace
} // namespace tovalo::db_utils::testing
