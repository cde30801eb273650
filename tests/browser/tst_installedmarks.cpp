/*
 * Drives a real community window against a local web server and checks which links of a page get a
 * mark saying that their archive is installed or has an update. A test first writes items to the
 * registry file with seed(), then opens the window, then loads a page through show(), which waits
 * for the window's MarksShown signal. Only after that does it read the marks back from the page's
 * own document with marksOn(). The pages travel in their own address: echoPath() encodes the
 * markup and the server sends it back. The server is shared by the whole run, while the community
 * folder is new for every row.
 */
#include "browsertest.h"
#include "common/waitfor.h"
#include "enginetest.h"

#include "browser/hivorabrowser.h"
#include "browser/installedmarks.h"
#include "browser/webview.h"
#include "core/community.h"
#include "plugin/hivoraplugin.h"
#include "transfer/contentregistry.h"
#include "transfer/downloadmanager.h"

#include "common/testhost.h"
#include "common/testserver.h"
#include "common/zipfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Hivora;

namespace
{

// An item the registry holds before the page loads, as installation leaves it.
struct Seed {
    // Without an extension: seed() appends ".png" for the file, and writes this same text into it
    // as its content.
    QString name;
    // Where the item came from, as a path on the community or as a full address. An item may have
    // several, and a link to one of them is enough for a mark.
    QStringList sources;
    // Decides which of the two marks the link should get: hivora-update if true, hivora-installed
    // if false.
    bool updateAvailable = false;
};

// One mark on the page: the id of the element before it, its class, its text and how it is laid out.
struct Mark {
    // Read from the node directly before the mark, so it is empty when that node is text or has no
    // id.
    QString after;
    // The whole class attribute, so a comparison also fails when a further class was added.
    QString className;
    QString text;
    // This and the position are the computed values, after the page's rules and the mark's own
    // have been weighed against each other.
    QString display;
    QString position;
};

// The markup is percent-encoded as a whole, so that an "&", "#" or "+" in it cannot end or change
// the query value. "<p>" becomes "%3Cp%3E", and the server's handler gets "<p>" again.
QString echoPath(const QString &markup)
{
    return QStringLiteral("/hivora/echo?html=") + QString::fromLatin1(QUrl::toPercentEncoding(markup));
}

// Reads the marks in document order, which lets the tests compare them by index. The script
// answers one array of five strings for a mark, and their order has to stay that of the fields of
// Mark.
QList<Mark> marksOn(EngineView &view)
{
    // A node list is not an array and may have no map() of its own, so the array's is borrowed.
    const QVariantList found =
        runScript(view, QStringLiteral("Array.prototype.map.call(document.querySelectorAll("
                                       "'.hivora-installed, .hivora-update'), function (m) {"
                                       " var s = window.getComputedStyle(m);"
                                       " return [m.previousSibling && m.previousSibling.id || '', m.className,"
                                       "  m.textContent, s.display, s.position]; })"))
            .toList();
    QList<Mark> marks;
    for (const QVariant &value : found) {
        const QVariantList mark = value.toList();
        marks.append({mark.value(0).toString(), mark.value(1).toString(), mark.value(2).toString(),
                      mark.value(3).toString(), mark.value(4).toString()});
    }
    return marks;
}

// The stamp archive the test site serves for /downloads/stamps/<name>.zip.
QByteArray stampArchive(const QString &name)
{
    // Names the same file as the archive's second entry, so both have to change together.
    const QByteArray metadata = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n"
                                               "  <type>Stamp</type>\n  <name>%1.png</name>\n</metadata>\n")
                                    .arg(name)
                                    .toUtf8();
    // Not a picture that can be decoded, just a few leading bytes and the name 500 times over: for
    // "tree_bark" that is 5 + 9 * 500 = 4505 bytes. The content differs from name to name.
    return ZipFiles::write({{QStringLiteral("metadata.xml"), metadata, {}},
                            {name + QStringLiteral(".png"), QByteArray("\x89PNG ") + name.toUtf8().repeated(500), {}}});
}

} // namespace

