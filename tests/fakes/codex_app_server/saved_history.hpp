// The scenario's "saved_history": threads, turns and items kept in a file of
// CODEX_HOME, so that what one start of the fake received is what a later
// start reports (see README.md beside this file).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace tovalo::fakes::codex_app_server {

// The lines to write for `message` (its answer, then the notifications that
// follow it), or none when the scenario keeps no saved history or the
// history does not answer that method. A turn's user message is saved before
// anything is written, so that a fake that dies while it answers has still
// saved what it received.
std::optional<std::vector<nlohmann::json>> saved_history_answer(const std::filesystem::path& home,
                                                                const nlohmann::json& scenario,
                                                                const nlohmann::json& message);

} // namespace tovalo::fakes::codex_app_server
