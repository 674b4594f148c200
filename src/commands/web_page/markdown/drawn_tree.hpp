// The tree a browser draws of a parsed page: what it leaves undrawn, and the
// declarative shadow roots that hosts draw in place of their children, with
// the host's children in the roots' slots. The link preview finds the page's
// readable part in it and writes its Markdown from it.
//
// Include only from files that parse with gumbo themselves.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::commands::web_page::markdown {

// The nodes an element draws as its children, in order: those of a gumbo
// vector, or those a shadow root assigns to a slot.
struct ChildList {
    void* const* nodes = nullptr;
    unsigned length = 0;

    static ChildList of(const GumboVector& vector) { return {vector.data, vector.length}; }
    const GumboNode& operator[](unsigned i) const { return *static_cast<const GumboNode*>(nodes[i]); }
};

bool is_html_element(const GumboNode& node);

// The value of the attribute `name`, empty when it is absent.
std::string_view attribute(const GumboElement& element, const char* name);

// Whether a browser draws `node` at all: never the head and what stands
// there, a title, script or style (of SVG too), an inert template, a
// noscript (the page is read as a browser that runs scripts reads it), a
// noembed or noframes, a datalist, an HTML element with the hidden
// attribute, a dialog that is not open.
bool is_drawn(const GumboNode& node);

// Each node stands in one tree: the document's, or a shadow root's. The
// parser attaches the first template with a shadowrootmode that an element
// able to take a shadow root holds to it as its shadow root; any other
// template stays inert, its content undrawn. gumbo keeps that template as a
// child of its host, its content as its children: the host draws that
// content in place of its own children, and each slot there draws the host's
// children assigned to it, else its own. Media elements and frames draw none
// of their children (the fallback of a browser without them).
//
// A shadow root's slots are found when its host is drawn, in one pass over
// its tree, which no other root's pass enters; each host is drawn once in a
// walk, so the passes are linear in the page. The trees of the hosts being
// drawn are kept, each closed with its host.
class DrawnTree {
public:
    static constexpr std::size_t kDocumentTree = 0;

    DrawnTree() { trees_.emplace_back(); }

    // A walk's place among the children an element draws.
    struct Children {
        ChildList nodes;
        unsigned next = 0;
        // The tree they stand in.
        std::size_t tree = kDocumentTree;
        // Where the trees opened for them begin.
        std::size_t mark = 0;
    };

    // The children `node` (a document or an element standing in `tree`)
    // draws. Each call is closed with close(), innermost first; a walk that
    // stops inside leaves the trees around it open for another walk to go on
    // from there.
    Children children(const GumboNode& node, std::size_t tree);

    void close(const Children& children) { trees_.resize(children.mark); }

private:
    struct ShadowTree {
        // The tree the host stands in, and the nodes assigned to its slots.
        std::size_t host_tree = kDocumentTree;
        std::unordered_map<const GumboNode*, std::vector<void*>> assigned;
    };

    std::size_t open_tree(const GumboNode& host, const GumboNode& root, std::size_t host_tree);

    // Never moves a tree that a walk reads from.
    std::deque<ShadowTree> trees_;
    // Reused by each open_tree.
    std::vector<std::pair<const GumboVector*, unsigned>> walk_;
};

// Calls `enter(node, tree)` for each node `root` (standing in `tree`) draws
// below it, in the order a browser draws them (text and comments too, but no
// element a browser does not draw), and descends into an element when that
// returns Descend; stops, leaving the trees around the node open in `drawn`,
// once `enter` returns Stop. Its stack is its own, so a page's depth costs
// heap, never the thread's stack.
enum class Walk { Skip, Descend, Stop };
template <class Enter>
void walk_drawn_tree(const GumboNode& root, std::size_t tree, DrawnTree& drawn, Enter&& enter) {
    std::vector<DrawnTree::Children> open;
    open.push_back(drawn.children(root, tree));
    while (!open.empty()) {
        DrawnTree::Children& top = open.back();
        if (top.next == top.nodes.length) {
            drawn.close(top);
            open.pop_back();
            continue;
        }
        const GumboNode& child = top.nodes[top.next++];
        if (!is_drawn(child)) continue;
        const std::size_t in_tree = top.tree;
        switch (enter(child, in_tree)) {
        case Walk::Skip:
            break;
        case Walk::Descend:
            if (child.type == GUMBO_NODE_ELEMENT) open.push_back(drawn.children(child, in_tree));
            break;
        case Walk::Stop:
            return;
        }
    }
}

} // namespace tovalo::commands::web_page::markdown
