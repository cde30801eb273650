#include "downloadfixture.h"

#include "transfer/transferlist.h"
#include "transfer/transferswindow.h"

#include <QLoggingCategory>
#include <QPushButton>

using Hivora::DownloadManager;
using Hivora::TransferList;
using Hivora::TransferRecord;
using Hivora::TransferState;
using Hivora::TransfersWindow;

// The Transfers window's rows and actions against a real server: pause and resume by Range,
// cancel of a waiting row, retry, Clear Finished, and the history across a restart.
class tst_Transfers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pauseAndResume_data();
    void pauseAndResume();
    void cancelWaitingAndClearFinished();
    void retryAfterFailure();
    void historyAcrossRestart();

private:
    static DownloadManager *manager() { return DownloadManager::Instance(); }
    static const TransferRecord *row(quint64 id) { return manager()->Transfers()->Find(id); }
    static quint64 newest() { return manager()->Transfers()->Records().value(0).id; }
    // The manager as the plug-in starts it: the history read, Temp cleaned.
    void startManager()
    {
        manager()->SetRetryDelays({5, 5, 5});
        manager()->RemoveLeftovers();
        WAIT_VERIFY(!manager()->IsBusy());
    }
    QByteArray stampArchive(const QByteArray &content) const
    {
        return makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", content}});
    }
    // A download the server holds at half its body; returns its row once those bytes are in.
    quint64 startHeld(const QString &name, const Served &file);
    void click(TransfersWindow &window, quint64 id, const char *button)
    {
        window.Select(id);
        auto *push = window.findChild<QPushButton *>(QLatin1String(button));
        QVERIFY(push);
        QVERIFY2(push->isEnabled(), button);
        push->click();
    }
    QList<RecordedRequest> requestsFor(const QString &name)
    {
        return m_fixture.server().requests(QByteArray("/files/") + name.toUtf8());
    }

    DownloadFixture m_fixture;
};

void tst_Transfers::initTestCase()
{
    initTestHost();
    QLoggingCategory::setFilterRules(QStringLiteral("hivora.transfer.debug=false"));
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_fixture.start());
}

void tst_Transfers::init()
{
    m_fixture.reset();
}

void tst_Transfers::cleanup()
{
    m_fixture.release();
}

quint64 tst_Transfers::startHeld(const QString &name, const Served &file)
{
    m_fixture.serve(name, file);
    manager()->Download(m_fixture.url(name));
    const quint64 id = newest();
    const QString part = m_fixture.temp() + QLatin1Char('/') + name + QStringLiteral(".part");
    if (!waitFor(
            [&]() { return QFileInfo(part).size() >= file.stallAt && row(id)->state == TransferState::Downloading; }))
        QTest::qFail("the held download never reached its gate", __FILE__, __LINE__);
    return id;
}

void tst_Transfers::pauseAndResume_data()
{
    QTest::addColumn<bool>("acceptRanges");
    QTest::addColumn<bool>("versionChanges"); // the site's file changes while paused
    QTest::addColumn<bool>("continues");      // the part file is continued, not begun again
    QTest::newRow("ranges and a strong ETag: continues") << true << false << true;
    QTest::newRow("no ranges: starts over") << false << false << false;
    QTest::newRow("validator changed: starts over") << true << true << false;
}

// Pause and Resume through the window's buttons: the second request asks for the rest by
// Range with If-Range where the site allows it, and the installed file is the site's whole.
void tst_Transfers::pauseAndResume()
{
    QFETCH(bool, acceptRanges);
    QFETCH(bool, versionChanges);
    QFETCH(bool, continues);
    startManager();
    const QByteArray content = noise(2 * 1024 * 1024, 3);
    Served file;
    file.body = stampArchive(content);
    file.mode = Served::Ranged;
    file.etag = "\"v1\"";
    file.acceptRanges = acceptRanges;
    file.stallAt = file.body.size() / 2;
    const QString name = QStringLiteral("held.zip");
    const quint64 id = startHeld(name, file);
    if (QTest::currentTestFailed())
        return;
    TransfersWindow window(manager());
    click(window, id, "pause");
    QCOMPARE(row(id)->state, TransferState::Paused);
    const QString part = m_fixture.temp() + QLatin1Char('/') + name + QStringLiteral(".part");
    const qint64 kept = QFileInfo(part).size();
    QVERIFY(kept > 0);
    QCOMPARE(row(id)->resume.size, kept);
    QCOMPARE(row(id)->reason.isEmpty(), acceptRanges);
    QVERIFY(!manager()->IsBusy());

    // The rest is no longer held; a changed file has another body and ETag.
    const QByteArray changed = noise(2 * 1024 * 1024, 4);
    file.stallAt = -1;
    if (versionChanges) {
        file.body = stampArchive(changed);
        file.etag = "\"v2\"";
    }
    m_fixture.serve(name, file);
    m_fixture.gate.open();
    click(window, id, "resume");
    WAIT_VERIFY2(row(id)->IsFinished(), qPrintable(row(id)->reason));
    QCOMPARE(row(id)->state, TransferState::Done);
    QCOMPARE(row(id)->kind, QStringLiteral("Stamp"));
    QCOMPARE(readFile(row(id)->file), versionChanges ? changed : content);
    QCOMPARE(row(id)->reason.startsWith(QStringLiteral("Started over")), !continues);

    // The first answer held, then the one to Resume: with the validator of the version begun.
    const QList<RecordedRequest> requests = requestsFor(name);
    QCOMPARE(requests.size(), 2);
    const RecordedRequest &resumed = requests.at(1);
    QCOMPARE(resumed.header("Range"),
             acceptRanges ? QByteArray("bytes=") + QByteArray::number(kept) + '-' : QByteArray());
    QCOMPARE(resumed.header("If-Range"), acceptRanges ? QByteArray("\"v1\"") : QByteArray());
}

