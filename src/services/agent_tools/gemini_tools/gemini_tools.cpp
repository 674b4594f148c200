/*
 * Keeps the one set of Gemini tools that the process uses, in a slot typed with
 * DesktopGeminiTools, and lets callers exchange it or fetch it.
 */
#include "services/agent_tools/gemini_tools/gemini_tools.hpp"

#include "services/agent_tools/gemini_tools/desktop_gemini_tools.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::services::agent_tools::gemini_tools {

// Defined here rather than in the header, which gives the abstract class one non-inline member and
// a single home for its destructor.
GeminiTools::~GeminiTools() = default;

namespace {

// The slot is a function-local static: it is built on the first call, and the language makes that
// first construction thread-safe. Install and current must both go through this function, since
// they have to meet at the same slot.
utils::seams::ProcessSlot<GeminiTools, DesktopGeminiTools>& gemini_tools_slot() {
    static utils::seams::ProcessSlot<GeminiTools, DesktopGeminiTools> slot;
    return slot;
}

} // namespace

// The returned pointer is how a caller can put the earlier set back later: keep it, then pass it
// to this function again.
std::shared_ptr<GeminiTools> install_gemini_tools(std::shared_ptr<GeminiTools> tools) {
    return gemini_tools_slot().install(std::move(tools));
}

// Returns an owning pointer, so a caller that holds on to it keeps its set alive even when another
// one is installed in the meantime.
std::shared_ptr<GeminiTools> current_gemini_tools() { return gemini_tools_slot().current(); }

} // namespace tovalo::services::agent_tools::gemini_tools
