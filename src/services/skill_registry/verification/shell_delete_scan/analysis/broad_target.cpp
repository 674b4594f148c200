/*
 * Decides whether a path operand reaches the file-system root or the home directory. The operand
 * is expanded into alternatives, each a row of pieces such as literal text, home, glob or dynamic
 * parts, and one broad alternative is enough for a yes. An alternative is tried at each piece that
 * may be home and then as a path from its own start. Both ways end in the same test of the tail,
 * which counts how deep the path goes below its root.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/broad_target.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/scanner.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::broad_target {
namespace {

using expansion::Alternative;
using expansion::PieceKind;

// The known text from `from` on, up to the first piece that ends it.
struct LiteralRun {
    std::string text;
    std::optional<PieceKind> stop;  // Home, Glob or NonEmptyDynamic
};

// Pieces of other kinds are passed over as if they were empty, so the text around them joins: "/",
// a Dynamic piece and "etc" give "/etc".
LiteralRun literal_run(const Alternative& alternative, std::size_t from) {
    LiteralRun run;
    for (std::size_t k = from; k < alternative.size(); ++k) {
        const auto& piece = alternative[k];
        if (piece.is_literal()) {
            run.text += piece.text;
        } else if (piece.kind == PieceKind::Home || piece.kind == PieceKind::Glob ||
                   piece.kind == PieceKind::NonEmptyDynamic) {
            run.stop = piece.kind;
            break;
        }
    }
    return run;
}

// A path after a root: broad when it leaves the root or stays at it.
bool tail_is_broad(const LiteralRun& run) {
    // With Home or NonEmptyDynamic as the stop, more text follows the known part, so a depth of 0
    // does not mean the path stays at the root.
    const bool open_end = !run.stop || *run.stop == PieceKind::Glob;
    if (run.text.empty()) return open_end;
    // Text joined to the root without a slash changes the name: home followed by "x" is another
    // directory.
    if (run.text.front() != '/') return false;
    const auto first = run.text.find_first_not_of('/');
    const auto depth =
        relative_path_depth(first == std::string::npos ? std::string_view{} : std::string_view(run.text).substr(first));
    // "/a/.." has depth 0 and "/a/../.." escapes, so both are broad; "/tmp/" before a glob has
    // depth 1 and is not.
    return depth.escapes || (depth.depth == 0 && open_end);
}

bool home_is_broad_at(const Alternative& alternative, std::size_t home) {
    std::string before;
    for (std::size_t k = 0; k < home; ++k) {
        const auto& piece = alternative[k];
        if (piece.is_literal()) {
            before += piece.text;
        } else if (piece.kind != PieceKind::Dynamic && piece.kind != PieceKind::Glob) {
            return false;
        }
    }
    // Only slashes, or nothing, may stand before the home piece; Dynamic and Glob pieces there
    // count as empty.
    if (!std::all_of(before.begin(), before.end(), [](char c) { return c == '/'; })) return false;
    return tail_is_broad(literal_run(alternative, home + 1));
}

bool alternative_is_broad(const Alternative& alternative) {
    for (std::size_t k = 0; k < alternative.size(); ++k) {
        if (alternative[k].may_be_home() && home_is_broad_at(alternative, k)) return true;
    }
    const auto root = literal_run(alternative, 0);
    // The tail test accepts an empty open run, so without the first check a lone `*` would count
    // as the root.
    return !root.text.empty() && tail_is_broad(root);
}

} // namespace

bool word_is_broad_root_target(std::string_view text) {
    const auto expanded = expansion::scanner::parse(text, 0, {true, true, false});
    // An uncertain expansion is not relied on to show the home alternative; an active marker in
    // the raw text decides.
    if (expanded.uncertain && expansion::raw_has_active_home_marker(text)) return true;
    return std::any_of(expanded.alternatives.begin(), expanded.alternatives.end(), alternative_is_broad);
}

PathDepth relative_path_depth(std::string_view text) {
    PathDepth result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto slash = std::min(text.find('/', start), text.size());
        const auto component = text.substr(start, slash - start);
        if (component == "..") {
            // Going above the start is final: "a/../../b" escapes although a name follows.
            if (result.depth == 0) return {0, true};
            --result.depth;
        } else if (!component.empty() && component != ".") {
            ++result.depth;
        }
        start = slash + 1;
    }
    return result;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::broad_target
