// The community window on a desktop with a window manager and on a bare display: the plug-in's
// own error page when the site is down, and a download's progress dialog that stays in front
// of the community window when the user clicks into the page.
#include "common/screenshots.h"
#include "common/waitfor.h"
#include "e2eharness.h"

#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <memory>

using e2e::Harness;
using e2e::HostResult;

namespace
{

const QString CommunityTitle = QStringLiteral("Kelvara Community");

const QRgb White = qRgb(0xff, 0xff, 0xff);       // the local pages' title and bullet lines
const QRgb HeadingBlue = qRgb(0x78, 0xd2, 0xfa); // their heading
const QRgb EngineGrey = qRgb(0xee, 0xee, 0xee);  // the engine's own "Failed to load URL" page

bool near(QRgb p, QRgb colour)
{
    return qAbs(qRed(p) - qRed(colour)) < 16 && qAbs(qGreen(p) - qGreen(colour)) < 16 &&
           qAbs(qBlue(p) - qBlue(colour)) < 16;
}

// Standard output of a short-lived X tool; empty when it failed.
QString runTool(const QString &program, const QStringList &arguments, bool *succeeded = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool ok =
        process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (succeeded)
        *succeeded = ok;
    return ok ? QString::fromUtf8(process.readAllStandardOutput()) : QString();
}

bool xdotool(const QStringList &arguments)
{
    bool succeeded = false;
    runTool(QStringLiteral("xdotool"), arguments, &succeeded);
    return succeeded;
}

quint64 windowId(const QString &text)
{
    bool ok = false;
    const quint64 id = text.trimmed().toULongLong(&ok, 0);
    return ok ? id : 0;
}

struct XWindow {
    quint64 id = 0;
    QRect geometry;     // absolute, without the window manager's frame
    int stackRank = -1; // of its top-level ancestor among the root's children, 0 = topmost
};

// The windows titled so, from `xwininfo -root -tree`. It lists each window's children from the
// top of the stack down (the reverse of XQueryTree's bottom-first order): the root's first
// child is the topmost. Under a window manager a client lies inside the manager's frame, a
// child of the root, which is what stacks.
QList<XWindow> windowsTitled(const QString &title)
{
    static const QRegularExpression line(
        QStringLiteral("^( *)(0x[0-9a-fA-F]+) (.*)\\s(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)\\s*$"));
    const QString needle = QLatin1Char('"') + title + QLatin1String("\":");
    QList<XWindow> windows;
    int rootChildIndent = -1;
    int rank = -1;
    const QStringList lines = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                                  .split(QLatin1Char('\n'));
    for (const QString &text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        const int indent = match.capturedLength(1);
        if (rootChildIndent < 0)
            rootChildIndent = indent;
        if (indent == rootChildIndent)
            ++rank;
        if (!match.captured(3).startsWith(needle))
            continue;
        XWindow window;
        window.id = windowId(match.captured(2));
        window.geometry = QRect(match.captured(6).toInt(), match.captured(7).toInt(), match.captured(4).toInt(),
                                match.captured(5).toInt());
        window.stackRank = rank;
        windows.append(window);
    }
    return windows;
}

bool isViewable(quint64 id)
{
    return runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)})
        .contains(QLatin1String("Map State: IsViewable"));
}

QList<XWindow> viewableWindowsTitled(const QString &title)
{
    QList<XWindow> shown;
    for (const XWindow &window : windowsTitled(title)) {
        if (isViewable(window.id))
            shown.append(window);
    }
    return shown;
}

// The window manager's active window; on a bare display the X input focus, which Qt moves
// itself to a window that is clicked.
quint64 focusedWindow(bool windowManager)
{
    if (!windowManager)
        return windowId(runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}));
    const QString text =
        runTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")});
    const int hash = text.indexOf(QLatin1Char('#'));
    return hash < 0 ? 0 : windowId(text.mid(hash + 1).section(QLatin1Char(','), 0, 0));
}

// The window the running manager names as its own on the root; 0 without one (a manager that
// went may leave the property behind, naming a window that is gone).
quint64 windowManagerCheck()
{
    const QString text =
        runTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    const int hash = text.indexOf(QLatin1Char('#'));
    const quint64 id = hash < 0 ? 0 : windowId(text.mid(hash + 1));
    if (id == 0 ||
        runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(id), QStringLiteral("_NET_WM_NAME")})
            .isEmpty())
        return 0;
    return id;
}

// openbox on the test's display for one case, stopped with the case.
class WindowManager
{
public:
    ~WindowManager() { e2e::StopProcess(m_process); }

