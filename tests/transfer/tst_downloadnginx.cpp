#include "common/nginxserver.h"
#include "common/waitfor.h"
#include "downloadfixture.h"

#include "transfer/contentregistry.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using Hivora::DownloadManager;

namespace
{

// A header's value in a request or answer head, or a null array.
QByteArray headerOf(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Where a request's "Range: bytes=N-" begins, or -1 for any other or no range.
qint64 rangeStart(const QByteArray &requestHead)
{
    const QByteArray range = headerOf(requestHead, "Range");
    if (!range.startsWith("bytes=") || !range.endsWith('-'))
        return -1;
    bool ok = false;
    const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
    return ok ? start : -1;
}

int statusOf(const QByteArray &answerHead)
{
    return answerHead.split(' ').value(1).toInt();
}

// Completed, canceled or failed in any way: a fault shows as its own message, not a time-out.
bool transferEnded(const HostSpies &host)
{
    for (const QList<QVariant> &call : host.status)
        if (call.at(0).toInt() == 2)
            return true;
    return host.ended();
}

// Empty when the two are the same, else where they differ.
QByteArray difference(const QByteArray &actual, const QByteArray &expected)
{
    if (actual == expected)
        return QByteArray();
    int i = 0;
    while (i < actual.size() && i < expected.size() && actual.at(i) == expected.at(i))
        ++i;
    return QStringLiteral("%1 bytes where %2 were expected, first different at %3")
        .arg(actual.size())
        .arg(expected.size())
        .arg(i)
        .toLatin1();
}

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The archive as it stands in Temp when the manager reports it complete, before installation
// unpacks and removes it: the manager's own checksum covers what it wrote, not what the file
// ended up holding.
class SavedArchive
{
public:
    explicit SavedArchive(const QString &path)
    {
        QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, &m_context,
                         [this, path](int, const QString &text) {
                             if (text == QLatin1String("Download completed."))
                                 bytes = readFile(path);
                         });
    }
    QByteArray bytes;

private:
    QObject m_context;
};

} // namespace

// Sits between the manager and nginx, which never drops a connection on its own: forwards
// bytes both ways, keeps the heads that went through, and cuts the connections it is told
// to after a number of bytes of the answer's body, closing both sides.
//
// Qt may send a cut request again by itself, on a new connection, for a reply it has already
// ended; the manager never sees its answer. Such a repeat carries the cut request's head
// byte for byte, while an attempt of the manager's asks from where the last one left off: it
// is kept apart, never cut, and does not count as an attempt.
class Relay
{
public:
    struct Exchange {
        QList<QByteArray> requests; // the request heads sent on the connection
        QByteArray answer;          // the head of its first answer
        qint64 bodyForwarded = 0;
        bool cut = false;
    };

