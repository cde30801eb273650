/*
 * Drives whole downloads from a local test server and compares the files on disk, the signals the
 * host receives and the status texts with what each data row expects. Most cases follow one path:
 * build a zip in memory, create the host spies, serve and start the download, wait until the host
 * has seen the end, then look at Downloaded, the registry and Temp. The cases share one fixture,
 * which is reset before and released after each row, and a few known file bodies. Two process-wide
 * hooks, for renaming and for the pause between tries, let some cases refuse, count or hold up
 * single steps; they have to be taken out again after each row.
 */
#include "common/waitfor.h"
#include "downloadfixture.h"

#include "core/constants.h"
#include "core/filenames.h"
#include "transfer/contentregistry.h"

#include <algorithm>

#include <QDirIterator>
#include <QThread>

using Hivora::DownloadManager;

// Installation of completed downloads: what lands in the Downloaded folder, what the host is
// handed, and that the Temp folder is left empty. Every case goes the whole way from the
// test server through the download manager.
class tst_InstallContent : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before all cases, while init() and cleanup() run around each data
    // row, so a row can't rely on anything an earlier row left behind.
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test pairs a slot with the slot of the same name plus "_data" and runs it once per row,
    // so the two must be renamed together.
    void install_data();
    void install();
    void hostileNames_data();
    void hostileNames();
    void contentNames_data();
    void contentNames();
    void thumbnailNames_data();
    void thumbnailNames();
    void namesSafeOnEverySystem();
    void existingTarget_data();
    void existingTarget();
    void leftoversInTempAreRemoved();
    void renameIntoPlace_data();
    void renameIntoPlace();
    void refusedRenamesTriedAgain_data();
    void refusedRenamesTriedAgain();
    void fileWorkWhileTheGuiThreadIsHeld();
    void shutdownDuringInstallation_data();
    void shutdownDuringInstallation();

private:
    // Returns without waiting for the download. A caller creates its HostSpies first, so that no
    // signal is missed, and then waits for host.ended().
    void download(const QString &name, const QByteArray &body);
    QStringList downloadedFiles() const;
    QStringList tempEntries() const;

    DownloadFixture m_fixture;
    // The bodies differ in their first bytes, length and filler, so a file's content alone tells
    // which of them was installed. This one is 11 + 3000 = 3011 bytes long, a size the row with
    // the understated header relies on.
    QByteArray m_brush = QByteArray("\x89PNG brush ") + QByteArray(3000, 'b');
    QByteArray m_thumb = QByteArray("\x89PNG thumb ") + QByteArray(500, 't');
    QByteArray m_mesh = QByteArray("# mesh\nv 0 0 0\n") + QByteArray(4000, 'm');
};

void tst_InstallContent::initTestCase()
{
    // Test mode sends QStandardPaths to test locations instead of the user's own folders, so it is
    // switched on before the fixture starts and anything can ask for such a path.
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_fixture.start());
}

void tst_InstallContent::init()
{
    m_fixture.reset();
}

void tst_InstallContent::cleanup()
{
    // The hooks capture locals of the test function by reference, and those are gone by now, so
    // both hooks are dropped before the fixture is released. Qt Test calls cleanup() after a
    // failed row too, which is why the cases don't reset the hooks themselves.
    Hivora::SetRenameForTesting(nullptr);
    Hivora::SetRetryPauseForTesting(nullptr);
    m_fixture.release();
}

void tst_InstallContent::download(const QString &name, const QByteArray &body)
{
    // The name serves twice: the server offers the body under it, and as the end of the address it
    // becomes the file name that the download and its status texts use.
    Served file;
    file.body = body;
    m_fixture.serve(name, file);
    DownloadManager::Instance()->Download(m_fixture.url(name));
}

