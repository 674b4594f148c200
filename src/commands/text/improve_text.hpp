// Improving a piece of a session's text, or rewriting it in Simplified
// Technical English, with one internal Codex turn on an ephemeral thread of
// the app-server that serves the session: no chat history, no tools, no
// change to the session. The IPC command and the remote API call the same
// operation with the same fixed model and effort.
#pragma once

#include "commands/text/improvement_mode.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::text {

inline constexpr std::string_view kTextImprovementModel = "gpt-5.6-terra";
inline constexpr std::string_view kTextImprovementEffort = "medium";
inline constexpr std::string_view kClosingInstruction =
    "Return only the new text. Do not include Markdown fences, labels, commentary, or quotes around the answer.";

// The mode's prompt followed by the closing instruction: for "ste" the
// rewrite instructions around the text (no server request); for "improve"
// the product server's text improvement template filled for the session,
// then the text in its task tags.
platform::async::Task<Result<std::string>> build_text_improvement_prompt(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string project_directory,
                                                                         std::string session_name, std::string text,
                                                                         TextImprovementMode mode);

// The new text. VALIDATION_ERROR "Session ID is required" / "Text to improve
// is required" for blank values (the session id first), JOB_ERROR "Session
// {} not found", the prompt's and the lease's errors unchanged, and JOB_ERROR
// "Text improvement failed: {}" around a failed, timed out or blank turn.
platform::async::Task<Result<std::string>> improve_text(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string session_id, std::string text,
                                                        TextImprovementMode mode);

#ifdef TOVALO_TEST_SEAMS
// An improver registered in the application handle's shared state answers in
// place of the whole operation (callers' tests script one). Only the test
// build has it.
class TextImprover {
public:
    virtual ~TextImprover();
    virtual platform::async::Task<Result<std::string>> improve_text(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id, std::string text,
                                                                    TextImprovementMode mode) = 0;
};
#endif

} // namespace tovalo::commands::text
