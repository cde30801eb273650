#pragma once

// The site's page frame (header, navigation, footer), its style sheet and the escaping every
// echoed text goes through.

#include <optional>
#include <string>

namespace KelvaraSite::Html
{

// Text for element content and quoted attribute values.
std::string Escape(const std::string &text);
// A query-parameter value.
std::string UrlEncode(const std::string &text);

struct Frame {
    std::string title;
    std::string active; // "home", "tutorials", "basem", "stamps", "stencils", "login", ""
    std::optional<std::string> user;
    std::string here; // the page's own path and query, for the log-in link to come back to
};

std::string Page(const Frame &frame, const std::string &body);
std::string StyleSheet();

} // namespace KelvaraSite::Html
