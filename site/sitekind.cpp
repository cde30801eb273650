/*
 * Translates each kind of content to its words in metadata, addresses and headings, and back. The
 * forward functions hold the words; the reverse ones try every kind in AllKinds against them, so
 * each pair stays in step by itself. Reverse lookups are exact and case-sensitive.
 */
#include "sitekind.h"

namespace KelvaraSite
{

std::string TypeWord(Kind kind)
{
    // Without a default label, compilers can warn when a new kind is not handled. Mesh leaves the
    // switch for the final return.
    switch (kind) {
    case Kind::Stamp:
        return "stamp";
    case Kind::Stencil:
        return "stencil";
    case Kind::Mesh:
        break;
    }
    return "mesh";
}

std::optional<Kind> KindFromTypeWord(const std::string &word)
{
    for (Kind kind : AllKinds)
        if (TypeWord(kind) == word)
            return kind;
    return std::nullopt;
}

std::string SectionPath(Kind kind)
{
    switch (kind) {
    case Kind::Stamp:
        return "stamps";
    case Kind::Stencil:
        return "stencils";
    case Kind::Mesh:
        break;
    }
    return "basem";
}

std::optional<Kind> KindFromSectionPath(const std::string &section)
{
    for (Kind kind : AllKinds)
        if (SectionPath(kind) == section)
            return kind;
    return std::nullopt;
}

std::string DownloadFolder(Kind kind)
{
    // Only meshes differ: their section is "basem" but their download folder is "meshes".
    return kind == Kind::Mesh ? "meshes" : SectionPath(kind);
}

std::optional<Kind> KindFromDownloadFolder(const std::string &folder)
{
    // A new kind must also be in AllKinds, or this loop will not find it.
    for (Kind kind : AllKinds)
        if (DownloadFolder(kind) == folder)
            return kind;
    return std::nullopt;
}

std::string SingularTitle(Kind kind)
{
    switch (kind) {
    case Kind::Stamp:
        return "Stamp";
    case Kind::Stencil:
        return "Stencil";
    case Kind::Mesh:
        break;
    }
    return "Base mesh";
}

std::string PluralTitle(Kind kind)
{
    switch (kind) {
    case Kind::Stamp:
        return "Stamps";
    case Kind::Stencil:
        return "Stencils";
    case Kind::Mesh:
        break;
    }
    return "Base meshes";
}

} // namespace KelvaraSite
