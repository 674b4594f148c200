/*
 * Converts command output records to and from JSON and answers questions about where the output of
 * one command lives. Each build template fills keys in declared order, so an ordered J keeps that
 * order while a sorting J does not. A read request enters through from_command, which picks out
 * the source and hands it to the tagged reader; a range result goes the other way and nests the
 * same source form. The accessors of ChatTimelineCommandOutput work on whichever alternative form
 * holds.
 */
#include "chat/contracts/command_output.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <span>
#include <string_view>

namespace tovalo::chat::contracts {

namespace {

using platform::json::Json;
using platform::json::ObjectReader;

// The position in this table is the variant number: 0 for the artifact form, 1 for the protocol
// form. The writer, the reader and kSourceFields depend on the same positions, so a new kind has
// to be added to all of them together.
constexpr std::array<std::string_view, 2> kSourceKinds{"artifact", "protocol"};
constexpr std::array<std::string_view, 4> kArtifactFields{"kind", "runId", "commandId", "generation"};
constexpr std::array<std::string_view, 5> kProtocolFields{"kind", "threadId", "turnId", "itemId", "updatedAtOrdinal"};
constexpr std::array<std::span<const std::string_view>, 2> kSourceFields{std::span<const std::string_view>(kArtifactFields),
                                                                         std::span<const std::string_view>(kProtocolFields)};

template <class J>
J build(const CommandOutputArtifactDescriptor& d) {
    J out = J::object();
    out["runId"] = d.run_id;
    out["commandId"] = d.command_id;
    out["byteLength"] = d.byte_length;
    out["generation"] = d.generation;
    out["complete"] = d.complete;
    out["sourceIncomplete"] = d.source_incomplete;
    return out;
}

template <class J>
J build(const CommandOutputReadSource& s) {
    J out = J::object();
    if (const auto* artifact = std::get_if<ArtifactOutputSource>(&s.source)) {
        out["kind"] = kSourceKinds[0];
        out["runId"] = artifact->run_id;
        out["commandId"] = artifact->command_id;
        out["generation"] = artifact->generation;
    } else {
        const auto& protocol = std::get<ProtocolOutputSource>(s.source);
        out["kind"] = kSourceKinds[1];
        out["threadId"] = protocol.thread_id;
        out["turnId"] = protocol.turn_id;
        out["itemId"] = protocol.item_id;
        out["updatedAtOrdinal"] = protocol.updated_at_ordinal;
    }
    return out;
}

template <class J>
J build(const CommandOutputRangeResult& r) {
    J out = J::object();
    out["source"] = build<J>(r.source);
    out["offset"] = r.offset;
    out["nextOffset"] = r.next_offset;
    out["availableBytes"] = r.available_bytes;
    out["complete"] = r.complete;
    out["dataBase64"] = r.data_base64;
    return out;
}

} // namespace

nlohmann::json to_json_value(const CommandOutputArtifactDescriptor& descriptor) { return build<Json>(descriptor); }
TOVALO_CHAT_RECORD_WRITERS(CommandOutputReadSource)
TOVALO_CHAT_RECORD_WRITERS(CommandOutputRangeResult)

const std::string& ChatTimelineCommandOutput::command_id() const {
    // All three alternatives have a command_id, so one generic lambda serves them. The spelled-out
    // reference return type matters: with a deduced type the lambda would return a copy, and this
    // method a reference to a dead temporary.
    return std::visit([](const auto& f) -> const std::string& { return f.command_id; }, form);
}

std::string ChatTimelineCommandOutput::command_text() const {
    if (const auto* list = std::get_if<CommandList>(&form)) {
        std::string joined;
        for (std::size_t i = 0; i < list->commands.size(); ++i) {
            // The separator goes before each line but the first: "cd src" and "make" give "cd
            // src\nmake" with no trailing newline, and an empty list gives an empty text.
            if (i > 0) joined += '\n';
            joined += list->commands[i];
        }
        return joined;
    }
    if (const auto* protocol = std::get_if<Protocol>(&form)) return protocol->command;
    return std::get<Artifact>(form).command;
}

std::optional<std::int64_t> ChatTimelineCommandOutput::exit_code() const {
    if (const auto* protocol = std::get_if<Protocol>(&form)) return protocol->exit_code;
    if (const auto* artifact = std::get_if<Artifact>(&form)) return artifact->exit_code;
    // A command list has no exit code member, so callers see the same result as for a command
    // whose code is not known.
    return std::nullopt;
}

// The pointer refers into form, so it is good only until form changes or this object goes away.
// Null covers both a protocol source and a form whose descriptor is absent.
const CommandOutputArtifactDescriptor* ChatTimelineCommandOutput::artifact() const {
    if (const auto* artifact = std::get_if<Artifact>(&form)) return artifact->artifact ? &*artifact->artifact : nullptr;
    if (const auto* list = std::get_if<CommandList>(&form)) return list->artifact ? &*list->artifact : nullptr;
    return nullptr;
}

std::string CommandOutputRangeResult::body() const { return to_json_text(*this); }

Result<CommandOutputArtifactDescriptor> read_command_output_artifact_descriptor(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct CommandOutputArtifactDescriptor"));
    CommandOutputArtifactDescriptor d;
    d.run_id = TRY(r.string("runId"));
    d.command_id = TRY(r.string("commandId"));
    d.byte_length = TRY(r.u64("byteLength"));
    d.generation = TRY(r.u64("generation"));
    d.complete = TRY(r.boolean("complete"));
    d.source_incomplete = TRY(r.boolean("sourceIncomplete"));
    return d;
}

Result<CommandOutputReadSource> read_command_output_read_source(const Json& value) {
    auto tagged = TRY(platform::json::open_tagged(value, "enum CommandOutputReadSource", "kind", kSourceKinds, kSourceFields));
    const ObjectReader& r = tagged.members;
    if (tagged.variant == 0) {
        ArtifactOutputSource a;
        a.run_id = TRY(r.string("runId"));
        a.command_id = TRY(r.string("commandId"));
        a.generation = TRY(r.u64("generation"));
        return CommandOutputReadSource{a};
    }
    ProtocolOutputSource p;
    p.thread_id = TRY(r.string("threadId"));
    p.turn_id = TRY(r.string("turnId"));
    p.item_id = TRY(r.string("itemId"));
    p.updated_at_ordinal = TRY(r.u64("updatedAtOrdinal"));
    return CommandOutputReadSource{p};
}

Result<CommandOutputReadSource> CommandOutputReadSource::from_command(const Json& arguments) {
    // The contains check has to come first: on a const nlohmann::json, operator[] with an absent
    // key is undefined behaviour, not a null. Arguments that are not an object are also reported
    // as a missing "source".
    const Json* source = arguments.is_object() && arguments.contains("source") ? &arguments["source"] : nullptr;
    if (!source) return Err(platform::json::missing_field("source"));
    return read_command_output_read_source(*source);
}

} // namespace tovalo::chat::contracts
