#pragma once

#include <QString>
#include <QtGlobal>

namespace Hivora
{

// The label and bar values of the transfer progress dialogs, shared by downloads and
// uploads: sizes in bytes, KB or MB chosen from the total, the rate in bytes/sec, KB/sec or
// MB/sec, each number with one decimal.
//
//     label = ProgressText::Label(tr("Downloading %1\n%2 of %3 %4 (%5 %6)"),
//                                 ProgressText::FileName(path), received, total, elapsedMs);
class ProgressText
{
public:
    // The name that stands for a file in the label: complete base name, a dot and the
    // suffix; the dot stands even when the suffix is empty.
    static QString FileName(const QString &path);

    // Fills a format with %1 the name, %2 and %3 the done and total sizes, %4 the size unit,
    // %5 the rate and %6 its unit. A total of -1 (unknown) counts in bytes. The rate is 0
    // when no time has elapsed yet. The name is inserted as it is, even when it holds "%".
    static QString Label(const QString &format, const QString &name, qint64 done, qint64 total, qint64 elapsedMs);

    // Value and maximum for a progress bar, whose range is int: totals above INT_MAX are
    // scaled down by a power of two so the bar still moves. A negative total gives 0, 0.
    struct BarRange {
        int value;
        int maximum;
    };
    static BarRange Bar(qint64 done, qint64 total);
};

} // namespace Hivora
