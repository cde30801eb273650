// Times the host's ExtractArchiveFile, the one synchronous call whose time is a freeze of the
// host's GUI thread:
//
//     extractbench ARCHIVE TARGET RUNS
//
// Extracts ARCHIVE into TARGET RUNS times, removing what it wrote after each run (untimed).
// Prints one line: runs, bytes (unpacked, as written), files, median, min and max seconds,
// and MiB/s at the median.

#include <kelvara/kernel.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

int fail(const QString &message)
{
    std::fprintf(stderr, "extractbench: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 || args.at(3).toInt() <= 0)
        return fail(QStringLiteral("usage: extractbench ARCHIVE TARGET RUNS"));
    const QString &archive = args.at(1);
    const QString &target = args.at(2);
    const int runs = args.at(3).toInt();
    const QString extracted = target + QLatin1Char('/') + QFileInfo(archive).completeBaseName();

    std::vector<double> seconds;
    qint64 bytes = 0;
    int files = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        if (!kelvara::Kernel()->ExtractArchiveFile(archive, target))
            return fail(kelvara::Kernel()->ArchiveErrorString());
        seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
            std::fprintf(stderr, "run %d: %.3f s\n", run + 1, seconds.back());
        bytes = 0;
        files = 0;
        for (QDirIterator it(extracted, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
            it.next();
            bytes += it.fileInfo().size();
            ++files;
        }
        // Removed at once, so its dirty pages are dropped rather than written back during the next run.
        if (!QDir(extracted).removeRecursively())
            return fail(QStringLiteral("cannot remove ") + extracted);
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds.size() % 2 ? seconds[seconds.size() / 2]
                                             : (seconds[seconds.size() / 2 - 1] + seconds[seconds.size() / 2]) / 2;
    std::printf("runs=%d bytes=%lld files=%d median=%.3f min=%.3f max=%.3f MiBps=%.0f\n", runs,
                static_cast<long long>(bytes), files, median, seconds.front(), seconds.back(),
                median > 0 ? double(bytes) / 1048576.0 / median : 0.0);
    return 0;
}
