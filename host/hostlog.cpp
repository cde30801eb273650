#include "kelvara/hostlog.h"

#include <QFile>
#include <QJsonDocument>

namespace kelvara {

void HostLog::Write(const QString &call, QJsonObject fields)
{
    const QString path = qEnvironmentVariable("KELVARA_HOST_LOG");
    if (path.isEmpty())
        return;
    fields.insert(QStringLiteral("call"), call);
    QFile file(path);
    // Opened per line so every entry is on disk at once, whoever reads the log meanwhile.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace kelvara
