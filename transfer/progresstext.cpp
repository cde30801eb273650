/*
 * Turns raw byte counts and elapsed time into the text and bar values of a transfer dialog.
 * Nothing is kept between calls, so each result depends on its arguments alone.
 */
#include "progresstext.h"

#include "constants.h"

#include <QFileInfo>

#include <climits>

namespace Hivora
{

namespace
{

constexpr double Kilo = 1024.0;
constexpr double Mega = 1048576.0;

QString Number(double value)
{
    return QStringLiteral("%1").arg(value, 3, 'f', 1);
}

} // namespace

QString ProgressText::FileName(const QString &path)
{
    // Only the last dot splits the name: "a.tar.gz" gives "a.tar" and "gz", while "README" comes
    // out as "README.".
    const QFileInfo info(path);
    return info.completeBaseName() + QLatin1Char('.') + info.suffix();
}

QString ProgressText::Label(const QString &format, const QString &name, qint64 done, qint64 total, qint64 elapsedMs)
{
    // A first report can come within the first millisecond; show no rate rather than inf.
    const double rate = elapsedMs > 0 ? double(done) * 1000.0 / double(elapsedMs) : 0.0;

    // Done and total share the unit picked from the total, so 524288 of 2097152 bytes reads 0.5 of
    // 2.0.
    double sizeDivisor = 1.0;
    QLatin1String sizeUnit(Constants::UnitBytes);
    const double totalSize = double(total);
    if (totalSize < Kilo) {
    } else if (totalSize < Mega) {
        sizeDivisor = 1.0 / Kilo;
        sizeUnit = QLatin1String(Constants::UnitKilobytes);
    } else {
        sizeDivisor = 1.0 / Mega;
        sizeUnit = QLatin1String(Constants::UnitMegabytes);
    }

    // The rate picks its unit apart from the sizes: 1536 bytes in 1000 ms gives 1.5 in the
    // kilobyte unit.
    double rateDivisor = 1.0;
    QLatin1String rateUnit(Constants::UnitBytesPerSecond);
    if (rate < Kilo) {
    } else if (rate < Mega) {
        rateDivisor = 1.0 / Kilo;
        rateUnit = QLatin1String(Constants::UnitKilobytesPerSecond);
    } else {
        rateDivisor = 1.0 / Mega;
        rateUnit = QLatin1String(Constants::UnitMegabytesPerSecond);
    }

    // One pass over the format, so a "%2" inside the name is never taken for a marker.
    return format.arg(name, Number(double(done) * sizeDivisor), Number(double(total) * sizeDivisor), sizeUnit,
                      Number(rate * rateDivisor), rateUnit);
}

ProgressText::BarRange ProgressText::Bar(qint64 done, qint64 total)
{
    // Qt's progress bar shows a busy indicator for the range 0, 0.
    if (total < 0)
        return {0, 0};
    // Both values take the same shift, which keeps their ratio: a total of 3221225472 needs one
    // step and becomes 1610612736.
    int shift = 0;
    while ((total >> shift) > INT_MAX)
        ++shift;
    const qint64 value = qBound(qint64(0), done >> shift, qint64(INT_MAX));
    return {int(value), int(total >> shift)};
}

} // namespace Hivora
