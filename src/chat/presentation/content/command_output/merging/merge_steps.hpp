// Small steps of the merge of command-output rows into their commands.
#pragma once

#include "chat/presentation/models/blocks/blocks.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::content::command_output::merging {

// The latest timestamp among the listed blocks that are messages, or
// activities without an output marker that have a detail or are not of kind
// "command-output"; none when none qualifies.
std::optional<std::int64_t> latest_suppressed_output_timestamp(
    std::span<const presentation::models::blocks::ChatPresentationBlock> blocks, std::span<const std::size_t> indices);

// The candidate whose artifact locator has the greatest (generation, byte
// length, complete), ties broken by timestamp and then by the later position
// in `candidates`; blocks without an artifact count as (0, 0, false). None for
// no candidates.
std::optional<std::size_t> preferred_output_index(
    std::span<const presentation::models::blocks::ChatPresentationBlock> blocks, std::span<const std::size_t> candidates);

// Each reference's path to its position; a repeated path maps to its last one.
std::map<std::string, std::size_t> file_reference_index(
    std::span<const presentation::models::blocks::ChatPresentationFileReference> references);

} // namespace tovalo::chat::presentation::content::command_output::merging
