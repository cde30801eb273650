#include "browsertest.h"
#include "common/waitfor.h"

#include "browser/localpages.h"
#include "browser/webpage.h"
#include "browser/webview.h"
#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "transfer/downloadmanager.h"

#include "common/testhost.h"
#include "common/testserver.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QtTest>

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

const QStringList CapturedSchemes = {QStringLiteral("http"), QStringLiteral("https"),         QStringLiteral("mailto"),
                                     QStringLiteral("file"), QStringLiteral("javascript"),    QStringLiteral("data"),
                                     QStringLiteral("ftp"),  QStringLiteral("kelvara-custom")};

} // namespace

class tst_WebPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void navigationPolicy_data();
    void navigationPolicy();
    void clickedLinks_data();
    void clickedLinks();

    void userAgent();
    void redirectKeepsTheEngineAgent();
    void zipLinkGoesToDownloadManager();
    void failedTransferShowsErrorPage();
    void errorPage();
    void errorPageKeepsTheHostOutOfTheMarkup();
    void contextMenu_data();
    void contextMenu();
    void saveLinkGoesToDownloadManager();

private:
    // A shown view on the links page of the test site.
    void openLinksPage(WebView &view);
    void click(WebView &view, const QString &id);
    // Sends a context-menu event; answers the entries of the menu it brought up (and copies
    // with the first one), or nothing when none came up.
    QList<QAction *> rightClick(WebView &view, const QPoint &pos, bool expectMenu);

    TestServer m_server;
    QTemporaryDir m_communityFolder;
};

void tst_WebPage::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    qRegisterMetaType<QNetworkReply *>();
    QVERIFY(m_communityFolder.isValid());
    useCommunityFolder(m_communityFolder.path());
    auto html = [](const char *body) {
        return [body](const httplib::Request &, httplib::Response &res) { res.set_content(body, "text/html"); };
    };
    m_server.server().Get("/hivora", html("<html><body><p>Home</p></body></html>"));
    m_server.server().Get("/hivora/links", html(LinksPage));
    m_server.server().Get("/hivora/moved",
                          [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/hivora/stamps"); });
    m_server.server().Get("/hivora/stamps", html("<html><body><p>Stamps</p></body></html>"));
    m_server.server().Get("/files/stamp.zip", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip");
    });
    m_server.server().Get("/files/broken.zip", [](const httplib::Request &, httplib::Response &res) {
        res.status = 500;
        res.set_content("no such stamp", "application/zip");
    });
    QVERIFY(m_server.start());
}

void tst_WebPage::init()
{
    useCommunity(m_server.host(), QStringLiteral("http"), m_server.port());
    m_server.settle(); // the last test's requests are all in before they go
    m_server.clearRequests();
}

void tst_WebPage::cleanup()
{
    NetworkAccessManager::DestroyInstance();
    DownloadManager::DestroyInstance();
}

void tst_WebPage::navigationPolicy_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("inFrame");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<QString>("desktop"); // what the desktop browser gets; empty: nothing

    const QString none;
    QTest::newRow("site root + /hivora/stamps")
        << "https://community.kelvara.test/hivora/stamps" << true << true << none;
    QTest::newRow("home URL") << "https://community.kelvara.test/hivora" << true << true << none;
    QTest::newRow("/tutorials/ section") << "https://community.kelvara.test/tutorials/intro" << true << false
                                         << "https://community.kelvara.test/tutorials/intro";
    QTest::newRow("/hivora/tutorials_latest")
        << "https://community.kelvara.test/hivora/tutorials_latest" << true << true << none;
    QTest::newRow("/forum/ section") << "https://community.kelvara.test/forum/topic?id=4" << true << false
                                     << "https://community.kelvara.test/forum/topic?id=4";
    QTest::newRow("/showcase/turntable/ section") << "https://community.kelvara.test/showcase/turntable/17" << true
                                                  << false << "https://community.kelvara.test/showcase/turntable/17";
    QTest::newRow("/showcase/ alone") << "https://community.kelvara.test/showcase/17" << true << true << none;
    QTest::newRow("another site") << "http://other.invalid/gallery" << true << false << "http://other.invalid/gallery";
    QTest::newRow("host in another site's query")
        << "http://other.invalid/?from=community.kelvara.test" << true << true << none;
    QTest::newRow("capitals + /FORUM/") << "HTTPS://COMMUNITY.KELVARA.TEST/FORUM/Latest" << true << false
                                        << "https://community.kelvara.test/FORUM/Latest";
    QTest::newRow("capitals in the path of a page")
        << "https://community.kelvara.test/Hivora/Stamps" << true << true << none;
    QTest::newRow("about:blank") << "about:blank" << true << true << none;
    QTest::newRow("null frame, community page") << "https://community.kelvara.test/hivora/stamps" << false << false
                                                << "https://community.kelvara.test/hivora/stamps";
    QTest::newRow("null frame, another site") << "http://other.invalid/" << false << false << "http://other.invalid/";
    QTest::newRow("null frame, about:blank") << "about:blank" << false << false << none;
    QTest::newRow("mailto") << "mailto:support@other.invalid" << true << false << "mailto:support@other.invalid";
    QTest::newRow("file: is dropped") << "file:///etc/passwd" << true << false << none;
    QTest::newRow("javascript: is dropped") << "javascript:alert(1)" << true << false << none;
    QTest::newRow("data: is dropped") << "data:text/html,<p>hi</p>" << true << false << none;
    QTest::newRow("ftp: is dropped") << "ftp://other.invalid/stamp.zip" << true << false << none;
    QTest::newRow("custom scheme is dropped") << "kelvara-custom://run?cmd=x" << true << false << none;
    QTest::newRow("null frame, file: is dropped") << "file:///etc/passwd" << false << false << none;
}

