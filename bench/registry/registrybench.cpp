// The list of installed content at sizes a long-time user reaches:
//
//     registrybench RUNS FOLDER [COUNT...]
//
// For each COUNT (4,000 and 40,000 unless given): a registry.json of that many items, each
// with its content file on disk, then Load (parse, one file check per item, the index) and
// Save (the whole file, atomically), and every item found by its source and its digest.
// Twice: with the sources elsewhere (kept as they are), and on the community host (kept as
// path and query, every absolute address turned into that form on its way in).
// Prints one line per count with the medians over RUNS, then each figure's ratio between
// the largest and the smallest count: a ratio near the ratio of the counts is linear time.

#include "transfer/contentregistry.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Hivora;

namespace
{

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double msSince(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

QString digestOf(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
}

// The registry file of COUNT stamps, as installations over the years leave it.
bool prepare(const QString &folder, const QString &community, int count, QString *error)
{
    QDir().mkpath(folder + QStringLiteral("/Stamps"));
    ContentRegistry registry(folder + QStringLiteral("/registry.json"), community);
    for (int i = 0; i < count; ++i) {
        InstalledItem item;
        item.sources = QStringList{QStringLiteral("http://127.0.0.1:8080/download/stamp-%1.zip").arg(i)};
        item.kind = ContentKind::Stamp;
        item.name = QStringLiteral("stamp-%1.png").arg(i);
        item.files << folder + QStringLiteral("/Stamps/") + item.name;
        item.size = 1000 + i;
        item.sha256 = digestOf(i);
        item.etag = QStringLiteral("\"%1\"").arg(i);
        item.lastModified = QStringLiteral("Wed, 23 Dec 2026 10:00:00 GMT");
        item.installedAt = QDateTime::currentDateTimeUtc();
        QFile file(item.Content());
        if (!file.exists() && (!file.open(QIODevice::WriteOnly) || file.write("\x89PNG", 4) != 4)) {
            *error = file.fileName() + QStringLiteral(": ") + file.errorString();
            return false;
        }
        registry.Put(item);
    }
    if (!registry.Save()) {
        *error = registry.ErrorString();
        return false;
    }
    return true;
}

struct Figures {
    double load = 0;
    double save = 0;
    double find = 0;
    qint64 bytes = 0;
};

bool measure(const QString &folder, const QString &community, int count, int runs, Figures *out, QString *error)
{
    std::vector<double> loads, saves, finds;
    const QString path = folder + QStringLiteral("/registry.json");
    for (int run = 0; run < runs; ++run) {
        ContentRegistry registry(path, community);
        QElapsedTimer clock;
        clock.start();
        if (!registry.Load() || registry.Items().size() != count) {
            *error = QStringLiteral("loaded %1 of %2 items").arg(registry.Items().size()).arg(count);
            return false;
        }
        loads.push_back(msSince(clock));

        clock.restart();
        int found = 0;
        for (int i = 0; i < count; ++i) {
            const InstalledItem *item =
                registry.Find(QStringLiteral("http://127.0.0.1:8080/download/stamp-%1.zip").arg(i));
            if (item && registry.FindByDigest(item->sha256, ContentKind::Stamp) == item)
                ++found;
        }
        finds.push_back(msSince(clock));
        if (found != count) {
            *error = QStringLiteral("found %1 of %2 items").arg(found).arg(count);
            return false;
        }

        clock.restart();
        if (!registry.Save()) {
            *error = registry.ErrorString();
            return false;
        }
        saves.push_back(msSince(clock));
    }
    out->load = median(loads);
    out->save = median(saves);
    out->find = median(finds);
    out->bytes = QFileInfo(path).size();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int runs = arguments.value(1).toInt();
    const QString root = arguments.value(2);
    if (runs <= 0 || root.isEmpty()) {
        std::fprintf(stderr, "usage: registrybench RUNS FOLDER [COUNT...]\n");
        return 2;
    }
    QList<int> counts;
    for (const QString &text : arguments.mid(3))
        counts << text.toInt();
    if (counts.isEmpty())
        counts = {4000, 40000};

    // The sources' host is 127.0.0.1: a community elsewhere, then that host.
    for (const QString &community : {QStringLiteral("community.example"), QStringLiteral("127.0.0.1")}) {
        std::printf("community %s\n", qPrintable(community));
        std::printf("%8s %10s %10s %10s %10s\n", "items", "load ms", "save ms", "find ms", "file KiB");
        QList<Figures> all;
        for (int count : qAsConst(counts)) {
            const QString folder = root + QStringLiteral("/%1-items-%2").arg(community).arg(count);
            QString error;
            Figures figures;
            if (!prepare(folder, community, count, &error) ||
                !measure(folder, community, count, runs, &figures, &error)) {
                std::fprintf(stderr, "registrybench: %d items: %s\n", count, qPrintable(error));
                return 1;
            }
            all << figures;
            std::printf("%8d %10.1f %10.1f %10.1f %10lld\n", count, figures.load, figures.save, figures.find,
                        figures.bytes / 1024);
            std::fflush(stdout);
        }
        if (all.size() > 1) {
            const Figures &small = all.first();
            const Figures &large = all.last();
            std::printf("ratio %d/%d items (%.1f is linear): load %.1f, save %.1f, find %.1f\n", counts.last(),
                        counts.first(), double(counts.last()) / counts.first(), large.load / small.load,
                        large.save / small.save, large.find / small.find);
        }
    }
    return 0;
}
