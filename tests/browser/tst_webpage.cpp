/*
 * Tests how the window's web page behaves on the WebKit engine: where a navigation goes, how files
 * reach the download manager, what the context menu offers and which error page a failed load ends
 * in. Most tests load the links page with openLinksPage(), act on it by position, and then compare
 * signals, the requests the test server recorded and the text the frame shows. Small servers in
 * the test's own thread produce the failures an ordinary web server cannot, such as silence, a
 * broken handshake or a proxy's refusal. They need the event loop, so the tests wait with spies
 * and wait macros and do not block. init() restores the community settings, and cleanup() drops
 * the shared managers together with any proxy set on them.
 */
#include "browsertest.h"
#include "common/waitfor.h"

#include "browser/localpages.h"
#include "browser/webpage.h"
#include "browser/webview.h"
#include "core/community.h"
#include "network/constants.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "transfer/downloadmanager.h"

#include "common/testhost.h"
#include "common/testserver.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>
#include <QtTest>

#include <memory>

using namespace Hivora;

namespace
{

// Exposes the navigation policy to the table test.
class PolicyPage : public WebPage
{
public:
    using WebPage::acceptNavigationRequest;
};

// Plain literals: moc does not read raw strings.
const char LinksPage[] =
    "<html><body style='margin:0'>"
    "<p id='text'>The stamps of the week</p>"
    "<a id='stamps' href='/hivora/stamps' "
    "style='position:absolute;left:10px;top:40px;width:200px;height:30px;display:block'>stamps</a>"
    "<a id='other' href='http://other.invalid/gallery' "
    "style='position:absolute;left:10px;top:80px;width:200px;height:30px;display:block'>other site</a>"
    "<a id='blank' href='/hivora/stamps' target='_blank' "
    "style='position:absolute;left:10px;top:120px;width:200px;height:30px;display:block'>new window</a>"
    "<a id='zip' href='/files/stamp.zip' "
    "style='position:absolute;left:10px;top:160px;width:200px;height:30px;display:block'>stamp</a>"
    "<a id='broken' href='/files/broken.zip' "
    "style='position:absolute;left:10px;top:200px;width:200px;height:30px;display:block'>broken stamp</a>"
    "</body></html>";

// Holds the schemes that must be dropped as well as those the desktop may get. If a "file" address
// were handed on, the capture would record it and the row would fail.
const QStringList CapturedSchemes = {QStringLiteral("http"), QStringLiteral("https"),         QStringLiteral("mailto"),
                                     QStringLiteral("file"), QStringLiteral("javascript"),    QStringLiteral("data"),
                                     QStringLiteral("ftp"),  QStringLiteral("kelvara-custom")};

// The load time-out of the tests that drive it; the other tests keep the page's own.
const int ShortTimeout = 200;

// An HTTP server in the test's own thread whose answers the test paces: none at all (each
// connection is taken and left alone), or the head at once and the body a piece at a time.
class PacedServer
{
public:
    // A single signal may stand for several waiting connections, so they are taken until none is
    // left. The sockets are children of the server and go with it.
    PacedServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                take(socket);
        });
    }

    // No port is given, so the system picks a free one. url() makes sense after this call, when
    // the port is known.
    bool start() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    // The body of every answer from now on, in pieces this far apart; none: no answer.
    void answer(const QByteArray &body, int pieceSize, int interval)
    {
        // Read when a request has come in and copied for that answer, so a change affects later
        // requests and not a body already on its way.
        m_body = body;
        m_pieceSize = pieceSize;
        m_interval = interval;
    }

    // Counts complete request heads, including those that get no answer.
    int requests = 0;

private:
    void take(QTcpSocket *socket)
    {
        // Shared by the calls of the handler below, so each connection collects its own head.
        auto head = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
            *head += socket->readAll();
            // A head can arrive in several pieces; the empty line marks its end.
            if (!head->contains("\r\n\r\n"))
                return;
            // Emptied so that a second request on the same connection is seen and counted too.
            head->clear();
            ++requests;
            if (m_body.isEmpty())
                return;
            // The length tells the client when the body is complete, as the connection is not
            // closed after it.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          QByteArray::number(m_body.size()) + "\r\n\r\n");
            // A child of the socket: if the client hangs up and the socket is deleted, the timer
            // goes too and writes nothing more.
            auto *pacer = new QTimer(socket);
            auto sent = std::make_shared<int>(0);
            // Body and piece size are captured as copies, so that answer() can set new ones while
            // this body is still being sent.
            QObject::connect(pacer, &QTimer::timeout, socket, [socket, pacer, sent, body = m_body, size = m_pieceSize] {
                socket->write(body.mid(*sent, size));
                *sent += size;
                // The count may run past the end, because the last piece can be shorter: 10 bytes
                // in pieces of 3 count 3, 6, 9, 12.
                if (*sent >= body.size())
                    pacer->stop();
            });
            pacer->start(m_interval);
        });
    }

    QTcpServer m_server;
    // Empty means that requests are counted and left without an answer, which is how the server
    // starts.
    QByteArray m_body;
    int m_pieceSize = 0;
    int m_interval = 0;
};

// A server that answers whatever comes in as a plain HTTP server answers bytes it cannot
// read, and hangs up: a TLS client gets no handshake from it.
class PlainServer
{
public:
    PlainServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    // What came in is thrown away; the answer is the same for any bytes.
                    socket->readAll();
                    socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // Closes after the waiting bytes have been sent, so the client does get the
                    // text in place of a handshake.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    bool start() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// A SOCKS5 proxy that turns every connect request down with one reply code, and keeps the
// host names it was asked for. It resolves nothing: a name it gets stays on the machine.
class RefusingSocks5Proxy
{
public:
    // The SOCKS5 reply code for a host that cannot be reached. The test below expects the network
    // layer to report it as a host that was not found.
    static const char HostUnreachable = 0x04;

    explicit RefusingSocks5Proxy(char reply) : m_reply(reply)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                take(socket);
        });
    }
    bool start() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

    // In the order of the requests. Requests for a numeric address leave no entry.
    QStringList hostNames;

