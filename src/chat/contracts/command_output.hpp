// Where a range of command output is read from, what one read returns, and the
// descriptor of a stored output artifact.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::chat::contracts {

struct CommandOutputArtifactDescriptor {
    std::string run_id;
    std::string command_id;
    std::uint64_t byte_length = 0;
    std::uint64_t generation = 0;
    bool complete = false;
    bool source_incomplete = false;

    bool operator==(const CommandOutputArtifactDescriptor&) const = default;
};

// Output that the agent protocol holds (a Codex thread item, a Claude transcript).
struct ProtocolCommandOutputDescriptor {
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    std::uint64_t updated_at_ordinal = 0;
    std::uint64_t byte_length = 0;
    bool captured_complete = false;

    bool operator==(const ProtocolCommandOutputDescriptor&) const = default;
};

// The command output of a timeline activity: where the output of one command
// lives. Never written to JSON; the presentation turns it into a locator.
struct ChatTimelineCommandOutput {
    struct Protocol {
        std::optional<std::int64_t> exit_code;
        std::string command_id;
        std::string command;
        ProtocolCommandOutputDescriptor output;

        bool operator==(const Protocol&) const = default;
    };
    struct Artifact {
        std::optional<std::int64_t> exit_code;
        std::string command_id;
        std::string command;
        std::optional<CommandOutputArtifactDescriptor> artifact;
        bool local_store_failed = false;  // this device could not store the output

        bool operator==(const Artifact&) const = default;
    };
    struct CommandList {
        std::string command_id;
        std::vector<std::string> commands;  // one line each
        std::optional<CommandOutputArtifactDescriptor> artifact;

        bool operator==(const CommandList&) const = default;
    };
    std::variant<Protocol, Artifact, CommandList> form;

    const std::string& command_id() const;
    // The command text; the lines of a command list joined with "\n".
    std::string command_text() const;
    std::optional<std::int64_t> exit_code() const;
    const CommandOutputArtifactDescriptor* artifact() const;

    bool operator==(const ChatTimelineCommandOutput&) const = default;
};

struct ArtifactOutputSource {  // "kind": "artifact"
    std::string run_id;
    std::string command_id;
    std::uint64_t generation = 0;

    bool operator==(const ArtifactOutputSource&) const = default;
};

struct ProtocolOutputSource {  // "kind": "protocol"
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    std::uint64_t updated_at_ordinal = 0;

    bool operator==(const ProtocolOutputSource&) const = default;
};

struct CommandOutputReadSource {
    std::variant<ArtifactOutputSource, ProtocolOutputSource> source;

    bool operator==(const CommandOutputReadSource&) const = default;

    // The argument "source" of the IPC arguments object, by the reader's rules.
    // The command body turns a failure into the IPC layer's invalid-argument
    // rejection (CommandArgs::error_for("source", detail)) before it runs.
    static Result<CommandOutputReadSource> from_command(const nlohmann::json& arguments);
};

struct CommandOutputRangeResult {
    CommandOutputReadSource source;
    std::uint64_t offset = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t available_bytes = 0;
    bool complete = false;
    // Carried as the producer gives it: padded standard base64 for an artifact,
    // the agent's own text for a protocol source.
    std::string data_base64;

    bool operator==(const CommandOutputRangeResult&) const = default;

    // The IPC result body: compact text in declared order, the source's "kind" first.
    std::string body() const;
};

// Only the JSON value writer: the descriptor is stored inside an agent item.
nlohmann::json to_json_value(const CommandOutputArtifactDescriptor& descriptor);
std::string to_json_text(const CommandOutputReadSource& source);
nlohmann::json to_json_value(const CommandOutputReadSource& source);
std::string to_json_text(const CommandOutputRangeResult& result);
nlohmann::json to_json_value(const CommandOutputRangeResult& result);

// All six members required, unknown keys ignored; no array form.
Result<CommandOutputArtifactDescriptor> read_command_output_artifact_descriptor(const nlohmann::json& value);
// An object with "kind" anywhere, or an array with the tag first; the variant's
// members required, other keys ignored.
Result<CommandOutputReadSource> read_command_output_read_source(const nlohmann::json& value);

} // namespace tovalo::chat::contracts
