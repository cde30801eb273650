/*
 * Turns names into ones that Windows and other systems read alike, and removes, writes and renames
 * files in ways that allow for locks, links and short writes. RenameIntoPlace runs its work
 * through RetryBriefly, which repeats a failed try after a pause. The rename and the pause can
 * each be replaced by a function held in a static that the whole process shares; while it is
 * empty, the real operation runs. RemovePath works through a folder by calling itself, testing for
 * links before it enters anything.
 */
#include "filenames.h"

#include "constants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace Hivora
{

namespace
{

std::function<bool(const QString &, const QString &, QString *)> &RenameFunction()
{
    static std::function<bool(const QString &, const QString &, QString *)> rename;
    return rename;
}

std::function<void(int)> &PauseFunction()
{
    static std::function<void(int)> pause;
    return pause;
}

// QFile::rename refuses a target that exists, which is what makes ExistingTarget::Keep fail. The
// error pointer is written without a test, so it must not be null.
bool RenameOnce(const QString &from, const QString &to, QString *error)
{
    QFile file(from);
    if (file.rename(to))
        return true;
    *error = file.errorString();
    return false;
}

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
    // Without a dot, indexOf gives -1 and left(-1) returns the whole name; "nul.tar.gz" is cut to
    // "nul".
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
    // The test sees the cleaned name: "CON:" is "CON_" by now and needs no prefix, while "con
    // .txt" becomes "_con .txt".
    if (IsDeviceName(safe))
        safe.prepend(QLatin1Char('_'));
    return safe;
}

bool IsLinkOrJunction(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

void RemoveSaveLeftovers(const QString &path)
{
    const QFileInfo target(path);
    if (path.isEmpty() || target.fileName().isEmpty())
        return;
    const QFileInfoList candidates = target.dir().entryInfoList({target.fileName() + QStringLiteral(".??????")},
                                                                QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &candidate : candidates) {
        // The pattern's question marks match any character, so the suffix is checked again:
        // "a.xml.a1B2c3" is removed, "a.xml.v1-old" and "a.xml.backup" stay.
        const QString suffix = candidate.fileName().right(6);
        const bool random = std::all_of(suffix.cbegin(), suffix.cend(),
                                        [](QChar c) { return c.unicode() < 128 && c.isLetterOrNumber(); });
        // A word such as "backup" is someone's copy; six random characters are a lower-case
        // word only once in about 180 leftovers, which then stays.
        const bool word = std::all_of(suffix.cbegin(), suffix.cend(), [](QChar c) { return c.isLower(); });
        if (random && !word)
            QFile::remove(candidate.filePath());
    }
}

bool RemovePath(const QString &path)
{
    // Links come before isDir(), which follows a link to its target: a linked folder's contents
    // would otherwise be deleted. A broken link would also pass for missing, since exists()
    // follows it too.
    const QFileInfo info(path);
    // A link to a folder (and a junction) is a folder to Windows: DeleteFile refuses it.
    if (IsLinkOrJunction(info))
        return QFile::remove(path) || QDir().rmdir(path);
    if (!info.isDir()) {
        if (!info.exists() || QFile::remove(path))
            return true;
        // Windows will not delete a read-only file.
        return QFile::setPermissions(path, QFile::permissions(path) | QFile::WriteUser) && QFile::remove(path);
    }
    bool removed = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    // The recursive call stands left of && so that it runs for the remaining entries even after
    // one has failed.
    for (const QFileInfo &entry : entries)
        removed = RemovePath(entry.filePath()) && removed;
    return QDir().rmdir(path) && removed;
}

bool WriteAll(QFile &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        // Zero counts as failure too, as the loop would otherwise never end. After 4 of 10 bytes,
        // the next write starts at the fifth with 6 left.
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool RetryBriefly(const std::function<bool()> &attempt)
{
    // Five tries have four pauses between them, 4 × 75 = 300 ms, during which the calling thread
    // sleeps. The last failure returns without a pause.
    for (int tries = 1;; ++tries) {
        if (attempt())
            return true;
        if (tries >= Constants::RetryAttempts)
            return false;
        if (PauseFunction())
            PauseFunction()(tries);
        else
            QThread::msleep(Constants::RetryPause);
    }
}

bool RenameIntoPlace(const QString &from, const QString &to, QString *error, ExistingTarget existing)
{
    QString reason;
    const bool renamed = RetryBriefly([&]() {
        // Removal is part of each try, so a target that is briefly locked gets further chances;
        // once it is gone, later tries only rename. QFile::remove does not delete folders, so
        // Replace fails over an existing one.
        QFile target(to);
        if (existing == ExistingTarget::Replace && target.exists() && !target.remove()) {
            reason = target.errorString();
            return false;
        }
        return RenameFunction() ? RenameFunction()(from, to, &reason) : RenameOnce(from, to, &reason);
    });
    // An earlier try may have left a reason behind, so success clears the caller's text.
    if (error)
        *error = renamed ? QString() : reason;
    return renamed;
}

void SetRenameForTesting(std::function<bool(const QString &, const QString &, QString *)> rename)
{
    RenameFunction() = std::move(rename);
}

void SetRetryPauseForTesting(std::function<void(int)> pause)
{
    PauseFunction() = std::move(pause);
}

} // namespace Hivora
