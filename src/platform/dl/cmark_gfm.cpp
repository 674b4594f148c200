// cmark-gfm's functions that the Markdown previews call, opened on the first
// preview: start-up reads no Markdown.
#include "platform/dl/libraries.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace dl = tovalo::platform::dl;

// Defines the two cmark-gfm library handles and, under cmark's own names, the functions that
// forward to them. Callers use the ordinary cmark API, while the addresses come from the library
// once it has been required. The parser and the tree functions belong to the first handle; only
// the registration of the core extensions belongs to the second.
constinit dl::OnDemandLibrary dl::libcmark(TOVALO_LIBCMARK_GFM);
// Registration must come before cmark_find_syntax_extension, which otherwise returns null for
// names such as "table".
constinit dl::OnDemandLibrary dl::libcmark_extensions(TOVALO_LIBCMARK_GFM_EXTENSIONS);

// Each entry gives the library, the return type, the function, its parameters and the argument
// names to pass on, in the same order. A function the installed library lacks makes the whole
// library unusable, so list only what is called. Ownership stays as in cmark: the tree from
// cmark_parser_finish is freed with cmark_node_free, apart from its parser, and strings read from
// a node live no longer than that node.
TOVALO_FORWARD(dl::libcmark, cmark_syntax_extension*, cmark_find_syntax_extension, (const char* name), (name))
TOVALO_FORWARD(dl::libcmark, void, cmark_iter_free, (cmark_iter * iter), (iter))
TOVALO_FORWARD(dl::libcmark, cmark_node*, cmark_iter_get_node, (cmark_iter * iter), (iter))
TOVALO_FORWARD(dl::libcmark, cmark_iter*, cmark_iter_new, (cmark_node * root), (root))
TOVALO_FORWARD(dl::libcmark, cmark_event_type, cmark_iter_next, (cmark_iter * iter), (iter))
TOVALO_FORWARD(dl::libcmark, void, cmark_node_free, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, int, cmark_node_get_end_column, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, int, cmark_node_get_end_line, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, const char*, cmark_node_get_fence_info, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, int, cmark_node_get_fenced, (cmark_node * node, int* length, int* offset, char* character),
               (node, length, offset, character))
TOVALO_FORWARD(dl::libcmark, const char*, cmark_node_get_literal, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, int, cmark_node_get_start_column, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, int, cmark_node_get_start_line, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, cmark_node_type, cmark_node_get_type, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, const char*, cmark_node_get_type_string, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, const char*, cmark_node_get_url, (cmark_node * node), (node))
TOVALO_FORWARD(dl::libcmark, cmark_node*, cmark_parse_document, (const char* buffer, size_t len, int options),
               (buffer, len, options))
TOVALO_FORWARD(dl::libcmark, int, cmark_parser_attach_syntax_extension,
               (cmark_parser * parser, cmark_syntax_extension* extension), (parser, extension))
TOVALO_FORWARD(dl::libcmark, void, cmark_parser_feed, (cmark_parser * parser, const char* buffer, size_t len),
               (parser, buffer, len))
TOVALO_FORWARD(dl::libcmark, cmark_node*, cmark_parser_finish, (cmark_parser * parser), (parser))
TOVALO_FORWARD(dl::libcmark, void, cmark_parser_free, (cmark_parser * parser), (parser))
TOVALO_FORWARD(dl::libcmark, cmark_parser*, cmark_parser_new, (int options), (options))
TOVALO_FORWARD(dl::libcmark_extensions, void, cmark_gfm_core_extensions_ensure_registered, (void), ())
