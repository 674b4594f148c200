/*
 * Wraps PCRE2: a pattern is compiled once into a shared, read-only code object, and each search
 * works on match data of its own, which is what lets threads share a Regex. A search copies the
 * group offsets out into a Match, so the result depends on the subject but no longer on PCRE2
 * memory. find_all is a loop over find that decides where the next search starts.
 */
#include "platform/regex/regex.hpp"

#include <fmt/format.h>

// Must stand before pcre2.h is included: it makes the unsuffixed names mean the 8-bit library,
// whose offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

namespace tovalo::platform::regex {

// Owns both PCRE2 objects for all copies of a Regex. The free functions accept null, so a
// half-filled one, left by a compile that failed, can be destroyed too.
struct Regex::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;

    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

namespace {

constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
// Backtracking memory of one search; running out counts as no match as well.
constexpr std::uint32_t kHeapLimitKib = 32 * 1024;

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Bytes of the UTF-8 character at `offset`; 1 for a byte that starts none.
std::size_t character_length(std::string_view text, std::size_t offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    // 0xC3 claims two bytes and 0xE2 three; a continuation byte such as 0x82 falls through to the
    // last 1.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (offset + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[offset + i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

} // namespace

std::optional<std::string_view> Match::group(std::size_t index) const {
    // Group n lies at 2n and 2n+1. With offsets {0, 5, 2, 4}, group 1 is bytes 2 to 4, and group 2
    // would need index 5, so it is none.
    if (2 * index + 1 >= offsets_.size() || offsets_[2 * index] == kUnset) return std::nullopt;
    return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
    auto code = std::make_shared<Code>();
    pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
    if (compile_context == nullptr) return std::unexpected(AppError::internal_error("Out of memory compiling a pattern"));
    pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error,
                               &error_offset, compile_context);
    pcre2_compile_context_free(compile_context);
    if (code->code == nullptr) {
        return std::unexpected(AppError::invalid_argument(
            fmt::format("Invalid pattern at offset {}: {}", error_offset, error_text(error))));
    }
    // Without JIT (an unsupported machine, or memory that may not be executable)
    // the interpreter runs the same pattern with the same limit.
    (void)pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
    code->context = pcre2_match_context_create(nullptr);
    if (code->context == nullptr) return std::unexpected(AppError::internal_error("Out of memory compiling a pattern"));
    // JIT code heeds only the match limit; the depth and heap limits bound the interpreter.
    pcre2_set_match_limit(code->context, options.match_limit);
    pcre2_set_depth_limit(code->context, options.match_limit);
    pcre2_set_heap_limit(code->context, kHeapLimitKib);
    return Regex(std::move(code));
}

Regex Regex::expect(std::string_view pattern, const char* message, Options options) {
    auto compiled = compile(pattern, options);
    if (!compiled) error::must_failed(message, compiled.error());
    return std::move(*compiled);
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    // The whole subject goes in with `start` beside it, not a cut-off tail, so \b and lookbehind
    // see the text before `start` and offsets count from the subject's beginning.
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                               data.get(), code_->context);
    // Negative: no match, the match or depth limit, the JIT stack limit; all are no match.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    std::vector<std::size_t> offsets(2 * static_cast<std::size_t>(pairs), kUnset);
    // `rc` is one more than the highest group that took part. For (a)|(b)|(c) on "b" it is 3:
    // group 1 is skipped as unset, and group 3 is not reached and keeps the kUnset it was filled
    // with.
    for (std::size_t i = 0; i < static_cast<std::size_t>(rc) && i < pairs; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) continue;
        offsets[2 * i] = ovector[2 * i];
        offsets[2 * i + 1] = ovector[2 * i + 1];
    }
    return Match(subject, std::move(offsets));
}

// For a* on "baac" the matches are 0-0, 1-3, 3-3 and 4-4: an empty match may directly follow a
// non-empty one, and one at the very end stops the loop.
std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> matches;
    std::size_t start = 0;
    while (start <= subject.size()) {
        auto match = find(subject, start);
        // A search that hit a limit looks the same as no match here, so the list then ends with
        // the matches found before it.
        if (!match) break;
        const std::size_t end = match->end();
        const bool empty = match->start() == end;
        matches.push_back(std::move(*match));
        if (!empty) {
            start = end;
        } else if (end < subject.size()) {
            // Without this step the same empty match would be found forever. Moving by a whole
            // character keeps `start` on the boundary that find requires.
            start = end + character_length(subject, end);
        } else {
            break;
        }
    }
    return matches;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 wants a zero-terminated name, which a string_view does not promise.
    const std::string terminated(name);
    const int number = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    // Negative for an unknown name, and also for a name that several groups share.
    if (number < 0) return std::nullopt;
    return static_cast<std::size_t>(number);
}

} // namespace tovalo::platform::regex
