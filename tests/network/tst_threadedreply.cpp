#include "network/backgroundnetwork.h"
#include "network/constants.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "network/threadedreply.h"

#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"
#include "networktest.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

using Hivora::NetworkAccessManager;
using Hivora::ThreadedReply;

namespace
{

// Marks the test's requests as the web engine's.
const auto EngineAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 7);
bool IsEngineRequest(const QNetworkRequest &request)
{
    return request.attribute(EngineAttribute).toBool();
}

const int HeaderTimeout = 300;
// Past the engine replies' bound of 1 MiB: read as it comes, it must all arrive.
const int LargeBody = 3 * 1024 * 1024 + 17;
// Well past a domain's limit. No more: Qt's reply re-reads the whole Set-Cookie list at each
// line on its thread (the stall benchmark takes 10,000). Qt 6 takes at most 100 header fields
// from an answer and fails one with more: there, just under that.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
const int ManyCookies = 90;
#else
const int ManyCookies = 1000;
#endif

// Holds the server's answers back until released; each release lets go of the answers begun
// before it. Never longer than 10 s, so that a failing test cannot hang the server's shutdown.
class Hold
{
public:
    int generation() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_generation;
    }
    void waitPast(int generation)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_generation != generation; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_generation = 0;
};

// What a consumer that reads as the engine does (on each readyRead) saw of a reply.
struct Outcome {
    bool threaded = false;
    int status = 0;
    QByteArray reason;
    QUrl redirect;
    QUrl url;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool headersTimedOut = false;
    QList<QPair<QByteArray, QByteArray>> headers; // without Date
    QByteArray body;
    bool headBeforeData = true;
    int finished = 0;
    int managerFinished = 0;
};

// Counts what the shared jar is asked to store.
class CountingJar : public Hivora::NetworkCookieJar
{
public:
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookies, const QUrl &url) override
    {
        ++calls;
        offered += cookies.size();
        return NetworkCookieJar::setCookiesFromUrl(cookies, url);
    }
    int calls = 0;
    int offered = 0;
};

// How many replies the network thread's manager holds now.
int networkThreadReplies()
{
    QNetworkAccessManager *manager = NetworkAccessManager::Instance()->Background()->Manager();
    int count = 0;
    QMetaObject::invokeMethod(
        manager,
        [manager, &count] {
            count = manager->findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly).size();
        },
        Qt::BlockingQueuedConnection);
    return count;
}

} // namespace

class tst_ThreadedReply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void loadMatchesDirect_data();
    void loadMatchesDirect();
    void manyCookiesStoredOnce();
    void boundedWhileUnread_data();
    void boundedWhileUnread();
    void abortMidBody();
    void goneMidBody();

private:
    Outcome load(const QUrl &url, bool threaded, QNetworkAccessManager::Operation op, bool followRedirects = false);

    PluginFixture m_plugin;
    TestServer m_server;
    Hold m_hold;
};

void tst_ThreadedReply::initTestCase()
{
    initTestHost();
    qRegisterMetaType<QNetworkReply *>();
    QStandardPaths::setTestModeEnabled(true);
    setCommunityHost(QStringLiteral("127.0.0.1"));
    NetworkAccessManager::SetEngineRequestTest(&IsEngineRequest);
    httplib::Server &server = m_server.server();
    server.Get("/page", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Repeated", "one");
        res.set_header("X-Repeated", "two");
        res.set_header("ETag", "\"v1\"");
        res.set_content("<html><body>the page</body></html>", "text/html");
    });
    server.Get("/moved", [](const httplib::Request &, httplib::Response &res) {
        res.status = 301;
        res.set_header("Location", "/page");
        res.set_content("moved", "text/plain");
    });
    server.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("not here", "text/html");
    });
    server.Get("/large", [](const httplib::Request &, httplib::Response &res) {
        QByteArray body(LargeBody, 'x');
        for (int i = 0; i < body.size(); i += 4093)
            body[i] = char('a' + (i / 4093) % 26);
        res.set_content(body.toStdString(), "application/octet-stream");
    });
    server.Get("/silent", [this](const httplib::Request &, httplib::Response &res) {
        m_hold.waitPast(m_hold.generation());
        res.set_content("late", "text/plain");
    });
    server.Get("/cookies", [](const httplib::Request &, httplib::Response &res) {
        for (int i = 0; i < ManyCookies; ++i)
            res.set_header("Set-Cookie", "c" + std::to_string(i) + "=v; Path=/");
        res.set_content("cookies", "text/plain");
    });
    // A first piece, then nothing until released; then as much as the client takes.
    server.Get("/held", [this](const httplib::Request &, httplib::Response &res) {
        const int generation = m_hold.generation();
        res.set_chunked_content_provider(
            "application/octet-stream", [this, generation](size_t offset, httplib::DataSink &sink) {
                const std::string piece(size_t{64} * 1024, 'h');
                if (offset > 0)
                    m_hold.waitPast(generation);
                return offset < size_t{64} * 1024 * 1024 && sink.write(piece.data(), piece.size());
            });
    });
    QVERIFY(m_server.start());
}

