// What the plug-in knows of what it installed: the registry in the Downloaded folder, no
// second copy of the same archive, updates that replace the old item, and uninstalling.
#include "downloadfixture.h"

#include "transfer/contentregistry.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

using namespace Hivora;

namespace
{

// Counts the warnings that start with one of the prefixes (and keeps them out of the log);
// any other message goes on to the test's own handler.
class WarningCounter
{
public:
    // The pointer is set before the handler goes in, because handle() follows s_current from the
    // first message on. One counter may live at a time: a second would take over s_current, and
    // its destructor would leave null there.
    explicit WarningCounter(const QStringList &prefixes) : m_prefixes(prefixes)
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&WarningCounter::handle);
    }
    ~WarningCounter()
    {
        // The earlier handler comes back before s_current is cleared. The other way round, a
        // message in between would reach handle() with a null pointer.
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    // Counts are kept under the prefix itself, so the argument has to be one of the strings given
    // to the constructor. A prefix that no warning matched gives 0.
    int count(const QString &prefix) const { return m_counts.value(prefix); }

private:
    // Static, since qInstallMessageHandler() takes a plain function pointer and passes no object
    // along. Only warnings are matched. The first prefix that fits takes the message, so a warning
    // is counted once even if two prefixes fit it.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg) {
            for (const QString &prefix : qAsConst(s_current->m_prefixes)) {
                if (message.startsWith(prefix)) {
                    ++s_current->m_counts[prefix];
                    return;
                }
            }
        }
        s_current->m_previous(type, context, message);
    }

    static WarningCounter *s_current;
    const QStringList m_prefixes;
    QHash<QString, int> m_counts;
    // The handler that was active before, QtTest's own while a test runs. What is not counted goes
    // there, so an unexpected warning still shows up in the test log.
    QtMessageHandler m_previous = nullptr;
};

WarningCounter *WarningCounter::s_current = nullptr;

const QString Ignoring = QStringLiteral("ContentRegistry: ignoring");
const QString NotRemoving = QStringLiteral("ContentRegistry: not removing");
const QString Damaged = QStringLiteral("ContentRegistry: damaged");

// An entry in the first registry format, with a single "source". The digest is 64 times 'c': it
// has the length of a SHA-256 in hex, and none of the archives built here is expected to have it.
// Tests that need the second format remove "source" and insert a "sources" list.
QJsonObject entry(const QString &source, const QString &kind, const QStringList &files,
                  const QString &name = QStringLiteral("item"))
{
    return QJsonObject{{"source", source},
                       {"kind", kind},
                       {"name", name},
                       {"files", QJsonArray::fromStringList(files)},
                       {"sha256", QString(64, QLatin1Char('c'))},
                       {"installedAt", "2026-03-01T09:30:00Z"}};
}

// Writes the version 1 header, which goes with the "source" field that entry() makes. Version 2
// texts are put together where they are needed.
QByteArray registryText(const QJsonArray &items)
{
    return QJsonDocument(QJsonObject{{"version", 1}, {"items", items}}).toJson();
}

// The community site's address in the settings; an empty host leaves the default.
void useCommunity(const QString &host, const QString &scheme = QString(), int port = 0)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    // All three keys go first, so a value set by an earlier row cannot mix with this one. That is
    // also how cleanup() gets back to the defaults: with no host, no scheme and port 0, nothing is
    // written after the removal.
    for (const char *key : {"CommunityHost", "CommunityScheme", "CommunityPort"})
        settings.remove(QLatin1String(key));
    if (!host.isEmpty())
        settings.setValue(QStringLiteral("CommunityHost"), host);
    if (!scheme.isEmpty())
        settings.setValue(QStringLiteral("CommunityScheme"), scheme);
    if (port)
        settings.setValue(QStringLiteral("CommunityPort"), port);
}

// Reads the file without ContentRegistry, so a test sees what is on disk and not what Load() makes
// of it. A missing file, broken JSON or a top-level array all give an empty object, on which later
// lookups find nothing.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// What a row plants below the Downloaded folder before the registry is read.
enum class Plant { Nothing, KindFolderLink, ThumbnailFolderLink, FileLink };

} // namespace

// Lets QTest::addColumn() and QFETCH carry a Plant. The macro specializes a Qt template, so it has
// to stand at global scope, after the enum and before its first use as a column.
Q_DECLARE_METATYPE(Plant)

class tst_ContentLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // QtTest runs the slots in this order and fills the rows of a test from the slot of the same
    // name ending in _data. init() gives each test and each row a folder of its own, so none
    // builds on what another installed.
    void installRegisters();
    void sameArchiveAgain();
    void changedArchiveIsAnUpdate();
    void sameNameFromTwoSources();
    void addressesOfOneArchive_data();
    void addressesOfOneArchive();
    void versionOneRegistry_data();
    void versionOneRegistry();
    void uninstall();
    void damagedRegistry_data();
    void damagedRegistry();
    void filesDeletedBehindItsBack();
    void indexFollowsChanges();
    void hostileEntries_data();
    void hostileEntries();
    void bounds_data();
    void bounds();
    void unknownContent();

private:
    // A stamp archive in the layout the plug-in installs: metadata naming the image and its
    // thumbnail, then both files. The thumbnail takes in the first 16 bytes of the image, which
    // for m_first are its 11 byte heading and five '1', so archives with different images differ
    // in their thumbnails too.
    QByteArray stampZip(const QByteArray &image, const QString &name = QStringLiteral("brush.png")) const
    {
        return makeZip({{"metadata.xml", metadataXml("Stamp", name, "th_" + name)},
                        {name, image},
                        {"th_" + name, QByteArray("\x89PNG thumb ") + image.left(16)}});
    }
    // Serves the archive under the name and downloads it; the host's hand-over is in host.
    void download(const QString &name, const QByteArray &body, HostSpies &host, const std::string &etag = {})
    {
        Served file;
        file.body = body;
        file.etag = etag;
        // The same date for every archive served here, so Last-Modified does not tell a changed
        // archive from the old one. The body does, and the ETag where a test gives one.
        file.lastModified = "Wed, 23 Dec 2026 10:00:00 GMT";
        m_fixture.serve(name, file);
        // HostSpies::ended() looks through all the messages since the spies were made, so an
        // earlier "Download completed." would satisfy it at once. Waiting for more messages than
        // there were before makes a second download in the same test really wait for its own end.
        const int before = host.status.size();
        DownloadManager::Instance()->Download(m_fixture.url(name));
        WAIT_VERIFY(host.status.size() > before && host.ended());
    }
    // Reads the registry anew from disk, so a test checks what was saved. The result of Load() is
    // not looked at; callers judge by Items(). Find() gives pointers into the registry's own list,
    // so a caller that uses them keeps the returned object.
    ContentRegistry registry() const
    {
        ContentRegistry registry(m_fixture.downloaded() + QStringLiteral("/registry.json"));
        registry.Load();
        return registry;
    }
    // Every file below the Downloaded folder, in subfolders too, except the registry itself.
    // QDirIterator promises no order, hence the sort. A leftover from an update or an uninstall
    // shows up here as an extra path.
    QStringList contentFiles() const
    {
        QStringList files;
        QDirIterator it(m_fixture.downloaded(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.removeAll(m_fixture.downloaded() + QStringLiteral("/registry.json"));
        files.sort();
        return files;
    }

    DownloadFixture m_fixture;
    // Two images that differ from their heading on, 3011 and 3012 bytes long. They stand for two
    // versions of one item, or for two different items, depending on the test. Only the start
    // looks like a PNG.
    const QByteArray m_first = QByteArray("\x89PNG first ") + QByteArray(3000, '1');
    const QByteArray m_second = QByteArray("\x89PNG second ") + QByteArray(3000, '2');
};

void tst_ContentLibrary::initTestCase()
{
    // Runs once for the whole class. The server started here stays up through all the tests;
    // between them, init() only clears what it serves.
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_fixture.start());
}

