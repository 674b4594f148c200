// Cutting a text that is to be spoken into parts small enough for one speech
// request each: only between paragraphs and sentences, never inside a sentence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::text_to_speech::chunking {

// Characters (Unicode scalar values) one part holds at most, unless a single
// sentence is longer on its own.
inline constexpr std::size_t kMaxChunkChars = 1800;

struct SpeechTextChunk {
    std::string text;  // never empty, never starts or ends with white space
    std::size_t index = 0;

    bool operator==(const SpeechTextChunk&) const = default;
};

// Whole sentences of one paragraph ("\n\n" separates paragraphs) packed into
// parts of at most kMaxChunkChars, joined by one space; a sentence ends at
// ".", "!", "?", ";" or ":" followed by white space or the paragraph's end.
// Empty for a blank text.
std::vector<SpeechTextChunk> split_text_for_speech(std::string_view text);

// Appends the trimmed buffer when it is not blank, then empties it.
void push_current(std::vector<std::string>& parts, std::string& current);

} // namespace tovalo::services::agent_tools::text_to_speech::chunking