QStringList tst_InstallContent::downloadedFiles() const
{
    // Paths come back relative to Downloaded and sorted, because QDirIterator promises no order
    // and the callers compare whole lists. Only files are listed, so empty folders, such as those
    // hostileNames() makes in advance, don't count as content.
    QStringList files;
    // Hidden and system entries are included so that a stray file can't go unnoticed.
    QDirIterator it(m_fixture.downloaded(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(m_fixture.downloaded()).relativeFilePath(it.next());
    // The list of what was installed is not content.
    files.removeAll(QStringLiteral("registry.json"));
    files.sort();
    return files;
}

QStringList tst_InstallContent::tempEntries() const
{
    // Unlike downloadedFiles() this lists folders too. The top level is enough, since anything
    // left deeper down would show through its parent folder. A Temp folder that doesn't exist
    // gives the same empty list as an empty one.
    return QDir(m_fixture.temp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

void tst_InstallContent::install_data()
{
    // install() reads the columns by these names. An "@" can't be filled in here, because the
    // stamp depends on the second in which the installation runs.
    QTest::addColumn<QString>("saveName");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kindFolder");
    QTest::addColumn<QStringList>("stored"); // below Downloaded, "@" for the date stamp
    QTest::addColumn<QString>("handedTo");   // tray kind, "mesh" or empty
    QTest::addColumn<QString>("content");    // stored path handed over, "@" for the stamp
    QTest::addColumn<QString>("thumbnail");
    QTest::addColumn<QString>("failure"); // the status text of a failed installation

    // The type in the metadata picks both the folder and the kind the tray is given: "Stamp" leads
    // to Stamps and "Stamp". The thumbnail goes to a subfolder of its own.
    const QByteArray stamp = makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png", "th_brush.png")},
                                      {"brush.png", m_brush},
                                      {"th_brush.png", m_thumb}});
    QTest::newRow("stamp") << "stamp.zip" << stamp << "Stamps"
                           << QStringList{"Stamps/@brush.png", "Stamps/thumbnails/@th_brush.png"} << "Stamp"
                           << "Stamps/@brush.png"
                           << "Stamps/thumbnails/@th_brush.png"
                           << "";

    // The type is in small letters here while the tray is still expected to get "Stencil", so the
    // kind handed over is not simply the metadata's text passed on.
    const QByteArray stencil = makeZip({{"metadata.xml", metadataXml("stencil", "brush.png", "th_brush.png")},
                                        {"brush.png", m_brush},
                                        {"th_brush.png", m_thumb}});
    QTest::newRow("stencil") << "stencil.zip" << stencil << "Stencils"
                             << QStringList{"Stencils/@brush.png", "Stencils/thumbnails/@th_brush.png"} << "Stencil"
                             << "Stencils/@brush.png"
                             << "Stencils/thumbnails/@th_brush.png"
                             << "";

    // A mesh differs from the pictures in two ways: its thumbnail lies in Meshes itself, not in a
    // thumbnails folder, and the host isn't told of it, so the thumbnail column stays empty
    // although the file is stored.
    const QByteArray mesh = makeZip(
        {{"metadata.xml", metadataXml("Mesh", "head.obj", "head.png")}, {"head.obj", m_mesh}, {"head.png", m_thumb}});
    QTest::newRow("mesh: thumbnail beside it, not handed over")
        << "mesh.zip" << mesh << "Meshes" << QStringList{"Meshes/@head.obj", "Meshes/@head.png"} << "mesh"
        << "Meshes/@head.obj"
        << ""
        << "";

    const QByteArray bare = makeZip({{"metadata.xml", metadataXml("stamp", "brush.png")}, {"brush.png", m_brush}});
    QTest::newRow("no thumbnail") << "bare.zip" << bare << "Stamps" << QStringList{"Stamps/@brush.png"} << "Stamp"
                                  << "Stamps/@brush.png"
                                  << ""
                                  << "";

    // All entries lie in a folder named like the archive, while the metadata names them without
    // it. The stored paths must come out the same as for a flat archive.
    const QByteArray upper = makeZip({{"BRUSH/metadata.xml", metadataXml("STAMP", "brush.png", "th_brush.png")},
                                      {"BRUSH/brush.png", m_brush},
                                      {"BRUSH/th_brush.png", m_thumb}});
    QTest::newRow("BRUSH.ZIP with a folder of its name, type in capitals")
        << "BRUSH.ZIP" << upper << "Stamps" << QStringList{"Stamps/@brush.png", "Stamps/thumbnails/@th_brush.png"}
        << "Stamp"
        << "Stamps/@brush.png"
        << "Stamps/thumbnails/@th_brush.png"
        << "";

    // The white space around the type is not trimmed, so "\nstamp\n" doesn't match "stamp". This
    // is the one row that both stores files and reports a failure, and the message quotes the type
    // with its line breaks.
    const QByteArray spaced = makeZip({{"metadata.xml", metadataXml("\nstamp\n", "brush.png", "th_brush.png")},
                                       {"brush.png", m_brush},
                                       {"th_brush.png", m_thumb}});
    QTest::newRow("type with white space is Unknown: stored, not handed over, reported")
        << "spaced.zip" << spaced << "Unknown" << QStringList{"Unknown/@brush.png", "Unknown/thumbnails/@th_brush.png"}
        << ""
        << ""
        << ""
        << "Installation failed: brush.png (unknown content type \"\nstamp\n\")";

    // Only the start of the message is given, up to the opening bracket, because the reason that
    // follows is the archive code's own text. install() then checks that a closing bracket ends
    // it.
    QTest::newRow("not an archive") << "picture.png" << QByteArray("\x89PNG not a zip at all") << "Unknown"
                                    << QStringList() << ""
                                    << ""
                                    << ""
                                    << "Installation failed: picture.png (";

    const QByteArray noMetadata = makeZip({{"brush.png", m_brush}});
    QTest::newRow("archive without metadata") << "nometa.zip" << noMetadata << "Unknown" << QStringList() << ""
                                              << ""
                                              << ""
                                              << "Installation failed: nometa.zip (the archive holds no metadata.xml)";

    // A thumbnail the archive lacks doesn't stop the installation: the content is stored and
    // handed over with an empty thumbnail path, and no failure is reported.
    const QByteArray lostThumbnail =
        makeZip({{"metadata.xml", metadataXml("stamp", "brush.png", "lost.png")}, {"brush.png", m_brush}});
    QTest::newRow("thumbnail missing from the archive")
        << "lost.zip" << lostThumbnail << "Stamps" << QStringList{"Stamps/@brush.png"} << "Stamp"
        << "Stamps/@brush.png"
        << ""
        << "";

    // The reverse of the row before: without its content the item isn't installed, and the
    // thumbnail that is there must not be stored alone. The message names gone.png and not
    // gone.zip, since the metadata had already given the item a name.
    const QByteArray lostContent =
        makeZip({{"metadata.xml", metadataXml("stamp", "gone.png", "th_brush.png")}, {"th_brush.png", m_thumb}});
    QTest::newRow("content missing from the archive")
        << "gone.zip" << lostContent << "Stamps" << QStringList() << ""
        << ""
        << ""
        << "Installation failed: gone.png (gone.png is not in the archive)";

    // Refused by the extraction's limits before anything is written, or while writing.
    const QString tooLarge = QStringLiteral("Installation failed: bomb.zip (archive too large or damaged)");
    // Several directory entries point at the same stored bytes, so the archive would unpack to
    // more than it holds. The metadata is put in front as an ordinary entry, which leaves the
    // sharing as the reason for the refusal.
    const CraftedZip::Entry shared = CraftedZip::stored("brush.png", m_brush);
    QList<CraftedZip::Entry> overlapping = CraftedZip::sharingData(shared, "copy", 3);
    overlapping.prepend(CraftedZip::stored("metadata.xml", metadataXml("Stamp", "brush.png")));
    QTest::newRow("entries sharing their data")
        << "bomb.zip" << CraftedZip::zip(overlapping) << "Unknown" << QStringList() << ""
        << ""
        << "" << tooLarge;
    // 8 MiB of zeros deflate to roughly a thousandth of their size, so the archive is small and
    // only the ratio of unpacked to packed size gives it away.
    const QByteArray zeros = makeZip(
        {{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", QByteArray(8 * 1024 * 1024, '\0')}});
    QTest::newRow("picture of zeros far over the ratio") << "bomb.zip" << zeros << "Unknown" << QStringList() << ""
                                                         << ""
                                                         << "" << tooLarge;
    // The header claims 1000 bytes while the data inflates to the 3011 bytes of m_brush. Checking
    // the claimed sizes beforehand isn't enough for this one; the bytes have to be counted while
    // they are written.
    CraftedZip::Entry understated = CraftedZip::deflatedEntry("brush.png", m_brush);
    understated.size = 1000;
    const QByteArray shortHeader =
        CraftedZip::zip({CraftedZip::stored("metadata.xml", metadataXml("Stamp", "brush.png")), understated});
    QTest::newRow("header understating its size") << "bomb.zip" << shortHeader << "Unknown" << QStringList() << ""
                                                  << ""
                                                  << "" << tooLarge;

    // The type is known but there is no content name to show, so the message falls back to the
    // archive's name.
    const QByteArray emptyName = makeZip({{"metadata.xml", metadataXml("mesh", "")}, {"head.obj", m_mesh}});
    QTest::newRow("empty name") << "noname.zip" << emptyName << "Meshes" << QStringList() << ""
                                << ""
                                << ""
                                << "Installation failed: noname.zip (metadata.xml names no file of the archive)";
}

void tst_InstallContent::install()
{
    QFETCH(QString, saveName);
    QFETCH(QByteArray, body);
    QFETCH(QString, kindFolder);
    QFETCH(QStringList, stored);
    QFETCH(QString, handedTo);
    QFETCH(QString, content);
    QFETCH(QString, thumbnail);
    QFETCH(QString, failure);

    // The spies exist before the download starts and the clock is read on both sides of it, so
    // every signal is caught and the second of the stamp lies between the two times.
    HostSpies host;
    const QDateTime before = QDateTime::currentDateTime();
    download(saveName, body);
    WAIT_VERIFY(host.ended());
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY2(host.has(QStringLiteral("Download completed.")), qPrintable(host.texts().join(QLatin1Char('|'))));

    // Which second the stamp came from is found among the seconds the installation spanned.
    const QStringList files = downloadedFiles();
    // Each candidate is put in for "@" and the resulting list compared with the files found. When
    // the row stores nothing, both lists are empty and every candidate matches, so the stamp is
    // non-empty there as well and the check below holds for those rows too.
    QString stamp;
    for (const QString &candidate : stampsBetween(before, after)) {
        QStringList expected;
        for (const QString &path : stored)
            expected << QString(path).replace(QLatin1Char('@'), candidate);
        // The rows list their paths by hand, while downloadedFiles() returns them sorted; both
        // must be in the same order for the comparison.
        expected.sort();
        if (expected == files)
            stamp = candidate;
    }
    QVERIFY2(!stamp.isEmpty(), qPrintable(files.join(QLatin1Char(' '))));
    // What no metadata describes is Unknown, and its folder is made even when it stays empty.
    if (!stored.isEmpty() || kindFolder == QLatin1String("Unknown"))
        QVERIFY(QFileInfo(m_fixture.downloaded() + QLatin1Char('/') + kindFolder).isDir());
    // The right names could still hold cut-off or mixed-up data, so each file must equal one of
    // the known bodies byte for byte.
    for (const QString &path : files) {
        const QByteArray data = readFile(m_fixture.downloaded() + QLatin1Char('/') + path);
        QVERIFY2(data == m_brush || data == m_thumb || data == m_mesh, qPrintable(path));
    }
    // For a row without any thumbnail the thumbnails folder may be absent or empty. Meshes are
    // left out because they don't use such a folder, and the test on the stored paths leaves out
    // the Unknown row, which stores a thumbnail without handing it over.
    if (thumbnail.isEmpty() && kindFolder != QLatin1String("Meshes") &&
        !stored.join(QString()).contains(QLatin1String("thumbnails")))
        QVERIFY(!QFileInfo::exists(m_fixture.downloaded() + QLatin1Char('/') + kindFolder +
                                   QStringLiteral("/thumbnails")) ||
                QDir(m_fixture.downloaded() + QLatin1Char('/') + kindFolder + QStringLiteral("/thumbnails")).isEmpty());

    // An empty path stays empty instead of turning into the Downloaded folder, so "no thumbnail"
    // can be compared with the empty string the host gets.
    auto full = [&](const QString &relative) {
        return relative.isEmpty()
                   ? QString()
                   : m_fixture.downloaded() + QLatin1Char('/') + QString(relative).replace(QLatin1Char('@'), stamp);
    };
    // A mesh is announced by two signals that carry the same path, and the tray must stay silent.
    // For the other kinds it is the other way round.
    if (handedTo == QLatin1String("mesh")) {
        QCOMPARE(host.menu.size(), 1);
        QCOMPARE(host.menu.at(0).at(0).toString(), full(content));
        QCOMPARE(host.loaded.size(), 1);
        QCOMPARE(host.loaded.at(0).at(0).toString(), full(content));
        QCOMPARE(host.loaded.at(0).at(1).toBool(), true);
        QCOMPARE(host.tray.size(), 0);
    } else if (!handedTo.isEmpty()) {
        // The tray signal carries the kind, the content's path and the thumbnail's path, in that
        // order.
        QCOMPARE(host.tray.size(), 1);
        QCOMPARE(host.tray.at(0).at(0).toString(), handedTo);
        QCOMPARE(host.tray.at(0).at(1).toString(), full(content));
        QCOMPARE(host.tray.at(0).at(2).toString(), full(thumbnail));
        QVERIFY(host.menu.isEmpty() && host.loaded.isEmpty());
    } else {
        QVERIFY(host.tray.isEmpty() && host.menu.isEmpty() && host.loaded.isEmpty());
    }

    if (failure.isEmpty()) {
        for (const QString &text : host.texts())
            QVERIFY2(!text.startsWith(QLatin1String("Installation failed")), qPrintable(text));
    } else {
        // The item, then why: the archive's own error text where unpacking failed.
        const QStringList texts = host.texts();
        // A row gives either the whole message or only its start, so the start is compared and the
        // closing bracket shows that the reason was completed. The message is searched for, as
        // other status texts come before it.
        const auto found = std::find_if(texts.begin(), texts.end(), [&](const QString &text) {
            return text.startsWith(failure) && text.endsWith(QLatin1Char(')')) && text.size() > failure.size() - 1;
        });
        QVERIFY2(found != texts.end(), qPrintable(texts.join(QLatin1Char('|'))));
        // The position found in texts() is used as an index into status, so the two must list the
        // same signals in the same order.
        QCOMPARE(host.status.at(int(found - texts.begin())).at(0).toInt(), 2);
    }
    QCOMPARE(tempEntries(), QStringList());
}

// The rows with installs = false have a content name that must be refused, which ends the whole
// installation. Those with installs = true have a harmless content name and a thumbnail name that
// must be refused, which costs only the thumbnail.
void tst_InstallContent::hostileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("thumbnail");
    QTest::addColumn<bool>("installs");

    // Each name would reach a planted file if it were joined to a folder as it stands.
    QTest::newRow("name climbs out of the content folder") << "../planted.png"
                                                           << "" << false;
    QTest::newRow("name climbs two levels") << "../../planted.png"
                                            << "" << false;
    QTest::newRow("name with a folder part") << "sub/brush.png"
                                             << "" << false;
    QTest::newRow("name with a backslash") << "..\\planted.png"
                                           << "" << false;
    // "@outside" stands for an absolute path that exists only once the test has made its temporary
    // folder; hostileNames() puts it in.
    QTest::newRow("absolute name") << "@outside"
                                   << "" << false;
    QTest::newRow("name is ..") << ".."
                                << "" << false;
    // Added straight after the stamp this gives Stamps/<stamp>/../../planted.png, which is
    // planted.png in Downloaded, outside the kind folder. It only resolves if a folder named like
    // the stamp exists, so the test makes such folders.
    QTest::newRow("name climbs from a folder the stamp makes") << "/../../planted.png"
                                                               << "" << false;
    QTest::newRow("thumbnail climbs out: installed without it") << "brush.png"
                                                                << "../planted.png" << true;
    QTest::newRow("absolute thumbnail: installed without it") << "brush.png"
                                                              << "@outside" << true;
    // Here the path would be Stamps/thumbnails/<stamp>/../../planted.png, which is planted.png in
    // Stamps. The check that exactly one file was installed would show it.
    QTest::newRow("thumbnail climbs from a folder the stamp makes") << "brush.png"
                                                                    << "/../../planted.png" << true;
}

void tst_InstallContent::hostileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, thumbnail);
    QFETCH(bool, installs);

    // This folder lies apart from the fixture's and is removed at the end of the function. The
    // file in it is read again at the end to prove that it was neither changed nor moved.
    QTemporaryDir outside;
    const QString outsideFile = outside.filePath(QStringLiteral("planted.png"));
    QFile planted(outsideFile);
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write("planted");
    planted.close();
    name.replace(QLatin1String("@outside"), outsideFile);
    thumbnail.replace(QLatin1String("@outside"), outsideFile);
    // Planted where "../" and "../../" from the content folder lead: Temp and the community folder.
    QDir().mkpath(m_fixture.temp());
    // With the archive unpacked into a folder directly below Temp, "../planted.png" is the copy in
    // Temp and "../../planted.png" the one in the root. Both exist, so a name taken as it stands
    // would find a file to install.
    QFile::copy(outsideFile, m_fixture.temp() + QStringLiteral("/planted.png"));
    QFile::copy(outsideFile, m_fixture.root() + QStringLiteral("/planted.png"));
    // Folders named like the date stamps of the coming seconds: a name starting with "/" would
    // otherwise step into one and climb out of the kind folder from there.
    const QDateTime now = QDateTime::currentDateTime();
    // The second of the installation isn't known yet, so the folders are made for the next ten
    // seconds; the row has to reach the installation within that time.
    for (const QString &stamp : stampsBetween(now, now.addSecs(10))) {
        QDir().mkpath(m_fixture.downloaded() + QStringLiteral("/Stamps/") + stamp);
        QDir().mkpath(m_fixture.downloaded() + QStringLiteral("/Stamps/thumbnails/") + stamp);
    }

    // The hostile names are not entries of the archive, except sub/brush.png, which really is
    // there. That row therefore fails because of the folder part of the name and not because
    // nothing was found.
    const QByteArray archive =
        makeZip({{"metadata.xml", metadataXml("stamp", name, thumbnail.isEmpty() ? QString() : thumbnail)},
                 {"brush.png", m_brush},
                 {"sub/brush.png", m_brush}});
    HostSpies host;
    download(QStringLiteral("evil.zip"), archive);
    WAIT_VERIFY(host.ended());
    QVERIFY(host.has(QStringLiteral("Download completed.")));

    // The content arrives alone: the tray gets an empty thumbnail path and Downloaded holds a
    // single file, so no copy of a planted file was made.
    if (installs) {
        QCOMPARE(host.tray.size(), 1);
        QVERIFY(QFileInfo(host.tray.at(0).at(1).toString()).isFile());
        QCOMPARE(host.tray.at(0).at(2).toString(), QString());
        QCOMPARE(downloadedFiles().size(), 1);
    } else {
        QVERIFY(host.tray.isEmpty());
        const QStringList texts = host.texts();
        // The message shows the refused name as the metadata gave it. Its reason is left open,
        // because the rows need not fail for the same one.
        QVERIFY2(std::any_of(texts.begin(), texts.end(),
                             [&](const QString &text) {
                                 return text.startsWith(QStringLiteral("Installation failed: ") + name +
                                                        QStringLiteral(" ("));
                             }),
                 qPrintable(texts.join(QLatin1Char('|'))));
        QCOMPARE(downloadedFiles(), QStringList());
    }
    // Nothing read from or written beside the planted files.
    QCOMPARE(readFile(outsideFile), QByteArray("planted"));
    // Reading the planted file back shows that it was not overwritten, and listing its folder
    // shows that nothing was added next to it.
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"planted.png"});
    QCOMPARE(readFile(m_fixture.root() + QStringLiteral("/planted.png")), QByteArray("planted"));
    // Only files are listed, because the root rightly holds folders such as Temp.
    QStringList rootEntries = QDir(m_fixture.root()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(rootEntries, QStringList{"planted.png"});
    // The copy planted in Temp has to be gone as well: it counts as a leftover like any other and
    // is cleared away with the rest.
    QCOMPARE(tempEntries(), QStringList());
}

// Each name is in the archive as it stands: only the check can stop it.
void tst_InstallContent::contentNames_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("name");
    // A name with invisible or control characters is not repeated to the user; the message then
    // shows names.zip, the archive's name. A name that is readable but refused for another reason
    // is shown itself.
    QTest::addColumn<QString>("shown"); // the item in the status line; empty when it installs

    // U+202E makes the text after it run from right to left on screen: "evil", the override and
    // "gnp.exe" look like "evilexe.png" although the file is an .exe.
    const QString rlo = QString(QChar(0x202e));
    QTest::newRow("right-to-left override before .exe") << "stamp"
                                                        << "evil" + rlo + "gnp.exe"
                                                        << "names.zip";
    // The suffix really is .png here, so the suffix rule lets it pass and only the override
    // character can be the reason for refusing it.
    QTest::newRow("right-to-left override, picture suffix") << "stamp"
                                                            << "evil" + rlo + "exe.png"
                                                            << "names.zip";
    QTest::newRow("left-to-right embedding") << "stencil" << QChar(0x202a) + QStringLiteral("brush.png") << "names.zip";
    QTest::newRow("first strong isolate") << "stamp" << QStringLiteral("brush") + QChar(0x2068) + ".png"
                                          << "names.zip";
    QTest::newRow("left-to-right mark") << "stamp" << QStringLiteral("brush") + QChar(0x200e) + ".png"
                                        << "names.zip";
    QTest::newRow("zero-width space") << "stamp" << QStringLiteral("bru") + QChar(0x200b) + "sh.png"
                                      << "names.zip";
    // U+E0041 takes two UTF-16 units, a surrogate pair. A check that looks at single QChars sees
    // two surrogates and not the tag character, so the name has to be examined by code points.
    QTest::newRow("tag character beyond the BMP")
        << "stamp" << QStringLiteral("brush") + QString::fromUcs4(U"\U000E0041", 1) + ".png"
        << "names.zip";
    QTest::newRow("tab") << "stamp"
                         << "brush\t.png"
                         << "names.zip";
    QTest::newRow("C1 control") << "mesh" << QStringLiteral("head") + QChar(0x85) + ".obj"
                                << "names.zip";
    // U+2028 is a line separator to Unicode, neither a control nor a format character, so a check
    // for those two categories alone would let it through.
    QTest::newRow("line separator") << "stamp" << QStringLiteral("brush") + QChar(0x2028) + ".png"
                                    << "names.zip";
    // Content of an unknown type is stored although it has no kind of its own, so the rule on
    // characters has to hold for it too.
    QTest::newRow("override in Unknown content") << "other"
                                                 << "evil" + rlo + "txt.exe"
                                                 << "names.zip";
    QTest::newRow("the metadata file") << "stamp"
                                       << "metadata.xml"
                                       << "metadata.xml";
    // Where file names ignore letter case, this is the same file as metadata.xml, so the
    // comparison with that name must ignore case as well.
    QTest::newRow("the metadata file in other letter case") << "stamp"
                                                            << "Metadata.XML"
                                                            << "Metadata.XML";
    QTest::newRow("the metadata file as Unknown content") << "other"
                                                          << "METADATA.xml"
                                                          << "METADATA.xml";
    // The suffix has to suit the type: stamps and stencils need that of a picture, meshes that of
    // a mesh file. A suffix that is right for one kind is refused for the other, as the next rows
    // show in both directions.
    QTest::newRow("stamp named .exe") << "stamp"
                                      << "brush.exe"
                                      << "brush.exe";
    QTest::newRow("stamp named as a mesh") << "stamp"
                                           << "brush.obj"
                                           << "brush.obj";
    QTest::newRow("mesh named as a picture") << "mesh"
                                             << "head.png"
                                             << "head.png";
    QTest::newRow("stencil without a suffix") << "stencil"
                                              << "brush"
                                              << "brush";
    // The text after the last dot is empty, so this has no picture suffix. Windows drops a dot at
    // the end of a file name, which would leave a different name on disk from the one that was
    // checked.
    QTest::newRow("picture suffix with a dot after it") << "stamp"
                                                        << "brush.png."
                                                        << "brush.png.";

    // From here on the names must install. They guard against rules that are too strict: letters
    // outside ASCII are fine, and suffixes are compared without regard to case.
    QTest::newRow("accents") << "stamp" << QStringLiteral("Pinsel-Stra\u00dfe \u00e9t\u00e9.png") << "";
    // These letters run from right to left by themselves. Only the characters that control
    // direction are refused, not scripts written that way.
    QTest::newRow("right-to-left letters, no controls")
        << "stamp" << QStringLiteral("\u05de\u05d1\u05e8\u05e9\u05ea.png") << "";
    QTest::newRow("suffix in capitals") << "stencil"
                                        << "BRUSH.JPEG"
                                        << "";
    QTest::newRow("tiff stamp") << "stamp"
                                << "brush.tif"
                                << "";
    QTest::newRow("kvl mesh") << "mesh"
                              << "head.kvl"
                              << "";
    QTest::newRow("OBJ mesh") << "mesh"
                              << "Head.OBJ"
                              << "";
}