private:
    // Goes through the two steps of the protocol, the greeting and the connect request. Either may
    // arrive in pieces, so the bytes gather in a buffer and the handler returns until a step is
    // complete.
    void take(QTcpSocket *socket)
    {
        auto greeted = std::make_shared<bool>(false);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, greeted, buffer] {
            *buffer += socket->readAll();
            if (!*greeted) {
                // Version, number of methods, the methods.
                if (buffer->size() < 2 || buffer->size() < 2 + quint8(buffer->at(1)))
                    return;
                // Takes off just the greeting, for instance 3 bytes for "05 01 00", because the
                // connect request may already follow it in the buffer. The code then goes on to
                // look for that request.
                buffer->remove(0, 2 + quint8(buffer->at(1)));
                *greeted = true;
                socket->write(QByteArray::fromHex("0500")); // no authentication
            }
            // Version, command, reserved, address type, address, port.
            if (buffer->size() < 5)
                return;
            const char type = buffer->at(3);
            // Four bytes for IPv4, sixteen for IPv6, otherwise a length byte and the name.
            // "community.kelvara.test" has 22 letters, so this gives 23 and the whole request is 4
            // + 23 + 2 = 29 bytes. The cast matters where char is signed: a length above 127 would
            // turn negative.
            const int addressLength = type == 0x01 ? 4 : type == 0x04 ? 16 : 1 + quint8(buffer->at(4));
            if (buffer->size() < 4 + addressLength + 2)
                return;
            // The name starts after its length byte, hence position 5 and one byte less than the
            // address length.
            if (type == 0x03)
                hostNames.append(QString::fromLatin1(buffer->mid(5, addressLength - 1)));
            buffer->clear();
            // Version, reply code, a reserved byte, the type for IPv4, then an address and a port
            // of zeros: ten bytes, the full form a client waits for even when it is refused.
            socket->write(QByteArray(1, 0x05) + m_reply + QByteArray::fromHex("000100000000") +
                          QByteArray::fromHex("0000"));
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    char m_reply;
};

// What a local error page reads as, rendered on its own (with room for its content block).
QString errorPageText(const QString &html = LocalPages::ErrorPage())
{
    // A plain engine page, without the behaviour under test, so its text can serve as the expected
    // value.
    QWebPage page;
    page.setViewportSize(QSize(800, 600));
    QSignalSpy loaded(&page, &QWebPage::loadFinished);
    page.mainFrame()->setHtml(html);
    // The spy exists before setHtml(), so this works whether the load ends within that call or
    // later.
    waitFor([&loaded] { return !loaded.isEmpty(); });
    return page.mainFrame()->toPlainText();
}

// The ways a load can fail. networkFailureShowsErrorPage() turns each into a server, a proxy or an
// address in its switch, so a new value needs a case there and a row in the data.
enum class Failure {
    Refused,
    NoAnswer,
    // The site itself answers with a redirect, and the server it leads to stays silent.
    NoAnswerAfterRedirect,
    HttpProxyRefused,
    Socks5ProxyRefused,
    // The proxy can be reached and speaks the protocol, but turns the name down.
    HostNotFound,
    Tls
};

} // namespace

// Needed to use the types as columns of test data. The macro has to stand outside all namespaces,
// which is why it comes after the unnamed one has ended.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(Hivora::LoadFailure)

class tst_WebPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void navigationPolicy_data();
    void navigationPolicy();

    void userAgent();
    void redirectKeepsTheEngineAgent();
    void zipLinkGoesToDownloadManager();
    void failedTransferShowsErrorPage();
    void errorPage();
    void errorPageKeepsTheHostOutOfTheMarkup();
    void loadErrorPageRetryAddress_data();
    void loadErrorPageRetryAddress();
    void contextMenu_data();
    void contextMenu();
    void saveLinkGoesToDownloadManager();
    void anotherSitesFileIsNotTaken();

    void networkFailureShowsErrorPage_data();
    void networkFailureShowsErrorPage();
    void reloadAfterTimeOutTriesAgain();
    void slowPageDoesNotTimeOut();
    void httpErrorAnswers_data();
    void httpErrorAnswers();
    void failedSubFrameKeepsTheEnginePage();
    void networkLayerKnowsTheEngine();

private:
    // A shown view on the links page of the test site.
    void openLinksPage(WebView &view);
    // Presses the left button in the middle of the element with this id, so the engine sees a real
    // click and not one from a script.
    void click(WebView &view, const QString &id);
    // Sends a context-menu event; answers the entries of the menu it brought up (and copies
    // with the first one), or nothing when none came up.
    QList<QAction *> rightClick(WebView &view, const QPoint &pos, bool expectMenu);

    TestServer m_server;
    // One folder for all tests here, removed when the test object goes.
    QTemporaryDir m_communityFolder;
};

