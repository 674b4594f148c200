// The transcription prompt: the built-in instructions and the user's personal
// vocabulary in two XML-tagged sections, within a byte budget that depends on
// the provider (OpenAI takes a short prompt, Gemini a long one).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::media::voice_transcription::transcription_prompt {

inline constexpr std::size_t kOpenAiPromptBudget = 1'000;
inline constexpr std::size_t kGeminiPromptBudget = 1'000'000;
// Of a budget up to kOpenAiPromptBudget, the bytes kept for the vocabulary.
inline constexpr std::size_t kReservedVocabularyBytes = 280;

inline constexpr std::string_view kInstructionSection = "transcription_system_prompt";
inline constexpr std::string_view kVocabularySection = "personal_vocabulary_kb";

// The instructions of a budget up to kOpenAiPromptBudget.
std::string_view compact_transcription_instructions();
// The instructions of a larger budget, plain (not escaped, no tags).
std::string_view default_transcription_prompt();

// The ampersand, angle brackets, apostrophe and double quote as entities.
std::string xml_escape(std::string_view text);

// "<name>\n{content}\n</name>" of at most `limit` bytes, the content cut to
// whole characters; none when the tags alone fill the limit or no content is left.
std::optional<std::string> build_xml_section(std::string_view name, std::string_view content, std::size_t limit);

// The instruction section, followed by the vocabulary section when there is
// vocabulary and room; none when the budget cannot hold the instructions' tags.
std::optional<std::string> build_transcription_prompt(const std::optional<std::string>& vocabulary,
                                                      std::size_t budget);

// The budget of a provider's requests.
std::size_t prompt_budget_for(std::string_view provider);

} // namespace tovalo::commands::media::voice_transcription::transcription_prompt