void tst_ContentLibrary::init()
{
    m_fixture.reset();
}

void tst_ContentLibrary::cleanup()
{
    // QtTest calls this after a failed test too. The download manager and its settings therefore
    // do not live on into the next test, and neither does a community address that a row has set.
    m_fixture.release();
    useCommunity(QString());
}

// One download from start to end, with the resulting file then checked as plain JSON. This pins
// the format on disk, which a check through ContentRegistry would not: there, a mistake made alike
// in writing and reading would cancel out.
void tst_ContentLibrary::installRegisters()
{
    HostSpies host;
    const QByteArray archive = stampZip(m_first);
    // The quotes belong to the value of an ETag header, and the registry has to keep them, as the
    // check of "etag" below shows.
    download(QStringLiteral("brush.zip"), archive, host, "\"v1\"");
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);

    // Readable by people, and every field filled in.
    QFile file(m_fixture.downloaded() + QStringLiteral("/registry.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    // Installations write the second format, which holds a list "sources" in place of the single
    // "source". That is why the old field must be absent further down.
    QCOMPARE(root.value("version").toInt(), 2);
    const QJsonArray items = root.value("items").toArray();
    QCOMPARE(items.size(), 1);
    const QJsonObject item = items.first().toObject();
    // Not on the community host: the address as it is.
    QCOMPARE(item.value("sources").toVariant().toStringList(), QStringList{m_fixture.url("brush.zip").toString()});
    QVERIFY(!item.contains("source"));
    QCOMPARE(item.value("kind").toString(), QStringLiteral("Stamp"));
    QCOMPARE(item.value("name").toString(), QStringLiteral("brush.png"));
    // Arguments 1 and 2 of itemAdded are the paths of the content and its thumbnail. The registry
    // has to list the same two files in the same order, content first, since Content() and the
    // removal signal refer to the content.
    const QStringList files{host.tray.at(0).at(1).toString(), host.tray.at(0).at(2).toString()};
    QCOMPARE(item.value("files").toVariant().toStringList(), files);
    // JSON numbers arrive as doubles. A size is exact in one up to 2^53, so the conversion back to
    // an integer loses nothing here.
    QCOMPARE(qint64(item.value("size").toDouble()), qint64(archive.size()));
    QCOMPARE(item.value("sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(item.value("etag").toString(), QStringLiteral("\"v1\""));
    QCOMPARE(item.value("lastModified").toString(), QStringLiteral("Wed, 23 Dec 2026 10:00:00 GMT"));
    const QDateTime installedAt = QDateTime::fromString(item.value("installedAt").toString(), Qt::ISODate);
    QVERIFY(installedAt.isValid());
    // A time without the UTC mark would parse as local time and still look valid. The check of the
    // time spec catches that on a machine whose zone is UTC, where the comparison below would not.
    QCOMPARE(installedAt.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(installedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
}

void tst_ContentLibrary::sameArchiveAgain()
{
    HostSpies host;
    QSignalSpy selected(kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemSelected);
    // One archive, byte for byte: a zip made again a second later holds other times.
    const QByteArray archive = stampZip(m_first);
    download(QStringLiteral("brush.zip"), archive, host);
    const QStringList files = contentFiles();
    // The first installation may have selected its item as well. Cleared here, the spy shows only
    // what the second download brings about.
    selected.clear();
    download(QStringLiteral("brush.zip"), archive, host);

    // The second transfer runs to its end before the archive is recognized: "Download completed."
    // comes twice, and only then the message about the installed item. Its status code, checked
    // next, is 0 and not the 2 that HostSpies takes for an error.
    QCOMPARE(host.texts(), (QStringList{"Download completed.", "Download completed.", "Already installed: brush.png"}));
    QCOMPARE(host.status.last().at(0).toInt(), 0);
    QCOMPARE(contentFiles(), files);
    QCOMPARE(registry().Items().size(), 1);
    // The host is handed the item it has, and selects it again.
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().at(0).toString(), host.tray.at(0).at(1).toString());
    // The second archive was not needed, and nothing of it may stay behind in the Temp folder.
    QCOMPARE(QDir(m_fixture.temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_ContentLibrary::changedArchiveIsAnUpdate()
{
    HostSpies host;
    QSignalSpy removed(kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemRemoved);
    download(QStringLiteral("brush.zip"), stampZip(m_first), host, "\"v1\"");
    // A copy of the paths, taken before the second download. Afterwards the registry on disk
    // describes only the new item, so the old files could no longer be looked up there.
    const QStringList old = registry().Items().first().files;
    download(QStringLiteral("brush.zip"), stampZip(m_second), host, "\"v2\"");

    QCOMPARE(host.texts(), (QStringList{"Download completed.", "Download completed."}));
    QCOMPARE(host.tray.size(), 2);
    const QString content = host.tray.at(1).at(1).toString();
    // The host was handed a path whose file holds the new image. Together with the checks below
    // this shows that the new content got a path of its own and was not written over the old file.
    QCOMPARE(readFile(content), m_second);
    // The old item went once the new one was in; the host heard of it where it can.
    QCOMPARE(contentFiles(), (QStringList{content, host.tray.at(1).at(2).toString()}));
    for (const QString &file : old)
        QVERIFY(!QFileInfo::exists(file) || file == content);
    QVERIFY(old.first() != content);
    // One signal for the item, not one for each of its files: the content's path stands for the
    // item, and the thumbnail goes without a message.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(0).toString(), old.first());
    const ContentRegistry after = registry();
    QCOMPARE(after.Items().size(), 1);
    QCOMPARE(after.Items().first().etag, QStringLiteral("\"v2\""));
    QCOMPARE(after.Items().first().Content(), content);
}

// Both archives hold an image called brush.png, and only the address and the bytes differ. They
// have to end up as two items under two paths, even when both are installed within the same
// second. The slash in the names is no obstacle, as the server's pattern takes everything after
// /files/ as the name.
void tst_ContentLibrary::sameNameFromTwoSources()
{
    HostSpies host;
    download(QStringLiteral("a/brush.zip"), stampZip(m_first), host);
    download(QStringLiteral("b/brush.zip"), stampZip(m_second), host);
    QCOMPARE(host.tray.size(), 2);
    const QString a = host.tray.at(0).at(1).toString();
    const QString b = host.tray.at(1).at(1).toString();
    QVERIFY(a != b);
    QCOMPARE(readFile(a), m_first);
    QCOMPARE(readFile(b), m_second);
    QCOMPARE(registry().Items().size(), 2);
}

void tst_ContentLibrary::addressesOfOneArchive_data()
{
    QTest::addColumn<QStringList>("steps"); // "name|n": archive n (1 or 2) downloaded from the name
    QTest::addColumn<bool>("community");    // the test server is the community site
    QTest::addColumn<QStringList>("sources");
    // Which archive the one remaining item holds, counted from 1 like the number in the steps.
    // "sources" gives its addresses in the order they must be listed, and "last" the final status
    // text.
    QTest::addColumn<int>("content");
    QTest::addColumn<QString>("last");

    const QString already = QStringLiteral("Already installed: brush.png");
    const QString completed = QStringLiteral("Download completed.");
    QTest::newRow("the same archive from two addresses")
        << QStringList{"a.zip|1", "b.zip|1"} << false << QStringList{"a.zip", "b.zip"} << 1 << already;
    QTest::newRow("again from either address adds nothing") << QStringList{"a.zip|1", "b.zip|1", "b.zip|1", "a.zip|1"}
                                                            << false << QStringList{"a.zip", "b.zip"} << 1 << already;
    // The query is part of the address, so it stays in what is kept: "a.zip?from=list" is expected
    // as "/files/a.zip?from=list", without scheme, host and port.
    QTest::newRow("on the community host, as path and query")
        << QStringList{"a.zip?from=list|1", "b.zip|1"} << true << QStringList{"a.zip?from=list", "b.zip"} << 1
        << already;
    // After two steps there is one item with the addresses a and b. The third step brings archive
    // 2, which is not installed yet, so it is an installation and ends with "Download completed."
    // The item then holds archive 2 and still both addresses, though only a was asked again.
    QTest::newRow("an update keeps the item's other addresses")
        << QStringList{"a.zip|1", "b.zip|1", "a.zip|2"} << false << QStringList{"a.zip", "b.zip"} << 2 << completed;
    // The address's old item makes way for the one it now gives, which takes its addresses.
    QTest::newRow("an address that now gives another installed archive")
        << QStringList{"a.zip|1", "b.zip|2", "a.zip|2"} << true << QStringList{"b.zip", "a.zip"} << 2 << already;
}

// An item is its archive: from whatever address, the same archive is one item that keeps
// every address, the first shown; only what an address gave before is replaced.
void tst_ContentLibrary::addressesOfOneArchive()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, community);
    QFETCH(QStringList, sources);
    QFETCH(int, content);
    QFETCH(QString, last);
    // Set before the first download, so the addresses are already taken for the community's when
    // they are registered. Without this, the same server is a foreign site and its addresses are
    // kept whole.
    if (community)
        useCommunity(m_fixture.server().host(), QStringLiteral("http"), m_fixture.server().port());
    const QByteArray images[] = {m_first, m_second};
    HostSpies host;
    for (const QString &step : steps) {
        const QString name = step.section(QLatin1Char('|'), 0, 0);
        const QByteArray archive = stampZip(images[step.section(QLatin1Char('|'), 1).toInt() - 1]);
        Served file;
        file.body = archive;
        // The ETag is worked out from the bytes. Two addresses serving the same bytes send the
        // same one, and an address whose archive changes sends another.
        file.etag = "\"" + std::to_string(qHash(archive)) + "\"";
        // The server looks a file up by the path alone, so the query is cut off here but stays in
        // the address that is downloaded. This difference is why the steps are written out and do
        // not go through download().
        m_fixture.serve(name.section(QLatin1Char('?'), 0, 0), file);
        const int before = host.status.size();
        DownloadManager::Instance()->Download(m_fixture.url(name));
        WAIT_VERIFY(host.status.size() > before && host.ended());
    }
    QCOMPARE(host.texts().last(), last);
    QCOMPARE(host.status.last().at(0).toInt(), 0);

    QStringList kept;
    for (const QString &name : qAsConst(sources))
        kept << (community ? QStringLiteral("/files/") + name : m_fixture.url(name).toString());
    // Kept in a const object for the checks below: Find() returns a pointer into this very list,
    // and comparing it with the address of the first item only makes sense while the list stays as
    // it is.
    const ContentRegistry library = registry();
    QCOMPARE(library.Items().size(), 1);
    const InstalledItem item = library.Items().first();
    QCOMPARE(item.sources, kept);
    // As strings: Qt 6's QVariant tells a list of variants from a list of strings.
    QCOMPARE(readJson(library.Path())
                 .value("items")
                 .toArray()
                 .first()
                 .toObject()
                 .value("sources")
                 .toVariant()
                 .toStringList(),
             kept);
    for (const QString &name : qAsConst(sources))
        QCOMPARE(library.Find(m_fixture.url(name).toString()), &library.Items().first());
    // Nothing of another archive is left on disk.
    QCOMPARE(readFile(item.Content()), images[content - 1]);
    // The item lists its content first, while contentFiles() is sorted by path. Sorting a copy
    // makes the two comparable without touching the item.
    QStringList files = item.files;
    files.sort();
    QCOMPARE(contentFiles(), files);
    QCOMPARE(QDir(m_fixture.temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_ContentLibrary::versionOneRegistry_data()
{
    // Port 0 leaves the port out of the settings, as useCommunity() writes only a port other than
    // 0.
    QTest::addColumn<QString>("community"); // host:port, with the scheme http
    QTest::addColumn<QString>("source");    // as version 1 wrote it
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("asked"); // where the update check asks for it now

    QTest::newRow("the community at another port") << "127.0.0.1:4711"
                                                   << "http://127.0.0.1:5123/files/a.zip?id=7#top"
                                                   << "/files/a.zip?id=7"
                                                   << "http://127.0.0.1:4711/files/a.zip?id=7";
    QTest::newRow("another scheme, the host in upper case") << "community.example:0"
                                                            << "HTTPS://Community.Example/hivora/stamps/download/a.zip"
                                                            << "/hivora/stamps/download/a.zip"
                                                            << "http://community.example/hivora/stamps/download/a.zip";
    QTest::newRow("a user name is not kept") << "community.example:0"
                                             << "http://someone@community.example:8080/a%20b.zip"
                                             << "/a%20b.zip"
                                             << "http://community.example/a%20b.zip";
    // Kept relative, it would lose its own host.
    QTest::newRow("a sub-domain stays absolute") << "community.example:0"
                                                 << "https://cdn.community.example/a.zip"
                                                 << "https://cdn.community.example/a.zip"
                                                 << "https://cdn.community.example/a.zip";
    // The community's name appears here in the path only. The host is example.org, so the address
    // is left as it is.
    QTest::newRow("elsewhere stays absolute") << "community.example:0"
                                              << "https://example.org/community.example/a.zip"
                                              << "https://example.org/community.example/a.zip"
                                              << "https://example.org/community.example/a.zip";
}

// A registry of the first format (one absolute address an item) reads as it was, with the
// same strictness, and is written in the second: every field kept, the address as the
// community keeps it.
void tst_ContentLibrary::versionOneRegistry()
{
    QFETCH(QString, community);
    QFETCH(QString, source);
    QFETCH(QString, kept);
    QFETCH(QString, asked);
    // The community has to be known before Load(), because reading the old format is where an
    // absolute address is turned into the short form.
    useCommunity(community.section(QLatin1Char(':'), 0, 0), QStringLiteral("http"),
                 community.section(QLatin1Char(':'), 1).toInt());
    const QString stamps = m_fixture.downloaded() + QStringLiteral("/Stamps");
    QVERIFY(QDir().mkpath(stamps + QStringLiteral("/thumbnails")));
    const QStringList files{stamps + QStringLiteral("/a.png"), stamps + QStringLiteral("/thumbnails/th_a.png")};
    // The content has to be there: an item whose content file is gone is dropped when the registry
    // is read, and the row would then fail for another reason.
    for (const QString &file : files)
        QVERIFY(writeFile(file, "\x89PNG a"));
    // An entry with every field the test expects to survive, given values that are easy to tell
    // apart. It is compared as a whole further down.
    const QJsonObject old{{"source", source},
                          {"kind", "Stamp"},
                          {"name", "a.png"},
                          {"files", QJsonArray::fromStringList(files)},
                          {"size", 1234},
                          {"sha256", QString(64, QLatin1Char('d'))},
                          {"etag", "\"v1\""},
                          {"lastModified", "Wed, 23 Dec 2026 10:00:00 GMT"},
                          {"installedAt", "2026-03-01T09:30:00Z"},
                          {"updateAvailable", true}};
    // The second form in a first-format file is no entry there.
    QJsonObject newer = entry(QString(), "Stamp", {files.first()});
    newer.remove("source");
    newer.insert("sources", QJsonArray{QStringLiteral("https://example.org/b.zip")});
    const QString path = m_fixture.downloaded() + QStringLiteral("/registry.json");
    QVERIFY(writeFile(path, QJsonDocument(QJsonObject{{"version", 1},
                                                      {"lastUpdateCheck", "2026-03-02T08:00:00Z"},
                                                      {"items", QJsonArray{old, newer}}})
                                .toJson()));

    ContentRegistry library(path);
    // True although the second entry is left out: an entry that does not fit is dropped by itself,
    // and the file still counts as readable.
    QVERIFY(library.Load());
    QCOMPARE(library.Items().size(), 1);
    QCOMPARE(library.Items().first().sources, QStringList{kept});
    // The full address, as the old file had it, still finds the item that is now kept under the
    // short one. Find() must therefore bring its argument into the same form as the kept
    // addresses.
    QCOMPARE(library.Find(source), &library.Items().first());
    QCOMPARE(library.Find(QStringLiteral("https://example.org/b.zip")), nullptr);
    QCOMPARE(ContentRegistry::SourceUrl(library.Items().first().Source()), QUrl(asked));
    QVERIFY(library.Save());

    const QJsonObject root = readJson(path);
    QCOMPARE(root.value("version").toInt(), 2);
    QCOMPARE(root.value("lastUpdateCheck").toString(), QStringLiteral("2026-03-02T08:00:00Z"));
    QCOMPARE(root.value("items").toArray().size(), 1);
    // The expected entry is the old one with just the address field exchanged. Comparing whole
    // objects means that a lost, changed or added field fails the test; the order of the keys does
    // not matter.
    QJsonObject expected = old;
    expected.remove("source");
    expected.insert("sources", QJsonArray{kept});
    QCOMPARE(root.value("items").toArray().first().toObject(), expected);

    // The saved file is read once more, now in the second format. The short address must come
    // through unchanged, and the update mark must still be set.
    ContentRegistry again(path);
    QVERIFY(again.Load());
    QCOMPARE(again.Items().size(), 1);
    QCOMPARE(again.Items().first().sources, QStringList{kept});
    QVERIFY(again.Items().first().updateAvailable);
}

void tst_ContentLibrary::uninstall()
{
    HostSpies host;
    QSignalSpy removed(kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemRemoved);
    const QByteArray archive = stampZip(m_first);
    download(QStringLiteral("brush.zip"), archive, host);
    ContentRegistry library = registry();
    // A copy, not a reference: the item leaves the list with Uninstall(), and its address and
    // paths are needed after that.
    const InstalledItem item = library.Items().first();

    QVERIFY(library.Uninstall(item.Source()));
    QCOMPARE(contentFiles(), QStringList());
    // Read anew from disk, so this shows that Uninstall() saved the shorter list and did not only
    // change its own.
    QCOMPARE(registry().Items().size(), 0);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(0).toString(), item.Content());
    // An address that is no longer installed gives false, and the call has nothing left to remove.
    QVERIFY(!library.Uninstall(item.Source()));

    // The same archive downloaded again is a new installation, not "already installed".
    download(QStringLiteral("brush.zip"), archive, host);
    // The uninstall was done by this test's own ContentRegistry and not through DownloadManager.
    // The next download still has to take notice of it and put both files, image and thumbnail,
    // back in place.
    QVERIFY(!host.texts().contains(QStringLiteral("Already installed: brush.png")));
    QCOMPARE(contentFiles().size(), 2);
}

void tst_ContentLibrary::damagedRegistry_data()
{
    // Four ways to be unreadable: no text at all, JSON cut off in the middle, sound JSON with a
    // version that is neither 1 nor 2, and sound JSON that is an array where an object is
    // expected.
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("{\"version\": 1, \"items\": [");
    QTest::newRow("another version") << QByteArray("{\"version\": 7, \"items\": []}");
    QTest::newRow("an array") << QByteArray("[1, 2]");
}

// Read as empty with a warning and kept aside; the next installation starts it afresh.
void tst_ContentLibrary::damagedRegistry()
{
    QFETCH(QByteArray, text);
    QVERIFY(QDir().mkpath(m_fixture.downloaded()));
    const QString path = m_fixture.downloaded() + QStringLiteral("/registry.json");
    QVERIFY(writeFile(path, text));
    // Stands before the download that reads the registry. QtTest not only hides the message but
    // fails the test if it never comes, so the warning itself is checked too.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ContentRegistry: damaged")));
    HostSpies host;
    download(QStringLiteral("brush.zip"), stampZip(m_first), host);
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(registry().Items().size(), 1);
    // Byte for byte what was there before. The new registry is written under the old name, so this
    // copy is the one place where the earlier text can still be found.
    QCOMPARE(readFile(path + QStringLiteral(".damaged")), text);
}

void tst_ContentLibrary::filesDeletedBehindItsBack()
{
    HostSpies host;
    const QByteArray lost = stampZip(m_first, QStringLiteral("a.png"));
    download(QStringLiteral("a.zip"), lost, host);
    download(QStringLiteral("b.zip"), stampZip(m_second, QStringLiteral("b.png")), host);
    QCOMPARE(registry().Items().size(), 2);
    // Only the content is deleted and the thumbnail stays. The item has to go from the list all
    // the same, since without its content nothing usable is left.
    QVERIFY(QFile::remove(host.tray.at(0).at(1).toString()));

    const ContentRegistry library = registry();
    QCOMPARE(library.Items().size(), 1);
    QCOMPARE(library.Items().first().name, QStringLiteral("b.png"));
    // Written back, so the next reader starts from the same list.
    QFile file(library.Path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("items").toArray().size(), 1);

    // The same archive downloaded again: the lost item installs afresh.
    download(QStringLiteral("a.zip"), lost, host);
    // The digest of this archive was in the registry until a moment ago. Had the lost item stayed
    // listed, the download would be taken for a repeat and the file would not come back.
    QVERIFY(!host.texts().contains(QStringLiteral("Already installed: a.png")));
    QCOMPARE(registry().Items().size(), 2);
}

namespace
{

// What a plain scan of the list finds: the index must agree with it after every change.
void verifyIndex(const ContentRegistry &registry)
{
    // A reference to the registry's own list, as the checks compare addresses of items and not
    // their contents. A copy would make every one of them fail.
    const QList<InstalledItem> &items = registry.Items();
    QSet<QString> sources;
    for (const InstalledItem &item : items) {
        QVERIFY(!item.sources.isEmpty());
        for (const QString &source : item.sources) {
            // An address belongs to one item at most, otherwise Find() could not give a single
            // answer.
            QVERIFY2(!sources.contains(source), qPrintable(source));
            sources.insert(source);
            QCOMPARE(registry.Find(source), &item);
        }
        // An item without a digest matches nothing, not every other item without one.
        const InstalledItem *first = nullptr;
        // Walks the list from the front, so the first item with this digest and kind is the
        // expected answer when several share it. With an empty digest nothing matches and a null
        // pointer is expected.
        for (const InstalledItem &other : items) {
            if (!item.sha256.isEmpty() && other.kind == item.kind && other.sha256 == item.sha256) {
                first = &other;
                break;
            }
        }
        QCOMPARE(registry.FindByDigest(item.sha256, item.kind), first);
        // The digest may be given in upper case as well and has to lead to the same item.
        QCOMPARE(registry.FindByDigest(item.sha256.toUpper(), item.kind), first);
    }
}

} // namespace

// Find and FindByDigest answer from indexes; replacing, removing and loading a file with
// repeated entries must leave them pointing at the right items.
void tst_ContentLibrary::indexFollowsChanges()
{
    QVERIFY(QDir().mkpath(m_fixture.downloaded()));
    const QString path = m_fixture.downloaded() + QStringLiteral("/registry.json");
    const auto item = [&](const QString &name, ContentKind kind, const QString &sha256) {
        InstalledItem made;
        made.sources = QStringList{QStringLiteral("http://127.0.0.1/") + name};
        made.kind = kind;
        made.name = name;
        made.files << m_fixture.downloaded() + QLatin1Char('/') + ContentKindFolder(kind) + QLatin1Char('/') + name;
        made.sha256 = sha256;
        made.installedAt = QDateTime::currentDateTimeUtc();
        return made;
    };
    const QString x(64, QLatin1Char('a'));
    const QString y(64, QLatin1Char('b'));
    // Chosen for the overlaps: a and b share digest and kind, c has the same digest but is a mesh,
    // d is a stamp with another digest, and e has none at all. The letters are also the names of
    // the files.
    const QList<InstalledItem> made{item("a", ContentKind::Stamp, x), item("b", ContentKind::Stamp, x),
                                    item("c", ContentKind::Mesh, x), item("d", ContentKind::Stamp, y),
                                    item("e", ContentKind::Stencil, QString())};
    for (const InstalledItem &one : made) {
        QVERIFY(QDir().mkpath(QFileInfo(one.Content()).absolutePath()));
        QVERIFY(writeFile(one.Content(), one.name.toLatin1()));
    }

    // A file with the same source twice keeps the first; the second is dropped and the
    // file written back without it.
    QJsonArray entries;
    for (const InstalledItem &one : made) {
        QJsonObject entry{{"source", one.Source()},
                          {"kind", ContentKindName(one.kind)},
                          {"name", one.name},
                          {"files", QJsonArray::fromStringList(one.files)},
                          {"sha256", one.sha256}};
        entries.append(entry);
        // The repeated entry has the same address but another name, so the name tells which of the
        // two was kept. The file thus holds six entries for five items.
        if (one.name == QLatin1String("b")) {
            entry.insert("name", QStringLiteral("b again"));
            entries.append(entry);
        }
    }
    QVERIFY(writeFile(path, QJsonDocument(QJsonObject{{"version", 1}, {"items", entries}}).toJson()));
    ContentRegistry registry(path);
    QVERIFY(registry.Load());
    QCOMPARE(registry.Items().size(), made.size());
    QCOMPARE(registry.Find(made.at(1).Source())->name, QStringLiteral("b"));
    verifyIndex(registry);
    // QVERIFY and QCOMPARE inside a helper only leave the helper. Without this check the test
    // would run on after a failure in verifyIndex().
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(registry.FindByDigest(x, ContentKind::Stamp)->name, QStringLiteral("a"));
    QCOMPARE(registry.FindByDigest(x, ContentKind::Mesh)->name, QStringLiteral("c"));
    QCOMPARE(registry.FindByDigest(x, ContentKind::Stencil), nullptr);
    QCOMPARE(registry.FindByDigest(QString(), ContentKind::Stencil), nullptr);

    // The first holder of a shared digest takes another: the next one answers for it.
    InstalledItem replaced = made.at(0);
    replaced.sha256 = y;
    // The address is known already, so the item is replaced where it stands and the count stays at
    // five. Item a is still in front of d, so for digest y, which both now have, a is the answer;
    // for x among the stamps only b is left.
    registry.Put(replaced);
    QCOMPARE(registry.Items().size(), made.size());
    QCOMPARE(registry.FindByDigest(x, ContentKind::Stamp)->name, QStringLiteral("b"));
    QCOMPARE(registry.FindByDigest(y, ContentKind::Stamp)->name, QStringLiteral("a"));
    verifyIndex(registry);
    if (QTest::currentTestFailed())
        return;

    // Removing shifts every later item; the index follows, and a new item lands at the end.
    QVERIFY(registry.Remove(made.at(1).Source()));
    QVERIFY(!registry.Remove(made.at(1).Source()));
    QCOMPARE(registry.Find(made.at(1).Source()), nullptr);
    QCOMPARE(registry.FindByDigest(x, ContentKind::Stamp), nullptr);
    QCOMPARE(registry.FindByDigest(y, ContentKind::Stamp)->name, QStringLiteral("a"));
    // Item d has moved from the fourth place to the third. An index that still held the old
    // position would mark e, or nothing.
    registry.SetUpdateAvailable(made.at(3).Source(), true);
    QVERIFY(registry.Find(made.at(3).Source())->updateAvailable);
    registry.Put(made.at(1));
    QCOMPARE(registry.Items().last().name, QStringLiteral("b"));
    verifyIndex(registry);
    if (QTest::currentTestFailed())
        return;

    // Saved and read again, the items have to come back in the same order, a, c, d, e, b, as the
    // first holder of a shared digest depends on it.
    QVERIFY(registry.Save());
    ContentRegistry again(path);
    QVERIFY(again.Load());
    QCOMPARE(again.Items().size(), registry.Items().size());
    for (int i = 0; i < again.Items().size(); ++i)
        QCOMPARE(again.Items().at(i).Source(), registry.Items().at(i).Source());
    QVERIFY(again.Find(made.at(3).Source())->updateAvailable);
    verifyIndex(again);
}

// Paths in the rows: @D the Downloaded folder, @V a folder beside the community folder
// holding the victim, @UP the climb from @D/Stamps to @V, @REL the victim relative to the
// current folder.
void tst_ContentLibrary::hostileEntries_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("thumbnail");
    QTest::addColumn<Plant>("plant");
    // Whether a stamp downloaded afterwards from the entry's address can be installed. Only a
    // thumbnail folder that is a link prevents it, since the stamp's own thumbnail would have to
    // go through it.
    QTest::addColumn<bool>("updateInstalls"); // a stamp from the entry's address

    QTest::newRow("absolute path elsewhere") << "@V/victim.png" << QString() << Plant::Nothing << true;
    QTest::newRow("dot-dot out of a kind folder") << "@D/Stamps/@UP/victim.png" << QString() << Plant::Nothing << true;
    QTest::newRow("relative path") << "@REL" << QString() << Plant::Nothing << true;
    // This file does lie in the Downloaded folder, but not in one of its kind folders. Taken for
    // content, it would be deleted together with the item.
    QTest::newRow("the registry itself") << "@D/registry.json" << QString() << Plant::Nothing << true;
    QTest::newRow("thumbnail elsewhere") << "@D/Stamps/inside.png"
                                         << "@V/victim.png" << Plant::Nothing << true;
    QTest::newRow("thumbnail climbing out") << "@D/Stamps/inside.png"
                                            << "@D/Stamps/thumbnails/../@UP/victim.png" << Plant::Nothing << true;
    // As text, this path stays within the Downloaded folder. Only following the link on disk shows
    // that it ends elsewhere, so a comparison of path strings is not enough.
    QTest::newRow("kind folder a link to a folder elsewhere")
        << "@D/Stencils/victim.png" << QString() << Plant::KindFolderLink << true;
    // Nothing is placed behind the link either: the stamp's installation stops there.
    QTest::newRow("thumbnail folder a link to a folder elsewhere")
        << "@D/Stamps/inside.png"
        << "@D/Stamps/thumbnails/victim.png" << Plant::ThumbnailFolderLink << false;
    // Here the folder is a real one and the file in it is the link.
    QTest::newRow("content a link to a file elsewhere")
        << "@D/Stamps/pretty.png" << QString() << Plant::FileLink << true;
}

// A registry that lists a file outside the kind folders, or one reached through a link:
// that entry is ignored at load (the file left as it is), and neither the removal of such an
// item, nor an update from its address, nor uninstalling, touches the victim.
void tst_ContentLibrary::hostileEntries()
{
    QFETCH(QString, content);
    QFETCH(QString, thumbnail);
    QFETCH(Plant, plant);
    QFETCH(bool, updateInstalls);

    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString downloaded = m_fixture.downloaded();
    const QString victim = elsewhere.filePath(QStringLiteral("victim.png"));
    const QByteArray victimBytes("\x89PNG the user's own picture");
    QVERIFY(writeFile(victim, victimBytes));
    // The Stencils folder is left out on purpose: one of the rows puts a link in its place, and
    // that needs the name to be free.
    for (const char *folder : {"Stamps", "Meshes"})
        QVERIFY(QDir().mkpath(downloaded + QLatin1Char('/') + QLatin1String(folder)));
    // A second, proper entry in the same registry. It shows that one bad entry does not take the
    // others with it, and that it can still be uninstalled at the end.
    const QString legitimate = downloaded + QStringLiteral("/Meshes/kept.obj");
    QVERIFY(writeFile(legitimate, "v 0 0 0\n"));
    // The content named in the thumbnail rows really exists, so those entries can only be ignored
    // because of their thumbnail.
    QVERIFY(writeFile(downloaded + QStringLiteral("/Stamps/inside.png"), "\x89PNG inside"));
    bool linked = true;
    switch (plant) {
    case Plant::Nothing:
        // So that a climb through it resolves on disk too.
        linked = QDir().mkpath(downloaded + QStringLiteral("/Stamps/thumbnails"));
        break;
    case Plant::KindFolderLink:
        linked = QFile::link(elsewhere.path(), downloaded + QStringLiteral("/Stencils"));
        break;
    case Plant::ThumbnailFolderLink:
        linked = QFile::link(elsewhere.path(), downloaded + QStringLiteral("/Stamps/thumbnails"));
        break;
    case Plant::FileLink:
        linked = QFile::link(victim, downloaded + QStringLiteral("/Stamps/pretty.png"));
        break;
    }
    if (!linked)
        QSKIP("This system makes no symbolic links for this user.");

    // Takes the path by value, because replace() changes it in place. As an example, with stamps
    // in /tmp/x/Downloaded/Stamps and the victim in /tmp/y, @UP becomes ../../../y.
    const auto resolve = [&](QString path) {
        const QString stamps = downloaded + QStringLiteral("/Stamps");
        return path.replace(QLatin1String("@REL"), QDir::current().relativeFilePath(victim))
            .replace(QLatin1String("@UP"), QDir(stamps).relativeFilePath(elsewhere.path()))
            .replace(QLatin1String("@D"), downloaded)
            .replace(QLatin1String("@V"), elsewhere.path());
    };
    // The address the hostile entry claims is the one the fixture serves later. The download below
    // is therefore an update as far as that entry is concerned, the case in which an old item's
    // files would be removed.
    const QString source = m_fixture.url(QStringLiteral("brush.zip")).toString();
    QStringList files{resolve(content)};
    if (!thumbnail.isEmpty())
        files << resolve(thumbnail);
    const QString path = downloaded + QStringLiteral("/registry.json");
    const QByteArray text = registryText(
        {entry(source, "Stamp", files), entry(QStringLiteral("http://127.0.0.1/kept.zip"), "Mesh", {legitimate})});
    QVERIFY(writeFile(path, text));
    // Checks the whole folder and not just the picture: a file written through a link would lie
    // beside it, and hidden ones are listed as well. A failure leaves only this lambda, so the
    // callers ask currentTestFailed() afterwards.
    const auto victimsIntact = [&] {
        QCOMPARE(readFile(victim), victimBytes);
        QVERIFY(!QFileInfo(victim).isSymLink());
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"victim.png"});
    };

    // Lives until the end of the test, so warnings from the removals and the download are caught
    // as well. Those about files not removed are merely kept out of the log; their number is not
    // checked.
    WarningCounter warnings({Ignoring, NotRemoving});
    ContentRegistry registry(path);
    QVERIFY(registry.Load());
    QCOMPARE(warnings.count(Ignoring), 1);
    QCOMPARE(registry.Items().size(), 1);
    QCOMPARE(registry.Items().first().Content(), legitimate);
    // An entry with a path outside is skipped without rewriting the file, unlike an entry whose
    // content is missing or whose address is repeated, which is dropped from the file too.
    QCOMPARE(readFile(path), text);

    // Handed the entry as the file has it, the removal still deletes nothing outside.
    InstalledItem hostile;
    hostile.sources = QStringList{source};
    hostile.kind = ContentKind::Stamp;
    hostile.files = files;
    ContentRegistry::RemoveFiles(downloaded, hostile);
    ContentRegistry::RemoveFiles(hostile);
    victimsIntact();
    if (QTest::currentTestFailed())
        return;
    // Matters for the row that names registry.json as the content: the removal must not have
    // deleted it.
    QVERIFY(QFileInfo::exists(path));

    // An update from the entry's address: installed beside it, nothing else removed.
    HostSpies host;
    download(QStringLiteral("brush.zip"), stampZip(m_first), host);
    QCOMPARE(host.tray.size(), updateInstalls ? 1 : 0);
    QCOMPARE(host.texts().last().startsWith(QLatin1String("Installation failed: brush.png")), !updateInstalls);
    victimsIntact();
    if (QTest::currentTestFailed())
        return;

    // The local variable registry hides the member function of that name, hence this->.
    ContentRegistry after = this->registry();
    // The proper mesh, and the new stamp where it could be installed.
    QCOMPARE(after.Items().size(), updateInstalls ? 2 : 1);
    // True only if the stamp went in. Otherwise the address has no item at all, because the
    // hostile entry was never taken up as one.
    QCOMPARE(after.Uninstall(source), updateInstalls);
    QVERIFY(after.Uninstall(QStringLiteral("http://127.0.0.1/kept.zip")));
    QVERIFY(!QFileInfo::exists(legitimate));
    if (updateInstalls)
        QVERIFY(!QFileInfo::exists(host.tray.at(0).at(1).toString()));
    victimsIntact();
}

void tst_ContentLibrary::bounds_data()
{
    QTest::addColumn<QByteArray>("text"); // @D for the Downloaded folder
    QTest::addColumn<qint64>("padTo");    // white space after it up to this size, when not 0
    QTest::addColumn<bool>("loads");

    // The one file that bounds() creates. Every real item in the rows names it as its content, so
    // it is not dropped for a missing file.
    const QString content = QStringLiteral("@D/Stamps/a.png");
    const auto one = [&](const QJsonObject &item) { return registryText({item}); };
    const auto named = [&](const QString &name) {
        return one(entry("http://127.0.0.1/a.zip", "Stamp", {content}, name));
    };
    // The count includes the content: 3 gives a.png, 1.png and 2.png. The thumbnails are not
    // created, and the row that loads still keeps its item, so a missing thumbnail alone does not
    // drop one.
    const auto files = [&](int count) {
        QStringList list{content};
        for (int i = 1; i < count; ++i)
            list << QStringLiteral("@D/Stamps/thumbnails/%1.png").arg(i);
        return one(entry("http://127.0.0.1/a.zip", "Stamp", list));
    };
    // Built as text, with 3 giving the list [{},{},{}]. The empty entries are no valid items, so
    // only their number can decide whether the file is accepted.
    const auto items = [](int count) {
        QByteArray text("{\"version\": 1, \"items\": [");
        for (int i = 0; i < count; ++i)
            text += i ? ",{}" : "{}";
        return text + "]}";
    };
    // The bound on a single text, counted in bytes of UTF-8. For the row with three-byte letters,
    // a bound of 10 would give 10 / 3 + 1 = 4 letters, which is within it as characters but makes
    // 12 bytes.
    const int field = ContentRegistry::MaxFieldSize;

    QTest::newRow("as many items as allowed") << items(ContentRegistry::MaxItems) << qint64(0) << true;
    QTest::newRow("one item too many") << items(ContentRegistry::MaxItems + 1) << qint64(0) << false;
    QTest::newRow("as many files as allowed") << files(ContentRegistry::MaxFilesPerItem) << qint64(0) << true;
    QTest::newRow("one file too many") << files(ContentRegistry::MaxFilesPerItem + 1) << qint64(0) << false;
    QTest::newRow("a name of the longest") << named(QString(field, QLatin1Char('n'))) << qint64(0) << true;
    QTest::newRow("a name a byte too long") << named(QString(field + 1, QLatin1Char('n'))) << qint64(0) << false;
    // Few characters, many bytes: the bound is in bytes.
    QTest::newRow("a name of three-byte letters over the bound")
        << named(QString(field / 3 + 1, QChar(0x20AC))) << qint64(0) << false;
    QTest::newRow("an address too long") << one(entry("http://127.0.0.1/" + QString(field, QLatin1Char('a')), "Stamp",
                                                      {content}))
                                         << qint64(0) << false;
    QTest::newRow("a file path too long")
        << one(entry("http://127.0.0.1/a.zip", "Stamp", {content, "@D/Stamps/" + QString(field, QLatin1Char('p'))}))
        << qint64(0) << false;
    QJsonObject etag = entry("http://127.0.0.1/a.zip", "Stamp", {content});
    etag.insert("etag", QString(field + 1, QLatin1Char('e')));
    QTest::newRow("a validator too long") << one(etag) << qint64(0) << false;
    // Addresses for one item in the second format. The number in each keeps them distinct, and the
    // padding with 'a' brings them up to the wanted length: number 0 has 19 characters and gets
    // one more to reach 20. Longer ones are not cut.
    const auto sources = [&](int count, int length = 20) {
        QJsonObject item = entry(QString(), "Stamp", {content});
        item.remove("source");
        QJsonArray list;
        for (int i = 0; i < count; ++i)
            list.append(QStringLiteral("http://127.0.0.1/%1/").arg(i).leftJustified(length, QLatin1Char('a')));
        item.insert("sources", list);
        return QJsonDocument(QJsonObject{{"version", 2}, {"items", QJsonArray{item}}}).toJson();
    };
    QTest::newRow("as many sources as allowed") << sources(ContentRegistry::MaxSourcesPerItem) << qint64(0) << true;
    QTest::newRow("one source too many") << sources(ContentRegistry::MaxSourcesPerItem + 1) << qint64(0) << false;
    QTest::newRow("sources too long") << sources(2, field + 1) << qint64(0) << false;
    // Valid JSON to the last byte: only the size tells it apart.
    QTest::newRow("a file of the largest size") << named("a.png") << ContentRegistry::MaxFileSize << true;
    QTest::newRow("a file a byte too large") << named("a.png") << ContentRegistry::MaxFileSize + 1 << false;
}

// Within the bounds a registry reads as it is; beyond any of them it is set aside as damaged
// and read as empty, whatever else it holds.
void tst_ContentLibrary::bounds()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, padTo);
    QFETCH(bool, loads);
    // The rows are made before init() creates the folder of this run, so they cannot know its path
    // and carry @D in its place.
    text.replace("@D", m_fixture.downloaded().toUtf8());
    // Done after the path is filled in, because only then is the final length known. White space
    // after the object keeps the JSON valid, and the file gets exactly the size the row asks for.
    if (padTo > 0)
        text += QByteArray(int(padTo - text.size()), ' ');
    QVERIFY(QDir().mkpath(m_fixture.downloaded() + QStringLiteral("/Stamps")));
    QVERIFY(writeFile(m_fixture.downloaded() + QStringLiteral("/Stamps/a.png"), "\x89PNG a"));
    const QString path = m_fixture.downloaded() + QStringLiteral("/registry.json");
    QVERIFY(writeFile(path, text));

    WarningCounter warnings({Damaged});
    ContentRegistry registry(path);
    QCOMPARE(registry.Load(), loads);
    // Being set aside shows in three ways that have to agree: Load() gives false, one warning is
    // written, and the .damaged file exists. When the registry loads, none of them may appear.
    QCOMPARE(warnings.count(Damaged), loads ? 0 : 1);
    QCOMPARE(QFileInfo::exists(path + QStringLiteral(".damaged")), !loads);
    if (loads) {
        // The empty entries of the long list are dropped; the one real item is kept.
        QCOMPARE(registry.Items().size(), text.contains("a.png") ? 1 : 0);
    } else {
        QCOMPARE(registry.Items().size(), 0);
        // The whole text is moved aside, padding included, even though it was too large or too
        // long to be read.
        QVERIFY(readFile(path + QStringLiteral(".damaged")) == text);
    }
}

