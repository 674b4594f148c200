/*
 * Probes the disk for the parts of the bridge's installation and gathers the results into one JSON
 * document, then turns such a document into short sentences. Each probe writes what it meets,
 * errors included, into its own record, and browser_bridge_diagnostics puts the records together.
 * The findings are drawn from the document alone, without a second look at the disk, so a caller
 * can build it once and both show and summarise it. No state is kept between calls.
 */
#include "services/browser/diagnostics/diagnostics.hpp"

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/paths.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace tovalo::services::browser::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The error_code overload makes a path that cannot be examined count as false instead of throwing.
// Links are followed: a link to a regular file counts, a directory does not.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Looser than names_regular_file: a directory counts too. A link whose target is gone does not,
// because exists() follows links.
bool anything_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// An empty file gives empty text, not nullopt. Text that is not UTF-8 counts as unreadable, so
// manifest_record never hands it to the JSON parser.
std::optional<std::string> read_utf8(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !platform::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The record grows with how far the reading gets. An unreadable file stops at "readable": false;
// broken JSON adds "validJson": false and "error"; a parsed file has the host and origin keys
// instead of "error".
json manifest_record(const fs::path& path) {
    json record{{"path", path.string()}, {"exists", anything_at(path)}};
    const auto text = read_utf8(path);
    record["readable"] = text.has_value();
    if (!text) return record;
    auto parsed = platform::json::parse(*text);
    record["validJson"] = parsed.has_value();
    if (!parsed) {
        record["error"] = parsed.error().detail();
        return record;
    }
    // contains() comes first because operator[] on a mutable object would insert a missing key.
    // The pointer leads into `parsed` and is good only while that lives.
    const json* host = parsed->is_object() && parsed->contains("path") ? &(*parsed)["path"] : nullptr;
    if (host && host->is_string()) {
        record["hostPath"] = *host;
        record["hostPathExists"] = names_regular_file(fs::path(host->get<std::string>()));
    } else {
        // Every parsed manifest gets both host keys, so {"path": 5} reads as a null host path that
        // does not exist.
        record["hostPath"] = nullptr;
        record["hostPathExists"] = false;
    }
    const bool has_origins = parsed->is_object() && parsed->contains("allowed_origins");
    // Copied as found, whatever its type; only a missing key becomes an empty array.
    record["allowedOrigins"] = has_origins ? (*parsed)["allowed_origins"] : json::array();
    return record;
}

// "ok" says that a path was resolved; whether a regular file stands there is told apart from it,
// in "exists".
json host_record() {
    auto host = bridge::resolve_browser_native_host_binary_path();
    if (!host) return json{{"ok", false}, {"error", host.error().to_string()}};
    return json{{"ok", true}, {"path", host->string()}, {"exists", names_regular_file(*host)}};
}

json secret_record() {
    // The path alone: the diagnostics must not create the secret.
    const fs::path path = *bridge::browser_bridge_secret_path();
    // Two answers, because a directory at this path gives "exists": true with "isFile": false.
    return json{{"path", path.string()}, {"exists", anything_at(path)}, {"isFile", names_regular_file(path)}};
}

// True only for a value that is present and is the boolean false. A missing key or parent, null or
// 0 gives false, so a document without the record causes no finding.
bool is_false_at(const json& document, const char* pointer) {
    const json::json_pointer ptr(pointer);
    return document.contains(ptr) && document.at(ptr) == json(false);
}

} // namespace

json browser_bridge_diagnostics() {
    const std::vector<std::string> origins = bridge::allowed_chrome_extension_origins();
    // Started as an array so that an empty list is written as [] and not as null.
    json candidates = json::array();
    for (const auto& path : bridge::native_host_binary_candidates())
        candidates.push_back(json{{"path", path.string()}, {"exists", names_regular_file(path)}});
    json manifests = json::array();
    for (const auto& path : bridge::native_host_manifest_paths()) manifests.push_back(manifest_record(path));
    return json{
        {"allowedExtensionIds", bridge::chrome_extension_ids_from_origins(origins)},
        {"allowedOrigins", origins},
        {"chromeProfiles",
         {{"supported", false}, {"reason", "Chrome profile probing is currently only implemented for Windows diagnostics."}}},
        {"hostBinaryCandidates", std::move(candidates)},
        {"ipcEndpoint", bridge::describe_ipc_endpoint()},
        {"nativeHostInstallTargets", bridge::native_host_install_targets()},
        {"nativeHostName", bridge::kNativeHostName},
        {"nativeMessaging", {{"platform", "linux"}, {"manifests", std::move(manifests)}}},
        {"resolvedHostBinary", host_record()},
        {"secretPath", secret_record()},
    };
}

std::vector<std::string> diagnostic_findings(const json& diagnostics) {
    std::vector<std::string> findings;
    const json::json_pointer ok("/resolvedHostBinary/ok");
    // The reverse of is_false_at: a missing "ok" counts as a failure here.
    if (!diagnostics.contains(ok) || diagnostics.at(ok) != json(true))
        findings.emplace_back("The browser bridge host binary could not be resolved.");
    // A document of this platform lists "manifests" and has no expected-manifest
    // record; documents that carry one are judged by it.
    if (is_false_at(diagnostics, "/nativeMessaging/expectedManifest/exists"))
        findings.emplace_back("The Chrome native messaging manifest is missing.");
    if (is_false_at(diagnostics, "/nativeMessaging/expectedManifest/hostPathExists"))
        findings.emplace_back("The native messaging manifest points to a host path that does not exist.");
    // Added only when nothing else was found. A caller may still append sentences of its own after
    // it, as the inactive bridge status does.
    if (findings.empty()) findings.emplace_back("Desktop browser bridge installation checks passed.");
    return findings;
}

// {"A.", "B."} becomes "A. B."; an empty list gives empty text.
std::string join_findings(const std::vector<std::string>& findings) {
    std::string out;
    for (const auto& finding : findings) {
        if (!out.empty()) out.push_back(' ');
        out += finding;
    }
    return out;
}

std::string browser_bridge_diagnostic_summary(const json& diagnostics) {
    return join_findings(diagnostic_findings(diagnostics));
}

} // namespace tovalo::services::browser::diagnostics
