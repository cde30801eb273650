#include "browsertest.h"
#include "common/waitfor.h"

#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "transfer/downloadmanager.h"
#include "transfer/uploadmanager.h"

#include <kelvara/kernel.h>

#include "common/testhost.h"
#include "common/testserver.h"

#include <QNetworkReply>
#include <QPointer>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>
#include <QtTest>

using namespace Hivora;

namespace
{

// Records the sizes a widget is given.
class ResizeRecorder : public QObject
{
public:
    explicit ResizeRecorder(QWidget *widget) { widget->installEventFilter(this); }
    QList<QSize> sizes;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            sizes.append(static_cast<QResizeEvent *>(event)->size());
        return false;
    }
};

HivoraPlugin *plugin()
{
    return HivoraPlugin::Instance();
}

HivoraBrowser *createWindow(const QString &title = QStringLiteral("Kelvara Community"))
{
    return qobject_cast<HivoraBrowser *>(plugin()->CreateWindow(nullptr, title));
}

} // namespace

class tst_HivoraBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void newWindow();
    void placeholderGoesAfterFailedFirstLoad();
    void resizeWhilePlaceholderShows();
    void redraw();
    void redrawFlagFromAnyReply();
    void globalWebSettings();
    void closingKeepsServices();
    void shutdownBetweenCloseAndDeferredDeletion();
    void shutdownWhileOpen();
    void createWindowTwice();
    void withoutWindow();
    void openPageUserAgent_data();
    void openPageUserAgent();

private:
    TestServer m_server;
    Gate m_homeGate;
    QTemporaryDir m_communityFolder;
};

void tst_HivoraBrowser::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    auto page = [this](const char *body, bool gated) {
        return [this, body, gated](const httplib::Request &, httplib::Response &res) {
            if (gated)
                m_homeGate.wait();
            res.set_content(body, "text/html");
        };
    };
    m_server.server().Get("/hivora", page("<html><body><h1>Home of the community</h1></body></html>", true));
    m_server.server().Get("/hivora/basem", page("<html><body><h1>Meshes</h1></body></html>", false));
    m_server.server().Get("/hivora/tutorials_latest", page("<html><body><h1>Tutorials</h1></body></html>", false));
    m_server.server().Get("/ping", page("pong", false));
    QVERIFY(m_server.start());
}

void tst_HivoraBrowser::init()
{
    useCommunity(m_server.host(), QStringLiteral("http"), m_server.port());
    useCommunityFolder(m_communityFolder.path()); // Shutdown takes the preference node
    m_server.settle();                            // the last test's requests are all in before they go
    m_server.clearRequests();
}

void tst_HivoraBrowser::cleanup()
{
    m_homeGate.open();
    plugin()->Shutdown();
    QCOMPARE(HivoraPlugin::Browser(), nullptr);
}

void tst_HivoraBrowser::cleanupTestCase()
{
    m_homeGate.open();
}

void tst_HivoraBrowser::newWindow()
{
    m_homeGate.close();
    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community of the test"));
    QVERIFY(window);
    QCOMPARE(HivoraPlugin::Browser(), window);
    QCOMPARE(plugin()->Window(), window);
    QCOMPARE(window->size(), QSize(1100, 800));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvara Community of the test"));
    window->show();

    // Connecting: the placeholder covers the whole client area, the web view waits hidden.
    QWebView *placeholder = window->PlaceholderView();
    QVERIFY(placeholder);
    QCOMPARE(placeholder->geometry(), window->rect());
    QVERIFY(placeholder->isVisible());
    QVERIFY(!window->View()->isVisible());
    WAIT_VERIFY(placeholder->page()->mainFrame()->toPlainText().contains(
        QStringLiteral("Connecting to the Kelvara Community...")));
    QVERIFY(placeholder->page()->mainFrame()->toPlainText().contains(QStringLiteral("Vantrel Kelvara Community")));
    // The scrolling content block carries its id on the error page only.
    QVERIFY(!placeholder->page()->mainFrame()->findFirstElement(QStringLiteral("div table h1")).isNull());
    QVERIFY(placeholder->page()->mainFrame()->findFirstElement(QStringLiteral("#content")).isNull());
    QVERIFY(placeholder->url().isEmpty());

    auto *timer = window->findChild<QTimer *>(QStringLiteral("redrawTimer"), Qt::FindDirectChildrenOnly);
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 500);
    QVERIFY(!timer->isSingleShot());

    // The home page ends the connecting state.
    QPointer<QWebView> guard(placeholder);
    m_homeGate.open();
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(guard.isNull());
    QVERIFY(window->View()->isVisible());
    QCOMPARE(window->View()->geometry(), window->rect());
    QCOMPARE(window->View()->url(), QUrl(Community::HomeUrl()));
    QVERIFY(window->View()->page()->mainFrame()->toPlainText().contains(QStringLiteral("Home of the community")));
    WAIT_COMPARE(m_server.requests("/hivora").size(), 1);
    QCOMPARE(m_server.requests("/hivora").at(0).header("User-Agent"), QByteArray("Hivora 2011"));
}

