#pragma once

#include <QString>

#include <functional>

class QFile;
class QFileInfo;

namespace Hivora
{

// A file name that reads the same on every platform the product runs on, so that what is
// saved or installed never depends on the system: each character Windows refuses in a name
// (< > : " / \ | ? * and control characters) becomes '_'; trailing dots and spaces go, or each
// becomes '_' when nothing else would remain; a device name (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, in any letter case, alone or with any extension) gets a '_' in front. Anything
// else, accents and other scripts included, stays as it is. An empty name stays empty.
QString SafeFileName(const QString &name);

// Whether the entry is a symbolic link or an NTFS junction, which Windows makes as a link to a
// folder and QFileInfo::isSymLink() does not count: either is removed itself, never followed.
bool IsLinkOrJunction(const QFileInfo &info);

// Removes the file, link or junction at path, or the folder with all it holds, entering no
// link or junction it meets (QDir::removeRecursively enters junctions). True when nothing is
// left there.
bool RemovePath(const QString &path);

// A QSaveFile that cannot write an unnamed file writes beside its target, under the target's
// name and a dot with six random letters and digits, and a process that dies before the commit
// leaves that file there for good. Removes such files beside path. Only for a caller that knows
// no other process saves the file now: one under way would fail at its commit.
void RemoveSaveLeftovers(const QString &path);

// Writes the whole piece: a write can end short without an error (a size limit reached half
// way); the next one then fails and says why. False on a failed write.
bool WriteAll(QFile &file, const char *data, qint64 size);

// Whether a rename into place first removes what is already under the new name.
enum class ExistingTarget { Keep, Replace };

// Renames a file or folder, trying again a few times a short pause apart before it fails: on
// Windows a virus scanner, an indexer or another process holding either name refuses a rename
// for a moment. With Keep an existing target makes it fail; error says why the last try failed.
bool RenameIntoPlace(const QString &from, const QString &to, QString *error = nullptr,
                     ExistingTarget existing = ExistingTarget::Keep);
// Runs attempt until it succeeds, as often and as far apart as RenameIntoPlace tries.
bool RetryBriefly(const std::function<bool()> &attempt);

// For tests: what each try of RenameIntoPlace calls in place of QFile::rename, and what runs in
// place of the pause between two tries (given the tries so far). Empty functions restore them.
void SetRenameForTesting(std::function<bool(const QString &from, const QString &to, QString *error)> rename);
void SetRetryPauseForTesting(std::function<void(int tries)> pause);

} // namespace Hivora
