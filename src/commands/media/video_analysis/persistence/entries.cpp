/*
 * Reads, checks and writes video analysis entries and keeps them in a map from trimmed session id
 * to list. Reading checks only the JSON shape; `save` then applies the content rules before it
 * takes the lock. Lists are handed out as copies made under the lock, so callers never hold
 * references into the shared map. Loading and removing share one lookup that creates no session,
 * and only a valid save adds one.
 */
#include "commands/media/video_analysis/persistence/entries.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tovalo::commands::media::video_analysis::persistence {

namespace {

namespace pj = platform::json;
using Entry = WorkspaceVideoAnalysisEntry;

// The order carries meaning: the required fields must come first, since the count below covers
// "id" to "status" and leaves the last three optional. It is also the order of the array form.
constexpr std::array<std::string_view, 11> kEntryFields = {
    "id",        "runId",  "sessionId", "videoPath",           "prompt",      "framerate",
    "timestamp", "status", "analysis",  "deliveredToComposer", "errorMessage"};
constexpr std::size_t kRequiredEntryFields = 8;

Result<float> read_framerate(const pj::ObjectReader& r) {
    const double value = TRY(r.f64("framerate"));
    // A finite double beyond the float range must be refused before the cast, whose result would
    // be undefined. For example 1e39 is rejected, as the largest float is about 3.4e38.
    if (std::isfinite(value) && std::abs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return Err(pj::invalid_value(*r.find("framerate"), "f32"));
    return static_cast<float>(value);
}

// The float as the shortest decimal that reads back as the same float, so that
// 29.97 is written as 29.97 and not as its double widening.
nlohmann::ordered_json framerate_json(float value) {
    // JSON has no number for NaN or infinity, so they are written as null.
    if (!std::isfinite(value)) return nullptr;
    std::array<char, 64> text{};
    // to_chars writes no terminator, but strtod needs one, so one byte is held back for it. A
    // float 0.1 widened directly would print as 0.10000000149011612; by way of the text "0.1" it
    // becomes the double 0.1.
    const auto written = std::to_chars(text.data(), text.data() + text.size() - 1, value);
    *written.ptr = '\0';
    return std::strtod(text.data(), nullptr);
}

nlohmann::ordered_json entry_json(const Entry& e) {
    // The ordered type keeps the insertion order; the default nlohmann object would sort the keys
    // by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = e.id;
    out["runId"] = e.run_id;
    out["sessionId"] = e.session_id;
    out["videoPath"] = e.video_path;
    out["prompt"] = e.prompt;
    out["framerate"] = framerate_json(e.framerate);
    out["timestamp"] = e.timestamp;
    out["status"] = e.status;
    if (e.analysis) out["analysis"] = *e.analysis;
    if (e.delivered_to_composer) out["deliveredToComposer"] = *e.delivered_to_composer;
    if (e.error_message) out["errorMessage"] = *e.error_message;
    return out;
}

AppError poisoned() { return AppError::internal_error("Video analysis state lock poisoned"); }

bool is_supported_status(std::string_view status) {
    return status == "completed" || status == "queued" || status == "failed";
}

} // namespace

Result<Entry> read_workspace_video_analysis_entry(const nlohmann::json& value) {
    auto r = TRY(pj::ObjectReader::open_record(value, "struct WorkspaceVideoAnalysisEntry", kEntryFields,
                                               kRequiredEntryFields));
    Entry e;
    e.id = TRY(r.string("id"));
    e.run_id = TRY(r.string("runId"));
    e.session_id = TRY(r.string("sessionId"));
    e.video_path = TRY(r.string("videoPath"));
    e.prompt = TRY(r.string("prompt"));
    e.framerate = TRY(read_framerate(r));
    e.timestamp = TRY(r.i64("timestamp"));
    e.status = TRY(r.string("status"));
    e.analysis = TRY(r.optional_string("analysis"));
    e.delivered_to_composer = TRY(r.optional_boolean("deliveredToComposer"));
    e.error_message = TRY(r.optional_string("errorMessage"));
    return e;
}

std::string to_json_text(const Entry& entry) { return entry_json(entry).dump(); }

std::string to_json_text(const std::vector<Entry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : entries) out.push_back(entry_json(entry));
    return out.dump();
}

