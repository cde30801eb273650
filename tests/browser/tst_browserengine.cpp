// What the community window's page and view do whichever engine the build has
// (HIVORA_WEB_ENGINE): the same cases run on WebKit and on WebEngine.

#include "browsertest.h"
#include "common/screenshots.h"
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/throwawaycertificate.h"
#include "common/waitfor.h"
#include "enginetest.h"
#include "network/networktest.h"

#include "browser/browserengine.h"
#include "browser/constants.h"
#include "browser/hivorabrowser.h"
#include "browser/webpage.h"
#include "browser/webview.h"
#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "transfer/downloadmanager.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMenu>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Hivora;

namespace
{

// WebKit hands its own reply to the download manager; WebEngine's request is cancelled once
// its answer shows a download, and the shared manager asks again.
#ifdef HIVORA_WEBENGINE
const int RequestsPerDownload = 2;
#else
// The factor in the request count of zipLinkGoesToDownloadManager(): after two downloads of the
// same link the server has seen 2 requests here and 4 under WebEngine.
const int RequestsPerDownload = 1;
#endif

// The schemes a DesktopCapture takes over in the cases. URL handlers are set for the whole
// process, so without them a link that leaves the site would start the real browser or mail
// program of the machine running the tests.
const QStringList CapturedSchemes = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto")};

// Plain literals: moc does not read raw strings.
const char LinksPage[] = "<html><head><style>a, p { display: block; height: 30px; }</style></head><body>"
                         "<p id='text'>The stamps of the week</p>"
                         "<a id='stamps' href='/hivora/stamps'>stamps</a>"
                         "<a id='other' href='http://other.invalid/gallery'>other site</a>"
                         "<a id='blank' href='/hivora/stamps' target='_blank'>new window</a>"
                         "<a id='zip' href='/files/stamp.zip'>stamp</a>"
                         "<a id='moved-zip' href='/hivora/moved-zip'>moved stamp</a>"
                         "<a id='redirect' href='/hivora/moved'>moved</a>"
                         "<a id='broken' href='/files/broken.zip'>broken stamp</a>"
                         "<a id='empty' href='/files/empty.zip'>empty stamp</a>"
                         "</body></html>";

// Looked up afresh at each call: cleanup() destroys the shared manager the jar is read from, so a
// pointer to the jar must not be kept from one case to the next.
NetworkCookieJar *sharedJar()
{
    return qobject_cast<NetworkCookieJar *>(NetworkAccessManager::Instance()->cookieJar());
}

// Gives back a list and not a single cookie, so that a case can tell "none" from "one" and also
// notice a cookie stored twice, say under two paths.
QList<QNetworkCookie> jarCookiesNamed(const QByteArray &name)
{
    QList<QNetworkCookie> found;
    const QList<QNetworkCookie> cookies = sharedJar()->storedCookies();
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == name)
            found.append(cookie);
    }
    return found;
}

// What the window shows once the user has cancelled a password prompt. WebKit shows the
// server's answer to no credentials; WebEngine ends the load when its prompt is declined and
// hands over no answer, so the window shows the local error page.
QString cancelledPromptShows(const char *serversPage)
{
#ifdef HIVORA_WEBENGINE
    Q_UNUSED(serversPage)
    return QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara");
#else
    return QString::fromLatin1(serversPage);
#endif
}

// Counts the log's lines that tell of addresses kept from the desktop browser, which then do
// not reach the output.
class DropLog
{
public:
    DropLog()
    {
        s_count = 0;
        s_previous = qInstallMessageHandler(&DropLog::handle);
    }
    ~DropLog() { qInstallMessageHandler(s_previous); }
    DropLog(const DropLog &) = delete;
    DropLog &operator=(const DropLog &) = delete;

    static int count() { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message == QLatin1String(BrowserConstants::DesktopLaunchesDropped)) {
            ++s_count;
            return;
        }
        s_previous(type, context, message);
    }

    static int s_count;
    static QtMessageHandler s_previous;
};
int DropLog::s_count = 0;
QtMessageHandler DropLog::s_previous = nullptr;

// Looks through everything the spy has recorded, because other status messages may come before or
// after the one that counts: code 0 with exactly this text. The spy has to exist before the
// download is started, as it records nothing from before its creation.
bool downloadCompleted(const QSignalSpy &status)
{
    return std::any_of(status.cbegin(), status.cend(), [](const QList<QVariant> &args) {
        return args.at(0).toInt() == 0 && args.at(1).toString() == QLatin1String("Download completed.");
    });
}

} // namespace

class tst_BrowserEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void userAgentOnThePluginsLoadOnly();
    void redirectHopsAgent();
    void linksThatLeave_data();
    void linksThatLeave();
    void desktopFlood_data();
    void desktopFlood();
    void redirects_data();
    void redirects();
    void scriptNavigationToAForeignArchive_data();
    void scriptNavigationToAForeignArchive();
    void zipLinkGoesToDownloadManager_data();
    void zipLinkGoesToDownloadManager();
    void emptyDownloadDoesNothing();
    void contextMenu_data();
    void contextMenu();
    void refusedConnectionShowsErrorPage();
    void errorPageLinksLeadHome();
    void failedLoadErrorPage_data();
    void failedLoadErrorPage();
    void httpErrorAnswers_data();
    void httpErrorAnswers();
    void failedTransferShowsErrorPage();
    void silentSiteTimesOut();
    void reloadAfterTimeOutTriesAgain();
    void slowPageDoesNotTimeOut();
    void slowSubResourceDoesNotTimeOut();
    void noTimeOutWhileAPromptIsOpen();
    void jarCookiesReachThePage();
    void pageLogInIsSeenByTheLogInCheck();
    void pageCookiesFollowTheJarsRules_data();
    void pageCookiesFollowTheJarsRules();
    void pageDeletesACookie();
    void siteChallengeGetsBetaCredentials();
    void sitePasswordPrompt_data();
    void sitePasswordPrompt();
    void proxyPasswordPrompt_data();
    void proxyPasswordPrompt();
    void applicationProxyOnlyWhileTheEngineExists();
    void pageGoesThroughTheProxy();
    void windowShowsTheHomePage();
    void backspace_data();
    void backspace();
    void escapeKeepsTheWindowOpen();

private:
    // A shown view on a page of the test site, loaded.
    void open(WebView &view, const QString &path);
    void click(WebView &view, const QString &id);
    // A shown, active community window on the test site's home page.
    std::unique_ptr<HivoraBrowser> openWindow();
    // A new engine and shown view whose pages go through the preferences' HTTP proxy on this
    // port, with the community a name only the proxy tries to reach.
    void openThroughProxy(quint16 port);

    // One server for all cases. Its record of requests is emptied in init(), so the counts a case
    // compares are its own.
    TestServer m_server;
    QTemporaryDir m_communityFolder;
    // Makes the views, so it has to outlive m_view: wherever both are replaced, the view is reset
    // first.
    std::unique_ptr<BrowserEngine> m_engine;
    std::unique_ptr<WebView> m_view;
    // Open unless a case closes it. The server's handlers wait on it in threads of their own, so a
    // case that closes it has to open it again to let them finish; cleanup() does so for a case
    // that failed half way.
    Gate m_silence;
};

