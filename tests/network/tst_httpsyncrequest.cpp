/*
 * Runs the blocking HTTP request class against live loopback servers and checks what a caller gets
 * back: success flag, body, time taken and what went over the wire. The class has two back-ends,
 * chosen by constructor: one takes a shared access manager and full URLs through SyncNetGet, the
 * other a single host and port with paths through SyncGet and SyncPost. The routes in initTestCase
 * are shared by the tests and must be registered before the server starts. The silent server
 * instead lives in the test's own thread, so it moves only while a request or a wait macro runs
 * events.
 */
#include "common/waitfor.h"
#include "network/httpsyncrequest.h"
#include "network/networkaccessmanager.h"

#include "common/testhost.h"
#include "common/testserver.h"
#include "networktest.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <chrono>
#include <future>
#include <thread>

using Hivora::HttpSyncRequest;
using Hivora::NetworkAccessManager;

// Accepts connections and never answers them; counts the ones the client closes.
class SilentServer : public QTcpServer
{
public:
    // Port 0 lets the system pick a free port, so url() is right only after this listen has
    // succeeded.
    SilentServer() { listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/hang").arg(serverPort()); }
    // Counts over the server's whole life, so a second request against the same server brings it
    // to 2, not back to 1.
    int closed = 0;

protected:
    void incomingConnection(qintptr handle) override
    {
        // Parented to the server, so a connection the client never closes still goes when the
        // server does.
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(handle);
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
    }
};

// Records how each of its replies ended, as the request's own finish slots see it.
class RecordingRequest : public HttpSyncRequest
{
public:
    using HttpSyncRequest::HttpSyncRequest;
    // One entry for each finished reply, in order. A list with exactly one entry therefore also
    // proves that no second reply was started.
    QList<QNetworkReply::NetworkError> ends;

protected:
    void NetFinished(QNetworkReply *reply) override
    {
        // The error is noted before the base class gets the reply, so the record does not depend
        // on what the base does with it.
        ends.append(reply->error());
        HttpSyncRequest::NetFinished(reply);
    }
    void HttpFinished(QNetworkReply *reply) override
    {
        ends.append(reply->error());
        HttpSyncRequest::HttpFinished(reply);
    }
};

// The slots run in order of declaration and share one server. Tests that look at recorded requests
// clear the record first.
class tst_HttpSyncRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The host comes up before the fixture, which is why the fixture is a pointer filled here
        // and not a plain member.
        initTestHost();
        m_fixture.reset(new PluginFixture);
        m_server.server().Get(
            "/zero", [](const httplib::Request &, httplib::Response &res) { res.set_content("0", "text/plain"); });
        m_server.server().Get("/fast", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("fast body", "text/plain");
        });
        // Answers only once the client has finished the other request.
        m_server.server().Get("/slow", [this](const httplib::Request &, httplib::Response &res) {
            // The result of the wait is ignored: after 10 s the answer goes out anyway, so a
            // failing test cannot block a server thread for good. A promise hands out its future
            // once, so this route can serve only one request per run; a second get_future would
            // throw.
            m_otherFinished.get_future().wait_for(std::chrono::seconds(10));
            res.set_content("slow body", "text/plain");
        });
        m_server.server().Get("/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        m_server.server().Post("/echo", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content("got " + std::to_string(req.body.size()), "text/plain");
        });
        // size=N bytes at once; or piece=N bytes a tick up to total=M, without a length.
        m_server.server().Get("/sized", [](const httplib::Request &req, httplib::Response &res) {
            if (req.has_param("size")) {
                // The whole body is set at once, so its length is known up front, unlike in the
                // chunked branch below.
                res.set_content(std::string(std::stoul(req.get_param_value("size")), 's'), "text/plain");
                return;
            }
            const size_t piece = std::stoul(req.get_param_value("piece"));
            const size_t total = std::stoul(req.get_param_value("total"));
            // Not a text type: the server would compress it, holding the pieces back.
            res.set_chunked_content_provider("application/octet-stream",
                                             [piece, total](size_t offset, httplib::DataSink &sink) {
                                                 // The provider is called again with the count of
                                                 // bytes sent so far, and done() ends the chunked
                                                 // body once that count reaches the total.
                                                 if (offset >= total) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // The site's pace, in its own thread.
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                 // The last piece is cut to what is left: with
                                                 // piece=4096 and total=131072, 32 full pieces go out
                                                 // and offset then equals total.
                                                 const std::string bytes(std::min(piece, total - offset), 't');
                                                 return sink.write(bytes.data(), bytes.size());
                                             });
        });
        QVERIFY(m_server.start());
    }

    void cleanupTestCase()
    {
        // The shared manager goes first, while the server and the fixture it worked with still
        // exist.
        NetworkAccessManager::DestroyInstance();
        m_server.stop();
        m_fixture.reset();
    }

    // Two requests run on one manager, and the wait for /slow must not end when /fast finishes.
    // /slow is held until the finished signal of /fast has been handled here, which can happen
    // only if the waiting call runs the event loop.
    void waitsForItsOwnReply()
    {
        NetworkAccessManager *manager = NetworkAccessManager::Instance();
        QNetworkReply *other = manager->get(QNetworkRequest(m_server.url(QStringLiteral("/fast"))));
        QSignalSpy otherFinished(other, &QNetworkReply::finished);
        // Releases the /slow handler in the server's thread. A promise may be set once, which
        // holds because a reply finishes once.
        connect(other, &QNetworkReply::finished, this, [this] { m_otherFinished.set_value(); });

        HttpSyncRequest request(manager);
        QByteArray body;
        QVERIFY(request.SyncNetGet(m_server.url(QStringLiteral("/slow")).toString(), &body));
        QCOMPARE(otherFinished.count(), 1); // it finished first, during the wait
        QCOMPARE(body, QByteArray("slow body"));
        QCOMPARE(other->readAll(), QByteArray("fast body"));
        other->deleteLater();
    }

    void bodyZero()
    {
        HttpSyncRequest request(NetworkAccessManager::Instance());
        // The old content shows that the body is replaced, not appended to: "old0" would fail the
        // comparison.
        QByteArray body = "old";
        QVERIFY(request.SyncNetGet(m_server.url(QStringLiteral("/zero")).toString(), &body));
        QCOMPARE(body, QByteArray("0"));
        // The same object serves a second call.
        QVERIFY(request.SyncNetGet(m_server.url(QStringLiteral("/zero")).toString(), &body));
        QCOMPARE(body, QByteArray("0"));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("host name that does not resolve") << QStringLiteral("http://no-such-host.invalid/checklogin");
        // A port with no listener makes the connection fail at once, without the time limit coming
        // into play.
        QTest::newRow("connection refused") << QStringLiteral("http://127.0.0.1:%1/").arg(freePort());
        QTest::newRow("error status") << m_server.url(QStringLiteral("/missing")).toString();
    }
    void failures()
    {
        QFETCH(QString, url);
        HttpSyncRequest request(NetworkAccessManager::Instance());
        QByteArray body = "old";
        QVERIFY(!request.SyncNetGet(url, &body));
        // Where no answer came at all the old body must be emptied. For an error status only the
        // failed return is pinned down, since such an answer can bring a body of its own.
        if (!url.endsWith(QLatin1String("/missing")))
            QCOMPARE(body, QByteArray());
    }

    // With no manager and no host there is nothing to send with. The call fails before it touches
    // the body, unlike a request that was sent and failed, which empties it.
    void withoutManager()
    {
        HttpSyncRequest request;
        QByteArray body = "old";
        QVERIFY(!request.SyncNetGet(m_server.url(QStringLiteral("/zero")).toString(), &body));
        QCOMPARE(body, QByteArray("old"));
    }

    void timeLimit()
    {
        SilentServer silent;
        RecordingRequest request(NetworkAccessManager::Instance());
        // Pins the default of 30 s, so the short limit set next is known to be a real change.
        QCOMPARE(request.TimeLimit(), 30000);
        request.SetTimeLimit(300);
        QByteArray body = "old";
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!request.SyncNetGet(silent.url(), &body));
        // The lower bound leaves 10 ms for a timer that fires a little early. The upper one is far
        // below the default of 30 s, so a limit that was ignored shows up.
        QVERIFY2(clock.elapsed() >= 290 && clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
        QCOMPARE(body, QByteArray());
        // The request itself is ended before the call returns, not just the wait: its reply
        // ends as canceled and its connection closes.
        QCOMPARE(request.ends, QList<QNetworkReply::NetworkError>{QNetworkReply::OperationCanceledError});
        // The server sees the close only when events run in this thread, so the count is polled
        // and not compared at once.
        WAIT_COMPARE(silent.closed, 1);

        // The one-host back-end is bounded the same way.
        RecordingRequest host(QStringLiteral("127.0.0.1"), silent.serverPort());
        host.SetTimeLimit(300);
        QVERIFY(!host.SyncGet(QStringLiteral("/hang")));
        QCOMPARE(host.ends, QList<QNetworkReply::NetworkError>{QNetworkReply::OperationCanceledError});
        // The same server counted the first request's close already, hence 2.
        WAIT_COMPARE(silent.closed, 2);
    }

    void answersAreBounded_data()
    {
        // Each row gives a path for /sized, the back-end, the expected result and the expected
        // size of the body. Size 0 stands for a body that was emptied because the answer was
        // refused.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("oneHost"); // the one-host back-end, into an answer device
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("bodySize"); // -1: what arrived, unchecked

        // 1048576 bytes. The bound itself still passes and one byte more fails, so the two rows
        // below fix the limit from both sides.
        const int bound = 1 << 20;
        QTest::newRow("1 MiB") << QStringLiteral("/sized?size=%1").arg(bound) << false << true << bound;
        QTest::newRow("1 MiB and a byte") << QStringLiteral("/sized?size=%1").arg(bound + 1) << false << false << 0;
        QTest::newRow("1 MiB and a byte, one host")
            << QStringLiteral("/sized?size=%1").arg(bound + 1) << true << false << -1;
        // No length is announced, so the excess can be noticed only while reading: 16 pieces of
        // 65536 reach 1048576 exactly and the 17th goes over.
        QTest::newRow("an endless 4 MiB, without a length")
            << QStringLiteral("/sized?piece=65536&total=4194304") << false << false << 0;
        // A byte a tick is some 10 bytes a window, against the 1 KiB it asks for.
        QTest::newRow("a byte a tick") << QStringLiteral("/sized?piece=1&total=100000") << false << false << -1;
        QTest::newRow("a byte a tick, one host")
            << QStringLiteral("/sized?piece=1&total=100000") << true << false << -1;
        // Some 40 KiB a window, for several windows.
        QTest::newRow("4 KiB a tick") << QStringLiteral("/sized?piece=4096&total=131072") << false << true << 131072;
    }
    // A body read whole stays under the document bound, and one that crawls ends at the stall
    // window, long before the time limit.
    void answersAreBounded()
    {
        QFETCH(QString, path);
        QFETCH(bool, oneHost);
        QFETCH(bool, success);
        QFETCH(int, bodySize);
        // Ten of the server's 20 ms ticks, short enough to let a crawling answer fail quickly.
        const int stallWindow = 200;
        QElapsedTimer clock;
        clock.start();
        if (oneHost) {
            HttpSyncRequest request(QStringLiteral("127.0.0.1"), quint16(m_server.port()));
            request.SetStallWindow(stallWindow);
            QBuffer answer;
            answer.open(QIODevice::WriteOnly);
            QCOMPARE(request.SyncGet(path, &answer), success);
            // Checked for refused answers too: what reached the device before the failure must
            // also stay within 1 MiB.
            QVERIFY(answer.size() <= 1 << 20);
        } else {
            HttpSyncRequest request(NetworkAccessManager::Instance());
            // Pins the default window of 15 s before it is replaced.
            QCOMPARE(request.StallWindow(), 15000);
            request.SetStallWindow(stallWindow);
            QByteArray body = "old";
            QCOMPARE(request.SyncNetGet(m_server.url(path).toString(), &body), success);
            if (bodySize >= 0)
                QCOMPARE(body.size(), bodySize);
        }
        // The crawling answer would need 100000 ticks of 20 ms, over half an hour. Ending below 10
        // s rules out both reading it to the end and waiting for the 30 s limit.
        QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
    }

    void managerDestroyedDuringTheWait()
    {
        SilentServer silent;
        auto *manager = new QNetworkAccessManager;
        HttpSyncRequest request(manager);
        // Fires inside the blocking call, which runs events while it waits. The manager's replies
        // are its children, so the awaited reply dies with it and the wait has to end without one.
        QTimer::singleShot(100, manager, [manager] { delete manager; });
        QByteArray body = "old";
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!request.SyncNetGet(silent.url(), &body));
        QVERIFY(clock.elapsed() < 10000); // well before the 30-second limit
        QCOMPARE(body, QByteArray());
    }

    void postBytesArriveExactly_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("text") << QByteArray("name=value&other=1");
        // The length is given because the literal holds zero bytes: without it the array would
        // stop at the first one and be empty. 2 + 4 + 2 + 4 bytes make 12.
        QTest::newRow("binary with zeros and line ends") << QByteArray("\x00\x01\r\n\r\n\xff\x00tail", 12);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("large") << QByteArray(8000, 'x'); // the test server takes forms up to 8 KiB
    }
    void postBytesArriveExactly()
    {
        QFETCH(QByteArray, data);
        // Forgets requests of earlier rows, so that the count of 1 below speaks for this post
        // alone.
        m_server.clearRequests();
        HttpSyncRequest request(QStringLiteral("127.0.0.1"), quint16(m_server.port()));
        QBuffer answer;
        answer.open(QIODevice::WriteOnly);
        QVERIFY(request.SyncPost(QStringLiteral("/echo"), data, &answer));
        // The echo gives the size the server saw, "got 12" for the binary row. The recorded body
        // is then compared byte by byte.
        QCOMPARE(answer.data(), "got " + QByteArray::number(data.size()));
        WAIT_COMPARE(m_server.requests("/echo").count(), 1);
        const RecordedRequest recorded = m_server.requests("/echo").first();
        QCOMPARE(recorded.method, QByteArray("POST"));
        QCOMPARE(recorded.body, data);
    }

    // One object serves several calls in a row here, and a body goes to the device passed with
    // that call, not to an earlier one.
    void oneHostBackEnd()
    {
        HttpSyncRequest request(QStringLiteral("127.0.0.1"), quint16(m_server.port()));
        QBuffer answer;
        answer.open(QIODevice::WriteOnly);
        QVERIFY(request.SyncGet(QStringLiteral("/zero"), &answer));
        QCOMPARE(answer.data(), QByteArray("0"));
        // Without an answer device the body is dropped.
        QVERIFY(request.SyncGet(QStringLiteral("/zero")));
        // An error status is an answer, not a failure of the connection.
        QBuffer missing;
        missing.open(QIODevice::WriteOnly);
        QVERIFY(request.SyncGet(QStringLiteral("/missing"), &missing));
        QCOMPARE(missing.data(), QByteArray("not here"));
        // A post from a device.
        QBuffer data;
        // QBuffer ignores setData once it is open, so the content has to come before open.
        data.setData("abc");
        data.open(QIODevice::ReadOnly);
        QBuffer echo;
        echo.open(QIODevice::WriteOnly);
        QVERIFY(request.SyncPost(QStringLiteral("/echo"), &data, &echo));
        QCOMPARE(echo.data(), QByteArray("got 3"));
        // Nobody listening.
        HttpSyncRequest refused(QStringLiteral("127.0.0.1"), freePort());
        QVERIFY(!refused.SyncGet(QStringLiteral("/zero")));
    }

    void pathStaysOnTheHost_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("target");
        // The %1 is filled with the second server's port in the test, since that port is not known
        // when the rows are made.
        QTest::newRow("absolute address of another server")
            << QStringLiteral("http://127.0.0.1:%1/zero") << QByteArray("/http://127.0.0.1:%1/zero");
        QTest::newRow("network-path reference")
            << QStringLiteral("//127.0.0.1:%1/zero") << QByteArray("/127.0.0.1:%1/zero");
        QTest::newRow("path without a leading slash") << QStringLiteral("zero") << QByteArray("/zero");
        QTest::newRow("query kept as written")
            << QStringLiteral("/zero?a=1&b=c%20d") << QByteArray("/zero?a=1&b=c%20d");
    }
    void pathStaysOnTheHost()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, target);
        // A second server with the same path but another body: if the request left its host, both
        // the answer and this server's record would show it.
        TestServer other;
        other.server().Get(
            "/zero", [](const httplib::Request &, httplib::Response &res) { res.set_content("other", "text/plain"); });
        QVERIFY(other.start());
        // Rows without %1 must skip arg(): it would take the %20 in the query row for a place
        // marker and replace it.
        if (path.contains(QLatin1String("%1"))) {
            path = path.arg(other.port());
            target.replace("%1", QByteArray::number(other.port()));
        }

        m_server.clearRequests();
        HttpSyncRequest request(QStringLiteral("127.0.0.1"), quint16(m_server.port()));
        QBuffer answer;
        answer.open(QIODevice::WriteOnly);
        QVERIFY(request.SyncGet(path, &answer));
        QVERIFY(answer.data() != QByteArray("other"));
        WAIT_COMPARE(m_server.requests().count(), 1);
        // Where the server keeps a doubled slash, the target may start with two.
        const QByteArray sent = m_server.requests().first().target;
        QVERIFY2(sent == target || sent == '/' + target, sent.constData());
        QCOMPARE(other.requests().count(), 0);
        other.stop();
    }

private:
    QScopedPointer<PluginFixture> m_fixture;
    TestServer m_server;
    // Carries one signal from the test's thread to the /slow handler. It is good for a single use,
    // so a further test needs a promise of its own.
    std::promise<void> m_otherFinished;
};

// The class is declared in a .cpp file, so the moc output has to be included here for its slots to
// be found.
QTEST_MAIN(tst_HttpSyncRequest)
#include "tst_httpsyncrequest.moc"