void tst_InstallContent::contentNames()
{
    QFETCH(QString, type);
    QFETCH(QString, name);
    QFETCH(QString, shown);

    // The archive always has its proper metadata.xml first, and the content is added under exactly
    // the name the metadata gives.
    QList<QPair<QString, QByteArray>> entries{{"metadata.xml", metadataXml(type, name)}};
    // A second entry named metadata.xml would clash with the first. The comparison is exact, so
    // the spellings in other letter case do get an entry of their own beside it.
    if (name != QLatin1String("metadata.xml"))
        entries.append({name, m_brush});
    HostSpies host;
    download(QStringLiteral("names.zip"), makeZip(entries));
    WAIT_VERIFY(host.ended());
    QVERIFY(host.has(QStringLiteral("Download completed.")));

    if (shown.isEmpty()) {
        // value(0) returns an empty list when there was no signal, where at(0) would stop the
        // program. The next check can then fail with the status texts as its message.
        const QList<QVariant> handed = type == QLatin1String("mesh") ? host.menu.value(0) : host.tray.value(0);
        QVERIFY2(!handed.isEmpty(), qPrintable(host.texts().join(QLatin1Char('|'))));
        const QString installed = (type == QLatin1String("mesh") ? handed.at(0) : handed.at(1)).toString();
        // The installed name is the stamp, whose last character is the dash, followed by the name
        // unchanged, accents and capitals included.
        QVERIFY2(installed.endsWith(QLatin1Char('-') + name), qPrintable(installed));
        QCOMPARE(readFile(installed), m_brush);
    } else {
        // All refused names get the same reason, whatever rule they broke; only the item shown in
        // front of it differs.
        const QString failure =
            QStringLiteral("Installation failed: %1 (metadata.xml names no file of the archive)").arg(shown);
        QVERIFY2(host.has(failure), qPrintable(host.texts().join(QLatin1Char('|'))));
        QCOMPARE(host.status.last().at(0).toInt(), 2);
        QVERIFY(host.tray.isEmpty() && host.menu.isEmpty() && host.loaded.isEmpty());
        QCOMPARE(downloadedFiles(), QStringList());
    }
    QCOMPARE(tempEntries(), QStringList());
}

