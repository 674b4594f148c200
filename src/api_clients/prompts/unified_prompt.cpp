#include "api_clients/prompts/unified_prompt.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/user_records.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

namespace tovalo::api_clients::prompts {

namespace {

// Placeholders that, left unfilled, are removed together with a line that
// holds nothing else; checked in this order.
constexpr std::array<std::string_view, 7> kLinePlaceholders = {
    "{{PROJECT_CONTEXT}}", "{{FILE_CONTENTS}}", "{{DIRECTORY_TREE}}", "{{CUSTOM_INSTRUCTIONS}}",
    "{{MODEL_NAME}}",      "{{SESSION_NAME}}",  "{{LANGUAGE}}",
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string file_contents_section(const UnifiedPromptContext& context) {
    if (!context.file_contents || context.file_contents->empty()) return {};
    std::string section = "<file_contents>\n";
    for (const auto& [path, content] : *context.file_contents)
        fmt::format_to(std::back_inserter(section), "  <file path=\"{}\">\n{}\n  </file>\n", path, content);
    section += "</file_contents>";
    return section;
}

std::string project_structure_section(const UnifiedPromptContext& context) {
    if (!context.directory_tree || utils::text::is_blank(*context.directory_tree)) return {};
    return fmt::format("<project_structure>\n{}\n</project_structure>", *context.directory_tree);
}

std::string current_date_utc() {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string drop_placeholder_lines(std::string_view text, std::string_view placeholder) {
    std::string kept;
    bool first = true;
    for (auto line : utils::text::split_lines(text)) {
        if (utils::text::trim(line) == placeholder) continue;
        if (!first) kept += '\n';
        kept += line;
        first = false;
    }
    replace_all(kept, placeholder, "");
    return kept;
}

// Each run of three or more line breaks with only white space between them,
// from its first break to its last, becomes exactly two breaks; white space
// after the last break of a run stays.
std::string collapse_blank_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\n') {
            out += text[i++];
            continue;
        }
        std::size_t breaks = 1, last_break = i, end = i + 1;
        while (end < text.size()) {
            std::size_t length = 0;
            const auto c = platform::text::decode_utf8(text, end, length);
            if (!c || !utils::text::is_unicode_whitespace(*c)) break;
            if (*c == U'\n') {
                ++breaks;
                last_break = end;
            }
            end += length;
        }
        if (breaks >= 3) {
            out += "\n\n";
            i = last_break + 1;
        } else {
            // A match starting later in this run would see fewer breaks.
            out.append(text.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

} // namespace

std::string_view task_type_text(TaskType type) {
    switch (type) {
    case TaskType::VoiceTranscription: return "voice_transcription";
    case TaskType::TextImprovement: return "text_improvement";
    case TaskType::VideoAnalysis: return "video_analysis";
    }
    return "text_improvement";
}

std::string UnifiedPromptProcessor::process_template(std::string_view template_text,
                                                     const UnifiedPromptContext& context) {
    // Applied in this order; a value that itself holds a later placeholder is filled too.
    std::vector<std::pair<std::string_view, std::string>> values;
    if (context.custom_instructions) values.emplace_back("{{CUSTOM_INSTRUCTIONS}}", *context.custom_instructions);
    if (context.model_name) values.emplace_back("{{MODEL_NAME}}", *context.model_name);
    if (context.session_name) values.emplace_back("{{SESSION_NAME}}", *context.session_name);
    values.emplace_back("{{TASK_TYPE}}", std::string(task_type_text(context.task_type)));
    if (!utils::text::is_blank(context.project_directory))
        values.emplace_back("{{PROJECT_DIRECTORY}}", context.project_directory);
    if (context.language) values.emplace_back("{{LANGUAGE}}", *context.language);
    values.emplace_back("{{CURRENT_DATE}}", current_date_utc());
    if (context.file_contents && !context.file_contents->empty())
        values.emplace_back("{{FILE_CONTENTS}}", file_contents_section(context));
    if (context.directory_tree && !utils::text::is_blank(*context.directory_tree))
        values.emplace_back("{{DIRECTORY_TREE}}", project_structure_section(context));

    std::string text(template_text);
    for (const auto& [placeholder, value] : values) replace_all(text, placeholder, value);
    // Removed before the line pass looks for it: a line holding only this
    // placeholder stays, as an empty line.
    replace_all(text, "{{LANGUAGE}}", "");
    for (auto placeholder : kLinePlaceholders)
        if (text.find(placeholder) != std::string::npos) text = drop_placeholder_lines(text, placeholder);
    text = collapse_blank_runs(text);
    return std::string(utils::text::trim(text));
}

std::vector<std::string> UnifiedPromptProcessor::get_context_sections_used(const UnifiedPromptContext& context) {
    std::vector<std::string> sections;
    if (context.file_contents) sections.emplace_back("file_contents");
    if (context.directory_tree) sections.emplace_back("directory_tree");
    if (context.custom_instructions) sections.emplace_back("custom_instructions");
    return sections;
}

platform::async::Task<Result<ComposedPrompt>> UnifiedPromptProcessor::compose_prompt(
    UnifiedPromptContext context, std::shared_ptr<platform::shell::AppHandle> app) {
    auto client = api_clients::get_server_proxy_client(*app);
    if (!client) co_return Err(std::move(client.error()));
    auto fetched =
        co_await (*client)->fetch_default_system_prompt(std::move(app), std::string(task_type_text(context.task_type)));
    if (!fetched) co_return Err(std::move(fetched.error()));

    ComposedPrompt composed;
    if (*fetched) {
        composed.template_text = std::move((*fetched)->system_prompt);
        composed.source = "default";
    } else {
        composed.source = "fallback";
    }
    composed.system_prompt = process_template(composed.template_text, context);
    composed.user_prompt = fmt::format("<task>\n{}\n</task>", context.task_description);
    composed.context_sections_used = get_context_sections_used(context);
    co_return composed;
}

} // namespace tovalo::api_clients::prompts
