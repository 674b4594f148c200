// A snapshot of the bridge's installation on disk (host program, secret,
// manifest, origins, endpoint) and the short findings drawn from it, shown in
// the bridge status and in the message of a browser command that timed out.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace tovalo::services::browser::diagnostics {

// Never fails: every problem met is recorded in the document. Reading it
// repairs the bridge runtime folder (through the endpoint) but never creates
// the secret.
nlohmann::json browser_bridge_diagnostics();

// Never empty.
std::vector<std::string> diagnostic_findings(const nlohmann::json& diagnostics);

// Findings joined with one space.
std::string join_findings(const std::vector<std::string>& findings);
std::string browser_bridge_diagnostic_summary(const nlohmann::json& diagnostics);

} // namespace tovalo::services::browser::diagnostics
