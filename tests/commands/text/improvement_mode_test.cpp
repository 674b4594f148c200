// The text improvement command's "mode" argument.
#include "commands/text/improvement_mode.hpp"

#include "ipc/command_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::text {
namespace {

using nlohmann::json;

// Each mode can be given as a bare string or as an object whose single key is the name and whose
// value is null. Both forms must give the same enum value.
TEST(TextImprovementMode, TheTwoNamesAsTextOrAsAnObjectWithNull) {
    const struct {
        json value;
        TextImprovementMode mode;
    } accepted[] = {
        {"improve", TextImprovementMode::Improve},
        {"ste", TextImprovementMode::Ste},
        {json{{"ste", nullptr}}, TextImprovementMode::Ste},
        {json{{"improve", nullptr}}, TextImprovementMode::Improve},
    };
    for (const auto& c : accepted) {
        auto mode = read_text_improvement_mode(c.value);
        ASSERT_TRUE(mode) << c.value.dump() << ": " << mode.error().to_string();
        EXPECT_EQ(*mode, c.mode);
    }
    // The names written out are the ones read in, so a mode survives the way there and back.
    EXPECT_EQ(wire_name(TextImprovementMode::Improve), "improve");
    EXPECT_EQ(wire_name(TextImprovementMode::Ste), "ste");
}

// The match is exact: "Ste" is as unknown as "fix". An object needs a single key with null, so a
// value of 1 or a second key is refused.
TEST(TextImprovementMode, OtherNamesAndTypesAreRefusedAsTheArgument) {
    const struct {
        json value;
        std::string reason;
    } refused[] = {
        {"Ste", "unknown variant `Ste`, expected `improve` or `ste`"},
        {"fix", "unknown variant `fix`, expected `improve` or `ste`"},
        {"", "unknown variant ``, expected `improve` or `ste`"},
        {json{{"ste", 1}}, ""},
        {json{{"ste", nullptr}, {"improve", nullptr}}, ""},
        {3, ""},
        {nullptr, ""},
        {json::array({"ste"}), ""},
    };
    for (const auto& c : refused) {
        auto mode = read_text_improvement_mode(c.value);
        ASSERT_FALSE(mode) << c.value.dump();
        // An empty reason in the table means that the refusal is checked and its wording left
        // open.
        if (!c.reason.empty()) EXPECT_EQ(mode.error().detail(), c.reason);
    }

    // As the command's argument decoding reports it.
    ipc::CommandContext ctx;
    ctx.command = "improve_text_command";
    ctx.body = platform::shell::IpcJsonBody{R"({"mode":"Ste"})"};
    auto args = ipc::CommandArgs::open(ctx);
    ASSERT_TRUE(args);
    // The reader knows nothing of the command; it gives the bare reason.
    auto mode = read_text_improvement_mode(*args->value("mode"));
    ASSERT_FALSE(mode);
    // error_for puts the argument's and the command's name in front of that reason.
    EXPECT_EQ(args->error_for("mode", mode.error().detail()).message,
              "invalid args `mode` for command `improve_text_command`: unknown variant `Ste`, expected `improve` or "
              "`ste`");
}

} // namespace
} // namespace tovalo::commands::text
