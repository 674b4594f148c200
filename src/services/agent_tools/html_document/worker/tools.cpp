/*
 * Runs the worker's document tools over one locked state: saving and editing drafts, recording the
 * review, and committing the result as a revision. A save or an edit ends in `write_draft`, which
 * prepares the text, stores it, serves it in the preview and only then advances the draft number.
 * Screenshots are tied to that number, so a new draft has to earn its review afresh. `commit`
 * requires both a written draft and a recorded review. Once the files and the state may disagree,
 * the state is marked unavailable and later calls are turned away.
 */
#include "services/agent_tools/html_document/worker/tools.hpp"

#include "platform/json/json.hpp"
#include "services/agent_tools/html_document/diagram_design/diagram_design.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"
#include "services/agent_tools/html_document/worker/browser.hpp"
#include "services/agent_tools/html_document/worker/preview.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <ctime>

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

namespace pj = platform::json;
using chat::contracts::ChatHtmlDocument;
using chat::contracts::ChatHtmlDocumentPhase;
using chat::contracts::ChatHtmlDocumentProgress;
using chat::contracts::ChatWorkerReview;
using nlohmann::json;

constexpr std::array<std::string_view, 1> kSaveFields{"html"};
constexpr std::array<std::string_view, 1> kEditFields{"edits"};
constexpr std::array<std::string_view, 2> kDocumentEditFields{"find", "replace"};

// One exact replacement; an empty `replace` deletes the found text.
struct DocumentEdit {
    std::string find;
    std::string replace;
};

// Checks only the shape of the arguments; `save` itself refuses blank text.
Result<std::string> read_save_arguments(const json& arguments) {
    const auto reader = TRY(pj::ObjectReader::open_record(arguments, "struct SaveArguments", kSaveFields, 1));
    TRY(reader.refuse_unknown(kSaveFields));
    return reader.string("html");
}

Result<DocumentEdit> read_document_edit(const json& value) {
    const auto reader = TRY(pj::ObjectReader::open_record(value, "struct DocumentEdit", kDocumentEditFields, 2));
    TRY(reader.refuse_unknown(kDocumentEditFields));
    return DocumentEdit{TRY(reader.string("find")), TRY(reader.string("replace"))};
}

// An empty array gets through here and is refused by `edit` with a message of its own.
Result<std::vector<DocumentEdit>> read_edit_arguments(const json& arguments) {
    const auto reader = TRY(pj::ObjectReader::open_record(arguments, "struct EditArguments", kEditFields, 1));
    TRY(reader.refuse_unknown(kEditFields));
    return reader.field("edits", [](const json& edits) { return pj::read_array(edits, read_document_edit); });
}

// Occurrences that do not overlap, counted from the start.
std::size_t count_occurrences(std::string_view text, std::string_view find) {
    std::size_t count = 0;
    // `find` must not be empty: the search would then match at the same position forever. `edit`
    // refuses an empty find before it calls this.
    for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++count;
    return count;
}

// One past the last saved entry, so a history ending in revision 4 gives 5; 1 when nothing has
// been saved. This relies on the newest revision being last in the list.
std::uint64_t next_revision(const storage::DocumentDrafts& drafts) {
    if (drafts.saved && !drafts.saved->revisions.empty()) return drafts.saved->revisions.back().revision + 1;
    return 1;
}

} // namespace

std::vector<chat::contracts::ChatHtmlDocumentScreenshot> ReviewState::screenshot_facts(std::uint64_t draft) const {
    std::vector<chat::contracts::ChatHtmlDocumentScreenshot> facts;
    for (const auto& widths : this->widths(draft)) {
        facts.push_back(chat::contracts::ChatHtmlDocumentScreenshot::measured(widths.window, widths.content));
    }
    return facts;
}