void tst_WebPage::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    // Lets the spies keep the reply that unsupportedContent carries, so that a test can take it
    // out again as a pointer.
    qRegisterMetaType<QNetworkReply *>();
    QVERIFY(m_communityFolder.isValid());
    useCommunityFolder(m_communityFolder.path());
    // The handler keeps just the pointer. That works because the texts given to it are literals or
    // constants that last as long as the program.
    auto html = [](const char *body) {
        return [body](const httplib::Request &, httplib::Response &res) { res.set_content(body, "text/html"); };
    };
    m_server.server().Get("/hivora", html("<html><body><p>Home</p></body></html>"));
    m_server.server().Get("/hivora/links", html(LinksPage));
    m_server.server().Get("/hivora/moved",
                          [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/hivora/stamps"); });
    m_server.server().Get("/hivora/stamps", html("<html><body><p>Stamps</p></body></html>"));
    m_server.server().Get("/files/stamp.zip", [](const httplib::Request &, httplib::Response &res) {
        // The smallest archive there is: the end record of 4 + 18 = 22 bytes, with no entries. The
        // length is explicit, since the zeros would end a C string.
        res.set_content(std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip");
    });
    m_server.server().Get("/hivora/away", [](const httplib::Request &req, httplib::Response &res) {
        res.set_redirect(req.get_param_value("to"));
    });
    m_server.server().Get("/hivora/missing", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("<html><body><p>No such page on the site</p></body></html>", "text/html");
    });
    m_server.server().Get("/hivora/down", [](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
        res.set_content("<html><body><p>The site is down for a moment</p></body></html>", "text/html");
    });
    // A status and no body, so the engine has nothing to show for it.
    m_server.server().Get("/hivora/gone", [](const httplib::Request &, httplib::Response &res) { res.status = 404; });
    // Has the type of an archive despite the error status, so that it takes the way of a download
    // and not that of a page.
    m_server.server().Get("/files/broken.zip", [](const httplib::Request &, httplib::Response &res) {
        res.status = 500;
        res.set_content("no such stamp", "application/zip");
    });
    QVERIFY(m_server.start());
}

void tst_WebPage::init()
{
    // Set for each row, because some tests switch to another community host.
    useCommunity(m_server.host(), QStringLiteral("http"), m_server.port());
    m_server.settle(); // the last test's requests are all in before they go
    // The tests compare exact numbers of requests, so they have to start from none.
    m_server.clearRequests();
}

// A proxy set on the network manager would reach the next test if the manager lived on. The views
// are locals of the test functions, so they are gone by now.
void tst_WebPage::cleanup()
{
    NetworkAccessManager::DestroyInstance();
    DownloadManager::DestroyInstance();
}

void tst_WebPage::navigationPolicy_data()
{
    QTest::addColumn<QString>("address");
    // False passes a null frame, which is how the engine asks about a page that would open in a
    // new window.
    QTest::addColumn<bool>("inFrame");
    // True means that the page accepts the navigation; the desktop then gets nothing.
    QTest::addColumn<bool>("inside");
    QTest::addColumn<QString>("desktop"); // what the desktop browser gets; empty: nothing

    const QString none;
    QTest::newRow("site root + /hivora/stamps")
        << "https://community.kelvara.test/hivora/stamps" << true << true << none;
    QTest::newRow("home URL") << "https://community.kelvara.test/hivora" << true << true << none;
    // On the community's host, yet meant for the desktop browser: the section at the start of the
    // path decides.
    QTest::newRow("/tutorials/ section") << "https://community.kelvara.test/tutorials/intro" << true << false
                                         << "https://community.kelvara.test/tutorials/intro";
    // The word "tutorials" further along the path is not the section, so the page stays.
    QTest::newRow("/hivora/tutorials_latest")
        << "https://community.kelvara.test/hivora/tutorials_latest" << true << true << none;
    QTest::newRow("/forum/ section") << "https://community.kelvara.test/forum/topic?id=4" << true << false
                                     << "https://community.kelvara.test/forum/topic?id=4";
    QTest::newRow("/showcase/turntable/ section") << "https://community.kelvara.test/showcase/turntable/17" << true
                                                  << false << "https://community.kelvara.test/showcase/turntable/17";
    // Only the turntable part of the showcase is outside, not the showcase as a whole.
    QTest::newRow("/showcase/ alone") << "https://community.kelvara.test/showcase/17" << true << true << none;
    QTest::newRow("another site") << "http://other.invalid/gallery" << true << false << "http://other.invalid/gallery";
    QTest::newRow("sub-domain of the community host")
        << "https://files.community.kelvara.test/hivora/x" << true << true << none;
    // A final dot is the full form of the same host name.
    QTest::newRow("trailing dot") << "https://community.kelvara.test./hivora" << true << true << none;
    // The host name is compared whole: anywhere else in an address it says nothing.
    QTest::newRow("host in another site's query") << "http://other.invalid/?from=community.kelvara.test" << true
                                                  << false << "http://other.invalid/?from=community.kelvara.test";
    QTest::newRow("host in another site's path") << "http://other.invalid/community.kelvara.test/x" << true << false
                                                 << "http://other.invalid/community.kelvara.test/x";
    // What stands before the "@" is a user name; the host is other.invalid.
    QTest::newRow("host as user name") << "http://community.kelvara.test@other.invalid/" << true << false
                                       << "http://community.kelvara.test@other.invalid/";
    QTest::newRow("host as another site's sub-domain") << "http://community.kelvara.test.other.invalid/" << true
                                                       << false << "http://community.kelvara.test.other.invalid/";
    QTest::newRow("host as a name's end")
        << "http://evilcommunity.kelvara.test/" << true << false << "http://evilcommunity.kelvara.test/";
    QTest::newRow("about:blank in another site's query")
        << "http://other.invalid/?about:blank" << true << false << "http://other.invalid/?about:blank";
    // QUrl writes scheme and host in small letters but keeps the path, so "/FORUM/" shows that
    // sections are compared without regard to case.
    QTest::newRow("capitals + /FORUM/") << "HTTPS://COMMUNITY.KELVARA.TEST/FORUM/Latest" << true << false
                                        << "https://community.kelvara.test/FORUM/Latest";
    QTest::newRow("capitals in the path of a page")
        << "https://community.kelvara.test/Hivora/Stamps" << true << true << none;
    QTest::newRow("about:blank") << "about:blank" << true << true << none;
    // Without a frame there is no window to keep the page in, so even a community page goes to the
    // desktop.
    QTest::newRow("null frame, community page") << "https://community.kelvara.test/hivora/stamps" << false << false
                                                << "https://community.kelvara.test/hivora/stamps";
    QTest::newRow("null frame, another site") << "http://other.invalid/" << false << false << "http://other.invalid/";
    // An empty new window is neither accepted nor handed on, since the desktop could do nothing
    // with it.
    QTest::newRow("null frame, about:blank") << "about:blank" << false << false << none;
    // The one scheme besides http and https that the desktop gets.
    QTest::newRow("mailto") << "mailto:support@other.invalid" << true << false << "mailto:support@other.invalid";
    // From here on the schemes reach neither the page nor the desktop, because a link on a page
    // must not start something on the user's machine.
    QTest::newRow("file: is dropped") << "file:///etc/passwd" << true << false << none;
    QTest::newRow("javascript: is dropped") << "javascript:alert(1)" << true << false << none;
    QTest::newRow("data: is dropped") << "data:text/html,<p>hi</p>" << true << false << none;
    QTest::newRow("ftp: is dropped") << "ftp://other.invalid/stamp.zip" << true << false << none;
    QTest::newRow("custom scheme is dropped") << "kelvara-custom://run?cmd=x" << true << false << none;
    QTest::newRow("null frame, file: is dropped") << "file:///etc/passwd" << false << false << none;
}

// Puts the question to the page directly, so nothing is loaded and the host names need not exist.
void tst_WebPage::navigationPolicy()
{
    QFETCH(QString, address);
    QFETCH(bool, inFrame);
    QFETCH(bool, inside);
    QFETCH(QString, desktop);

    // Written with capitals while the rows use small letters: host names are compared without
    // regard to case.
    useCommunity(QStringLiteral("Community.Kelvara.Test"));
    DesktopCapture capture(CapturedSchemes);
    PolicyPage page;
    QSignalSpy linkClicked(&page, &QWebPage::linkClicked);

    const QUrl url(address);
    const bool accepted = page.acceptNavigationRequest(inFrame ? page.mainFrame() : nullptr, QNetworkRequest(url),
                                                       QWebPage::NavigationTypeLinkClicked);
    QCOMPARE(accepted, inside);
    // The page emits linkClicked for what it accepts, and stays silent about addresses it refuses
    // or passes on.
    QCOMPARE(linkClicked.count(), inside ? 1 : 0);
    if (inside)
        QCOMPARE(linkClicked.at(0).at(0).toUrl(), url);
    if (desktop.isEmpty()) {
        QVERIFY(capture.opened.isEmpty());
    } else {
        QCOMPARE(capture.opened.size(), 1);
        QCOMPARE(capture.opened.at(0).toString(), desktop);
    }
}

// A failed check in here ends just this function. The callers therefore look at
// currentTestFailed() before they go on with a page that may not be there.
void tst_WebPage::openLinksPage(WebView &view)
{
    // Large enough for all links, whose places the page fixes, and for an empty area beside them.
    view.resize(800, 600);
    view.show();
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/links")));
    QVERIFY(loaded.wait());
    QCOMPARE(loaded.at(0).at(0).toBool(), true);
}

void tst_WebPage::click(WebView &view, const QString &id)
{
    const QWebElement link = view.page()->mainFrame()->findFirstElement(QLatin1Char('#') + id);
    QVERIFY(!link.isNull());
    // The element's place in the page is used as a place in the view, which holds as long as the
    // page is not scrolled.
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
}

// Two agents are in use: the window's own name for loads it starts through LoadWithUserAgent(),
// and the engine's for scripts and for loads that begin in the page.
void tst_WebPage::userAgent()
{
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    WAIT_COMPARE(m_server.requests("/hivora/links").size(), 1);
    QCOMPARE(m_server.requests("/hivora/links").at(0).header("User-Agent"), QByteArray("Hivora 2011"));
    // Scripts of the page see the engine's agent.
    const QString script =
        view.page()->mainFrame()->evaluateJavaScript(QStringLiteral("navigator.userAgent")).toString();
    QVERIFY2(script.contains(QLatin1String("AppleWebKit")), qPrintable(script));

    // A load the page starts itself carries the engine's own agent.
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    // Following a link is a load the page starts, without LoadWithUserAgent().
    click(view, QStringLiteral("stamps"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(loaded.wait());
    QCOMPARE(view.url(), m_server.url(QStringLiteral("/hivora/stamps")));
    WAIT_COMPARE(m_server.requests("/hivora/stamps").size(), 1);
    const QByteArray agent = m_server.requests("/hivora/stamps").at(0).header("User-Agent");
    // Both halves count: the window's name is gone and the engine's is there, so a request with no
    // agent would fail too.
    QVERIFY2(agent != "Hivora 2011" && agent.contains("AppleWebKit"), agent.constData());
}

// The site's redirect is a load the engine starts itself.
void tst_WebPage::redirectKeepsTheEngineAgent()
{
    WebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/moved")));
    QVERIFY(loaded.wait());
    QCOMPARE(view.url(), m_server.url(QStringLiteral("/hivora/stamps")));
    // The first request is the window's own load, so it still carries the window's name.
    QCOMPARE(m_server.requests("/hivora/moved").at(0).header("User-Agent"), QByteArray("Hivora 2011"));
    WAIT_COMPARE(m_server.requests("/hivora/stamps").size(), 1);
    const QByteArray agent = m_server.requests("/hivora/stamps").at(0).header("User-Agent");
    QVERIFY2(agent != "Hivora 2011" && agent.contains("AppleWebKit"), agent.constData());
}

// A link to an archive must end in a download while the page stays as it was. The engine starts it
// as a page load, finds a type it cannot show and hands the running reply over.
void tst_WebPage::zipLinkGoesToDownloadManager()
{
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    const QUrl before = view.url();
    const QString text = view.page()->mainFrame()->toPlainText();
    QSignalSpy handedOff(view.page(), &QWebPage::unsupportedContent);
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    // The host's status line, as a code and a text. The download manager reports its outcome here.
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);

    click(view, QStringLiteral("zip"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(handedOff.wait());
    auto *reply = handedOff.at(0).at(0).value<QNetworkReply *>();
    QCOMPARE(reply->url(), m_server.url(QStringLiteral("/files/stamp.zip")));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // A single request: the reply that was already running is used and the file is not asked for
    // again.
    WAIT_COMPARE(m_server.requests("/files/stamp.zip").size(), 1);
    // The download manager took the reply over and saw it to its end.
    WAIT_VERIFY(std::any_of(status.cbegin(), status.cend(), [](const QList<QVariant> &args) {
        return args.at(0).toInt() == 0 && args.at(1).toString() == QLatin1String("Download completed.");
    }));

    // The interrupted frame load ends; the engine must not put an error page in its place.
    WAIT_VERIFY(!loaded.isEmpty());
    QCOMPARE(view.url(), before);
    QCOMPARE(view.page()->mainFrame()->toPlainText(), text);
    // The link is still in the document, so the page has not been replaced.
    QVERIFY(!view.page()->mainFrame()->findFirstElement(QStringLiteral("#zip")).isNull());
}

void tst_WebPage::failedTransferShowsErrorPage()
{
    // The site answered the download with an error status: the connection is not to blame, so
    // the page stays and the status line says what the site answered.
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    const QString text = view.page()->mainFrame()->toPlainText();
    QSignalSpy handedOff(view.page(), &QWebPage::unsupportedContent);
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);

    click(view, QStringLiteral("broken"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(handedOff.wait());
    WAIT_VERIFY(!status.isEmpty());
    // The status code for a failure, where a completed download reports 0.
    QCOMPARE(status.at(0).at(0).toInt(), 2);
    // The name comes from the address, as the answer carries no file name of its own, and the
    // reason repeats the site's status.
    QCOMPARE(status.at(0).at(1).toString(),
             QStringLiteral("Download failed: broken.zip (the site answered 500 Internal Server Error)"));
    QCOMPARE(view.page()->mainFrame()->toPlainText(), text);
}

void tst_WebPage::errorPage()
{
    WebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    // Page() gives the window's own page class, with ShowErrorPage(), while page() gives the
    // engine's type.
    view.Page()->ShowErrorPage();
    WAIT_VERIFY(!loaded.isEmpty());

    QWebFrame *frame = view.page()->mainFrame();
    // The trade mark sign, written by its number so that the encoding of the source text plays no
    // part.
    const QString tm(QChar(0x2122));
    const QString text = frame->toPlainText();
    QVERIFY2(text.contains(QStringLiteral("Vantrel Kelvara") + tm + QStringLiteral(" Community")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara") + tm +
                          QStringLiteral(" Community")));
    // U+FFFD is what a decoder puts in for bytes it cannot read, so it would show that the page
    // was read in the wrong encoding.
    QVERIFY(!text.contains(QChar(0xfffd)));

    const QWebElementCollection items = frame->findAllElements(QStringLiteral("#content li h3"));
    QCOMPARE(items.count(), 3);
    QCOMPARE(items.at(0).toPlainText(),
             QStringLiteral("Please check that your computer is connected to the Internet."));
    // The markup may break this text over several lines; simplified() makes each run of blanks one
    // space.
    QCOMPARE(items.at(1).toPlainText().simplified(),
             QStringLiteral("If you are using a proxy server, check your proxy settings under "
                            "Window > Preferences > Kelvara Community."));
    QCOMPARE(items.at(2).toPlainText(), QStringLiteral("Click here to try again."));

    const QWebElementCollection links = frame->findAllElements(QStringLiteral("a"));
    QCOMPARE(links.count(), 2);
    QCOMPARE(links.at(0).toPlainText(), QStringLiteral("Homepage"));
    QCOMPARE(links.at(1).toPlainText(), QStringLiteral("try again."));
    // No failed address was given, so "try again." leads to the home page just as "Homepage" does.
    for (const QWebElement &link : links)
        QCOMPARE(link.attribute(QStringLiteral("href")), Community::HomeUrl());
    // The page was put in as text and belongs to no address.
    QVERIFY(frame->url().isEmpty());
}

// The host name is a setting: whatever it holds stays inside the links' addresses.
void tst_WebPage::errorPageKeepsTheHostOutOfTheMarkup()
{
    // A quote to end the attribute, an element with an id to look for, and an entity that would be
    // changed if the text were not escaped.
    useCommunity(QStringLiteral("x\"><b id=\"injected\">&amp;"));
    WebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.Page()->ShowErrorPage();
    WAIT_VERIFY(!loaded.isEmpty());
    QWebFrame *frame = view.page()->mainFrame();
    QVERIFY(frame->findFirstElement(QStringLiteral("#injected")).isNull());
    const QWebElementCollection links = frame->findAllElements(QStringLiteral("a"));
    QCOMPARE(links.count(), 2);
    // The parsed attribute has to equal the address exactly, so the host must have been escaped
    // once: not left raw and not escaped twice.
    for (const QWebElement &link : links)
        QCOMPARE(link.attribute(QStringLiteral("href")), Community::HomeUrl());
}

void tst_WebPage::loadErrorPageRetryAddress_data()
{
    QTest::addColumn<QString>("failed");
    QTest::addColumn<QString>("retry"); // empty: the home URL

    // Already encoded, so it has to come back unchanged and not with its "%" encoded again.
    QTest::newRow("markup in the query") << "http://127.0.0.1:1/hivora?q=%22%3E%3Cb%20id=%22injected%22%3E"
                                         << "http://127.0.0.1:1/hivora?q=%22%3E%3Cb%20id=%22injected%22%3E";
    // Here the characters are raw and get encoded: the quote as %22, the brackets as %3C and %3E,
    // the space as %20.
    QTest::newRow("markup in the path") << "http://127.0.0.1:1/\"><b id=\"injected\">"
                                        << "http://127.0.0.1:1/%22%3E%3Cb%20id=%22injected%22%3E";
    // Not a web address, so it must not become a link on the page; "try again." falls back to the
    // home page.
    QTest::newRow("a script address") << "javascript:document.body.id='injected'" << QString();
    QTest::newRow("a local file") << "file:///etc/passwd" << QString();
}

// The failed address comes from the engine (and from a page before it): it stays text and a
// web address, whatever it holds.
void tst_WebPage::loadErrorPageRetryAddress()
{
    QFETCH(QString, failed);
    QFETCH(QString, retry);
    // Filled in here and not in the data function, which runs before init() has set the community.
    if (retry.isEmpty())
        retry = Community::HomeUrl();

    // The kind of failure changes what the page says, but the rules for its links hold for all
    // three.
    for (LoadFailure blamed :
         {LoadFailure::SiteUnreachable, LoadFailure::ProxyFailure, LoadFailure::SecureConnectionFailure}) {
        QWebPage page;
        page.setViewportSize(QSize(800, 600));
        QSignalSpy loaded(&page, &QWebPage::loadFinished);
        page.mainFrame()->setHtml(LocalPages::ErrorPage(blamed, QUrl(failed)));
        WAIT_VERIFY(!loaded.isEmpty());
        QWebFrame *frame = page.mainFrame();
        QVERIFY(frame->findFirstElement(QStringLiteral("#injected")).isNull());
        // The script address of one row would give the body an id if it were run.
        QVERIFY(frame->findFirstElement(QStringLiteral("body")).attribute(QStringLiteral("id")).isEmpty());
        const QWebElementCollection links = frame->findAllElements(QStringLiteral("a"));
        QCOMPARE(links.count(), 2);
        QCOMPARE(links.at(0).attribute(QStringLiteral("href")), Community::HomeUrl());
        QCOMPARE(links.at(1).toPlainText(), QStringLiteral("try again."));
        // The attribute is compared as a full text, so a difference in the encoding shows.
        QCOMPARE(links.at(1).attribute(QStringLiteral("href")), retry);
    }
}

void tst_WebPage::contextMenu_data()
{
    QTest::addColumn<QString>("target"); // element id; empty: plain page area
    QTest::addColumn<bool>("menu");

    QTest::newRow("on a link") << "stamps" << true;
    QTest::newRow("on text") << "text" << false;
    // A menu is for links alone: text and empty space bring up none.
    QTest::newRow("on empty page area") << QString() << false;
}

QList<QAction *> tst_WebPage::rightClick(WebView &view, const QPoint &pos, bool expectMenu)
{
    bool looked = false;
    QList<QAction *> entries;
    // Queued before the event is sent. A menu that runs its own event loop holds up sendEvent()
    // until it is closed, so the look at it has to come from inside that loop.
    QTimer::singleShot(0, this, [&] {
        looked = true;
        if (auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            entries = popup->actions();
            if (!entries.isEmpty())
                entries.first()->trigger();
            // Lets the menu's loop end, and with it the call that brought the menu up.
            popup->close();
        }
    });
    // An expected message that does not come fails the test. The warnings are therefore announced
    // just for this platform and when a menu should open.
    if (expectMenu && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support grabbing the keyboard");
    }
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view.mapToGlobal(pos));
    QApplication::sendEvent(&view, &event);
    // With no menu, nothing has run the timer yet, so it fires during this wait and finds no
    // popup.
    if (!waitFor([&] { return looked; }))
        qWarning("the menu check did not run");
    return entries;
}

void tst_WebPage::contextMenu()
{
    QFETCH(QString, target);
    QFETCH(bool, menu);

    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    auto centre = [&view](const QString &id) {
        return view.page()->mainFrame()->findFirstElement(QLatin1Char('#') + id).geometry().center();
    };
    // Emptied first, so that a text found later must come from the menu's entry.
    QApplication::clipboard()->clear();
    // The links end at 10 + 200 = 210 across and 200 + 30 = 230 down, so the point 600,500 lies on
    // nothing.
    const QList<QAction *> entries = rightClick(view, target.isEmpty() ? QPoint(600, 500) : centre(target), menu);
    if (!menu) {
        QVERIFY(entries.isEmpty());
        return;
    }
    QCOMPARE(entries.size(), 1);
    // The engine's own action and the single entry; the rest of the engine's usual menu is left
    // out.
    QCOMPARE(entries.at(0), view.pageAction(QWebPage::CopyLinkToClipboard));
    WAIT_COMPARE(QApplication::clipboard()->text(), m_server.url(QStringLiteral("/hivora/stamps")).toString());

    // Another link next: the entry copies that one, not the one of the last menu.
    QCOMPARE(rightClick(view, centre(QStringLiteral("other")), true).size(), 1);
    WAIT_COMPARE(QApplication::clipboard()->text(), QStringLiteral("http://other.invalid/gallery"));
}

// The engine's own "save link" request goes to the download manager as a request.
void tst_WebPage::saveLinkGoesToDownloadManager()
{
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy requested(view.page(), &QWebPage::downloadRequested);
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);

    const QPoint link = view.page()->mainFrame()->findFirstElement(QStringLiteral("#zip")).geometry().center();
    // Tells the engine which link is under this point. The action below works on that link, so it
    // needs this call first.
    view.page()->updatePositionDependentActions(link);
    view.page()->triggerAction(QWebPage::DownloadLinkToDisk);
    // Checked without waiting, as the request is expected to be emitted from within the action.
    QCOMPARE(requested.count(), 1);
    WAIT_COMPARE(m_server.requests("/files/stamp.zip").size(), 1);
    // The end of the transfer shows that the request did not stop at the signal.
    WAIT_VERIFY(std::any_of(status.cbegin(), status.cend(), [](const QList<QVariant> &args) {
        return args.at(1).toString() == QLatin1String("Download completed.");
    }));
    QCOMPARE(view.url(), m_server.url(QStringLiteral("/hivora/links")));
}

// A page may ask the engine to save any link, and a frame could be handed any answer: only the
// community's files are taken.
void tst_WebPage::anotherSitesFileIsNotTaken()
{
    DesktopCapture capture(CapturedSchemes);
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    // The same server under another name, with the community's host in the query: the decision
    // must rest on the host and not on the text of the address.
    const QUrl elsewhere(QStringLiteral("http://localhost:%1/files/stamp.zip?host=127.0.0.1").arg(m_server.port()));
    // Emitted by the test in place of the engine. The address then goes to the desktop browser and
    // no transfer starts.
    emit view.page()->downloadRequested(QNetworkRequest(elsewhere));
    QCOMPARE(capture.opened.size(), 1);
    QCOMPARE(capture.opened.at(0), elsewhere);
    // Lets a request that may be under way arrive, so that finding none means something.
    m_server.settle();
    QVERIFY(m_server.requests("/files/stamp.zip").isEmpty());

    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    // The test itself starts this one, to have a running reply of another site to hand over.
    QNetworkReply *reply = view.page()->networkAccessManager()->get(QNetworkRequest(elsewhere));
    emit view.page()->unsupportedContent(reply);
    QCOMPARE(capture.opened.size(), 2);
    QCOMPARE(capture.opened.at(1), elsewhere);
    QVERIFY(reply->isFinished());
    // The page has cancelled the reply before the emit returns, so nothing more of it is fetched.
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    reply->deleteLater();
    // No word on the status line: the download manager did not take the file on.
    QVERIFY(status.isEmpty());
}

void tst_WebPage::networkFailureShowsErrorPage_data()
{
    QTest::addColumn<Failure>("failure");
    // Compared as well as the page, to be sure that the row fails in the way it names and not by
    // accident in another.
    QTest::addColumn<QNetworkReply::NetworkError>("error"); // the row's failure, as the reply had it

    QTest::addColumn<LoadFailure>("blamed"); // what the error page tells

    QTest::newRow("connection refused") << Failure::Refused << QNetworkReply::ConnectionRefusedError
                                        << LoadFailure::SiteUnreachable;
    // Running out of time cancels the reply, so it ends with the same error as a load stopped by
    // hand.
    QTest::newRow("no answer: time-out") << Failure::NoAnswer << QNetworkReply::OperationCanceledError
                                         << LoadFailure::SiteUnreachable;
    QTest::newRow("no answer after a redirect: time-out")
        << Failure::NoAnswerAfterRedirect << QNetworkReply::OperationCanceledError << LoadFailure::SiteUnreachable;
    // The error is the same as for a refused site, so the error alone cannot tell which one is to
    // blame; the proxy in use has to be taken into account.
    QTest::newRow("HTTP proxy refuses") << Failure::HttpProxyRefused << QNetworkReply::ConnectionRefusedError
                                        << LoadFailure::ProxyFailure;
    QTest::newRow("SOCKS5 proxy refuses")
        << Failure::Socks5ProxyRefused << QNetworkReply::UnknownNetworkError << LoadFailure::ProxyFailure;
    // The proxy answered: it is the site's name that it could not find.
    QTest::newRow("host not found (by the proxy)")
        << Failure::HostNotFound << QNetworkReply::HostNotFoundError << LoadFailure::SiteUnreachable;
    QTest::newRow("TLS handshake fails") << Failure::Tls << QNetworkReply::SslHandshakeFailedError
                                         << LoadFailure::SecureConnectionFailure;
}

// Each way a main-frame load can fail on the network ends in the local error page, and in
// one loadFinished, which is what takes the window's connecting page away.
void tst_WebPage::networkFailureShowsErrorPage()
{
    QFETCH(Failure, failure);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(LoadFailure, blamed);

    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    // Made for every row but started only where needed. They stand before the view, so they
    // outlive it and the connections it holds.
    PacedServer silent;
    PlainServer plain;
    RefusingSocks5Proxy socks(RefusingSocks5Proxy::HostUnreachable);
    QUrl url = m_server.url(QStringLiteral("/hivora"));
    // The address the error page has to name. It differs from the one loaded only after a
    // redirect.
    QUrl failed = url;
    switch (failure) {
    case Failure::Refused:
        // Nothing listens there, so the connection is turned down at once.
        url.setPort(closedLoopbackPort());
        failed = url;
        break;
    case Failure::NoAnswer:
        QVERIFY(silent.start());
        url = failed = silent.url(QStringLiteral("/hivora"));
        break;
    case Failure::NoAnswerAfterRedirect:
        QVERIFY(silent.start());
        failed = silent.url(QStringLiteral("/hivora"));
        // Encoded so that the address of the silent server passes through the query in one piece.
        url = m_server.url(QStringLiteral("/hivora/away?to=") +
                           QString::fromLatin1(QUrl::toPercentEncoding(failed.toString())));
        break;
    case Failure::HttpProxyRefused:
        // The site itself is running and its address stays unchanged, so the proxy is what fails.
        manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, m_server.host(), closedLoopbackPort()));
        break;
    case Failure::Socks5ProxyRefused:
        manager->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, m_server.host(), closedLoopbackPort()));
        break;
    case Failure::HostNotFound:
        // Name resolution is the proxy's, so the name goes to it and no lookup leaves the machine.
        QVERIFY(socks.start());
        manager->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, m_server.host(), socks.port()));
        useCommunity(QStringLiteral("community.kelvara.test"), QStringLiteral("http"));
        url = failed = QUrl(Community::HomeUrl());
        break;
    case Failure::Tls:
        QVERIFY(plain.start());
        // A secure address on a server that answers in plain text.
        url = failed = QUrl(QStringLiteral("https://127.0.0.1:%1/hivora").arg(plain.port()));
        break;
    }

    WebView view;
    // Only where waiting is the failure: elsewhere the time-out must not be what shows the page.
    if (error == QNetworkReply::OperationCanceledError)
        view.Page()->SetLoadTimeout(ShortTimeout);
    QList<QNetworkReply::NetworkError> errors;
    // Bound to the view, so the connection ends with it and the list is not used after that.
    connect(manager, &QNetworkAccessManager::finished, &view, [&errors, &view](QNetworkReply *reply) {
        // Requests that do not come from the main frame are left out, as their errors say nothing
        // about the page.
        if (reply->request().originatingObject() == view.page()->mainFrame())
            errors.append(reply->error());
    });
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.LoadWithUserAgent(url);
    QVERIFY(loaded.wait());

    // The last reply counts, since a redirect makes more than one. If none was recorded, value()
    // gives the default, NoError, and the comparison fails without a crash.
    QCOMPARE(errors.value(errors.size() - 1), error);
    // The error page is put in as a load of its own, and that must not show as a second signal.
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).toBool(), false);
    // The expected text comes from rendering the same page apart, so the wording can change
    // without touching this test.
    QCOMPARE(view.page()->mainFrame()->toPlainText(), errorPageText(LocalPages::ErrorPage(blamed, failed)));
    // The view keeps the failed address, after a redirect that of the target, so that a reload can
    // ask for it again.
    QCOMPARE(view.url(), failed);
    // "try again." asks for the address that failed, "Homepage" for the home page.
    QCOMPARE(view.page()->mainFrame()->findFirstElement(QStringLiteral("li a")).attribute(QStringLiteral("href")),
             failed.toString(QUrl::FullyEncoded));
    QCOMPARE(
        view.page()->mainFrame()->findFirstElement(QStringLiteral(".section_head a")).attribute(QStringLiteral("href")),
        Community::HomeUrl());
    if (failure == Failure::HostNotFound)
        QCOMPARE(socks.hostNames, QStringList{QStringLiteral("community.kelvara.test")});
}

