/*
 * Tests the community window from creation to deletion against a local HTTP server: its
 * placeholder, loads, repaint nudges, keys, colours and place on the screen. A test gets its
 * window from the plug-in, drives it with real key events or direct calls, then compares the
 * window's state with the requests the server recorded. Two gates hold back answers, so a test can
 * look at a window in the middle of a load; they must be closed before the load starts and opened
 * again for it to end. The plug-in, the settings and the server's record are shared by the tests,
 * so init() resets them and cleanup() shuts the plug-in down.
 */
#include "browsertest.h"
#include "common/waitfor.h"
#include "enginetest.h"

#include "browser/constants.h"
#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "core/community.h"
#include "core/constants.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "transfer/downloadmanager.h"
#include "transfer/uploadmanager.h"

#include <kelvara/kernel.h>

#include "common/testhost.h"
#include "common/testserver.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QNetworkReply>
#include <QPalette>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#ifdef HIVORA_WEBENGINE
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#else
#include <QWebSettings>
#endif

using namespace Hivora;

namespace
{

// Records the sizes a widget is given.
class ResizeRecorder : public QObject
{
public:
    // The filter sees the events on their way to the widget. The recorder does not own the widget,
    // and Qt drops the filter when either of them is destroyed.
    explicit ResizeRecorder(QWidget *widget) { widget->installEventFilter(this); }
    QList<QSize> sizes;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            sizes.append(static_cast<QResizeEvent *>(event)->size());
        // False passes the event on, so the widget is still resized as usual.
        return false;
    }
};

HivoraPlugin *plugin()
{
    return HivoraPlugin::Instance();
}

// The plug-in allows one window at a time. Its null for a second one passes through the cast, so
// callers can test the result.
HivoraBrowser *createWindow(const QString &title = QStringLiteral("Kelvara Community"), QWidget *parent = nullptr)
{
    return qobject_cast<HivoraBrowser *>(plugin()->CreateWindow(parent, title));
}

// The slash is the group separator of QSettings, so this names the key inside the plug-in's
// settings group.
QString geometryKey()
{
    return QLatin1String(Constants::SettingsGroup) + QLatin1Char('/') +
           QLatin1String(BrowserConstants::WindowGeometryKey);
}

// A window's place as the settings keep it: the frame's position, the client area's size.
QRect savedForm(const QWidget *window)
{
    // This differs from geometry() wherever there is a frame. With a frame 4 pixels wide at the
    // left and 24 high at the top, a client area at 100,100 of 500 x 380 is kept as 96,76 of 500 x
    // 380.
    return {window->frameGeometry().topLeft(), window->size()};
}

// The test site's page of this markup.
QString echoPath(const QString &markup)
{
    // Encoding keeps characters such as & and # in the markup from ending the query parameter
    // early. The encoded text is plain ASCII, so the Latin-1 conversion loses nothing.
    return QStringLiteral("/hivora/echo?html=") + QString::fromLatin1(QUrl::toPercentEncoding(markup));
}

// The requests of pages; WebEngine asks for the site's icon besides, whenever a page loads.
QList<RecordedRequest> pageRequests(const TestServer &server)
{
    // Only this local list is filtered; the server's own record keeps the icon requests.
    QList<RecordedRequest> pages = server.requests();
    pages.erase(std::remove_if(pages.begin(), pages.end(),
                               [](const RecordedRequest &request) { return request.path == "/favicon.ico"; }),
                pages.end());
    return pages;
}

QRect availableGeometry()
{
    // The screen without the areas the system reserves, such as panels. The placement tests build
    // their rectangles from it rather than from fixed numbers.
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Runs a script that has the test's field as "field", looking into the frames inside the page too.
QVariant runOnField(EngineView &view, const QString &body)
{
    // The body replaces %1 and has to return its own value. Frames are searched one level deep, up
    // to the first that has the field. Without a field the script returns null, which toBool()
    // turns into false and toString() into an empty text.
    return runScript(view, QStringLiteral("(function () { var field = document.getElementById('field');"
                                          " var frames = document.querySelectorAll('iframe');"
                                          " for (var i = 0; !field && i < frames.length; ++i)"
                                          "  field = frames[i].contentDocument.getElementById('field');"
                                          " if (!field) return null; %1 })()")
                               .arg(body));
}

// Takes a key away from the shortcuts while the widget has the focus, as a page can.
class ShortcutClaim : public QObject
{
public:
    // A null widget makes a claim without effect, so a test can create one unconditionally and
    // switch it by the argument.
    ShortcutClaim(QWidget *widget, int key) : m_key(key)
    {
        if (widget)
            widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Accepting a ShortcutOverride tells Qt to deliver the key as an ordinary key press
        // instead of matching it against the shortcuts.
        if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == m_key)
            event->accept();
        return false;
    }

private:
    int m_key;
};

int lightness(QRgb pixel)
{
    // Runs from 0 for black to 255 for white.
    return QColor(pixel).lightness();
}

// How many pixels of the image are within a small distance of the colour.
int pixelsLike(const QImage &image, const QColor &colour)
{
    // All three channels must differ by less than 40. For black that takes in 39,39,39 but not
    // 40,40,40, so the paler edge pixels of smoothed letters drop out. Callers crop the image
    // first when only a part of it matters.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAbs(qRed(p) - colour.red()) < 40 && qAbs(qGreen(p) - colour.green()) < 40 &&
                qAbs(qBlue(p) - colour.blue()) < 40)
                ++count;
        }
    }
    return count;
}

// The host's look: light text on dark grey.
QPalette darkPalette()
{
    // The two arguments are the button and the window colour, from which Qt derives the other
    // roles. The roles set below are those whose contrast matters here.
    QPalette palette(QColor(0x35, 0x38, 0x3d), QColor(0x2b, 0x2d, 0x31));
    palette.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Base, QColor(0x1f, 0x21, 0x24));
    palette.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Highlight, QColor(0xd9, 0x7a, 0x3b));
    return palette;
}

