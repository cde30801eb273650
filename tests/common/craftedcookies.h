#pragma once

// cookies.ini texts as a damaged disk or a hostile program may leave them, written in the
// settings store's own escaping: the store writes a variant as "@Variant(" + the QDataStream
// (Qt_4_0) of the QVariant + ")", escaped as it escapes a byte array.

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QPolygon>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVector>

namespace CraftedCookies
{

// The text of a cookies.ini whose "cookies" value is the given variant stream, with a block
// list when one is given.
inline QByteArray FileText(const QByteArray &variantStream, const QStringList &blocked = QStringList())
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cookies.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("cookies"), variantStream);
        if (!blocked.isEmpty())
            settings.setValue(QStringLiteral("Exceptions/block"), blocked);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text = file.readAll();
    text.replace("@ByteArray(", "@Variant(");
    return text;
}

// A string list (type 11) of 2^31 - 1 strings: the store's reader allocates for the count
// before it reads a single one.
inline QByteArray HugeStringList(const QStringList &blocked = QStringList())
{
    return FileText(QByteArray("\0\0\0\x0b\x7f\xff\xff\xff", 8), blocked);
}

// A polygon, a GUI type, of 2^31 - 1 points in 18 bytes: the store's reader hands it to QtGui.
inline QByteArray HugePolygon(const QStringList &blocked = QStringList())
{
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << QVariant::fromValue(QPolygon(QVector<QPoint>{QPoint(1, 1)}));
    }
    // Type (4 bytes), point count (4), one point (8), and the start of a second one.
    stream.replace(4, 4, QByteArray("\x7f\xff\xff\xff", 4));
    stream += QByteArray(2, '\0');
    return FileText(stream, blocked);
}

} // namespace CraftedCookies
