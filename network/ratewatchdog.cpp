/*
 * Adds up moved bytes over a timer window; each window's end either clears the count for another
 * or stops and signals a stall.
 */
#include "ratewatchdog.h"

#include "constants.h"

namespace Hivora
{

RateWatchdog::RateWatchdog(QObject *parent) : QObject(parent), m_minimum(NetworkConstants::StallMinimumBytes)
{
    // A coarse timer may end a window up to 5 % early, which a test's short window notices.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(NetworkConstants::StallWindow);
    connect(&m_timer, &QTimer::timeout, this, &RateWatchdog::EndWindow);
}

void RateWatchdog::SetWindow(int milliseconds)
{
    m_timer.setInterval(qMax(1, milliseconds));
}

void RateWatchdog::SetMinimumBytes(qint64 bytes)
{
    // At 0, an idle window would pass and no stall would be signalled.
    m_minimum = qMax<qint64>(1, bytes);
}

void RateWatchdog::Start()
{
    m_counted = 0;
    m_timer.start();
}

void RateWatchdog::Stop()
{
    m_timer.stop();
    m_counted = 0;
}

void RateWatchdog::Count(qint64 bytes)
{
    if (m_timer.isActive() && bytes > 0)
        m_counted += bytes;
}

void RateWatchdog::EndWindow()
{
    if (!m_timer.isActive())
        return;
    if (m_counted >= m_minimum) {
        m_counted = 0;
        // Restarted so that a direct call also begins a full window.
        m_timer.start();
        return;
    }
    // Stopped before the signal, so a directly connected slot may call Start() again.
    Stop();
    emit Stalled();
}

} // namespace Hivora
