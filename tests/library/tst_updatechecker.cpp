// The update check: conditional requests for installed items, their answers in the registry,
// a status line message, at most four at a time, at most once a day; hostile answers end.
#include "common/rawhttprecorder.h"
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"

#include "library/updatechecker.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/contentregistry.h"

#include <kelvara/kernel.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Hivora;

// Runs an UpdateChecker against servers on the loopback and checks what it asks, what it records
// and what it tells the user. A test writes items into the registry on disk, starts a check, waits
// for Finished, then compares the signal's count, LastResult, the host's status messages, a
// freshly loaded registry and the requests the server recorded. The routes and ports are set up
// once; the folder, the preferences and the gate are renewed for each run. Handlers that hold a
// request back wait on a gate shared through a mutex and a condition variable, and cleanup opens
// it so that none is left waiting.
Q_DECLARE_METATYPE(UpdateChecker::CheckRequest)
Q_DECLARE_METATYPE(UpdateCheckResult::Status)

class tst_UpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init and cleanup around each data row as well as each plain test, so rows
    // share no installed items.
    void init();
    void cleanup();

    // Qt Test pairs the slots by name: the one ending in _data fills a table, and its partner runs
    // once per row.
    void answers_data();
    void answers();
    void atMostFourAtATime();
    void onceADay();
    void hostileItemsDoNotHoldTheCheck_data();
    void hostileItemsDoNotHoldTheCheck();
    void allFailedIsNotRecorded_data();
    void allFailedIsNotRecorded();
    void userCheckReports_data();
    void userCheckReports();
    void communityMoved_data();
    void communityMoved();

private:
    // One installed stamp from the given path of the test server, with these validators.
    void install(const QString &path, const QString &etag, const QString &lastModified, bool updateAvailable = false)
    {
        install(m_server.url(path), etag, lastModified, updateAvailable);
    }
    // The same from any address.
    void install(const QUrl &source, const QString &etag, const QString &lastModified, bool updateAvailable = false)
    {
        // The path gives both the file and the item's name: "/held/3" becomes
        // Downloaded/Stamps/held/3.png and "held/3". Paths must therefore differ within one test,
        // whatever their host or port.
        const QString path = source.path();
        const QString file = m_folder->filePath(QStringLiteral("Downloaded/Stamps/") + path.mid(1) + ".png");
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile content(file);
        // A failing QVERIFY leaves only this helper, not the test that called it. That is why
        // callers ask QTest::currentTestFailed() after installing.
        QVERIFY(content.open(QIODevice::WriteOnly));
        content.write("png");
        content.close();
        ContentRegistry registry(ContentRegistry::DefaultPath());
        // Loading before Put keeps the items of earlier install calls in the same test. The result
        // is not checked, since the first call may find no registry yet.
        registry.Load();
        InstalledItem item;
        item.sources = QStringList{source.toString()};
        item.kind = ContentKind::Stamp;
        item.name = path.mid(1);
        item.files << file;
        item.etag = etag;
        item.lastModified = lastModified;
        item.updateAvailable = updateAvailable;
        item.installedAt = QDateTime::currentDateTimeUtc();
        registry.Put(item);
        QVERIFY(registry.Save());
    }
    bool updateAvailable(const QString &path) const
    {
        // Read from disk through a registry of its own, so the answer shows what the checker saved
        // and not what it holds in memory.
        ContentRegistry registry(ContentRegistry::DefaultPath());
        registry.Load();
        const InstalledItem *item = registry.Find(m_server.url(path).toString());
        // Find returns a pointer, so the flag is read while the local registry still lives. An
        // item that is not found gives false, just like one without an update.
        return item && item->updateAvailable;
    }

    void openGate()
    {
        {
            // The flag changes under the mutex, so a handler that has just tested it and is about
            // to sleep cannot miss the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gateOpen = true;
        }
        // Several handlers can be waiting at once, one per held request, so all of them must be
        // woken.
        m_gateChanged.notify_all();
    }
    QDateTime lastUpdateCheck() const
    {
        // The date is invalid as long as no check has been recorded; the tests rely on that to
        // tell a failed check from a done one.
        ContentRegistry registry(ContentRegistry::DefaultPath());
        registry.Load();
        return registry.LastUpdateCheck();
    }
    // Four items of one hostile kind: enough to hold every slot of the check.
    QList<QUrl> hostile(const QString &kind, int count = UpdateChecker::MaxInFlight) const
    {
        QList<QUrl> sources;
        // The index makes each address distinct, so the items do not replace one another in the
        // registry. Apart from the two kinds with a port of their own, the kind is also the route:
        // "slow500" gives /slow500/0 to /slow500/3.
        for (int i = 0; i < count; ++i) {
            if (kind == QLatin1String("endless header"))
                sources << QUrl(QStringLiteral("http://127.0.0.1:%1/endless/%2").arg(m_endless.port()).arg(i));
            else if (kind == QLatin1String("refused"))
                sources << QUrl(QStringLiteral("http://127.0.0.1:%1/refused/%2").arg(m_closedPort).arg(i));
            else
                sources << m_server.url(QStringLiteral("/%1/%2").arg(kind).arg(i));
        }
        return sources;
    }

    TestServer m_server;
    // Answers "HTTP/1.1 200 OK" and a header line that never ends.
    RawHttpRecorder m_endless;
    // A port nothing listens on.
    quint16 m_closedPort = 0;
    std::unique_ptr<QTemporaryDir> m_folder;
    // Owned by this class: made in init, deleted in cleanup once the plug-in no longer points to
    // it.
    HivoraPreferences *m_preferences = nullptr;

    // The site's answers: "/current" knows "v1"; "/changed" now has "v2", and a body that
    // never ends unless the client stops it; "/broken" fails; "/held/N" waits for the gate.
    std::mutex m_mutex;
    std::condition_variable m_gateChanged;
    // Guarded by m_mutex while handlers wait; once open, it stays open until the next init.
    bool m_gateOpen = false;
    // Requests inside the /held handler right now, and below it the highest value that count has
    // reached since init.
    std::atomic<int> m_held{0};
    std::atomic<int> m_mostHeld{0};
};

