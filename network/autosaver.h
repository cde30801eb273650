#pragma once

#include <QBasicTimer>
#include <QObject>

#include <functional>

namespace Hivora
{

// Turns a stream of change notifications into few saves: the owner (the parent) reports
// changes with changeOccurred(), and its slot save() is called by name once the changes
// have settled, and never later than the longest wait after the first unsaved change.
class AutoSaver : public QObject
{
    Q_OBJECT
public:
    explicit AutoSaver(QObject *parent);
    ~AutoSaver() override;

    // Carries out a pending save at once; does nothing when none is pending.
    void flushPendingSave();

    bool IsPending() const { return m_timer.isActive(); }
    int TimerId() const { return m_timer.timerId(); }

    // For tests: the two delays in milliseconds, and the millisecond clock the longest wait
    // is measured with (monotonic by default).
    void SetDelays(int settleDelay, int longestWait);
    void SetClock(std::function<qint64()> clock);

public slots:
    void changeOccurred();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QBasicTimer m_timer;
    qint64 m_firstChange = -1; // -1: nothing pending
    int m_settleDelay;
    int m_longestWait;
    std::function<qint64()> m_clock;
};

} // namespace Hivora
