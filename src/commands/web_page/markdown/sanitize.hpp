// Tidying of the Markdown shown in a link preview, whichever way it was made.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::commands::web_page::markdown::sanitize {

// Images with data: or javascript: targets removed, trailing white space cut,
// runs of blank lines kept to two, the whole trimmed.
std::string cleaned_readable_markdown(std::string_view markdown);

} // namespace tovalo::commands::web_page::markdown::sanitize