void tst_BrowserEngine::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_communityFolder.isValid());
    useCommunityFolder(m_communityFolder.path());
    auto html = [](const char *body) {
        return [body](const httplib::Request &, httplib::Response &res) { res.set_content(body, "text/html"); };
    };
    httplib::Server &server = m_server.server();
    server.Get("/hivora", html("<html><body><p>Home</p></body></html>"));
    // The markup of the query's "body" parameter, as a page.
    server.Get("/hivora/page", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content("<html><body>" + req.get_param_value("body") + "</body></html>", "text/html");
    });
    server.Get("/hivora/links", html(LinksPage));
    server.Get("/hivora/stamps", html("<html><body><p>Stamps</p></body></html>"));
    server.Get("/hivora/moved",
               [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/hivora/stamps"); });
    server.Get("/hivora/away", [](const httplib::Request &req, httplib::Response &res) {
        res.set_redirect(req.get_param_value("to"));
    });
    server.Get("/hivora/to-forum",
               [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/forum/topic"); });
    server.Get("/hivora/moved-zip",
               [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/files/stamp.zip"); });
    server.Get("/files/stamp.zip", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Disposition", "attachment; filename=stamp.zip");
        res.set_content(std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip");
    });
    // The cookies the page sends, as its text.
    server.Get("/hivora/echo", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content("<html><body><p>[" + req.get_header_value("Cookie") + "]</p></body></html>", "text/html");
    });
    server.Get("/hivora/set", [](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Set-Cookie", req.get_param_value("cookie"));
        res.set_content("<html><body><p>Set</p></body></html>", "text/html");
    });
    server.Get("/hivora/login", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Set-Cookie", "session=s3cr3t; Path=/");
        res.set_content("<html><body><p>Welcome</p></body></html>", "text/html");
    });
    server.Get("/hivora/checklogin", [](const httplib::Request &req, httplib::Response &res) {
        const bool in = req.get_header_value("Cookie").find("session=s3cr3t") != std::string::npos;
        res.set_content(in ? "1" : "0", "text/plain");
    });
    server.Get("/hivora/beta", [](const httplib::Request &req, httplib::Response &res) {
        if (req.get_header_value("Authorization") != Community::AuthorizationValue().toStdString()) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"beta\"");
            return;
        }
        res.set_content("<html><body><p>Beta site</p></body></html>", "text/html");
    });
    // A section of the site behind a password of its own, not the beta site's.
    server.Get("/hivora/members", [](const httplib::Request &req, httplib::Response &res) {
        if (req.get_header_value("Authorization") != "Basic " + QByteArray("member:secret").toBase64().toStdString()) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"members\"");
            res.set_content("<html><body><p>Members only</p></body></html>", "text/html");
            return;
        }
        res.set_content("<html><body><p>Welcome, member</p></body></html>", "text/html");
    });
    server.Get("/hivora/missing", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("<html><body><p>No such page on the site</p></body></html>", "text/html");
    });
    server.Get("/hivora/gone", [](const httplib::Request &, httplib::Response &res) { res.status = 404; });
    // Nothing to save: the engine hands it over all the same.
    server.Get("/files/empty.zip", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Disposition", "attachment; filename=empty.zip");
        res.set_content("", "application/zip");
    });
    server.Get("/files/broken.zip", [](const httplib::Request &, httplib::Response &res) {
        res.status = 500;
        res.set_header("Content-Disposition", "attachment; filename=broken.zip");
        res.set_content("no such stamp", "application/zip");
    });
    // The head of the page at once, the rest once the gate opens.
    server.Get("/hivora/slow", [this](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("text/html", [this](size_t offset, httplib::DataSink &sink) {
            if (offset == 0) {
                const std::string head = "<html><body><p>" + std::string(4096, ' ') + "Arriving</p>";
                sink.write(head.data(), head.size());
                return true;
            }
            m_silence.wait();
            const std::string rest = "<p>Arrived</p></body></html>";
            sink.write(rest.data(), rest.size());
            sink.done();
            return true;
        });
    });
    server.Get("/hivora/silent", [this](const httplib::Request &, httplib::Response &res) {
        m_silence.wait();
        res.set_content("<html><body><p>Late</p></body></html>", "text/html");
    });
    QVERIFY(m_server.start());
}

void tst_BrowserEngine::init()
{
    // Each case starts with the jar's defaults and no cookies kept from the last one.
    QSettings().remove(QStringLiteral("cookies"));
    QDir(m_communityFolder.path() + QStringLiteral("/Cookies")).removeRecursively();
    useCommunity(m_server.host(), QStringLiteral("http"), m_server.port());
    // Settled first and cleared second, so that a request the last case left on its way is not
    // counted in this one.
    m_server.settle();
    m_server.clearRequests();
    m_engine = std::make_unique<BrowserEngine>();
    // The view has no parent widget, so the unique_ptr is its only owner.
    m_view.reset(m_engine->NewView(nullptr));
}

// Runs after a failed case too, so it can't rely on the case having tidied up. The order matters:
// blocked server threads are let go first, then view and engine end, and only then the shared
// manager and the download manager they work with.
void tst_BrowserEngine::cleanup()
{
    // A case that failed between close() and open() would otherwise leave a server thread waiting,
    // and the gate shut for the cases after it.
    m_silence.open();
    // The views before what they share.
    m_view.reset();
    m_engine.reset();
    // No proxy for the next case, whatever this one set.
    HivoraPreferences *preferences = HivoraPlugin::Preferences();
    preferences->ProxyTypePreference().Attr().Edit(QStringLiteral("0"));
    preferences->ProxyHostPreference().Attr().Edit(QString());
    preferences->ProxyPortPreference().Attr().Edit(QStringLiteral("0"));
    // Environment variables belong to the process and would carry over into the following cases.
    qunsetenv("HIVORA_BETA_SITE_USERNAME");
    qunsetenv("HIVORA_BETA_SITE_PASSWORD");
    // The next call of Instance() makes a new manager. Cookies held in memory go with this one;
    // init() removes the stored ones.
    NetworkAccessManager::DestroyInstance();
    DownloadManager::DestroyInstance();
}

// Loads a page of the test site and returns once it has finished successfully. A failed check ends
// this helper only, so the caller has to look at QTest::currentTestFailed() before it goes on.
void tst_BrowserEngine::open(WebView &view, const QString &path)
{
    // Clicks are made at positions inside the view, so the elements have to lie within it. The
    // links page has 8 blocks of 30 pixels, 240 and some margins, which fits the 600 here.
    view.resize(800, 600);
    view.show();
    // Made before the load is started, or a quick end of it could be missed.
    QSignalSpy loaded(&view, &WebView::loadFinished);
    view.LoadWithUserAgent(m_server.url(path));
    QVERIFY(loaded.wait());
    // The signal's argument tells success from failure; waiting for the signal alone would accept
    // a failed load.
    QCOMPARE(loaded.at(0).at(0).toBool(), true);
}

void tst_BrowserEngine::click(WebView &view, const QString &id)
{
    // A click of the user's: a script's own would be no gesture, and new windows need one.
    const QPoint centre = centreOf(view, id);
    QVERIFY2(!centre.isNull(), qPrintable(id));
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(waitForPointerInput(view, centre));
    QTest::mouseClick(inputTarget(view), Qt::LeftButton, Qt::NoModifier, centre);
}

// Compares two loads of the same view: the one started through LoadWithUserAgent() has to name the
// plug-in, the one started by clicking a link must not.
void tst_BrowserEngine::userAgentOnThePluginsLoadOnly()
{
    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    // A second spy, made after the first page is in, so that the wait below ends with the load the
    // click causes.
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    click(*m_view, QStringLiteral("stamps"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(loaded.wait());

    const QList<RecordedRequest> own = m_server.requests("/hivora/links");
    QCOMPARE(own.size(), 1);
    QCOMPARE(own.at(0).header("User-Agent"), Community::UserAgent().toLatin1());
    const QList<RecordedRequest> clicked = m_server.requests("/hivora/stamps");
    QCOMPARE(clicked.size(), 1);
    // Checked on its own, because a missing header would also pass as "different" in the next
    // line.
    QVERIFY(!clicked.at(0).header("User-Agent").isEmpty());
    QVERIFY(clicked.at(0).header("User-Agent") != Community::UserAgent().toLatin1());
}

// The plug-in's load is answered by a redirect, and the two engines differ in what the second
// request carries, hence the two expectations.
void tst_BrowserEngine::redirectHopsAgent()
{
    open(*m_view, QStringLiteral("/hivora/moved"));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_server.requests("/hivora/moved").at(0).header("User-Agent"), Community::UserAgent().toLatin1());
    const QList<RecordedRequest> target = m_server.requests("/hivora/stamps");
    QCOMPARE(target.size(), 1);
    // WebEngine keeps the first request's headers through the redirect.
#ifdef HIVORA_WEBENGINE
    QCOMPARE(target.at(0).header("User-Agent"), Community::UserAgent().toLatin1());
#else
    QVERIFY(target.at(0).header("User-Agent") != Community::UserAgent().toLatin1());
#endif
    QVERIFY(pageText(*m_view).contains(QStringLiteral("Stamps")));
}

void tst_BrowserEngine::linksThatLeave_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("desktop");

    QTest::newRow("another site") << "other"
                                  << "http://other.invalid/gallery";
    // The target is on the community site itself, so it is the request for a new window, not the
    // address, that sends it to the desktop browser.
    QTest::newRow("target asking for a new window") << "blank"
                                                    << "/hivora/stamps";
}