// Shots of earlier drafts stay in `delivered`, and the number filter is what stops them from
// counting. With measured shots of drafts 1, 1 and 2, `widths(2)` has one entry. Shots without a
// measurement are skipped.
std::vector<PageWidths> ReviewState::widths(std::uint64_t draft) const {
    std::vector<PageWidths> widths;
    for (const auto& shot : delivered) {
        if (shot.draft_number == draft && shot.page_widths) widths.push_back(*shot.page_widths);
    }
    return widths;
}

// A revision starts with the saved text as `starting_html`, so `edit` has something to work on at
// once. The draft number 0 and the missing byte count still say that no draft was written, which
// makes `finish` and `commit` refuse.
DocumentWorkerTools::DocumentWorkerTools(std::unique_ptr<DocumentPreview> preview, storage::DocumentDrafts drafts,
                                         std::optional<std::string> starting_html)
    : preview_(std::move(preview)),
      state_(DocumentState{std::move(starting_html), std::nullopt, 0, std::move(drafts), ReviewState{}, false}) {}

// Defined here, where `DocumentPreview` is a complete type, as its `unique_ptr` needs in order to
// delete it.
DocumentWorkerTools::~DocumentWorkerTools() = default;

// The schema's `minLength` lets a string of spaces through; `save` trims the text and refuses that
// case itself.
json DocumentWorkerTools::save_tool_spec() {
    return ToolDeclaration{
        .name = std::string(kSaveToolName),
        .description = "Validate and save a complete self-contained HTML document as the next draft. The host serves "
                       "the latest draft at the returned private previewUrl. After each save, review the preview "
                       "before finish_html_document. The saved document changes only when the worker finishes.",
        .input_schema = {{"type", "object"},
                         {"additionalProperties", false},
                         {"properties", {{"html", {{"type", "string"}, {"minLength", 1}}}}},
                         {"required", {"html"}}},
        .defer_loading = false,
    }
        .to_json();
}

// The promises in this description are kept by the loop in `edit`: one match per find, edits in
// order, and nothing saved after a failure. Change the two together.
json DocumentWorkerTools::edit_tool_spec() {
    const json edit = {{"type", "object"},
                       {"additionalProperties", false},
                       {"properties",
                        {{"find", {{"type", "string"}, {"minLength", 1}}}, {"replace", {{"type", "string"}}}}},
                       {"required", {"find", "replace"}}};
    return ToolDeclaration{
        .name = std::string(kEditToolName),
        .description = "Change the latest draft with exact text edits and save the result as the next draft. A "
                       "revision starts from the saved document. Each find must match exactly one place in the draft "
                       "when its edit runs; edits run in order. If one edit fails, no edit is saved. Use it for "
                       "targeted changes, so that you do not send the whole document again.",
        .input_schema = {{"type", "object"},
                         {"additionalProperties", false},
                         {"properties", {{"edits", {{"type", "array"}, {"minItems", 1}, {"items", edit}}}}},
                         {"required", {"edits"}}},
        .defer_loading = false,
    }
        .to_json();
}

// The widths 720 and 1024 are written out in this text and have to stay equal to `kNarrowWindow`
// and `kDesktopWindow` in review.cpp. The schema requires only `visualReview`; which list must
// also have entries depends on its value, and `ReviewState::finish` enforces that.
json DocumentWorkerTools::finish_tool_spec() {
    const json list = {{"type", "array"}, {"items", {{"type", "string"}}}};
    return ToolDeclaration{
        .name = std::string(kFinishToolName),
        .description = "Record the visual review of the latest saved draft. Use checked only after screenshots of the "
                       "latest previewUrl at a narrow width (at most 720 px) and at a desktop width (at least 1024 "
                       "px); each screenshot result shows you the image. Use unavailable only when visual review "
                       "cannot run and state the limitation.",
        .input_schema = {{"type", "object"},
                         {"additionalProperties", false},
                         {"properties",
                          {{"visualReview", {{"type", "string"}, {"enum", {"checked", "unavailable"}}}},
                           {"checks", list},
                           {"limitations", list}}},
                         {"required", {"visualReview"}}},
        .defer_loading = false,
    }
        .to_json();
}

