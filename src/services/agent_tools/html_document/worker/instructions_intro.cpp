/*
 * Supplies the fixed opening of the document worker's instructions as one compile-time string,
 * which worker_intro() hands out as a view without copying it.
 */
#include "services/agent_tools/html_document/worker/instructions.hpp"

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

// The tool names in this prose are plain text that nothing checks at compile time, so they must
// match the names the worker can really call; a renamed tool has to be changed here too. Adjacent
// literals join with nothing between them, so each piece carries its own trailing space or \n.
constexpr std::string_view kWorkerIntro =
    "You are the document worker for Tovalo's Explainers feature. You write one self-contained HTML document for the "
    "title and brief below, and the host saves it for the user.\n"
    "- Complete this task yourself; do not start other agents. Your private conversation is not the user's chat. Do "
    "not send messages or progress to other agents. You can read files but cannot change project files.\n"
    "- Write the document only with the private save_html_document tool (a whole document) and edit_html_document "
    "tool (exact text edits); each one saves a new draft. Their previewUrl serves the latest draft for browser "
    "review.\n"
    "- Use use_user_browser to inspect the preview and operate its controls; it works in your own dedicated "
    "workspace. A successful screenshot result shows you the screenshot image; look at it before you report on the "
    "layout. After every edit, open the new previewUrl and repeat the affected checks.\n"
    "- To change the window size, close your workspace with closeWorkspace=true, then open the preview in a new "
    "dedicated window with windowWidth and windowHeight.\n"
    "- Call finish_html_document with actual checks and honest limitations after the last draft; the host then saves "
    "that draft as the document. If the browser is unavailable, you may finish with visualReview=unavailable and its "
    "concrete reason. A save alone does not complete the task.\n"
    "- End with one short completion sentence; do not output HTML in your final message.";

} // namespace

// The view refers to static storage, so callers may keep it for as long as the program runs.
std::string_view worker_intro() { return kWorkerIntro; }

} // namespace tovalo::services::agent_tools::html_document::worker
