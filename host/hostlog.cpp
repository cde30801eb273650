#include "kelvara/hostlog.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>

namespace kelvara
{

namespace
{
std::atomic<qint64> s_lines{0};

// QJsonDocument only writes arrays and objects: a one-element array, brackets cut off.
QByteArray json(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

void append(const QString &call, const QList<HostLog::Field> &fields)
{
    const QString path = qEnvironmentVariable("KELVARA_HOST_LOG");
    if (path.isEmpty())
        return;
    QByteArray line = "{\"call\":" + json(call);
    for (const HostLog::Field &field : fields)
        line += ',' + json(field.first) + ':' + json(field.second);
    line += "}\n";
    QFile file(path);
    // Opened per line so every entry is on disk at once, whoever reads the log meanwhile.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(line) == line.size())
        ++s_lines;
}
} // namespace

qint64 HostLog::LinesWritten()
{
    return s_lines.load();
}

void HostLog::Write(const QString &call, std::initializer_list<Field> fields)
{
    append(call, QList<Field>(fields));
}

void HostLog::Write(const QString &call, const QJsonObject &fields)
{
    QList<Field> list;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        list.append({it.key(), it.value()});
    append(call, list);
}

} // namespace kelvara