void tst_ThreadedReply::cleanupTestCase()
{
    m_hold.release();
    NetworkAccessManager::SetEngineRequestTest(nullptr);
    NetworkAccessManager::DestroyInstance();
}

void tst_ThreadedReply::init()
{
    NetworkAccessManager::Instance()->SetHeaderTimeout(Hivora::NetworkConstants::HeaderTimeout);
}

void tst_ThreadedReply::cleanup()
{
    m_hold.release();
    NetworkAccessManager::Instance()->SetEngineLoadsThreaded(true);
}

Outcome tst_ThreadedReply::load(const QUrl &url, bool threaded, QNetworkAccessManager::Operation op,
                                bool followRedirects)
{
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    manager->SetEngineLoadsThreaded(threaded);
    QNetworkRequest request(url);
    request.setAttribute(EngineAttribute, true);
    // Answers as they are sent, both ways alike: Qt 6.4, following a redirect whose body came
    // compressed, at times keeps that answer's Content-Encoding for the next one, or crashes
    // in its decoder.
    request.setRawHeader("Accept-Encoding", "identity");
    if (followRedirects)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QSignalSpy managerFinished(manager, &QNetworkAccessManager::finished);
    QNetworkReply *reply = op == QNetworkAccessManager::HeadOperation ? manager->head(request) : manager->get(request);
    Outcome outcome;
    outcome.threaded = qobject_cast<ThreadedReply *>(reply) != nullptr;
    bool headSeen = false;
    connect(reply, &QNetworkReply::metaDataChanged, reply, [&] { headSeen = true; });
    connect(reply, &QNetworkReply::readyRead, reply, [&] {
        if (!headSeen)
            outcome.headBeforeData = false;
        // In pieces, as the engine reads.
        char piece[8128];
        qint64 read = 0;
        while ((read = reply->read(piece, sizeof piece)) > 0)
            outcome.body.append(piece, int(read));
    });
    connect(reply, &QNetworkReply::finished, reply, [&] { ++outcome.finished; });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(20000);
    if (reply->isOpen())
        outcome.body += reply->readAll();
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    outcome.redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    outcome.url = reply->url();
    outcome.error = reply->error();
    outcome.headersTimedOut = NetworkAccessManager::HeadersTimedOut(reply);
    for (const auto &header : reply->rawHeaderPairs()) {
        if (header.first.compare("Date", Qt::CaseInsensitive) != 0)
            outcome.headers.append(header);
    }
    outcome.managerFinished = managerFinished.size();
    delete reply;
    return outcome;
}

void tst_ThreadedReply::loadMatchesDirect_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("head");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");

    QTest::newRow("200 with a body") << "/page" << false << false << 200 << int(QNetworkReply::NoError);
    QTest::newRow("HEAD") << "/page" << true << false << 200 << int(QNetworkReply::NoError);
    QTest::newRow("301, left to the engine") << "/moved" << false << false << 301 << int(QNetworkReply::NoError);
    QTest::newRow("301 then 200, followed by Qt") << "/moved" << false << true << 200 << int(QNetworkReply::NoError);
    QTest::newRow("404 with a body") << "/missing" << false << false << 404 << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("a body past the read buffer") << "/large" << false << false << 200 << int(QNetworkReply::NoError);
    QTest::newRow("connection refused") << "refused" << false << false << 0
                                        << int(QNetworkReply::ConnectionRefusedError);
    QTest::newRow("header time-out") << "/silent" << false << false << 0 << int(QNetworkReply::OperationCanceledError);
}

