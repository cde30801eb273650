#pragma once

#include "kelvara/kernel.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace kelvara::Archive
{

// What one extraction takes on at most, held against what the archive declares before anything
// is written; exactly at a limit is allowed.
constexpr qint64 MaxTotalSize = qint64{1} << 30; // all entries together, unpacked
constexpr int MaxEntries = 10000;
constexpr qint64 RatioCheckedAbove = qint64{1} << 20; // an entry larger than this unpacked...
constexpr qint64 MaxRatio = 200;                      // ...is at most this many times its compressed size

// What one read takes from the archive: few system calls for a large entry. One buffer of this
// size serves a whole extraction.
constexpr qint64 ChunkSize = qint64{1} << 20;
// What one write gives an unpacked file, a quarter of a chunk. Measured on Linux (ext4, in a
// virtual machine) just after a download: 1 MiB writes get the page cache's largest folios,
// whose fresh memory made a 1 GiB extraction take 0.65 s, and the copy after it 1.6 s more;
// 256 KiB writes took 0.21 s. Other systems' caches take any size alike.
constexpr qint64 WriteSize = ChunkSize / 4;

// Windows refuses a rename for a moment while a virus scanner, an indexer or another process
// holds the file or folder: moving the result into place is tried this often, this far apart.
constexpr int RenameAttempts = 5;
constexpr int RenamePause = 75; // milliseconds

// Unpacks X.zip into target/X, entry by entry, refusing the whole archive when any entry
// would land outside that folder or the archive goes beyond the limits above; writes nothing
// then. A name is read as UTF-8 when it is flagged so or is valid UTF-8, else as code page 437,
// on every system. Every entry's CRC-32 is checked as it is written: a mismatch fails the
// whole archive as damaged (LimitExceeded). On failure error, when given, says why and code
// what kind of failure it is; a success empties error and sets code to None.
bool Extract(const QString &archive, const QString &target, QString *error = nullptr, ArchiveError *code = nullptr);
// One level of a path: a plain name, no "." or "..", no separator, no NUL.
bool IsSafeComponent(const QString &name);
// An entry's name as stored, decoded: relative, '/'-separated, no drive, no "." or ".." part,
// no NUL.
bool IsSafeStoredName(const QString &name);
// Writes a zip holding each file under its file name, in UTF-8, flagged so where it is not plain
// ASCII; error as for Extract.
bool Create(const QString &archive, const QStringList &files, QString *error = nullptr);

// For tests: what each try of a rename into place calls in place of QFile::rename, and what runs
// in place of the pause between two tries (given the tries so far). Empty functions restore them.
void SetRenameHooks(std::function<bool(const QString &from, const QString &to)> rename,
                    std::function<void(int tries)> pause);

} // namespace kelvara::Archive
