#pragma once

#include <QObject>
#include <QTimer>

namespace Hivora
{

// Tells a transfer that crawls from one that moves. Bytes are counted as they move, either
// way, and a window that ends with fewer than the minimum counted is a stall: a site that
// sends a byte every few seconds would otherwise hold a transfer for ever, as each byte
// would start the wait afresh.
//
//     watchdog.SetWindow(60000);
//     connect(&watchdog, &RateWatchdog::Stalled, ...);
//     watchdog.Start();               // with the transfer
//     watchdog.Count(bytesJustMoved); // as it moves
//     watchdog.Stop();                // once it has ended
class RateWatchdog : public QObject
{
    Q_OBJECT
public:
    explicit RateWatchdog(QObject *parent = nullptr);

    // The length of a window in milliseconds, and the bytes each must see (at least one).
    // A change applies from the next Start().
    void SetWindow(int milliseconds);
    int Window() const { return m_timer.interval(); }
    void SetMinimumBytes(qint64 bytes);
    qint64 MinimumBytes() const { return m_minimum; }

    // A first window with nothing counted; a running watchdog starts over.
    void Start();
    void Stop();
    bool IsRunning() const { return m_timer.isActive(); }

    // Bytes that have just moved. Nothing while stopped.
    void Count(qint64 bytes);
    // Ends the current window now, as its timer does: a stall when it saw too little (the
    // watchdog then stops), else the next window begins with nothing counted.
    void EndWindow();

signals:
    void Stalled();

private:
    QTimer m_timer;
    qint64 m_minimum;
    qint64 m_counted = 0;
};

} // namespace Hivora