void tst_UpdateChecker::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    // Builds a handler for one current version. The captured pointer must outlive the server's
    // routes, which string literals do.
    auto conditional = [](const char *etag) {
        return [etag](const httplib::Request &request, httplib::Response &response) {
            response.set_header("ETag", etag);
            response.set_header("Last-Modified", "Wed, 23 Dec 2026 10:00:00 GMT");
            // The header is a std::string, so this compares the text. The quotes belong to the
            // tag: an item must store "v1" with them to get a 304.
            if (request.get_header_value("If-None-Match") == etag) {
                response.status = 304;
                return;
            }
            // Far more than anyone should read to learn the answer.
            response.set_content_provider(size_t{64} * 1024 * 1024, "application/zip",
                                          [](size_t, size_t length, httplib::DataSink &sink) {
                                              // At most 16 KiB go out per call. A failed write
                                              // returns false, which ends the answer once the
                                              // client has closed the connection.
                                              const std::string chunk(std::min<size_t>(length, 16384), 'z');
                                              return sink.write(chunk.data(), chunk.size());
                                          });
        };
    };
    m_server.server().Get("/current", conditional("\"v1\""));
    m_server.server().Get("/changed", conditional("\"v2\""));
    m_server.server().Get("/dated", [](const httplib::Request &request, httplib::Response &response) {
        response.set_header("Last-Modified", "Wed, 23 Dec 2026 10:00:00 GMT");
        // The dates are compared as text, not as times: Wednesday's exact string gives 304, while
        // an older date or no header at all gives 200. No ETag is ever sent here.
        response.status = request.get_header_value("If-Modified-Since") == "Wed, 23 Dec 2026 10:00:00 GMT" ? 304 : 200;
    });
    m_server.server().Get("/broken",
                          [](const httplib::Request &, httplib::Response &response) { response.status = 500; });
    m_server.server().Get(R"(/held/(\d+))", [this](const httplib::Request &, httplib::Response &response) {
        const int now = ++m_held;
        int most = m_mostHeld;
        // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends when
        // this value is stored or another thread has stored one at least as high: with now at 3
        // and most at 2, a rival's 4 makes the exchange fail, and 3 > 4 stops the loop.
        while (now > most && !m_mostHeld.compare_exchange_weak(most, now)) {
        }
        wakeTestLoop();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The wait gives up the mutex, so other handlers can get in and the test can open the
            // gate. The predicate lets requests through that arrive after the opening, and the 30
            // seconds bound the wait if it never opens.
            m_gateChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_gateOpen; });
        }
        // Counted down before the answer leaves. Otherwise the checker could react to the answer
        // with its next request while this one still counted, and the maximum would read 5 with
        // only four in flight.
        --m_held;
        response.status = 304;
    });
    // The attack on the check: an error status (or a new version) with a 100 MB length,
    // then a byte at a time for as long as the client listens.
    auto trickle = [](int status, const char *etag) {
        return [status, etag](const httplib::Request &, httplib::Response &response) {
            response.status = status;
            response.set_header("ETag", etag);
            response.set_content_provider(size_t{100} * 1024 * 1024, "application/zip",
                                          [](size_t, size_t, httplib::DataSink &sink) {
                                              // One byte every 20 ms would take about 24 days for
                                              // the announced 100 MiB, so a check that ends within
                                              // the test's wait cannot have read the body.
                                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              return sink.write("z", 1);
                                          });
        };
    };
    m_server.server().Get(R"(/slow500/(\d+))", trickle(500, "\"v1\""));
    // The items are installed with "v1", so "v9" makes this a real update that the status and
    // headers already reveal.
    m_server.server().Get(R"(/slow200/(\d+))", trickle(200, "\"v9\""));
    // Takes the request and says nothing until the test ends.
    m_server.server().Get(R"(/silent/(\d+))", [this](const httplib::Request &, httplib::Response &response) {
        // Unlike /held, this route keeps no count, so it does not disturb the maximum that the
        // slot test reads.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_gateChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_gateOpen; });
        response.status = 304;
    });
    QVERIFY(m_server.start());
    m_endless.setAnswer(RawHttpRecorder::Answer::EndlessHeader);
    QVERIFY(m_endless.start());
    // Listening reserves a port number the system considers free. The socket closes when this
    // function returns, and later connections to that port are refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    m_closedPort = closed.serverPort();
}

