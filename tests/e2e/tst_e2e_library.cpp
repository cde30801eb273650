// Installed content end to end: a stamp downloaded through the community window, removed
// through the Installed Content window as the user would (select, Remove, Yes) into the trash,
// and downloaded again in the same session, which installs it afresh.
#include "common/screenshots.h"
#include "common/waitfor.h"
#include "e2eharness.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

using e2e::Harness;
using e2e::HostResult;

namespace
{
const char Window[] = "Installed Content";

QJsonArray registryItems(const Harness &harness)
{
    QFile file(harness.CommunityFolder() + QStringLiteral("/Downloaded/registry.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonArray();
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("items")).toArray();
}

QStringList statusTexts(const HostResult &run)
{
    QStringList out;
    for (const QJsonObject &entry : run.Calls(QStringLiteral("SetStatus")))
        out << entry.value(QStringLiteral("text")).toString();
    return out;
}

// Positions of every entry of a call (and host event), in order.
QList<int> positions(const HostResult &run, const QString &call, const QString &event = QString())
{
    QList<int> out;
    for (int i = 0; i < run.log.size(); ++i) {
        const QJsonObject &entry = run.log.at(i);
        if (entry.value(QStringLiteral("call")).toString() == call &&
            (event.isEmpty() || entry.value(QStringLiteral("event")).toString() == event))
            out << i;
    }
    return out;
}

bool isHostEvent(const QJsonObject &entry, const char *event)
{
    return entry.value(QStringLiteral("call")).toString() == QLatin1String("Host") &&
           entry.value(QStringLiteral("event")).toString() == QLatin1String(event);
}
} // namespace

class tst_E2eLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void removeAndDownloadAgain();
    void marksOnTheStampsPage();
};

void tst_E2eLibrary::initTestCase()
{
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
}