void tst_HivoraBrowser::placeholderGoesAfterFailedFirstLoad()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const int port = closed.serverPort();
    closed.close();
    useCommunity(m_server.host(), QStringLiteral("http"), port);

    HivoraBrowser *window = createWindow();
    window->show();
    QSignalSpy loaded(window->View(), &QWebView::loadFinished);
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(window->View()->isVisible());
    QCOMPARE(loaded.at(0).at(0).toBool(), false);
    // An ordinary failed load is the engine's to show; the local error page is for handed-off content.
    QVERIFY(!window->View()->page()->mainFrame()->toPlainText().contains(QStringLiteral("Kelvara cannot connect")));
}

void tst_HivoraBrowser::resizeWhilePlaceholderShows()
{
    m_homeGate.close();
    HivoraBrowser *window = createWindow();
    window->show();
    window->resize(900, 640);
    QVERIFY(window->PlaceholderView());
    QCOMPARE(window->PlaceholderView()->geometry(), QRect(0, 0, 900, 640));
    QCOMPARE(window->View()->geometry(), QRect(0, 0, 900, 640));

    m_homeGate.open();
    WAIT_VERIFY(!window->PlaceholderView());
    window->resize(1000, 700);
    QCOMPARE(window->View()->geometry(), QRect(0, 0, 1000, 700));
}

void tst_HivoraBrowser::redraw()
{
    HivoraBrowser *window = createWindow();
    window->show();
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(window->IsRedrawPending()); // set by the finished load

    ResizeRecorder recorder(window->View());
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QCOMPARE(recorder.sizes, (QList<QSize>{QSize(1100, 799), QSize(1100, 800)}));
    QVERIFY(!window->IsRedrawPending());

    // Nothing pending: the tick only clears the flag.
    recorder.sizes.clear();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(recorder.sizes.isEmpty());

    // Hidden: no nudge, and the flag is cleared all the same, so showing replays nothing.
    window->SetRedrawPending();
    window->hide();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(recorder.sizes.isEmpty());
    QVERIFY(!window->IsRedrawPending());
    window->show();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(recorder.sizes.isEmpty());

    // A minimised window counts as visible.
    window->showMinimized();
    window->SetRedrawPending();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QCOMPARE(recorder.sizes, (QList<QSize>{QSize(1100, 799), QSize(1100, 800)}));
    recorder.sizes.clear();
    window->showNormal();

    // The window's own timer carries out a pending nudge.
    window->SetRedrawPending();
    WAIT_VERIFY(!window->IsRedrawPending());
    QCOMPARE(recorder.sizes, (QList<QSize>{QSize(1100, 799), QSize(1100, 800)}));
}