void tst_BrowserEngine::linksThatLeave()
{
    QFETCH(QString, link);
    QFETCH(QString, desktop);
    if (desktop.startsWith(QLatin1Char('/')))
        desktop = m_server.url(desktop).toString();

    // In place before the page is opened, so that no address can reach the real browser.
    DesktopCapture capture(CapturedSchemes);
    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    const QUrl before = m_view->url();
    click(*m_view, link);
    if (QTest::currentTestFailed())
        return;
    // Waited for, since the engine may hand over the address some time after the click has
    // returned.
    WAIT_COMPARE(capture.opened.size(), 1);
    QCOMPARE(capture.opened.at(0).toString(), desktop);
    QCOMPARE(m_view->url(), before);
    // Handed over and not loaded as well: in the new-window row a request for this page would mean
    // that the window had fetched it too.
    QVERIFY(m_server.requests("/hivora/stamps").isEmpty());
}

void tst_BrowserEngine::desktopFlood_data()
{
    QTest::addColumn<QString>("script"); // run as the page loads; the button runs go()
    QTest::addColumn<int>("clicks");     // of the user's, on the button
    QTest::addColumn<int>("launches");   // what the desktop browser gets
    QTest::addColumn<bool>("told");      // the drop is in the log (else the engine may refuse them itself)

    // Each address its own, so that none is taken for another's repetition.
    const QString windows = QStringLiteral("for (var i = 0; i < 1000; ++i) window.open('http://other.invalid/' + i);");
    const QString frames =
        QStringLiteral("for (var i = 0; i < 1000; ++i) { var frame = document.createElement('iframe');"
                       " frame.src = 'http://other.invalid/' + i; document.body.appendChild(frame); }");
    const QString links = QStringLiteral("for (var i = 0; i < 1000; ++i) { var link = document.getElementById('out');"
                                         " link.href = 'http://other.invalid/' + i; link.click(); }");
    const QString navigations =
        QStringLiteral("var n = 0; (function next() { if (n < 1000) {"
                       " location.href = 'http://other.invalid/' + n++; setTimeout(next, 0); } })();");
    const QString onClick = QStringLiteral("function go() { %1 }");
    // A new window needs a click, on either engine.
    QTest::newRow("window.open on load") << windows << 0 << 0 << false;
    QTest::newRow("script clicks a new-window link") << links << 0 << 0 << false;
    // The load the window asked for is an act of the user's: one address may go.
    QTest::newRow("frames of another site on load") << frames << 0 << 1 << true;
    QTest::newRow("script navigations to another site") << navigations << 0 << 1 << true;
    QTest::newRow("three clicks, each clicking a new-window link a thousand times")
        << onClick.arg(links) << 3 << 3 << false;
#ifdef HIVORA_WEBENGINE
    const int clickedWindows = 3;
#else
    // WebKit opens no window a script asks for, clicked or not.
    const int clickedWindows = 0;
#endif
    QTest::newRow("three clicks, each opening a thousand windows")
        << onClick.arg(windows) << 3 << clickedWindows << false;
    QTest::newRow("seven clicks") << onClick.arg(links) << 7 << int(BrowserConstants::DesktopLaunchesPerLoad) << true;
}

// However many addresses a page asks to go out, the desktop browser gets one for each act of
// the user's, and no more than a few for one page load.
void tst_BrowserEngine::desktopFlood()
{
    QFETCH(QString, script);
    QFETCH(int, clicks);
    QFETCH(int, launches);
    QFETCH(bool, told);

    const QString markup = QStringLiteral("<style>button, a { display: block; height: 30px; }</style>"
                                          "<button id='go' onclick='window.clicks = (window.clicks || 0) + 1; "
                                          "if (window.go) go();'>go</button>"
                                          "<a id='out' target='_blank' href='http://other.invalid/'>out</a><script>") +
                           script + QStringLiteral("</script>");
    DesktopCapture capture(CapturedSchemes);
    const DropLog drops;
    m_view->resize(800, 600);
    m_view->show();
    // A script's navigation ends the load as a failure on WebEngine: the page is in once the
    // button is.
    m_view->LoadWithUserAgent(
        m_server.url(QStringLiteral("/hivora/page?body=") + QString::fromLatin1(QUrl::toPercentEncoding(markup))));
    WAIT_VERIFY(!elementRect(*m_view, QStringLiteral("#go")).isNull());
    for (int click = 1; click <= clicks; ++click) {
        this->click(*m_view, QStringLiteral("go"));
        if (QTest::currentTestFailed())
            return;
        WAIT_COMPARE(runScript(*m_view, QStringLiteral("window.clicks")).toInt(), click);
    }
    WAIT_COMPARE(capture.opened.size(), launches);
    // What is still on its way to the desktop browser.
    runEventsFor(300);
    QCOMPARE(capture.opened.size(), launches);
    // Told once for the page load, however many were dropped.
    if (told)
        QCOMPARE(drops.count(), 1);
    else
        QVERIFY(drops.count() <= 1);
}

void tst_BrowserEngine::redirects_data()
{
    QTest::addColumn<QString>("first");   // the load's address; %1 is the server's port
    QTest::addColumn<bool>("installed");  // the archive at the chain's end reached the manager
    QTest::addColumn<QString>("desktop"); // what the desktop browser gets; empty: nothing

    // The test server answers as 127.0.0.1 (the community) and as localhost (another site).
    QTest::newRow("inside, to a content server")
        << "http://127.0.0.1:%1/hivora/away?to=http://localhost:%1/files/stamp.zip" << true << QString();
    // Three requests: the first hop decodes the inner address to localhost's /hivora/away?to= with
    // the archive behind it, and the second sends the load on to the archive. The percent codes of
    // the inner query have to survive the filling in of %1.
    QTest::newRow("inside, through another site, to a content server")
        << "http://127.0.0.1:%1/hivora/away?to=http://localhost:%1/hivora/away%3Fto%3D"
           "http://localhost:%1/files/stamp.zip"
        << true << QString();
    // The community's address stands in the query twice while the host is another, so a check that
    // searched the address as text would be fooled. The whole first address is expected at the
    // desktop browser.
    QTest::newRow("another site naming the community, to the community")
        << "http://localhost:%1/hivora/away?to=http://127.0.0.1:%1/files/stamp.zip&from=127.0.0.1" << false
        << "http://localhost:%1/hivora/away?to=http://127.0.0.1:%1/files/stamp.zip&from=127.0.0.1";
    // Same host, but outside /hivora: being inside depends on the path as well as on the host.
    QTest::newRow("inside, to an outside section")
        << "http://127.0.0.1:%1/hivora/to-forum" << false << "http://127.0.0.1:%1/forum/topic";
}

