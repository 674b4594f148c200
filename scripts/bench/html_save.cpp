// What the document worker's save costs on an ordinary article of 1 MiB and
// of 2 MiB: prepare_document, its parses and checks; then what the link
// preview of the same pages costs (convert_web_page_to_markdown_preview: the
// page's parse, its steps on the tree and the Markdown); then the link
// preview of pages of 1, 2 and 4 MiB made of web components (a root of many
// slots, then hosts), inert templates and comments, whose cost grows as
// their size does. The median and the least of the runs in milliseconds.
//
//   tovalo_bench_html_save [runs]
//
// Built by the optimised build on request
// (cmake --build build/release --target tovalo_bench_html_save).
#include "commands/web_page/markdown/content.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tovalo::services::agent_tools::html_document::document;
using tovalo::commands::web_page::markdown::content::convert_web_page_to_markdown_preview;

// Sections of headings, paragraphs with links, emphasis and code, lists, a
// table, a figure with an inline SVG and a note, up to `bytes` in all.
std::string article(std::size_t bytes) {
    const std::string head = "<!doctype html><html lang=\"en\"><head><meta name=\"viewport\" "
                             "content=\"width=device-width, initial-scale=1\"><title>Queue notes</title></head><body>"
                             "<header><p>Notes</p><nav><a href=\"#s0\">Start</a></nav></header><main><h1>Queue notes</h1>"
                             "<article>";
    const std::string tail = "</article></main><footer><p>End of the notes.</p></footer></body></html>";
    std::string body;
    for (std::size_t i = 0; head.size() + body.size() + tail.size() < bytes; ++i) {
        body += fmt::format(
            "<section id=\"s{0}\"><h2>Part {0}</h2><p>The queue drains <em>oldest first</em>, and each worker takes "
            "one job at a time; see <a href=\"#s{1}\">part {1}</a> for the retry rule and <code>drain()</code> for "
            "the loop.</p><ul><li>Jobs wait in order.</li><li>A failed job goes back once.</li><li>Workers "
            "never share a job.</li></ul><table><thead><tr><th>Step</th><th>Time</th></tr></thead><tbody><tr><td>"
            "Claim</td><td>{0} ms</td></tr><tr><td>Run</td><td>{2} ms</td></tr></tbody></table><figure><svg "
            "viewBox=\"0 0 10 10\" aria-hidden=\"true\"><rect width=\"10\" height=\"{3}\"/></svg><figcaption>Step {0}"
            "</figcaption></figure><aside><p>A note on part {0}: <strong>keep jobs small</strong>.</p></aside>"
            "<p>{4}</p></section>",
            i, i == 0 ? 0 : i - 1, i * 3 % 97, i % 10 + 1, std::string(400, 'w'));
    }
    return head + body + tail;
}

// A root of one slot per 24 bytes of a quarter of the page, then hosts,
// templates and comments that look like containers, up to `bytes`.
std::string components(std::size_t bytes) {
    std::string page = "<!doctype html><html><head><title>Components</title></head><body><x-shell><template "
                       "shadowrootmode=\"open\">";
    for (std::size_t i = 0; page.size() < bytes / 4; ++i) page += fmt::format("<slot name=\"s{}\"></slot>", i);
    page += "</template></x-shell>";
    for (std::size_t i = 0; page.size() < bytes; ++i) {
        page += fmt::format("<!-- <main>old layout {0}</main> --><template><article>Card {0}</article></template>"
                            "<x-card><template shadowrootmode=\"open\"><p><slot></slot></p></template>Item {0}"
                            "</x-card>",
                            i);
    }
    return page + "</body></html>";
}

// Runs `step` `runs` times; false once it fails.
template <class Step>
bool report(const char* what, std::size_t bytes, int runs, Step&& step) {
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const bool done = step();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!done) return false;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s of %zu bytes: median %.1f ms, least %.1f ms (%d runs)\n", what, bytes, ms[ms.size() / 2],
                ms.front(), runs);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    // The saved form is held to 2 MiB with the head block it gains.
    for (const std::size_t bytes : {std::size_t{1} << 20, kMaxHtmlBytes - head_block().size() - 4096}) {
        const std::string html = article(bytes);
        const bool saved = report("save", html.size(), runs, [&html] {
            const auto prepared = prepare_document(html);
            if (!prepared) std::fprintf(stderr, "refused: %s\n", prepared.error().c_str());
            return prepared.has_value();
        });
        if (!saved) return 1;
    }
    for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{2} << 20}) {
        tovalo::commands::web_page::models::ChatWebPageHtml page{
            .url = "https://notes.example/queue", .final_url = "https://notes.example/queue",
            .content_type = "text/html; charset=utf-8", .html = article(bytes)};
        const bool previewed = report("link preview", page.html.size(), runs, [&page] {
            const auto preview = convert_web_page_to_markdown_preview(page);
            // A preview cut short or refused would measure less than the conversion.
            const bool whole = preview.markdown.find("\n_The rest of this page") == std::string::npos &&
                               preview.markdown.find("_This page was not converted") == std::string::npos &&
                               preview.markdown.find("## Part 1\n") != std::string::npos;
            if (!whole) std::fprintf(stderr, "preview not whole:\n%.400s\n", preview.markdown.c_str());
            return whole;
        });
        if (!previewed) return 1;
    }
    for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{2} << 20, std::size_t{4} << 20}) {
        tovalo::commands::web_page::models::ChatWebPageHtml page{
            .url = "https://notes.example/c", .final_url = "https://notes.example/c",
            .content_type = "text/html", .html = components(bytes)};
        const bool previewed = report("link preview of components", page.html.size(), runs, [&page] {
            const auto preview = convert_web_page_to_markdown_preview(page);
            const bool whole = preview.markdown.find("Item 1\n\nItem 2") != std::string::npos &&
                               preview.markdown.find("_This page was not converted") == std::string::npos &&
                               preview.markdown.find("old layout") == std::string::npos;
            if (!whole) std::fprintf(stderr, "preview not whole:\n%.400s\n", preview.markdown.c_str());
            return whole;
        });
        if (!previewed) return 1;
    }
    return 0;
}
