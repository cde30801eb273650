// The update check: conditional requests for installed items, their answers in the registry,
// a status line message, at most four at a time, at most once a day.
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
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace Hivora;

// Runs the update checker against a local HTTP server and checks what it asks, what it stores and
// what it announces. Routes registered once at the start answer by comparing the request's
// validator with a fixed one. A test first writes installed items into the registry file, then
// runs a checker and waits for its finished signal. After that it reads the registry back from
// disk and compares the requests the server recorded. A mutex, a condition variable and atomic
// counters link the server's handler threads to the test thread, so that requests can be held open
// and counted.
class tst_UpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answers_data();
    void answers();
    void atMostFourAtATime();
    void onceADay();

private:
    // One installed stamp from the given address, with these validators.
    void install(const QString &path, const QString &etag, const QString &lastModified, bool updateAvailable = false)
    {
        // Dropping the leading slash keeps the path relative: "/held/3" becomes
        // "Downloaded/Stamps/held/3.png". Such a path has a further folder level, which is why the
        // file's own parent folder is created next.
        const QString file = m_folder->filePath(QStringLiteral("Downloaded/Stamps/") + path.mid(1) + ".png");
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile content(file);
        // A failed QVERIFY returns from this helper alone, so a caller that must not go on has to
        // ask QTest::currentTestFailed() itself.
        QVERIFY(content.open(QIODevice::WriteOnly));
        content.write("png");
        content.close();
        ContentRegistry registry(ContentRegistry::DefaultPath());
        // Loading before Put keeps the items that earlier calls saved; atMostFourAtATime() builds
        // up its six items this way.
        registry.Load();
        InstalledItem item;
        item.source = m_server.url(path).toString();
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
        // A fresh registry read from disk shows what the checker saved, not what it merely holds
        // in memory. An item that is not found counts as having no update.
        ContentRegistry registry(ContentRegistry::DefaultPath());
        registry.Load();
        const InstalledItem *item = registry.Find(m_server.url(path).toString());
        return item && item->updateAvailable;
    }

    TestServer m_server;
    std::unique_ptr<QTemporaryDir> m_folder;
    // Owned here: created in init() and deleted in cleanup(), after the plug-in has let go of it.
    HivoraPreferences *m_preferences = nullptr;

    // The site's answers: "/current" knows "v1"; "/changed" now has "v2", and a body that
    // never ends unless the client stops it; "/broken" fails; "/held/N" waits for the gate.
    std::mutex m_mutex;
    std::condition_variable m_gateChanged;
    bool m_gateOpen = false;
    // Requests now inside the "/held/N" handler, and below it the highest such number since
    // init(). Both are atomic because handlers run on server threads while the test reads them.
    std::atomic<int> m_held{0};
    std::atomic<int> m_mostHeld{0};
};

