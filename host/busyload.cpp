#include "kelvara/busyload.h"

#include <QElapsedTimer>
#include <QStringList>

namespace kelvara
{

BusyLoad::BusyLoad(QObject *parent) : QObject(parent)
{
    // A coarse timer may fire late by 5 % of its interval, which would shift the share.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &BusyLoad::Stretch);
}

bool BusyLoad::Start(int busyMs, int periodMs)
{
    if (busyMs <= 0 || periodMs <= busyMs)
        return false;
    m_busyMs = busyMs;
    m_periodMs = periodMs;
    m_stretches = 0;
    m_timer.start(periodMs);
    return true;
}

void BusyLoad::Stop()
{
    m_timer.stop();
}

bool BusyLoad::Parse(const QString &text, int *busyMs, int *periodMs)
{
    const QStringList figures = text.split(QLatin1Char('/'));
    if (figures.size() != 2)
        return false;
    bool busyOk = false;
    bool periodOk = false;
    const int busy = figures.at(0).trimmed().toInt(&busyOk);
    const int period = figures.at(1).trimmed().toInt(&periodOk);
    if (!busyOk || !periodOk || busy <= 0 || period <= busy)
        return false;
    *busyMs = busy;
    *periodMs = period;
    return true;
}

bool BusyLoad::StartFromEnvironment()
{
    int busy = 0;
    int period = 0;
    return Parse(qEnvironmentVariable("KELVARA_BUSY"), &busy, &period) && Start(busy, period);
}

void BusyLoad::Stretch()
{
    // Computes rather than sleeps: a render loop holds a core, and a sleeping thread would
    // leave the transfers' threads more of the machine than a real host does.
    QElapsedTimer clock;
    clock.start();
    volatile quint64 sink = 0;
    const qint64 busyNs = qint64(m_busyMs) * 1000000;
    while (clock.nsecsElapsed() < busyNs) {
        for (int i = 0; i < 1000; ++i)
            sink = sink + quint64(i);
    }
    ++m_stretches;
}

} // namespace kelvara