// A reply of the shared manager finishing marks a repaint, whoever asked for it.
void tst_HivoraBrowser::redrawFlagFromAnyReply()
{
    HivoraBrowser *window = createWindow();
    WAIT_VERIFY(!window->PlaceholderView());
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(!window->IsRedrawPending());

    QNetworkReply *reply =
        NetworkAccessManager::Instance()->get(QNetworkRequest(m_server.url(QStringLiteral("/ping"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait());
    QVERIFY(window->IsRedrawPending());
    reply->deleteLater();
}

void tst_HivoraBrowser::globalWebSettings()
{
    QWebSettings *global = QWebSettings::globalSettings();
    global->setAttribute(QWebSettings::JavascriptEnabled, false);
    global->setAttribute(QWebSettings::PluginsEnabled, false);
    QWebView elsewhere;

    createWindow();
    QVERIFY(global->testAttribute(QWebSettings::JavascriptEnabled));
    QVERIFY(global->testAttribute(QWebSettings::PluginsEnabled));
    QVERIFY(elsewhere.settings()->testAttribute(QWebSettings::JavascriptEnabled));
    QVERIFY(elsewhere.settings()->testAttribute(QWebSettings::PluginsEnabled));
}

void tst_HivoraBrowser::closingKeepsServices()
{
    HivoraBrowser *window = createWindow();
    window->show();
    WAIT_VERIFY(!window->PlaceholderView());
    QPointer<HivoraBrowser> guard(window);
    QPointer<NetworkAccessManager> network(NetworkAccessManager::Instance());
    QPointer<DownloadManager> downloads(DownloadManager::Instance());
    QPointer<UploadManager> uploads(UploadManager::Instance());
    QCOMPARE(window->View()->page()->networkAccessManager(), network.data());

    window->close();
    QVERIFY(guard); // deleted later, not at once
    WAIT_VERIFY(!plugin()->Window());
    QVERIFY(guard.isNull());
    QCOMPARE(HivoraPlugin::Browser(), nullptr);
    // The services are the plug-in's: a transfer the window started goes on without it.
    QVERIFY(network);
    QVERIFY(downloads);
    QVERIFY(uploads);

    // The next window starts over, on the same services.
    HivoraBrowser *next = createWindow();
    QVERIFY(next);
    QVERIFY(next->PlaceholderView());
    QCOMPARE(next->View()->page()->networkAccessManager(), network.data());
    WAIT_COMPARE(m_server.requests("/hivora").size(), 2);
}

// The window is deleted later after closing; a Shutdown before that runs must neither leave
// a dangling window nor delete it twice.
void tst_HivoraBrowser::shutdownBetweenCloseAndDeferredDeletion()
{
    HivoraBrowser *window = createWindow();
    QPointer<HivoraBrowser> guard(window);
    window->show();
    window->close();
    QVERIFY(guard);
    plugin()->Shutdown();
    QVERIFY(guard.isNull());
    QCOMPARE(plugin()->Window(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(plugin()->Window(), nullptr);
    plugin()->Shutdown(); // finds nothing left
}

void tst_HivoraBrowser::shutdownWhileOpen()
{
    HivoraBrowser *window = createWindow();
    QPointer<HivoraBrowser> guard(window);
    QPointer<NetworkAccessManager> network(NetworkAccessManager::Instance());
    QPointer<DownloadManager> downloads(DownloadManager::Instance());
    QPointer<UploadManager> uploads(UploadManager::Instance());
    plugin()->Shutdown();
    QVERIFY(guard.isNull());
    QVERIFY(network.isNull());
    QVERIFY(downloads.isNull());
    QVERIFY(uploads.isNull());
}

void tst_HivoraBrowser::createWindowTwice()
{
    m_homeGate.close();
    HivoraBrowser *first = createWindow(QStringLiteral("First"));
    QVERIFY(first);
    QVERIFY(!first->isVisible());
    QCOMPARE(plugin()->CreateWindow(nullptr, QStringLiteral("Second")), nullptr);
    QCOMPARE(plugin()->Window(), first);
    QCOMPARE(first->windowTitle(), QStringLiteral("First"));
    QVERIFY(!first->isVisible()); // neither shown nor raised
    QVERIFY(first->PlaceholderView());
    m_homeGate.open();
    WAIT_COMPARE(m_server.requests("/hivora").size(), 1);
}

void tst_HivoraBrowser::withoutWindow()
{
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    plugin()->OpenPage(3);
    plugin()->Upload(QStringList{QStringLiteral("/tmp/stamp.png")}, 0);
    QCOMPARE(plugin()->Window(), nullptr);
    // The upload the host handed over is dropped, and the user hears why.
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().at(0).toInt(), 2);
    QCOMPARE(status.first().at(1).toString(),
             QStringLiteral("Upload canceled: the Kelvara Community window is not open."));

    // A window opened and closed again: still nothing.
    HivoraBrowser *window = createWindow();
    window->show();
    WAIT_VERIFY(!window->PlaceholderView());
    window->close();
    WAIT_VERIFY(!plugin()->Window());
    plugin()->OpenPage(2);
    plugin()->Upload(QStringList{QStringLiteral("/tmp/stamp.png")}, 0);
    QCOMPARE(plugin()->Window(), nullptr);

    // Proof that the site would have heard of a load: a request that does reach it.
    QNetworkReply *reply =
        NetworkAccessManager::Instance()->get(QNetworkRequest(m_server.url(QStringLiteral("/ping"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait());
    reply->deleteLater();
    QCOMPARE(m_server.requests("/hivora/basem").size(), 0);
    QCOMPARE(m_server.requests("/hivora/tutorials_latest").size(), 0);
}

void tst_HivoraBrowser::openPageUserAgent_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("target");

    QTest::newRow("page 3") << 3 << "/hivora/basem?show_upload_box=1";
    QTest::newRow("page 2") << 2 << "/hivora/tutorials_latest";
    QTest::newRow("page 0 is the home URL") << 0 << "/hivora";
    QTest::newRow("negative page is the home URL") << -4 << "/hivora";
}

void tst_HivoraBrowser::openPageUserAgent()
{
    QFETCH(int, page);
    QFETCH(QString, target);

    HivoraBrowser *window = createWindow();
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(m_server.settle()); // the home page's request is recorded after its answer
    m_server.clearRequests();

    QSignalSpy loaded(window->View(), &QWebView::loadFinished);
    plugin()->OpenPage(page);
    QVERIFY(loaded.wait());
    QCOMPARE(window->View()->url(), QUrl(Community::Url(target)));
    WAIT_COMPARE(m_server.requests().size(), 1);
    const RecordedRequest request = m_server.requests().at(0);
    QCOMPARE(request.target, target.toLatin1());
    QCOMPARE(request.header("User-Agent"), QByteArray("Hivora 2011"));
}

QTEST_MAIN(tst_HivoraBrowser)
#include "tst_hivorabrowser.moc"
