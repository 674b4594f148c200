// Workspace paths in agent Markdown become app links: a code span naming an
// existing workspace file or folder turns into a link to it, and a link to a
// workspace path gets the app link, or becomes a code span of the path when
// its label says something else. Web links, plain text and code blocks stay.
#pragma once

#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::files::inline_links {

// One Markdown link open while the text is read.
struct MarkdownLinkCapture {
    std::string destination;  // as written, Markdown escapes removed
    std::string label;        // its text and code, formatting dropped
    std::size_t start = 0;    // byte range of the whole link in the input
    std::size_t end = 0;
};

// Replaces the input's bytes [start, end).
struct MarkdownReplacement {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Without a resolver, or with nothing to rewrite, the text comes back byte for
// byte. Labels and code go into the replacements as they are, unescaped.
std::string rewrite_markdown_text_with_workspace_links(
    std::string_view text, const std::optional<path_resolver::WorkspacePathResolver>& resolver);

} // namespace tovalo::chat::presentation::content::files::inline_links