// The test runner calls initTestCase() once, before the data functions, so these can already ask
// the server for its port. init() and cleanup() run around every data row, not once for a
// function.
class tst_InstalledMarks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void marksTheInstalledLinks();
    void linkMatchesItsItem_data();
    void linkMatchesItsItem();
    void noMarksOffTheSite_data();
    void noMarksOffTheSite();
    void installationMarksItsLink();

private:
    // Puts the items into the plug-in's registry, each with its file in the Stamps folder.
    void seed(const QList<Seed> &items);
    // The window, its home page loaded.
    HivoraBrowser *openWindow();
    // Loads the address and waits until the view shows the text and the window has dealt with
    // the page's marks.
    bool show(HivoraBrowser *window, const QUrl &url, const QString &text, int *marks = nullptr);

    // Keeps its port for the whole run. Rows write it as %1 or ask for it when they are made.
    TestServer m_server;
    // Held by pointer because a QTemporaryDir stands for one folder: a new row needs a new object.
    // The destructor removes the folder with what the row left in it.
    std::unique_ptr<QTemporaryDir> m_folder;
};

void tst_InstalledMarks::initTestCase()
{
    initTestHost();
    // Moves the standard locations to test ones, so that a run does not touch the user's own
    // files.
    QStandardPaths::setTestModeEnabled(true);
    httplib::Server &server = m_server.server();
    // The home page. openWindow() waits until the window has got past its placeholder, and this is
    // what it loads on the way.
    server.Get("/hivora", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><h1>Home</h1></body></html>", "text/html");
    });
    server.Get("/hivora/echo", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content(req.get_param_value("html"), "text/html");
    });
    // Also the way onto another site: a hop from a community page is followed in the window.
    server.Get("/hivora/away", [](const httplib::Request &req, httplib::Response &res) {
        // The target arrives decoded once, so an address that holds encoded markup has to be
        // encoded once more by the row that passes it.
        res.set_redirect(req.get_param_value("to"));
    });
    // The captured part of the path becomes the stamp's name. The pattern takes small letters and
    // underscores, so a name with a digit would not be served.
    server.Get("/downloads/stamps/([a-z_]+)\\.zip", [](const httplib::Request &req, httplib::Response &res) {
        const QByteArray archive = stampArchive(QString::fromStdString(req.matches[1].str()));
        // The same file name for all archives, so nothing in the answer's header tells one stamp
        // from another; the address does.
        res.set_header("Content-Disposition", "attachment; filename=stamp.zip");
        // The size is passed because an archive holds zero bytes, and a plain C string would end
        // at the first of them.
        res.set_content(archive.constData(), size_t(archive.size()), "application/zip");
    });
    QVERIFY(m_server.start());
}

// Makes the test server the community, so its pages count as the site's own, and gives the row an
// empty folder in which no item of an earlier row can turn up.
void tst_InstalledMarks::init()
{
    useCommunity(m_server.host(), QStringLiteral("http"), m_server.port());
    m_folder.reset(new QTemporaryDir);
    QVERIFY(m_folder->isValid());
    useCommunityFolder(m_folder->path());
}

void tst_InstalledMarks::cleanup()
{
    // The instance is shared by the whole run. The runner calls cleanup() after a failed row too,
    // so the next one does not inherit this row's window.
    HivoraPlugin::Instance()->Shutdown();
}

