// The rules every saved HTML document of the document worker meets, and the
// fixed head block that saving puts in front of the author's head content:
// the content policy, the base stylesheet and the runtime script, which give
// every document the same look and interactive parts while keeping it
// self-contained. A refusal is one sentence that tells the worker what to
// change; only the first broken rule is reported.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::html {
class Document;
}

namespace tovalo::services::agent_tools::html_document::document {

// Applied to the HTML as received and again to the prepared HTML.
inline constexpr std::size_t kMaxHtmlBytes = 2'097'152;

inline constexpr std::string_view kBaseStyleId = "tvo-document-base";
inline constexpr std::string_view kRuntimeScriptId = "tvo-document-runtime";

inline constexpr std::string_view kContentPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
    "media-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The elements that the head block replaces: an author's own charset, content
// type and policy declarations never survive saving, nor an older block
// (outside templates, whose content is not the page's).
inline constexpr std::string_view kReplacedElements =
    "meta[charset], meta[http-equiv='content-type' i], meta[http-equiv='content-security-policy' i], "
    "style#tvo-document-base, script#tvo-document-runtime";

// The saved form of `html`, or the refusal sentence.
std::expected<std::string, std::string> prepare_document(std::string_view html);

// The author's markup of a prepared document: the head block and the
// replaced declarations cut out of its text, which is otherwise given back
// byte for byte (a declaration in a template's content, or one whose place
// is not known, stays as written). Never refuses; a text that cannot be
// parsed within the parser's bounds comes back as it is.
std::string authored_html(std::string_view prepared);

// Each gives nothing when the rule holds, else the refusal sentence.
std::optional<std::string> check_html_size(std::size_t bytes);
std::optional<std::string> check_viewport(const platform::html::Document& document);
std::optional<std::string> check_embedded_resources(const platform::html::Document& document);

// The head block, in order: meta charset, the policy meta, the base
// stylesheet and the runtime script, nothing between them.
std::string head_block();

} // namespace tovalo::services::agent_tools::html_document::document