// A waiting row leaves the queue at Cancel and is never asked for; Clear Finished takes the
// done and canceled rows and leaves what runs.
void tst_Transfers::cancelWaitingAndClearFinished()
{
    startManager();
    Served held;
    held.body = stampArchive(noise(600 * 1024, 1));
    held.mode = Served::Ranged;
    held.etag = "\"a\"";
    held.stallAt = held.body.size() / 2;
    const quint64 first = startHeld(QStringLiteral("first.zip"), held);
    if (QTest::currentTestFailed())
        return;
    Served plain;
    plain.body = stampArchive(noise(1000, 2));
    m_fixture.serve(QStringLiteral("second.zip"), plain);
    manager()->Download(m_fixture.url(QStringLiteral("second.zip")));
    const quint64 second = newest();
    QCOMPARE(row(second)->state, TransferState::Waiting);

    TransfersWindow window(manager());
    click(window, second, "cancel");
    QCOMPARE(row(second)->state, TransferState::Canceled);
    window.Select(first);
    auto *cancel = window.findChild<QPushButton *>(QStringLiteral("cancel"));
    QVERIFY(cancel->isEnabled());
    m_fixture.gate.open();
    WAIT_VERIFY(row(first)->IsFinished());
    QCOMPARE(row(first)->state, TransferState::Done);
    // Its buttons follow its state at once, not with the next repaint of its figures.
    QVERIFY(!cancel->isEnabled());
    QVERIFY(requestsFor(QStringLiteral("second.zip")).isEmpty());

    // One that is paused stays at Clear Finished.
    held.stallAt = held.body.size() / 2;
    m_fixture.gate.close();
    const quint64 third = startHeld(QStringLiteral("third.zip"), held);
    if (QTest::currentTestFailed())
        return;
    click(window, third, "pause");
    window.findChild<QPushButton *>(QStringLiteral("clearFinished"))->click();
    QCOMPARE(manager()->Transfers()->rowCount(), 1);
    QCOMPARE(row(third)->state, TransferState::Paused);
}

// A failed row says why and runs again at Retry.
void tst_Transfers::retryAfterFailure()
{
    startManager();
    const QString name = QStringLiteral("late.zip");
    manager()->Download(m_fixture.url(name)); // not served yet: 404
    const quint64 id = newest();
    WAIT_VERIFY(row(id)->IsFinished());
    QCOMPARE(row(id)->state, TransferState::Failed);
    QVERIFY2(row(id)->reason.contains(QStringLiteral("404")), qPrintable(row(id)->reason));

    Served file;
    file.body = stampArchive(noise(5000, 5));
    m_fixture.serve(name, file);
    TransfersWindow window(manager());
    click(window, id, "retry");
    WAIT_VERIFY(row(id)->IsFinished());
    QCOMPARE(row(id)->state, TransferState::Done);
    QVERIFY(row(id)->reason.isEmpty());
    QCOMPARE(manager()->Transfers()->rowCount(), 1);
}

// The history outlives the manager: done and failed rows come back, a transfer running at
// shutdown comes back paused with its part file (and nothing else of Temp), and resumes by
// Range with If-Range.
void tst_Transfers::historyAcrossRestart()
{
    startManager();
    Served plain;
    plain.body = stampArchive(noise(3000, 6));
    m_fixture.serve(QStringLiteral("done.zip"), plain);
    manager()->Download(m_fixture.url(QStringLiteral("done.zip")));
    manager()->Download(m_fixture.url(QStringLiteral("missing.zip")));
    WAIT_VERIFY(manager()->Transfers()->rowCount() == 2 && row(newest())->IsFinished());
    const QByteArray content = noise(1024 * 1024, 7);
    Served held;
    held.body = stampArchive(content);
    held.mode = Served::Ranged;
    held.lastModified = "Tue, 22 Dec 2026 10:00:00 GMT";
    held.stallAt = held.body.size() / 2;
    startHeld(QStringLiteral("running.zip"), held);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(writeFile(m_fixture.temp() + QStringLiteral("/stray.zip.part"), "left by a killed run"));

    DownloadManager::DestroyInstance();
    const QString part = m_fixture.temp() + QStringLiteral("/running.zip.part");
    const qint64 kept = QFileInfo(part).size();
    QVERIFY(kept > 0);
    startManager();
    QCOMPARE(QDir(m_fixture.temp()).entryList(QDir::Files), QStringList{"running.zip.part"});
    QStringList states;
    for (const TransferRecord &record : manager()->Transfers()->Records())
        states << record.name + QLatin1Char(' ') + TransferList::StateText(record.state);
    QCOMPARE(states, (QStringList{"running.zip Paused", "missing.zip Failed", "done.zip Done"}));

    held.stallAt = -1;
    m_fixture.serve(QStringLiteral("running.zip"), held);
    m_fixture.gate.open();
    const quint64 id = newest();
    manager()->ResumeTransfer(id);
    WAIT_VERIFY(row(id)->IsFinished());
    QCOMPARE(row(id)->state, TransferState::Done);
    QCOMPARE(readFile(row(id)->file), content);
    const RecordedRequest resumed = requestsFor(QStringLiteral("running.zip")).last();
    QCOMPARE(resumed.header("Range"), QByteArray("bytes=") + QByteArray::number(kept) + '-');
    QCOMPARE(resumed.header("If-Range"), QByteArray(held.lastModified.c_str()));
}

QTEST_MAIN(tst_Transfers)
#include "tst_transfers.moc"
