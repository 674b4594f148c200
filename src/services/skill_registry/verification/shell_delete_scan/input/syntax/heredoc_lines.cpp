/*
 * Reads text in the lines of a here-document body and finds the line that equals a delimiter. The
 * constructor cuts the whole text into logical lines and sorts them by hash; find() then jumps to
 * the first match at or after a position, and turns to find_from_inside when that position lies
 * within a logical line. Both the index and read_logical_line cut lines through for_each_piece, so
 * that indexed and direct reading agree. The index holds only a view of the text, which must
 * outlive it.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/heredoc_lines.hpp"

#include <algorithm>
#include <random>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {

// Calls `piece(start, text)` for each physical line of the logical line at
// `pos`, with what it adds to the joined text; returns the next line's start.
template <class Piece>
std::size_t for_each_piece(std::string_view text, std::size_t pos, bool joins_continuations, Piece&& piece) {
    while (true) {
        const auto newline = text.find('\n', pos);
        const bool has_newline = newline != std::string_view::npos;
        std::string_view physical = text.substr(pos, (has_newline ? newline : text.size()) - pos);
        // The carriage return goes only along with a newline: a last line without one keeps it,
        // and whole_line follows the same rule.
        if (has_newline && physical.ends_with('\r')) physical.remove_suffix(1);
        const std::size_t next = has_newline ? newline + 1 : text.size();

        std::size_t backslashes = 0;
        while (backslashes < physical.size() && physical[physical.size() - 1 - backslashes] == '\\') ++backslashes;
        // An odd run of backslashes leaves one to escape the newline: `a\` goes on, `a\\` ends
        // there. A last line without a newline cannot go on. If the text ends right after an
        // escaped newline, one more empty piece closes the line.
        if (joins_continuations && has_newline && backslashes % 2 == 1) {
            physical.remove_suffix(1);
            piece(pos, physical);
            pos = next;
            continue;
        }
        piece(pos, physical);
        return next;
    }
}

// find_first_not_of gives npos for an empty or all-tab text, which the minimum turns into the full
// length.
std::size_t leading_tabs(std::string_view text) { return std::min(text.find_first_not_of('\t'), text.size()); }

// A polynomial hash modulo 2^61 - 1 at a base drawn once per process: two
// different texts of n bytes share a hash with a chance of n in 2^61, which
// no choice of text changes.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t random_hash_base() {
    static const std::uint64_t base = [] {
        std::random_device device;
        const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
        // Keeps the base between 256 and the modulus less 257, away from 0 and 1, under which the
        // hash would see only the last byte or ignore the order of bytes.
        return drawn % (kHashModulus - 512) + 256;
    }();
    return base;
}

std::uint64_t text_hash(std::string_view text, std::uint64_t base) {
    std::uint64_t hash = 0;
    for (const char c : text) {
        // The added 1 lets zero bytes count, so leading ones change the hash too. With base B,
        // `ab` gives 98 * B + 99, reduced by the modulus.
        const auto product = static_cast<unsigned __int128>(hash) * base + static_cast<unsigned char>(c) + 1;
        // 2^61 leaves remainder 1, so the bits above the low 61 can simply be added to them. That
        // sum may itself pass 61 bits, hence the second fold; one subtraction then brings the
        // result below the modulus.
        std::uint64_t folded = static_cast<std::uint64_t>(product & kHashModulus) + static_cast<std::uint64_t>(product >> 61);
        folded = (folded & kHashModulus) + (folded >> 61);
        hash = folded >= kHashModulus ? folded - kHashModulus : folded;
    }
    return hash;
}

} // namespace

LogicalLine read_logical_line(std::string_view text, std::size_t pos, bool joins_continuations) {
    LogicalLine line{{}, pos};
    line.next = for_each_piece(text, pos, joins_continuations,
                                [&line](std::size_t, std::string_view piece) { line.text += piece; });
    return line;
}

std::string_view compared_line(std::string_view line, bool strip_tabs) {
    if (strip_tabs) line.remove_prefix(leading_tabs(line));
    return line;
}

// Offsets and line numbers are stored in 32 bits, so the text must be shorter than kMaxTextBytes;
// NestedEndMemo::heredoc_lines checks this before it builds an index.
HeredocLines::HeredocLines(std::string_view text, bool joins_continuations, bool strip_tabs)
    : text_(text), joins_continuations_(joins_continuations), strip_tabs_(strip_tabs), hash_base_(random_hash_base()) {
    std::size_t pos = 0;
    while (pos < text_.size()) {
        const auto line = static_cast<std::uint32_t>(starts_.size());
        starts_.push_back(static_cast<std::uint32_t>(pos));
        std::size_t pieces = 0;
        std::string_view first;
        std::string joined;
        const std::size_t next = for_each_piece(text_, pos, joins_continuations_,
                                                [&](std::size_t, std::string_view piece) {
                                                    // The first piece stays a view and copying starts
                                                    // with the second, so only joined lines take memory
                                                    // for their text.
                                                    if (pieces++ == 0) {
                                                        first = piece;
                                                    } else {
                                                        if (pieces == 2) joined.assign(first);
                                                        joined += piece;
                                                    }
                                                });
        std::string_view whole = first;
        // An entry in joined_ marks the line as one that spans newlines; whole_line and
        // find_from_inside depend on that.
        if (pieces > 1) whole = joined_.emplace(line, std::move(joined)).first->second;
        const std::string_view compared = compared_line(whole, strip_tabs_);
        // Only the number of stripped bytes is kept; find_from_line cuts them off whole_line again
        // to compare.
        entries_.push_back({text_hash(compared, hash_base_), line, static_cast<std::uint32_t>(whole.size() - compared.size())});
        pos = next;
    }
    // Ordered by hash and then by line number, so that the first entry at or after a given hash
    // and line is the nearest candidate.
    std::sort(entries_.begin(), entries_.end());
}

HeredocLines::~HeredocLines() = default;

std::size_t HeredocLines::next_of(std::uint32_t line) const {
    return line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
}

std::string_view HeredocLines::whole_line(std::uint32_t line) const {
    if (const auto joined = joined_.find(line); joined != joined_.end()) return joined->second;
    // Has to give the same bytes the constructor hashed, or the stored count of stripped bytes
    // would not fit.
    std::string_view whole = text_.substr(starts_[line], next_of(line) - starts_[line]);
    if (whole.ends_with('\n')) {
        whole.remove_suffix(1);
        if (whole.ends_with('\r')) whole.remove_suffix(1);
    }
    return whole;
}

std::optional<HeredocLines::Found> HeredocLines::find(std::string_view delimiter, std::size_t from) {
    if (from >= text_.size()) return std::nullopt;
    // The line holding `from`: the last one starting at or before it.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), from);
    // The text is not empty here and its first line starts at 0, so there is always a line before
    // `after`. With starts 0, 4 and 9 and `from` 6, `after` is index 2 and the line is 1; its
    // start 4 is not 6, so the position lies inside it.
    auto line = static_cast<std::uint32_t>(after - starts_.begin() - 1);
    if (starts_[line] != from) return find_from_inside(delimiter, from, line);
    return find_from_line(delimiter, line);
}

std::optional<HeredocLines::Found> HeredocLines::find_from_line(std::string_view delimiter, std::uint32_t line) const {
    if (line >= starts_.size()) return std::nullopt;
    const std::uint64_t hash = text_hash(delimiter, hash_base_);
    // A stripped count of 0 sorts lowest, so the entry of `line` itself is not passed over.
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{hash, line, 0});
         it != entries_.end() && it->hash == hash; ++it) {
        // Equal hashes do not prove equal text, so each candidate is compared in full; a mismatch
        // goes on to the next line with that hash.
        if (whole_line(it->line).substr(it->stripped) == delimiter) return Found{starts_[it->line], next_of(it->line)};
    }
    return std::nullopt;
}

std::optional<HeredocLines::Found> HeredocLines::find_from_inside(std::string_view delimiter, std::size_t from,
                                                                  std::uint32_t line) {
    // Built at the first question about this line and then kept. For `ab\` followed by `EOF` the
    // joined text is `abEOF`; the physical lines start at 0 and 4 and their tails at 0 and 2, so
    // asking from 4 compares `EOF`.
    auto tails = tails_.find(line);
    if (tails == tails_.end()) {
        std::vector<Tail> built;
        std::vector<std::string_view> pieces;
        std::size_t offset = 0;
        (void)for_each_piece(text_, starts_[line], joins_continuations_,
                             [&](std::size_t start, std::string_view piece) {
                                 built.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(offset)});
                                 pieces.push_back(piece);
                                 offset += piece.size();
                             });
        if (strip_tabs_) {
            // A physical line of tabs only hands the stripping on to the next.
            for (std::size_t k = built.size(); k-- > 0;) {
                // Runs from the last piece back, as an all-tab piece takes over the settled value
                // of the one after it. With a lone tab and then a tab before EOF, the offsets are
                // 0 and 1; the second moves to 2 and the first takes 2 as well.
                const std::size_t tabs = leading_tabs(pieces[k]);
                if (tabs == pieces[k].size() && k + 1 < built.size()) {
                    built[k].compared_from = built[k + 1].compared_from;
                } else {
                    built[k].compared_from += static_cast<std::uint32_t>(tabs);
                }
            }
        }
        tails = tails_.emplace(line, std::move(built)).first;
    }
    const auto& physical = tails->second;
    const auto at = std::lower_bound(physical.begin(), physical.end(), from,
                                     [](const Tail& tail, std::size_t pos) { return tail.start < pos; });
    const auto joined = joined_.find(line);
    if (at == physical.end() || at->start != from || joined == joined_.end()) {
        // Not where a physical line starts: read as the shell would from there.
        // Lines go on from where that one ends, which is a physical line start.
        const auto read = read_logical_line(text_, from, joins_continuations_);
        if (compared_line(read.text, strip_tabs_) == delimiter) return Found{from, read.next};
        // read.next lies beyond `from`, so the recursion moves forward and stops at the end of the
        // text at the latest.
        return find(delimiter, read.next);
    }
    if (std::string_view(joined->second).substr(at->compared_from) == delimiter) return Found{from, next_of(line)};
    // Whether read from its start or from inside, the logical line ends at the same place, so from
    // the next line on the index applies unchanged.
    return find_from_line(delimiter, line + 1);
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
