#include "kelvara/stallrecorder.h"

#include "kelvara/hostlog.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kelvara
{

namespace
{
// The recorder host calls report to: one a process, the last started.
std::atomic<StallRecorder *> s_current{nullptr};

double toMs(qint64 ns)
{
    return std::round(double(ns) / 10000) / 100;
}

// The figures of a stretch of time: since the last line, or since the start.
struct Span {
    qint64 ticks = 0;
    qint64 maxGapNs = 0;
    qint64 maxOwnGapNs = 0;   // a gap less the host calls' time within it
    qint64 maxHostCallNs = 0; // the host calls' time within one gap
    qint64 longGaps = 0;
    qint64 longOwnGaps = 0;

    void Add(qint64 gapNs, qint64 hostNs)
    {
        const qint64 longNs = qint64(StallRecorder::LongGapMs) * 1000000;
        const qint64 ownNs = std::max<qint64>(0, gapNs - hostNs);
        ++ticks;
        maxGapNs = std::max(maxGapNs, gapNs);
        maxOwnGapNs = std::max(maxOwnGapNs, ownNs);
        maxHostCallNs = std::max(maxHostCallNs, hostNs);
        longGaps += gapNs > longNs ? 1 : 0;
        longOwnGaps += ownNs > longNs ? 1 : 0;
    }

    QJsonObject ToJson() const
    {
        return QJsonObject{
            {QStringLiteral("ticks"), double(ticks)},        {QStringLiteral("gapMs"), toMs(maxGapNs)},
            {QStringLiteral("ownGapMs"), toMs(maxOwnGapNs)}, {QStringLiteral("hostCallMs"), toMs(maxHostCallNs)},
            {QStringLiteral("over16"), double(longGaps)},    {QStringLiteral("ownOver16"), double(longOwnGaps)}};
    }
};
} // namespace

class StallRecorder::Private
{
public:
    QTimer timer;
    QFile file;
    QElapsedTimer clock;
    qint64 lastTickNs = -1; // -1 until the first tick
    qint64 lastLineNs = 0;
    qint64 hostNs = 0;      // host calls' time since the last tick
    qint64 openCallNs = -1; // start of the host call under way, -1 when none
    int callDepth = 0;
    Span sinceLine;
    Span sinceStart;
};

StallRecorder::StallRecorder(QObject *parent) : QObject(parent), d(new Private)
{
    // A coarse timer may fire 5 % late, and a gap of its own making is no stall.
    d->timer.setTimerType(Qt::PreciseTimer);
    d->timer.setInterval(TickMs);
    connect(&d->timer, &QTimer::timeout, this, &StallRecorder::Tick);
}

StallRecorder::~StallRecorder()
{
    Stop();
}

bool StallRecorder::Start(const QString &path, QString *error)
{
    Stop();
    d->file.setFileName(path);
    if (!d->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = d->file.errorString();
        return false;
    }
    d->clock.start();
    d->lastTickNs = -1;
    d->lastLineNs = 0;
    d->hostNs = 0;
    d->openCallNs = -1;
    d->callDepth = 0;
    d->sinceLine = Span();
    d->sinceStart = Span();
    d->timer.start();
    s_current = this;
    return true;
}

void StallRecorder::Stop()
{
    if (!d->timer.isActive())
        return;
    WriteLine(QStringLiteral("stop"));
    d->timer.stop();
    d->file.close();
    StallRecorder *self = this;
    s_current.compare_exchange_strong(self, nullptr);
}

bool StallRecorder::IsActive() const
{
    return d->timer.isActive();
}

double StallRecorder::MaxGapMs() const
{
    return toMs(d->sinceStart.maxGapNs);
}

double StallRecorder::MaxOwnGapMs() const
{
    return toMs(d->sinceStart.maxOwnGapNs);
}

qint64 StallRecorder::LongGaps() const
{
    return d->sinceStart.longGaps;
}

void StallRecorder::Tick()
{
    const qint64 now = d->clock.nsecsElapsed();
    // A host call that runs an event loop of its own lets ticks through: its time so far
    // belongs to the gap that ends here.
    if (d->openCallNs >= 0) {
        d->hostNs += now - d->openCallNs;
        d->openCallNs = now;
    }
    if (d->lastTickNs >= 0) {
        const qint64 gap = now - d->lastTickNs;
        d->sinceLine.Add(gap, d->hostNs);
        d->sinceStart.Add(gap, d->hostNs);
    } else {
        d->lastLineNs = now;
    }
    d->lastTickNs = now;
    d->hostNs = 0;
    if (now - d->lastLineNs >= qint64(LineMs) * 1000000)
        WriteLine(QStringLiteral("tick"));
}

void StallRecorder::WriteLine(const QString &reason)
{
    if (!d->file.isOpen())
        return;
    const qint64 now = d->clock.nsecsElapsed();
    const QJsonObject line{{QStringLiteral("reason"), reason},
                           {QStringLiteral("ms"), toMs(now)},
                           // Wall-clock time, to line the record up with servers' logs.
                           {QStringLiteral("epochMs"), double(QDateTime::currentMSecsSinceEpoch())},
                           {QStringLiteral("hostLogLines"), double(HostLog::LinesWritten())},
                           {QStringLiteral("interval"), d->sinceLine.ToJson()},
                           {QStringLiteral("overall"), d->sinceStart.ToJson()}};
    d->file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    d->file.flush();
    d->sinceLine = Span();
    d->lastLineNs = now;
}

StallRecorder::HostCall::HostCall() : m_recorder(s_current.load())
{
    if (!m_recorder || m_recorder->thread() != QThread::currentThread() || !m_recorder->IsActive()) {
        m_recorder = nullptr;
        return;
    }
    Private *d = m_recorder->d.get();
    if (d->callDepth++ == 0)
        d->openCallNs = d->clock.nsecsElapsed();
}

StallRecorder::HostCall::~HostCall()
{
    // Stopped meanwhile, or another recorder started: the call is no one's to count.
    if (!m_recorder || s_current.load() != m_recorder)
        return;
    Private *d = m_recorder->d.get();
    if (--d->callDepth == 0 && d->openCallNs >= 0) {
        d->hostNs += d->clock.nsecsElapsed() - d->openCallNs;
        d->openCallNs = -1;
    }
}

} // namespace kelvara