// A stand-in for the host's main window on the one offscreen screen.
class HostMainWindow : public QMainWindow
{
public:
    enum Kind { WithMenuBar, WithoutMenuBar };
    HostMainWindow(Kind kind, const QRect &geometry)
    {
        // QMainWindow creates its menu bar on the first call of menuBar(), so the kind without one
        // must not reach this call.
        if (kind == WithMenuBar)
            menuBar()->addMenu(QStringLiteral("File"))->addAction(QStringLiteral("Quit"));
        setCentralWidget(new QWidget);
        // Sets the client area; a frame, if the platform draws one, lies outside this rectangle.
        setGeometry(geometry);
    }
    // The first row of the screen under the menu bar, or under the frame's top without one.
    int belowMenuBar() const
    {
        // menuWidget() returns null when there is no bar, whereas menuBar() would create one and
        // change the host being measured. A point at the bar's full height is the first row below
        // it.
        const QWidget *menu = menuWidget();
        return menu ? menu->mapToGlobal(QPoint(0, menu->height())).y() : geometry().top();
    }
};

} // namespace

// Where a window with a saved place opens.
enum SavedPlaceOutcome { Restored, FillsScreen, FirstPlace };

// The slots run in the order declared. A test with a _data function runs once for each of its
// rows, with init() and cleanup() around every row.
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
#ifndef HIVORA_WEBENGINE
    // WebEngine's page makes its own requests: the shared manager's replies are not its loads.
    void redrawFlagFromAnyReply();
#endif
#ifdef HIVORA_WEBENGINE
    void windowKeepsItsSettingsToItself();
#else
    // WebKit's settings are the process's; WebEngine's are the window's profile's.
    void globalWebSettings();
#endif
    void closingKeepsServices();
    void shutdownBetweenCloseAndDeferredDeletion();
    void shutdownWhileOpen();
    void createWindowTwice();
    void withoutWindow();
    void openPageUserAgent_data();
    void openPageUserAgent();
    void navigationKeys_data();
    void navigationKeys();
    void backspaceInField_data();
    void backspaceInField();
    void escapeKeepsWindowOpen_data();
    void escapeKeepsWindowOpen();
    void readableWithoutStyles_data();
    void readableWithoutStyles();
    void firstPlacement_data();
    void firstPlacement();
    void placeKeptOnClose_data();
    void placeKeptOnClose();
    void savedPlace_data();
    void savedPlace();

private:
    // A window shown, active and with its home page loaded.
    HivoraBrowser *activeWindow(QWidget *parent = nullptr);
    bool load(HivoraBrowser *window, const QString &pathAndQuery);
    // Where a window opens on this host now, the window closed again.
    QRect placeOfWindow(QWidget *host);

    TestServer m_server;
    // Holds back the home page, and with it the moment the placeholder goes.
    Gate m_homeGate;
    // Separate from the home gate, so a later load can be held while the home page has already
    // been answered.
    Gate m_heldGate;
    QTemporaryDir m_communityFolder;
};

void tst_HivoraBrowser::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    // Makes a handler that answers with a fixed body, waiting at the home gate first if asked to.
    // The handler keeps just the pointer to the body, which is enough because the bodies are
    // string literals and live as long as the program.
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
    m_server.server().Get("/hivora/a", page("<html><body><h1>Page A</h1></body></html>", false));
    m_server.server().Get("/hivora/b", page("<html><body><h1>Page B</h1></body></html>", false));
    m_server.server().Get("/hivora/held", [this](const httplib::Request &, httplib::Response &res) {
        m_heldGate.wait();
        res.set_content("<html><body>Held</body></html>", "text/html");
    });
    // The markup a test hands over in the query.
    m_server.server().Get("/hivora/echo", [](const httplib::Request &req, httplib::Response &res) {
        // The server has decoded the parameter by now, so the browser gets the markup as the test
        // wrote it.
        res.set_content(req.get_param_value("html"), "text/html");
    });
    QVERIFY(m_server.start());
}

void tst_HivoraBrowser::init()
{
    // Set anew for each test, because placeholderGoesAfterFailedFirstLoad() points the community
    // at a port where nobody listens.
    useCommunity(m_server.host(), QStringLiteral("http"), m_server.port());
    useCommunityFolder(m_communityFolder.path()); // Shutdown takes the preference node
    QSettings().remove(geometryKey());            // the last test's window left its place
    m_server.settle();                            // the last test's requests are all in before they go
    m_server.clearRequests();
}

void tst_HivoraBrowser::cleanup()
{
    // Both gates open before the shutdown, since a test may have failed or ended with one closed
    // and a server thread still waiting at it.
    m_homeGate.open();
    m_heldGate.open();
    plugin()->Shutdown();
    // Checked after every test, so a window that outlives the shutdown is reported with the test
    // that left it.
    QCOMPARE(HivoraPlugin::Browser(), nullptr);
}

void tst_HivoraBrowser::cleanupTestCase()
{
    m_homeGate.open();
    m_heldGate.open();
}

void tst_HivoraBrowser::newWindow()
{
    // Closed before the window is created, because creating it already starts the load of the home
    // page, even without show().
    m_homeGate.close();
    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community of the test"));
    QVERIFY(window);
    QCOMPARE(HivoraPlugin::Browser(), window);
    QCOMPARE(plugin()->Window(), window);
    // The default size applies because init() has removed any saved place.
    QCOMPARE(window->size(), QSize(1100, 800));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvara Community of the test"));
    window->show();

    // Connecting: the placeholder covers the whole client area, the web view waits hidden.
    EngineView *placeholder = window->PlaceholderView();
    QVERIFY(placeholder);
    QCOMPARE(placeholder->geometry(), window->rect());
    QVERIFY(placeholder->isVisible());
    QVERIFY(!window->View()->isVisible());
    WAIT_VERIFY(pageText(*placeholder).contains(QStringLiteral("Connecting to the Kelvara Community...")));
    QVERIFY(pageText(*placeholder).contains(QStringLiteral("Vantrel Kelvara Community")));
    // The scrolling content block carries its id on the error page only.
    QVERIFY(!elementRect(*placeholder, QStringLiteral("div table h1")).isNull());
    QVERIFY(elementRect(*placeholder, QStringLiteral("#content")).isNull());
    QVERIFY(isLocalPageAddress(placeholder->url()));

    // Looked up by object name among the window's direct children, so renaming the timer or giving
    // it another parent breaks this test.
    auto *timer = window->findChild<QTimer *>(QStringLiteral("redrawTimer"), Qt::FindDirectChildrenOnly);
    QVERIFY(timer);
    // The timer already runs while the placeholder shows; it does not wait for a finished load.
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 500);
    QVERIFY(!timer->isSingleShot());

    // The home page ends the connecting state.
    QPointer<EngineView> guard(placeholder);
    m_homeGate.open();
    WAIT_VERIFY(!window->PlaceholderView());
    // The guard turns null only when the object is destroyed, so this proves the placeholder was
    // deleted and not just forgotten by the window.
    QVERIFY(guard.isNull());
    QVERIFY(window->View()->isVisible());
    QCOMPARE(window->View()->geometry(), window->rect());
    QCOMPARE(window->View()->url(), QUrl(Community::HomeUrl()));
    QVERIFY(pageText(*window->View()).contains(QStringLiteral("Home of the community")));
    // The server records a request after answering it, so the page can be on display before its
    // request is in the list.
    WAIT_COMPARE(m_server.requests("/hivora").size(), 1);
    QCOMPARE(m_server.requests("/hivora").at(0).header("User-Agent"), QByteArray("Hivora 2011"));
}

