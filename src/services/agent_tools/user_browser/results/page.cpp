#include "services/agent_tools/user_browser/results/page.hpp"

#include "services/agent_tools/user_browser/results/conventions.hpp"
#include "services/agent_tools/user_browser/results/inventory.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tovalo::services::agent_tools::user_browser::results::page {

namespace {

// Room kept below the budget for the Markdown section's own title lines.
constexpr std::size_t kMarkdownTitleReserve = 17;
// Room kept below `max_chars` for the cut summary and the reply around the text.
constexpr std::size_t kHeaderReserve = 1500;

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::size_t limit_or_all(std::optional<std::size_t> limit) { return limit.value_or(kNoLimit); }

std::size_t lines_cost(const Lines& lines) {
    std::size_t cost = 0;
    for (const auto& line : lines) cost += char_count(line) + 1;
    return cost;
}

const Json& member_or_null(const Json& value, std::string_view key) {
    static const Json kNull;
    const Json* m = member(value, key);
    return m ? *m : kNull;
}

const Json& list_of(const Json& value, std::string_view key) {
    static const Json kEmpty = Json::array();
    const Json* list = non_empty_array(value, key);
    return list ? *list : kEmpty;
}

void search_hits(PageText& page, const Json& source) {
    const Json* hits = non_empty_array(source, "results");
    if (!hits) {
        page.push(kNotesGroup, {"- No parsed search results returned."});
        return;
    }
    std::size_t accepted = 0;
    for (const auto& hit : *hits) {
        Lines lines{fmt::format("{}. [{}] {}", accepted + 1, trimmed(hit, "kind").value_or("unknown"),
                                trimmed(hit, "title").value_or("Untitled result"))};
        if (auto url = trimmed(hit, "url")) lines.push_back(fmt::format("   {}", *url));
        if (auto snippet = trimmed(hit, "snippet")) lines.push_back(fmt::format("   {}", *snippet));
        if (!page.push(kContentGroup, std::move(lines))) break;
        ++accepted;
    }
    if (accepted < hits->size()) page.omit(accepted, hits->size(), "search results");
}

// A titled list (outline, links): at most `limit` items, the title before
// the first, stopping at the first item that does not fit. Shortened texts
// count only for items that were accepted.
template <class LineOf>
void titled_list(PageText& page, const Json& list, std::optional<std::size_t> limit, std::string_view title,
                 std::string_view what, LineOf line_of) {
    const std::size_t tried = std::min(list.size(), limit_or_all(limit));
    std::size_t accepted = 0;
    for (; accepted < tried; ++accepted) {
        std::size_t shortened = 0;
        Lines lines = accepted == 0 ? section_title(title) : Lines{};
        lines.push_back(line_of(list[accepted], shortened));
        if (!page.push(kContentGroup, std::move(lines))) break;
        page.count_shortened(shortened);
    }
    if (accepted < list.size()) page.omit(accepted, list.size(), what);
}

void outline(PageText& page, const Json& result) {
    const auto max_text = page.limits().max_text_chars;
    titled_list(page, list_of(result, "headings"), page.limits().max_headings, "Outline", "outline headings",
                [max_text](const Json& heading, std::size_t& shortened) {
                    const std::uint64_t level =
                        std::min(unsigned_number(heading, "level").value_or(0), kMaxIndentedHeadingLevel);
                    const std::size_t indent = level > 1 ? 2 * static_cast<std::size_t>(level - 1) : 0;
                    return fmt::format("{}- {}", std::string(indent, ' '),
                                       elements::cut_text(trimmed(heading, "text").value_or(""), max_text, shortened));
                });
}

void collect_line(PageText& page, const Json& result) {
    const Json* collect = member(result, "collect");
    if (!collect) return;
    page.push(kNotesGroup,
              {fmt::format("- Collected: the Markdown holds every row read in {} scroll steps; {}.",
                           unsigned_number(*collect, "steps").value_or(0),
                           is_true(*collect, "reachedEnd")
                               ? "it reached the end of the list"
                               : "it did not reach the end of the list; see the warnings")});
}

// A collect run's Markdown member supersedes the page's own whenever it
// exists; when it is unusable the plain text follows, not the superseded Markdown.
std::string_view markdown_text(const Json& result) {
    const Json* collect = member(result, "collect");
    const Json* source = collect ? member(*collect, "markdown") : nullptr;
    if (!source) source = member(result, "markdown");
    if (source && source->is_string()) {
        auto t = utils::text::trim(source->get_ref<const std::string&>());
        if (!t.empty()) return t;
    }
    return trimmed(result, "text").value_or("(no extracted text)");
}

void markdown(PageText& page, const Json& result) {
    const std::string_view body = markdown_text(result);
    std::size_t allowed = kNoLimit;
    if (auto budget = page.budget()) allowed = *budget > kMarkdownTitleReserve ? *budget - kMarkdownTitleReserve : 0;
    allowed = std::min(allowed, limit_or_all(page.limits().max_markdown_chars));
    const std::size_t total = char_count(body);
    const std::size_t shown = std::min(allowed, total);
    Lines lines = section_title("Markdown");
    lines.emplace_back(first_chars(body, shown));
    page.push(kContentGroup, std::move(lines));
    if (allowed < total) page.omit(shown, total, "Markdown characters");
}

void links(PageText& page, const Json& result) {
    const auto max_text = page.limits().max_text_chars;
    titled_list(page, list_of(result, "links"), page.limits().max_links, "Links", "links",
                [max_text](const Json& link, std::size_t& shortened) {
                    std::string line = fmt::format(
                        "- {}", elements::cut_text(trimmed(link, "text").value_or("link"), max_text, shortened));
                    if (auto url = trimmed(link, "url")) line += fmt::format(": {}", *url);
                    return line;
                });
}

std::string first_line(std::string_view command, const Json& result) {
    if (command == "search") return fmt::format("Search results for: {}", trimmed(result, "query").value_or("(unknown query)"));
    if (command == "extract") return "Extracted page";
    return fmt::format("Browser `{}` completed.", command);
}

} // namespace