std::vector<json> DocumentWorkerTools::specs() {
    return {diagram_design::tool_spec(), save_tool_spec(), edit_tool_spec(), finish_tool_spec(), worker_browser_spec()};
}

// None when the lock is poisoned or the state was marked unavailable. Callers keep the guard until
// they return, so draft number, text and review are seen and changed as one.
std::optional<DocumentWorkerTools::StateMutex::Guard> DocumentWorkerTools::lock_state() {
    auto guard = state_.lock();
    if (!guard || (*guard)->unavailable) return std::nullopt;
    return guard;
}

// The caller must hold the state lock. The steps run in the order prepare, write to disk, serve,
// update the state; if preparing or writing fails, the state still describes the previous draft.
std::expected<std::string, std::string> DocumentWorkerTools::write_draft(DocumentState& state, std::string authored) {
    auto prepared = document::prepare_document(authored);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    if (auto written = storage::write_draft(state.drafts, *prepared); !written) {
        return std::unexpected(fmt::format("HTML document could not be saved: {}", written.error()));
    }
    // Read before the text is moved into the preview. The count is that of the prepared document,
    // not of the text the worker sent.
    const std::uint64_t bytes = prepared->size();
    if (auto served = preview_->set_html(std::move(*prepared)); !served) {
        // The draft file on disk is already the new one while the state still
        // describes the old draft and its review: a commit now would publish
        // content that no review saw.
        state.unavailable = true;
        return std::unexpected(std::move(served).error());
    }
    // Keeps the worker's own text, not the prepared one, so that the finds of a later edit are
    // matched against what the worker wrote.
    state.latest_html = std::move(authored);
    state.draft_number += 1;
    state.latest_bytes = bytes;
    // The recorded review judged the previous draft, so `commit` must not accept it for this one.
    // Delivered screenshots need no clearing because they carry their draft number.
    state.review_state.recorded_review.reset();
    // The address in `previewUrl` carries the new draft number, which later lets
    // `record_delivered_screenshot` tell whether the browser showed this draft or an older one.
    const json answer = {{"draft", state.draft_number},
                         {"htmlBytes", bytes},
                         {"previewUrl", preview_->draft_url(state.draft_number)},
                         {"reviewRequired", kReviewRequired}};
    return pj::dump(answer);
}

// The arguments are checked before the lock is taken, so a malformed call neither waits for other
// tool calls nor touches the state.
std::expected<std::string, std::string> DocumentWorkerTools::save(const json& arguments) {
    auto html = read_save_arguments(arguments);
    if (!html) return std::unexpected(fmt::format("Invalid HTML document: {}", html.error().detail()));
    if (utils::text::trim(*html).empty()) return std::unexpected(std::string("html must contain a complete document."));
    auto state = lock_state();
    if (!state) return std::unexpected(std::string(kWorkerStateUnavailable));
    return write_draft(**state, std::move(*html));
}

std::expected<std::string, std::string> DocumentWorkerTools::edit(const json& arguments) {
    auto edits = read_edit_arguments(arguments);
    if (!edits) return std::unexpected(fmt::format("Invalid document edits: {}", edits.error().detail()));
    if (edits->empty()) return std::unexpected(std::string("edits must contain at least one edit."));
    auto state = lock_state();
    if (!state) return std::unexpected(std::string(kWorkerStateUnavailable));
    // `latest_html` may be the starting text of a revision, so an edit can come before the first
    // save.
    if (!(*state)->latest_html) {
        return std::unexpected(
            std::string("There is no draft to edit yet. Save the document with save_html_document first."));
    }
    // Edits run on a copy. Leaving at a failed edit therefore discards the earlier ones too, and
    // the latest draft stays as it was.
    std::string working = *(*state)->latest_html;
    for (std::size_t index = 0; index < edits->size(); ++index) {
        const auto& edit = (*edits)[index];
        const std::size_t number = index + 1;
        if (edit.find.empty()) return std::unexpected(fmt::format("Edit {}: find must not be empty.", number));
        // Counted in the text as the earlier edits left it. If edit 1 turns "one" into "two", edit
        // 2 can find "two", and that is refused if the word already stood elsewhere.
        const std::size_t matches = count_occurrences(working, edit.find);
        if (matches == 0) {
            return std::unexpected(fmt::format("Edit {}: find is not in the latest draft. No edit was saved.", number));
        }
        if (matches > 1) {
            return std::unexpected(fmt::format(
                "Edit {}: find matches {} places. Add context so that it matches one place. No edit was saved.", number,
                matches));
        }
        // Exactly one match was counted, so this search finds the place that was meant.
        working.replace(working.find(edit.find), edit.find.size(), edit.replace);
    }
    return write_draft(**state, std::move(working));
}

