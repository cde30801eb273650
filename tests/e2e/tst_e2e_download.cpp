// Downloads end to end: the local site's page clicks a content link inside the community
// window; the host hears the download complete and gets the item (tray for stamps and
// stencils, the create-mesh menu and a merge load for meshes), and the files are on disk.
#include "common/waitfor.h"
#include "e2eharness.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using e2e::Harness;
using e2e::HostResult;

namespace
{
// Ends the wait in WaitForLog. A type 2 SetStatus counts as well as an install, so a run that
// reports one goes straight to the checks instead of using up the 60 s. AddToCreateMeshMenu is
// left out on purpose: for a mesh it comes before Load, and stopping the host there could cut off
// the merge load.
bool installed(const QJsonObject &entry)
{
    const QString call = entry.value(QStringLiteral("call")).toString();
    return call == QLatin1String("AddAndSelectTrayItem") || call == QLatin1String("Load") ||
           (call == QLatin1String("SetStatus") && entry.value(QStringLiteral("type")).toInt() == 2);
}

// Keeps the log's order and duplicates, so comparing the result with a one-element list also
// proves that no other status message was shown.
QStringList texts(const HostResult &run)
{
    QStringList out;
    for (const QJsonObject &entry : run.Calls(QStringLiteral("SetStatus")))
        out << entry.value(QStringLiteral("text")).toString();
    return out;
}
} // namespace

// Qt Test runs the slots in this order and calls clickInstalls once for each row of
// clickInstalls_data. Each run builds its own Harness, so no log, site or folder carries over from
// one test to the next.
class tst_E2eDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void clickInstalls_data();
    void clickInstalls();
    void progressDialogOfASlowDownload();
    void windowClosedDuringDownload();
};

// A skip in initTestCase skips the whole class, so the tests below can start the site without
// asking again.
void tst_E2eDownload::initTestCase()
{
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
}

// The file and thumbnail columns hold the names without the prefix that the stored files carry;
// clickInstalls therefore compares endings, not whole names.
void tst_E2eDownload::clickInstalls_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("kind");   // tray kind, or "Mesh"
    QTest::addColumn<QString>("folder"); // below Downloaded
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("thumbnail");
    QTest::newRow("stamp") << "/downloads/stamps/cracked_earth.zip"
                           << "Stamp"
                           << "Stamps"
                           << "cracked_earth.png"
                           << "th_cracked_earth.png";
    QTest::newRow("stencil") << "/downloads/stencils/honeycomb.zip"
                             << "Stencil"
                             << "Stencils"
                             << "honeycomb.png"
                             << "th_honeycomb.png";
    QTest::newRow("mesh") << "/downloads/meshes/chess_pawn.zip"
                          << "Mesh"
                          << "Meshes"
                          << "chess_pawn.obj"
                          << "th_chess_pawn.png";
    // The href is percent-encoded so that its own query stays part of the value: it decodes to
    // /downloads/slow/skin_pores.zip?rate=262144.
    QTest::newRow("slow stamp, through the auto-click page")
        << "/test/autoclick?href=%2Fdownloads%2Fslow%2Fskin_pores.zip%3Frate%3D262144"
        << "Stamp"
        << "Stamps"
        << "skin_pores.png"
        << "th_skin_pores.png";
}