Result<void> validate_entry(std::string_view session_id, const Entry& entry) {
    if (session_id.empty()) return Err(AppError::validation_error("Session id is required."));
    // Trimming serves only the blank test. An id " a " passes and is stored with its spaces, so
    // `remove` needs the same text.
    if (utils::text::trim(entry.id).empty() || utils::text::trim(entry.run_id).empty())
        return Err(AppError::validation_error("Video analysis entry requires id and run id."));
    if (entry.session_id != session_id) return Err(AppError::validation_error("Video analysis entry session mismatch."));
    if (!is_supported_status(entry.status)) return Err(AppError::validation_error("Unsupported video analysis status."));
    return {};
}

template <class F>
Result<std::vector<Entry>> WorkspaceVideoAnalysisEntries::with_session_list(std::string_view session_id, F&& use) {
    // The guard lives until the return value is built, so `use` may read or change the map but
    // must return a copy of the list, not a reference to it.
    const auto key = utils::text::trim(session_id);
    if (key.empty()) return std::vector<Entry>{};
    auto guard = state_.lock();
    if (!guard) return Err(poisoned());
    const auto found = (*guard)->find(key);
    if (found == (*guard)->end()) return std::vector<Entry>{};
    return use(**guard, found);
}

Result<std::vector<Entry>> WorkspaceVideoAnalysisEntries::load(std::string_view session_id) {
    return with_session_list(session_id, [](Map&, Map::iterator found) { return found->second; });
}

Result<std::vector<Entry>> WorkspaceVideoAnalysisEntries::save(std::string_view session_id, Entry entry) {
    const auto key = utils::text::trim(session_id);
    // Validation comes before the indexing below, which creates the list, so a refused entry
    // leaves no empty session behind. It gets the trimmed key: the argument " s1 " matches an
    // entry whose session is "s1".
    TRY(validate_entry(key, entry));
    auto guard = state_.lock();
    if (!guard) return Err(poisoned());
    auto& list = (**guard)[std::string(key)];
    // One save can replace two entries: id "a" with run "r2" removes both (a, r1) and (b, r2).
    // This must precede the push, or the new entry would match itself.
    std::erase_if(list, [&](const Entry& e) { return e.id == entry.id || e.run_id == entry.run_id; });
    list.push_back(std::move(entry));
    // With equal time stamps the entry just pushed stays behind the older ones.
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
    // Drops from the front, where the oldest are. If 32 entries have stamps 101 to 132 and one
    // with 100 is saved, it sorts first and is itself dropped, so the answer may lack the saved
    // entry.
    if (list.size() > kMaxEntriesPerSession)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxEntriesPerSession));
    return list;
}

Result<std::vector<Entry>> WorkspaceVideoAnalysisEntries::remove(std::string_view session_id,
                                                                 std::string_view entry_id) {
    return with_session_list(session_id, [&](Map& map, Map::iterator found) {
        std::erase_if(found->second, [&](const Entry& e) { return e.id == entry_id; });
        // The copy must be taken before the erase, which destroys the list that `found` refers to.
        auto answer = found->second;
        if (answer.empty()) map.erase(found);
        return answer;
    });
}

void WorkspaceVideoAnalysisEntries::clear_session(std::string_view session_id) {
    auto guard = state_.lock_ignoring_poison();
    // Keys are stored trimmed but the argument is not trimmed here, so "s1 " would find nothing.
    if (const auto found = guard->find(session_id); found != guard->end()) guard->erase(found);
}

#ifdef TOVALO_TEST_SEAMS
void WorkspaceVideoAnalysisEntries::break_lock_for_tests() {
    try {
        // The guard must be inside the try block, so that the exception unwinds through it while
        // the lock is held; the catch then lets the test go on.
        auto guard = state_.lock_ignoring_poison();
        throw std::runtime_error("holder failed mid-update");
    } catch (const std::runtime_error&) {
    }
}
#endif

WorkspaceVideoAnalysisEntries& workspace_video_analysis_entries() {
    // Initialised on the first call, which C++ makes thread-safe, and shared by all callers from
    // then on.
    static WorkspaceVideoAnalysisEntries store;
    return store;
}

void clear_workspace_video_analysis_entries_for_session(std::string_view session_id) {
    workspace_video_analysis_entries().clear_session(session_id);
}

} // namespace tovalo::commands::media::video_analysis::persistence