// The review is judged against the draft current under the lock, and is valid only until the next
// save or edit clears it.
std::expected<std::string, std::string> DocumentWorkerTools::finish(const json& arguments) {
    auto state = lock_state();
    if (!state) return std::unexpected(std::string(kWorkerStateUnavailable));
    auto recorded = (*state)->review_state.finish((*state)->draft_number, arguments);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    return std::string("Document worker review recorded.");
}

// Describes the state under the caller's lock. `revision` is the number the next commit would use,
// not one already saved, and the screenshots are those of the current draft only.
ChatHtmlDocument DocumentWorkerTools::facts(const DocumentState& state, runtime::ChatAgent engine,
                                            std::optional<ChatHtmlDocumentPhase> phase,
                                            std::optional<ChatWorkerReview> review) const {
    ChatHtmlDocument document;
    document.engine = engine;
    document.phase = phase;
    document.revision = next_revision(state.drafts);
    document.draft = state.draft_number;
    document.html_bytes = state.latest_bytes;
    document.screenshots = state.review_state.screenshot_facts(state.draft_number);
    document.review = std::move(review);
    return document;
}

std::expected<std::string, std::string> DocumentWorkerTools::commit(const CommitDetails& details) {
    auto state = lock_state();
    if (!state) return std::unexpected(std::string(kWorkerStateUnavailable));
    DocumentState& current = **state;
    // The byte count is set only by `write_draft`, so a revision whose starting text was never
    // saved as a draft cannot be committed.
    if (!current.latest_bytes) return std::unexpected(std::string("The document worker must save HTML before it can finish."));
    if (!current.review_state.recorded_review) {
        return std::unexpected(std::string("The document worker must finish its review before returning output."));
    }
    storage::DocumentRevision revision;
    // Uses the same rule as `facts`, and both run under one lock before the commit, so the stored
    // revision and the reported document carry the same number.
    revision.revision = next_revision(current.drafts);
    revision.saved_at = storage::saved_at_text(std::chrono::system_clock::now());
    revision.session_id = details.session_id;
    revision.run_id = details.run_id;
    revision.engine = details.engine;
    revision.title = details.title;
    revision.brief = details.brief;
    revision.html_bytes = *current.latest_bytes;
    // Taken before `storage::commit`, while `drafts` still describes the history from which the
    // revision number was counted.
    const ChatHtmlDocument document = facts(current, details.engine, std::nullopt, current.review_state.recorded_review);

    if (auto committed = storage::commit(current.drafts, revision, details.project_directory, details.explains); !committed) {
        return std::unexpected(std::move(committed).error());
    }
    const auto folder = current.drafts.folder;
    const auto published = folder / current.drafts.html_file;
    // The paths go through `from_utf8_lossy` because a file name need not be valid UTF-8, while
    // JSON text must be. The validation values are constants: "passed" rests on `prepare_document`
    // having accepted the draft, and "notChecked" says that the document's claims were not
    // verified.
    const json answer = {
        {"htmlDocument", chat::contracts::to_json_value(document)},
        {"markdownLink", worker_core::saved::markdown_link(details.title, published)},
        {"metadataPath", platform::text::from_utf8_lossy((folder / "metadata.json").string())},
        {"path", platform::text::from_utf8_lossy(published.string())},
        {"revision", revision.revision},
        {"title", details.title},
        {"validation", {{"facts", "notChecked"}, {"structure", "passed"}}},
    };
    return pj::dump(answer);
}