void tst_ThreadedReply::loadMatchesDirect()
{
    QFETCH(QString, path);
    QFETCH(bool, head);
    QFETCH(bool, follow);
    QFETCH(int, status);
    QFETCH(int, error);

    const QUrl url = path == QLatin1String("refused")
                         ? QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedLoopbackPort()))
                         : m_server.url(path);
    const bool timesOut = path == QLatin1String("/silent");
    if (timesOut)
        NetworkAccessManager::Instance()->SetHeaderTimeout(HeaderTimeout);
    const auto op = head ? QNetworkAccessManager::HeadOperation : QNetworkAccessManager::GetOperation;

    const Outcome direct = load(url, false, op, follow);
    const Outcome threaded = load(url, true, op, follow);
    QVERIFY(!direct.threaded);
    QVERIFY(threaded.threaded);
    QCOMPARE(direct.status, status);
    QCOMPARE(int(direct.error), error);
    QCOMPARE(direct.headersTimedOut, timesOut);

    QCOMPARE(threaded.status, direct.status);
    QCOMPARE(threaded.reason, direct.reason);
    QCOMPARE(threaded.redirect, direct.redirect);
    QCOMPARE(threaded.url, direct.url);
    QCOMPARE(threaded.error, direct.error);
    QCOMPARE(threaded.headersTimedOut, direct.headersTimedOut);
    QCOMPARE(threaded.headers, direct.headers);
    QCOMPARE(threaded.body.size(), direct.body.size());
    QVERIFY(threaded.body == direct.body);
    QVERIFY(threaded.headBeforeData);
    QCOMPARE(threaded.finished, 1);
    QCOMPARE(threaded.managerFinished, 1);
    // Nothing left behind on the network thread.
    QVERIFY(waitFor([] { return networkThreadReplies() == 0; }));
}

void tst_ThreadedReply::manyCookiesStoredOnce()
{
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    auto *jar = new CountingJar;
    manager->setCookieJar(jar);
    const Outcome outcome = load(m_server.url(QStringLiteral("/cookies")), true, QNetworkAccessManager::GetOperation);
    QVERIFY(outcome.threaded);
    QCOMPARE(outcome.status, 200);
    // Stored once, by the network thread's reply; the GUI thread's copy stores nothing.
    QCOMPARE(jar->calls, 1);
    QCOMPARE(jar->offered, ManyCookies);
    // The header arrives whole, as one value.
    int setCookie = 0;
    for (const auto &header : outcome.headers) {
        if (header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
            ++setCookie;
            QCOMPARE(header.second.count('\n') + 1, ManyCookies);
        }
    }
    QCOMPARE(setCookie, 1);
    manager->setCookieJar(new Hivora::NetworkCookieJar);
}

void tst_ThreadedReply::boundedWhileUnread_data()
{
    QTest::addColumn<qint64>("piece"); // what the consumer reads at a time; 0: all there is
    QTest::newRow("all at once") << qint64{0};
    // Each read leaves most of the buffer full, and the consumer waits for all of it again.
    QTest::newRow("a quarter at a time") << qint64{16} * 1024;
}

void tst_ThreadedReply::boundedWhileUnread()
{
    QFETCH(qint64, piece);
    // A consumer that reads only once the buffer is full: no more than the buffer's size waits
    // for it, and reading makes room for the rest.
    const qint64 bound = qint64{64} * 1024;
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    QNetworkRequest request(m_server.url(QStringLiteral("/large")));
    request.setAttribute(EngineAttribute, true);
    QNetworkReply *reply = manager->get(request);
    QVERIFY(qobject_cast<ThreadedReply *>(reply));
    reply->setReadBufferSize(bound);
    qint64 most = 0;
    QByteArray body;
    connect(reply, &QNetworkReply::readyRead, reply, [&] {
        most = qMax(most, reply->bytesAvailable());
        if (reply->bytesAvailable() >= bound)
            body += piece > 0 ? reply->read(piece) : reply->readAll();
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    body += reply->readAll();
    QCOMPARE(body.size(), LargeBody);
    QVERIFY2(most <= bound, QByteArray::number(most).constData());
    delete reply;
}

void tst_ThreadedReply::abortMidBody()
{
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    QNetworkRequest request(m_server.url(QStringLiteral("/held")));
    request.setAttribute(EngineAttribute, true);
    QNetworkReply *reply = manager->get(request);
    QVERIFY(qobject_cast<ThreadedReply *>(reply));
    QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
    QVERIFY(readyRead.wait(10000));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QSignalSpy errors(reply, &QNetworkReply::errorOccurred);
    reply->abort();
    // As Qt's own: the error and the end within the call.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(reply->errorString(), QStringLiteral("Operation canceled"));
    readyRead.clear();
    // The real reply goes, and its connection with it.
    m_hold.release();
    QVERIFY(waitFor([] { return networkThreadReplies() == 0; }));
    QCOMPARE(readyRead.size(), 0);
    QCOMPARE(finished.size(), 1);
    delete reply;
}

void tst_ThreadedReply::goneMidBody()
{
    // The engine deletes a reply it no longer wants, mid-body, without aborting it.
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    QNetworkRequest request(m_server.url(QStringLiteral("/held")));
    request.setAttribute(EngineAttribute, true);
    QNetworkReply *reply = manager->get(request);
    QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
    QVERIFY(readyRead.wait(10000));
    delete reply;
    m_hold.release();
    QVERIFY(waitFor([] { return networkThreadReplies() == 0; }));
}

QTEST_MAIN(tst_ThreadedReply)
#include "tst_threadedreply.moc"