// The error page keeps the address that timed out: a reload asks again, and an answer that
// comes shows as usual.
void tst_WebPage::reloadAfterTimeOutTriesAgain()
{
    PacedServer server;
    QVERIFY(server.start());
    WebView view;
    view.Page()->SetLoadTimeout(ShortTimeout);
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.LoadWithUserAgent(server.url(QStringLiteral("/hivora")));
    QVERIFY(loaded.wait());
    QCOMPARE(view.page()->mainFrame()->toPlainText(),
             errorPageText(LocalPages::ErrorPage(LoadFailure::SiteUnreachable, server.url(QStringLiteral("/hivora")))));

    const QByteArray body = "<html><body><p>Back again</p></body></html>";
    // One piece as long as the body, with no pause: an ordinary quick answer from now on.
    server.answer(body, body.size(), 0);
    view.reload();
    // Waits for one more signal; the one from the time-out is already in the list.
    QVERIFY(loaded.wait());
    QCOMPARE(loaded.at(1).at(0).toBool(), true);
    QCOMPARE(view.page()->mainFrame()->toPlainText(), QStringLiteral("Back again"));
    QCOMPARE(view.url(), server.url(QStringLiteral("/hivora")));
    // One request that ran out of time and one from the reload. Showing the error page asked for
    // nothing.
    QCOMPARE(server.requests, 2);
}