void DocumentWorkerTools::discard() {
    if (auto state = lock_state()) storage::discard((*state)->drafts);
}

// Before the start the phase is Starting. After it, Drafting lasts until a screenshot of the
// current draft is delivered, then the phase is Reviewing; the next save brings back Drafting, as
// the older shots no longer match.
std::optional<ChatHtmlDocumentProgress> DocumentWorkerTools::progress(runtime::ChatAgent engine, bool started) {
    auto state = lock_state();
    if (!state) return std::nullopt;
    const DocumentState& current = **state;
    ChatHtmlDocumentPhase phase = ChatHtmlDocumentPhase::Starting;
    if (started) {
        // A shot without measured widths is enough here, although `ReviewState::finish` does not
        // count it.
        const bool shown = current.draft_number != 0 &&
                           std::ranges::any_of(current.review_state.delivered, [&](const DeliveredScreenshot& shot) {
                               return shot.draft_number == current.draft_number;
                           });
        phase = shown ? ChatHtmlDocumentPhase::Reviewing : ChatHtmlDocumentPhase::Drafting;
    }
    ChatHtmlDocumentProgress snapshot;
    snapshot.document = facts(current, engine, phase, std::nullopt);
    // The draft file is written with the first draft, so there is no path to report before that.
    if (current.draft_number != 0) {
        snapshot.path = platform::text::from_utf8_lossy((current.drafts.folder / storage::kDraftFile).string());
    }
    return snapshot;
}

// Leaves out phase and review, so a failed job reports only what was drafted and measured.
std::optional<ChatHtmlDocument> DocumentWorkerTools::failure_facts(runtime::ChatAgent engine) {
    auto state = lock_state();
    if (!state) return std::nullopt;
    return facts(**state, engine, std::nullopt, std::nullopt);
}

// Notes the draft number before the browser runs, and the lock is released on return. If the check
// starts at draft 2 and a save makes it 3 meanwhile, `record_delivered_screenshot` turns the shot
// away. An unavailable state gives 0, which is refused there as well.
std::uint64_t DocumentWorkerTools::begin_browser_check() {
    auto state = lock_state();
    return state ? (*state)->draft_number : 0;
}

std::string DocumentWorkerTools::record_delivered_screenshot(std::uint64_t draft,
                                                             const std::optional<std::string>& page_url,
                                                             const std::optional<PageWidths>& widths) {
    auto state = lock_state();
    if (!state) return "Host review: the document worker state is unavailable.";
    DocumentState& current = **state;
    // The number shows that no save came between, and the address shows that the browser was on
    // that draft's preview and not on another page. Both are needed.
    if (draft == 0 || draft != current.draft_number || !preview_->shows_draft(page_url, draft)) {
        return "Host review: this screenshot does not show the latest saved draft, so it does not count as a review. "
               "Open the latest previewUrl and take the screenshot again.";
    }
    // Recorded before the widths are looked at: an unmeasured shot still moves the progress to
    // Reviewing, and an overflowing one stays on record so that `ReviewState::finish` refuses
    // "checked" for this draft.
    current.review_state.delivered.push_back(DeliveredScreenshot{widths, draft});
    if (!widths) {
        return fmt::format("Host review: draft {}; the browser gave no page width, so this screenshot does not count "
                           "for the narrow or desktop width.",
                           draft);
    }
    if (auto overflow = widths->overflow_message()) return std::move(*overflow);
    return fmt::format("Host review: draft {} at a {} px window; the page does not scroll sideways.", draft,
                       widths->window);
}

} // namespace tovalo::services::agent_tools::html_document::worker