// Works through a registry object of its own and leaves its result on disk. The tests call it
// before openWindow(), so the items are there before the window exists.
void tst_InstalledMarks::seed(const QList<Seed> &items)
{
    const QString path = ContentRegistry::DefaultPath();
    QVERIFY(!path.isEmpty());
    const QString stamps = QFileInfo(path).absolutePath() + QStringLiteral("/Stamps");
    QVERIFY(QDir().mkpath(stamps));
    // A local object: what Put() adds below reaches the disk with Save(), after the last item.
    ContentRegistry registry(path);
    QVERIFY(registry.Load());
    for (const Seed &seed : items) {
        InstalledItem item;
        item.sources = seed.sources;
        item.kind = ContentKind::Stamp;
        item.name = seed.name + QStringLiteral(".png");
        item.files = QStringList(stamps + QLatin1Char('/') + item.name);
        // Closed by its destructor at the end of each round, so the content is written before the
        // registry is saved.
        QFile file(item.files.first());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(seed.name.toUtf8());
        // Taken over the very bytes written to the file, so record and file agree.
        item.sha256 =
            QString::fromLatin1(QCryptographicHash::hash(seed.name.toUtf8(), QCryptographicHash::Sha256).toHex());
        item.installedAt = QDateTime::currentDateTimeUtc();
        item.updateAvailable = seed.updateAvailable;
        registry.Put(item);
    }
    QVERIFY2(registry.Save(), qPrintable(registry.ErrorString()));
}

// Gives null when the plug-in made no window of this type or when the placeholder did not go away
// in time. Waiting here keeps the home page's load apart from the one that show() starts next.
HivoraBrowser *tst_InstalledMarks::openWindow()
{
    auto *window = qobject_cast<HivoraBrowser *>(
        HivoraPlugin::Instance()->CreateWindow(nullptr, QStringLiteral("Kelvara Community")));
    if (!window)
        return nullptr;
    window->show();
    if (!waitFor([window] { return !window->PlaceholderView(); }))
        return nullptr;
    return window;
}

// Checks two things in turn: the text has appeared, and the window has reported on the marks of
// that very page. False means that one of them did not happen in time.
bool tst_InstalledMarks::show(HivoraBrowser *window, const QUrl &url, const QString &text, int *marks)
{
    // Set up before the load starts, so that a report made early is not missed.
    QSignalSpy shown(window->Marks(), &InstalledMarks::MarksShown);
    window->View()->LoadWithUserAgent(url);
    // The last word is for the page the view shows in the end (an error page comes after the
    // failed load on WebEngine).
    if (!waitFor([&] { return pageText(*window->View()).contains(text); }))
        return false;
    // A load can pass through more than one address, by a redirect or an error page. Comparing the
    // last report's address with the view's current one ignores reports about pages that are
    // already gone.
    const bool dealt = waitFor([&] { return !shown.isEmpty() && shown.last().at(0).toUrl() == window->View()->url(); });
    // The caller's number is left alone on failure, so a start value of -1 shows that no report
    // came.
    if (dealt && marks)
        *marks = shown.last().at(1).toInt();
    return dealt;
}