// The engine asks again at each hop: a chain that began inside may leave the site; one that
// began elsewhere never installs anything.
void tst_BrowserEngine::redirects()
{
    QFETCH(QString, first);
    QFETCH(bool, installed);
    QFETCH(QString, desktop);
    const QString port = QString::number(m_server.port());
    // One arg() call replaces every %1 and leaves higher markers alone. The encoded queries
    // contain %3F and %3D, which arg() would read as marker 3, so a second call on the same string
    // would put its text into the middle of them.
    first = first.arg(port);
    desktop = desktop.arg(port);

    DesktopCapture capture(CapturedSchemes);
    // Listens before the load starts, as the download may report its end soon after.
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    m_view->show();
    m_view->LoadWithUserAgent(QUrl(first));
    if (installed) {
        WAIT_VERIFY(downloadCompleted(status));
        // Looked at only after the download has ended, when the whole chain is behind it.
        QVERIFY(capture.opened.isEmpty());
        return;
    }
    WAIT_COMPARE(capture.opened.size(), 1);
    QCOMPARE(capture.opened.at(0).toString(), desktop);
    // Absence can only be checked once things are quiet: a request still on its way would not be
    // in the record yet.
    m_server.settle();
    QVERIFY(m_server.requests("/files/stamp.zip").isEmpty());
    QVERIFY(m_server.requests("/forum/topic").isEmpty());
}

void tst_BrowserEngine::scriptNavigationToAForeignArchive_data()
{
    QTest::addColumn<QString>("script"); // %1: the foreign archive's address

    QTest::newRow("while the page loads") << "location.href = '%1';";
    QTest::newRow("once the page has loaded")
        << "window.addEventListener('load', function () { setTimeout(function () { location.href = '%1'; }, 0); });";
    QTest::newRow("replacing the page") << "location.replace('%1');";
}

// Not a hop of the page's own load: the address goes to the desktop browser, and neither the
// archive nor the page that asked for it is downloaded.
void tst_BrowserEngine::scriptNavigationToAForeignArchive()
{
    QFETCH(QString, script);
    const QString archive = QStringLiteral("http://localhost:%1/files/stamp.zip").arg(m_server.port());
    const QString markup = QStringLiteral("<p>Leaving</p><script>") + script.arg(archive) + QStringLiteral("</script>");

    DesktopCapture capture(CapturedSchemes);
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    m_view->show();
    m_view->LoadWithUserAgent(
        m_server.url(QStringLiteral("/hivora/page?body=") + QString::fromLatin1(QUrl::toPercentEncoding(markup))));
    WAIT_COMPARE(capture.opened.size(), 1);
    QCOMPARE(capture.opened.at(0).toString(), archive);
    runEventsFor(300);
    m_server.settle();
    QVERIFY(m_server.requests("/files/stamp.zip").isEmpty());
    QCOMPARE(m_server.requests("/hivora/page").size(), 1);
    QVERIFY2(status.isEmpty(), qPrintable(status.isEmpty() ? QString() : status.constLast().at(1).toString()));
}

void tst_BrowserEngine::zipLinkGoesToDownloadManager_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("downloads"); // one after the other, the page reloaded between

    QTest::newRow("link to the file") << "zip" << 1;
    QTest::newRow("link through a redirect") << "moved-zip" << 1;
    QTest::newRow("the same link again after a reload") << "zip" << 2;
}

void tst_BrowserEngine::zipLinkGoesToDownloadManager()
{
    QFETCH(QString, link);
    QFETCH(int, downloads);

    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    const QUrl before = m_view->url();
    for (int round = 1; round <= downloads; ++round) {
        QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
        if (round > 1) {
            QSignalSpy reloaded(m_view.get(), &WebView::loadFinished);
            m_view->reload();
            QVERIFY(reloaded.wait());
        }
        click(*m_view, link);
        if (QTest::currentTestFailed())
            return;
        // The download manager took the file and saw it to its end.
        WAIT_VERIFY(downloadCompleted(status));
        WAIT_COMPARE(m_server.requests("/files/stamp.zip").size(), round * RequestsPerDownload);
    }
    // Asked by the shared manager, from the page it was on, which stays as it was.
    const RecordedRequest request = m_server.requests("/files/stamp.zip").constLast();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("Referer"), before.toEncoded());
    // Every request of the file is the engine's, with its agent (WebEngine's second too).
    const QByteArray engineAgent = runScript(*m_view, QStringLiteral("navigator.userAgent")).toString().toLatin1();
    QVERIFY(!engineAgent.isEmpty());
    for (const RecordedRequest &asked : m_server.requests("/files/stamp.zip"))
        QCOMPARE(asked.header("User-Agent"), engineAgent);
    QCOMPARE(m_view->url(), before);
    QVERIFY(pageText(*m_view).contains(QStringLiteral("moved stamp")));
}

// An answer of no bytes is no download: nothing is saved, installed or told.
void tst_BrowserEngine::emptyDownloadDoesNothing()
{
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    const QUrl before = m_view->url();
    click(*m_view, QStringLiteral("empty"));
    if (QTest::currentTestFailed())
        return;
    WAIT_COMPARE(m_server.requests("/files/empty.zip").size(), RequestsPerDownload);
    runEventsFor(300);
    QVERIFY2(status.isEmpty(), qPrintable(status.isEmpty() ? QString() : status.constLast().at(1).toString()));
    QDirIterator saved(m_communityFolder.path(), {QStringLiteral("empty*")}, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY2(!saved.hasNext(), qPrintable(saved.hasNext() ? saved.next() : QString()));
    QCOMPARE(m_view->url(), before);
}

void tst_BrowserEngine::contextMenu_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("copied"); // the one entry copies this; empty: no menu

    QTest::newRow("link") << "stamps"
                          << "/hivora/stamps";
    QTest::newRow("text") << "text" << QString();
}

void tst_BrowserEngine::contextMenu()
{
    QFETCH(QString, element);
    QFETCH(QString, copied);
    if (!copied.isEmpty())
        copied = m_server.url(copied).toString();

    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    const QPoint centre = centreOf(*m_view, element);
    QVERIFY(!centre.isNull());
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    QGuiApplication::clipboard()->clear();

    // The menu runs a loop of its own: it is read and closed from a timer.
    QList<QAction *> entries;
    bool shown = false;
    QTimer look;
    connect(&look, &QTimer::timeout, this, [&] {
        auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!popup)
            return;
        shown = true;
        entries = popup->actions();
        if (!entries.isEmpty())
            entries.first()->trigger();
        popup->close();
    });
    look.start(20);
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && !copied.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support grabbing the keyboard");
    }
#ifdef HIVORA_WEBENGINE
    // The engine asks the view for its menu once the page has had the click.
    QVERIFY(waitForPointerInput(*m_view, centre));
    QTest::mouseClick(m_view->focusProxy(), Qt::RightButton, Qt::NoModifier, centre);
    const bool expected = !copied.isEmpty();
    waitFor([&] { return shown; }, expected ? 10000 : 500);
#else
    QContextMenuEvent event(QContextMenuEvent::Mouse, centre, m_view->mapToGlobal(centre));
    QApplication::sendEvent(m_view.get(), &event);
#endif
    QCOMPARE(shown, !copied.isEmpty());
    if (copied.isEmpty())
        return;
    QCOMPARE(entries.size(), 1);
    WAIT_COMPARE(QGuiApplication::clipboard()->text(), copied);
}

void tst_BrowserEngine::refusedConnectionShowsErrorPage()
{
    // Listening without a port number lets the system choose a free one. Closed again, it is a
    // port on which nobody answers, so the connection is refused at once and no time-out is
    // involved.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    m_view->show();
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    m_view->LoadWithUserAgent(QUrl(QStringLiteral("http://127.0.0.1:%1/hivora").arg(port)));
    // The text is polled and not the load signal, because the signal may belong to the failed load
    // while the local error page is still to come.
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")));
}

// The error page stands in for a failed load, and its "Homepage" still takes the window home.
void tst_BrowserEngine::errorPageLinksLeadHome()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    m_view->resize(800, 600);
    m_view->show();
    m_view->LoadWithUserAgent(QUrl(QStringLiteral("http://127.0.0.1:%1/hivora/stamps").arg(port)));
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")));
    QCOMPARE(runScript(*m_view, QStringLiteral("document.querySelector('.section_head a').textContent")).toString(),
             QStringLiteral("Homepage"));
    const QPoint link = elementRect(*m_view, QStringLiteral(".section_head a")).center();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    QVERIFY(waitForPointerInput(*m_view, link));
    QTest::mouseClick(inputTarget(*m_view), Qt::LeftButton, Qt::NoModifier, link);
    WAIT_VERIFY(pageText(*m_view).trimmed() == QLatin1String("Home"));
    QCOMPARE(m_view->url(), QUrl(Community::HomeUrl()));
}

