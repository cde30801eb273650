#pragma once

#include "kelvara_export.h"

#include <QObject>
#include <QString>

#include <memory>

namespace kelvara
{

// How long the thread it lives in goes without coming back to its event loop: a precise
// timer ticks every TickMs and the gaps between ticks are kept. While on, it writes one JSON
// line a second to its file, with the longest gap since the last line and since the start,
// and a last line at Stop; a script reads the gap of one phase of a run from the lines it
// spans (each line counts the host-call log's lines written so far, and has the wall-clock
// time, to match servers' logs).
//
// Time spent in host calls wrapped in HostCall on the recorder's thread (archive extraction)
// is counted apart, so that the plug-in's own share of a gap can be told from the host's.
//
//     kelvara::StallRecorder stalls;
//     stalls.Start(QStringLiteral("/tmp/stalls.jsonl"), &error);
class KELVARA_EXPORT StallRecorder : public QObject
{
    Q_OBJECT
public:
    static const int TickMs = 2;
    // A frame: a gap longer than this is a frame the user saw the host miss.
    static const int LongGapMs = 16;
    static const int LineMs = 1000;

    explicit StallRecorder(QObject *parent = nullptr);
    ~StallRecorder() override;

    // Opens the file (truncating it) and starts ticking; the first gap is counted from the
    // first tick, so what ran before the event loop does not count. False with the reason
    // when the file cannot be written.
    bool Start(const QString &path, QString *error);
    // Writes the last line and stops. Nothing when not started.
    void Stop();
    bool IsActive() const;
    // Writes a line now, tagged with the reason ("tick" and "stop" are the recorder's own).
    void WriteLine(const QString &reason);

    // The longest gap since Start, in milliseconds, and the same less the host calls' time.
    double MaxGapMs() const;
    double MaxOwnGapMs() const;
    // Gaps longer than LongGapMs since Start.
    qint64 LongGaps() const;

    // Marks a host call for the recorder that runs on this thread, if any, from construction
    // to destruction. Calls on other threads hold up no tick of it and are not counted.
    class KELVARA_EXPORT HostCall
    {
    public:
        HostCall();
        ~HostCall();
        HostCall(const HostCall &) = delete;
        HostCall &operator=(const HostCall &) = delete;

    private:
        StallRecorder *m_recorder;
    };

private:
    void Tick();

    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace kelvara