// One link of each kind: an installed item, one with an update, and one the registry does not
// know, which has to stay bare.
void tst_InstalledMarks::marksTheInstalledLinks()
{
    seed({{QStringLiteral("cracked_earth"), {QStringLiteral("/downloads/stamps/cracked_earth.zip")}, false},
          {QStringLiteral("dragon_scales"), {QStringLiteral("/downloads/stamps/dragon_scales.zip")}, true}});
    HivoraBrowser *window = openWindow();
    QVERIFY(window);

    // The site's own rules would make any span a block of its own, far from its link.
    const QString page = QStringLiteral(
        "<html><head><style>span { display: block; position: absolute; top: 0; font-size: 40px }</style></head>"
        "<body><p>Stamps</p><ul>"
        "<li><a id='installed' href='/downloads/stamps/cracked_earth.zip'>Cracked earth</a> 12 KB</li>"
        "<li><a id='update' href='/downloads/stamps/dragon_scales.zip'>Dragon scales</a> 20 KB</li>"
        "<li><a id='new' href='/downloads/stamps/tree_bark.zip'>Tree bark</a> 9 KB</li>"
        "</ul></body></html>");
    int placed = -1;
    QVERIFY(show(window, m_server.url(echoPath(page)), QStringLiteral("Tree bark"), &placed));
    // The number the window reports. The marks are then counted in the document as well, so a
    // wrong report and a wrong page are told apart.
    QCOMPARE(placed, 2);
    const QList<Mark> marks = marksOn(*window->View());
    QCOMPARE(marks.size(), 2);
    QCOMPARE(marks.at(0).after, QStringLiteral("installed"));
    QCOMPARE(marks.at(0).className, QStringLiteral("hivora-installed"));
    QCOMPARE(marks.at(0).text, QStringLiteral("Installed"));
    QCOMPARE(marks.at(1).after, QStringLiteral("update"));
    QCOMPARE(marks.at(1).className, QStringLiteral("hivora-update"));
    QCOMPARE(marks.at(1).text, QStringLiteral("Update available"));
    // The page's rule asks for a block at an absolute position, so "inline" and "static" prove
    // that the mark's own style wins over the site's.
    for (const Mark &mark : marks) {
        QCOMPARE(mark.display, QStringLiteral("inline"));
        QCOMPARE(mark.position, QStringLiteral("static"));
    }
    // On the link's line, not below it.
    const QRect link = elementRect(*window->View(), QStringLiteral("#installed"));
    // The "+" selects the element right after the link. The size text " 12 KB" that follows does
    // not count, as it is no element.
    const QRect mark = elementRect(*window->View(), QStringLiteral("#installed + .hivora-installed"));
    QVERIFY(!mark.isNull());
    // The mark has to start at the link's right edge or beyond it, with its centre less than one
    // link height away. For a link 20 high with its centre at 100, the mark's centre may lie from
    // 81 to 119.
    QVERIFY2(mark.left() >= link.right() && qAbs(mark.center().y() - link.center().y()) < link.height(),
             qPrintable(QStringLiteral("link %1,%2 mark %3,%4")
                            .arg(link.right())
                            .arg(link.center().y())
                            .arg(mark.left())
                            .arg(mark.center().y())));

    // The same page again (a reload) gets the marks anew, not a second set.
    QVERIFY(show(window, window->View()->url(), QStringLiteral("Tree bark"), &placed));
    QCOMPARE(marksOn(*window->View()).size(), 2);
}

void tst_InstalledMarks::linkMatchesItsItem_data()
{
    QTest::addColumn<QStringList>("sources"); // the installed item's, as kept (%1: the test site's port)
    QTest::addColumn<QString>("href");        // on a page at /hivora/echo
    QTest::addColumn<QString>("mark");        // empty: none

    // Kept as a bare path, which stands for the community, whatever its host and port are.
    const QStringList stamp{QStringLiteral("/downloads/stamps/tree_bark.zip")};
    // The page is at /hivora/echo, so ".." leads from /hivora/ to the root and the link means
    // /downloads/stamps/tree_bark.zip.
    QTest::newRow("relative to the page") << stamp << "../downloads/stamps/tree_bark.zip"
                                          << "Installed";
    QTest::newRow("absolute") << stamp << "http://127.0.0.1:%1/downloads/stamps/tree_bark.zip"
                              << "Installed";
    // Kept relative to the community: its scheme, host name case and port do not name the archive.
    QTest::newRow("another port and scheme of the community")
        << stamp << "https://127.0.0.1:1/downloads/stamps/tree_bark.zip"
        << "Installed";
    // A fragment points into a file and names no other one, so it must not stop the match.
    QTest::newRow("with a fragment") << stamp << "/downloads/stamps/tree_bark.zip#preview"
                                     << "Installed";
    QTest::newRow("another of the item's sources")
        << QStringList{QStringLiteral("/downloads/slow/tree_bark.zip?rate=8192"), stamp.first()}
        << "/downloads/stamps/tree_bark.zip"
        << "Installed";
    QTest::newRow("with its query") << QStringList{QStringLiteral("/downloads/slow/tree_bark.zip?rate=8192")}
                                    << "/downloads/slow/tree_bark.zip?rate=8192"
                                    << "Installed";
    // The query belongs to the archive's name: the row above matches on rate=8192, while rate=1024
    // is a different address and gets no mark.
    QTest::newRow("another query") << QStringList{QStringLiteral("/downloads/slow/tree_bark.zip?rate=8192")}
                                   << "/downloads/slow/tree_bark.zip?rate=1024"
                                   << "";
    // Shares a long beginning with the installed item's path; the addresses have to be equal, not
    // merely alike.
    QTest::newRow("another archive") << stamp << "/downloads/stamps/tree_bark_2.zip"
                                     << "";
    // "localhost" reaches the same server, but the host names differ, and that makes it another
    // site.
    QTest::newRow("the same path on another site") << stamp << "http://localhost:%1/downloads/stamps/tree_bark.zip"
                                                   << "";
    // A source on another site is kept in full, so here host and port do count.
    QTest::newRow("an item from another site, linked absolutely")
        << QStringList{QStringLiteral("http://localhost:%1/files/tree_bark.zip")}
        << "http://localhost:%1/files/tree_bark.zip"
        << "Installed";
}

