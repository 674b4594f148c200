// What a row shows for a call of one of the program's own tools and for its
// result: titles and short lines instead of the raw call.
#pragma once

#include "chat/contracts/tool.hpp"
#include "chat/presentation/content/app_tools/app_tool.hpp"
#include "chat/presentation/messages/message.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools {

using KnownAppTool = AppTool;

struct AppToolCallPresentation {
    std::string title;  // never empty
    std::optional<std::string> subtitle;
    // The longer content of the call: a notification body, the text to speak,
    // a goal's objective, a message.
    std::optional<std::string> body;
    // The cleaned arguments as indented JSON, or "Arguments could not be parsed.".
    std::optional<std::string> arguments;
    // The row opens a detail view made from the subtitle and the arguments.
    bool has_detail_view = false;
    KnownAppTool tool = KnownAppTool::CreateGoal;

    bool operator==(const AppToolCallPresentation&) const = default;
};

// The video file an explainer video run produced.
struct ExplainerVideoFile {
    std::string path;
    std::string title;

    bool operator==(const ExplainerVideoFile&) const = default;
};

struct AppToolOutputPresentation {
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> status;  // a short state text ("Sent", a goal state, "Revision 3")
    std::optional<std::string> body;    // the longer text (a failure reason, a goal's objective)
    std::optional<ExplainerVideoFile> video;
    // The produced video as a file reference: the path, named by its last
    // component, without folder or location.
    std::optional<models::blocks::ChatPresentationFileReference> video_file;
    std::optional<std::string> screenshot_path;
    std::optional<messages::ChatPresentationMessage> session_message;
    std::optional<contracts::ChatExplainerVideo> explainer_video;
    bool text_output = true;  // cleared by the explainer video and session message results
    KnownAppTool tool = KnownAppTool::CreateGoal;

    bool operator==(const AppToolOutputPresentation&) const = default;
};

} // namespace tovalo::chat::presentation::content::app_tools::known_tools
