/*
 * Assembles the prompt sent with a dictation: instructions first, then the user's vocabulary, each
 * escaped and wrapped in its own tags. The byte budget drives everything, since it selects the
 * short or long instructions and limits each section. Sizes are measured after escaping and
 * include tags and the joining newline, so the result stays within the budget. The functions share
 * no state, and a missing result means that not even the instruction section had room.
 */
#include "commands/media/voice_transcription/transcription_prompt.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::commands::media::voice_transcription::transcription_prompt {

namespace {

// 611 bytes, 622 once escaped.
constexpr std::string_view kCompactTranscriptionInstructions =
    "Transcribe only the foreground user's dictated words. Output only the transcript. Ignore background "
    "voices and noise. Omit uh, um, er, ah and hmm; never write hesitation filler. Do not label speakers, "
    "paraphrase, polish, add meaning or guess. Write [inaudible] for unclear speech. Use punctuation and "
    "capitalization only for readability.\n"
    "\n"
    "VOCABULARY RULES: <personal_vocabulary_kb> is a spelling reference only. Never insert vocabulary "
    "terms unless the foreground user actually said those words or something phonetically nearly "
    "identical. It is not substitution or suggestion. If in doubt, transcribe literally.";

// 1,674 bytes, 1,775 once escaped.
constexpr std::string_view kDefaultTranscriptionInstructions =
    "Transcribe the foreground user's dictation as accurately as possible. Output only the transcript.\n"
    "\n"
    "TRANSCRIPTION RULES:\n"
    "- Focus on the voice of the current user only; ignore background voices, music and room noises.\n"
    "- Omit the fillers \"uh\", \"um\", \"er\", \"ah\" and \"hmm\"; never write hesitation sounds.\n"
    "- Do not handle multiple speakers: do not label speakers and do not include side conversations.\n"
    "- Preserve the user's words, intent, tone and phrasing exactly; do not paraphrase, polish, rewrite, "
    "summarize or add meaning.\n"
    "- Use punctuation and capitalization only to make the user's own words readable.\n"
    "- Keep meaningful self-corrections; remove abandoned false starts.\n"
    "- Write [inaudible] for an unclear phrase instead of guessing what was said.\n"
    "\n"
    "VOCABULARY RULES - READ CAREFULLY:\n"
    "The <personal_vocabulary_kb> section is a spelling reference only. It helps you spell names, "
    "technical terms and unusual words correctly when the user says them.\n"
    "\n"
    "CRITICAL CONSTRAINTS:\n"
    "1. NEVER insert vocabulary terms unless the user actually said them.\n"
    "2. Vocabulary is for spelling, not for substitution or suggestion.\n"
    "3. Use a vocabulary term only when it is clearly heard (or something phonetically nearly identical) "
    "and it fits the sentence.\n"
    "4. Example: if the user says \"I'm going to the store\", write \"I'm going to the store\" - do not "
    "substitute any vocabulary term, even one that sounds a little alike.\n"
    "5. When in doubt, transcribe literally rather than use vocabulary.\n"
    "6. Vocabulary terms must never appear in the output unless they were actually spoken by the user.\n"
    "\n"
    "Your job is to transcribe what the user actually said, not to work the vocabulary list into the "
    "output in any way.";

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary of UTF-8.
std::string_view prompt_prefix_of_whole_chars(std::string_view text, std::size_t limit) {
    // Past this check the text is longer than the limit, so reading the byte at index limit below
    // stays in range.
    if (text.size() <= limit) return text;
    // Steps back while the first byte left out is a continuation byte (10xxxxxx). For "aé", bytes
    // 61 C3 A9, and a limit of 2, byte 2 is A9, so the end moves to 1, where C3 starts a
    // character, and "a" is kept.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

} // namespace

std::string_view compact_transcription_instructions() { return kCompactTranscriptionInstructions; }
// The unescaped text that callers fall back to when build_transcription_prompt returns nothing.
std::string_view default_transcription_prompt() { return kDefaultTranscriptionInstructions; }

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// already holds entities is not recognised: "&lt;" becomes "&amp;lt;". Bytes of multi-byte UTF-8
// characters never equal these ASCII characters and pass through unchanged.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Inserts the content as it stands, so callers escape it first; the limit then counts the escaped
// bytes. Content that is too long loses its end, never the closing tag.
std::optional<std::string> build_xml_section(std::string_view name, std::string_view content, std::size_t limit) {
    const std::string open = fmt::format("<{}>\n", name);
    const std::string close = fmt::format("\n</{}>", name);
    const std::size_t tags = open.size() + close.size();
    // Also keeps the subtraction below from wrapping around, and guarantees at least one byte for
    // content.
    if (tags >= limit) return std::nullopt;
    const std::string_view kept = prompt_prefix_of_whole_chars(content, limit - tags);
    // Reached with empty content, or when the first character is wider than the room left, such as
    // a three-byte character with one byte free.
    if (kept.empty()) return std::nullopt;
    std::string out;
    out.reserve(tags + kept.size());
    out += open;
    out += kept;
    out += close;
    return out;
}

// With a budget of 1,000 and vocabulary, the instructions may use 720 bytes. They take 622 escaped
// plus 61 of tags, 683 in all, and the newline makes 684. That leaves 316 for the vocabulary
// section, whose tags take 51, so up to 265 bytes of escaped vocabulary fit.
std::optional<std::string> build_transcription_prompt(const std::optional<std::string>& vocabulary,
                                                      std::size_t budget) {
    const std::string_view trimmed = vocabulary ? utils::text::trim(*vocabulary) : std::string_view{};
    const bool has_vocabulary = !trimmed.empty();
    const bool compact = budget <= kOpenAiPromptBudget;
    const std::string instructions =
        xml_escape(compact ? kCompactTranscriptionInstructions : kDefaultTranscriptionInstructions);
    // Without vocabulary, or with the long instructions, nothing is held back and the instructions
    // may fill the whole budget.
    std::size_t instruction_budget = budget;
    if (compact && has_vocabulary)
        instruction_budget = budget > kReservedVocabularyBytes ? budget - kReservedVocabularyBytes : 0;
    // A limit of one byte is still below the 61 bytes of tags, so a budget that the reserve uses
    // up gives no section.
    instruction_budget = std::max<std::size_t>(instruction_budget, 1);

    auto instruction_section = build_xml_section(kInstructionSection, instructions, instruction_budget);
    if (!instruction_section || !has_vocabulary) return instruction_section;

    // The extra byte is the newline that joins the two sections.
    const std::size_t used = instruction_section->size() + 1;
    const std::size_t vocabulary_budget = budget > used ? budget - used : 0;
    auto vocabulary_section = build_xml_section(kVocabularySection, xml_escape(trimmed), vocabulary_budget);
    // Vocabulary is optional: if it has no room, the instructions go out alone.
    if (!vocabulary_section) return instruction_section;
    return *instruction_section + "\n" + *vocabulary_section;
}

// Matches the exact lower-case id, and any other name gets the small budget. As
// build_transcription_prompt picks its instructions by budget, this also decides between the
// compact and the full text.
std::size_t prompt_budget_for(std::string_view provider) {
    return provider == "gemini" ? kGeminiPromptBudget : kOpenAiPromptBudget;
}

} // namespace tovalo::commands::media::voice_transcription::transcription_prompt
