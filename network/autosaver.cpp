/*
 * Delays the owner's save by restarting a timer on each change, and saves at once when a change
 * arrives too long after the first unsaved one. The running timer is what marks a save as pending.
 */
#include "autosaver.h"

#include "constants.h"

#include "core/logging.h"
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimerEvent>

#include <QtDebug>

namespace Hivora
{

namespace
{
qint64 MonotonicMilliseconds()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}
} // namespace

AutoSaver::AutoSaver(QObject *parent)
    : QObject(parent), m_settleDelay(NetworkConstants::SettleDelay), m_longestWait(NetworkConstants::LongestWait),
      m_clock(MonotonicMilliseconds)
{
}

// Only warns: the owner must flush earlier, while its save() can still be called.
AutoSaver::~AutoSaver()
{
    if (m_timer.isActive())
        qCWarning(lcNetwork, "%s", NetworkConstants::SaverActiveWarning);
}

void AutoSaver::SetDelays(int settleDelay, int longestWait)
{
    m_settleDelay = settleDelay;
    m_longestWait = longestWait;
}

void AutoSaver::SetClock(std::function<qint64()> clock)
{
    // An empty function restores the default, since calling it would throw.
    m_clock = clock ? std::move(clock) : std::function<qint64()>(MonotonicMilliseconds);
}

void AutoSaver::changeOccurred()
{
    const qint64 now = m_clock();
    if (m_firstChange < 0)
        m_firstChange = now;
    // With delays of 3000 and 15000, changes every 2000 ms from 0 restart the timer up to 14000;
    // the one at 16000 saves immediately.
    if (now - m_firstChange > m_longestWait)
        flushPendingSave();
    else
        m_timer.start(m_settleDelay, this);
}

void AutoSaver::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer.timerId())
        flushPendingSave();
    else
        QObject::timerEvent(event);
}

void AutoSaver::flushPendingSave()
{
    if (!m_timer.isActive())
        return;
    // Reset before the call, so a change reported from within save() begins a new round.
    m_timer.stop();
    m_firstChange = -1;
    // Direct, so the owner's save has run when this returns (the owner calls this from its
    // destructor).
    if (!QMetaObject::invokeMethod(parent(), "save", Qt::DirectConnection))
        qCWarning(lcNetwork, "%s", NetworkConstants::SaveInvokeWarning);
}

} // namespace Hivora
