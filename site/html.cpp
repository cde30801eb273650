/*
 * Turns text into HTML: the frame around a page, the style sheet it links to and two encoders.
 * Page writes head, navigation and account area from a Frame, then places the caller's body
 * between header and footer. Escape prepares text for elements and quoted attributes, UrlEncode
 * for a query value, and the log-in link passes through both in turn. The functions keep no state
 * and return new strings. Page and StyleSheet are tied by class names, so a class renamed in one
 * must be renamed in the other.
 */
#include "html.h"

#include <cstdio>

namespace KelvaraSite::Html
{

// Works byte by byte, which leaves UTF-8 whole: the bytes of a multi-byte character are 0x80 or
// above and match no case. Text that is already escaped gets escaped again, so each text must pass
// through exactly once.
std::string Escape(const std::string &text)
{
    std::string out;
    // Only a lower bound, as a double quote alone grows from one byte to six; the string still
    // grows when needed.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // Needed for attributes in single quotes, as the case above is for those in double quotes.
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Percent-encodes all but the unreserved URL characters and the slash, so a space gives %20. A
// path with a query such as /hivora/stamps?show_upload_box=1 becomes
// /hivora/stamps%3Fshow_upload_box%3D1 and so stays one parameter value.
std::string UrlEncode(const std::string &text)
{
    std::string out;
    // Unsigned matters: where char is signed, the byte 0xC3 would reach the format as a negative
    // int and print as FFFFFFC3 instead of C3.
    for (unsigned char c : text) {
        // Plain ranges rather than isalnum, whose answer depends on the locale.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += char(c);
        } else {
            // Room for the percent sign, two hex digits and the closing zero; one byte needs no
            // more.
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

namespace
{
// Puts href and label in unescaped, so callers must pass literals or text already fit for HTML.
std::string navLink(const Frame &frame, const char *key, const char *href, const char *label)
{
    // Compares contents, not pointers, since active is a std::string. A value that matches no key,
    // such as "login" or an empty one, leaves the whole navigation unmarked.
    return std::string("<a href=\"") + href + "\"" + (frame.active == key ? " class=\"active\"" : "") + ">" + label +
           "</a>";
}
} // namespace

// The body goes in as it is: whoever builds it must have run echoed text through Escape. The
// title, user and here of the Frame are escaped in this function, so callers must hand them over
// raw.
std::string Page(const Frame &frame, const std::string &body)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    // An empty title gives the bare site name without the separating dot.
    page += Escape(frame.title.empty() ? std::string("Kelvara Community") : frame.title + " \u00b7 Kelvara Community");
    page += "</title>\n<link rel=\"stylesheet\" href=\"/css/site.css\">\n</head>\n<body>\n";
    page += "<header class=\"top\"><a class=\"logo\" href=\"/hivora\"><span class=\"mark\"></span>Kelvara "
            "<b>Community</b></a>\n<nav>";
    // These keys are what Frame::active is matched against; a new section needs its key here and
    // in the page that sets it.
    page += navLink(frame, "home", "/hivora", "Home");
    page += navLink(frame, "tutorials", "/hivora/tutorials_latest", "Tutorials");
    page += navLink(frame, "basem", "/hivora/basem", "Base meshes");
    page += navLink(frame, "stamps", "/hivora/stamps", "Stamps");
    page += navLink(frame, "stencils", "/hivora/stencils", "Stencils");
    // Written without navLink, as these two have no key and are not marked active.
    page += "<a href=\"/forum/\">Forum</a><a href=\"/showcase/turntable/\">Showcase</a></nav>\n<div class=\"account\">";
    // Tests whether a user is set, not whether the name has text: an optional holding an empty
    // string still counts as signed in.
    if (frame.user) {
        // A long name is cut short in the header; the whole of it shows on hovering.
        page += "<span class=\"who\" title=\"" + Escape(*frame.user) + "\">Signed in as <b>" + Escape(*frame.user) +
                "</b></span> <a class=\"button ghost\" href=\"/hivora/logout\">Log out</a>";
    } else {
        // UrlEncode comes first to keep the query of here inside the next parameter, and its
        // output holds no character that Escape would change. In the other order the entities
        // would be encoded as part of the address.
        page += "<a class=\"button\" href=\"/hivora/login?next=" + Escape(UrlEncode(frame.here)) + "\">Log in</a>";
    }
    page += "</div></header>\n<main>\n" + body + "\n</main>\n";
    page += "<footer><div>Kelvara and the Kelvara Community are made by Vantrel. "
            "<a href=\"http://example.org/\">Vantrel's web site</a> \u00b7 "
            "<a href=\"/forum/announcements/community-rules\">Community rules</a> \u00b7 "
            "<a href=\"/test/navigation\">Link test page</a></div></footer>\n</body>\n</html>\n";
    return page;
}

// The raw string runs to the first )css" so lone quotes and parentheses need no escaping. Some
// sizes depend on each other: box-sizing counts borders in, so a card of 188 pixels with a 1-pixel
// border leaves 186 for its picture. At full width main has 1080 less 56 of padding, and the
// negative margins of the cards row add 16, giving 1040: room for five cards of 188 plus 16 of
// margin. In the tick's data address %23 stands for the hash sign, which would otherwise start a
// fragment.
std::string StyleSheet()
{
    // Plain CSS that the embedded engine of the host renders: flex boxes, no variables or grids.
    return R"css(* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; }
body { background: #15171c; color: #e7e4dd; font: 15px/1.55 "DejaVu Sans", "Segoe UI", Helvetica, Arial, sans-serif; }
a { color: #f29b38; text-decoration: none; }
a:hover { text-decoration: underline; }
/* A narrow window (a scale of 2 halves the room) wraps the navigation onto more lines rather than
   scrolling the page sideways: the account stays in sight at the right. */
header.top { display: flex; flex-wrap: wrap; align-items: center; min-height: 58px; padding: 0 20px;
  background: #0e1014; border-bottom: 1px solid #2a2f39; white-space: nowrap; }
.logo { flex: none; color: #f3f1ec; font-size: 18px; margin-right: 16px; }
.logo b { color: #f29b38; font-weight: bold; }
.logo:hover { text-decoration: none; }
.mark { display: inline-block; width: 18px; height: 18px; margin-right: 9px; vertical-align: -3px;
  border-radius: 50%; background: #f29b38; box-shadow: inset -5px -4px 0 #b8651b; }
nav { display: flex; flex-wrap: wrap; flex: 1 1 auto; min-width: 0; }
nav a { color: #b6bcc8; padding: 18px 8px 16px; font-size: 14px; border-bottom: 2px solid transparent; }
nav a:hover { color: #f3f1ec; text-decoration: none; }
nav a.active { color: #f3f1ec; border-bottom-color: #f29b38; }
/* The community window is 1100 pixels wide: the account keeps to the right of the navigation
   on one line, the label over the name, a long name cut short rather than pushing "Log out"
   out of sight. */
.account { display: flex; align-items: center; flex: 0 1 auto; min-width: 0; margin-left: auto; padding-left: 12px;
  color: #9aa1ad; }
.who { display: block; min-width: 0; overflow: hidden; margin-right: 10px; font-size: 11px; line-height: 1.3;
  text-align: right; }
.who b { display: block; max-width: 140px; overflow: hidden; text-overflow: ellipsis; font-size: 13px;
  color: #e7e4dd; }
.account .button { flex: none; padding: 6px 12px; font-size: 13px; }
.button { display: inline-block; padding: 7px 16px; border-radius: 4px; background: #f29b38; color: #1a1308;
  font-weight: bold; border: 1px solid #f29b38; cursor: pointer; font-size: 14px; }
.button:hover { background: #ffb25a; text-decoration: none; }
.button.ghost { background: transparent; color: #f29b38; }
main { max-width: 1080px; margin: 0 auto; padding: 28px 28px 40px; }
h1 { font-size: 28px; margin: 0 0 6px; font-weight: normal; color: #f3f1ec; }
h2 { font-size: 19px; margin: 34px 0 14px; font-weight: normal; color: #f3f1ec; border-bottom: 1px solid #2a2f39;
  padding-bottom: 6px; }
h2 a.more { float: right; font-size: 14px; }
.lead { color: #9aa1ad; margin: 0 0 18px; }
.hero { display: flex; align-items: center; padding: 34px 36px; border-radius: 8px;
  background: #1f232c; background-image: linear-gradient(120deg, #1c2029 0%, #2a2f3b 60%, #3a2d1e 100%);
  border: 1px solid #2d323d; }
.hero .text { flex: 1; }
.hero h1 { font-size: 34px; }
.hero img { width: 180px; height: 180px; border-radius: 8px; margin-left: 24px; }
.cards { display: flex; flex-wrap: wrap; margin: 0 -8px; }
.card { width: 188px; margin: 0 8px 16px; background: #1e2128; border: 1px solid #2a2f39; border-radius: 6px;
  overflow: hidden; }
.card:hover { border-color: #f29b38; }
.card img { display: block; width: 186px; height: 186px; background: #101216; }
.card .body { padding: 9px 11px 11px; }
.card .title { color: #f3f1ec; display: block; font-weight: bold; }
.card .meta { display: block; color: #8a919d; font-size: 13px; }
.card .download { display: block; font-size: 13px; }
.badge { display: inline-block; font-size: 11px; padding: 1px 6px; border-radius: 3px; background: #33405a;
  color: #cfd8ea; margin-left: 4px; vertical-align: 1px; }
.uploadbox { border: 1px dashed #f29b38; background: #241d14; border-radius: 6px; padding: 16px 20px; margin: 0 0 22px; }
.uploadbox h3 { margin: 0 0 6px; color: #ffc37e; font-size: 17px; font-weight: normal; }
.uploadbox p { margin: 4px 0; color: #d9cdb9; }
.uploadbox kbd { background: #3a2f20; border-radius: 3px; padding: 1px 5px; font-family: inherit; color: #fff; }
ul.list { list-style: none; padding: 0; margin: 0; }
ul.list li { padding: 11px 14px; background: #1e2128; border: 1px solid #2a2f39; border-radius: 5px; margin-bottom: 8px; }
ul.list li .meta { color: #8a919d; font-size: 13px; display: block; }
.item { display: flex; }
.item .picture img { width: 420px; height: 420px; border-radius: 6px; border: 1px solid #2a2f39; background: #101216; }
.item .about { flex: 1; margin-left: 30px; }
.item dl { margin: 18px 0; }
.item dt { color: #8a919d; font-size: 13px; }
.item dd { margin: 0 0 9px; }
.form { max-width: 380px; background: #1e2128; border: 1px solid #2a2f39; border-radius: 6px; padding: 22px 24px; }
.form label { display: block; color: #b6bcc8; margin: 10px 0 4px; }
.form input[type=text], .form input[type=password] { width: 100%; padding: 8px 10px; font-size: 15px; color: #f3f1ec;
  background: #121419; border: 1px solid #363c48; border-radius: 4px; }
.form .check { margin: 14px 0 18px; color: #b6bcc8; }
/* Drawn by the page, not the engine's native look: that follows the host's dark palette and
   leaves an unticked box all but invisible here. */
input[type=checkbox] { -webkit-appearance: none; width: 16px; height: 16px; margin: 0 6px 0 0; vertical-align: -3px;
  border: 2px solid #9aa1ad; border-radius: 3px; background-color: #121419; cursor: pointer; }
input[type=checkbox]:checked { border-color: #f29b38; background-color: #f29b38;
  background-image: url("data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 12 12'><path d='M2 6.5l2.5 2.5 5.5-6' fill='none' stroke='%231a1308' stroke-width='2'/></svg>");
  background-position: center; background-repeat: no-repeat; background-size: 12px 12px; }
input[type=checkbox]:focus { outline: none; border-color: #f3f1ec; }
.note { color: #8a919d; font-size: 13px; }
.error { color: #ff8a7a; background: #3a1f1c; border-radius: 4px; padding: 8px 12px; }
table.links { border-collapse: collapse; width: 100%; }
table.links td { padding: 8px 10px; border-bottom: 1px solid #2a2f39; vertical-align: top; }
table.links td.expect { color: #8a919d; }
iframe { border: 1px solid #2a2f39; width: 320px; height: 40px; background: #1e2128; }
footer { border-top: 1px solid #2a2f39; color: #7d8490; font-size: 13px; padding: 18px 28px 30px; text-align: center; }
)css";
}

} // namespace KelvaraSite::Html
