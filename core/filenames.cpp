#include "filenames.h"

namespace Hivora
{

namespace
{

bool IsRefused(QChar c)
{
    switch (c.unicode()) {
    case '<':
    case '>':
    case ':': // also opens an alternate data stream: "a:b.zip" writes to "a"
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return c.category() == QChar::Other_Control;
    }
}

// Windows takes these for devices whatever follows the first dot, and ignores spaces before
// it; it counts the superscript digits of Latin-1 as digits too.
bool IsDeviceName(const QString &name)
{
    QString stem = name.left(name.indexOf(QLatin1Char('.')));
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") || stem == QLatin1String("AUX") ||
        stem == QLatin1String("NUL"))
        return true;
    if (stem.size() != 4 || !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar digit = stem.at(3);
    return (digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) || digit == QChar(0xB9) || digit == QChar(0xB2) ||
           digit == QChar(0xB3);
}

} // namespace

QString SafeFileName(const QString &name)
{
    QString safe = name;
    for (QChar &c : safe) {
        if (IsRefused(c))
            c = QLatin1Char('_');
    }
    // Windows drops them when it opens the file, so "a.zip." would be "a.zip" there only.
    int end = safe.size();
    while (end > 0 && (safe.at(end - 1) == QLatin1Char('.') || safe.at(end - 1) == QLatin1Char(' ')))
        --end;
    if (end > 0)
        safe.truncate(end);
    else
        safe.fill(QLatin1Char('_'));
    if (IsDeviceName(safe))
        safe.prepend(QLatin1Char('_'));
    return safe;
}

} // namespace Hivora