void tst_UpdateChecker::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    m_preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(m_preferences);
    m_preferences->SetCommunityFolder(m_folder->path());
    // Settling comes before clearing, so that requests left over from the previous test are not
    // counted in this one.
    m_server.settle();
    m_server.clearRequests();
    // The previous cleanup left the gate open; unless it is closed again, /held and /silent would
    // answer at once.
    m_gateOpen = false;
    m_mostHeld = 0;
}

void tst_UpdateChecker::cleanup()
{
    // Runs after a failed test too, where handlers may still be waiting and would otherwise hold
    // on for up to 30 seconds.
    openGate();
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    // communityMoved writes these keys to the settings, which outlive the temporary folder.
    // Removing them here, not in that test, covers an early return as well.
    for (const char *key : {"CommunityHost", "CommunityScheme", "CommunityPort"})
        settings.remove(QLatin1String(key));
    NetworkAccessManager::DestroyInstance();
    // The plug-in must let go of the preferences before they are deleted, or it would keep a
    // dangling pointer.
    HivoraPlugin::SetPreferences(nullptr);
    delete m_preferences;
    m_preferences = nullptr;
}

void tst_UpdateChecker::answers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("etag");
    QTest::addColumn<QString>("lastModified");
    QTest::addColumn<bool>("wasAvailable");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QByteArray>("condition"); // the header that carries the validator
    QTest::addColumn<bool>("available");

    QTest::newRow("304: current") << "/current"
                                  << "\"v1\""
                                  << "" << false << true << QByteArray("If-None-Match") << false;
    QTest::newRow("200 with a new ETag: an update, the body not read")
        << "/changed"
        << "\"v1\""
        << "" << false << true << QByteArray("If-None-Match") << true;
    QTest::newRow("Last-Modified only: If-Modified-Since, 304")
        << "/dated"
        << ""
        << "Wed, 23 Dec 2026 10:00:00 GMT" << false << true << QByteArray("If-Modified-Since") << false;
    QTest::newRow("Last-Modified only, an older one: 200 is an update")
        << "/dated"
        << ""
        << "Mon, 21 Dec 2026 10:00:00 GMT" << false << true << QByteArray("If-Modified-Since") << true;
    // /changed would report an update if it were asked, so the expected false also shows that no
    // request was made.
    QTest::newRow("no validator: not asked") << "/changed"
                                             << ""
                                             << "" << false << false << QByteArray() << false;
    // The item starts out flagged, and the flag must survive the error 500. Finished then still
    // counts 1, so the count covers updates found earlier too.
    QTest::newRow("a failing site changes nothing") << "/broken"
                                                    << "\"v1\""
                                                    << "" << true << true << QByteArray("If-None-Match") << true;
}