// A page whose head comes at once and whose body takes several time-outs to arrive is an
// answer: the engine sees none of it before it has the whole of this small body.
void tst_WebPage::slowPageDoesNotTimeOut()
{
    PacedServer server;
    QVERIFY(server.start());
    const QByteArray body = "<html><body><p>Slow but steady</p></body></html>";
    // The body has 48 bytes, so it takes 16 pieces of 3, one every 50 ms: 800 ms against a
    // time-out of 200 ms. A time-out that ran for the whole load would cut it off.
    server.answer(body, 3, ShortTimeout / 4); // about four time-outs long
    WebView view;
    view.Page()->SetLoadTimeout(ShortTimeout);
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.LoadWithUserAgent(server.url(QStringLiteral("/hivora")));
    QVERIFY(loaded.wait());
    QCOMPARE(loaded.at(0).at(0).toBool(), true);
    QCOMPARE(view.page()->mainFrame()->toPlainText(), QStringLiteral("Slow but steady"));
    QCOMPARE(view.url(), server.url(QStringLiteral("/hivora")));
}

void tst_WebPage::httpErrorAnswers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown"); // empty: the page before stays

    QTest::newRow("404 with the site's page") << "/hivora/missing"
                                              << "No such page on the site";
    QTest::newRow("503 with the site's page") << "/hivora/down"
                                              << "The site is down for a moment";
    // There is nothing to show and the network did not fail either, so the page before stays and
    // no local error page comes up.
    QTest::newRow("404 without a body") << "/hivora/gone" << QString();
}

