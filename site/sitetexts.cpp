/*
 * Holds the fixed texts of the community sections as three tables built into the program. Each
 * function creates its table on the first call and returns a reference to that same table from
 * then on. The language makes this first creation happen once even when several threads call
 * together, and the tables are const afterwards, so readers need no lock.
 */
#include "sitetexts.h"

namespace KelvaraSite
{

// The reference stays valid for the rest of the program's normal run, so callers can keep pointers
// to single tutorials.
const std::vector<Tutorial> &Tutorials()
{
    // Values follow the field order of Tutorial: slug, title, author, summary, then the list of
    // paragraphs. The first four are all strings, so swapping two of them would still compile.
    // Neighbouring literals without a comma join into one paragraph, which is why the first part
    // ends in a blank.
    static const std::vector<Tutorial> tutorials = {
        {"first-steps",
         "First steps: from sphere to bust",
         "kelvara.team",
         "Block out a head from the Sculpting Sphere in twenty minutes.",
         {"Start from the Sculpting Sphere base mesh: it has no poles, so the detail you add stays even all over.",
          "Rough in the big forms with a large, soft brush first; leave the small things for later levels.",
          "When the silhouette reads from every side, subdivide once and begin with the features."}},
        {"stamps-101",
         "Stamps 101: detail without the grind",
         "mira.sculpts",
         "How grey-scale stamps push and pull the surface, and how to drag them.",
         {"A stamp is a height map: white raises the surface, black leaves it where it is.",
          "Drag the Cracked Earth stamp at a low strength and build it up; repeated passes look more natural than one "
          "deep press."}},
        {"stencils-and-tiles",
         "Stencils that tile",
         "tessellate",
         "Lay a seamless stencil over a whole surface and paint through it.",
         {"Stencils repeat, so their edges must meet. All stencils of the community tile in both directions.",
          "Scale the stencil on screen before you paint; its pattern should be a little smaller than you think."}},
        {"sharing-your-work",
         "Sharing your work with the community",
         "kelvara.team",
         "Upload stamps, stencils and base meshes straight from Kelvara.",
         {"Choose File > Upload to Community and pick what you want to share; you need to be logged in to the "
          "community first.",
          "A base mesh goes up with a preview image, which becomes its thumbnail on the site."}},
    };
    return tutorials;
}

// Threads of all boards share one list in a fixed order; a board's own threads have to be picked
// out by the board field.
const std::vector<ForumThread> &ForumThreads()
{
    // The order is board, slug, title, author, replies, text. A board can occur more than once, as
    // "techniques" does, while the slugs here all differ.
    static const std::vector<ForumThread> threads = {
        {"announcements", "community-rules", "Community rules", "kelvara.team", 0,
         "Be kind, credit the work you build on, and share only what you made yourself."},
        {"general", "welcome", "Welcome! Introduce yourself", "kelvara.team", 214,
         "Tell us what you sculpt and what brought you to Kelvara."},
        {"techniques", "clean-topology-for-base-meshes", "Clean topology for base meshes?", "okoye", 37,
         "How do you keep an even density when you build a base mesh by hand?"},
        {"techniques", "stamp-strength", "Stamps look too sharp", "pebble", 12,
         "My cracks look cut rather than eroded. Which strength do you use?"},
    };
    return threads;
}

const std::vector<Turntable> &Turntables()
{
    // The order is slug, title, artist, text. A missing comma between two strings would join them
    // silently and shift the later fields.
    static const std::vector<Turntable> turntables = {
        {"bronze-owl", "Bronze owl", "forgehand", "Hammered Metal stamp on every feather, then a patina."},
        {"river-troll", "River troll", "mira.sculpts",
         "Cracked Earth and Tree Bark on the skin, sculpted from the "
         "Boulder mesh."},
        {"chain-knight", "Chain knight", "tessellate", "The Chain Mail stencil over a full suit of armour."},
    };
    return turntables;
}

} // namespace KelvaraSite