namespace
{
enum class FailedLoad { Unreachable, ProxyRefuses, UntrustedCertificate };

// Answers each connection with a handshake under a certificate nobody trusts.
class UntrustedTlsServer : public QTcpServer
{
public:
    explicit UntrustedTlsServer(const ThrowawayCertificate &certificate)
        : m_certificate(QSslCertificate::fromPath(certificate.certificatePath()).value(0)),
          m_key(readAll(certificate.keyPath()), QSsl::Rsa)
    {
    }
    bool valid() const { return !m_certificate.isNull() && !m_key.isNull(); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QSslCertificate m_certificate;
    QSslKey m_key;
};
} // namespace
Q_DECLARE_METATYPE(FailedLoad)

void tst_BrowserEngine::failedLoadErrorPage_data()
{
    QTest::addColumn<FailedLoad>("failure");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QString>("picture"); // kept under this name (HIVORA_SCREENSHOT_DIR)

    QTest::newRow("site unreachable: a closed port") << FailedLoad::Unreachable << "could not be reached."
                                                     << "errorpage-unreachable";
    QTest::newRow("proxy of the preferences on a closed port")
        << FailedLoad::ProxyRefuses << "The proxy server could not be reached"
        << "errorpage-proxy";
    QTest::newRow("https with a self-signed certificate")
        << FailedLoad::UntrustedCertificate << "could not be set up: the site's certificate is not trusted"
        << "errorpage-secure";
}

// A failed page load's error page says what failed, and its "try again." asks for the failed
// address again: the retry's connection comes to the port that failed.
void tst_BrowserEngine::failedLoadErrorPage()
{
    QFETCH(FailedLoad, failure);
    QFETCH(QString, says);
    QFETCH(QString, picture);

    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    quint16 port = closed.serverPort();
    closed.close();
    ThrowawayCertificate certificate;
    std::unique_ptr<UntrustedTlsServer> secure;
    QUrl failed;
    switch (failure) {
    case FailedLoad::Unreachable:
        failed = QUrl(QStringLiteral("http://127.0.0.1:%1/hivora/stamps?page=2").arg(port));
        break;
    case FailedLoad::ProxyRefuses:
        openThroughProxy(port);
        failed = QUrl(Community::HomeUrl() + QStringLiteral("/stamps?page=2"));
        break;
    case FailedLoad::UntrustedCertificate:
        QVERIFY2(certificate.make(), certificate.error().constData());
        secure = std::make_unique<UntrustedTlsServer>(certificate);
        QVERIFY(secure->valid());
        QVERIFY(secure->listen(QHostAddress::LocalHost));
        failed = QUrl(QStringLiteral("https://127.0.0.1:%1/hivora/stamps?page=2").arg(secure->serverPort()));
        break;
    }

    m_view->resize(800, 600);
    m_view->show();
    m_view->LoadWithUserAgent(failed);
    WAIT_VERIFY(pageText(*m_view).contains(says));
    const QString text = pageText(*m_view);
    QVERIFY2(text.contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")), qPrintable(text));
    QVERIFY2(text.contains(failed.toDisplayString()), qPrintable(text));
    QCOMPARE(runScript(*m_view, QStringLiteral("document.querySelector('li a').getAttribute('href')")).toString(),
             failed.toString(QUrl::FullyEncoded));
    QCOMPARE(
        runScript(*m_view, QStringLiteral("document.querySelector('.section_head a').getAttribute('href')")).toString(),
        Community::HomeUrl());
    // As the user sees it: painted, the white heading on black at the top left. (WebEngine
    // paints a moment after the load.)
    QImage shown;
    WAIT_VERIFY((shown = m_view->grab().toImage().convertToFormat(QImage::Format_RGB32),
                 QColor(shown.pixel(0, 0)) == QColor(Qt::black) &&
                     pixelsLike(shown, QRect(20, 10, 400, 40), qRgb(0xff, 0xff, 0xff)) > 50));
#ifdef HIVORA_WEBENGINE
    picture += QStringLiteral("-webengine");
#endif
    keepScreenshot(shown, picture + QStringLiteral(".png"));

    // The port that failed listens again, or still does.
    QTcpServer reopened;
    QTcpServer &retry = secure ? *secure : reopened;
    if (!secure)
        QVERIFY(reopened.listen(QHostAddress::LocalHost, port));
    QSignalSpy connected(&retry, &QTcpServer::newConnection);
    const QPoint link = elementRect(*m_view, QStringLiteral("li a")).center();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    QVERIFY(waitForPointerInput(*m_view, link));
    QTest::mouseClick(inputTarget(*m_view), Qt::LeftButton, Qt::NoModifier, link);
    QVERIFY(connected.wait(10000));
    if (failure == FailedLoad::UntrustedCertificate)
        return; // a handshake, which names no address
    // The request line names the failed path (a proxy is asked for the whole address).
    QTcpSocket *socket = retry.nextPendingConnection();
    QSignalSpy arrived(socket, &QTcpSocket::readyRead);
    QByteArray head = socket->readAll();
    while (!head.contains("\r\n") && arrived.wait(10000))
        head += socket->readAll();
    const QByteArray target =
        failure == FailedLoad::ProxyRefuses ? failed.toEncoded() : QByteArray("/hivora/stamps?page=2");
    QVERIFY2(head.startsWith("GET " + target + " HTTP/1."), head.constData());
}

void tst_BrowserEngine::httpErrorAnswers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown"); // empty: the page before stays

    QTest::newRow("404 with the site's page") << "/hivora/missing"
                                              << "No such page on the site";
#ifndef HIVORA_WEBENGINE
    // WebEngine shows the empty answer.
    QTest::newRow("404 without a body") << "/hivora/gone" << QString();
#endif
}

void tst_BrowserEngine::httpErrorAnswers()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);

    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    const QUrl before = m_view->url();
    // Kept for the row with an empty answer, where address and text have to be the same after the
    // load as before it.
    const QString text = pageText(*m_view);
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    m_view->LoadWithUserAgent(m_server.url(path));
    // Only the end of the load is awaited. Its success flag is left out, since the answer is an
    // HTTP error.
    QVERIFY(loaded.wait());
    WAIT_COMPARE(m_server.requests(path.toLatin1()).size(), 1);
    // A round trip through the page before its state is judged, so that what the engine still had
    // to do for the load gets its turn.
    runScript(*m_view, QStringLiteral("1"));
#ifdef HIVORA_WEBENGINE
    // No local error page on its way either.
    QVERIFY(!m_view->Page()->IsErrorPagePending());
#endif
    if (shown.isEmpty()) {
        QCOMPARE(pageText(*m_view), text);
        QCOMPARE(m_view->url(), before);
    } else {
        QCOMPARE(pageText(*m_view).trimmed(), shown);
        QCOMPARE(m_view->url(), m_server.url(path));
    }
}

void tst_BrowserEngine::failedTransferShowsErrorPage()
{
    // Answered with an error status: the page stays, the status line says what the site said.
    open(*m_view, QStringLiteral("/hivora/links"));
    if (QTest::currentTestFailed())
        return;
    const QString text = pageText(*m_view);
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    click(*m_view, QStringLiteral("broken"));
    if (QTest::currentTestFailed())
        return;
    WAIT_VERIFY(!status.isEmpty());
    QCOMPARE(status.last().at(0).toInt(), 2);
    QCOMPARE(status.last().at(1).toString(),
             QStringLiteral("Download failed: broken.zip (the site answered 500 Internal Server Error)"));
    QCOMPARE(pageText(*m_view), text);
}

void tst_BrowserEngine::silentSiteTimesOut()
{
    // Closed before the load, so that the request is sure to find it shut.
    m_silence.close();
    // Set for this page only. It needs no resetting, as init() makes a new view for each case.
    m_view->Page()->SetLoadTimeout(300);
    m_view->show();
    m_view->LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/silent")));
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")));
    // Lets the server's thread finish; the page has given up on its answer by now.
    m_silence.open();
}