void tst_InstalledMarks::linkMatchesItsItem()
{
    QFETCH(QStringList, sources);
    QFETCH(QString, href);
    QFETCH(QString, mark);
    // The check for "%1" comes first because arg() on a text without a place marker prints a
    // warning.
    const auto port = [this](const QString &text) {
        return text.contains(QLatin1String("%1")) ? text.arg(m_server.port()) : text;
    };
    for (QString &source : sources)
        source = port(source);
    seed({{QStringLiteral("tree_bark"), sources, false}});
    HivoraBrowser *window = openWindow();
    QVERIFY(window);

    const QString page =
        QStringLiteral("<html><body><a id='link' href='%1'>Tree bark</a></body></html>").arg(port(href));
    QVERIFY(show(window, m_server.url(echoPath(page)), QStringLiteral("Tree bark")));
    const QList<Mark> marks = marksOn(*window->View());
    // An empty column asks for a page with no mark at all, not for a mark without text.
    if (mark.isEmpty()) {
        QCOMPARE(marks.size(), 0);
    } else {
        QCOMPARE(marks.size(), 1);
        QCOMPARE(marks.at(0).after, QStringLiteral("link"));
        QCOMPARE(marks.at(0).text, mark);
    }
}

// Both rows link to something the registry holds, so a missing mark can be put down to the page
// and not to the item.
void tst_InstalledMarks::noMarksOffTheSite_data()
{
    QTest::addColumn<QUrl>("address");
    QTest::addColumn<QString>("source"); // an installed item's, which the page links to
    QTest::addColumn<QString>("text");   // the page shows

    // The other site links to the community's archive by its full address.
    const QString other =
        QStringLiteral("http://localhost:%1").arg(m_server.port()) +
        echoPath(QStringLiteral("<a id='link' href='http://127.0.0.1:%1/downloads/stamps/moss.zip'>Moss</a>")
                     .arg(m_server.port()));
    // The address is encoded a second time: a "%3C" in it becomes "%253C", the server decodes that
    // to "%3C" for its redirect, and the echo handler turns it into "<" at last.
    QTest::newRow("another site") << m_server.url(QStringLiteral("/hivora/away?to=") +
                                                  QString::fromLatin1(QUrl::toPercentEncoding(other)))
                                  << "/downloads/stamps/moss.zip"
                                  << "Moss";
    // The error page links to the home page; a registry may hold anything.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    // Asked before close(), as a server that no longer listens reports port 0. Once it is closed,
    // a connection to this port is refused.
    const int closedPort = closed.serverPort();
    closed.close();
    QTest::newRow("the window's error page")
        << QUrl(QStringLiteral("http://127.0.0.1:%1/hivora/stamps").arg(closedPort)) << "/hivora"
        << "try again";
}

