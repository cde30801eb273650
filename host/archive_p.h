#pragma once

#include <QString>
#include <QStringList>

namespace kelvara::Archive
{

// Unpacks X.zip into target/X, entry by entry, refusing the whole archive when any entry
// would land outside that folder; writes nothing then.
bool Extract(const QString &archive, const QString &target);
// Writes a zip holding each file under its file name.
bool Create(const QString &archive, const QStringList &files);

} // namespace kelvara::Archive