// The same time-out as in silentSiteTimesOut(), and then a reload with the site awake. It has to
// ask for the address that failed, not for the local error page.
void tst_BrowserEngine::reloadAfterTimeOutTriesAgain()
{
    m_silence.close();
    m_view->Page()->SetLoadTimeout(300);
    m_view->show();
    m_view->LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/silent")));
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")));
    m_silence.open();
    // Back to the usual limit before the reload, so that the second attempt is not measured
    // against 300 ms.
    m_view->Page()->SetLoadTimeout(BrowserConstants::LoadTimeout);
    // F5 on the error page.
    m_view->reload();
    // This text is sent only after the gate has opened, so it can't come from the first attempt.
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Late")));
    QCOMPARE(m_view->url(), m_server.url(QStringLiteral("/hivora/silent")));
}

void tst_BrowserEngine::slowPageDoesNotTimeOut()
{
    // The site answers at once; the rest of its page comes well after the time-out. A page of
    // the site first, so that the engine's renderer for it is running by then.
    open(*m_view, QStringLiteral("/hivora"));
    if (QTest::currentTestFailed())
        return;
    // With 1000 ms here the gate opens at 3000 ms, three time-outs after the load began, while the
    // spy's default wait of 5000 ms leaves about 2 seconds for the rest of the page.
    const int timeout = 1000;
    m_silence.close();
    m_view->Page()->SetLoadTimeout(timeout);
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    m_view->LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/slow")));
    QTimer::singleShot(timeout * 3, this, [this] { m_silence.open(); });
    QVERIFY(loaded.wait());
    QCOMPARE(loaded.at(0).at(0).toBool(), true);
    const QString text = pageText(*m_view);
    // "Arrived" is in the second chunk only, so the page was received to its end and not just
    // shown in part.
    QVERIFY2(text.contains(QStringLiteral("Arrived")), qPrintable(text));
}

// Once the page's answer is in, what it fetches for itself is no concern of the time-out.
void tst_BrowserEngine::slowSubResourceDoesNotTimeOut()
{
    m_silence.close();
    m_view->Page()->SetLoadTimeout(300);
    m_view->show();
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    const QByteArray markup = "<p>Waiting for a picture</p><img src='/hivora/silent'>";
    // The markup contains spaces, quotes and angle brackets, so it is encoded to travel as one
    // query parameter.
    m_view->LoadWithUserAgent(
        m_server.url(QStringLiteral("/hivora/page?body=") + QString::fromLatin1(QUrl::toPercentEncoding(markup))));
    // The page's own text can be read while its picture is still being held back by the gate.
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Waiting for a picture")));
    // Nothing to wait for: the point is that nothing happens for several time-outs.
    QVERIFY(runEventsFor(3 * 300));
    QVERIFY(loaded.isEmpty()); // the picture is still on its way
    // The same text after 900 ms, three time-outs: no error page has replaced it.
    QCOMPARE(pageText(*m_view).trimmed(), QStringLiteral("Waiting for a picture"));
    m_silence.open();
}

// A password prompt holds the request back while the user types: the time-out waits for it.
void tst_BrowserEngine::noTimeOutWhileAPromptIsOpen()
{
    m_silence.close();
    m_view->Page()->SetLoadTimeout(300);
    m_view->show();
    QSignalSpy loaded(m_view.get(), &WebView::loadFinished);
    // A plain modal dialog is enough here: what holds the time-out back is that such a dialog is
    // open, not that it is the plug-in's own prompt.
    QDialog prompt;
    prompt.setModal(true);
    prompt.show();
    m_view->LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/silent")));
    // 1200 ms, four time-outs, in which the load may neither end nor be given up.
    QVERIFY(runEventsFor(4 * 300));
    QCOMPARE(loaded.count(), 0);
    prompt.hide();
    // With the dialog gone the time-out counts again and ends the load, which shows that it was
    // postponed and not switched off.
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")));
    m_silence.open();
}