    bool Start()
    {
        m_process.setProgram(QStringLiteral("openbox"));
        m_process.setArguments({QStringLiteral("--sm-disable")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // It manages the display once it has named its check window on the root.
        waitFor([this] { return m_process.state() == QProcess::NotRunning || windowManagerCheck() != 0; }, 20000);
        return m_process.state() == QProcess::Running && windowManagerCheck() != 0;
    }

private:
    QProcess m_process;
};

// What a picture of the community window shows of the local pages' look.
struct PageLook {
    int heading = 0;    // light-blue pixels
    int whiteAbove = 0; // white above the heading: the page's title
    int whiteBelow = 0; // white below it: the error page's bullet lines, none on the placeholder
    int engineGrey = 0; // the engine's page background
    int area = 0;

    bool IsErrorPage() const
    {
        return heading >= 300 && whiteAbove >= 300 && whiteBelow >= 800 && engineGrey * 100 < area;
    }
    QByteArray Describe() const
    {
        return QStringLiteral("heading %1, white above %2, white below %3, engine grey %4 of %5 pixels")
            .arg(heading)
            .arg(whiteAbove)
            .arg(whiteBelow)
            .arg(engineGrey)
            .arg(area)
            .toUtf8();
    }
};

PageLook lookOf(const QImage &image)
{
    PageLook look;
    look.area = image.width() * image.height();
    int headingTop = -1;
    int headingBottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (near(p, HeadingBlue)) {
                ++look.heading;
                if (headingTop < 0)
                    headingTop = y;
                headingBottom = y;
            } else if (near(p, EngineGrey)) {
                ++look.engineGrey;
            }
        }
    }
    for (int y = 0; y < image.height() && headingTop >= 0; ++y) {
        if (y >= headingTop && y <= headingBottom)
            continue;
        for (int x = 0; x < image.width(); ++x) {
            if (near(image.pixel(x, y), White))
                (y < headingTop ? look.whiteAbove : look.whiteBelow) += 1;
        }
    }
    return look;
}

// The share of the pixels in the rectangle that are the same in both pictures. Exactly the
// same: the page behind the dialog is as dark as the dialog.
int percentAlike(const QImage &a, const QImage &b, const QRect &rect)
{
    const QRect inside = rect & a.rect() & b.rect();
    if (inside.isEmpty())
        return 0;
    int alike = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (a.pixel(x, y) == b.pixel(x, y))
                ++alike;
        }
    }
    return alike * 100 / (inside.width() * inside.height());
}

QImage screenshot(const QString &path)
{
    return Harness::Screenshot(path) ? QImage(path).convertToFormat(QImage::Format_RGB32) : QImage();
}

bool installed(const QJsonObject &entry)
{
    return entry.value(QStringLiteral("call")).toString() == QLatin1String("AddAndSelectTrayItem");
}

} // namespace

class tst_E2eWindowManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void errorPageWhenTheSiteIsDown_data();
    void errorPageWhenTheSiteIsDown();
    void progressDialogStaysInFront_data();
    void progressDialogStaysInFront();
    void cleanup();

private:
    void addRows();
    // Starts the row's window manager, or makes sure none runs.
    bool prepareDisplay(bool windowManager);

    std::unique_ptr<WindowManager> m_windowManager;
};

void tst_E2eWindowManager::initTestCase()
{
    QVERIFY2(QFile::exists(Harness::HostBinary()), qPrintable(Harness::HostBinary()));
    QVERIFY2(QFile::exists(Harness::PluginPath()), qPrintable(Harness::PluginPath()));
    if (!Harness::HasDisplay())
        QSKIP("needs a display of its own (the suite runs this under Xvfb)");
}

void tst_E2eWindowManager::addRows()
{
    QTest::addColumn<bool>("windowManager");
    QTest::addColumn<QString>("suffix"); // of the kept pictures
    QTest::newRow("openbox") << true << QString();
    QTest::newRow("no window manager") << false << QStringLiteral("-nowm");
}

bool tst_E2eWindowManager::prepareDisplay(bool windowManager)
{
    m_windowManager.reset();
    if (!windowManager)
        return windowManagerCheck() == 0;
    m_windowManager = std::make_unique<WindowManager>();
    return m_windowManager->Start();
}

// After the case's harness has stopped the host.
void tst_E2eWindowManager::cleanup()
{
    m_windowManager.reset();
}

void tst_E2eWindowManager::errorPageWhenTheSiteIsDown_data()
{
    addRows();
}

