#include "services/agent_tools/html_document/worker/instructions.hpp"

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

constexpr std::string_view kHtmlDocumentRules = R"text(# HTML document rules
)text";

} // namespace

std::string_view html_document_rules() { return kHtmlDocumentRules; }

} // namespace tovalo::services::agent_tools::html_document::worker