// A thumbnail the checks refuse is left out; the content installs all the same.
void tst_InstallContent::thumbnailNames_data()
{
    QTest::addColumn<QString>("thumbnail");
    QTest::addColumn<bool>("kept");

    // A thumbnail goes through the same kinds of rules as a content name: invisible characters,
    // control characters, the picture suffix and the metadata file. The consequence is different,
    // since the item itself must still install.
    QTest::newRow("right-to-left override") << "th" + QString(QChar(0x202e)) + "gnp.exe" << false;
    QTest::newRow("zero-width joiner") << QStringLiteral("th") + QChar(0x200d) + ".png" << false;
    QTest::newRow("control character") << "th\t.png" << false;
    QTest::newRow("not a picture") << "th.exe" << false;
    QTest::newRow("the metadata file") << "metadata.xml" << false;
    QTest::newRow("accents, suffix in capitals") << QStringLiteral("th_\u00fc.PNG") << true;
}

void tst_InstallContent::thumbnailNames()
{
    QFETCH(QString, thumbnail);
    QFETCH(bool, kept);

    QList<QPair<QString, QByteArray>> entries{{"metadata.xml", metadataXml("stamp", "brush.png", thumbnail)},
                                              {"brush.png", m_brush}};
    // As in contentNames(), the metadata file must not be put into the archive twice. The other
    // names are really there, so a thumbnail that is left out was refused and not merely absent.
    if (thumbnail != QLatin1String("metadata.xml"))
        entries.append({thumbnail, m_thumb});
    HostSpies host;
    download(QStringLiteral("stamp.zip"), makeZip(entries));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
    const QString installed = host.tray.at(0).at(2).toString();
    if (kept) {
        QVERIFY2(installed.endsWith(QLatin1Char('-') + thumbnail), qPrintable(installed));
        QCOMPARE(readFile(installed), m_thumb);
    } else {
        // One file in Downloaded means that the refused thumbnail was not stored either, besides
        // not being handed over.
        QCOMPARE(installed, QString());
        QCOMPARE(downloadedFiles().size(), 1);
    }
    // Leaving out a thumbnail is not a failure, so the user must not be told of one.
    for (const QString &text : host.texts())
        QVERIFY2(!text.startsWith(QLatin1String("Installation failed")), qPrintable(text));
}

// An address and metadata names with characters Windows refuses or reads as a device: saved,
// unpacked and installed under names made safe the same way on every system, and registered
// under those. The archive's own files keep their names.
void tst_InstallContent::namesSafeOnEverySystem()
{
    // The name has the characters < > : " | ? and *, which Windows doesn't allow in file names.
    const QString archive = QStringLiteral("st<a>mp: \"1\"|?*.zip");
    const QString content = QStringLiteral("br<u>sh|\"1\"?*.png");
    // CON is a device name on Windows, and a suffix doesn't change that. The name has no forbidden
    // character, so it needs a rule of its own: an underscore in front.
    const QString thumbnail = QStringLiteral("con.png");
    Served file;
    // In XML the brackets have to be written as &lt; and &gt;. Once parsed, the name is the same
    // as the archive entry's, which is how the content is found; only the installed copy gets the
    // changed name.
    file.body = makeZip({{"metadata.xml", metadataXml("stamp", QStringLiteral("br&lt;u&gt;sh|\"1\"?*.png"), thumbnail)},
                         {content, m_brush},
                         {thumbnail, m_thumb}});
    m_fixture.serve(archive, file);
    QUrl url = m_fixture.url(QString());
    // DecodedMode takes the text as a plain path, so the "?" stays part of the file name. Parsed
    // as an ordinary address, everything after it would become the query.
    url.setPath(QStringLiteral("/files/") + archive, QUrl::DecodedMode);

    HostSpies host;
    DownloadManager::Instance()->Download(url);
    WAIT_VERIFY(host.ended());
    QVERIFY2(host.has(QStringLiteral("Download completed.")), qPrintable(host.texts().join(QLatin1Char('|'))));
    QCOMPARE(host.tray.size(), 1);
    const QString installed = host.tray.at(0).at(1).toString();
    const QString installedThumbnail = host.tray.at(0).at(2).toString();
    // Each refused character becomes one underscore: in br<u>sh|"1"?*.png the pair |" before the 1
    // gives two and the "?* after it gives three, hence br_u_sh__1___.png.
    QVERIFY2(installed.startsWith(m_fixture.downloaded() + QStringLiteral("/Stamps/")) &&
                 installed.endsWith(QStringLiteral("-br_u_sh__1___.png")),
             qPrintable(installed));
    QVERIFY2(installedThumbnail.startsWith(m_fixture.downloaded() + QStringLiteral("/Stamps/thumbnails/")) &&
                 installedThumbnail.endsWith(QStringLiteral("-_con.png")),
             qPrintable(installedThumbnail));
    QCOMPARE(readFile(installed), m_brush);
    QCOMPARE(readFile(installedThumbnail), m_thumb);
    QCOMPARE(downloadedFiles().size(), 2);

    // A second registry object reads the file from disk, so this checks what was saved and not
    // what the download manager keeps in memory.
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    QVERIFY(registry.Load());
    // The item is filed under the address it came from. Its files are the paths as installed,
    // content first and then thumbnail, while its name stays the one in the metadata.
    const Hivora::InstalledItem *item = registry.Find(url.toString());
    QVERIFY(item);
    QCOMPARE(item->files, (QStringList{installed, installedThumbnail}));
    QCOMPARE(item->name, content);
    QCOMPARE(tempEntries(), QStringList());
}

void tst_InstallContent::existingTarget_data()
{
    QTest::addColumn<bool>("sameContent");
    QTest::newRow("a different file under the name: the new one gets a free name") << false;
    QTest::newRow("the same file under the name: used as it is") << true;
}

// The date stamp has a one-second grain and no leading zeros, so another item's files can
// already sit under the stamped names. The seconds this run can fall into are all taken.
void tst_InstallContent::existingTarget()
{
    QFETCH(bool, sameContent);
    // The files already there are either byte for byte those about to be installed or different
    // ones. The installer can only tell the two cases apart by comparing content, because the
    // names are equal in both.
    const QByteArray earlier = sameContent ? m_brush : QByteArray("earlier");
    const QByteArray earlierThumb = sameContent ? m_thumb : QByteArray("earlier thumbnail");
    const QString stamps = m_fixture.downloaded() + QStringLiteral("/Stamps");
    QVERIFY(QDir().mkpath(stamps + QStringLiteral("/thumbnails")));
    const QDateTime now = QDateTime::currentDateTime();
    // A stamp ends in the dash that separates it from the name, so the plain name is appended
    // directly. Ten seconds are prepared, and the installation must fall within them for a clash
    // to happen.
    for (const QString &stamp : stampsBetween(now, now.addSecs(10))) {
        QVERIFY(writeFile(stamps + QLatin1Char('/') + stamp + QStringLiteral("brush.png"), earlier));
        QVERIFY(
            writeFile(stamps + QStringLiteral("/thumbnails/") + stamp + QStringLiteral("th_brush.png"), earlierThumb));
    }
    // Counted before the download, so that the checks below can tell used files from added ones
    // without knowing how many stamps were prepared.
    const int before = downloadedFiles().size();

    HostSpies host;
    download(QStringLiteral("stamp.zip"), makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png", "th_brush.png")},
                                                   {"brush.png", m_brush},
                                                   {"th_brush.png", m_thumb}}));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.tray.size(), 1);
    const QString content = host.tray.at(0).at(1).toString();
    const QString thumbnail = host.tray.at(0).at(2).toString();
    QVERIFY(content.startsWith(stamps + QLatin1Char('/')));
    // The host always gets the item it downloaded.
    QCOMPARE(readFile(content), m_brush);
    QCOMPARE(readFile(thumbnail), m_thumb);
    if (sameContent) {
        // The same content under the same name is used as it is: the path has no number and the
        // count of files doesn't change.
        QVERIFY2(content.endsWith(QLatin1String("-brush.png")), qPrintable(content));
        QCOMPARE(downloadedFiles().size(), before);
    } else {
        // The free name is made by a number before the suffix, so brush.png becomes brush-2.png.
        // Content and thumbnail both clash here, which adds two files.
        QVERIFY2(content.endsWith(QLatin1String("-brush-2.png")), qPrintable(content));
        QVERIFY2(thumbnail.endsWith(QLatin1String("-th_brush-2.png")), qPrintable(thumbnail));
        QCOMPARE(downloadedFiles().size(), before + 2);
        // Taking the number out of the new path gives the path that was already taken. The file
        // there must still have its old content, so nothing was overwritten on the way.
        const QString earlierPath = QString(content).replace(QLatin1String("brush-2.png"), QLatin1String("brush.png"));
        QCOMPARE(readFile(earlierPath), earlier);
    }
}

void tst_InstallContent::leftoversInTempAreRemoved()
{
    // The leftovers cover what a simple clean-up can miss: folders within folders, hidden files
    // and hidden folders.
    QVERIFY(QDir().mkpath(m_fixture.temp() + QStringLiteral("/old/deeper")));
    QVERIFY(QDir().mkpath(m_fixture.temp() + QStringLiteral("/.hidden-folder")));
    for (const QString &name :
         {QStringLiteral("partial.zip"), QStringLiteral(".hidden"), QStringLiteral("old/deeper/f")}) {
        QFile file(m_fixture.temp() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A link in Temp goes, what it points to stays.
    QTemporaryDir target;
    QFile kept(target.filePath(QStringLiteral("kept")));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.close();
    // Following this link would delete the contents of a folder outside Temp. The file "kept" in
    // it is the witness checked at the end.
    QVERIFY(QFile::link(target.path(), m_fixture.temp() + QStringLiteral("/link")));
    // Also inside a folder, and one whose target is gone (on Windows a junction too, which
    // QDir::removeRecursively would enter).
    QVERIFY(QFile::link(target.path(), m_fixture.temp() + QStringLiteral("/old/deeper/link")));
    // QFileInfo::exists() answers false for a link whose target is gone, so code that asks for
    // existence before removing would leave this one behind.
    QVERIFY(QFile::link(target.filePath(QStringLiteral("gone")), m_fixture.temp() + QStringLiteral("/old/dangling")));

    HostSpies host;
    download(QStringLiteral("stamp.zip"),
             makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", m_brush}}));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.tray.size(), 1);
    // An ordinary download is enough to clear Temp; the case doesn't call the clean-up itself. The
    // list includes system entries, which is how broken links show up on Unix.
    QCOMPARE(tempEntries(), QStringList());
    QVERIFY(QFileInfo::exists(target.filePath(QStringLiteral("kept"))));
}

// The helper every rename into place goes through, against real refusals: the pause between
// tries takes away what stands in the way.
void tst_InstallContent::renameIntoPlace_data()
{
    // inTheWay and clearedAfter belong together: the obstacle is made before the first try and
    // taken away in the pause with the given number. With -1 it stays for good, or there was none
    // to begin with.
    QTest::addColumn<bool>("folder");      // what is renamed is a folder, else a file
    QTest::addColumn<QString>("inTheWay"); // "", "file" or "folder" (not empty) under the new name
    QTest::addColumn<bool>("replace");     // ExistingTarget::Replace, else Keep
    QTest::addColumn<int>("clearedAfter"); // the pause after which the way is clear; -1: never
    QTest::addColumn<bool>("renamed");

    QTest::newRow("a file to a free name") << false << "" << false << -1 << true;
    QTest::newRow("a folder to a free name") << true << "" << false << -1 << true;
    // With Keep an existing file is never overwritten, so the rename counts as refused until the
    // pause takes the file away; the next try then succeeds.
    QTest::newRow("a file in the way until the first pause") << false << "file" << false << 1 << true;
    QTest::newRow("a file in the way at every try") << false << "file" << false << -1 << false;
    QTest::newRow("a file replaced") << false << "file" << true << -1 << true;
    // Even Replace can't put a file in the place of a folder that isn't empty. Removed in the
    // second pause, the folder leaves the third try to succeed.
    QTest::newRow("a folder that cannot be replaced until the second pause") << false << "folder" << true << 2 << true;
    QTest::newRow("a folder that cannot be replaced at any try") << false << "folder" << true << -1 << false;
}

void tst_InstallContent::renameIntoPlace()
{
    QFETCH(bool, folder);
    QFETCH(QString, inTheWay);
    QFETCH(bool, replace);
    QFETCH(int, clearedAfter);
    QFETCH(bool, renamed);

    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("new.part"));
    const QString to = dir.filePath(QStringLiteral("new"));
    if (folder) {
        // The folder gets a file inside, so that the check at the end can show that the contents
        // moved along with it.
        QVERIFY(QDir().mkpath(from));
        QVERIFY(writeFile(from + QStringLiteral("/inside"), "new"));
    } else {
        QVERIFY(writeFile(from, "new"));
    }
    if (inTheWay == QLatin1String("file"))
        QVERIFY(writeFile(to, "earlier"));
    else if (inTheWay == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(to + QStringLiteral("/held")));
    int pauses = 0;
    // The hook stands in for the wait between two tries and is given the number of tries made so
    // far. Removing the obstacle there makes the outcome depend on the count and not on time.
    Hivora::SetRetryPauseForTesting([&](int tries) {
        ++pauses;
        if (tries == clearedAfter)
            QVERIFY(Hivora::RemovePath(to));
    });

    QString error;
    QCOMPARE(Hivora::RenameIntoPlace(from, to, &error,
                                     replace ? Hivora::ExistingTarget::Replace : Hivora::ExistingTarget::Keep),
             renamed);
    // The error text is empty exactly when the rename succeeded, also when earlier tries were
    // refused: an error from those must not remain.
    QCOMPARE(error.isEmpty(), renamed);
    // There is one pause between two tries and none after the last. An obstacle cleared in pause 2
    // means 3 tries and 2 pauses; a free name means 1 try and no pause; one that never clears uses
    // up all RetryAttempts with one pause fewer.
    const int tries = renamed ? (clearedAfter < 0 ? 1 : clearedAfter + 1) : Hivora::Constants::RetryAttempts;
    QCOMPARE(pauses, tries - 1);
    // After a failure the source is still under its old name and what stood in the way is
    // untouched, so the caller decides what becomes of both.
    QCOMPARE(QFileInfo::exists(from), !renamed);
    if (renamed)
        QCOMPARE(readFile(folder ? to + QStringLiteral("/inside") : to), QByteArray("new"));
    else if (inTheWay == QLatin1String("file"))
        QCOMPARE(readFile(to), QByteArray("earlier"));
    else
        QVERIFY(QFileInfo(to + QStringLiteral("/held")).isDir());
}

// Each rename into place of an installation, refused as Windows refuses one for a moment: tried
// again; refused at every try, the installation fails and leaves nothing half-done.
void tst_InstallContent::refusedRenamesTriedAgain_data()
{
    QTest::addColumn<QString>("refused"); // "download", "content" or "thumbnail"
    QTest::addColumn<int>("refusals");    // before one is let through; -1: every one
    QTest::addColumn<QString>("failure"); // the start of the status text; empty: installed

    const int always = -1;
    QTest::newRow("the finished download refused once") << "download" << 1 << "";
    QTest::newRow("the content's copy refused twice") << "content" << 2 << "";
    // A thumbnail that is missing or badly named is merely left out, but one that can't be moved
    // into place fails the item. The content must then not stay in Downloaded without it.
    QTest::newRow("the thumbnail's copy refused at every try")
        << "thumbnail" << always << "Installation failed: brush.png (cannot move ";
    QTest::newRow("the content's copy refused at every try")
        << "content" << always << "Installation failed: brush.png (cannot move ";
    // The download itself fails here, before any installation has begun, so the message has a
    // different start.
    QTest::newRow("the finished download refused at every try") << "download" << always << "Cannot write to ";
}

void tst_InstallContent::refusedRenamesTriedAgain()
{
    QFETCH(QString, refused);
    QFETCH(int, refusals);
    QFETCH(QString, failure);

    const QString reason = QStringLiteral("held by another process");
    int left = refusals;
    Hivora::SetRenameForTesting([&](const QString &from, const QString &to, QString *error) {
        // The step is recognised by the new name. The thumbnail ends in "-th_brush.png", which
        // doesn't end in "-brush.png", so the content's pattern can't match it; nor does it match
        // the part file, which ends in ".part".
        const bool matches = refused == QLatin1String("download")    ? to.endsWith(QLatin1String(".zip"))
                             : refused == QLatin1String("thumbnail") ? to.contains(QLatin1String("/thumbnails/"))
                                                                     : to.endsWith(QLatin1String("-brush.png"));
        if (matches && left != 0) {
            // Counting down from 1 or 2 reaches 0 and lets the next rename through. From -1 it
            // only moves further away from 0, so every matching rename is refused.
            --left;
            *error = reason;
            return false;
        }
        // Renames that aren't refused are really carried out, as the rest of the installation
        // needs the files under their new names.
        QFile file(from);
        if (file.rename(to))
            return true;
        *error = file.errorString();
        return false;
    });
    int pauses = 0;
    Hivora::SetRetryPauseForTesting([&](int) { ++pauses; });

    HostSpies host;
    download(QStringLiteral("stamp.zip"), makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png", "th_brush.png")},
                                                   {"brush.png", m_brush},
                                                   {"th_brush.png", m_thumb}}));
    WAIT_VERIFY(host.ended());
    // Each refusal that is followed by another try costs one pause. When all are refused the count
    // is RetryAttempts - 1, which also shows that the item was given up after one such series and
    // not tried again from the start.
    QCOMPARE(pauses, refusals < 0 ? Hivora::Constants::RetryAttempts - 1 : refusals);
    // Checked for success and failure alike: giving up must clear Temp just as finishing does.
    QCOMPARE(tempEntries(), QStringList());
    if (failure.isEmpty()) {
        QCOMPARE(host.tray.size(), 1);
        QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
        QCOMPARE(readFile(host.tray.at(0).at(2).toString()), m_thumb);
        QCOMPARE(downloadedFiles().size(), 2);
        return;
    }
    const QStringList texts = host.texts();
    // The reason given by the rename has to reach the user, so the last status text must contain
    // it besides the expected start.
    QVERIFY2(texts.last().startsWith(failure) && texts.last().contains(reason),
             qPrintable(texts.join(QLatin1Char('|'))));
    QCOMPARE(host.status.last().at(0).toInt(), 2);
    QVERIFY(host.tray.isEmpty());
    // No file is left under its final name or a temporary one, even in the row where only the
    // thumbnail was refused.
    QCOMPARE(downloadedFiles(), QStringList());
}

// The host's GUI thread held, as a host busy rendering holds it, from just after the host's
// extraction: the files reach their kind folder and the registry meanwhile, from the worker,
// and the host hears of the item only once the thread is free again.
void tst_InstallContent::fileWorkWhileTheGuiThreadIsHeld()
{
    QThread *const gui = QThread::currentThread();
    // Atomic, because the hook runs on whichever thread does the renaming while the result is read
    // on this one.
    std::atomic<int> renamesOnGui{0};
    // The hook only counts and then renames as usual. It is in place before the download starts,
    // so the rename that gives the finished download its name is counted as well.
    Hivora::SetRenameForTesting([&](const QString &from, const QString &to, QString *error) {
        if (QThread::currentThread() == gui)
            ++renamesOnGui;
        QFile file(from);
        if (file.rename(to))
            return true;
        *error = file.errorString();
        return false;
    });

    HostSpies host;
    bool held = false;
    bool handedOverWhileHeld = false;
    bool placedWhileHeld = false;
    const QString registryPath = m_fixture.downloaded() + QStringLiteral("/registry.json");
    // Two hops: the extraction is queued behind whatever "Download completed." posts first.
    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, [&](int, const QString &text) {
        if (text != QLatin1String("Download completed."))
            return;
        QMetaObject::invokeMethod(
            qApp,
            [&]() {
                QMetaObject::invokeMethod(
                    qApp,
                    [&]() {
                        // While this runs, the GUI thread doesn't return to its event loop, so
                        // nothing queued for it can be delivered. The registry is therefore polled
                        // on disk, for at most ten seconds, until it names the content.
                        held = true;
                        const QDeadlineTimer deadline(10000);
                        while (!deadline.hasExpired() && !readFile(registryPath).contains("brush.png"))
                            QThread::msleep(1);
                        // Read once more after the loop, because the loop also ends when the time
                        // is up.
                        placedWhileHeld = readFile(registryPath).contains("brush.png");
                        // Looked at before the thread is let go: the host must not have the item
                        // yet, although its files and its registry entry are already in place.
                        handedOverWhileHeld = !host.tray.isEmpty();
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    });
    download(QStringLiteral("stamp.zip"), makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png", "th_brush.png")},
                                                   {"brush.png", m_brush},
                                                   {"th_brush.png", m_thumb}}));
    WAIT_VERIFY(host.ended());
    // The lambda refers to locals of this function, so its connection has to go before they do.
    // With no receiver given, this removes every connection to the signal, so the status texts
    // checked below are those that came before it.
    QObject::disconnect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, nullptr, nullptr);
    QVERIFY(held);
    QVERIFY(placedWhileHeld);
    QVERIFY(!handedOverWhileHeld);
    QCOMPARE(renamesOnGui.load(), 0);
    // "Download completed." is the only message, so holding the thread caused no failure and no
    // further status.
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
    QCOMPARE(readFile(host.tray.at(0).at(2).toString()), m_thumb);
    QCOMPARE(tempEntries(), QStringList());
}

// The plug-in shut down at each step of an installation: before the files are placed it is a
// canceled download, with nothing of the item in Downloaded or in the registry; once they are
// in place it is installed, and only the host's hand-over is missed (the host lists the item
// at its next start). Either way no part file stays and the archive is gone from Temp.
void tst_InstallContent::shutdownDuringInstallation_data()
{
    QTest::addColumn<QString>("moment"); // "verifying", "staging" or "placing"
    QTest::addColumn<bool>("installed");
    // The rows follow the order of the steps. The line between canceled and installed lies between
    // the last two: once the files begin to take their final names, the installation is carried
    // through.
    QTest::newRow("before the download takes its name") << "verifying" << false;
    QTest::newRow("while the content is staged") << "staging" << false;
    QTest::newRow("while the files take their names") << "placing" << true;
}

void tst_InstallContent::shutdownDuringInstallation()
{
    QFETCH(QString, moment);
    QFETCH(bool, installed);

    // The worker stops in the rename of the moment until the manager's destruction has
    // canceled the installation and asks the worker to end.
    std::atomic<bool> reached{false};
    Hivora::SetRenameForTesting([&](const QString &from, const QString &to, QString *error) {
        // Each moment is known by the new name in the rename: Temp's stamp.zip when the download
        // is finished, the content's ".part" file when it is staged and its final name when it is
        // placed. Other renames give an empty string and pass straight through.
        const QString what = to.endsWith(QLatin1String("/stamp.zip"))        ? QStringLiteral("verifying")
                             : to.endsWith(QLatin1String("-brush.png.part")) ? QStringLiteral("staging")
                             : to.endsWith(QLatin1String("-brush.png"))      ? QStringLiteral("placing")
                                                                             : QString();
        if (what == moment) {
            reached = true;
            // The flag alone doesn't wake an idle event loop, so the test's thread is told to look
            // at its condition again.
            wakeTestLoop();
            const QDeadlineTimer deadline(10000);
            // Interruption is asked for on the worker's own thread while the manager is being
            // destroyed. The ten seconds keep a request that never comes from blocking the test
            // for good. Afterwards the rename is carried out all the same, so the code after it
            // has to notice the cancellation.
            while (!deadline.hasExpired() && !QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
        }
        QFile file(from);
        if (file.rename(to))
            return true;
        *error = file.errorString();
        return false;
    });
    HostSpies host;
    download(QStringLiteral("stamp.zip"), makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png", "th_brush.png")},
                                                   {"brush.png", m_brush},
                                                   {"th_brush.png", m_thumb}}));
    // The worker is now held in the chosen step, so the destruction below meets the installation
    // at exactly that point.
    WAIT_VERIFY(reached);
    // The checks follow without any waiting, so they count on the worker having ended by the time
    // this returns.
    DownloadManager::DestroyInstance();

    // Completion is announced once the download has its final name, so only the earliest moment
    // lacks it. In the staging row both texts appear: the download was complete, but its
    // installation was canceled.
    QCOMPARE(host.has(QStringLiteral("Download completed.")), moment != QLatin1String("verifying"));
    QCOMPARE(host.has(QStringLiteral("Download canceled.")), !installed);
    QVERIFY(host.tray.isEmpty());
    QVERIFY(!QFileInfo::exists(m_fixture.temp() + QStringLiteral("/stamp.zip")));
    QVERIFY(!QFileInfo::exists(m_fixture.temp() + QStringLiteral("/stamp.zip.part")));
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    // Loading must succeed in the canceled rows too, where the registry has no items.
    QVERIFY(registry.Load());
    QCOMPARE(registry.Items().size(), installed ? 1 : 0);
    const QStringList files = downloadedFiles();
    for (const QString &file : files)
        QVERIFY2(!file.endsWith(QLatin1String(".part")), qPrintable(file));
    // An installed item has both its files, content and thumbnail; a canceled one has none. There
    // is no outcome with just one of them.
    QCOMPARE(files.size(), installed ? 2 : 0);
    if (installed)
        QCOMPARE(readFile(registry.Items().first().Content()), m_brush);

    // The next start takes what the extraction left.
    DownloadManager::Instance()->RemoveLeftovers();
    // Instance() has made a new manager after the old one was destroyed. The clean-up goes on
    // after RemoveLeftovers() returns, so Temp is looked at only once the manager is no longer
    // busy.
    WAIT_VERIFY(!DownloadManager::Instance()->IsBusy());
    QCOMPARE(tempEntries(), QStringList());
}

// The class with Q_OBJECT is defined in this .cpp, so moc's output has to be included at the end,
// after the class is complete; without it the signal and slot tables wouldn't link.
QTEST_MAIN(tst_InstallContent)
#include "tst_installcontent.moc"
