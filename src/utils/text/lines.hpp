// Splitting text into lines without copying it.
#pragma once

#include <string_view>
#include <vector>

namespace tovalo::utils::text {

// Lines split at LF; a CR just before the LF goes with the break; a final LF
// opens no empty last line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace tovalo::utils::text