void tst_E2eLibrary::removeAndDownloadAgain()
{
    Harness harness;
    // Throttled, so the state after the removal stands for over a second before the second
    // download can land; the auto-click page is what the community window reloads for it.
    const QString download = QStringLiteral("/downloads/slow/cracked_earth.zip?rate=49152");
    const QString link =
        QStringLiteral("/test/autoclick?href=") + QString::fromLatin1(QUrl::toPercentEncoding(download));
    QVERIFY2(harness.StartSite({QStringLiteral("--autoclick"), link}), qPrintable(harness.Site().LastError()));
    const QString window = QLatin1String(Window);
    const QString afterRemoval = harness.Root() + QStringLiteral("/after-removal.png");
    const QString screenshot = Harness::BuildDirectory() + QStringLiteral("/e2e-installed-content.png");
    QFile::remove(screenshot);
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("150"), QStringLiteral("--open-community"),
                           QStringLiteral("--after-tray-item"), QStringLiteral("1"), QStringLiteral("open:") + window,
                           QStringLiteral("select-all:") + window, QStringLiteral("answer:Yes"),
                           QStringLiteral("click:") + window + QStringLiteral("/Remove"),
                           QStringLiteral("grab:") + window + QLatin1Char('=') + afterRemoval,
                           QStringLiteral("reload:Kelvara Community"), QStringLiteral("--after-tray-item"),
                           QStringLiteral("2"), QStringLiteral("grab:") + window + QLatin1Char('=') + screenshot}));

    // Between the removal and the second download. What the registry held then shows in the
    // window's picture taken right after the removal (no rows), read back from the file.
    if (!harness.WaitForLog([](const QJsonObject &entry) { return isHostEvent(entry, "Reload"); }, 90000))
        QFAIL(harness.StopHost().Describe().constData());
    HostResult between;
    between.log = harness.ReadLog();
    const QList<QJsonObject> firstTray = between.Calls(QStringLiteral("AddAndSelectTrayItem"));
    QCOMPARE(firstTray.size(), 1);
    const QString stored = firstTray.first().value(QStringLiteral("path")).toString();
    const QString thumbnail = firstTray.first().value(QStringLiteral("thumbnail")).toString();
    QVERIFY2(stored.endsWith(QStringLiteral("-cracked_earth.png")), qPrintable(stored));
    QVERIFY(!thumbnail.isEmpty());
    const QList<QJsonObject> removed = between.Calls(QStringLiteral("RemoveTrayItem"));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().value(QStringLiteral("path")).toString(), stored);

    // The second download ends in the second tray item's picture of the window.
    if (!harness.WaitForLog(
            [](const QJsonObject &entry) {
                return isHostEvent(entry, "Grab") && entry.value(QStringLiteral("rows")).toInt() == 1;
            },
            90000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());

    // The steps in the order the user would take them, each acting on what it looked for.
    const QList<int> tray = positions(run, QStringLiteral("AddAndSelectTrayItem"));
    QCOMPARE(tray.size(), 2);
    const int opened = run.IndexOf(QStringLiteral("Host"), QStringLiteral("OpenWindow"));
    const int selected = run.IndexOf(QStringLiteral("Host"), QStringLiteral("SelectAll"));
    const int clicked = run.IndexOf(QStringLiteral("Host"), QStringLiteral("Click"));
    const int answered = run.IndexOf(QStringLiteral("Host"), QStringLiteral("AnswerBox"));
    const int removal = run.IndexOf(QStringLiteral("RemoveTrayItem"));
    const int reloaded = run.IndexOf(QStringLiteral("Host"), QStringLiteral("Reload"));
    const QList<int> grabs = positions(run, QStringLiteral("Host"), QStringLiteral("Grab"));
    QCOMPARE(grabs.size(), 2);
    QVERIFY2(tray.at(0) < opened && opened < selected && selected < clicked && clicked < answered &&
                 answered < removal && removal < grabs.at(0) && grabs.at(0) < reloaded && reloaded < tray.at(1) &&
                 tray.at(1) < grabs.at(1),
             run.Describe().constData());
    QCOMPARE(run.log.at(opened).value(QStringLiteral("shown")).toBool(), true);
    QCOMPARE(run.log.at(selected).value(QStringLiteral("rows")).toInt(), 1);
    QCOMPARE(run.log.at(selected).value(QStringLiteral("selected")).toInt(), 1);
    QCOMPARE(run.log.at(clicked).value(QStringLiteral("enabled")).toBool(), true);
    QCOMPARE(run.log.at(answered).value(QStringLiteral("title")).toString(),
             QStringLiteral("Remove Installed Content"));
    QCOMPARE(run.log.at(answered).value(QStringLiteral("found")).toBool(), true);
    QCOMPARE(run.log.at(grabs.at(0)).value(QStringLiteral("rows")).toInt(), 0);
    QVERIFY(run.log.at(reloaded).value(QStringLiteral("url")).toString().contains(QStringLiteral("/test/autoclick")));

    // Into the host's own trash (the harness's XDG_DATA_HOME), then installed afresh, not
    // found as already there.
    const QStringList texts = statusTexts(run);
    QCOMPARE(texts.size(), 3);
    QCOMPARE(texts.at(0), QStringLiteral("Download completed."));
    QVERIFY2(texts.at(1).startsWith(QStringLiteral("Moved ")) && texts.at(1).endsWith(QStringLiteral(" to the trash.")),
             qPrintable(texts.at(1)));
    QCOMPARE(texts.at(2), QStringLiteral("Download completed."));
    const QString trash = harness.Root() + QStringLiteral("/home/.local/share/Trash/files/");
    QVERIFY(QFileInfo(trash + QFileInfo(stored).fileName()).isFile());
    QVERIFY(QFileInfo(trash + QFileInfo(thumbnail).fileName()).isFile());
    const QJsonObject second = run.log.at(tray.at(1));
    const QString again = second.value(QStringLiteral("path")).toString();
    QVERIFY(QFileInfo(again).size() > 0);
    QVERIFY(QFileInfo(second.value(QStringLiteral("thumbnail")).toString()).isFile());
    QCOMPARE(QFileInfo(again).absolutePath(), QFileInfo(stored).absolutePath());
    // The removed item's files went; the new one has a date stamp of its own (the throttled
    // download takes well over a second), so nothing of it could have been put back since.
    QVERIFY2(again != stored, qPrintable(again));
    QVERIFY(!QFileInfo::exists(stored));
    QVERIFY(!QFileInfo::exists(thumbnail));
    const QJsonArray items = registryItems(harness);
    QCOMPARE(items.size(), 1);
    // The site is the community: its address is kept as path and query, to outlive its port.
    QCOMPARE(items.first().toObject().value(QStringLiteral("sources")).toVariant().toStringList(),
             QStringList{download});
    QCOMPARE(items.first().toObject().value(QStringLiteral("files")).toArray().first().toString(), again);
    // The site's lines come through its pipe as the event loop reads them.
#ifdef HIVORA_WEBENGINE
    // WebEngine's own request for a download is cancelled once its answer shows one, and the
    // shared manager asks again: the site sees those too.
    WAIT_VERIFY(harness.Site().Requests(QStringLiteral("/downloads/slow/cracked_earth.zip")).size() >= 2);
#else
    WAIT_COMPARE(harness.Site().Requests(QStringLiteral("/downloads/slow/cracked_earth.zip")).size(), 2);
#endif

    const QJsonObject grab = run.log.at(grabs.at(1));
    QCOMPARE(grab.value(QStringLiteral("path")).toString(), screenshot);
    QCOMPARE(grab.value(QStringLiteral("saved")).toBool(), true);
    const QImage picture(screenshot);
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.width(), grab.value(QStringLiteral("width")).toInt());
}