void tst_UpdateChecker::answers()
{
    QFETCH(QString, path);
    QFETCH(QString, etag);
    QFETCH(QString, lastModified);
    QFETCH(bool, wasAvailable);
    QFETCH(bool, asked);
    QFETCH(QByteArray, condition);
    QFETCH(bool, available);
    install(path, etag, lastModified, wasAvailable);
    if (QTest::currentTestFailed())
        return;

    // The spies are connected before the check starts, so a signal sent early is not lost.
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check();
    WAIT_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).toInt(), available ? 1 : 0);
    QCOMPARE(updateAvailable(path), available);

    m_server.settle();
    const QList<RecordedRequest> requests = m_server.requests(path.toLatin1());
    QCOMPARE(requests.size(), asked ? 1 : 0);
    // The guard also keeps first() off an empty list. The expected value is the ETag if the item
    // has one, otherwise its Last-Modified date.
    if (asked)
        QCOMPARE(requests.first().header(condition), (etag.isEmpty() ? lastModified : etag).toLatin1());
    if (available) {
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().at(0).toInt(), 0);
        QCOMPARE(status.first().at(1).toString(), QStringLiteral("1 update(s) available in Installed Content"));
    } else {
        QCOMPARE(status.size(), 0);
    }
}

void tst_UpdateChecker::atMostFourAtATime()
{
    // Six items are two more than the slots, so two must wait for their turn.
    for (int i = 0; i < 6; ++i)
        install(QStringLiteral("/held/%1").arg(i), QStringLiteral("\"v1\""), QString());
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check();
    // Once four are held the gate opens, and the remaining two pass straight through because the
    // predicate is already true.
    WAIT_COMPARE(m_held.load(), 4);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = true;
    }
    m_gateChanged.notify_all();
    WAIT_COMPARE(finished.size(), 1);
    // The server could hold all six at once: the checker never sent more than four.
    QCOMPARE(m_mostHeld.load(), 4);
    m_server.settle();
    QCOMPARE(m_server.requests().size(), 6);
}

void tst_UpdateChecker::onceADay()
{
    install(QStringLiteral("/current"), QStringLiteral("\"v1\""), QString());
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.CheckIfDue(); // never checked: due
    WAIT_COMPARE(finished.size(), 1);
    checker.CheckIfDue(); // just checked: not due
    QCOMPARE(finished.size(), 1);

    ContentRegistry registry(ContentRegistry::DefaultPath());
    registry.Load();
    // 25 hours back is one hour past the daily limit. The change goes through the file, so the
    // same checker must read the date from there to see that it is due.
    registry.SetLastUpdateCheck(QDateTime::currentDateTimeUtc().addSecs(qint64{-25} * 3600));
    QVERIFY(registry.Save());
    checker.CheckIfDue();
    WAIT_COMPARE(finished.size(), 2);
    m_server.settle();
    // Three calls but two requests: the call right after the first check sent nothing.
    QCOMPARE(m_server.requests("/current").size(), 2);
}

void tst_UpdateChecker::hostileItemsDoNotHoldTheCheck_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("deadline");    // milliseconds
    QTest::addColumn<int>("stallWindow"); // milliseconds, for 1 KiB
    QTest::addColumn<bool>("hostileUpdates");

    // Longer than the 20 seconds the test waits, so a limit set to this value cannot be what ended
    // the check in a passing row.
    const int never = 60 * 1000;
    // Ended by their status alone, long before any timer.
    QTest::newRow("500 with 100 MB, a byte at a time") << "slow500" << never << never << false;
    QTest::newRow("200 of a new version, a byte at a time") << "slow200" << never << never << true;
    QTest::newRow("no answer: the deadline ends it") << "silent" << 200 << never << false;
    QTest::newRow("no answer: the stall window ends it") << "silent" << never << 200 << false;
    QTest::newRow("a header that never ends: the deadline ends it") << "endless header" << 200 << never << false;
    QTest::newRow("a header that never ends: the stall window ends it") << "endless header" << never << 200 << false;
}

