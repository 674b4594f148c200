// Why the output of a command may not be offered on its row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovalo::chat::presentation::models::blocks {

enum class CommandOutputContractError : std::uint8_t {
    EmptyCommand,
    MissingSource,
    ConflictingSources,
    ArtifactIdentityMismatch,
    ShellCommandMismatch,
    LocalArtifactUnavailable,
};

inline constexpr std::array<std::string_view, 6> kCommandOutputContractErrorNames{
    "EmptyCommand", "MissingSource", "ConflictingSources", "ArtifactIdentityMismatch", "ShellCommandMismatch",
    "LocalArtifactUnavailable"};

inline constexpr std::array<std::string_view, 6> kCommandOutputContractErrorMessages{
    "Command output is unavailable because its command is empty.",
    "Command output is unavailable because its source could not be correlated.",
    "Command output is unavailable because it has conflicting sources.",
    "Command output is unavailable because its artifact identity does not match.",
    "Command output is unavailable because its shell command does not match.",
    "Command output is unavailable because this device could not store it."};

// The variant name, as log lines give the reason.
constexpr std::string_view debug_name(CommandOutputContractError error) {
    return kCommandOutputContractErrorNames[static_cast<std::size_t>(error)];
}

// The text the row shows in place of the output.
constexpr std::string_view message(CommandOutputContractError error) {
    return kCommandOutputContractErrorMessages[static_cast<std::size_t>(error)];
}

} // namespace tovalo::chat::presentation::models::blocks
