#pragma once

// The written part of the community: tutorials, forum threads and showcase turntables.
// These live in sections that the host's community window hands to the desktop browser.

#include <string>
#include <vector>

namespace KelvaraSite
{

struct Tutorial {
    std::string slug;
    std::string title;
    std::string author;
    std::string summary;
    std::vector<std::string> paragraphs;
};

struct ForumThread {
    std::string board; // "general", "techniques", "announcements"
    std::string slug;
    std::string title;
    std::string author;
    int replies;
    std::string text;
};

struct Turntable {
    std::string slug;
    std::string title;
    std::string artist;
    std::string text;
};

const std::vector<Tutorial> &Tutorials();
const std::vector<ForumThread> &ForumThreads();
const std::vector<Turntable> &Turntables();

} // namespace KelvaraSite
