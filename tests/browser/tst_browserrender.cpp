// The local pages as they are painted on a real display (Xvfb). Set HIVORA_SCREENSHOT_DIR to
// keep the pictures.
#include "browsertest.h"
#include "common/screenshots.h"
#include "common/waitfor.h"
#include "enginetest.h"

#include "browser/hivorabrowser.h"
#include "browser/webpage.h"
#include "browser/webview.h"
#include "plugin/hivoraplugin.h"

#include "common/testhost.h"
#include "common/testserver.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Hivora;

// Each test opens its own window through shownWindow(), and cleanup() shuts the plug-in down after
// it, so a test begins without a window.
class tst_BrowserRender : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void placeholderPage();
    void homePage();
    void errorPage();

private:
    HivoraBrowser *shownWindow();
    // The window with its web view showing and painted.
    QImage grab(HivoraBrowser *window);

    TestServer m_server;
    // Holds back the answer to /hivora while closed, which keeps a window in its connecting state.
    Gate m_homeGate;
    QTemporaryDir m_communityFolder;
};

void tst_BrowserRender::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    m_server.server().Get("/hivora", [this](const httplib::Request &, httplib::Response &res) {
        m_homeGate.wait();
        res.set_content("<html><body style='background:#fff;margin:0'>"
                        "<div style='background:#c03020;width:400px;height:200px'></div></body></html>",
                        "text/html");
    });
    QVERIFY(m_server.start());
    // Unset or not a number reads as 0, and the window then gets the port of the test's own
    // server.
    const int sitePort = qEnvironmentVariableIntValue("HIVORA_SCREENSHOT_SITE_PORT");
    useCommunity(m_server.host(), QStringLiteral("http"), sitePort ? sitePort : m_server.port());
    useCommunityFolder(m_communityFolder.path());
}

void tst_BrowserRender::cleanup()
{
    // Opened before the shutdown, because placeholderPage() ends with the gate closed and the
    // request for the home page may still be waiting at it.
    m_homeGate.open();
    HivoraPlugin::Instance()->Shutdown();
    // Set again because the shutdown drops the setting and the next test's window needs it.
    useCommunityFolder(m_communityFolder.path());
}

HivoraBrowser *tst_BrowserRender::shownWindow()
{
    auto *window = qobject_cast<HivoraBrowser *>(
        HivoraPlugin::Instance()->CreateWindow(nullptr, QStringLiteral("Kelvara Community")));
    window->show();
    // A QVERIFY cannot leave a function that returns a value, so a window that does not appear
    // comes back as null and the caller's QVERIFY ends the test.
    if (!QTest::qWaitForWindowExposed(window))
        return nullptr;
    return window;
}

QImage tst_BrowserRender::grab(HivoraBrowser *window)
{
    // RGB32 has no transparency, so the pixels compare directly with opaque colours.
    return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

void tst_BrowserRender::placeholderPage()
{
    // Closed before the window exists, or the home page could replace the placeholder before it is
    // grabbed.
    m_homeGate.close();
    HivoraBrowser *window = shownWindow();
    QVERIFY(window);
    EngineView *placeholder = window->PlaceholderView();
    QVERIFY(placeholder);
    WAIT_VERIFY(pageText(*placeholder).contains(QStringLiteral("Connecting")));

    // WebEngine paints the page after it has loaded.
    QImage image;
    // The comma expression takes a new picture at each poll and leaves the last one in image for
    // the checks below.
    WAIT_VERIFY((image = grab(window), pixelsLike(image, QRect(20, 50, 500, 80), qRgb(0x78, 0xd2, 0xfa)) > 50));
    // Handed over before the checks, which end the test at the first failure.
    keepScreenshot(image, QStringLiteral("placeholder.png"));
    QCOMPARE(image.size(), QSize(1100, 800));
    // Black to the edges, the white heading at the top left, the blue message under it.
    QCOMPARE(QColor(image.pixel(0, 0)), QColor(Qt::black));
    QCOMPARE(QColor(image.pixel(1099, 799)), QColor(Qt::black));
    QVERIFY(pixelsLike(image, QRect(20, 10, 400, 40), qRgb(0xff, 0xff, 0xff)) > 50);
    QVERIFY(pixelsLike(image, QRect(20, 50, 500, 80), qRgb(0x78, 0xd2, 0xfa)) > 50);
}

void tst_BrowserRender::homePage()
{
    HivoraBrowser *window = shownWindow();
    QVERIFY(window);
    WAIT_VERIFY(!window->PlaceholderView());
    WAIT_VERIFY(!elementRect(*window->View(), QStringLiteral("div")).isNull());

    // The red block covers 400 x 200 = 80000 pixels, and more than 70000 must match. With
    // HIVORA_SCREENSHOT_SITE_PORT set the page may have no such block, so the first picture is
    // taken as it is.
    QImage image;
    // The first paint after the load may still be under way.
    WAIT_VERIFY((image = grab(window), qEnvironmentVariableIsSet("HIVORA_SCREENSHOT_SITE_PORT") ||
                                           pixelsLike(image, QRect(0, 0, 400, 200), qRgb(0xc0, 0x30, 0x20)) > 70000));
    keepScreenshot(image, QStringLiteral("homepage.png"));
    QCOMPARE(image.size(), QSize(1100, 800));
}

void tst_BrowserRender::errorPage()
{
    HivoraBrowser *window = shownWindow();
    QVERIFY(window);
    WAIT_VERIFY(!window->PlaceholderView());
    // Created after the home page has replaced the placeholder and before the error page is asked
    // for, so the end of that load is not missed.
    QSignalSpy loaded(window->View(), &WebView::loadFinished);
    window->View()->Page()->ShowErrorPage();
    WAIT_VERIFY(!loaded.isEmpty());

    QImage image;
    WAIT_VERIFY((image = grab(window), pixelsLike(image, QRect(20, 60, 700, 60), qRgb(0x78, 0xd2, 0xfa)) > 50));
    keepScreenshot(image, QStringLiteral("errorpage.png"));
    QCOMPARE(QColor(image.pixel(0, 0)), QColor(Qt::black));
    QCOMPARE(QColor(image.pixel(1099, 799)), QColor(Qt::black));
    QVERIFY(pixelsLike(image, QRect(20, 10, 400, 40), qRgb(0xff, 0xff, 0xff)) > 50);
    // The three bullets of the list show on the black page.
    QVERIFY(pixelsLike(image, QRect(40, 110, 25, 100), qRgb(0xff, 0xff, 0xff)) >= 3 * 4);
    // The red of the test site's home page is gone.
    QCOMPARE(pixelsLike(image, image.rect(), qRgb(0xc0, 0x30, 0x20)), 0);
}

HIVORA_WINDOW_TEST_MAIN(tst_BrowserRender)
#include "tst_browserrender.moc"
