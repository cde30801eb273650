#include "network/ratewatchdog.h"

#include <QSignalSpy>
#include <QtTest>

using Hivora::RateWatchdog;

class tst_RateWatchdog : public QObject
{
    Q_OBJECT
private slots:
    void windows_data();
    void windows();
    void timerEndsTheWindow();
};

void tst_RateWatchdog::windows_data()
{
    QTest::addColumn<qint64>("minimum");
    // Each window: the pieces counted in it, then its end.
    QTest::addColumn<QList<QList<qint64>>>("windows");
    QTest::addColumn<int>("stalledAt"); // the window whose end is a stall, -1 for none

    QTest::newRow("nothing moves") << qint64(1024) << QList<QList<qint64>>{{}} << 0;
    QTest::newRow("one byte a window") << qint64(1024) << QList<QList<qint64>>{{1}} << 0;
    QTest::newRow("one short of the minimum, in pieces") << qint64(1024) << QList<QList<qint64>>{{1000, 23}} << 0;
    QTest::newRow("the minimum exactly, in pieces")
        << qint64(1024) << QList<QList<qint64>>{{1000, 24}, {1024}, {4096}} << -1;
    // What moved in a window is not carried on into the next.
    QTest::newRow("a burst, then a crawl") << qint64(1024) << QList<QList<qint64>>{{1 << 20}, {512}} << 1;
    QTest::newRow("fast, then nothing") << qint64(1024) << QList<QList<qint64>>{{5000}, {5000}, {}} << 2;
    // A count going back (a body sent again) is no progress.
    QTest::newRow("negative counts") << qint64(10) << QList<QList<qint64>>{{-100, 5, 4}} << 0;
    QTest::newRow("a minimum of nothing is one byte") << qint64(0) << QList<QList<qint64>>{{1}, {}} << 1;
}

void tst_RateWatchdog::windows()
{
    QFETCH(qint64, minimum);
    QFETCH(QList<QList<qint64>>, windows);
    QFETCH(int, stalledAt);
    RateWatchdog watchdog;
    // Ended by hand here: the timer would not end a window within the test.
    watchdog.SetWindow(10 * 60 * 1000);
    watchdog.SetMinimumBytes(minimum);
    QSignalSpy stalled(&watchdog, &RateWatchdog::Stalled);
    watchdog.Start();
    for (int i = 0; i < windows.size(); ++i) {
        for (qint64 piece : windows.at(i))
            watchdog.Count(piece);
        watchdog.EndWindow();
        QCOMPARE(stalled.size(), i >= stalledAt && stalledAt >= 0 ? 1 : 0);
        QCOMPARE(watchdog.IsRunning(), stalled.isEmpty());
    }
    // Stalled once: no more windows end.
    if (stalledAt >= 0) {
        watchdog.EndWindow();
        QCOMPARE(stalled.size(), 1);
    }

    // Started again, nothing counted before is left over.
    const int before = stalled.size();
    watchdog.Count(minimum + 1000);
    watchdog.Start();
    watchdog.EndWindow();
    QCOMPARE(stalled.size(), before + 1);
}

void tst_RateWatchdog::timerEndsTheWindow()
{
    RateWatchdog watchdog;
    watchdog.SetWindow(30);
    QSignalSpy stalled(&watchdog, &RateWatchdog::Stalled);
    watchdog.Start();
    // Enough for the first window, nothing for the second.
    watchdog.Count(watchdog.MinimumBytes());
    QVERIFY(stalled.wait(5000));
    QCOMPARE(stalled.size(), 1);
    QVERIFY(!watchdog.IsRunning());
}

QTEST_GUILESS_MAIN(tst_RateWatchdog)
#include "tst_ratewatchdog.moc"
