/*
 * Builds the Markdown preview from either a fetched page or Markdown already extracted elsewhere.
 * Both routes settle a title, falling back to the address's host, and meet in
 * build_web_page_markdown_for_preview, which writes the title as a heading above the body. A page
 * that is itself Markdown is only trimmed, while converted HTML and extracted Markdown pass
 * through the sanitize step.
 */
#include "commands/web_page/markdown/content.hpp"

#include "commands/web_page/markdown/html_to_markdown.hpp"
#include "commands/web_page/markdown/sanitize.hpp"
#include "commands/web_page/security/validation.hpp"
#include "platform/url/whatwg_url.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::commands::web_page::markdown::content {

namespace {

// Only the last path segment is tested, in lower case, so /docs/README.MD matches and
// /notes.md/page does not. An address that does not parse or has no path segments is not Markdown.
bool has_markdown_path(std::string_view address) {
    const auto url = platform::url::parse(address);
    if (!url || url->opaque_path || url->path.empty()) return false;
    std::string last = url->path.back();
    for (char& c : last) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return last.ends_with(".md") || last.ends_with(".markdown");
}

// The first "# " line whose rest is not blank; "##" lines do not count.
std::optional<std::string> markdown_heading_title(std::string_view text) {
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utils::text::trim(line);
        if (line.starts_with("# ")) {
            const auto rest = utils::text::trim(line.substr(2));
            if (!rest.empty()) return std::string(rest);
        }
        // Must come before the step to the next line: npos + 1 wraps to 0, which would remove
        // nothing and repeat the last line forever.
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

} // namespace

// An address that does not parse, or has no host, gets the fixed fallback title, so the result
// does not depend on a valid address.
std::string web_page_title_from_url_for_preview(std::string_view address) {
    const auto url = platform::url::parse(address);
    if (url && url->host && !url->host->empty()) return *url->host;
    return std::string(kFallbackTitle);
}

// Backslashes and hash signs in the title are escaped so that they show as typed: the title C#
// becomes the line "# C\#". A body that is blank after trimming is replaced by kNoContent.
std::string build_web_page_markdown_for_preview(std::string_view title, std::string_view content) {
    std::string escaped;
    for (char c : title) {
        if (c == '\\') escaped.append("\\\\");
        else if (c == '#') escaped.append("\\#");
        else escaped.push_back(c);
    }
    const auto body = utils::text::trim(content);
    std::string markdown = "# " + escaped + "\n\n";
    markdown.append(body.empty() ? kNoContent : body);
    return markdown;
}

models::ChatWebPageMarkdownPreview convert_web_page_to_markdown_preview(const models::ChatWebPageHtml& page) {
    const std::string type = security::validation::normalized_content_type(page.content_type);
    // Plain text counts as Markdown only when the address says so: text/plain at /README.md does,
    // while at /log.txt it goes through the HTML reader. The address after redirects is the one
    // tested.
    const bool is_markdown = type == "text/markdown" || (type == "text/plain" && has_markdown_path(page.final_url));
    models::ChatWebPageMarkdownPreview preview;
    std::string body;
    if (is_markdown) {
        preview.title = markdown_heading_title(page.html).value_or(web_page_title_from_url_for_preview(page.final_url));
        body = std::string(utils::text::trim(page.html));
    } else {
        PageReading reading = read_page_for_preview(page.html, page.final_url);
        preview.title = reading.title ? std::move(*reading.title) : web_page_title_from_url_for_preview(page.final_url);
        body = sanitize::cleaned_readable_markdown(reading.markdown);
    }
    preview.markdown = build_web_page_markdown_for_preview(preview.title, body);
    preview.source_url = page.url;
    preview.final_url = page.final_url;
    return preview;
}

models::ChatWebPageMarkdownPreview convert_extracted_markdown_to_preview(std::string source_url, std::string final_url,
                                                                          std::string_view title,
                                                                          std::string_view markdown) {
    models::ChatWebPageMarkdownPreview preview;
    const auto trimmed = utils::text::trim(title);
    // The fallback title reads final_url, so this has to run before that string is moved into the
    // preview below.
    preview.title = trimmed.empty() ? web_page_title_from_url_for_preview(final_url) : std::string(trimmed);
    preview.markdown =
        build_web_page_markdown_for_preview(preview.title, sanitize::cleaned_readable_markdown(markdown));
    preview.source_url = std::move(source_url);
    preview.final_url = std::move(final_url);
    return preview;
}

} // namespace tovalo::commands::web_page::markdown::content
