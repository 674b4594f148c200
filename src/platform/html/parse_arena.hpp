// The one way this program runs gumbo: a parse bounded by construction, in
// memory and in CPU time, whatever the markup. No model of the parser's rules
// stands between a page and the parser's cost; the bounds hold at the parse
// itself:
// - memory: gumbo allocates from an arena of blocks released all at once,
//   never piece by piece; past its budget the allocator jumps back out of
//   gumbo (plain C: nothing on the way has a destructor, and gumbo holds no
//   other resource: its only calls out are to the allocator and to pure libc
//   routines) and the arena is freed whole;
// - CPU time: a one-shot timer on the parsing thread's own CPU clock sends
//   that thread a signal once the parse has used its budget, and the handler
//   jumps out of gumbo the same way. The parser's costly walks (its stack of
//   open elements for each tag or character) allocate nothing, so a check
//   in the allocator alone would not run while they do; the timer needs no
//   help from the parser. The handler never jumps out of the allocator's own
//   malloc, nor out of the dynamic linker binding one of gumbo's calls into
//   the C library: it leaves a mark there, the allocator jumps on its way
//   out, and the timer comes again.
// - gumbo's own assertions: one that a page makes fail jumps out of gumbo
//   the same way, instead of aborting the program (parser_fault.hpp).
// - parse errors: each record gumbo makes of a tree-building error copies its
//   whole stack of open elements, so a deep page with many errors that today's
//   rules no longer report (a "/>" on every col) would spend its budget on
//   records nobody reads. With a sink, the parse hands each record to it
//   instead of to gumbo's list, and the copied stack lies in one buffer that
//   every record reuses: an error costs nothing that stays.
// Past either bound, or past a failed assertion, the parse gives no tree,
// and the caller refuses the page with the reason in words.
//
// Include only from files that parse with gumbo themselves.
#pragma once

#include "platform/html/parse_budget.hpp"

#include <gumbo.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::html {

// Takes the parse errors of one parse as gumbo records them, each once it is
// whole (gumbo fills a record after asking for it).
class ParseErrorSink {
public:
    virtual ~ParseErrorSink() = default;
    // `gumbo_error` is gumbo's record (gumbo_errors.hpp reads it), valid only
    // during the call. Returns whether the sink wants more: once it does not,
    // gumbo records no further error.
    virtual bool take(const void* gumbo_error) = 0;
};

class ParseArena {
public:
    // An arena with a budget of its own: each parse in it gets the whole
    // CPU time, and its blocks all count against the memory.
    explicit ParseArena(ParseBudget budget) : own_account_(budget), account_(&own_account_) {}
    // An arena whose parse spends what `account` has left: its blocks are
    // taken from the account's memory until the arena goes, and the parse
    // gets the account's CPU time left when it starts. `account` outlives it.
    explicit ParseArena(BudgetAccount& account) : own_account_(account.budget()), account_(&account) {}
    ~ParseArena();
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    const ParseBudget& budget() const { return account_->budget(); }
    // Why the last parse in this arena gave no tree; Finished when it gave one.
    ParseStop stop() const { return stop_; }
    // The stop in words, naming the whole budget: "parsing it needs more
    // than 32 MiB of memory".
    std::string stop_reason() const { return describe_parse_stop(stop_, budget()); }

    // Null past the memory budget or when memory runs out.
    void* allocate(std::size_t size);

private:
    friend const GumboOutput* parse_in_arena(ParseArena& arena, GumboOptions options, std::string_view html,
                                             ParseErrorSink* errors);
    // gumbo's allocator: allocate(), or a jump out of the parse.
    static void* allocate_for_parser(void* arena, std::size_t size);

    struct Block {
        Block* next;
    };
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);
    static constexpr std::size_t kHeaderBytes = (sizeof(Block) + kAlignment - 1) / kAlignment * kAlignment;
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    void* take(std::size_t size);
    Block* new_block(std::size_t usable);

    BudgetAccount own_account_;
    BudgetAccount* account_;
    ParseStop stop_ = ParseStop::Finished;
    std::size_t used_ = 0;
    Block* blocks_ = nullptr;
    std::byte* cursor_ = nullptr;
    std::size_t left_ = 0;
    // The parse running in this arena, while it runs.
    void* running_ = nullptr;
};

// Parses `html` with `options` and the arena as gumbo's allocator, within
// the arena's budget; null when the parse was stopped (arena.stop() says
// why). The tree lives in the arena: never hand it to gumbo_destroy_output.
// One parse at a time per arena. The parse reads the page with scripting on
// (options.scripting), as the viewer does.
// A leading byte order mark is no part of the text, as for a browser, which
// takes it off while decoding: gumbo never sees it, and the positions in the
// tree (pointers into `html`) still count it, so that a caller's offsets into
// `html` hold. With `errors`, gumbo's own list of errors stays empty and the
// sink takes every one (options.max_errors does not apply).
const GumboOutput* parse_in_arena(ParseArena& arena, GumboOptions options, std::string_view html,
                                  ParseErrorSink* errors = nullptr);

// `html` without a leading byte order mark.
std::string_view without_byte_order_mark(std::string_view html);

// Calls `visit(element, levels)` on each element below `node` in document
// order, `levels` counting from 1 for its children, with a stack of its own
// as deep as the tree (not as wide: a flat page of a million elements takes
// no list of them).
template <class Visit>
void for_each_gumbo_element_below(const GumboNode& node, Visit&& visit) {
    const auto children_of = [](const GumboNode& parent) -> const GumboVector* {
        switch (parent.type) {
        case GUMBO_NODE_DOCUMENT: return &parent.v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: return &parent.v.element.children;
        default: return nullptr;
        }
    };
    struct Open {
        const GumboVector* children;
        unsigned next;
    };
    std::vector<Open> open;
    if (const GumboVector* children = children_of(node)) open.push_back({children, 0});
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next >= top.children->length) {
            open.pop_back();
            continue;
        }
        const auto& child = *static_cast<const GumboNode*>(top.children->data[top.next++]);
        if (child.type != GUMBO_NODE_ELEMENT && child.type != GUMBO_NODE_TEMPLATE) continue;
        visit(child, open.size());
        open.push_back({children_of(child), 0});
    }
}

// The levels of elements below `node` (0 for a node without element
// children): linear in the tree.
std::size_t element_levels_below(const GumboNode& node);

} // namespace tovalo::platform::html