void tst_UpdateChecker::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    auto conditional = [](const char *etag) {
        // The pointer is captured by value and outlives this function, because the callers pass
        // string literals. The quotes belong to the ETag, so the comparison includes them.
        return [etag](const httplib::Request &request, httplib::Response &response) {
            response.set_header("ETag", etag);
            response.set_header("Last-Modified", "Wed, 23 Dec 2026 10:00:00 GMT");
            if (request.get_header_value("If-None-Match") == etag) {
                response.status = 304;
                return;
            }
            // Far more than anyone should read to learn the answer.
            response.set_content_provider(size_t{64} * 1024 * 1024, "application/zip",
                                          [](size_t, size_t length, httplib::DataSink &sink) {
                                              // Pieces of at most 16 KiB are produced on demand,
                                              // and a failed write ends the transfer once the
                                              // client has gone.
                                              const std::string chunk(std::min<size_t>(length, 16384), 'z');
                                              return sink.write(chunk.data(), chunk.size());
                                          });
        };
    };
    m_server.server().Get("/current", conditional("\"v1\""));
    m_server.server().Get("/changed", conditional("\"v2\""));
    m_server.server().Get("/dated", [](const httplib::Request &request, httplib::Response &response) {
        response.set_header("Last-Modified", "Wed, 23 Dec 2026 10:00:00 GMT");
        // The date is compared as text, not as a time: any other value, older or newer, gets 200.
        response.status = request.get_header_value("If-Modified-Since") == "Wed, 23 Dec 2026 10:00:00 GMT" ? 304 : 200;
    });
    m_server.server().Get("/broken",
                          [](const httplib::Request &, httplib::Response &response) { response.status = 500; });
    m_server.server().Get(R"(/held/(\d+))", [this](const httplib::Request &, httplib::Response &response) {
        const int now = ++m_held;
        int most = m_mostHeld;
        // Raises the maximum without a lock. A failed exchange reloads most, so with now at 3 and
        // another thread having just stored 4, the loop ends and 4 stays.
        while (now > most && !m_mostHeld.compare_exchange_weak(most, now)) {
        }
        wakeTestLoop();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition is tested before sleeping, so requests that arrive after the gate has
            // opened pass straight through. The time limit frees the handler thread even if the
            // gate stays shut.
            m_gateChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_gateOpen; });
        }
        // Counted out before the answer leaves. Otherwise the client could send its next request
        // while this one still counted, and the maximum could read 5 with four in flight.
        --m_held;
        response.status = 304;
    });
    QVERIFY(m_server.start());
}

void tst_UpdateChecker::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    m_preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(m_preferences);
    m_preferences->SetCommunityFolder(m_folder->path());
    m_server.settle();
    m_server.clearRequests();
    m_gateOpen = false;
    // m_held needs no reset, since each handler takes back its own increment.
    m_mostHeld = 0;
}

void tst_UpdateChecker::cleanup()
{
    {
        // Opened here too, because a test that fails early leaves its handlers waiting. Changing
        // the flag under the mutex keeps a handler from missing the wake-up between its test and
        // its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = true;
    }
    m_gateChanged.notify_all();
    NetworkAccessManager::DestroyInstance();
    // The plug-in's pointer is cleared before the node is deleted, so it does not dangle between
    // tests.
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
    QTest::newRow("no validator: not asked") << "/changed"
                                             << ""
                                             << "" << false << false << QByteArray() << false;
    // The flag starts out true and must stay true: a 500 says nothing about the item, so the
    // earlier finding stands.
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

    // Both spies exist before Check(), so a signal sent during the call is caught as well.
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check();
    WAIT_COMPARE(finished.size(), 1);
    // The signal carries the number of items flagged, not of newly found ones: the "/broken" row
    // expects 1 although its request failed.
    QCOMPARE(finished.first().at(0).toInt(), available ? 1 : 0);
    QCOMPARE(updateAvailable(path), available);

    m_server.settle();
    const QList<RecordedRequest> requests = m_server.requests(path.toLatin1());
    QCOMPARE(requests.size(), asked ? 1 : 0);
    // Where an ETag is stored it is the expected validator; the date is expected only when the
    // ETag is empty.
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
    for (int i = 0; i < 6; ++i)
        install(QStringLiteral("/held/%1").arg(i), QStringLiteral("\"v1\""), QString());
    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check();
    // With the gate shut no answer can go out, so four held requests mean the checker has filled
    // its slots while two items still wait.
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
    // The request total at the end backs this up: a check wrongly started here would add a third
    // request to the two expected.
    QCOMPARE(finished.size(), 1);

    ContentRegistry registry(ContentRegistry::DefaultPath());
    registry.Load();
    // 25 hours is 90000 seconds, just past the 86400 of a day. The time is changed through the
    // registry file, and the same checker object must notice it there.
    registry.SetLastUpdateCheck(QDateTime::currentDateTimeUtc().addSecs(qint64{-25} * 3600));
    QVERIFY(registry.Save());
    checker.CheckIfDue();
    WAIT_COMPARE(finished.size(), 2);
    m_server.settle();
    QCOMPARE(m_server.requests("/current").size(), 2);
}

QTEST_MAIN(tst_UpdateChecker)
#include "tst_updatechecker.moc"