// Four hostile items take every slot first; the others are still asked, and the check ends
// and is recorded.
void tst_UpdateChecker::hostileItemsDoNotHoldTheCheck()
{
    QFETCH(QString, kind);
    QFETCH(int, deadline);
    QFETCH(int, stallWindow);
    QFETCH(bool, hostileUpdates);
    // Installed ahead of the two honest items, so the hostile ones are first in line for the
    // slots.
    for (const QUrl &source : hostile(kind))
        install(source, QStringLiteral("\"v1\""), QString());
    install(QStringLiteral("/current"), QStringLiteral("\"v1\""), QString());
    install(QStringLiteral("/changed"), QStringLiteral("\"v1\""), QString());
    if (QTest::currentTestFailed())
        return;

    UpdateChecker checker;
    checker.SetRequestDeadline(deadline);
    checker.SetStallWindow(stallWindow, 1024);
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check(UpdateChecker::CheckRequest::User);
    QVERIFY(finished.wait(20000));
    // /changed always counts as one. With slow200 the four hostile items are updates as well,
    // which makes 5.
    const int updates = 1 + (hostileUpdates ? UpdateChecker::MaxInFlight : 0);
    QCOMPARE(finished.first().at(0).toInt(), updates);
    QCOMPARE(checker.LastResult().status, UpdateCheckResult::Status::UpdatesAvailable);
    QVERIFY(lastUpdateCheck().isValid());
    QVERIFY(updateAvailable(QStringLiteral("/changed")));
    QVERIFY(!updateAvailable(QStringLiteral("/current")));
    // The silent site may speak now: the checker has long given up on it.
    openGate();
    m_server.settle();
    QCOMPARE(m_server.requests("/current").size(), 1);
    QCOMPARE(m_server.requests("/changed").size(), 1);
}

void tst_UpdateChecker::allFailedIsNotRecorded_data()
{
    QTest::addColumn<QString>("kind");
    // A table column of this enum needs the metatype declared at the top of the file.
    QTest::addColumn<UpdateChecker::CheckRequest>("request");

    const auto user = UpdateChecker::CheckRequest::User;
    const auto scheduled = UpdateChecker::CheckRequest::Scheduled;
    QTest::newRow("500 with 100 MB, a byte at a time, asked by the user") << "slow500" << user;
    QTest::newRow("500 with 100 MB, a byte at a time, on schedule") << "slow500" << scheduled;
    QTest::newRow("no answer within the deadline, asked by the user") << "silent" << user;
    QTest::newRow("no answer within the deadline, on schedule") << "silent" << scheduled;
    QTest::newRow("a header that never ends, asked by the user") << "endless header" << user;
    QTest::newRow("connection refused, asked by the user") << "refused" << user;
}

// Nothing learnt is not a check done: no date written, the check due again at the next start,
// and the user told why.
void tst_UpdateChecker::allFailedIsNotRecorded()
{
    QFETCH(QString, kind);
    QFETCH(UpdateChecker::CheckRequest, request);
    // Two items are enough here: with no honest item beside them, nothing at all is learnt from
    // the check.
    for (const QUrl &source : hostile(kind, 2))
        install(source, QStringLiteral("\"v1\""), QString());
    if (QTest::currentTestFailed())
        return;

    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    UpdateChecker checker;
    checker.SetRequestDeadline(300);
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check(request);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().at(0).toInt(), 0);
    QCOMPARE(checker.LastResult().status, UpdateCheckResult::Status::Failed);
    QVERIFY(!checker.LastResult().message.isEmpty());
    QVERIFY(!lastUpdateCheck().isValid());
    // A failed check on schedule stays silent; only one the user asked for reports its error.
    if (request == UpdateChecker::CheckRequest::User) {
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().at(0).toInt(), int(StatusType::Error));
        QCOMPARE(status.first().at(1).toString(),
                 QStringLiteral("Couldn't check for updates: ") + checker.LastResult().message);
    } else {
        QCOMPARE(status.size(), 0);
    }

    // The failed check left no date, so this call starts another one, which fails again and sends
    // a second Finished.
    checker.CheckIfDue(); // still due
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.size(), 2);
}

void tst_UpdateChecker::userCheckReports_data()
{
    QTest::addColumn<QStringList>("paths"); // each installed with the ETag "v1"
    QTest::addColumn<UpdateCheckResult::Status>("result");
    QTest::addColumn<QString>("message");

    using Status = UpdateCheckResult::Status;
    QTest::newRow("nothing installed") << QStringList() << Status::UpToDate << "All items are up to date.";
    QTest::newRow("none found") << QStringList{"/current"} << Status::UpToDate << "All items are up to date.";
    QTest::newRow("one found") << QStringList{"/current", "/changed"} << Status::UpdatesAvailable
                               << "1 update(s) available";
    // "/dated" sends no ETag: other validators than the item's.
    QTest::newRow("two found") << QStringList{"/changed", "/dated"} << Status::UpdatesAvailable
                               << "2 update(s) available";
    // One usable answer is enough for the check to count and be recorded, in contrast to the tests
    // where every item fails.
    QTest::newRow("one answered, one failed: a check done")
        << QStringList{"/broken", "/current"} << Status::UpToDate << "All items are up to date.";
}

