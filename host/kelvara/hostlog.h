#pragma once

#include "kelvara_export.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <initializer_list>
#include <utility>

namespace kelvara
{

// Appends one JSON object per line to the file named by KELVARA_HOST_LOG, flushed at once.
// "call" comes first, then the call's fields.
class KELVARA_EXPORT HostLog
{
public:
    using Field = std::pair<QString, QJsonValue>;

    // Writes {"call": call, ...fields} when the log is on, the fields in the order given.
    static void Write(const QString &call, std::initializer_list<Field> fields);
    // The same with the fields of an object (in the object's key order).
    static void Write(const QString &call, const QJsonObject &fields = QJsonObject());
    // How many lines this process has written to the log, from any thread.
    static qint64 LinesWritten();
};

} // namespace kelvara
