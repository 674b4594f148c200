// The subject of an explainer: the project directory of the session that asked
// for it, exactly as that session stores it. Keys are compared byte for byte;
// no path is normalised, so two spellings of one folder are two subjects.
#pragma once

#include <compare>
#include <string>

namespace tovalo::services::explainers {

struct SubjectKey {
    std::string project_directory;

    auto operator<=>(const SubjectKey&) const = default;
    bool operator==(const SubjectKey&) const = default;
};

} // namespace tovalo::services::explainers