void tst_BrowserEngine::jarCookiesReachThePage()
{
    // One the jar had before the window, and one a request of the plug-in's own brings while
    // the window is open.
    const QUrl site = m_server.url(QStringLiteral("/hivora"));
    // Returns whether the jar took the cookie, so a refusal shows up here and not as a puzzling
    // page later.
    QVERIFY(sharedJar()->setCookiesFromUrl(QNetworkCookie::parseCookies("early=1; Path=/"), site));
    m_view.reset();
    // The engine init() made is older than the cookie. A new one is needed to see whether it takes
    // over what the jar already holds.
    m_engine = std::make_unique<BrowserEngine>();
    m_view.reset(m_engine->NewView(nullptr));
    open(*m_view, QStringLiteral("/hivora/echo"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(pageText(*m_view).contains(QStringLiteral("early=1")), qPrintable(pageText(*m_view)));

    // This one is set while the engine is running, so it has to be passed on as a change and can't
    // have been read at the start.
    QVERIFY(sharedJar()->setCookiesFromUrl(QNetworkCookie::parseCookies("later=2; Path=/"), site));
    open(*m_view, QStringLiteral("/hivora/echo"));
    if (QTest::currentTestFailed())
        return;
    const QString text = pageText(*m_view);
    QVERIFY2(text.contains(QStringLiteral("early=1")) && text.contains(QStringLiteral("later=2")), qPrintable(text));
}

void tst_BrowserEngine::pageLogInIsSeenByTheLogInCheck()
{
    // Establishes that no log-in is left from an earlier case; otherwise the check after the load
    // would prove nothing.
    QVERIFY(!HivoraBrowser::IsLoggedIn());
    open(*m_view, QStringLiteral("/hivora/login"));
    if (QTest::currentTestFailed())
        return;
    // At once: the engine reports the cookie before the load ends.
    QVERIFY(HivoraBrowser::IsLoggedIn());
    // Exactly one: the engine's report must not leave a second copy in the jar.
    QCOMPARE(jarCookiesNamed("session").size(), 1);
    QCOMPARE(jarCookiesNamed("session").at(0).value(), QByteArray("s3cr3t"));
}

void tst_BrowserEngine::pageCookiesFollowTheJarsRules_data()
{
    QTest::addColumn<NetworkCookieJar::AcceptPolicy>("policy");
    QTest::addColumn<QStringList>("blocked");
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<bool>("kept");

    const QStringList none;
    // The hosts are written as the server is addressed, so the entry for the site matches the
    // pages of this test and the other one does not.
    const QStringList site = {QStringLiteral("127.0.0.1")};
    const QStringList other = {QStringLiteral("other.invalid")};
    QTest::newRow("sites navigated to") << NetworkCookieJar::AcceptOnlyFromSitesNavigatedTo << none << none << true;
    QTest::newRow("any site") << NetworkCookieJar::AcceptFromAnySite << none << none << true;
    // The block list wins over a policy that accepts any site.
    QTest::newRow("any site, this one blocked") << NetworkCookieJar::AcceptFromAnySite << site << none << false;
    QTest::newRow("sites navigated to, another blocked")
        << NetworkCookieJar::AcceptOnlyFromSitesNavigatedTo << other << none << true;
    QTest::newRow("only allowed sites, this one not")
        << NetworkCookieJar::AcceptOnlyFromAllowedSites << none << other << false;
    QTest::newRow("only allowed sites, this one allowed")
        << NetworkCookieJar::AcceptOnlyFromAllowedSites << none << site << true;
}

void tst_BrowserEngine::pageCookiesFollowTheJarsRules()
{
    QFETCH(NetworkCookieJar::AcceptPolicy, policy);
    QFETCH(QStringList, blocked);
    QFETCH(QStringList, allowed);
    QFETCH(bool, kept);

    // Changed while the window is open, as the preferences would.
    NetworkCookieJar *jar = sharedJar();
    // The engine exists already, so the rules have to be followed as they stand when a cookie
    // arrives and not as they were when the window opened.
    jar->setAcceptPolicy(policy);
    jar->setBlockedHosts(blocked);
    jar->setAllowedHosts(allowed);

    open(*m_view, QStringLiteral("/hivora/set?cookie=flavour%3Dmint%3B%20Path%3D%2F"));
    if (QTest::currentTestFailed())
        return;
    open(*m_view, QStringLiteral("/hivora/echo"));
    if (QTest::currentTestFailed())
        return;
    const QString text = pageText(*m_view);
    // The rule is checked on both sides: here by what the page sends back to the site, in the next
    // line by what the jar holds for the plug-in's own requests.
    QCOMPARE(text.contains(QStringLiteral("flavour=mint")), kept);
    QCOMPARE(jarCookiesNamed("flavour").size(), kept ? 1 : 0);
}

void tst_BrowserEngine::pageDeletesACookie()
{
    // The lifetime of an hour makes this a lasting cookie and not one of the session.
    QVERIFY(sharedJar()->setCookiesFromUrl(QNetworkCookie::parseCookies("flavour=mint; Path=/; Max-Age=3600"),
                                           m_server.url(QStringLiteral("/hivora"))));
    m_view.reset();
    m_engine = std::make_unique<BrowserEngine>();
    m_view.reset(m_engine->NewView(nullptr));
    // Decodes to "flavour=gone; Path=/; Max-Age=0". Name, path and host are those of the stored
    // cookie, so it is this one that expires at once.
    open(*m_view, QStringLiteral("/hivora/set?cookie=flavour%3Dgone%3B%20Path%3D%2F%3B%20Max-Age%3D0"));
    if (QTest::currentTestFailed())
        return;
    // Waited for, because the engine's report of the deletion may reach the jar after the load has
    // ended.
    WAIT_VERIFY(jarCookiesNamed("flavour").isEmpty());
    open(*m_view, QStringLiteral("/hivora/echo"));
    if (QTest::currentTestFailed())
        return;
    // Looks for the name and not for a value, so neither the old cookie nor the one that was to
    // replace it may be left.
    QVERIFY(!pageText(*m_view).contains(QStringLiteral("flavour")));
}

void tst_BrowserEngine::siteChallengeGetsBetaCredentials()
{
    // Set before the load, since the challenge is answered while the page is being fetched. No
    // DialogDriver is at hand: the credentials have to be supplied without asking the user.
    qputenv("HIVORA_BETA_SITE_USERNAME", "tester");
    qputenv("HIVORA_BETA_SITE_PASSWORD", "letmein");
    open(*m_view, QStringLiteral("/hivora/beta"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(pageText(*m_view).contains(QStringLiteral("Beta site")));
}

void tst_BrowserEngine::sitePasswordPrompt_data()
{
    QTest::addColumn<QList<DialogDriver::Answer>>("answers");
    QTest::addColumn<QString>("shown");

    const DialogDriver::Answer member{true, QStringLiteral("member"), QStringLiteral("secret")};
    const DialogDriver::Answer wrong{true, QStringLiteral("member"), QStringLiteral("guess")};
    const DialogDriver::Answer cancel{false, {}, {}};
    QTest::newRow("typed credentials") << QList<DialogDriver::Answer>{member} << "Welcome, member";
    // The first answer is refused by the server, so a second prompt has to appear and take the
    // second answer.
    QTest::newRow("wrong, then right") << QList<DialogDriver::Answer>{wrong, member} << "Welcome, member";
    QTest::newRow("cancelled") << QList<DialogDriver::Answer>{cancel} << cancelledPromptShows("Members only");
}

// The plug-in's prompt stands in for the engine's, for the pages of the window as for its own
// requests.
void tst_BrowserEngine::sitePasswordPrompt()
{
    QFETCH(QList<DialogDriver::Answer>, answers);
    QFETCH(QString, shown);

    const int prompts = answers.size();
    // Has to be there before the load, as the prompt is answered while the page is still being
    // fetched.
    DialogDriver driver(answers);
    m_view->show();
    m_view->LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/members")));
    WAIT_VERIFY2(pageText(*m_view).contains(shown), qPrintable(pageText(*m_view)));
    const QString address = m_server.url(QStringLiteral("/hivora/members")).toString();
    // One text is recorded for each prompt, so this counts the prompts the user would have seen.
    QCOMPARE(driver.introTexts.size(), prompts);
    QCOMPARE(driver.introTexts.first(),
             QStringLiteral("<qt>Enter username and password for \"%1\" at %1</qt>").arg(address));
    QCOMPARE(driver.extraDialogs, 0);
    // One request for each answer and the first: a cancelled prompt is not asked again with
    // nothing typed (WebEngine's own try again may be on its way before the load is stopped).
    m_server.settle();
    const QList<RecordedRequest> requests = m_server.requests("/hivora/members");
    // The first request carries no credentials and each accepted answer adds one. One right answer
    // makes 2 requests, a wrong and a right one 3, and a cancelled prompt leaves it at 1.
    const int expected = answers.constLast().accept ? prompts + 1 : prompts;
#ifdef HIVORA_WEBENGINE
    const int slack = answers.constLast().accept ? 0 : 1;
#else
    const int slack = 0;
#endif
    // Without slack this asks for an exact count; for a cancelled prompt under WebEngine it
    // accepts 1 or 2.
    QVERIFY2(requests.size() >= expected && requests.size() <= expected + slack,
             qPrintable(QString::number(requests.size())));
    if (answers.constLast().accept)
        QCOMPARE(requests.constLast().header("Authorization"), "Basic " + QByteArray("member:secret").toBase64());
}

void tst_BrowserEngine::proxyPasswordPrompt_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("shown");
    // The proxy's own page, that it could not reach the site.
    QTest::newRow("typed credentials") << true << "tinyproxy";
    QTest::newRow("cancelled") << false << cancelledPromptShows("tinyproxy");
}

// A proxy of the preferences that wants a password the preferences do not have: the user is
// asked, and what is typed gets the page through.
void tst_BrowserEngine::proxyPasswordPrompt()
{
    QFETCH(bool, accept);
    QFETCH(QString, shown);

    ProxyProcess proxy;
    // The proxy asks for a name and password, but openThroughProxy() enters only host and port in
    // the preferences, so the user has to be asked.
    QVERIFY(proxy.startTinyproxy(QStringLiteral("walker"), QStringLiteral("gate")));
    openThroughProxy(proxy.port());
    DialogDriver driver({{accept, QStringLiteral("walker"), QStringLiteral("gate")}});
    // Names ending in "invalid" are reserved and never resolve, so any page that appears comes
    // from the proxy or from the engine itself.
    m_view->LoadWithUserAgent(QUrl(QStringLiteral("http://community.invalid/hivora")));
    WAIT_COMPARE(driver.introTexts.size(), 1);
    QCOMPARE(driver.introTexts.first(), QStringLiteral("<qt>Connect to proxy \"127.0.0.1\" using:</qt>"));
    // Let through, the proxy tries the site.
    if (accept)
        WAIT_VERIFY(proxy.log().contains("community.invalid"));
    WAIT_VERIFY2(pageText(*m_view).contains(shown), qPrintable(pageText(*m_view)));
    QCOMPARE(driver.extraDialogs, 0);
}

void tst_BrowserEngine::applicationProxyOnlyWhileTheEngineExists()
{
    // WebKit's page goes through the shared manager, which has the proxy itself; WebEngine
    // follows Qt's application proxy, which is the preferences' only while the window is there.
#ifdef HIVORA_WEBENGINE
    const bool followed = true;
#else
    const bool followed = false;
#endif
    // Without an engine the application proxy is what it was before any window, and that is the
    // value to compare with at the end.
    m_view.reset();
    m_engine.reset();
    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    HivoraPreferences *preferences = HivoraPlugin::Preferences();
    preferences->ProxyTypePreference().Attr().Edit(QStringLiteral("2"));
    preferences->ProxyPortPreference().Attr().Edit(QStringLiteral("3128"));
    // Read from the manager, so that the expectation is the proxy as the plug-in built it from the
    // preferences. The port check after it makes sure that the edit has reached the manager.
    const QNetworkProxy preferred = NetworkAccessManager::Instance()->proxy();
    QCOMPARE(preferred.port(), quint16(3128));
    {
        // Lives in a block of its own, so that its end comes before the last comparison.
        BrowserEngine engine;
        QCOMPARE(QNetworkProxy::applicationProxy(), followed ? preferred : before);
        // Changed while the window is open.
        preferences->ProxyPortPreference().Attr().Edit(QStringLiteral("8080"));
        const QNetworkProxy changed = NetworkAccessManager::Instance()->proxy();
        QCOMPARE(changed.port(), quint16(8080));
        // A WebEngine window has to take on the new port of 8080 at once; the proxy it found when
        // it was opened would still have 3128.
        QCOMPARE(QNetworkProxy::applicationProxy(), followed ? changed : before);
    }
    // Closing the window undoes its setting, even though the preferences changed in the meantime.
    QCOMPARE(QNetworkProxy::applicationProxy(), before);
}

void tst_BrowserEngine::pageGoesThroughTheProxy()
{
    ProxyProcess proxy;
    // Started without a name and password, so no prompt is expected and no DialogDriver is needed.
    QVERIFY(proxy.startTinyproxy());
    openThroughProxy(proxy.port());
    m_view->LoadWithUserAgent(QUrl(QStringLiteral("http://community.invalid/hivora")));
    // The log shows that the request took the way through the proxy; the page's text then shows
    // that the proxy's answer came back.
    WAIT_VERIFY(proxy.log().contains("community.invalid"));
    WAIT_VERIFY(pageText(*m_view).contains(QStringLiteral("tinyproxy")));
}

void tst_BrowserEngine::openThroughProxy(quint16 port)
{
    // Both go before the preferences change, so that the new engine starts with the proxy and the
    // community address already in place.
    m_view.reset();
    m_engine.reset();
    HivoraPreferences *preferences = HivoraPlugin::Preferences();
    preferences->ProxyTypePreference().Attr().Edit(QStringLiteral("2"));
    preferences->ProxyHostPreference().Attr().Edit(QStringLiteral("127.0.0.1"));
    preferences->ProxyPortPreference().Attr().Edit(QString::number(port));
    // A site by name (the engine would not send a loopback address through a proxy), which only
    // the proxy tries to reach, and which it answers with a page of its own.
    useCommunity(QStringLiteral("community.invalid"), QStringLiteral("http"));
    // useCommunity() without a port has removed the test server's port from the settings, so the
    // name stands alone when this engine is made.
    m_engine = std::make_unique<BrowserEngine>();
    m_view.reset(m_engine->NewView(nullptr));
    m_view->show();
}

// Gives back null when the window does not get ready in time, since QVERIFY can't be used in a
// function that returns a value. Callers check the result themselves.
std::unique_ptr<HivoraBrowser> tst_BrowserEngine::openWindow()
{
    auto window = std::make_unique<HivoraBrowser>(nullptr, QStringLiteral("Kelvara Community"));
    window->show();
    window->activateWindow();
    // A plain pointer for the lambda, while the unique_ptr keeps the ownership it hands to the
    // caller.
    HivoraBrowser *shown = window.get();
    // Ready means two things: the home page has replaced the connecting page, and the window is
    // active, without which key presses might not get through.
    if (!waitFor([shown] { return !shown->PlaceholderView() && QApplication::activeWindow() == shown; }))
        return nullptr;
    return window;
}

void tst_BrowserEngine::windowShowsTheHomePage()
{
    // The window brings a view of its own, so the fixture's view and engine are not needed beside
    // it.
    m_view.reset();
    m_engine.reset();
    auto window = std::make_unique<HivoraBrowser>(nullptr, QStringLiteral("Kelvara Community"));
    // The connecting page is there until the first load ends.
    QVERIFY(window->PlaceholderView());
    QVERIFY(!window->View()->isVisible());
    window->show();
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(window->View()->isVisible());
    WAIT_VERIFY(pageText(*window->View()).contains(QStringLiteral("Home")));
    const QList<RecordedRequest> home = m_server.requests("/hivora");
    // Opening the window costs one request for the home page, made with the plug-in's agent and
    // not repeated when the view takes the connecting page's place.
    QCOMPARE(home.size(), 1);
    QCOMPARE(home.at(0).header("User-Agent"), Community::UserAgent().toLatin1());
}

void tst_BrowserEngine::backspace_data()
{
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expectedText"); // the field's text after the key; empty: none
    QTest::addColumn<bool>("goesBack");

    // With nothing to edit, the key is the browser's "back".
    QTest::newRow("outside any field") << "<p id=field>abc</p>" << QString() << true;
    QTest::newRow("text input") << "<input id=field value=abc>"
                                << "ab" << false;
    QTest::newRow("text area") << "<textarea id=field>abc</textarea>"
                               << "ab" << false;
    QTest::newRow("editable block") << "<div id=field contenteditable>abc</div>"
                                    << "ab" << false;
    // A check box is an input too, but it takes no text, so the key still goes back.
    QTest::newRow("check box") << "<input id=field type=checkbox>" << QString() << true;
    // Nothing may be deleted here, yet the key must not leave the page either: a read-only field
    // counts as a text field.
    QTest::newRow("read-only input") << "<input id=field readonly value=abc>"
                                     << "abc" << false;
}

void tst_BrowserEngine::backspace()
{
    QFETCH(QString, markup);
    QFETCH(QString, expectedText);
    QFETCH(bool, goesBack);

    m_view.reset();
    m_engine.reset();
    const std::unique_ptr<HivoraBrowser> window = openWindow();
    QVERIFY(window);
    WebView *view = window->View();
    QSignalSpy loaded(view, &WebView::loadFinished);
    view->LoadWithUserAgent(
        m_server.url(QStringLiteral("/hivora/page?body=") + QString::fromLatin1(QUrl::toPercentEncoding(markup))));
    QVERIFY(loaded.wait());
    // The caret at the end of the text, as after typing it.
    QVERIFY(runScript(*view, QStringLiteral("(function () { var field = document.getElementById('field');"
                                            " field.setAttribute('tabindex', '0'); field.focus();"
                                            " if (field.isContentEditable) {"
                                            "  var range = document.createRange(); range.selectNodeContents(field);"
                                            "  range.collapse(false); var selection = window.getSelection();"
                                            "  selection.removeAllRanges(); selection.addRange(range);"
                                            " } else if (field.type == 'text' || field.localName == 'textarea') {"
                                            "  field.setSelectionRange(field.value.length, field.value.length);"
                                            " }"
                                            " return document.activeElement == field; })()"))
                .toBool());

    QVERIFY(waitForKeyInput(*view));
    QSignalSpy back(view, &WebView::loadFinished);
    QTest::keyClick(inputTarget(*view), Qt::Key_Backspace);
    if (goesBack) {
        QVERIFY(back.wait());
        QCOMPARE(view->url().path(), QStringLiteral("/hivora"));
        return;
    }
    const QString text = QStringLiteral("(function () { var field = document.getElementById('field');"
                                        " return field.value === undefined ? field.textContent : field.value; })()");
    WAIT_COMPARE(runScript(*view, text).toString(), expectedText);
    // A back would have started with the key, which the page has had by the next script.
    runScript(*view, QStringLiteral("1"));
    QCOMPARE(back.size(), 0);
    QCOMPARE(view->url().path(), QStringLiteral("/hivora/page"));
}

void tst_BrowserEngine::escapeKeepsTheWindowOpen()
{
    m_view.reset();
    m_engine.reset();
    const std::unique_ptr<HivoraBrowser> window = openWindow();
    QVERIFY(window);
    QTest::keyClick(inputTarget(*window->View()), Qt::Key_Escape);
    // By the time the script has answered, the page has had the key, so a window that closes on it
    // would be gone when it is looked at.
    runScript(*window->View(), QStringLiteral("1"));
    QVERIFY(window->isVisible());
    QCOMPARE(window->result(), 0);
}

HIVORA_WINDOW_TEST_MAIN(tst_BrowserEngine)
#include "tst_browserengine.moc"