Lines section_title(std::string_view title) { return {std::string(), std::string(title)}; }

bool PageText::push(int group, Lines lines) {
    const bool joins = !blocks_.empty() && blocks_.back().group == group;
    const std::size_t cost = lines_cost(lines) + (joins ? 0 : 1);
    if (budget_) {
        if (cost > *budget_) return false;
        *budget_ -= cost;
    }
    if (joins) {
        append_lines(blocks_.back().lines, std::move(lines));
    } else {
        blocks_.push_back(Block{std::move(lines), group});
    }
    return true;
}

void PageText::omit(std::size_t shown, std::size_t total, std::string_view what) {
    omissions_.push_back(fmt::format("{} of {} {}", shown, total, what));
}

void PageText::notes(const Json& source) {
    const Json* frames = non_empty_array(source, "frames");
    if (!frames) frames = non_empty_array(source, "frameInteractiveElements");
    if (frames) {
        push(kNotesGroup, {fmt::format("- Frames captured: {} total, {} embedded", frames->size(), frames->size() - 1)});
    }

    const Json* warnings = non_empty_array(source, "warnings");
    if (!warnings) return;
    std::size_t accepted = 0;
    for (const auto& warning : *warnings) {
        Lines lines = accepted == 0 ? section_title("Warnings") : Lines{};
        lines.push_back(fmt::format("- {}", warning.is_string() ? warning.get_ref<const std::string&>() : ""));
        if (!push(kNotesGroup, std::move(lines))) break;
        ++accepted;
    }
    if (accepted < warnings->size()) omit(accepted, warnings->size(), "warnings");
}

