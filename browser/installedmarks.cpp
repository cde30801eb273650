#include "browser/installedmarks.h"

#include "browser/constants.h"
#include "browser/pagescript.h"
#include "browser/webpage.h"
#include "browser/webview.h"

#include "core/community.h"
#include "transfer/contentregistry.h"
#include "transfer/downloadmanager.h"
#include "transfer/fileworker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace Hivora
{

namespace
{
// The distinct addresses of the page's links, resolved against the page, the first ones up to
// the bound. An SVG link's href is no string, and names no archive.
QString CollectScript()
{
    return QStringLiteral("(function () {"
                          " var seen = {}, hrefs = [], links = document.querySelectorAll('a[href]');"
                          " for (var i = 0; i < links.length && hrefs.length < %1; ++i) {"
                          "  var href = links[i].href;"
                          "  if (typeof href !== 'string' || Object.prototype.hasOwnProperty.call(seen, href))"
                          "   continue;"
                          "  seen[href] = true;"
                          "  hrefs.push(href);"
                          " }"
                          " return hrefs;"
                          "})()")
        .arg(BrowserConstants::MarkedLinksPerPage);
}

// Takes the marks of an earlier pass away, then puts one after each link the table names:
// table.links holds [address, key of table.marks], table.marks [class, style, text].
QString MarkScript(const QJsonObject &table)
{
    QString json = QString::fromUtf8(QJsonDocument(table).toJson(QJsonDocument::Compact));
    // JSON allows these two in strings; older script engines end a line at them.
    json.replace(QChar(0x2028), QLatin1String("\\u2028")).replace(QChar(0x2029), QLatin1String("\\u2029"));
    return QStringLiteral("(function (table) {"
                          " var old = document.querySelectorAll('.%1, .%2');"
                          " for (var i = 0; i < old.length; ++i)"
                          "  old[i].parentNode.removeChild(old[i]);"
                          " var wanted = {};"
                          " for (var k = 0; k < table.links.length; ++k)"
                          "  wanted[table.links[k][0]] = table.links[k][1];"
                          " var placed = 0, links = document.querySelectorAll('a[href]');"
                          " for (var j = 0; j < links.length && placed < %3; ++j) {"
                          "  var link = links[j], href = link.href;"
                          "  if (typeof href !== 'string' || !link.parentNode ||"
                          "      !Object.prototype.hasOwnProperty.call(wanted, href))"
                          "   continue;"
                          "  var kind = table.marks[wanted[href]], mark = document.createElement('span');"
                          "  mark.className = kind[0];"
                          "  mark.setAttribute('style', kind[1]);"
                          "  mark.textContent = kind[2];"
                          "  link.parentNode.insertBefore(mark, link.nextSibling);"
                          "  ++placed;"
                          " }"
                          " return placed;"
                          "})(%4)")
        .arg(QLatin1String(BrowserConstants::InstalledMarkClass), QLatin1String(BrowserConstants::UpdateMarkClass))
        .arg(BrowserConstants::MarkedLinksPerPage)
        .arg(json);
}

QJsonArray MarkKind(const char *className, const char *colour, const QString &text)
{
    const QString style =
        QLatin1String(BrowserConstants::MarkStyle) + QLatin1String("background:") + QLatin1String(colour);
    return {QString(QLatin1String(className)), style, text};
}
} // namespace

InstalledMarks::InstalledMarks(WebView *view, QObject *parent) : QObject(parent), m_view(view), m_worker(new FileWorker)
{
    // A new document, the error page too; a link handed to the downloads leaves the page as it was.
    connect(m_view, &WebView::urlChanged, this, [this]() { m_pageLoaded = false; });
    connect(m_view, &WebView::loadFinished, this, &InstalledMarks::PageLoaded);
    connect(DownloadManager::Instance(), &DownloadManager::InstalledContentChanged, this, &InstalledMarks::Refresh);
}

InstalledMarks::~InstalledMarks() = default;

QString InstalledMarks::InstalledText()
{
    return tr("Installed");
}

QString InstalledMarks::UpdateText()
{
    return tr("Update available");
}

void InstalledMarks::Refresh()
{
    Read();
}

void InstalledMarks::PageLoaded(bool ok)
{
    if (ok)
        m_pageLoaded = true;
    if (!ShowsCommunityPage()) {
        emit MarksShown(m_view->url(), 0);
        return;
    }
    Read();
}

bool InstalledMarks::ShowsCommunityPage() const
{
    // WebKit's error page keeps the failed address, and ends the load as failed; WebEngine's
    // local pages have data addresses.
    return m_pageLoaded && Community::IsCommunityUrl(m_view->url());
}

void InstalledMarks::Read()
{
    // One read at a time; whatever asks meanwhile gets one more when it ends.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    // Both from the GUI thread: the environment and the settings are its.
    const QString path = ContentRegistry::DefaultPath();
    const QString host = Community::Host();
    m_worker->Run<Sources>(
        this,
        [path, host]() {
            Sources sources;
            if (path.isEmpty())
                return sources;
            ContentRegistry registry(path, host);
            registry.Load();
            for (const InstalledItem &item : registry.Items()) {
                for (const QString &source : item.sources)
                    sources.insert(source, item.updateAvailable);
            }
            return sources;
        },
        [this](Sources sources) {
            m_reading = false;
            m_sources = std::move(sources);
            if (m_readAgain) {
                m_readAgain = false;
                Read();
                return;
            }
            MarkPage();
        });
}

void InstalledMarks::MarkPage()
{
    if (!ShowsCommunityPage()) {
        emit MarksShown(m_view->url(), 0);
        return;
    }
    const QUrl page = m_view->url();
    QPointer<InstalledMarks> guard(this);
    RunPageScript(m_view->Page(), CollectScript(), [guard, page](const QVariant &hrefs) {
        if (guard && hrefs.isValid())
            guard->PlaceMarks(page, hrefs.toList());
    });
}

void InstalledMarks::PlaceMarks(const QUrl &page, const QVariantList &hrefs)
{
    // Gone on to another page meanwhile: that one's load marks it.
    if (m_view->url() != page)
        return;
    const QString host = Community::Host();
    const QString installed = QStringLiteral("installed");
    const QString update = QStringLiteral("update");
    QJsonArray links;
    for (const QVariant &value : hrefs) {
        const QString href = value.toString();
        const auto found = m_sources.constFind(ContentRegistry::KeptSource(href, host));
        if (found != m_sources.constEnd())
            links.append(QJsonArray{href, found.value() ? update : installed});
    }
    QJsonObject marks;
    marks.insert(installed, MarkKind(BrowserConstants::InstalledMarkClass, BrowserConstants::InstalledMarkColour,
                                     InstalledText()));
    marks.insert(update, MarkKind(BrowserConstants::UpdateMarkClass, BrowserConstants::UpdateMarkColour, UpdateText()));
    QJsonObject table;
    table.insert(QStringLiteral("links"), links);
    table.insert(QStringLiteral("marks"), marks);

    QPointer<InstalledMarks> guard(this);
    RunPageScript(m_view->Page(), MarkScript(table), [guard, page](const QVariant &placed) {
        if (guard && placed.isValid())
            emit guard->MarksShown(page, placed.toInt());
    });
}

} // namespace Hivora