// Content of a kind the host has no place for is kept in the Unknown folder, registered,
// updated and uninstalled like the rest, and never handed to the host.
void tst_ContentLibrary::unknownContent()
{
    HostSpies host;
    QSignalSpy trayRemoved(kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemRemoved);
    QSignalSpy meshRemoved(kelvara::Kernel(), &kelvara::HostKernel::meshMenuRemoved);
    // The type "plugin" is none that the host has a place for, and the metadata names no
    // thumbnail, so the installed item consists of a single file.
    const auto archive = [](const QByteArray &payload) {
        return makeZip({{"metadata.xml", metadataXml("plugin", "payload.exe")}, {"payload.exe", payload}});
    };
    const QByteArray first("MZ first payload");
    download(QStringLiteral("plugin.zip"), archive(first), host);
    // The transfer succeeds and the installation then reports a failure, with the type in the
    // message. The item is registered nevertheless, which is what lets it be updated and
    // uninstalled later.
    QCOMPARE(host.texts(), (QStringList{"Download completed.",
                                        "Installation failed: payload.exe (unknown content type \"plugin\")"}));
    QVERIFY(host.tray.isEmpty() && host.menu.isEmpty() && host.loaded.isEmpty());
    ContentRegistry library = registry();
    QCOMPARE(library.Items().size(), 1);
    const InstalledItem installed = library.Items().first();
    QCOMPARE(installed.kind, ContentKind::Unknown);
    QCOMPARE(installed.files.size(), 1);
    QCOMPARE(QFileInfo(installed.Content()).absolutePath(), m_fixture.downloaded() + QStringLiteral("/Unknown"));
    QCOMPARE(readFile(installed.Content()), first);
    QCOMPARE(contentFiles(), QStringList{installed.Content()});

    // A changed archive from the same address replaces it.
    const QByteArray second("MZ second payload, longer");
    // The same address with other bytes. The item is replaced as a stamp would be: still one
    // entry, a new path, and the old payload gone from the folder.
    download(QStringLiteral("plugin.zip"), archive(second), host);
    library = registry();
    QCOMPARE(library.Items().size(), 1);
    const InstalledItem updated = library.Items().first();
    QVERIFY(updated.Content() != installed.Content());
    QCOMPARE(readFile(updated.Content()), second);
    QCOMPARE(contentFiles(), QStringList{updated.Content()});

    QVERIFY(library.Uninstall(updated.Source()));
    QCOMPARE(contentFiles(), QStringList());
    QCOMPARE(registry().Items().size(), 0);
    // The host was never told of this item, so it must not hear of its removal either, whether
    // from the update or from the uninstall.
    QVERIFY(trayRemoved.isEmpty() && meshRemoved.isEmpty());
}

// Supplies main() with the application object the tests need. The .moc file is included after it
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(tst_ContentLibrary)
#include "tst_contentlibrary.moc"
