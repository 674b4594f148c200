/*
 * Finds file paths in free text. extract_unique_paths splits the text at white space, unwraps
 * Markdown links and passes each candidate to the normaliser its caller chose. The two normalisers
 * here strip surrounding quotes, brackets and punctuation first, and return an empty string for
 * what is not a path. That empty string is the signal to skip a candidate.
 */
#include "chat/presentation/activity/filtering/path_extraction.hpp"

#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace tovalo::chat::presentation::activity::filtering {

namespace path_resolver = content::files::path_resolver;

namespace {

// Stripped from either end in any number and without regard to pairs.
constexpr std::string_view kWrapping = "\"'()[]`{}";
constexpr std::string_view kTrailingPunctuation = "!,.;?";

bool is_wrapping(char c) { return kWrapping.find(c) != std::string_view::npos; }
bool is_punctuation(char c) { return kTrailingPunctuation.find(c) != std::string_view::npos; }

// A closing bracket without its opener, or a quote without its partner, left
// at the end once punctuation went ("(see src/a.rs)." ends in ")").
bool is_unpaired_closer(std::string_view text) {
    // The text must not be empty, since its last character is read at once.
    const char last = text.back();
    const auto count = [&](char c) { return std::count(text.begin(), text.end(), c); };
    switch (last) {
    case ')': return count(')') > count('(');
    case ']': return count(']') > count('[');
    case '}': return count('}') > count('{');
    case '"':
    case '\'':
    // Opening and closing quotes are the same character, so an odd count means one has lost its
    // partner.
    case '`': return count(last) % 2 == 1;
    default: return false;
    }
}

} // namespace

std::string_view clean_path_candidate(std::string_view token) {
    std::string_view text = utils::text::trim(token);
    while (!text.empty() && is_wrapping(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_wrapping(text.back())) text.remove_suffix(1);
    while (!text.empty() && is_punctuation(text.back())) text.remove_suffix(1);
    // "(src/a.rs)." loses "(" and then ".", which leaves "src/a.rs)". With one closer and no
    // opener the ")" goes too. The loop repeats because each removal can uncover more punctuation
    // or another stray closer.
    while (!text.empty() && is_unpaired_closer(text)) {
        text.remove_suffix(1);
        while (!text.empty() && is_punctuation(text.back())) text.remove_suffix(1);
    }
    return text;
}

std::string normalize_path_candidate(std::string_view token) {
    const std::string_view candidate = clean_path_candidate(token);
    // Tested after cleaning, so a URL in quotes or brackets is turned away as well.
    if (candidate.empty() || candidate.starts_with("http://") || candidate.starts_with("https://")) return {};
    std::string path = path_resolver::normalize_diff_path(candidate, std::nullopt);
    if (!path_resolver::looks_like_tracked_path(path)) return {};
    return path;
}

std::string normalize_path_location_candidate(std::string_view token) {
    const std::string_view candidate = clean_path_candidate(token);
    // Normalising serves only as a test here. The result is the cleaned token with forward
    // slashes, so anything the normaliser changes or removes is still in its original form.
    if (normalize_path_candidate(candidate).empty()) return {};
    std::string out(candidate);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::vector<std::string_view> white_space_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t offset = 0;
    std::optional<std::size_t> word_start;
    while (offset < text.size()) {
        std::size_t length = 1;
        const auto c = utils::text::decode_utf8(text, offset, length);
        // Bytes that do not decode count as part of a word, so broken text does not split one.
        const bool blank = c && utils::text::is_unicode_whitespace(*c);
        if (blank && word_start) {
            words.push_back(text.substr(*word_start, offset - *word_start));
            word_start.reset();
        } else if (!blank && !word_start) {
            word_start = offset;
        }
        offset += length;
    }
    // A word that runs to the end of the text has no blank after it to close it.
    if (word_start) words.push_back(text.substr(*word_start));
    return words;
}

std::vector<std::string> extract_unique_paths(std::string_view text, PathNormalizer normalize) {
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    for (std::string_view candidate : white_space_words(text)) {
        // "[the file](src/a.rs)" arrives as "[the" and "file](src/a.rs)", and the second yields
        // "src/a.rs". Taking the last ")" keeps brackets inside the target, and a link without one
        // uses the rest of the word.
        if (const auto link = candidate.find("]("); link != std::string_view::npos) {
            const std::size_t target = link + 2;
            const auto close = candidate.rfind(')');
            const std::string_view inner = close != std::string_view::npos && close >= target
                                               ? candidate.substr(target, close - target)
                                               : candidate.substr(target);
            if (!inner.empty()) candidate = inner;
        }
        std::string path = normalize(candidate);
        // Duplicates are judged after normalising, so two spellings of one path appear once, at
        // the place of the first. The set keeps its own copy, which lets the path be moved into
        // the list.
        if (path.empty() || !seen.insert(path).second) continue;
        paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace tovalo::chat::presentation::activity::filtering
