#pragma once

#include "kelvara_export.h"

#include <QJsonObject>
#include <QString>

namespace kelvara {

// Appends one JSON object per line to the file named by KELVARA_HOST_LOG, flushed at once.
class KELVARA_EXPORT HostLog
{
public:
    // Writes {"call": call, ...fields} when the log is on.
    static void Write(const QString &call, QJsonObject fields = QJsonObject());
};

} // namespace kelvara
