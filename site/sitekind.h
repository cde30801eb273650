#pragma once

// The three kinds of community content and the words the site uses for each.

#include <optional>
#include <string>

namespace KelvaraSite
{

enum class Kind { Stamp, Stencil, Mesh };

inline constexpr Kind AllKinds[] = {Kind::Stamp, Kind::Stencil, Kind::Mesh};

// "stamp", "stencil", "mesh": the metadata type and the upload address's query word.
std::string TypeWord(Kind kind);
std::optional<Kind> KindFromTypeWord(const std::string &word);
// The section page under /hivora: "stamps", "stencils", "basem".
std::string SectionPath(Kind kind);
std::optional<Kind> KindFromSectionPath(const std::string &section);
// The folder under /downloads: "stamps", "stencils", "meshes".
std::string DownloadFolder(Kind kind);
std::optional<Kind> KindFromDownloadFolder(const std::string &folder);
std::string SingularTitle(Kind kind); // "Stamp", "Stencil", "Base mesh"
std::string PluralTitle(Kind kind);   // "Stamps", "Stencils", "Base meshes"

} // namespace KelvaraSite