void tst_E2eWindowManager::errorPageWhenTheSiteIsDown()
{
    QFETCH(bool, windowManager);
    QFETCH(QString, suffix);
    QVERIFY(prepareDisplay(windowManager));

    // A loopback port that was free a moment ago: the connection is refused at once.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();

    Harness harness;
    harness.PointHostAt(QStringLiteral("http"), QStringLiteral("127.0.0.1"), port);
    QVERIFY(
        harness.StartHost({QStringLiteral("--open-community"), QStringLiteral("--quit-after"), QStringLiteral("60")}));
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));
    WAIT_VERIFY_WITH_TIMEOUT(viewableWindowsTitled(CommunityTitle).size() == 1, 15000);
    const QRect window = viewableWindowsTitled(CommunityTitle).first().geometry;

    const QString path = harness.Root() + QStringLiteral("/errorpage-display.png");
    PageLook look;
    QImage shot;
    const auto showsErrorPage = [&] {
        shot = screenshot(path);
        look = lookOf(shot.copy(window));
        return look.IsErrorPage();
    };
    WAIT_VERIFY2_WITH_TIMEOUT(showsErrorPage(), look.Describe().constData(), 20000);
    const QString cropped = harness.Root() + QStringLiteral("/errorpage.png");
    QVERIFY(shot.copy(window).save(cropped));
    keepScreenshotFile(cropped, QStringLiteral("errorpage%1.png").arg(suffix));
    keepScreenshotFile(path, QStringLiteral("errorpage%1-display.png").arg(suffix));

    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
}

void tst_E2eWindowManager::progressDialogStaysInFront_data()
{
    addRows();
}

void tst_E2eWindowManager::progressDialogStaysInFront()
{
    QFETCH(bool, windowManager);
    QFETCH(QString, suffix);
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the local community site is not built");
    QVERIFY(prepareDisplay(windowManager));

    // About 60 KB at 4 KB/s: the dialog stays up long enough for the pictures and the click.
    Harness harness;
    QVERIFY2(harness.StartSite(
                 {QStringLiteral("--autoclick"), QStringLiteral("/downloads/slow/dragon_scales.zip?rate=4096")}),
             qPrintable(harness.Site().LastError()));
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community")}));
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));

    // The dialog carries the window's title; it is the smaller of the two.
    WAIT_VERIFY_WITH_TIMEOUT(viewableWindowsTitled(CommunityTitle).size() == 2, 30000);
    QList<XWindow> shown = viewableWindowsTitled(CommunityTitle);
    std::sort(shown.begin(), shown.end(), [](const XWindow &a, const XWindow &b) {
        return a.geometry.width() * a.geometry.height() > b.geometry.width() * b.geometry.height();
    });
    const XWindow &window = shown.at(0);
    const XWindow &dialog = shown.at(1);
    QVERIFY2(dialog.stackRank < window.stackRank, "the dialog shows behind the community window");
    // The focus moving from the dialog to the window tells when the click has been dealt with:
    // a window manager raises the window before it names it active, and Qt takes the focus
    // for a clicked window itself where no manager does. A manager gives a new dialog the
    // focus; on a bare display the user does.
    if (!windowManager)
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(dialog.id)}));
    WAIT_VERIFY_WITH_TIMEOUT(focusedWindow(windowManager) == dialog.id, 10000);

    const QString beforePath = harness.Root() + QStringLiteral("/before-click.png");
    const QImage before = screenshot(beforePath);
    QVERIFY(!before.isNull());

    // The page's left margin, well below the dialog's centre: no link, no dialog there.
    const QPoint click(window.geometry.left() + 12, window.geometry.top() + window.geometry.height() * 7 / 8);
    QVERIFY(window.geometry.contains(click) && !dialog.geometry.contains(click));
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(click.x()),
                     QString::number(click.y()), QStringLiteral("click"), QStringLiteral("1")}));
    WAIT_VERIFY_WITH_TIMEOUT(focusedWindow(windowManager) == window.id, 10000);

    const QString afterPath = harness.Root() + QStringLiteral("/progress-in-front.png");
    const QImage after = screenshot(afterPath);
    QVERIFY(!after.isNull());
    keepScreenshotFile(afterPath, QStringLiteral("progress-in-front%1.png").arg(suffix));

    int windowRank = -1;
    int dialogRank = -1;
    for (const XWindow &w : windowsTitled(CommunityTitle)) {
        if (w.id == window.id)
            windowRank = w.stackRank;
        else if (w.id == dialog.id)
            dialogRank = w.stackRank;
    }
    QVERIFY(isViewable(dialog.id));
    QVERIFY2(dialogRank >= 0 && dialogRank < windowRank,
             qPrintable(QStringLiteral("after the click the dialog stacks at %1, the window at %2 (0 = top)")
                            .arg(dialogRank)
                            .arg(windowRank)));
    // And it is seen: the dialog's rectangle looks as before the click, but for its progress.
    const int alike = percentAlike(before, after, dialog.geometry);
    QVERIFY2(alike >= 80, qPrintable(QStringLiteral("%1% of the dialog's pixels unchanged").arg(alike)));

    // The click went to the page, not to the dialog's Cancel button.
    if (!harness.WaitForLog(installed, 60000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QCOMPARE(run.Calls(QStringLiteral("AddAndSelectTrayItem")).size(), 1);
}

QTEST_MAIN(tst_E2eWindowManager)
#include "tst_e2e_windowmanager.moc"
