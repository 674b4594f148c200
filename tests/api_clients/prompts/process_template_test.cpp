/*
 * Checks how a prompt template becomes text: process_template gets a template and a context, and
 * its whole result is compared with the expected string. One test fills the placeholders, two
 * cover absent or blank values and the clean-up of the lines around them, and the last pins the
 * task type names. The template tests build on bare(), which sets the task type alone, and add the
 * fields they need, so they share no state.
 */
#include "api_clients/prompts/unified_prompt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovalo::api_clients::prompts {
namespace {

using Processor = UnifiedPromptProcessor;

UnifiedPromptContext bare() {
    UnifiedPromptContext c;
    c.task_type = TaskType::VideoAnalysis;
    return c;
}

// Pads month and day with zeros, so 5 March 2025 gives "2025-03-05". These ten characters and the
// closing NUL fit into the buffer of 16.
std::string today_utc() {
    const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return text;
}

TEST(ProcessTemplate, FillsEveryPlaceholderWhereverItOccurs) {
    UnifiedPromptContext c = bare();
    c.project_directory = "/work/app";
    c.custom_instructions = "Be brief.";
    c.model_name = "gpt-x";
    c.session_name = "Refactor";
    c.language = "de";
    c.directory_tree = "  src/\n  main.cpp";
    // The map sorts by path, so a.txt comes out before b.txt although it is listed second. The
    // quotes and angle brackets of b.txt are expected unchanged, because file text is not escaped.
    c.file_contents = std::map<std::string, std::string>{{"b.txt", "B \"quoted\" <x>"}, {"a.txt", "A"}};
    // PROJECT_CONTEXT stays unfilled and stands alone on the last line, so the expected text ends
    // at the project structure without a line break.
    const std::string tmpl =
        "{{MODEL_NAME}}/{{MODEL_NAME}} {{SESSION_NAME}} {{TASK_TYPE}} {{PROJECT_DIRECTORY}} {{LANGUAGE}} "
        "{{CURRENT_DATE}}\n{{CUSTOM_INSTRUCTIONS}}\n{{FILE_CONTENTS}}\n{{DIRECTORY_TREE}}\n{{PROJECT_CONTEXT}}";
    EXPECT_EQ(Processor::process_template(tmpl, c),
              "gpt-x/gpt-x Refactor video_analysis /work/app de " + today_utc() +
                  "\nBe brief.\n"
                  "<file_contents>\n"
                  "  <file path=\"a.txt\">\nA\n  </file>\n"
                  "  <file path=\"b.txt\">\nB \"quoted\" <x>\n  </file>\n"
                  "</file_contents>\n"
                  "<project_structure>\n  src/\n  main.cpp\n</project_structure>");
}

TEST(ProcessTemplate, UnfilledPlaceholdersAndTheirLines) {
    // In the last but one case, "B\r\n\r\n\r\nC\r\n" becomes "B\r\n\nC": the run from the first
    // break to the last shrinks to two plain breaks, the carriage return before it stays, and the
    // end is trimmed.
    const struct {
        const char* name;
        std::string tmpl;
        std::string expected;
    } cases[] = {
        {"a label keeps its line, a lone placeholder loses it", "A\nModel: {{MODEL_NAME}}\n  {{MODEL_NAME}}  \nB",
         "A\nModel: \nB"},
        {"the project context is never filled", "A\n{{PROJECT_CONTEXT}}\nB {{PROJECT_CONTEXT}}", "A\nB"},
        {"a lone language placeholder leaves an empty line", "A\n{{LANGUAGE}}\nB", "A\n\nB"},
        {"a blank project directory stays a placeholder", "Dir: {{PROJECT_DIRECTORY}}", "Dir: {{PROJECT_DIRECTORY}}"},
        {"runs of empty lines shrink to one", "A\n\n\n\n\n\nB", "A\n\nB"},
        {"white space between the breaks counts as empty", "A\n  \n\t\n \nB", "A\n\nB"},
        {"white space after the last break stays", "A\n\n\n  B", "A\n\n  B"},
        {"Unicode white space too", "A\n\u00a0\n\u3000\nB", "A\n\nB"},
        {"two breaks stay", "A\n\nB", "A\n\nB"},
        {"leading and trailing blank lines vanish", "\n\n  A\n\n\n", "A"},
        {"CRLF lines lose their carriage returns once a line is dropped",
         "A\r\n{{SESSION_NAME}}\r\nB\r\nC\r\n", "A\nB\nC"},
        {"CRLF lines keep them otherwise", "A\r\nB\r\n\r\n\r\nC\r\n", "A\r\nB\r\n\nC"},
        {"a carriage return without a break is kept", "A {{MODEL_NAME}}\nB\rC", "A \nB\rC"},
    };
    for (const auto& c : cases) EXPECT_EQ(Processor::process_template(c.tmpl, bare()), c.expected) << c.name;
}

TEST(ProcessTemplate, SectionsWithoutContentAreLeftOut) {
    UnifiedPromptContext c = bare();
    // An empty map is a present field, unlike the unset one in bare(). The output treats both as
    // no content, but get_context_sections_used tells them apart.
    c.file_contents = std::map<std::string, std::string>{};
    c.directory_tree = "   ";
    c.custom_instructions = "";
    // FILE_CONTENTS is alone on its line, so the line goes; "Tree: " and the brackets share theirs
    // with a placeholder, so they stay.
    EXPECT_EQ(Processor::process_template("Files:\n{{FILE_CONTENTS}}\nTree: {{DIRECTORY_TREE}}\n[{{CUSTOM_INSTRUCTIONS}}]", c),
              "Files:\nTree: \n[]");
    // Present fields are reported as used, however empty they are.
    EXPECT_EQ(Processor::get_context_sections_used(c),
              (std::vector<std::string>{"file_contents", "directory_tree", "custom_instructions"}));
    EXPECT_TRUE(Processor::get_context_sections_used(bare()).empty());
    UnifiedPromptContext only_tree = bare();
    only_tree.directory_tree = "src/";
    EXPECT_EQ(Processor::get_context_sections_used(only_tree), std::vector<std::string>{"directory_tree"});
}

TEST(ProcessTemplate, TaskTypeTexts) {
    EXPECT_EQ(task_type_text(TaskType::VoiceTranscription), "voice_transcription");
    EXPECT_EQ(task_type_text(TaskType::TextImprovement), "text_improvement");
    EXPECT_EQ(task_type_text(TaskType::VideoAnalysis), "video_analysis");
}

} // namespace
} // namespace tovalo::api_clients::prompts
