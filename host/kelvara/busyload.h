#pragma once

#include "kelvara_export.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kelvara
{

// Keeps the thread it lives in busy for a fixed share of its time, the way a host that
// renders its viewport on the GUI thread does: every period a timer fires and its slot
// computes, without returning to the event loop, for the busy time. Off until started.
//
//     kelvara::BusyLoad load;
//     load.Start(8, 16);   // 8 ms of every 16 ms: a half-busy GUI thread
class KELVARA_EXPORT BusyLoad : public QObject
{
    Q_OBJECT
public:
    explicit BusyLoad(QObject *parent = nullptr);

    // Busy busyMs of every periodMs (0 < busyMs < periodMs); false, changing nothing, when the
    // figures make no sense.
    bool Start(int busyMs, int periodMs);
    void Stop();
    bool IsActive() const { return m_timer.isActive(); }
    int BusyMs() const { return m_busyMs; }
    int PeriodMs() const { return m_periodMs; }
    // How many busy stretches have run since the last Start.
    qint64 Stretches() const { return m_stretches; }

    // "B/P" (milliseconds, as in "8/16") into its two figures; false for anything else.
    static bool Parse(const QString &text, int *busyMs, int *periodMs);
    // Starts the load KELVARA_BUSY names ("B/P") when it is set and valid; false otherwise.
    bool StartFromEnvironment();

private:
    void Stretch();

    QTimer m_timer;
    int m_busyMs = 0;
    int m_periodMs = 0;
    qint64 m_stretches = 0;
};

} // namespace kelvara