// An HTTP error is an answer of the site: its page shows as the site sent it.
void tst_WebPage::httpErrorAnswers()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);

    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    const QUrl before = view.url();
    const QString text = view.page()->mainFrame()->toPlainText();
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.LoadWithUserAgent(m_server.url(path));
    QVERIFY(loaded.wait());
    WAIT_COMPARE(m_server.requests(path.toLatin1()).size(), 1);
    if (shown.isEmpty()) {
        // The engine reports a failure here, yet that alone must not bring up the error page.
        QCOMPARE(loaded.at(0).at(0).toBool(), false);
        QCOMPARE(view.page()->mainFrame()->toPlainText(), text);
        QCOMPARE(view.url(), before);
    } else {
        // Shown as it was sent, without regard to the status code.
        QCOMPARE(view.page()->mainFrame()->toPlainText(), shown);
        QCOMPARE(view.url(), m_server.url(path));
    }
}

// A frame inside the page that fails keeps the engine's own error page; the page around it stays.
void tst_WebPage::failedSubFrameKeepsTheEnginePage()
{
    QUrl inner = m_server.url(QStringLiteral("/hivora/stamps"));
    // The frame's server refuses the connection, while the page around it comes from a text and
    // needs no server.
    inner.setPort(closedLoopbackPort());
    WebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    // The second argument gives the text an address on the community, as if the site had sent it.
    view.page()->mainFrame()->setHtml(QStringLiteral("<html><body><p>Around the frame</p><iframe src=\"%1\"></iframe>"
                                                     "</body></html>")
                                          .arg(inner.toString()),
                                      m_server.url(QStringLiteral("/hivora")));
    WAIT_VERIFY(!loaded.isEmpty());

    QCOMPARE(view.page()->mainFrame()->toPlainText().trimmed(), QStringLiteral("Around the frame"));
    const QList<QWebFrame *> frames = view.page()->mainFrame()->childFrames();
    QCOMPARE(frames.size(), 1);
    const QString inside = frames.at(0)->toPlainText();
    // The engine's page names the address that failed, and this tells it from the local error page
    // checked for next.
    QVERIFY2(inside.contains(inner.toString()), qPrintable(inside));
    QVERIFY2(!inside.contains(QStringLiteral("Kelvara cannot connect")), qPrintable(inside));
}

