/*
 * Splits a text at blank lines, cuts each paragraph into sentences, and packs those greedily into
 * parts up to the limit. The sentences are views into the caller's text and are copied only when
 * they enter the buffer. Buffer and character count must change together, or the limit is measured
 * against the wrong text.
 */
#include "services/agent_tools/text_to_speech/chunking.hpp"

#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::services::agent_tools::text_to_speech::chunking {

namespace {

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U';' || c == U':'; }

std::vector<std::string_view> sentences_of(std::string_view paragraph) {
    std::vector<std::string_view> sentences;
    const auto chars = utils::text::decode_lossy(paragraph);
    std::size_t start = 0;
    auto record = [&](std::size_t end) {
        const auto sentence = utils::text::trim(paragraph.substr(start, end - start));
        if (!sentence.empty()) sentences.push_back(sentence);
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (!is_terminator(chars[i].cp)) continue;
        const bool last = i + 1 == chars.size();
        // A terminator inside a word or number does not end a sentence: "3.14" stays whole, and in
        // "Wait... what" only the third dot cuts.
        if (!last && !utils::text::is_unicode_whitespace(chars[i + 1].cp)) continue;
        const std::size_t end = chars[i].offset + chars[i].length;
        record(end);
        start = end;
    }
    // Takes the rest after the last terminator. If the paragraph ended with one, the rest is empty
    // and record drops it.
    record(paragraph.size());
    return sentences;
}

} // namespace

void push_current(std::vector<std::string>& parts, std::string& current) {
    const auto trimmed = utils::text::trim(current);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
    current.clear();
}

std::vector<SpeechTextChunk> split_text_for_speech(std::string_view text) {
    std::vector<std::string> parts;
    std::string current;
    std::size_t current_chars = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find("\n\n", from);
        const std::size_t end = at == std::string_view::npos ? text.size() : at;
        const auto paragraph = utils::text::trim(text.substr(from, end - from));
        if (!paragraph.empty()) {
            for (const auto sentence : sentences_of(paragraph)) {
                const std::size_t sentence_chars = utils::text::char_count(sentence);
                // The joining space counts towards the limit: 1000 characters plus 799 make 1800
                // and fit, while 1000 plus 800 make 1801 and start a new part.
                const std::size_t joint = current.empty() ? 0 : 1;
                if (current_chars + joint + sentence_chars <= kMaxChunkChars) {
                    if (!current.empty()) current.push_back(' ');
                    current.append(sentence);
                    current_chars += joint + sentence_chars;
                } else {
                    // A sentence over the limit lands here as well and becomes a part of its own,
                    // because the next sentence no longer fits beside it.
                    push_current(parts, current);
                    current.assign(sentence);
                    current_chars = sentence_chars;
                }
            }
            // Flushing after each paragraph keeps a part from spanning two paragraphs, even when
            // both would fit.
            push_current(parts, current);
            current_chars = 0;
        }
        if (at == std::string_view::npos) break;
        from = at + 2;
    }
    push_current(parts, current);

    std::vector<SpeechTextChunk> chunks;
    chunks.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) chunks.push_back({std::move(parts[i]), i});
    return chunks;
}

} // namespace tovalo::services::agent_tools::text_to_speech::chunking
