// The reporter through which the HTML document worker hands every progress
// report of one explainer job to the explainer registry. It names the job's
// subject and the run id of this one run of the job: a report of a run that
// was cancelled or replaced is dropped.
#pragma once

#include "services/explainers/subject_key.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::contracts {
struct ChatHtmlDocumentProgress;
}

namespace tovalo::services::explainers {

struct ExplainerProgress {
    SubjectKey key;
    std::string run_id;
    std::shared_ptr<platform::shell::AppHandle> app;

    // Stamps the report with the current time, stores it as the running job's
    // latest progress and announces the change to the job's sessions. A report
    // for a job that no longer runs under this run id changes nothing. Never
    // fails; never waits.
    void publish(chat::contracts::ChatHtmlDocumentProgress progress) const;
};

} // namespace tovalo::services::explainers
