// The state and private tools of one document worker run: numbered drafts
// written through the document's storage and served by the preview, the
// screenshots that showed each draft, the recorded review, and the commit
// that publishes the last draft as a revision. One lock guards the whole
// state; an operation that fails midway while holding it leaves the state
// unavailable, and every later operation refuses.
#pragma once

#include "chat/contracts/tool.hpp"
#include "services/agent_tools/html_document/storage/drafts.hpp"
#include "services/agent_tools/html_document/worker/screenshot.hpp"
#include "utils/threads/poisonable_mutex.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::html_document::worker {

class DocumentPreview;

inline constexpr std::string_view kSaveToolName = "save_html_document";
inline constexpr std::string_view kEditToolName = "edit_html_document";
inline constexpr std::string_view kFinishToolName = "finish_html_document";

inline constexpr std::string_view kWorkerStateUnavailable = "Document worker state is unavailable.";

inline constexpr std::string_view kReviewRequired =
    "Open previewUrl with use_user_browser and take screenshots; each screenshot result shows you the image. "
    "visualReview=checked needs screenshots of the latest draft at two widths: a narrow window of at most 720 px "
    "(open the preview with the narrowest windowWidth that the browser allows) and a desktop window of at least "
    "1024 px. Each save starts a new draft and clears the prior review.";

// One screenshot accepted as showing the then latest draft.
struct DeliveredScreenshot {
    std::optional<PageWidths> page_widths;
    std::uint64_t draft_number = 0;
};

struct ReviewState {
    std::vector<DeliveredScreenshot> delivered;
    std::optional<chat::contracts::ChatWorkerReview> recorded_review;

    // The measured screenshots of `draft`, in delivery order.
    std::vector<chat::contracts::ChatHtmlDocumentScreenshot> screenshot_facts(std::uint64_t draft) const;
    // The widths of the screenshots of `draft` that carry them, in delivery order.
    std::vector<PageWidths> widths(std::uint64_t draft) const;
    // Records the review of `draft` or refuses with one sentence, changing nothing.
    std::expected<void, std::string> finish(std::uint64_t draft, const nlohmann::json& arguments);
};

struct DocumentState {
    // As the worker wrote it; edits apply to it.
    std::optional<std::string> latest_html;
    // The UTF-8 size of the prepared latest draft.
    std::optional<std::uint64_t> latest_bytes;
    // 0 until the first draft of this run.
    std::uint64_t draft_number = 0;
    storage::DocumentDrafts drafts;
    ReviewState review_state;
    // Set when an operation failed after changing what others rely on.
    bool unavailable = false;
};

// What `commit` records besides the draft.
struct CommitDetails {
    std::string title;
    std::string brief;
    std::string session_id;
    std::optional<std::string> run_id;
    std::optional<std::string> project_directory;
    std::optional<storage::DocumentExplains> explains;
    runtime::ChatAgent engine = runtime::ChatAgent::Codex;
};

class DocumentWorkerTools {
public:
    // `starting_html`: the authored part of the saved document a revision starts from.
    DocumentWorkerTools(std::unique_ptr<DocumentPreview> preview, storage::DocumentDrafts drafts,
                        std::optional<std::string> starting_html);
    ~DocumentWorkerTools();
    DocumentWorkerTools(const DocumentWorkerTools&) = delete;
    DocumentWorkerTools& operator=(const DocumentWorkerTools&) = delete;

    // The declarations of "save_html_document", "edit_html_document" and
    // "finish_html_document".
    static nlohmann::json save_tool_spec();
    static nlohmann::json edit_tool_spec();
    static nlohmann::json finish_tool_spec();
    // The worker's five tools in their order: the diagram references, save,
    // edit, finish and the restricted browser.
    static std::vector<nlohmann::json> specs();

    std::expected<std::string, std::string> save(const nlohmann::json& arguments);
    std::expected<std::string, std::string> edit(const nlohmann::json& arguments);
    std::expected<std::string, std::string> finish(const nlohmann::json& arguments);
    std::expected<std::string, std::string> commit(const CommitDetails& details);
    void discard();
    // None while the state is unavailable.
    std::optional<chat::contracts::ChatHtmlDocumentProgress> progress(runtime::ChatAgent engine, bool started);
    std::optional<chat::contracts::ChatHtmlDocument> failure_facts(runtime::ChatAgent engine);

    // The draft a browser call starts on (0 while the state is unavailable).
    std::uint64_t begin_browser_check();
    // Records a screenshot that still shows the draft of `begin_browser_check`
    // at its preview address; the host note for the worker, always.
    std::string record_delivered_screenshot(std::uint64_t draft, const std::optional<std::string>& page_url,
                                            const std::optional<PageWidths>& widths);

    const DocumentPreview& preview() const { return *preview_; }

#ifdef TOVALO_TEST_SEAMS
    DocumentPreview& preview_for_tests() { return *preview_; }
#endif

private:
    using StateMutex = utils::threads::PoisonableMutex<DocumentState>;
    std::optional<StateMutex::Guard> lock_state();
    std::expected<std::string, std::string> write_draft(DocumentState& state, std::string authored);
    chat::contracts::ChatHtmlDocument facts(const DocumentState& state, runtime::ChatAgent engine,
                                            std::optional<chat::contracts::ChatHtmlDocumentPhase> phase,
                                            std::optional<chat::contracts::ChatWorkerReview> review) const;

    std::unique_ptr<DocumentPreview> preview_;
    StateMutex state_;
};

} // namespace tovalo::services::agent_tools::html_document::worker
