// The locator of a command's output as the interface receives it: the output
// itself is never carried on the timeline, only where to read it.
#pragma once

#include "chat/contracts/command_output.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovalo::chat::presentation::content::command_output::models {

struct ChatPresentationProtocolCommandOutput {
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    std::uint64_t updated_at_ordinal = 0;
    std::uint64_t byte_length = 0;
    bool captured_complete = false;

    static ChatPresentationProtocolCommandOutput from(const contracts::ProtocolCommandOutputDescriptor& descriptor);

    bool operator==(const ChatPresentationProtocolCommandOutput&) const = default;
};

struct ChatPresentationCommandOutputArtifact {
    std::string run_id;
    std::uint64_t byte_length = 0;
    std::uint64_t generation = 0;
    bool complete = false;
    bool source_incomplete = false;

    bool operator==(const ChatPresentationCommandOutputArtifact&) const = default;
};

struct ChatPresentationCommandOutput {
    std::string command_id;
    std::string command;
    std::optional<std::int64_t> exit_code;
    // Exactly one source: the agent protocol or a stored artifact.
    std::variant<ChatPresentationProtocolCommandOutput, ChatPresentationCommandOutputArtifact> source;

    const ChatPresentationCommandOutputArtifact* artifact() const {
        return std::get_if<ChatPresentationCommandOutputArtifact>(&source);
    }

    bool operator==(const ChatPresentationCommandOutput&) const = default;
};

std::string to_json_text(const ChatPresentationProtocolCommandOutput& output);
nlohmann::json to_json_value(const ChatPresentationProtocolCommandOutput& output);
std::string to_json_text(const ChatPresentationCommandOutputArtifact& artifact);
nlohmann::json to_json_value(const ChatPresentationCommandOutputArtifact& artifact);
// "exitCode" left out when there is none; "protocolOutput" or "artifact", never both.
std::string to_json_text(const ChatPresentationCommandOutput& output);
nlohmann::json to_json_value(const ChatPresentationCommandOutput& output);
nlohmann::ordered_json to_ordered_json(const ChatPresentationCommandOutput& output);

} // namespace tovalo::chat::presentation::content::command_output::models