// Runs one row from click to disk: site first, then the host with the community window open, then
// a wait for the install. The log is examined only after StopHost, when it can no longer grow.
void tst_E2eDownload::clickInstalls()
{
    QFETCH(QString, link);
    QFETCH(QString, kind);
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QString, thumbnail);

    Harness harness;
    QVERIFY2(harness.StartSite({QStringLiteral("--autoclick"), link}), qPrintable(harness.Site().LastError()));
    // The 120 s limit outlasts the 60 s wait below, so the host does not quit by itself while the
    // test is still waiting for the item.
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community")}));
    // The host is stopped here too, because its HostResult is what describes the failed run in the
    // message.
    if (!harness.WaitForLog(installed, 60000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QCOMPARE(texts(run), QStringList{QStringLiteral("Download completed.")});

    const QString kindFolder = harness.CommunityFolder() + QStringLiteral("/Downloaded/") + folder;
    QString stored;
    // A mesh has to be offered in the menu and loaded from the same path, in that order, and must
    // not reach the tray. The sizes are checked before first(), which needs a list that is not
    // empty.
    if (kind == QLatin1String("Mesh")) {
        const QList<QJsonObject> menu = run.Calls(QStringLiteral("AddToCreateMeshMenu"));
        QCOMPARE(menu.size(), 1);
        stored = menu.first().value(QStringLiteral("path")).toString();
        const QList<QJsonObject> loads = run.Calls(QStringLiteral("Load"));
        QCOMPARE(loads.size(), 1);
        QCOMPARE(loads.first().value(QStringLiteral("path")).toString(), stored);
        QCOMPARE(loads.first().value(QStringLiteral("merge")).toBool(), true);
        QVERIFY(run.IndexOf(QStringLiteral("AddToCreateMeshMenu")) < run.IndexOf(QStringLiteral("Load")));
        QVERIFY(run.Calls(QStringLiteral("AddAndSelectTrayItem")).isEmpty());
        // The thumbnail lies beside the mesh with the same date stamp.
        const QString stamp = QFileInfo(stored).fileName().left(QFileInfo(stored).fileName().size() - file.size());
        // Taking the 14 characters of chess_pawn.obj off the stored name leaves the prefix with
        // its dash. Putting th_chess_pawn.png after it gives the exact name expected, which ties
        // the picture to this very download.
        QVERIFY(QFileInfo(kindFolder + QLatin1Char('/') + stamp + thumbnail).isFile());
    } else {
        // Stamps and stencils share this branch and differ only in the kind logged and the folder.
        // Their thumbnail lies in a thumbnails subfolder, not beside the picture as for a mesh.
        const QList<QJsonObject> tray = run.Calls(QStringLiteral("AddAndSelectTrayItem"));
        QCOMPARE(tray.size(), 1);
        QCOMPARE(tray.first().value(QStringLiteral("kind")).toString(), kind);
        stored = tray.first().value(QStringLiteral("path")).toString();
        const QString thumb = tray.first().value(QStringLiteral("thumbnail")).toString();
        QCOMPARE(QFileInfo(thumb).absolutePath(), kindFolder + QStringLiteral("/thumbnails"));
        QVERIFY(QFileInfo(thumb).fileName().endsWith(QLatin1Char('-') + thumbnail));
        QVERIFY(QFileInfo(thumb).isFile());
    }
    // Both branches have set stored by now, so the place, name and content of the installed file
    // are checked once for all kinds.
    QCOMPARE(QFileInfo(stored).absolutePath(), kindFolder);
    QVERIFY2(QFileInfo(stored).fileName().endsWith(QLatin1Char('-') + file), qPrintable(stored));
    // QFileInfo gives size 0 for a file that does not exist, so this covers a missing file as well
    // as an empty one.
    QVERIFY(QFileInfo(stored).size() > 0);
    // The archive and what it unpacked are gone from Temp.
    QCOMPARE(QDir(harness.CommunityFolder() + QStringLiteral("/Temp"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void tst_E2eDownload::progressDialogOfASlowDownload()
{
    // Both counting windows by title and taking the screenshot look at the display itself, not at
    // the host's log.
    if (!Harness::HasDisplay())
        QSKIP("needs a display (the suite runs this under xvfb-run)");
    // About 60 KB at 8 KB/s: the dialog shows itself after its minimum duration of 4 s.
    Harness harness;
    QVERIFY2(harness.StartSite(
                 {QStringLiteral("--autoclick"), QStringLiteral("/downloads/slow/dragon_scales.zip?rate=8192")}),
             qPrintable(harness.Site().LastError()));
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community")}));
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));
    const QString title = QStringLiteral("Kelvara Community");
    // The dialog is recognised by one more window with this title, so the count has to be taken
    // after WindowShown. Taken earlier, the community window itself could pass for the dialog.
    const int before = Harness::WindowsTitled(title);
    // A negative count has to stop the test here: with -1 as the start, even a later count of 0
    // would look like a new window.
    QVERIFY(before >= 0);
    // The download takes about 60 / 8 = 7.5 s and the dialog appears after 4 s, which leaves
    // roughly 3.5 s to notice it and take the picture.
    WAIT_VERIFY_WITH_TIMEOUT(Harness::WindowsTitled(title) > before, 20000);
    const QString path = Harness::BuildDirectory() + QStringLiteral("/e2e-download-progress.png");
    QVERIFY(Harness::Screenshot(path));
    QVERIFY(!QImage(path).isNull());
    // The dialog was only the first half: the same download must still finish and install exactly
    // one item.
    if (!harness.WaitForLog(installed, 60000))
        QFAIL(harness.StopHost().Describe().constData());

    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QCOMPARE(texts(run), QStringList{QStringLiteral("Download completed.")});
    QCOMPARE(run.Calls(QStringLiteral("AddAndSelectTrayItem")).size(), 1);
}

// The user closes the community window to get back to sculpting while a download runs: its
// progress dialog moves over the host's window and the item still installs.
void tst_E2eDownload::windowClosedDuringDownload()
{
    Harness harness;
    QVERIFY2(harness.StartSite(
                 {QStringLiteral("--autoclick"), QStringLiteral("/downloads/slow/dragon_scales.zip?rate=8192")}),
             qPrintable(harness.Site().LastError()));
    // The last option makes the host close the community window itself once progress shows, so the
    // test needs no timing of its own. The slow rate keeps the download running past that moment.
    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"),
                               QStringLiteral("--open-community"), QStringLiteral("--close-community-on-progress")}));
    if (!harness.WaitForLog(installed, 60000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());

    const QList<QJsonObject> closed = run.HostEvents(QStringLiteral("CloseCommunity"));
    QCOMPARE(closed.size(), 1);
    // Over the community window while it is open, then over the host's once it is gone.
    QCOMPARE(closed.first().value(QStringLiteral("dialogOverCommunityWindow")).toBool(), true);
    // Closing and being gone are two separate events, and the dialog's place is recorded at each,
    // which is how its move between the windows can be checked.
    const QList<QJsonObject> gone = run.HostEvents(QStringLiteral("CommunityGone"));
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().value(QStringLiteral("dialogOverMainWindow")).toBool(), true);
    QCOMPARE(texts(run), QStringList{QStringLiteral("Download completed.")});
    const QList<QJsonObject> tray = run.Calls(QStringLiteral("AddAndSelectTrayItem"));
    QCOMPARE(tray.size(), 1);
    const int closedAt = run.IndexOf(QStringLiteral("Host"), QStringLiteral("CloseCommunity"));
    // IndexOf gives a negative number when nothing matches, and that would pass as earlier than
    // the tray item; hence the first condition. The order proves that the item arrived after the
    // window was closed.
    QVERIFY(closedAt >= 0 && closedAt < run.IndexOf(QStringLiteral("AddAndSelectTrayItem")));
    QVERIFY(QFileInfo(tray.first().value(QStringLiteral("path")).toString()).size() > 0);
}

// The class is defined in this source file, so the moc output has to be included after it for the
// Q_OBJECT code to be built.
QTEST_MAIN(tst_E2eDownload)
#include "tst_e2e_download.moc"
