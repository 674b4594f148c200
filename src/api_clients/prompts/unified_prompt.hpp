// Prompts of the one-shot model tasks. The system prompt comes from the
// product server's default template for the task type, with its
// placeholders ("{{MODEL_NAME}}"...) filled from the context; the user prompt
// is the task text in a <task> tag. Nothing is cached: every composition asks
// the server again.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::api_clients::prompts {

enum class TaskType { VoiceTranscription, TextImprovement, VideoAnalysis };

// "voice_transcription", "text_improvement", "video_analysis": the request
// path, "{{TASK_TYPE}}" and the log lines use the same text.
std::string_view task_type_text(TaskType type);

struct UnifiedPromptContext {
    std::string project_directory;
    std::string task_description;
    std::optional<std::string> custom_instructions;
    std::optional<std::string> model_name;
    std::optional<std::string> session_name;
    std::optional<std::string> directory_tree;
    std::optional<std::string> language;
    // Path to content; the file section lists them in path order.
    std::optional<std::map<std::string, std::string>> file_contents;
    TaskType task_type = TaskType::TextImprovement;
};

struct ComposedPrompt {
    std::string system_prompt;
    std::string user_prompt;
    // "default" (the server's template) or "fallback" (the server has none).
    std::string source;
    // The template as received, before filling; empty for "fallback".
    std::string template_text;
    std::vector<std::string> context_sections_used;
};

class UnifiedPromptProcessor {
public:
    // Takes the server client from its slot and the task type's template from
    // the server (a 404 gives an empty system prompt, source "fallback"); the
    // client's and the request's errors end it.
    static platform::async::Task<Result<ComposedPrompt>> compose_prompt(
        UnifiedPromptContext context, std::shared_ptr<platform::shell::AppHandle> app);

    // Fills the template; placeholders without a value are removed, a line
    // holding nothing else with them, and runs of blank lines are shortened to
    // one. Never fails.
    static std::string process_template(std::string_view template_text, const UnifiedPromptContext& context);

    // "file_contents", "directory_tree", "custom_instructions", in this order,
    // each when its field is present (even if empty).
    static std::vector<std::string> get_context_sections_used(const UnifiedPromptContext& context);
};

} // namespace tovalo::api_clients::prompts