void tst_HivoraBrowser::placeholderGoesAfterFailedFirstLoad()
{
    // Listening for a moment gets a free port from the system. Once the socket is closed,
    // connections to that port are refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const int port = closed.serverPort();
    closed.close();
    useCommunity(m_server.host(), QStringLiteral("http"), port);

    HivoraBrowser *window = createWindow();
    window->show();
    // Connected before the waits below run the event loop, so the first entry is the failed home
    // page. The local error page may add entries of its own after it.
    QSignalSpy loaded(window->View(), &WebView::loadFinished);
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(window->View()->isVisible());
    QCOMPARE(loaded.at(0).at(0).toBool(), false);
    // A site that cannot be reached gets the local error page in place of the engine's.
    WAIT_VERIFY(pageText(*window->View()).contains(QStringLiteral("Kelvara cannot connect")));
}

void tst_HivoraBrowser::resizeWhilePlaceholderShows()
{
    m_homeGate.close();
    HivoraBrowser *window = createWindow();
    window->show();
    // Both views have to follow the window, the hidden one too, or the web view would appear in
    // the old size when it takes over from the placeholder.
    window->resize(900, 640);
    QVERIFY(window->PlaceholderView());
    QCOMPARE(window->PlaceholderView()->geometry(), QRect(0, 0, 900, 640));
    QCOMPARE(window->View()->geometry(), QRect(0, 0, 900, 640));

    m_homeGate.open();
    WAIT_VERIFY(!window->PlaceholderView());
    // Resized again without the placeholder, to show that the layout does not depend on it still
    // being there.
    window->resize(1000, 700);
    QCOMPARE(window->View()->geometry(), QRect(0, 0, 1000, 700));
}

void tst_HivoraBrowser::redraw()
{
    HivoraBrowser *window = createWindow();
    window->show();
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(window->IsRedrawPending()); // set by the finished load

    // Watches the web view and not the window, because the nudge resizes the view inside a window
    // that keeps its size.
    ResizeRecorder recorder(window->View());
    // Called by name through the meta-object. Caller and window share a thread, so the call is
    // direct and its resizes are recorded when it returns.
    QMetaObject::invokeMethod(window, "ForceRedraw");
    // The nudge takes one row off the view and puts it back: 800 to 799 to 800. Both steps are
    // needed, as the view must end in the size it had.
    QCOMPARE(recorder.sizes, (QList<QSize>{QSize(1100, 799), QSize(1100, 800)}));
    QVERIFY(!window->IsRedrawPending());

    // Nothing pending: the tick only clears the flag.
    recorder.sizes.clear();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(recorder.sizes.isEmpty());

    // Hidden: no nudge, and the flag is cleared all the same, so showing replays nothing.
    window->SetRedrawPending();
    // The flag is set by hand while the window is still visible, so hiding is the one thing that
    // can hold back the nudge.
    window->hide();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(recorder.sizes.isEmpty());
    QVERIFY(!window->IsRedrawPending());
    window->show();
    // A nudge put off until the window shows again would appear here.
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(recorder.sizes.isEmpty());

    // A minimised window counts as visible.
    window->showMinimized();
    window->SetRedrawPending();
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QCOMPARE(recorder.sizes, (QList<QSize>{QSize(1100, 799), QSize(1100, 800)}));
    // Emptied before the last part, which compares the complete list with a single nudge.
    recorder.sizes.clear();
    window->showNormal();

    // The window's own timer carries out a pending nudge.
    window->SetRedrawPending();
    // No call by hand this time: the 500 ms timer has to do it while the wait runs the event loop.
    WAIT_VERIFY(!window->IsRedrawPending());
    QCOMPARE(recorder.sizes, (QList<QSize>{QSize(1100, 799), QSize(1100, 800)}));
}