void PageText::controls(const Json& source) {
    std::vector<elements::ControlGroup> groups;
    elements::push_group(groups, source, "Interactive elements");
    const Json* frames = member(source, "frameInteractiveElements");
    if (!frames) frames = member(source, "frames");
    if (frames && frames->is_array()) {
        for (const auto& frame : *frames) {
            const auto frame_id = unsigned_number(frame, "frameId");
            if (!frame_id || *frame_id == 0) continue;
            elements::push_group(groups, frame,
                                 fmt::format("Interactive elements \xE2\x80\x94 frameId={} {}", *frame_id,
                                             text(frame, "url").value_or("")));
        }
    }

    std::size_t total = 0;
    for (const auto& group : groups) total += group.elements->size();
    const std::size_t max_controls = limit_or_all(limits_.max_controls);
    const auto options = limits_.element_options();
    std::size_t shown = 0;
    bool stopped = false;
    for (const auto& group : groups) {
        bool first_in_group = true;
        for (const auto& element : *group.elements) {
            if (shown >= max_controls) {
                stopped = true;
                break;
            }
            std::size_t shortened = 0;
            std::size_t skipped = 0;
            Lines lines = first_in_group ? section_title(group.title) : Lines{};
            first_in_group = false;
            lines.push_back(fmt::format("- {}", elements::element_line(element, options, shortened)));
            const Json* element_options = member(element, "options");
            if (element_options && element_options->is_array()) {
                const std::size_t listed = std::min(element_options->size(), limit_or_all(limits_.max_options));
                for (std::size_t i = 0; i < listed; ++i) {
                    const Json& option = (*element_options)[i];
                    std::string line = fmt::format(
                        "  - Option {}: {}", unsigned_number(option, "index").value_or(0),
                        elements::cut_text(text(option, "label").value_or(""), limits_.max_text_chars, shortened));
                    if (auto value = text(option, "value")) {
                        line += fmt::format(" | value={}",
                                            json_string(elements::cut_text(*value, limits_.max_text_chars, shortened)));
                    }
                    if (is_true(option, "selected")) line += " | selected";
                    lines.push_back(std::move(line));
                }
                if (listed < element_options->size()) {
                    skipped = element_options->size() - listed;
                    lines.push_back(fmt::format("  - and {} more options", skipped));
                }
            }
            if (!push(kContentGroup, std::move(lines))) {
                stopped = true;
                break;
            }
            shortened_texts_ += shortened;
            skipped_options_ += skipped;
            ++shown;
        }
        if (stopped) break;
    }
    if (shown < total) omit(shown, total, "controls");
}

std::vector<std::string> PageText::cut_summary() const {
    std::vector<std::string> summary = omissions_;
    if (shortened_texts_ > 0) {
        summary.push_back(fmt::format("{} long texts shortened to {} characters", shortened_texts_,
                                      limits_.max_text_chars.value_or(0)));
    }
    if (skipped_options_ > 0) {
        summary.push_back(fmt::format("{} select options after the first {} of each control", skipped_options_,
                                      limits_.max_options.value_or(0)));
    }
    return summary;
}

std::string format_page_result(const Json& result, const PageLimits& limits) {
    const std::string_view command = trimmed(result, "command").value_or("");
    Lines header{first_line(command, result)};
    if (auto url = trimmed(result, "url")) header.push_back(fmt::format("- URL: {}", *url));
    inventory::append_browser_workspace_context(header, result);
    if (const Json* page_file = member(result, "capturedBrowserPage")) {
        header.push_back(fmt::format("- Full page file: {} ({} bytes). It holds this result without any cut.",
                                     trimmed(*page_file, "path").value_or(""),
                                     unsigned_number(*page_file, "byteLength").value_or(0)));
    }

    std::optional<std::size_t> budget;
    if (limits.max_chars) {
        const std::size_t used = lines_cost(header) + kHeaderReserve;
        budget = *limits.max_chars > used ? *limits.max_chars - used : 0;
    }
    PageText page(limits, budget);
    if (auto tab = tab_lines(result); !tab.empty()) page.push(kContentGroup, std::move(tab));

    if (command == "search") {
        const Json& source = member_or_null(result, "searchResults");
        search_hits(page, source);
        page.notes(source);
    } else if (command == "extract") {
        if (auto title = trimmed(result, "title")) page.push(kContentGroup, {fmt::format("Title: {}", *title)});
        outline(page, result);
        collect_line(page, result);
        markdown(page, result);
        page.notes(result);
        page.controls(result);
        links(page, result);
    } else {
        const Json& source = member_or_null(result, "action");
        page.notes(source);
        page.controls(source);
    }

    const auto summary = page.cut_summary();
    if (!summary.empty()) {
        header.push_back(
            fmt::format("- Cut from this text: {}. The full page file has everything.", join(summary, "; ")));
    }
    Lines lines = std::move(header);
    for (const auto& block : page.blocks()) {
        if (!block.lines.empty() && !block.lines.front().empty()) lines.emplace_back();
        lines.insert(lines.end(), block.lines.begin(), block.lines.end());
    }
    return join_lines(lines);
}

} // namespace tovalo::services::agent_tools::user_browser::results::page