void tst_UpdateChecker::userCheckReports()
{
    QFETCH(QStringList, paths);
    QFETCH(UpdateCheckResult::Status, result);
    QFETCH(QString, message);
    for (const QString &path : paths)
        install(path, QStringLiteral("\"v1\""), QString());
    if (QTest::currentTestFailed())
        return;

    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check(UpdateChecker::CheckRequest::User);
    QVERIFY(finished.wait(20000));
    QCOMPARE(checker.LastResult().status, result);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().at(0).toInt(), int(StatusType::Notice));
    QCOMPARE(status.first().at(1).toString(), message);
    // Recorded where there is a registry to record it in.
    QCOMPARE(lastUpdateCheck().isValid(), !paths.isEmpty());
}

void tst_UpdateChecker::communityMoved_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("versionOne"); // written by an earlier version: one absolute address
    QTest::addColumn<bool>("available");

    QTest::newRow("304 at the new port") << "/current" << false << false;
    QTest::newRow("200 with a new ETag at the new port") << "/changed" << false << true;
    QTest::newRow("a version 1 registry, 304 at the new port") << "/current" << true << false;
    QTest::newRow("a version 1 registry, 200 at the new port") << "/changed" << true << true;
}

// Installed while the community answered on a port where nothing listens now; it has moved
// to the test server's. Its items stay listed, and the check asks them at the new port.
void tst_UpdateChecker::communityMoved()
{
    QFETCH(QString, path);
    QFETCH(bool, versionOne);
    QFETCH(bool, available);
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), m_server.host());
    settings.setValue(QStringLiteral("CommunityScheme"), QStringLiteral("http"));
    // Set before installing, so that the old address belongs to the community at that moment.
    settings.setValue(QStringLiteral("CommunityPort"), m_closedPort);
    const QUrl old(QStringLiteral("http://127.0.0.1:%1%2").arg(m_closedPort).arg(path));
    install(old, QStringLiteral("\"v1\""), QString());
    if (QTest::currentTestFailed())
        return;
    if (versionOne) {
        const QString file = ContentRegistry::DefaultPath();
        QFile registry(file);
        QVERIFY(registry.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(registry.readAll()).object();
        registry.close();
        // Qt's JSON values are copies, so the changed item has to go back into the array, and the
        // array into the root, before the file is written.
        QJsonArray items = root.value("items").toArray();
        QJsonObject item = items.first().toObject();
        item.remove("sources");
        item.insert("source", old.toString());
        items[0] = item;
        root.insert("version", 1);
        root.insert("items", items);
        QVERIFY(registry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        registry.write(QJsonDocument(root).toJson());
        registry.close();
    }
    // The move happens before the registry is loaded again, so both formats are read with the new
    // port in force.
    settings.setValue(QStringLiteral("CommunityPort"), m_server.port());

    ContentRegistry moved(ContentRegistry::DefaultPath());
    QVERIFY(moved.Load());
    QCOMPARE(moved.Items().size(), 1);
    // The source is now a bare path, also for the row whose file held an absolute address; joined
    // with the current settings, it gives the new address.
    QCOMPARE(moved.Items().first().Source(), path);
    QCOMPARE(ContentRegistry::SourceUrl(moved.Items().first().Source()), m_server.url(path));

    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check(UpdateChecker::CheckRequest::User);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toInt(), available ? 1 : 0);
    m_server.settle();
    const QList<RecordedRequest> requests = m_server.requests(path.toLatin1());
    // The test server listens only at the new port, so its one recorded request shows where the
    // item was asked.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("If-None-Match"), QByteArray("\"v1\""));
    QCOMPARE(checker.LastResult().status,
             available ? UpdateCheckResult::Status::UpdatesAvailable : UpdateCheckResult::Status::UpToDate);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().at(1).toString(),
             available ? QStringLiteral("1 update(s) available") : QStringLiteral("All items are up to date."));
    // Found again by the address it came from, as by the one it is asked at.
    ContentRegistry after(ContentRegistry::DefaultPath());
    QVERIFY(after.Load());
    QVERIFY(after.Find(old.toString()));
    QCOMPARE(after.Find(m_server.url(path).toString())->updateAvailable, available);
}

// Supplies main. The moc file is included below it because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_MAIN(tst_UpdateChecker)
#include "tst_updatechecker.moc"