void tst_WebPage::navigationPolicy()
{
    QFETCH(QString, address);
    QFETCH(bool, inFrame);
    QFETCH(bool, inside);
    QFETCH(QString, desktop);

    useCommunity(QStringLiteral("Community.Kelvara.Test"));
    DesktopCapture capture(CapturedSchemes);
    PolicyPage page;
    QSignalSpy linkClicked(&page, &QWebPage::linkClicked);

    const QUrl url(address);
    const bool accepted = page.acceptNavigationRequest(inFrame ? page.mainFrame() : nullptr, QNetworkRequest(url),
                                                       QWebPage::NavigationTypeLinkClicked);
    QCOMPARE(accepted, inside);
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

void tst_WebPage::openLinksPage(WebView &view)
{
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
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
}

void tst_WebPage::clickedLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("desktop");

    QTest::newRow("another site") << "other"
                                  << "http://other.invalid/gallery";
    QTest::newRow("target asking for a new window") << "blank"
                                                    << "/hivora/stamps";
}

// Real clicks in a real page: the window does not move, the desktop browser gets the address.
void tst_WebPage::clickedLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, desktop);
    if (desktop.startsWith(QLatin1Char('/')))
        desktop = m_server.url(desktop).toString();

    DesktopCapture capture(CapturedSchemes);
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    const QUrl before = view.url();
    click(view, link);
    if (QTest::currentTestFailed())
        return;
    WAIT_COMPARE(capture.opened.size(), 1);
    QCOMPARE(capture.opened.at(0).toString(), desktop);
    QCOMPARE(view.url(), before);
    QVERIFY(m_server.requests("/hivora/stamps").isEmpty());
}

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
    click(view, QStringLiteral("stamps"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(loaded.wait());
    QCOMPARE(view.url(), m_server.url(QStringLiteral("/hivora/stamps")));
    WAIT_COMPARE(m_server.requests("/hivora/stamps").size(), 1);
    const QByteArray agent = m_server.requests("/hivora/stamps").at(0).header("User-Agent");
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
    QCOMPARE(m_server.requests("/hivora/moved").at(0).header("User-Agent"), QByteArray("Hivora 2011"));
    WAIT_COMPARE(m_server.requests("/hivora/stamps").size(), 1);
    const QByteArray agent = m_server.requests("/hivora/stamps").at(0).header("User-Agent");
    QVERIFY2(agent != "Hivora 2011" && agent.contains("AppleWebKit"), agent.constData());
}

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
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);

    click(view, QStringLiteral("zip"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(handedOff.wait());
    auto *reply = handedOff.at(0).at(0).value<QNetworkReply *>();
    QCOMPARE(reply->url(), m_server.url(QStringLiteral("/files/stamp.zip")));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    WAIT_COMPARE(m_server.requests("/files/stamp.zip").size(), 1);
    // The download manager took the reply over and saw it to its end.
    WAIT_VERIFY(std::any_of(status.cbegin(), status.cend(), [](const QList<QVariant> &args) {
        return args.at(0).toInt() == 0 && args.at(1).toString() == QLatin1String("Download completed.");
    }));

    // The interrupted frame load ends; the engine must not put an error page in its place.
    WAIT_VERIFY(!loaded.isEmpty());
    QCOMPARE(view.url(), before);
    QCOMPARE(view.page()->mainFrame()->toPlainText(), text);
    QVERIFY(!view.page()->mainFrame()->findFirstElement(QStringLiteral("#zip")).isNull());
}

void tst_WebPage::failedTransferShowsErrorPage()
{
    WebView view;
    openLinksPage(view);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy handedOff(view.page(), &QWebPage::unsupportedContent);

    click(view, QStringLiteral("broken"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(handedOff.wait());
    WAIT_VERIFY(view.page()->mainFrame()->toPlainText().contains(
        QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara")));
}

void tst_WebPage::errorPage()
{
    WebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.Page()->ShowErrorPage();
    WAIT_VERIFY(!loaded.isEmpty());

    QWebFrame *frame = view.page()->mainFrame();
    const QString tm(QChar(0x2122));
    const QString text = frame->toPlainText();
    QVERIFY2(text.contains(QStringLiteral("Vantrel Kelvara") + tm + QStringLiteral(" Community")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Kelvara cannot connect to the Vantrel Kelvara") + tm +
                          QStringLiteral(" Community")));
    QVERIFY(!text.contains(QChar(0xfffd)));

    const QWebElementCollection items = frame->findAllElements(QStringLiteral("#content li h3"));
    QCOMPARE(items.count(), 3);
    QCOMPARE(items.at(0).toPlainText(),
             QStringLiteral("Please check that your computer is connected to the Internet."));
    QCOMPARE(items.at(1).toPlainText().simplified(),
             QStringLiteral("If you are using a proxy server, check your proxy settings under "
                            "Window > Preferences > Kelvara Community."));
    QCOMPARE(items.at(2).toPlainText(), QStringLiteral("Click here to try again."));

    const QWebElementCollection links = frame->findAllElements(QStringLiteral("a"));
    QCOMPARE(links.count(), 2);
    QCOMPARE(links.at(0).toPlainText(), QStringLiteral("Homepage"));
    QCOMPARE(links.at(1).toPlainText(), QStringLiteral("try again."));
    for (const QWebElement &link : links)
        QCOMPARE(link.attribute(QStringLiteral("href")), Community::HomeUrl());
    QVERIFY(frame->url().isEmpty());
}

// The host name is a setting: whatever it holds stays inside the links' addresses.
void tst_WebPage::errorPageKeepsTheHostOutOfTheMarkup()
{
    useCommunity(QStringLiteral("x\"><b id=\"injected\">&amp;"));
    WebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.Page()->ShowErrorPage();
    WAIT_VERIFY(!loaded.isEmpty());
    QWebFrame *frame = view.page()->mainFrame();
    QVERIFY(frame->findFirstElement(QStringLiteral("#injected")).isNull());
    const QWebElementCollection links = frame->findAllElements(QStringLiteral("a"));
    QCOMPARE(links.count(), 2);
    for (const QWebElement &link : links)
        QCOMPARE(link.attribute(QStringLiteral("href")), Community::HomeUrl());
}

void tst_WebPage::contextMenu_data()
{
    QTest::addColumn<QString>("target"); // element id; empty: plain page area
    QTest::addColumn<bool>("menu");

    QTest::newRow("on a link") << "stamps" << true;
    QTest::newRow("on text") << "text" << false;
    QTest::newRow("on empty page area") << QString() << false;
}

QList<QAction *> tst_WebPage::rightClick(WebView &view, const QPoint &pos, bool expectMenu)
{
    bool looked = false;
    QList<QAction *> entries;
    QTimer::singleShot(0, this, [&] {
        looked = true;
        if (auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            entries = popup->actions();
            if (!entries.isEmpty())
                entries.first()->trigger();
            popup->close();
        }
    });
    if (expectMenu && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support grabbing the keyboard");
    }
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view.mapToGlobal(pos));
    QApplication::sendEvent(&view, &event);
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
    QApplication::clipboard()->clear();
    const QList<QAction *> entries = rightClick(view, target.isEmpty() ? QPoint(600, 500) : centre(target), menu);
    if (!menu) {
        QVERIFY(entries.isEmpty());
        return;
    }
    QCOMPARE(entries.size(), 1);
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
    view.page()->updatePositionDependentActions(link);
    view.page()->triggerAction(QWebPage::DownloadLinkToDisk);
    QCOMPARE(requested.count(), 1);
    WAIT_COMPARE(m_server.requests("/files/stamp.zip").size(), 1);
    WAIT_VERIFY(std::any_of(status.cbegin(), status.cend(), [](const QList<QVariant> &args) {
        return args.at(1).toString() == QLatin1String("Download completed.");
    }));
    QCOMPARE(view.url(), m_server.url(QStringLiteral("/hivora/links")));
}

QTEST_MAIN(tst_WebPage)
#include "tst_webpage.moc"