void tst_InstalledMarks::noMarksOffTheSite()
{
    QFETCH(QUrl, address);
    QFETCH(QString, source);
    QFETCH(QString, text);
    seed({{QStringLiteral("moss"), {source}, false}});
    HivoraBrowser *window = openWindow();
    QVERIFY(window);

    int placed = -1;
    QVERIFY(show(window, address, text, &placed));
    // A report is expected even when there is nothing to mark; without one, show() would have run
    // out of time.
    QCOMPARE(placed, 0);
    QCOMPARE(marksOn(*window->View()).size(), 0);
    // An installation while the page shows leaves it as it is too.
    QSignalSpy shown(window->Marks(), &InstalledMarks::MarksShown);
    // Stands in for an installation, as if the download manager had finished one, without any
    // download.
    emit DownloadManager::Instance()->InstalledContentChanged();
    // wait() counts signals from here on, so the window has to answer later, from the event loop,
    // and not from within the emit.
    QVERIFY(shown.wait());
    QCOMPARE(shown.last().at(1).toInt(), 0);
    QCOMPARE(marksOn(*window->View()).size(), 0);
}

// The whole way from a click to the mark: two marks at first, then a download through the window,
// then a third mark on the page without loading it again.
void tst_InstalledMarks::installationMarksItsLink()
{
    seed({{QStringLiteral("cracked_earth"), {QStringLiteral("/downloads/stamps/cracked_earth.zip")}, false},
          {QStringLiteral("dragon_scales"), {QStringLiteral("/downloads/stamps/dragon_scales.zip")}, true}});
    HivoraBrowser *window = openWindow();
    QVERIFY(window);
    const QString page = QStringLiteral("<html><body>"
                                        "<a id='installed' href='/downloads/stamps/cracked_earth.zip'>Cracked earth</a>"
                                        "<a id='update' href='/downloads/stamps/dragon_scales.zip'>Dragon scales</a>"
                                        "<a id='new' href='/downloads/stamps/tree_bark.zip'>Tree bark</a>"
                                        "</body></html>");
    const QUrl pageUrl = m_server.url(echoPath(page));
    QVERIFY(show(window, pageUrl, QStringLiteral("Tree bark")));
    QCOMPARE(marksOn(*window->View()).size(), 2);

    // The user clicks the third: a real download, installed, and the page is marked again.
    QSignalSpy installed(DownloadManager::Instance(), &DownloadManager::InstalledContentChanged);
    // Both spies are made after the page's own report and before the click, so they hold what the
    // click brought about.
    QSignalSpy shown(window->Marks(), &InstalledMarks::MarksShown);
    runScript(*window->View(), QStringLiteral("document.getElementById('new').click()"));
    QVERIFY(waitFor([&] { return !installed.isEmpty(); }, 20000));
    // Waits for a report of three marks, as a report that still counts two may come first.
    QVERIFY(waitFor([&] { return !shown.isEmpty() && shown.last().at(1).toInt() == 3; }));
    QCOMPARE(shown.last().at(0).toUrl(), pageUrl);
    // The view is still on the page: following the archive's link did not take it elsewhere.
    QCOMPARE(window->View()->url(), pageUrl);
    const QList<Mark> marks = marksOn(*window->View());
    QCOMPARE(marks.size(), 3);
    QCOMPARE(marks.at(2).after, QStringLiteral("new"));
    QCOMPARE(marks.at(2).text, QStringLiteral("Installed"));
    // The new installation leaves the other item's state as it was.
    QCOMPARE(marks.at(1).text, QStringLiteral("Update available"));
}

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// here, after the class.
QTEST_MAIN(tst_InstalledMarks)
#include "tst_installedmarks.moc"
