#pragma once

#include <QString>
#include <QStringList>

namespace kelvara::Archive
{

// Unpacks X.zip into target/X, entry by entry, refusing the whole archive when any entry
// would land outside that folder; writes nothing then. On failure error, when given, says
// why; a success empties it.
bool Extract(const QString &archive, const QString &target, QString *error = nullptr);
// One level of a path as KArchive lays it out in its tree: a plain name, no "." or "..".
bool IsSafeComponent(const QString &name);
// An entry's name as stored (KArchive drops a leading '/' and keeps ".." as a folder of its
// tree): relative, '/'-separated, no drive, no "." or ".." part, no NUL.
bool IsSafeStoredName(const QString &name);
// Writes a zip holding each file under its file name; error as for Extract.
bool Create(const QString &archive, const QStringList &files, QString *error = nullptr);

} // namespace kelvara::Archive
