// The live progress records of agent work: the agent's step plan, the HTML
// document worker, the explainer video worker and their self-reviews.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::contracts {

enum class ChatLivePlanStepStatus : std::uint8_t { Completed, InProgress, Pending };
inline constexpr std::array<std::string_view, 3> kChatLivePlanStepStatusNames{"completed", "in_progress", "pending"};

enum class ChatHtmlDocumentPhase : std::uint8_t { Starting, Drafting, Reviewing };
inline constexpr std::array<std::string_view, 3> kChatHtmlDocumentPhaseNames{"starting", "drafting", "reviewing"};

enum class ChatExplainerVideoPhase : std::uint8_t { Starting, Drafting, Reviewing, Narrating, Rendering, Encoding };
inline constexpr std::array<std::string_view, 6> kChatExplainerVideoPhaseNames{
    "starting", "drafting", "reviewing", "narrating", "rendering", "encoding"};

enum class ChatWorkerVisual : std::uint8_t { Checked, Unavailable };
inline constexpr std::array<std::string_view, 2> kChatWorkerVisualNames{"checked", "unavailable"};

constexpr std::string_view to_string(ChatLivePlanStepStatus v) {
    return kChatLivePlanStepStatusNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view to_string(ChatHtmlDocumentPhase v) {
    return kChatHtmlDocumentPhaseNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view to_string(ChatExplainerVideoPhase v) {
    return kChatExplainerVideoPhaseNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view to_string(ChatWorkerVisual v) { return kChatWorkerVisualNames[static_cast<std::size_t>(v)]; }

struct ChatLivePlanStep {
    std::string step;
    ChatLivePlanStepStatus status = ChatLivePlanStepStatus::Pending;

    bool operator==(const ChatLivePlanStep&) const = default;
};

struct ChatLivePlan {
    std::string explanation;  // written even when empty
    std::vector<ChatLivePlanStep> steps;

    bool operator==(const ChatLivePlan&) const = default;
};

// Equal when the verdicts are equal and both lists hold the same texts in the
// same positions: a reordering is a change worth publishing.
struct ChatWorkerReview {
    ChatWorkerVisual visual = ChatWorkerVisual::Unavailable;
    std::vector<std::string> checks;
    std::vector<std::string> limitations;

    bool operator==(const ChatWorkerReview&) const = default;
};

struct ChatHtmlDocumentScreenshot {
    std::uint64_t viewport_width = 0;
    std::uint64_t content_width = 0;
    bool scrolls_sideways = false;

    // Overflow by one pixel is rounding, not sideways scrolling.
    static ChatHtmlDocumentScreenshot measured(std::uint64_t viewport_width, std::uint64_t content_width);

    bool operator==(const ChatHtmlDocumentScreenshot&) const = default;
};

struct ChatHtmlDocument {
    runtime::ChatAgent engine = runtime::ChatAgent::Codex;
    std::optional<ChatHtmlDocumentPhase> phase;
    std::uint64_t revision = 0;
    std::uint64_t draft = 0;
    std::optional<std::uint64_t> html_bytes;
    std::vector<ChatHtmlDocumentScreenshot> screenshots;
    std::optional<ChatWorkerReview> review;

    bool operator==(const ChatHtmlDocument&) const = default;

    // A deep copy (texts and lists copied), for a job's view.
    ChatHtmlDocument clone() const { return *this; }
};

// One progress report of the HTML document worker: the document's state and,
// once the worker knows it, the path of the draft file it writes. It has no
// JSON form of its own; the worker compares reports to skip a repeated one.
struct ChatHtmlDocumentProgress {
    ChatHtmlDocument document;
    std::optional<std::string> path;

    bool operator==(const ChatHtmlDocumentProgress&) const = default;
};

struct ChatExplainerVideo {
    runtime::ChatAgent engine = runtime::ChatAgent::Codex;
    std::optional<ChatExplainerVideoPhase> phase;
    std::uint64_t revision = 0;
    std::uint64_t scenes = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t frames_rendered = 0;
    std::uint64_t frames_total = 0;
    std::optional<ChatWorkerReview> review;

    bool operator==(const ChatExplainerVideo&) const = default;
};

std::string to_json_text(const ChatLivePlan& plan);
nlohmann::json to_json_value(const ChatLivePlan& plan);
std::string to_json_text(const ChatWorkerReview& review);
nlohmann::json to_json_value(const ChatWorkerReview& review);
std::string to_json_text(const ChatHtmlDocumentScreenshot& screenshot);
nlohmann::json to_json_value(const ChatHtmlDocumentScreenshot& screenshot);
std::string to_json_text(const ChatHtmlDocument& document);
nlohmann::json to_json_value(const ChatHtmlDocument& document);
std::string to_json_text(const ChatExplainerVideo& video);
nlohmann::json to_json_value(const ChatExplainerVideo& video);

// Ordered forms, for the records that nest these (keys in declared order).
nlohmann::ordered_json to_ordered_json(const ChatLivePlan& plan);
nlohmann::ordered_json to_ordered_json(const ChatHtmlDocument& document);
nlohmann::ordered_json to_ordered_json(const ChatExplainerVideo& video);

// The two strings, or an object whose single key is one of them with null.
Result<ChatWorkerVisual> read_chat_worker_visual(const nlohmann::json& value);
// Objects only; every key required, unknown keys refused.
Result<ChatWorkerReview> read_chat_worker_review(const nlohmann::json& value);
// Objects only; six keys required, "phase" and "review" optional (null is
// absent), unknown keys refused.
Result<ChatExplainerVideo> read_chat_explainer_video(const nlohmann::json& value);

} // namespace tovalo::chat::contracts