void tst_WebPage::networkLayerKnowsTheEngine()
{
    // The network layer does not know WebKit: a page tells it which requests are the
    // engine's frames' and whether the engine browses privately.
    WebPage page;
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    const QUrl url = m_server.url(QStringLiteral("/hivora"));
    QNetworkRequest frameRequest(url);
    // The originating object is what marks a request as one of a frame of this page.
    frameRequest.setOriginatingObject(page.mainFrame());
    // The pointer owns the reply and deletes it at the end; the test looks at its settings and
    // does not wait for an answer.
    const std::unique_ptr<QNetworkReply> frameReply(manager->get(frameRequest));
    QCOMPARE(frameReply->readBufferSize(), NetworkConstants::ReplyReadBufferSize);
    const std::unique_ptr<QNetworkReply> ownReply(manager->get(QNetworkRequest(url)));
    // Zero means no limit, which is how a request without a frame stays.
    QCOMPARE(ownReply->readBufferSize(), qint64(0));

    auto *jar = qobject_cast<NetworkCookieJar *>(manager->cookieJar());
    QWebSettings::globalSettings()->setAttribute(QWebSettings::PrivateBrowsingEnabled, true);
    const bool storedPrivately = jar->setCookiesFromUrl(QNetworkCookie::parseCookies("private=1"), url);
    // The setting is global, so it is turned back before the checks: a failing one would leave the
    // function and keep private browsing on for later tests.
    QWebSettings::globalSettings()->setAttribute(QWebSettings::PrivateBrowsingEnabled, false);
    QVERIFY(!storedPrivately);
    // The same jar takes a cookie again, so the refusal came from the private mode and not from
    // the address.
    QVERIFY(jar->setCookiesFromUrl(QNetworkCookie::parseCookies("public=1"), url));
}

// The tests show widgets, so they need the application object this macro makes. The moc code
// follows because the class is defined in this .cpp file.
QTEST_MAIN(tst_WebPage)
#include "tst_webpage.moc"