    Relay()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }
    ~Relay()
    {
        // Their notifications must not reach a relay half gone.
        for (const auto &c : m_connections) {
            c->client->disconnect();
            c->upstream->disconnect();
        }
    }

    bool start(quint16 upstreamPort)
    {
        m_upstreamPort = upstreamPort;
        return m_server.listen(QHostAddress::LocalHost);
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    // The connection of this index (0 is the first) is cut once it has forwarded this many
    // bytes of its answer's body.
    void cutAfter(int connection, qint64 bodyBytes) { m_cuts[connection] = bodyBytes; }
    // Runs at a cut, before the manager can see it.
    std::function<void()> onCut;

    // One per attempt of the manager's, in the order they came.
    QList<Exchange> exchanges;
    // Qt's own repeats of a cut request.
    QList<Exchange> repeats;

private:
    struct Connection {
        QList<Exchange> *list = nullptr; // known once its first request head is in
        int index = 0;
        std::unique_ptr<QTcpSocket> client;
        std::unique_ptr<QTcpSocket> upstream;
        QByteArray requestBuffer;
        QByteArray pendingUp; // what came before the upstream connection stood
        QByteArray answerHead;
        bool headDone = false;
        bool done = false;
    };

    void accept(QTcpSocket *socket)
    {
        auto connection = std::make_unique<Connection>();
        Connection *c = connection.get();
        c->client.reset(socket);
        socket->setParent(nullptr);
        c->upstream = std::make_unique<QTcpSocket>();
        m_connections.push_back(std::move(connection));

        QObject::connect(c->client.get(), &QTcpSocket::readyRead, [this, c] { fromClient(c); });
        QObject::connect(c->client.get(), &QTcpSocket::disconnected, [this, c] { close(c); });
        QObject::connect(c->upstream.get(), &QTcpSocket::connected, [c] {
            c->upstream->write(c->pendingUp);
            c->pendingUp.clear();
        });
        QObject::connect(c->upstream.get(), &QTcpSocket::readyRead, [this, c] { fromUpstream(c); });
        QObject::connect(c->upstream.get(), &QTcpSocket::disconnected, [this, c] { close(c); });
        c->upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
    }

    void fromClient(Connection *c)
    {
        const QByteArray data = c->client->readAll();
        if (c->done)
            return;
        // Requests of a download carry no body: every head ends one.
        c->requestBuffer += data;
        for (int end; (end = c->requestBuffer.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = c->requestBuffer.left(end + 4);
            c->requestBuffer.remove(0, end + 4);
            if (!c->list) {
                c->list = repeatsACut(head) ? &repeats : &exchanges;
                if (c->list == &repeats)
                    qInfo("Qt sent a cut request again on a connection of its own");
                c->index = c->list->size();
                c->list->append(Exchange());
            }
            (*c->list)[c->index].requests.append(head);
        }
        wakeTestLoop();
        if (c->upstream->state() == QAbstractSocket::ConnectedState)
            c->upstream->write(data);
        else
            c->pendingUp += data;
    }

    void fromUpstream(Connection *c)
    {
        QByteArray data = c->upstream->readAll();
        if (c->done)
            return;
        Exchange &exchange = (*c->list)[c->index];
        if (!c->headDone) {
            const int before = c->answerHead.size();
            c->answerHead += data;
            const int end = c->answerHead.indexOf("\r\n\r\n");
            if (end < 0) {
                c->client->write(data);
                return;
            }
            c->headDone = true;
            exchange.answer = c->answerHead.left(end + 4);
            const int headPart = end + 4 - before;
            c->client->write(data.left(headPart));
            data.remove(0, headPart);
        }
        const auto cut = c->list == &exchanges ? m_cuts.find(c->index) : m_cuts.end();
        if (cut == m_cuts.end() || exchange.bodyForwarded + data.size() < cut->second) {
            exchange.bodyForwarded += data.size();
            c->client->write(data);
            return;
        }
        const qint64 allowed = cut->second - exchange.bodyForwarded;
        c->client->write(data.left(int(allowed)));
        exchange.bodyForwarded += allowed;
        exchange.cut = true;
        if (onCut)
            onCut();
        // The client reads what was written, then the end of the stream.
        c->upstream->abort();
        c->client->disconnectFromHost();
        close(c);
    }

    void close(Connection *c)
    {
        if (c->done)
            return;
        c->done = true;
        c->upstream->abort();
        c->client->disconnectFromHost();
        wakeTestLoop();
    }

    bool repeatsACut(const QByteArray &head) const
    {
        return std::any_of(exchanges.cbegin(), exchanges.cend(),
                           [&](const Exchange &e) { return e.cut && e.requests.value(0) == head; });
    }

    std::vector<std::unique_ptr<Connection>> m_connections;
    QTcpServer m_server;
    quint16 m_upstreamPort = 0;
    std::map<int, qint64> m_cuts;
};

// Transfers from nginx, which answers ranges and If-Range itself, through a relay that
// loses connections where the test says: resuming, a version changed between attempts, a
// compressed answer, and the digest headers nginx adds.
class tst_DownloadNginx : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resumesAfterCut_data();
    void resumesAfterCut();
    void everyAttemptCut();
    void changedBetweenAttempts_data();
    void changedBetweenAttempts();
    void compressedAnswerStartsOver();
    void digest_data();
    void digest();

private:
    static QByteArray stampArchive(const QByteArray &content)
    {
        return makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", content}});
    }
    // Serves the archive with the given modification time; nginx's ETag and Last-Modified
    // follow from it and the size. A new version takes the name by a rename, so that an
    // answer nginx is still sending keeps reading the old one.
    bool serve(const QByteArray &archive, const QDateTime &modified);
    bool startServers(const QByteArray &serverDirectives = QByteArray());
    // Where to cut, drawn from a seed printed so that a failure can be replayed
    // (HIVORA_CUT_SEED=N).
    quint32 cutSeed() const;
    QString savePath() const { return m_fixture.temp() + m_path; }
    QStringList tempEntries() const
    {
        return QDir(m_fixture.temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    const Hivora::InstalledItem *installed(Hivora::ContentRegistry &registry) const
    {
        registry.Load();
        return registry.Find(m_relay->url(m_path).toString());
    }
    static QString resuming(int attempt)
    {
        return QStringLiteral("Connection lost; resuming stamp.zip (attempt %1 of 3)…").arg(attempt);
    }

    DownloadFixture m_fixture;
    std::unique_ptr<NginxServer> m_nginx;
    std::unique_ptr<Relay> m_relay;
    const QString m_path = QStringLiteral("/stamp.zip");
    QByteArray m_content;
    QByteArray m_archive;
};

void tst_DownloadNginx::initTestCase()
{
    initTestHost();
    QLoggingCategory::setFilterRules(QStringLiteral("hivora.transfer.debug=false"));
    QStandardPaths::setTestModeEnabled(true);
    // scripts/install-deps installs it: missing, it is a broken set-up, not a reason to pass.
    QVERIFY2(!NginxServer::executable().isEmpty(),
             "nginx is not installed (not in PATH nor in /usr/sbin, /usr/local/sbin, /sbin); "
             "scripts/install-deps installs it (package nginx-light)");
    // Large enough that a cut lands in the body whatever the socket buffers hold.
    m_content = noise(3 * 1024 * 1024, 11);
    m_archive = stampArchive(m_content);
    QVERIFY(m_archive.size() > m_content.size());
}

void tst_DownloadNginx::init()
{
    m_fixture.reset();
    DownloadManager::Instance()->SetRetryDelays({0, 0, 0});
    m_nginx = std::make_unique<NginxServer>();
    m_relay = std::make_unique<Relay>();
}

void tst_DownloadNginx::cleanup()
{
    m_fixture.release();
    m_relay.reset();
    m_nginx.reset();
}

bool tst_DownloadNginx::serve(const QByteArray &archive, const QDateTime &modified)
{
    QSaveFile file(m_nginx->filePath(m_path.mid(1)));
    // Flushed first: a later write would set the time anew.
    return file.open(QIODevice::WriteOnly) && file.write(archive) == archive.size() && file.flush() &&
           file.setFileTime(modified, QFileDevice::FileModificationTime) && file.commit();
}

bool tst_DownloadNginx::startServers(const QByteArray &serverDirectives)
{
    m_nginx->setServerDirectives(serverDirectives);
    if (!m_nginx->start()) {
        qWarning("%s", qPrintable(m_nginx->errorString()));
        return false;
    }
    return m_relay->start(m_nginx->port());
}

quint32 tst_DownloadNginx::cutSeed() const
{
    bool given = false;
    const quint32 seed = qEnvironmentVariable("HIVORA_CUT_SEED").toUInt(&given);
    const quint32 used = given ? seed : QRandomGenerator::global()->generate();
    qInfo("cut seed %u (HIVORA_CUT_SEED=%u replays it)", used, used);
    return used;
}

void tst_DownloadNginx::resumesAfterCut_data()
{
    QTest::addColumn<QByteArray>("directives");
    // Bytes of each answer's body forwarded before its connection is cut; 0 for a random
    // place that leaves at least one byte on either side.
    QTest::addColumn<QList<qint64>>("cuts");

    const qint64 size = m_archive.size();
    QTest::newRow("ETag, random place") << QByteArray() << QList<qint64>{0};
    QTest::newRow("ETag, after the first byte") << QByteArray() << QList<qint64>{1};
    QTest::newRow("ETag, all but the last byte") << QByteArray() << QList<qint64>{size - 1};
    // The second answer is a 206 of its own, cut again: its offset adds to the first.
    QTest::newRow("ETag, cut twice") << QByteArray() << QList<qint64>{0, 0};
    QTest::newRow("ETag, cut three times") << QByteArray() << QList<qint64>{0, 0, 0};
    // Without an ETag the date is the validator, and nginx compares it to the file's.
    QTest::newRow("Last-Modified only, random place") << QByteArray("        etag off;") << QList<qint64>{0};
}

void tst_DownloadNginx::resumesAfterCut()
{
    QFETCH(QByteArray, directives);
    QFETCH(QList<qint64>, cuts);

    QVERIFY(serve(m_archive, QDateTime::currentDateTimeUtc().addSecs(-3600)));
    QVERIFY(startServers(directives));
    QRandomGenerator random(cutSeed());
    qint64 planned = 0;
    for (int i = 0; i < cuts.size(); ++i) {
        const qint64 left = m_archive.size() - planned;
        // Random cuts share what is left, so that each leaves some for the next.
        const qint64 share = (left - 1) / (cuts.size() - i);
        const qint64 cut = cuts.at(i) > 0 ? cuts.at(i) : 1 + qint64(random.bounded(quint32(share)));
        QVERIFY(cut > 0 && cut < left);
        m_relay->cutAfter(i, cut);
        planned += cut;
        qInfo() << "cut" << i << "after" << cut << "bytes of the answer's body, archive" << m_archive.size();
    }

    SavedArchive saved(savePath());
    HostSpies host;
    DownloadManager::Instance()->Download(m_relay->url(m_path));
    WAIT_VERIFY_WITH_TIMEOUT(transferEnded(host), 20000);

    QStringList expected;
    for (int i = 1; i <= cuts.size(); ++i)
        expected << resuming(i);
    expected << QStringLiteral("Download completed.");
    QCOMPARE(host.texts(), expected);
    for (int i = 0; i < cuts.size(); ++i)
        QCOMPARE(host.status.at(i).at(0).toInt(), 1);
    QCOMPARE(host.status.last().at(0).toInt(), 0);

    const QList<Relay::Exchange> &exchanges = m_relay->exchanges;
    QCOMPARE(exchanges.size(), cuts.size() + 1);
    const Relay::Exchange &first = exchanges.at(0);
    QCOMPARE(first.requests.size(), 1);
    QVERIFY(headerOf(first.requests.at(0), "Range").isNull());
    QVERIFY(headerOf(first.requests.at(0), "If-Range").isNull());
    QCOMPARE(statusOf(first.answer), 200);
    QCOMPARE(headerOf(first.answer, "Accept-Ranges"), QByteArray("bytes"));
    const QByteArray etag = headerOf(first.answer, "ETag");
    const QByteArray validator = directives.isEmpty() ? etag : headerOf(first.answer, "Last-Modified");
    QVERIFY2(!validator.isEmpty(), first.answer.constData());
    QCOMPARE(etag.isEmpty(), !directives.isEmpty());

    qint64 from = 0;
    for (int i = 1; i < exchanges.size(); ++i) {
        const Relay::Exchange &again = exchanges.at(i);
        QCOMPARE(again.requests.size(), 1);
        const QByteArray &request = again.requests.at(0);
        const qint64 previous = from;
        from = rangeStart(request);
        // Qt drops what a reply with a bounded read buffer had not yet handed over when its
        // connection ends: the manager may ask from a little before the cut, never beyond it.
        QVERIFY2(from > 0 && from >= previous && from <= previous + exchanges.at(i - 1).bodyForwarded,
                 request.constData());
        QCOMPARE(headerOf(request, "If-Range"), validator);
        QCOMPARE(statusOf(again.answer), 206);
        QCOMPARE(headerOf(again.answer, "Content-Range"),
                 QStringLiteral("bytes %1-%2/%3").arg(from).arg(m_archive.size() - 1).arg(m_archive.size()).toLatin1());
    }
    QVERIFY(!exchanges.last().cut);
    QCOMPARE(exchanges.last().bodyForwarded, m_archive.size() - from);

    QCOMPARE(host.tray.size(), 1);
    const QByteArray written = difference(saved.bytes, m_archive);
    QVERIFY2(written.isEmpty(), written.constData());
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_content);
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    const Hivora::InstalledItem *item = installed(registry);
    QVERIFY(item);
    // The archive as written, pieced together from every answer, is the one served.
    QCOMPARE(item->sha256, QString::fromLatin1(sha256(m_archive).toHex()));
    QCOMPARE(item->size, qint64(m_archive.size()));
    QCOMPARE(item->etag.toLatin1(), etag);
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadNginx::everyAttemptCut()
{
    QVERIFY(serve(m_archive, QDateTime::currentDateTimeUtc().addSecs(-3600)));
    QVERIFY(startServers());
    const qint64 piece = m_archive.size() / 5;
    for (int i = 0; i < 4; ++i)
        m_relay->cutAfter(i, piece);

    HostSpies host;
    DownloadManager::Instance()->Download(m_relay->url(m_path));
    WAIT_VERIFY_WITH_TIMEOUT(transferEnded(host), 20000);

    const QStringList texts = host.texts();
    QCOMPARE(texts.size(), 4);
    QCOMPARE(texts.mid(0, 3), (QStringList{resuming(1), resuming(2), resuming(3)}));
    // Qt reports the last cut as a closed connection, or ends the answer short without one.
    QVERIFY2(texts.last().startsWith(QLatin1String("Network Error: ")) ||
                 texts.last() == QLatin1String("Download incomplete: stamp.zip"),
             qPrintable(texts.last()));
    QCOMPARE(host.status.last().at(0).toInt(), 2);
    // Each attempt went on from the one before it; none came after the last.
    QCOMPARE(m_relay->exchanges.size(), 4);
    qint64 from = 0;
    for (int i = 1; i < 4; ++i) {
        const qint64 previous = from;
        from = rangeStart(m_relay->exchanges.at(i).requests.value(0));
        QVERIFY2(from > 0 && from >= previous && from <= previous + piece,
                 m_relay->exchanges.at(i).requests.value(0).constData());
        QCOMPARE(statusOf(m_relay->exchanges.at(i).answer), 206);
    }
    QVERIFY(host.tray.isEmpty());
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    QVERIFY(!installed(registry));
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadNginx::changedBetweenAttempts_data()
{
    QTest::addColumn<QByteArray>("directives");
    QTest::addColumn<int>("growth"); // bytes the new version's content adds

    QTest::newRow("ETag, larger version") << QByteArray() << 4096;
    // The partial download already holds more than the whole new version: it must be
    // emptied, not only written over.
    QTest::newRow("ETag, smaller version") << QByteArray() << -2 * 1024 * 1024;
    // Only the time tells the versions apart, in the ETag as in Last-Modified.
    QTest::newRow("ETag, same size") << QByteArray() << 0;
    QTest::newRow("Last-Modified only, same size") << QByteArray("        etag off;") << 0;
}

void tst_DownloadNginx::changedBetweenAttempts()
{
    QFETCH(QByteArray, directives);
    QFETCH(int, growth);

    const QByteArray newContent = noise(m_content.size() + growth, 12);
    const QByteArray newArchive = stampArchive(newContent);
    QCOMPARE(newArchive.size() == m_archive.size(), growth == 0);
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QVERIFY(serve(m_archive, old));
    QVERIFY(startServers(directives));
    QRandomGenerator random(cutSeed());
    // A smaller version is cut well after its end, beyond what Qt may drop at the cut.
    const qint64 earliest = growth < 0 ? newArchive.size() + 1024 * 1024 : 1;
    QVERIFY(earliest < m_archive.size());
    const qint64 cut = earliest + qint64(random.bounded(quint32(m_archive.size() - earliest)));
    qInfo() << "cut at" << cut << "of" << m_archive.size();
    m_relay->cutAfter(0, cut);
    // Replaced before the manager learns of the cut, so before it can ask again.
    bool replaced = false;
    m_relay->onCut = [&] { replaced = serve(newArchive, old.addSecs(1800)); };

    SavedArchive saved(savePath());
    HostSpies host;
    DownloadManager::Instance()->Download(m_relay->url(m_path));
    WAIT_VERIFY_WITH_TIMEOUT(transferEnded(host), 20000);
    QVERIFY(replaced);

    QCOMPARE(host.texts(), (QStringList{resuming(1), QStringLiteral("Download completed.")}));
    const QList<Relay::Exchange> &exchanges = m_relay->exchanges;
    QCOMPARE(exchanges.size(), 2);
    const QByteArray oldValidator = headerOf(exchanges.at(0).answer, directives.isEmpty() ? "ETag" : "Last-Modified");
    QVERIFY(!oldValidator.isEmpty());
    const QByteArray request = exchanges.at(1).requests.value(0);
    const qint64 from = rangeStart(request);
    QVERIFY2(from > 0 && from <= cut, request.constData());
    if (growth < 0)
        QVERIFY2(from > newArchive.size(), request.constData());
    QCOMPARE(headerOf(request, "If-Range"), oldValidator);
    // nginx sends the whole new version: the manager must not append it to the old bytes.
    const QByteArray answer = exchanges.at(1).answer;
    QCOMPARE(statusOf(answer), 200);
    QVERIFY(headerOf(answer, "Content-Range").isNull());
    QCOMPARE(headerOf(answer, "Content-Length"), QByteArray::number(newArchive.size()));
    if (directives.isEmpty())
        QVERIFY(headerOf(answer, "ETag") != oldValidator);

    QCOMPARE(host.tray.size(), 1);
    const QByteArray written = difference(saved.bytes, newArchive);
    QVERIFY2(written.isEmpty(), written.constData());
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), newContent);
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    const Hivora::InstalledItem *item = installed(registry);
    QVERIFY(item);
    QCOMPARE(item->sha256, QString::fromLatin1(sha256(newArchive).toHex()));
    QCOMPARE(item->size, qint64(newArchive.size()));
    // The validators kept for update checks are the new version's.
    QCOMPARE(item->etag.toLatin1(), headerOf(answer, "ETag"));
    QCOMPARE(item->lastModified.toLatin1(), headerOf(answer, "Last-Modified"));
    QVERIFY(item->lastModified != QString::fromLatin1(headerOf(exchanges.at(0).answer, "Last-Modified")));
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadNginx::compressedAnswerStartsOver()
{
    QVERIFY(serve(m_archive, QDateTime::currentDateTimeUtc().addSecs(-3600)));
    // Qt asks for gzip by itself and decodes it: the bytes written are not the ones sent,
    // and nginx offers no ranges for them either.
    QVERIFY(startServers("        gzip on;\n        gzip_types application/zip;"));
    QRandomGenerator random(cutSeed());
    const qint64 cut = 1 + qint64(random.bounded(quint32(m_archive.size() / 2)));
    qInfo() << "cut at" << cut << "of about" << m_archive.size();
    m_relay->cutAfter(0, cut);

    SavedArchive saved(savePath());
    HostSpies host;
    DownloadManager::Instance()->Download(m_relay->url(m_path));
    WAIT_VERIFY_WITH_TIMEOUT(transferEnded(host), 20000);

    QCOMPARE(host.texts(), (QStringList{resuming(1), QStringLiteral("Download completed.")}));
    const QList<Relay::Exchange> &exchanges = m_relay->exchanges;
    QCOMPARE(exchanges.size(), 2);
    QCOMPARE(headerOf(exchanges.at(0).answer, "Content-Encoding"), QByteArray("gzip"));
    const QByteArray again = exchanges.at(1).requests.value(0);
    QVERIFY2(headerOf(again, "Range").isNull(), again.constData());
    QVERIFY2(headerOf(again, "If-Range").isNull(), again.constData());
    QCOMPARE(statusOf(exchanges.at(1).answer), 200);

    QCOMPARE(host.tray.size(), 1);
    const QByteArray written = difference(saved.bytes, m_archive);
    QVERIFY2(written.isEmpty(), written.constData());
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_content);
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    const Hivora::InstalledItem *item = installed(registry);
    QVERIFY(item);
    QCOMPARE(item->sha256, QString::fromLatin1(sha256(m_archive).toHex()));
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadNginx::digest_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("right");
    QTest::addColumn<bool>("cut"); // the transfer is cut once and resumed

    QTest::newRow("Repr-Digest, right") << QByteArray("Repr-Digest") << true << false;
    QTest::newRow("Repr-Digest, wrong") << QByteArray("Repr-Digest") << false << false;
    QTest::newRow("Digest, right") << QByteArray("Digest") << true << false;
    QTest::newRow("Digest, wrong") << QByteArray("Digest") << false << false;
    // The digest covers the whole archive, written over two answers.
    QTest::newRow("Repr-Digest, right, resumed") << QByteArray("Repr-Digest") << true << true;
    QTest::newRow("Repr-Digest, wrong, resumed") << QByteArray("Repr-Digest") << false << true;
}

void tst_DownloadNginx::digest()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, right);
    QFETCH(bool, cut);

    // A wrong value is well formed: the digest of the archive with one byte changed.
    QByteArray stated = m_archive;
    if (!right)
        stated[stated.size() / 2] = char(stated.at(stated.size() / 2) ^ 1);
    const QByteArray base64 = sha256(stated).toBase64();
    const QByteArray value = header == "Repr-Digest" ? "sha-256=:" + base64 + ':' : "SHA-256=" + base64;
    QVERIFY(serve(m_archive, QDateTime::currentDateTimeUtc().addSecs(-3600)));
    // Only on the one file; "always" puts it on the 206 answers too.
    QVERIFY(startServers("        location = " + m_path.toLatin1() + " { add_header " + header + " \"" + value +
                         "\" always; }"));
    if (cut) {
        QRandomGenerator random(cutSeed());
        const qint64 cutAt = 1 + qint64(random.bounded(quint32(m_archive.size() - 1)));
        qInfo() << "cut at" << cutAt << "of" << m_archive.size();
        m_relay->cutAfter(0, cutAt);
    }

    SavedArchive saved(savePath());
    HostSpies host;
    DownloadManager::Instance()->Download(m_relay->url(m_path));
    WAIT_VERIFY_WITH_TIMEOUT(transferEnded(host), 20000);

    const QList<Relay::Exchange> &exchanges = m_relay->exchanges;
    QCOMPARE(exchanges.size(), cut ? 2 : 1);
    for (const Relay::Exchange &exchange : exchanges)
        QCOMPARE(headerOf(exchange.answer, header), value);
    if (cut)
        QCOMPARE(statusOf(exchanges.at(1).answer), 206);

    QStringList expected;
    if (cut)
        expected << resuming(1);
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    if (right) {
        expected << QStringLiteral("Download completed.");
        QCOMPARE(host.texts(), expected);
        QCOMPARE(host.tray.size(), 1);
        const QByteArray written = difference(saved.bytes, m_archive);
        QVERIFY2(written.isEmpty(), written.constData());
        QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_content);
        QVERIFY(installed(registry));
    } else {
        expected << QStringLiteral("Download damaged: stamp.zip (checksum mismatch)");
        QCOMPARE(host.texts(), expected);
        QCOMPARE(host.status.last().at(0).toInt(), 2);
        QVERIFY(host.tray.isEmpty());
        QVERIFY(!installed(registry));
    }
    // Neither the partial download nor the archive stays, damaged or installed.
    QCOMPARE(tempEntries(), QStringList());
}

QTEST_MAIN(tst_DownloadNginx)
#include "tst_downloadnginx.moc"