#ifndef HIVORA_WEBENGINE
// A reply of the shared manager finishing marks a repaint, whoever asked for it.
void tst_HivoraBrowser::redrawFlagFromAnyReply()
{
    // The finished home page has set the flag already. It is cleared first, so that only the
    // ping's reply can set it again.
    HivoraBrowser *window = createWindow();
    WAIT_VERIFY(!window->PlaceholderView());
    QMetaObject::invokeMethod(window, "ForceRedraw");
    QVERIFY(!window->IsRedrawPending());

    QNetworkReply *reply =
        NetworkAccessManager::Instance()->get(QNetworkRequest(m_server.url(QStringLiteral("/ping"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait());
    QVERIFY(window->IsRedrawPending());
    // The caller of get() owns the reply, and deleteLater() leaves Qt to finish with it first.
    reply->deleteLater();
}
#endif

#ifdef HIVORA_WEBENGINE
// The window's settings are its own profile's: nothing of it reaches the other views of the
// process, and it keeps no cookie or cache files (the plug-in's jar keeps the cookies).
void tst_HivoraBrowser::windowKeepsItsSettingsToItself()
{
    // The defaults get the opposite of what the window is expected to use, scripts off and
    // plug-ins on. A setting that leaks in either direction then shows as a changed value.
    QWebEngineSettings *defaults = QWebEngineProfile::defaultProfile()->settings();
    defaults->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    defaults->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    QWebEngineView elsewhere;

    HivoraBrowser *window = createWindow();
    QWebEngineProfile *profile = window->View()->page()->profile();
    QVERIFY(profile->isOffTheRecord());
    // The placeholder has to share the window's profile; on the default one it would come under
    // the settings changed above.
    QCOMPARE(window->PlaceholderView()->page()->profile(), profile);
    QVERIFY(profile != QWebEngineProfile::defaultProfile());
    QVERIFY(profile->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
    QVERIFY(!profile->settings()->testAttribute(QWebEngineSettings::PluginsEnabled));
    QVERIFY(!defaults->testAttribute(QWebEngineSettings::JavascriptEnabled));
    QVERIFY(defaults->testAttribute(QWebEngineSettings::PluginsEnabled));
    QVERIFY(!elsewhere.settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
    // The default profile lives as long as the process, so the changed attributes would otherwise
    // reach later tests.
    defaults->resetAttribute(QWebEngineSettings::JavascriptEnabled);
    defaults->resetAttribute(QWebEngineSettings::PluginsEnabled);
}
#else
void tst_HivoraBrowser::globalWebSettings()
{
    // Set to the opposite of what the window should establish, so the checks below cannot pass on
    // values that were there before.
    QWebSettings *global = QWebSettings::globalSettings();
    global->setAttribute(QWebSettings::JavascriptEnabled, false);
    global->setAttribute(QWebSettings::PluginsEnabled, true);
    // Created before the window, to show that views which already exist take on the changed
    // settings as well.
    QWebView elsewhere;

    // Scripts on, browser plug-ins off, for every view of the process.
    createWindow();
    QVERIFY(global->testAttribute(QWebSettings::JavascriptEnabled));
    QVERIFY(!global->testAttribute(QWebSettings::PluginsEnabled));
    QVERIFY(elsewhere.settings()->testAttribute(QWebSettings::JavascriptEnabled));
    QVERIFY(!elsewhere.settings()->testAttribute(QWebSettings::PluginsEnabled));
}
#endif

void tst_HivoraBrowser::closingKeepsServices()
{
    HivoraBrowser *window = createWindow();
    window->show();
    WAIT_VERIFY(!window->PlaceholderView());
    // A QPointer turns null when its object is destroyed, so the four guards tell apart what goes
    // with the window and what stays.
    QPointer<HivoraBrowser> guard(window);
    QPointer<NetworkAccessManager> network(NetworkAccessManager::Instance());
    QPointer<DownloadManager> downloads(DownloadManager::Instance());
    QPointer<UploadManager> uploads(UploadManager::Instance());
#ifndef HIVORA_WEBENGINE
    QCOMPARE(window->View()->page()->networkAccessManager(), network.data());
#endif

    window->close();
    QVERIFY(guard); // deleted later, not at once
    // The wait runs the event loop, which carries out the deferred deletion; only then does the
    // plug-in report no window.
    WAIT_VERIFY(!plugin()->Window());
    QVERIFY(guard.isNull());
    QCOMPARE(HivoraPlugin::Browser(), nullptr);
    // The services are the plug-in's: a transfer the window started goes on without it.
    QVERIFY(network);
    QVERIFY(downloads);
    QVERIFY(uploads);

    // The next window starts over, on the same services.
    HivoraBrowser *next = createWindow();
    // Not null, so the plug-in has given up the closed window and accepts a new one.
    QVERIFY(next);
    QVERIFY(next->PlaceholderView());
#ifndef HIVORA_WEBENGINE
    QCOMPARE(next->View()->page()->networkAccessManager(), network.data());
#endif
    // One request for each of the two windows. The second is sent although that window has not
    // been shown.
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
    // Called without running the event loop in between, so the deletion posted by close() is still
    // outstanding.
    plugin()->Shutdown();
    QVERIFY(guard.isNull());
    QCOMPARE(plugin()->Window(), nullptr);
    // Carries out whatever deletions are still queued. A second deletion of the window would take
    // place here.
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
    // In contrast to closing, the shutdown takes the window and the three services before it
    // returns, so the checks below need no wait.
    plugin()->Shutdown();
    QVERIFY(guard.isNull());
    QVERIFY(network.isNull());
    QVERIFY(downloads.isNull());
    QVERIFY(uploads.isNull());
}

void tst_HivoraBrowser::createWindowTwice()
{
    // Keeps the first window in its connecting state, so the placeholder check below can show that
    // the second call left it alone.
    m_homeGate.close();
    HivoraBrowser *first = createWindow(QStringLiteral("First"));
    QVERIFY(first);
    // Creating a window does not show it; that is left to the caller.
    QVERIFY(!first->isVisible());
    // The second call gets null and not the existing window, so a caller cannot take its result
    // for a window of its own.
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
    // The message goes out through the host's kernel, so the spy listens there. It is created
    // before either call, and the single entry expected below therefore covers both of them.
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
    // The same calls after a window has come and gone, to show that the plug-in does not reach for
    // the deleted one or open another.
    plugin()->OpenPage(2);
    plugin()->Upload(QStringList{QStringLiteral("/tmp/stamp.png")}, 0);
    QCOMPARE(plugin()->Window(), nullptr);

    // Proof that the site would have heard of a load: a request that does reach it.
    QNetworkReply *reply =
        NetworkAccessManager::Instance()->get(QNetworkRequest(m_server.url(QStringLiteral("/ping"))));
    // The reply can only finish once events run, so connecting after get() misses nothing.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait());
    reply->deleteLater();
    // Counted after the ping has come back, which gave a load started by the calls above time to
    // arrive.
    QCOMPARE(m_server.requests("/hivora/basem").size(), 0);
    QCOMPARE(m_server.requests("/hivora/tutorials_latest").size(), 0);
}

void tst_HivoraBrowser::openPageUserAgent_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("target");

    // The query belongs to the expected target, so losing show_upload_box on the way fails this
    // row.
    QTest::newRow("page 3") << 3 << "/hivora/basem?show_upload_box=1";
    QTest::newRow("page 2") << 2 << "/hivora/tutorials_latest";
    QTest::newRow("page 0 is the home URL") << 0 << "/hivora";
    // Numbers without a page of their own lead to the home page, below zero as well as at zero.
    QTest::newRow("negative page is the home URL") << -4 << "/hivora";
}

void tst_HivoraBrowser::openPageUserAgent()
{
    QFETCH(int, page);
    QFETCH(QString, target);

    HivoraBrowser *window = createWindow();
    WAIT_VERIFY(!window->PlaceholderView());
    QVERIFY(m_server.settle()); // the home page's request is recorded after its answer
    // Without settling and clearing, the home page of the new window would count as a request of
    // OpenPage().
    m_server.clearRequests();

    QSignalSpy loaded(window->View(), &WebView::loadFinished);
    plugin()->OpenPage(page);
    QVERIFY(loaded.wait());
    QCOMPARE(window->View()->url(), QUrl(Community::Url(target)));
    WAIT_COMPARE(pageRequests(m_server).size(), 1);
    // Copied out of the list, which is a temporary and gone after this statement.
    const RecordedRequest request = pageRequests(m_server).at(0);
    // The target includes the query, whereas the path alone would not tell page 3 from a plain
    // /hivora/basem.
    QCOMPARE(request.target, target.toLatin1());
    QCOMPARE(request.header("User-Agent"), QByteArray("Hivora 2011"));
}

HivoraBrowser *tst_HivoraBrowser::activeWindow(QWidget *parent)
{
    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community"), parent);
    window->show();
    // Shortcuts work in the active window only, so the key tests need more than a visible one.
    window->activateWindow();
    // Waits for two things in any order: the home page has replaced the placeholder, and the
    // window is active. On a timeout the caller gets null and its QVERIFY ends the test.
    if (!waitFor([window] { return !window->PlaceholderView() && QApplication::activeWindow() == window; }))
        return nullptr;
    return window;
}

bool tst_HivoraBrowser::load(HivoraBrowser *window, const QString &pathAndQuery)
{
    // Created before the load is started, so that a quick answer is not missed.
    QSignalSpy loaded(window->View(), &WebView::loadFinished);
    window->View()->LoadWithUserAgent(m_server.url(pathAndQuery));
    // wait() gives false on a timeout, and the && then keeps last() from being called on an empty
    // list. A load that ends without success gives false as well.
    return loaded.wait() && loaded.last().at(0).toBool();
}

QRect tst_HivoraBrowser::placeOfWindow(QWidget *host)
{
    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community"), host);
    window->show();
    // Read while the window is open, since the plug-in deletes it after close().
    const QRect place = savedForm(window);
    window->close();
    // The plug-in refuses a second window until this one is deleted, so the caller could not open
    // its own before that.
    waitFor([] { return !plugin()->Window(); });
    // Closing has just saved this place. Left in the settings, it would be restored for the next
    // window and hide the rule for a first place.
    QSettings().remove(geometryKey());
    return place;
}

void tst_HivoraBrowser::navigationKeys_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<bool>("fromFirstPage"); // at A with B ahead, else at B after A
    QTest::addColumn<QString>("expectedPath");
    // Where this is false the server's requests are not checked, because the engine may show a
    // page of its history without asking again.
    QTest::addColumn<bool>("requested");

    QTest::newRow("Alt+Left goes back") << QKeySequence(Qt::ALT + Qt::Key_Left) << false << "/hivora/a" << false;
    QTest::newRow("Backspace outside a field goes back")
        << QKeySequence(Qt::Key_Backspace) << false << "/hivora/a" << false;
    QTest::newRow("Alt+Right goes forward") << QKeySequence(Qt::ALT + Qt::Key_Right) << true << "/hivora/b" << false;
    QTest::newRow("F5 reloads") << QKeySequence(Qt::Key_F5) << false << "/hivora/b" << true;
    QTest::newRow("Ctrl+R reloads") << QKeySequence(Qt::CTRL + Qt::Key_R) << false << "/hivora/b" << true;
    QTest::newRow("Alt+Home loads the home page") << QKeySequence(Qt::ALT + Qt::Key_Home) << false << "/hivora" << true;
}

void tst_HivoraBrowser::navigationKeys()
{
    QFETCH(QKeySequence, keys);
    QFETCH(bool, fromFirstPage);
    QFETCH(QString, expectedPath);
    QFETCH(bool, requested);

    HivoraBrowser *window = activeWindow();
    QVERIFY(window);
    // Loading A and then B builds the history the keys move through: B is current and A lies
    // behind it.
    QVERIFY(load(window, QStringLiteral("/hivora/a")));
    QVERIFY(load(window, QStringLiteral("/hivora/b")));
    if (fromFirstPage) {
        QSignalSpy back(window->View(), &WebView::loadFinished);
        // Alt+Right needs a page ahead. Going back from B leaves A current with B ahead of it.
        window->View()->back();
        QVERIFY(back.wait());
        QCOMPARE(window->View()->url().path(), QStringLiteral("/hivora/a"));
    }
    QVERIFY(m_server.settle());
    // The pages loaded so far must not count, as the F5 and Ctrl+R rows expect exactly one request
    // for B, which was loaded above.
    m_server.clearRequests();

    // A new spy after the preparations, so that its last entry belongs to the key.
    QSignalSpy loaded(window->View(), &WebView::loadFinished);
    // The keys go to the widget that takes the view's input, not to the window, so they travel the
    // same way as a user's.
    QTest::keySequence(inputTarget(*window->View()), keys);
    QVERIFY(loaded.wait());
    QVERIFY(loaded.last().at(0).toBool());
    QCOMPARE(window->View()->url().path(), expectedPath);
    if (requested) {
        WAIT_COMPARE(m_server.requests(expectedPath.toLatin1()).size(), 1);
        if (expectedPath == QLatin1String("/hivora"))
            QCOMPARE(m_server.requests("/hivora").at(0).header("User-Agent"), QByteArray("Hivora 2011"));
    }
}

void tst_HivoraBrowser::backspaceInField_data()
{
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expectedText"); // the field's text after the key
    QTest::addColumn<bool>("goesBack");

    QTest::newRow("text input") << "<input id=field value=abc>"
                                << "ab" << false;
    QTest::newRow("search input") << "<input id=field type=search value=abc>"
                                  << "ab" << false;
    QTest::newRow("password input") << "<input id=field type=password value=abc>"
                                    << "ab" << false;
    QTest::newRow("text area") << "<textarea id=field>abc</textarea>"
                               << "ab" << false;
    QTest::newRow("editable block") << "<div id=field contenteditable>abc</div>"
                                    << "ab" << false;
    // The frame's address is encoded here and once more with the whole page. The < of the inner
    // markup becomes %3C and then %253C; the server undoes the outer step and leaves the frame an
    // address that is still encoded once.
    QTest::newRow("input in a frame") << "<iframe src='" + echoPath("<input id=field value=abc>") + "'></iframe>"
                                      << "ab" << false;
    // Nothing to delete, and still no way to lose the form by it.
    QTest::newRow("read-only input") << "<input id=field readonly value=abc>"
                                     << "abc" << false;
    // Such a field takes no text, so the key is free to go back. The empty expected text is not
    // looked at in these rows.
    QTest::newRow("check box") << "<input id=field type=checkbox>" << QString() << true;
    QTest::newRow("button") << "<button id=field>abc</button>" << QString() << true;
}

void tst_HivoraBrowser::backspaceInField()
{
    QFETCH(QString, markup);
    QFETCH(QString, expectedText);
    QFETCH(bool, goesBack);

    HivoraBrowser *window = activeWindow();
    QVERIFY(window);
    // Gives the history a page to go back to. Without it, a Backspace that wrongly left the form
    // would have nowhere to go and the test would not notice.
    QVERIFY(load(window, QStringLiteral("/hivora/a")));
    QVERIFY(load(window, echoPath(QStringLiteral("<html><body>") + markup + QStringLiteral("</body></html>"))));

    WebView *view = window->View();
    // The caret at the end of the text, as after typing it.
    QVERIFY(
        runOnField(*view, QStringLiteral("field.focus(); var owner = field.ownerDocument;"
                                         " if (field.isContentEditable) {"
                                         "  var range = owner.createRange(); range.selectNodeContents(field);"
                                         "  range.collapse(false); var selection = owner.defaultView.getSelection();"
                                         "  selection.removeAllRanges(); selection.addRange(range);"
                                         " } else if (field.type != 'checkbox' && field.setSelectionRange) {"
                                         "  field.setSelectionRange(field.value.length, field.value.length);"
                                         " }"
                                         " return owner.activeElement == field;"))
            .toBool());

    QVERIFY(waitForKeyInput(*view));
    // Created after the loads of the preparation, so an entry can only come from the key.
    QSignalSpy started(view, &WebView::loadStarted);
    QSignalSpy loaded(view, &WebView::loadFinished);
    QTest::keyClick(inputTarget(*view), Qt::Key_Backspace);
    if (goesBack) {
        QVERIFY(loaded.wait());
        QCOMPARE(view->url().path(), QStringLiteral("/hivora/a"));
        // The page with the field is gone, so there is no text left to compare.
        return;
    }
    // An editable block has no value property, so its text content is read instead.
    const QString text = QStringLiteral("return field.value === undefined ? field.textContent : field.value;");
    // The engine may handle the key after keyClick() has returned, hence the wait. In the
    // read-only row the text is abc from the start and this passes at once, so that row rests on
    // the checks that follow.
    WAIT_COMPARE(runOnField(*view, text).toString(), expectedText);
    // Going back starts its load at once; the events of a while cover one queued for later.
    QCOMPARE(started.size(), 0);
    QVERIFY(runEventsFor(100));
    QCOMPARE(started.size(), 0);
    QCOMPARE(window->View()->url().path(), QStringLiteral("/hivora/echo"));
}

void tst_HivoraBrowser::escapeKeepsWindowOpen_data()
{
    QTest::addColumn<bool>("held");    // a load under way
    QTest::addColumn<bool>("claimed"); // the page keeps the key from the shortcuts

    QTest::newRow("during a held load") << true << false;
    QTest::newRow("nothing loading") << false << false;
    // In this row the key arrives as an ordinary key press, which by default closes a QDialog. The
    // window must withstand that way too, not just the shortcut.
    QTest::newRow("claimed by the page") << false << true;
}

void tst_HivoraBrowser::escapeKeepsWindowOpen()
{
    QFETCH(bool, held);
    QFETCH(bool, claimed);

    HivoraBrowser *window = activeWindow();
    QVERIFY(window);
    // QDialog emits finished when it is closed by accept or reject, so an empty spy shows that
    // Escape did neither.
    QSignalSpy finished(window, &QDialog::finished);
    QSignalSpy loaded(window->View(), &WebView::loadFinished);
    if (held) {
        m_heldGate.close();
        QSignalSpy started(window->View(), &WebView::loadStarted);
        window->View()->LoadWithUserAgent(m_server.url(QStringLiteral("/hivora/held")));
        // The key has to find a load in progress; sent earlier, it would have nothing to stop.
        WAIT_VERIFY(!started.isEmpty());
    }

    {
        // Not a shortcut then: the page lets the key press go, and it climbs to the window.
        ShortcutClaim claim(claimed ? inputTarget(*window->View()) : nullptr, Qt::Key_Escape);
        // Sent inside the block, because the claim ends with its scope and must not affect the
        // checks afterwards.
        QTest::keyClick(inputTarget(*window->View()), Qt::Key_Escape);
    }
    if (held) {
        // The stopped load ends exactly once and reports failure, and the view's address is the
        // home page again.
        WAIT_COMPARE(loaded.size(), 1);
        QCOMPARE(loaded.at(0).at(0).toBool(), false);
        QCOMPARE(window->View()->url(), QUrl(Community::HomeUrl()));
        // Opened only after the checks above, so the load was ended by the key and not by an
        // answer.
        m_heldGate.open();
    }
    // Closing would have emitted finished at once.
    QVERIFY(window->isVisible());
    QCOMPARE(finished.size(), 0);
    QCOMPARE(plugin()->Window(), window);
    if (held) {
        // The answer that comes after all does not load any more.
        QVERIFY(m_server.settle());
        // Still the single entry from the stop, although the server has now sent its answer.
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(window->View()->url(), QUrl(Community::HomeUrl()));
    }
}

void tst_HivoraBrowser::readableWithoutStyles_data()
{
    // A page can pick up colours from the palette when it is created or when the palette changes,
    // so both moments have a row.
    QTest::addColumn<bool>("darkBeforeWindow"); // else while it is open
    QTest::addColumn<QString>("style");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("text");

    QTest::newRow("no styles, dark palette at start") << true << QString() << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("no styles, dark palette while open") << false << QString() << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("the page's own colours")
        << true << "body{background:#102030;color:#f0e060}" << QColor(0x10, 0x20, 0x30) << QColor(0xf0, 0xe0, 0x60);
}

void tst_HivoraBrowser::readableWithoutStyles()
{
    QFETCH(bool, darkBeforeWindow);
    QFETCH(QString, style);
    QFETCH(QColor, background);
    QFETCH(QColor, text);

    // The palette belongs to the whole application. The guard saves it before any change and
    // restores it in its destructor, which also runs when a failed check returns early.
    struct PaletteGuard {
        QPalette saved = QApplication::palette();
        ~PaletteGuard() { QApplication::setPalette(saved); }
    } guard;
    if (darkBeforeWindow)
        QApplication::setPalette(darkPalette());
    HivoraBrowser *window = activeWindow();
    QVERIFY(window);
    if (!darkBeforeWindow)
        QApplication::setPalette(darkPalette());

    QVERIFY(load(
        window, echoPath(QStringLiteral("<html><head><style>%1</style></head><body>"
                                        "<h1 style='font-size:60px'>WWWWWWWW</h1>"
                                        "<input id=field value='WWWWWW' style='width:300px;height:60px;font-size:40px'>"
                                        "</body></html>")
                             .arg(style))));
    const QRect input = elementRect(*window->View(), QStringLiteral("#field"));
    // The markup asks for 300 pixels. A missing or collapsed field would make the pixel positions
    // taken from this rectangle meaningless.
    QVERIFY(input.width() > 100);
    // The page's background far from any content, its heading's text in the upper left; a
    // field of the form light inside, with dark words.
    auto backgroundOf = [](const QImage &image) {
        // 30 pixels in from the lower right corner; in an image of 1100 x 800 that is the pixel
        // 1070,770.
        return QColor(image.pixel(image.width() - 30, image.height() - 30));
    };
    auto headingPixels = [&text](const QImage &image) { return pixelsLike(image.copy(0, 0, 600, 140), text); };
    auto fieldIsLight = [&input](const QImage &image) {
        // Near the right end of the field, past the end of its six letters, so it reads the
        // field's background and not a word.
        return lightness(image.pixel(input.right() - 10, input.center().y())) > 200;
    };
    auto fieldWordPixels = [&input](const QImage &image) { return pixelsLike(image.copy(input), QColor(Qt::black)); };
    // WebEngine paints the page after its load has ended.
    QImage image;
    // Polls until the picture passes everything at once. The result is not used: image keeps the
    // last picture, and the separate checks below then name the condition that failed.
    waitFor([&] {
        image = window->View()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The null test comes first, because the helpers after it read pixels and need an image
        // that has some.
        return !image.isNull() && backgroundOf(image) == background && headingPixels(image) > 500 &&
               (!style.isEmpty() || (fieldIsLight(image) && fieldWordPixels(image) > 200));
    });
    QVERIFY(!image.isNull());
    QCOMPARE(backgroundOf(image), background);
    QVERIFY2(headingPixels(image) > 500, "no text in the heading's colour");
    // With a style of its own the page sets just the body's colours, so the field is judged only
    // in the rows without one.
    if (style.isEmpty()) {
        QVERIFY(fieldIsLight(image));
        QVERIFY(fieldWordPixels(image) > 200);
    }
}

void tst_HivoraBrowser::firstPlacement_data()
{
    QTest::addColumn<int>("hostKind");
    QTest::addColumn<QRect>("hostGeometry");
    QTest::addColumn<bool>("atScreenTop"); // else just below the host's menu bar (or its frame's top)

    const QRect screen = availableGeometry();
    QTest::newRow("below the menu bar") << int(HostMainWindow::WithMenuBar)
                                        << QRect(screen.left() + 60, screen.top() + 50, 500, 400) << false;
    QTest::newRow("host without a menu bar")
        << int(HostMainWindow::WithoutMenuBar) << QRect(screen.left() + 60, screen.top() + 50, 500, 400) << false;
    // The host's top edge is 200 rows above the lower edge of the screen, so less than that is
    // left under its menu bar. The window is expected at the top of the screen instead of being
    // squeezed in.
    QTest::newRow("host low on the screen")
        << int(HostMainWindow::WithMenuBar) << QRect(screen.left() + 60, screen.bottom() - 200, 500, 150) << true;
    // From 300 rows above the screen with a height of 200, the host ends before the screen begins.
    // Following its menu bar would put the window out of sight.
    QTest::newRow("host above the screen")
        << int(HostMainWindow::WithMenuBar) << QRect(screen.left() - 100, screen.top() - 300, 500, 200) << true;
}

void tst_HivoraBrowser::firstPlacement()
{
    QFETCH(int, hostKind);
    QFETCH(QRect, hostGeometry);
    QFETCH(bool, atScreenTop);

    HostMainWindow host(HostMainWindow::Kind(hostKind), hostGeometry);
    host.show();
    // The host has to be laid out on the screen first, since its menu bar is what the window is
    // placed by.
    QVERIFY(QTest::qWaitForWindowExposed(&host));

    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community"), &host);
    window->show();
    // The frame and not the client area, because the title bar must be on the screen as well.
    const QRect frame = window->frameGeometry();
    const QRect screen = availableGeometry();
    QVERIFY2(
        screen.contains(frame),
        qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
    // The constants are an upper limit here: on a small screen the window may be narrower or
    // lower.
    QVERIFY(window->width() <= BrowserConstants::WindowWidth);
    QVERIFY(window->height() <= BrowserConstants::WindowHeight);
    if (atScreenTop) {
        QCOMPARE(frame.top(), screen.top());
        // Moving to the top is meant to gain height, so the window must reach at least the
        // minimum.
        QVERIFY(window->height() >= BrowserConstants::MinimumPlacedHeight);
    } else {
        QCOMPARE(frame.top(), host.belowMenuBar());
        // Full height, or as tall as fits below.
        QVERIFY(window->height() == BrowserConstants::WindowHeight || frame.bottom() == screen.bottom());
        if (const QWidget *menu = host.menuWidget())
            QVERIFY(frame.top() >= menu->mapToGlobal(QPoint(0, 0)).y() + menu->height()); // clear of it
    }
    // The views fill the window placed.
    QCOMPARE(window->View()->geometry(), window->rect());
}

void tst_HivoraBrowser::placeKeptOnClose_data()
{
    // Names the way the window ends. The three ways run through different code, but all must leave
    // the same saved place.
    QTest::addColumn<QString>("ending");
    QTest::newRow("closed") << "close";
    QTest::newRow("closed while maximised") << "maximised";
    QTest::newRow("plug-in shut down while open") << "shutdown";
}

void tst_HivoraBrowser::placeKeptOnClose()
{
    QFETCH(QString, ending);

    const QRect screen = availableGeometry();
    HostMainWindow host(HostMainWindow::WithMenuBar, QRect(screen.left() + 40, screen.top() + 40, 500, 400));
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // Measured with a window of its own, which is closed again and its saved place removed.
    const QRect firstPlace = placeOfWindow(&host);

    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community"), &host);
    window->show();
    // Shows that the measuring left nothing behind: this window opens at the first place too, so
    // the place found later can only come from the move below.
    QCOMPARE(savedForm(window), firstPlace);
    const QRect left(screen.left() + 30, screen.top() + 70, 500, 380);
    window->setGeometry(left);
    QCOMPARE(window->geometry(), left);
    // Taken before maximising, because the normal place is what must be saved, not the maximised
    // one.
    const QRect kept = savedForm(window);
    if (ending == QLatin1String("maximised")) {
        window->showMaximized();
        WAIT_VERIFY(window->isMaximized());
    }
    if (ending == QLatin1String("shutdown")) {
        plugin()->Shutdown();
        // The next window is created within this same test, so the folder cannot wait for init()
        // to set it again.
        useCommunityFolder(m_communityFolder.path());
    } else {
        window->close();
    }
    // After close() the window is deleted later, and the next one can be created only when it has
    // gone.
    WAIT_VERIFY(!plugin()->Window());
    QCOMPARE(QSettings().value(geometryKey()).toRect(), kept);

    HivoraBrowser *next = createWindow(QStringLiteral("Kelvara Community"), &host);
    next->show();
    // Compares the client area, while the settings hold the frame's position. A mix-up of the two
    // would shift the window by the frame's width each time it is reopened.
    QCOMPARE(next->geometry(), left);
    QCOMPARE(next->View()->geometry(), next->rect());
    // A window closed while maximised comes back in its normal size.
    QVERIFY(!next->isMaximized());
}

void tst_HivoraBrowser::savedPlace_data()
{
    // A QVariant, so that a row can also store something that is not a rectangle.
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<int>("outcome");

    const QRect screen = availableGeometry();
    const QRect onScreen(screen.left() + 30, screen.top() + 70, 500, 380);
    QTest::newRow("on the screen") << QVariant(onScreen) << int(Restored);
    // 350 of the 500 columns lie off the screen and 150 remain, enough to take hold of the title
    // bar, so the place is kept as it is.
    QTest::newRow("left edge off the screen, title bar in reach")
        << QVariant(QRect(screen.left() - 350, screen.top() + 70, 500, 380)) << int(Restored);
    // Three times the screen in both directions, starting at its corner. The place is usable but
    // the size is not, so the window is cut down to the screen.
    QTest::newRow("larger than the screen") << QVariant(QRect(screen.topLeft(), screen.size() * 3)) << int(FillsScreen);
    QTest::newRow("far to the right") << QVariant(QRect(100000, screen.top() + 70, 500, 380)) << int(FirstPlace);
    QTest::newRow("far above") << QVariant(QRect(screen.left() + 30, -100000, 500, 380)) << int(FirstPlace);
    // The upper half of the strip needed to grab the title bar lies above the screen, which is
    // enough to reject the place.
    QTest::newRow("title bar cut by the top edge")
        << QVariant(QRect(screen.left() + 30, screen.top() - BrowserConstants::TitleBarGrabHeight / 2, 500, 380))
        << int(FirstPlace);
    // From bottom - 5 to bottom, only 6 rows of the window would show.
    QTest::newRow("title bar below the bottom edge")
        << QVariant(QRect(screen.left() + 30, screen.bottom() - 5, 500, 380)) << int(FirstPlace);
    // Half the width needed to grab the title bar, plus one column, is left on the screen.
    QTest::newRow("a sliver at the right edge")
        << QVariant(QRect(screen.right() - BrowserConstants::TitleBarGrabWidth / 2, screen.top() + 70, 500, 380))
        << int(FirstPlace);
    QTest::newRow("empty") << QVariant(QRect()) << int(FirstPlace);
    // A text does not convert to a rectangle: toRect() gives an empty one, so this ends like the
    // row before.
    QTest::newRow("not a rectangle") << QVariant(QStringLiteral("left of the tablet")) << int(FirstPlace);
}

void tst_HivoraBrowser::savedPlace()
{
    QFETCH(QVariant, saved);
    QFETCH(int, outcome);

    const QRect screen = availableGeometry();
    HostMainWindow host(HostMainWindow::WithMenuBar, QRect(screen.left() + 40, screen.top() + 40, 500, 400));
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // Has to come before the saved place is written, because placeOfWindow() removes that key when
    // it is done.
    const QRect firstPlace = placeOfWindow(&host);

    QSettings().setValue(geometryKey(), saved);
    HivoraBrowser *window = createWindow(QStringLiteral("Kelvara Community"), &host);
    window->show();
    switch (outcome) {
    case Restored:
        // The exact place is expected, including a part that lies off the screen.
        QCOMPARE(savedForm(window), saved.toRect());
        break;
    case FillsScreen:
        // The frame is compared here, because the window together with its title bar has to fit
        // the available area.
        QCOMPARE(window->frameGeometry(), screen);
        break;
    case FirstPlace:
        // A rejected place has no effect at all: the window opens just where it would with nothing
        // saved.
        QCOMPARE(savedForm(window), firstPlace);
        break;
    }
}

HIVORA_WINDOW_TEST_MAIN(tst_HivoraBrowser)
#include "tst_hivorabrowser.moc"
