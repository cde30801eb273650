#pragma once

// Waiting in the tests without sleeping between event-loop passes.
//
// QTRY_* and QTest::qWait sleep about 10 ms after each pass. Qt's HTTP thread pulls a request
// body from this thread 16 KiB at a time, one pass per piece, so a large upload under QTRY_*
// crawls. waitFor() blocks only until the next event arrives, so data flows at full speed.
// A state that changes in another thread (a test server's record) must post an event to wake
// it (wakeTestLoop()); a slow tick covers what no event announces (files, other processes).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

// Wakes the main thread's waitFor() from any thread.
inline void wakeTestLoop()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] {}, Qt::QueuedConnection);
}

// Runs the event loop until condition() holds or timeoutMs have passed; returns condition().
template <typename Condition> bool waitFor(Condition condition, int timeoutMs = 10000)
{
    if (condition())
        return true;
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(50);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // As QTest::qWait does: objects deleted later from the test's own level go now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (condition())
            return true;
    }
    return condition();
}

// Lets events run until a timer of this length has fired. Only for checks that nothing
// happens where no event tells that it is over; the timer fires after every earlier one.
inline bool runEventsFor(int milliseconds)
{
    bool fired = false;
    QTimer::singleShot(milliseconds, [&fired] { fired = true; });
    return waitFor([&fired] { return fired; }, milliseconds + 10000);
}

// Event-driven counterparts of QTRY_VERIFY and QTRY_COMPARE, with the same failure output.
#define WAIT_VERIFY_WITH_TIMEOUT(expr, timeout)                                                                        \
    do {                                                                                                               \
        waitFor([&] { return bool(expr); }, timeout);                                                                  \
        QVERIFY(expr);                                                                                                 \
    } while (false)

#define WAIT_VERIFY(expr) WAIT_VERIFY_WITH_TIMEOUT(expr, 10000)

#define WAIT_VERIFY2_WITH_TIMEOUT(expr, message, timeout)                                                              \
    do {                                                                                                               \
        waitFor([&] { return bool(expr); }, timeout);                                                                  \
        QVERIFY2(expr, message);                                                                                       \
    } while (false)

#define WAIT_VERIFY2(expr, message) WAIT_VERIFY2_WITH_TIMEOUT(expr, message, 10000)

#define WAIT_COMPARE_WITH_TIMEOUT(actual, expected, timeout)                                                           \
    do {                                                                                                               \
        waitFor([&] { return (actual) == (expected); }, timeout);                                                      \
        QCOMPARE(actual, expected);                                                                                    \
    } while (false)

#define WAIT_COMPARE(actual, expected) WAIT_COMPARE_WITH_TIMEOUT(actual, expected, 10000)