// An installed stamp is marked where the user browses: the stamps page of the next start shows
// the "Installed" mark by its link, in the mark's own green (the site's pictures are grey).
void tst_E2eLibrary::marksOnTheStampsPage()
{
    if (!Harness::HasDisplay())
        QSKIP("needs a display (Xvfb)");
    Harness harness;
    QVERIFY2(harness.StartSite({QStringLiteral("--autoclick"), QStringLiteral("/downloads/stamps/cracked_earth.zip")}),
             qPrintable(harness.Site().LastError()));
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("60"), QStringLiteral("--open-community")}));
    if (!harness.WaitForCall(QStringLiteral("AddAndSelectTrayItem"), QString(), 60000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult installed = harness.StopHost();
    QVERIFY2(installed.CleanExit(), installed.Describe().constData());

    // The stamps section, as the host's File > Upload to Community > Stamp opens it.
    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("60"), QStringLiteral("--open-community"),
                               QStringLiteral("--open-page"), QStringLiteral("4")}));
    const QString path = harness.Root() + QStringLiteral("/marks.png");
    const QRgb green = qRgb(0x2e, 0x7d, 0x32);
    QImage shot;
    const auto marked = [&]() {
        shot = Harness::Screenshot(path) ? QImage(path).convertToFormat(QImage::Format_RGB32) : QImage();
        // The mark is a small badge: a few hundred pixels.
        return pixelsLike(shot, shot.rect(), green) > 150;
    };
    const bool shown = waitFor(marked, 30000);
    const HostResult run = harness.StopHost();
    QVERIFY2(shown, qPrintable(QStringLiteral("%1 green pixels").arg(pixelsLike(shot, shot.rect(), green))));
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QVERIFY(!run.HostEvents(QStringLiteral("OpenPage")).isEmpty());
#ifdef HIVORA_WEBENGINE
    keepScreenshotFile(path, QStringLiteral("e2e-installed-marks-webengine.png"));
#else
    keepScreenshotFile(path, QStringLiteral("e2e-installed-marks.png"));
#endif
}

QTEST_MAIN(tst_E2eLibrary)
#include "tst_e2e_library.moc"
