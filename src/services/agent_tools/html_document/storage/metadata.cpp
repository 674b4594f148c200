/*
 * Converts document metadata between its structs and JSON text, and fetches that text from disk.
 * Writing builds the whole JSON value first and then dumps it. Reading opens each object, refuses
 * unknown keys, then takes the fields by name, with TRY handing the first failure to the caller.
 * Both directions and the key tables must change together: a key that is written but missing from
 * its table makes the next read refuse the file.
 */
#include "services/agent_tools/html_document/storage/metadata.hpp"

#include "platform/json/json.hpp"
#include "services/agent_tools/worker_core/saved/publication.hpp"
#include "utils/dates/formatting.hpp"

#include <array>
#include <exception>
#include <fstream>
#include <sstream>

namespace tovalo::services::agent_tools::html_document::storage {

namespace pj = platform::json;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kMetadataKeys = {"documentId", "htmlFile", "projectDirectory",
                                                           "createdAt",  "revisions", "explains"};
constexpr std::array<std::string_view, 8> kRevisionKeys = {"revision", "savedAt", "sessionId", "runId",
                                                           "engine",   "title",   "brief",     "htmlBytes"};
constexpr std::array<std::string_view, 1> kExplainsKinds = {"changes"};
constexpr std::array<std::string_view, 3> kChangesKeys = {"kind", "projectDirectory", "changesKey"};
// The field list of a kind stands at the same index as its name in kExplainsKinds: "changes" is
// entry 0 in both.
constexpr std::array<std::span<const std::string_view>, 1> kExplainsFields = {std::span(kChangesKeys)};

// The counterpart of read_revision. A revision without a run id still gets the "runId" key, with
// null as its value.
json revision_json(const DocumentRevision& revision) {
    return json{{"revision", revision.revision},
                {"savedAt", revision.saved_at},
                {"sessionId", revision.session_id},
                {"runId", pj::nullable(revision.run_id)},
                {"engine", runtime::to_json_value(revision.engine)},
                {"title", revision.title},
                {"brief", revision.brief},
                {"htmlBytes", revision.html_bytes}};
}

Result<DocumentRevision> read_revision(const json& value) {
    auto reader = TRY(pj::ObjectReader::open(value, "a document revision"));
    // Checked before any field is read, so a revision with an extra key fails even when all its
    // known fields are good.
    TRY(reader.refuse_unknown(kRevisionKeys));
    DocumentRevision revision;
    revision.revision = TRY(reader.u64("revision"));
    revision.saved_at = TRY(reader.string("savedAt"));
    revision.session_id = TRY(reader.string("sessionId"));
    revision.run_id = TRY(reader.optional_string("runId"));
    revision.engine = TRY(reader.field("engine", runtime::read_chat_agent));
    revision.title = TRY(reader.string("title"));
    revision.brief = TRY(reader.string("brief"));
    revision.html_bytes = TRY(reader.u64("htmlBytes"));
    return revision;
}

Result<DocumentExplains> read_explains(const json& value) {
    // The tag is read by name: an array form is no file this tool writes.
    if (!value.is_object()) return Err(pj::invalid_type(value, "what a document explains"));
    auto tagged = TRY(pj::open_tagged(value, "what a document explains", "kind", kExplainsKinds, kExplainsFields));
    // kChangesKeys lists "kind" too, because the tag sits in the same object as the fields it
    // selects.
    TRY(tagged.members.refuse_unknown(kChangesKeys));
    DocumentExplains explains;
    explains.project_directory = TRY(tagged.members.string("projectDirectory"));
    explains.changes_key = TRY(tagged.members.string("changesKey"));
    return explains;
}

Result<DocumentMetadata> read_metadata_value(const json& value) {
    auto reader = TRY(pj::ObjectReader::open(value, "document metadata"));
    TRY(reader.refuse_unknown(kMetadataKeys));
    DocumentMetadata metadata;
    metadata.document_id = TRY(reader.string("documentId"));
    metadata.html_file = TRY(reader.string("htmlFile"));
    metadata.project_directory = TRY(reader.optional_string("projectDirectory"));
    metadata.created_at = TRY(reader.string("createdAt"));
    // One revision that does not read fails the list, and with it the whole document; no shortened
    // history is returned.
    metadata.revisions = TRY(reader.field("revisions", [](const json& list) { return pj::read_array(list, read_revision); }));
    metadata.explains = TRY(reader.optional_field("explains", read_explains));
    return metadata;
}

} // namespace

std::string saved_at_text(std::chrono::system_clock::time_point time) {
    // `floor` rounds towards the past, so 09:26:53.900 becomes 09:26:53 and never 09:26:54. The
    // formatter's "2025-03-14T09:26:53+00:00" then ends in "Z" after the replacement below.
    std::string text = utils::dates::format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(time));
    // Whole seconds carry no fraction, so the text ends in the offset alone.
    constexpr std::string_view kUtcOffset = "+00:00";
    if (text.ends_with(kUtcOffset)) text.replace(text.size() - kUtcOffset.size(), kUtcOffset.size(), "Z");
    return text;
}

// The order of the members here does not reach the file: nlohmann's default object type keeps its
// keys sorted.
json metadata_json(const DocumentMetadata& metadata) {
    json revisions = json::array();
    for (const DocumentRevision& revision : metadata.revisions) revisions.push_back(revision_json(revision));
    json value{{"documentId", metadata.document_id},
               {"htmlFile", metadata.html_file},
               {"projectDirectory", pj::nullable(metadata.project_directory)},
               {"createdAt", metadata.created_at},
               {"revisions", std::move(revisions)}};
    // Without a value the key is left out rather than set to null, unlike "projectDirectory"
    // above.
    if (metadata.explains) {
        value["explains"] = json{{"kind", "changes"},
                                 {"projectDirectory", metadata.explains->project_directory},
                                 {"changesKey", metadata.explains->changes_key}};
    }
    return value;
}

Result<std::string> metadata_text(const DocumentMetadata& metadata) {
    try {
        // `dump` throws on text that is not valid UTF-8, for example in a title; the catch turns
        // that into an error result.
        return metadata_json(metadata).dump(2);
    } catch (const std::exception& e) {
        return Err(AppError::serialization_error(e.what()));
    }
}

// Binary mode keeps the bytes as they are on disk. Nothing is parsed here, so a file with broken
// content still returns its text, and read_metadata is the one to refuse it.
std::optional<std::string> read_metadata_file(const std::filesystem::path& folder) {
    std::ifstream in(folder / worker_core::saved::publication::kMetadataFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Tests `in` and not `text`: inserting an empty buffer sets the fail bit on `text`, yet an
    // empty file is a successful read that returns an empty string.
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

Result<DocumentMetadata> read_metadata(std::string_view text) { return pj::read_text(text, read_metadata_value); }

} // namespace tovalo::services::agent_tools::html_document::storage
