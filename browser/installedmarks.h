#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <memory>

namespace Hivora
{

class FileWorker;
class WebView;

// The community window's marks on links to archives already installed: "Installed", or
// "Update available" when the last check found one, in a small inline element after each such
// link of a community page. A link is an item's when its address, resolved against the page,
// is one of the item's sources in the form the registry keeps. The registry is read on a
// worker at each community page load (the Installed Content window and the update check write
// it without telling the window) and after each installation, which marks the shown page
// again. Per page the GUI thread runs two scripts: one collects the links' addresses, one
// places the marks.
class InstalledMarks : public QObject
{
    Q_OBJECT
public:
    // Follows the view's loads; the view outlives this object (the window deletes it first).
    explicit InstalledMarks(WebView *view, QObject *parent = nullptr);
    ~InstalledMarks() override;

    static QString InstalledText();
    static QString UpdateText();

public slots:
    // Reads the registry again and marks the page shown anew.
    void Refresh();

signals:
    // After a load or a refresh, the page's marks are in place, `marks` of them; none on a page
    // outside the community or a local one, which are left as they are.
    void MarksShown(const QUrl &page, int marks);

private slots:
    void PageLoaded(bool ok);

private:
    // Kept source -> whether an update waits for its item.
    using Sources = QHash<QString, bool>;

    bool ShowsCommunityPage() const;
    void Read();
    void MarkPage();
    void PlaceMarks(const QUrl &page, const QVariantList &hrefs);

    WebView *m_view;
    Sources m_sources;
    // The view's document is one whose load ended well: not WebKit's error page, which keeps the
    // failed address, nor one still loading.
    bool m_pageLoaded = false;
    bool m_reading = false;
    bool m_readAgain = false;
    // Last: its jobs go before the state they report to.
    std::unique_ptr<FileWorker> m_worker;
};

} // namespace Hivora
