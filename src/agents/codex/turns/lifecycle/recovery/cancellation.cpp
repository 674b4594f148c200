#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"

#include "chat/runs/registry/active_runs.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation {

namespace {

bool cancellation_text_contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

std::string lower_display_text(const AppError& error) {
    auto text = error.to_string();
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

CancellationErrorClass classify_goal_pause_error(const AppError& error) {
    const auto text = lower_display_text(error);
    if (cancellation_text_contains_any(text, {"no goal exists", "goals feature is disabled"})) {
        return CancellationErrorClass::Ignorable;
    }
    return classify_cancellation_request_error(error, text);
}

CancellationErrorClass classify_cancellation_request_error(const AppError& error, std::string_view lower_text) {
    if (lower_text.find("shutting down") != lower_text.npos) return CancellationErrorClass::Ignorable;
    switch (error.kind()) {
    case ErrorKind::IoError:
    case ErrorKind::InternalError:
    case ErrorKind::ExternalServiceError:
        if (cancellation_text_contains_any(lower_text, {"timed out", "timeout", "unavailable", "connection reset",
                                                        "connection closed", "channel closed", "queue closed",
                                                        "actor is closed"})) {
            return CancellationErrorClass::Transient;
        }
        return CancellationErrorClass::Refused;
    case ErrorKind::NetworkError:
    case ErrorKind::TooManyRequests:
        return CancellationErrorClass::Transient;
    default:
        return CancellationErrorClass::Refused;
    }
}

std::expected<void, std::string> ensure_codex_app_server_run_not_aborted(std::string_view run_id) {
    if (chat::runs::registry::is_aborted_run(run_id)) return std::unexpected(std::string(kCodexRunAbortedMessage));
    return {};
}

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation
