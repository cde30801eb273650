// Crashes end to end: the host is killed (SIGKILL) while a download is being written to Temp
// and while its installation copies into Downloaded, then started again. The new start clears
// what the killed run left; the item installed before stays as it was, on disk, in the
// registry and in the tray, and the host lists nothing half-written.
#include "common/screenshots.h"
#include "common/waitfor.h"
#include "common/zipfiles.h"
#include "e2eharness.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

using e2e::Harness;
using e2e::HostResult;

namespace
{
const char First[] = "cracked_earth";
const char FirstLink[] = "/downloads/stamps/cracked_earth.zip";
const char Slow[] = "dragon_scales";
const char Big[] = "granite_slab";
// Unpacking ends with the thumbnail, the archive's last file; and a copy into the kind folder
// shows only once it is complete (as .part), so what follows the content's before both take
// their names is the thumbnail's copy. A picture this big keeps each of these going for a good
// part of a second, far longer than the test takes to react.
const int BigThumbnailPadding = 160 * 1024 * 1024;

// What the first, cleanly finished run installed.
struct Installed {
    QString content;
    QString thumbnail;
    QJsonObject entry; // its registry entry
    // Every file below the community folder but the registry, relative path to SHA-256.
    QMap<QString, QByteArray> files;
};

bool installed(const QJsonObject &entry)
{
    const QString call = entry.value(QStringLiteral("call")).toString();
    return call == QLatin1String("AddAndSelectTrayItem") ||
           (call == QLatin1String("SetStatus") && entry.value(QStringLiteral("type")).toInt() == 2);
}

QStringList errors(const HostResult &run)
{
    QStringList out;
    for (const QJsonObject &entry : run.Calls(QStringLiteral("SetStatus")))
        if (entry.value(QStringLiteral("type")).toInt() == 2)
            out << entry.value(QStringLiteral("text")).toString();
    return out;
}

QString registryPath(const Harness &harness)
{
    return harness.CommunityFolder() + QStringLiteral("/Downloaded/registry.json");
}

QString historyPath(const Harness &harness)
{
    return harness.CommunityFolder() + QStringLiteral("/transfers.json");
}

// The Transfers history's row of that save name; empty when there is none.
QJsonObject historyRow(const Harness &harness, const QString &name)
{
    QFile file(historyPath(harness));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QJsonArray rows =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("transfers")).toArray();
    for (const QJsonValue &row : rows)
        if (row.toObject().value(QStringLiteral("name")).toString() == name)
            return row.toObject();
    return QJsonObject();
}

QMap<QString, QByteArray> snapshot(const Harness &harness)
{
    QMap<QString, QByteArray> files;
    const QDir root(harness.CommunityFolder());
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The registry, and the Transfers history, which each run rewrites.
        if (path == registryPath(harness) || path == historyPath(harness))
            continue;
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        files.insert(root.relativeFilePath(path), hash.result().toHex());
    }
    return files;
}

QStringList entries(const QString &folder, const QString &pattern = QStringLiteral("*"))
{
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

QString stampsFolder(const Harness &harness)
{
    return harness.CommunityFolder() + QStringLiteral("/Downloaded/Stamps");
}

QString tempFolder(const Harness &harness)
{
    return harness.CommunityFolder() + QStringLiteral("/Temp");
}

// The registry's items; parsed is false when the file does not hold a JSON object.
QJsonArray registryItems(const Harness &harness, bool *parsed)
{
    QFile file(registryPath(harness));
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
    *parsed = document.isObject();
    return document.object().value(QStringLiteral("items")).toArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray png(int size, int shade)
{
    QImage image(size, size, QImage::Format_Grayscale8);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            image.scanLine(y)[x] = uchar((x * y + shade) & 0xff);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
} // namespace

class tst_E2eCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedDuringTransfer();
    void killedDuringInstallation_data();
    void killedDuringInstallation();

private:
    // Starts the site on the content with one auto-clicked link.
    bool StartSite(Harness &harness, const QString &link);
    void InstallFirst(Harness &harness, Installed *first);
    // Starts the host and kills it from inside the watcher's signal the moment killNow()
    // holds; false when the host got past that moment or ended by itself.
    bool RunUntilKilled(Harness &harness, const QStringList &watched, const std::function<bool()> &killNow,
                        HostResult *killed);
    // A start that only starts and quits: what the killed run left must be gone, the first
    // item as it was.
    // keptPart: the part file of a transfer the kill interrupted, which stays for its resume.
    void VerifyRestart(Harness &harness, const Installed &first, const QString &keptPart = QString());

    QTemporaryDir m_content;
    qint64 m_slowSize = 0;
    QByteArray m_slowSha256; // hex
    qint64 m_bigArchiveSize = 0;
};

void tst_E2eCrash::initTestCase()
{
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
    QVERIFY(m_content.isValid());

    // The build's content, and one stamp whose installation takes a while.
    const QDir generated(Harness::BuildDirectory() + QStringLiteral("/site-content"));
    QFile catalogFile(generated.filePath(QStringLiteral("catalog.json")));
    QVERIFY(catalogFile.open(QIODevice::ReadOnly));
    QJsonObject catalog = QJsonDocument::fromJson(catalogFile.readAll()).object();
    QJsonArray items;
    const QJsonArray catalogItems = catalog.value(QStringLiteral("items")).toArray();
    for (const QJsonValue value : catalogItems) {
        QJsonObject item = value.toObject();
        for (const char *key : {"archive", "preview", "thumbnail"})
            item.insert(QLatin1String(key), generated.filePath(item.value(QLatin1String(key)).toString()));
        if (item.value(QStringLiteral("slug")).toString() == QLatin1String(Slow)) {
            QFile archive(item.value(QStringLiteral("archive")).toString());
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (archive.open(QIODevice::ReadOnly) && hash.addData(&archive)) {
                m_slowSize = archive.size();
                m_slowSha256 = hash.result().toHex();
            }
        }
        items.append(item);
    }
    QVERIFY(m_slowSize > 0);

    const QString big = QLatin1String(Big);
    const QString name = big + QStringLiteral(".png");
    const QString thumbnail = QStringLiteral("th_") + name;
    const QByteArray content = png(256, 7);
    // Bytes after the picture's end are never read by a decoder. Zeros with a byte of noise
    // every 400 deflate about 100:1, well inside the ratio extraction accepts.
    QByteArray padding(BigThumbnailPadding, '\0');
    quint32 seed = 91;
    for (int i = 0; i < padding.size(); i += 400) {
        seed = seed * 1664525u + 1013904223u;
        padding[i] = char((seed >> 24) | 1);
    }
    const QByteArray thumbnailBytes = png(64, 91) + padding;
    const QByteArray metadata = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n"
                                               "  <type>stamp</type>\n  <name>%1</name>\n  <thumbnail>%2</thumbnail>\n"
                                               "  <title>Granite Slab</title>\n  <author>e2e</author>\n</metadata>\n")
                                    .arg(name, thumbnail)
                                    .toUtf8();
    const QDir folder(m_content.path());
    const QString archive = folder.filePath(big + QStringLiteral(".zip"));
    const QByteArray zip = ZipFiles::write(
        {{QStringLiteral("metadata.xml"), metadata, {}}, {name, content, {}}, {thumbnail, thumbnailBytes, {}}});
    QVERIFY(!zip.isEmpty());
    QVERIFY(writeFile(archive, zip));
    m_bigArchiveSize = QFileInfo(archive).size();
    QVERIFY(writeFile(folder.filePath(QStringLiteral("preview.png")), png(256, 3)));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("thumb.png")), png(64, 91)));
    items.append(QJsonObject{{QStringLiteral("archive"), archive},
                             {QStringLiteral("author"), QStringLiteral("e2e")},
                             {QStringLiteral("description"), QStringLiteral("A stamp with a very large thumbnail.")},
                             {QStringLiteral("file"), name},
                             {QStringLiteral("kind"), QStringLiteral("stamp")},
                             {QStringLiteral("preview"), folder.filePath(QStringLiteral("preview.png"))},
                             {QStringLiteral("slug"), big},
                             {QStringLiteral("thumbnail"), folder.filePath(QStringLiteral("thumb.png"))},
                             {QStringLiteral("title"), QStringLiteral("Granite Slab")}});
    catalog.insert(QStringLiteral("items"), items);
    QVERIFY(writeFile(folder.filePath(QStringLiteral("catalog.json")), QJsonDocument(catalog).toJson()));
    // The splash picture the site serves comes from its content folder.
    QVERIFY(folder.mkpath(QStringLiteral("splash")));
    QVERIFY(QFile::copy(generated.filePath(QStringLiteral("splash/splashScreen.png")),
                        folder.filePath(QStringLiteral("splash/splashScreen.png"))));
}

bool tst_E2eCrash::StartSite(Harness &harness, const QString &link)
{
    return harness.StartSite({QStringLiteral("--content"), m_content.path(), QStringLiteral("--autoclick"), link});
}

void tst_E2eCrash::InstallFirst(Harness &harness, Installed *first)
{
    QVERIFY2(StartSite(harness, QLatin1String(FirstLink)), qPrintable(harness.Site().LastError()));
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community")}));
    if (!harness.WaitForLog(installed, 60000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QCOMPARE(errors(run), QStringList());
    const QList<QJsonObject> tray = run.Calls(QStringLiteral("AddAndSelectTrayItem"));
    QCOMPARE(tray.size(), 1);
    first->content = tray.first().value(QStringLiteral("path")).toString();
    first->thumbnail = tray.first().value(QStringLiteral("thumbnail")).toString();
    QCOMPARE(QFileInfo(first->content).absolutePath(), stampsFolder(harness));
    QVERIFY(QFileInfo(first->content).size() > 0);
    QVERIFY(QFileInfo(first->thumbnail).size() > 0);

    bool parsed = false;
    const QJsonArray items = registryItems(harness, &parsed);
    QVERIFY(parsed);
    QCOMPARE(items.size(), 1);
    first->entry = items.first().toObject();
    QCOMPARE(first->entry.value(QStringLiteral("files")).toArray(),
             QJsonArray::fromStringList({first->content, first->thumbnail}));
    first->files = snapshot(harness);
    const QDir root(harness.CommunityFolder());
    QVERIFY(first->files.contains(root.relativeFilePath(first->content)));
    QVERIFY(first->files.contains(root.relativeFilePath(first->thumbnail)));
}

bool tst_E2eCrash::RunUntilKilled(Harness &harness, const QStringList &watched, const std::function<bool()> &killNow,
                                  HostResult *killed)
{
    QFileSystemWatcher watcher;
    bool started = false;
    bool done = false;
    // Folders that do not exist yet are watched once they do; a file, once it is there.
    const auto react = [&]() {
        if (done)
            return;
        for (const QString &path : watched)
            if (QFileInfo::exists(path) && !watcher.files().contains(path) && !watcher.directories().contains(path))
                watcher.addPath(path);
        if (started && killNow()) {
            *killed = harness.KillHost();
            done = true;
        }
    };
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, react);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, react);
    react();
    if (!harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community")}))
        return false;
    started = true;
    react();
    // An installation that got through, or failed, means the moment was missed.
    const auto tooLate = [&]() {
        const QList<QJsonObject> log = harness.ReadLog();
        return std::any_of(log.cbegin(), log.cend(), installed);
    };
    waitFor([&]() { return done || !harness.IsHostRunning() || tooLate(); }, 90000);
    if (!done)
        *killed = harness.StopHost();
    return done;
}

void tst_E2eCrash::VerifyRestart(Harness &harness, const Installed &first, const QString &keptPart)
{
    const qint64 partSize = keptPart.isEmpty() ? 0 : QFileInfo(keptPart).size();
    const HostResult run = harness.RunHost({QStringLiteral("--quit-after"), QStringLiteral("0")});
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QCOMPARE(errors(run), QStringList());

    const QStringList kept = keptPart.isEmpty() ? QStringList() : QStringList{QFileInfo(keptPart).fileName()};
    QCOMPARE(entries(tempFolder(harness)), kept);
    if (!keptPart.isEmpty()) {
        // Listed as paused, its validators kept for asking for the rest by Range.
        QCOMPARE(QFileInfo(keptPart).size(), partSize);
        const QJsonObject paused = historyRow(harness, QFileInfo(keptPart).completeBaseName());
        QCOMPARE(paused.value(QStringLiteral("state")).toString(), QStringLiteral("paused"));
        QVERIFY(paused.value(QStringLiteral("acceptsRanges")).toBool());
        QVERIFY(!paused.value(QStringLiteral("etag")).toString().isEmpty() ||
                !paused.value(QStringLiteral("lastModified")).toString().isEmpty());
    }
    // The first item's row, whose host was asked to quit as it installed, stays done.
    QCOMPARE(
        historyRow(harness, QLatin1String(First) + QStringLiteral(".zip")).value(QStringLiteral("state")).toString(),
        QStringLiteral("done"));
    // Nothing the killed run left, under any name, and each file of the first item as it was.
    QMap<QString, QByteArray> files = snapshot(harness);
    if (!keptPart.isEmpty())
        files.remove(QDir(harness.CommunityFolder()).relativeFilePath(keptPart));
    QVERIFY2(files.keys() == first.files.keys(), qPrintable(QStringList(files.keys()).join(QStringLiteral(", "))));
    for (auto it = first.files.cbegin(); it != first.files.cend(); ++it)
        QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));
    bool parsed = false;
    const QJsonArray items = registryItems(harness, &parsed);
    QVERIFY(parsed);
    QCOMPARE(items, QJsonArray{first.entry});

    // The host lists the first item, and nothing else.
    const QList<QJsonObject> shown = run.HostEvents(QStringLiteral("MainWindowShown"));
    QCOMPARE(shown.size(), 1);
    const QJsonArray tray = shown.first().value(QStringLiteral("tray")).toArray();
    QCOMPARE(tray.size(), 1);
    QCOMPARE(tray.first().toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("Stamp"));
    QCOMPARE(tray.first().toObject().value(QStringLiteral("path")).toString(), first.content);
    QCOMPARE(shown.first().value(QStringLiteral("meshes")).toArray(), QJsonArray());
}

void tst_E2eCrash::killedDuringTransfer()
{
    Harness harness;
    Installed first;
    InstallFirst(harness, &first);
    if (QTest::currentTestFailed())
        return;

    // 16 KB a second: the download is nowhere near its end when the first bytes are on disk.
    const QString slow = QLatin1String(Slow);
    QVERIFY2(StartSite(harness, QStringLiteral("/downloads/slow/") + slow + QStringLiteral(".zip?rate=16384")),
             qPrintable(harness.Site().LastError()));
    const QString part = tempFolder(harness) + QLatin1Char('/') + slow + QStringLiteral(".zip.part");
    HostResult killed;
    const bool wasKilled = RunUntilKilled(
        harness, {harness.CommunityFolder(), tempFolder(harness), part}, [&]() { return QFileInfo(part).size() > 0; },
        &killed);
    QVERIFY2(wasKilled, killed.Describe().constData());
    QVERIFY(killed.crashed);

    // What the kill left: the partial download, and the first item untouched.
    QVERIFY(QFileInfo(part).size() > 0);
    QVERIFY(QFileInfo(part).size() < m_slowSize);
    QVERIFY(!QFileInfo::exists(tempFolder(harness) + QLatin1Char('/') + slow + QStringLiteral(".zip")));
    QCOMPARE(killed.Calls(QStringLiteral("AddAndSelectTrayItem")).size(), 0);
    const QMap<QString, QByteArray> files = snapshot(harness);
    for (auto it = first.files.cbegin(); it != first.files.cend(); ++it)
        QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));

    // The interrupted download comes back paused, its part file kept.
    VerifyRestart(harness, first, part);
    if (QTest::currentTestFailed())
        return;

    // Resumed from the Transfers window at the start after that: the rest asked for by Range,
    // and the whole archive installed.
    const QString window = QStringLiteral("Transfers");
    const QString screenshot = harness.Root() + QStringLiteral("/transfers.png");
    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--after"),
                               QStringLiteral("0"), QStringLiteral("open:") + window,
                               QStringLiteral("select:") + window + QLatin1Char('/') + slow + QStringLiteral(".zip"),
                               QStringLiteral("click:") + window + QStringLiteral("/Resume"),
                               QStringLiteral("--after-tray-item"), QStringLiteral("1"),
                               QStringLiteral("grab:") + window + QLatin1Char('=') + screenshot}));
    const auto grabbed = [](const QJsonObject &entry) {
        return entry.value(QStringLiteral("call")).toString() == QLatin1String("Host") &&
               entry.value(QStringLiteral("event")).toString() == QLatin1String("Grab");
    };
    if (!harness.WaitForLog(grabbed, 60000))
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult resumed = harness.StopHost();
    QVERIFY2(resumed.CleanExit(), resumed.Describe().constData());
    QCOMPARE(errors(resumed), QStringList());
    const int selected = resumed.IndexOf(QStringLiteral("Host"), QStringLiteral("Select"));
    QVERIFY2(selected >= 0 && resumed.log.at(selected).value(QStringLiteral("found")).toBool(),
             resumed.Describe().constData());
    // The site logs an answer once it has sent all of it, which may be after the host has it.
    // (A WebEngine window's own request of the killed run, canceled, is there too.)
    const QString address = QStringLiteral("/downloads/slow/") + slow + QStringLiteral(".zip");
    const auto resumedByRange = [&]() {
        const QList<e2e::SiteRequest> asked = harness.Site().Requests(address);
        return std::any_of(asked.cbegin(), asked.cend(), [](const e2e::SiteRequest &r) { return r.status == 206; });
    };
    QVERIFY2(waitFor(resumedByRange), qPrintable(harness.Site().LogLines().join(QLatin1Char('\n'))));
    const QList<QJsonObject> tray = resumed.Calls(QStringLiteral("AddAndSelectTrayItem"));
    QCOMPARE(tray.size(), 1);
    QVERIFY(tray.first()
                .value(QStringLiteral("path"))
                .toString()
                .endsWith(QLatin1Char('-') + slow + QStringLiteral(".png")));
    bool parsed = false;
    const QJsonArray items = registryItems(harness, &parsed);
    QVERIFY(parsed);
    QCOMPARE(items.size(), 2);
    const auto withDigest = [&](const QJsonValue &item) {
        return item.toObject().value(QStringLiteral("sha256")).toString().toLatin1() == m_slowSha256;
    };
    QVERIFY2(std::any_of(items.cbegin(), items.cend(), withDigest), QJsonDocument(items).toJson().constData());
    QVERIFY(!QFileInfo::exists(part));
    QCOMPARE(historyRow(harness, slow + QStringLiteral(".zip")).value(QStringLiteral("state")).toString(),
             QStringLiteral("done"));
    QCOMPARE(resumed.log.at(resumed.IndexOf(QStringLiteral("Host"), QStringLiteral("Grab")))
                 .value(QStringLiteral("rows"))
                 .toInt(),
             2);
    QVERIFY(!QImage(screenshot).isNull());
    keepScreenshotFile(screenshot, QStringLiteral("e2e-transfers.png"));
}

void tst_E2eCrash::killedDuringInstallation_data()
{
    QTest::addColumn<QString>("folder");  // below the community folder, watched
    QTest::addColumn<QString>("trigger"); // a name that appears in it: the moment of the kill
    // The archive is complete and verified; its files are being unpacked in a folder of their own.
    // (The files then move into Downloaded by renames under temporary names, far too quick to
    // be caught from outside; what a kill between them leaves, the restart's clean-up of
    // unlisted part files takes, as tst_downloadresume shows.)
    QTest::newRow("unpacking") << "Temp" << QString::fromLatin1(Big) + QStringLiteral(".part-*");
}

void tst_E2eCrash::killedDuringInstallation()
{
    QFETCH(QString, folder);
    QFETCH(QString, trigger);

    Harness harness;
    Installed first;
    InstallFirst(harness, &first);
    if (QTest::currentTestFailed())
        return;

    const QString big = QLatin1String(Big);
    QVERIFY2(StartSite(harness, QStringLiteral("/downloads/stamps/") + big + QStringLiteral(".zip")),
             qPrintable(harness.Site().LastError()));
    const QString watched = harness.CommunityFolder() + QLatin1Char('/') + folder;
    HostResult killed;
    const bool wasKilled = RunUntilKilled(
        harness, {watched}, [&]() { return !entries(watched, trigger).isEmpty(); }, &killed);
    QVERIFY2(wasKilled, killed.Describe().constData());
    QVERIFY(killed.crashed);

    // The state the kill left: nothing of the item has its name in Downloaded yet, and the
    // registry does not know it.
    const QString temp = tempFolder(harness);
    const QString stamps = stampsFolder(harness);
    QCOMPARE(entries(stamps, QStringLiteral("*.part")), QStringList());
    QCOMPARE(QFileInfo(temp + QLatin1Char('/') + big + QStringLiteral(".zip")).size(), m_bigArchiveSize);
    QCOMPARE(entries(temp, big + QStringLiteral(".part-*")).size(), 1);
    QCOMPARE(entries(stamps, QLatin1Char('*') + big + QStringLiteral(".png")), QStringList());
    QCOMPARE(entries(stamps + QStringLiteral("/thumbnails"), QStringLiteral("*th_") + big + QStringLiteral(".png")),
             QStringList());
    QCOMPARE(killed.Calls(QStringLiteral("AddAndSelectTrayItem")).size(), 0);
    bool parsed = false;
    QCOMPARE(registryItems(harness, &parsed), QJsonArray{first.entry});
    QVERIFY(parsed);

    VerifyRestart(harness, first);
}

QTEST_MAIN(tst_E2eCrash)
#include "tst_e2e_crash.moc"
