// File paths mentioned in free text: tokens cleaned of the brackets, quotes and
// sentence punctuation around them, Markdown link targets, each path once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::activity::filtering {

// The pieces of the text between runs of white space (views into it).
std::vector<std::string_view> white_space_words(std::string_view text);

// The token trimmed, without the brackets and quotes around it and without
// the sentence punctuation after it (a view into `token`).
std::string_view clean_path_candidate(std::string_view token);

// The normalised path a token names (no location), or empty; never a URL.
std::string normalize_path_candidate(std::string_view token);

// The cleaned token, "\" read as "/", location suffix kept; empty when
// `normalize_path_candidate` finds no path in it.
std::string normalize_path_location_candidate(std::string_view token);

using PathNormalizer = std::string (*)(std::string_view);

// The paths of the text's white-space separated tokens, in order of first
// appearance, each once (a Markdown link contributes its target).
std::vector<std::string> extract_unique_paths(std::string_view text, PathNormalizer normalize);

} // namespace tovalo::chat::presentation::activity::filtering
