// How the run of one Codex chat turn failed: refused or not started, with
// "turn/start" never written (a text), or started and then failed (the
// turn's failure). The send's error kind follows from the form.
#pragma once

#include "agents/codex/app_server/types/terminal_failures.hpp"

#include <string>
#include <utility>
#include <variant>

namespace tovalo::agents::codex::turns::lifecycle::runner {

struct TurnExecutionError {
    std::variant<std::string, app_server::types::terminal_failures::CodexAppServerTurnFailure> value;

    static TurnExecutionError not_started(std::string text) { return {std::move(text)}; }
    static TurnExecutionError started(app_server::types::terminal_failures::CodexAppServerTurnFailure failure) {
        return {std::move(failure)};
    }

    bool turn_was_started() const { return std::holds_alternative<app_server::types::terminal_failures::CodexAppServerTurnFailure>(value); }
    // The text, or the failure's message.
    const std::string& message() const {
        if (const auto* text = std::get_if<std::string>(&value)) return *text;
        return std::get<app_server::types::terminal_failures::CodexAppServerTurnFailure>(value).message;
    }

    bool operator==(const TurnExecutionError&) const = default;
};

} // namespace tovalo::agents::codex::turns::lifecycle::runner
