/*
 * Builds, as HTML strings, the pages the community window shows without help from the site: the
 * one seen while the first load runs, and those that explain a failed load. Each public function
 * prepares two pieces of markup, a heading area and a content cell, and page() sets them into one
 * shared frame with the style sheet inline, so nothing has to be fetched to draw them. No state is
 * kept between calls; the home address is asked of Community each time. Escaping is the job of the
 * functions that take in an address, since the helpers insert what they get unchanged.
 */
#include "localpages.h"

#include "core/community.h"

#include <QUrl>

namespace Hivora::LocalPages
{

namespace
{

// The list bullets and a link inside an item's heading would otherwise be painted in the
// engine's default black and blue, unreadable on the black page.
const char StyleSheet[] = R"(<style type="text/css">
body { border: 0; margin: 0; background: #000; }
body, h1, h3, p, a, li, td { font-family: "Lucida Grande", Lucida, Verdana, sans-serif; }
.section_head h3 { color: #fff; font-size: 20px; padding: 20px 0 0 28px; margin: 0; }
.section_head p { color: #bcc4c8; font-size: 11px; padding: 0 0 0 28px; margin: 0; }
.section_head a { color: #fff; font-size: 11px; line-height: 15px; text-decoration: none;
                  border-bottom: 1px solid #fff; padding-bottom: 2px; }
.section_head a:hover { border-bottom: none; }
.content_table { width: 95%; padding: 20px 0 0 30px; }
.content_table h1 { font-size: 15px; color: #78d2fa; margin-bottom: 0; }
.content_table h3 { font-size: 13px; color: #fff; margin-bottom: 0; }
.content_table p { font-size: 11px; line-height: 16px; color: #98a1a6; margin-top: 0; }
.content_table p a { font-size: 11px; line-height: 16px; color: #98a1a6; text-decoration: underline; }
.content_table a:hover { text-decoration: none; }
.content_table h3 a { color: inherit; text-decoration: underline; }
.content_table li { color: #fff; }
</style>)";

// The trademark sign as a character reference, so no code page can mangle it.
const char Trademark[] = "&#8482;";

// Only the error page names its content block.
QString page(const QString &headArea, const QString &cell, bool namedContent)
{
    // Both arguments go in as markup, so a caller must escape any outside text first. The class
    // names here are the ones the style sheet selects on; renaming one side alone loses the
    // colours. The space ending each div literal separates the tag or its id from the style
    // attribute that follows.
    return QLatin1String("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">") +
           QLatin1String(StyleSheet) + QLatin1String("</head><body>") +
           QLatin1String("<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr>") +
           QLatin1String("<td width=\"50%\" class=\"section_head\">") + headArea + QLatin1String("</td>") +
           QLatin1String("<td align=\"right\">&nbsp;</td></tr></table>") +
           QLatin1String(namedContent ? "<div id=\"content\" " : "<div ") +
           QLatin1String("style=\"width: 100%; overflow: auto;\">") +
           QLatin1String("<table class=\"content_table\"><tr><td>") + cell +
           QLatin1String("</td></tr></table></div></body></html>");
}

// One list entry, styled like the entries written out by hand in the pages. The text is markup
// too, which lets callers pass character references and already escaped addresses.
QString item(const QString &text)
{
    return QLatin1String("<li><h3>") + text + QLatin1String("</h3></li>");
}

} // namespace

QString PlaceholderPage()
{
    return page(QStringLiteral("<h3>Vantrel Kelvara Community</h3>"),
                QStringLiteral("<h1>Connecting to the Kelvara Community...</h1>"), false);
}

// The page for a failure with no address to go back to: its "try again" link leads to the
// community home page, as "Homepage" does.
QString ErrorPage()
{
    // The host name comes from a setting: keep it from writing markup.
    const QString home = Community::HomeUrl().toHtmlEscaped();
    const QString tm = QLatin1String(Trademark);
    return page(QLatin1String("<h3>Vantrel Kelvara") + tm + QLatin1String(" Community</h3>") +
                    QLatin1String("<p><a href=\"") + home + QLatin1String("\">Homepage</a></p>"),
                QLatin1String("<h1>Kelvara cannot connect to the Vantrel Kelvara") + tm +
                    QLatin1String(" Community</h1>") + QLatin1String("<ul>") +
                    QLatin1String("<li><h3>Please check that your computer is connected to the Internet.</h3></li>") +
                    QLatin1String("<li><h3>If you are using a proxy server, check your proxy settings under ") +
                    QLatin1String("Window &gt; Preferences &gt; Kelvara Community.</h3></li>") +
                    QLatin1String("<li><h3>Click here to <a href=\"") + home +
                    QLatin1String("\">try again.</a></h3></li>") + QLatin1String("</ul>"),
                true);
}

// Names the failed address and gives advice that fits the cause. The "try again" link repeats the
// failed load when that was a web address, and otherwise goes to the home page.
QString ErrorPage(LoadFailure failure, const QUrl &failed)
{
    if (failure == LoadFailure::SiteAnswered)
        return ErrorPage();
    const QString home = Community::HomeUrl().toHtmlEscaped();
    // QUrl keeps schemes in lower case, so plain comparisons are enough. An empty or data address
    // has neither scheme and falls back to the home page, both in the link and in the text.
    const bool web = failed.scheme() == QLatin1String("http") || failed.scheme() == QLatin1String("https");
    // The address comes from the engine, and may come from a page: it is only ever a web
    // address here, and text.
    const QString retry = web ? failed.toString(QUrl::FullyEncoded).toHtmlEscaped() : home;
    // The readable form, for the text only: it leaves out a password and shows "/a%20b" as "/a b",
    // while the link keeps the encoded form. The fallback calls HomeUrl() again because home is
    // already escaped, and a second pass would show its character references as text.
    const QString address = (web ? failed.toDisplayString() : Community::HomeUrl()).toHtmlEscaped();
    // Already markup: escaping it again would show the references instead of the arrows.
    const QString preferences = QStringLiteral("Window &gt; Preferences &gt; Kelvara Community");
    QString cause;
    QString checks;
    switch (failure) {
    // SiteAnswered has returned above; its label keeps the switch complete without a default, so
    // compilers that check enum switches can point out a new value that has no text here.
    case LoadFailure::SiteAnswered:
    case LoadFailure::SiteUnreachable:
        cause = QLatin1String("The site at ") + address + QLatin1String(" could not be reached.");
        checks = item(QStringLiteral("Please check that your computer is connected to the Internet.")) +
                 item(QStringLiteral("The community site may be down for a moment: try again in a little while."));
        break;
    case LoadFailure::ProxyFailure:
        cause = QLatin1String("The proxy server could not be reached, or it broke off the connection to ") + address +
                QLatin1String(".");
        checks = item(QLatin1String("Check the proxy server's type, host and port under ") + preferences +
                      QLatin1String(".")) +
                 item(QStringLiteral("Check that the proxy server is running and lets this computer connect."));
        break;
    case LoadFailure::SecureConnectionFailure:
        cause = QLatin1String("A secure connection to ") + address +
                QLatin1String(" could not be set up: the site's certificate is not trusted, or the connection "
                              "was refused.");
        checks = item(QStringLiteral("Check that your computer's date and time are right.")) +
                 item(QStringLiteral("If a security program or a proxy server checks secure connections, check its "
                                     "settings."));
        break;
    }
    const QString tm = QLatin1String(Trademark);
    return page(QLatin1String("<h3>Vantrel Kelvara") + tm + QLatin1String(" Community</h3>") +
                    QLatin1String("<p><a href=\"") + home + QLatin1String("\">Homepage</a></p>"),
                QLatin1String("<h1>Kelvara cannot connect to the Vantrel Kelvara") + tm +
                    QLatin1String(" Community</h1>") + QLatin1String("<p>") + cause + QLatin1String("</p>") +
                    QLatin1String("<ul>") + checks + QLatin1String("<li><h3>Click here to <a href=\"") + retry +
                    QLatin1String("\">try again.</a></h3></li>") + QLatin1String("</ul>"),
                true);
}

} // namespace Hivora::LocalPages
