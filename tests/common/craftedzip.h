#pragma once

// Zip archives written byte by byte, for layouts no zip tool writes: entries that share or
// overlap their data, sizes declared larger or smaller than what is stored ("bombs" are made
// of declared sizes, never of real gigabytes), bytes that do not compress, and names in bytes
// of any encoding, flagged as UTF-8 or not.

#include <QByteArray>
#include <QList>

#include <zlib.h>

namespace CraftedZip
{

// Bytes that do not compress, so an archive is as large as its content.
inline QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

inline quint32 crc32(const QByteArray &data)
{
    return quint32(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

// A raw deflate stream of data: qCompress's zlib stream without its length, header and checksum.
inline QByteArray deflated(const QByteArray &data)
{
    const QByteArray zlib = qCompress(data, 9);
    return zlib.mid(6, zlib.size() - 10);
}

// One entry as it goes into the archive.
struct Entry {
    QByteArray name;
    QByteArray data;            // as it lies in the archive
    quint16 method = 0;         // 0 stored, 8 deflated
    qint64 size = -1;           // declared unpacked size; -1: that of data
    qint64 compressedSize = -1; // declared; -1: that of data
    quint32 crc = 0;
    int sharesHeaderOf = -1; // a central record only, pointing at that earlier entry's local header
    quint16 flags = 0;       // general-purpose flags, local and central
    QByteArray extra;        // extra fields, local and central
};

// Bit 11 of the general-purpose flags: the name is UTF-8.
constexpr quint16 Utf8Flag = 0x0800;

inline Entry stored(const QByteArray &name, const QByteArray &content, quint16 flags = 0)
{
    return Entry{name, content, 0, -1, -1, crc32(content), -1, flags, {}};
}

inline Entry deflatedEntry(const QByteArray &name, const QByteArray &content)
{
    return Entry{name, deflated(content), 8, content.size(), -1, crc32(content), -1, 0, {}};
}

// Copies of entry (named name0, name1...) whose central records all point at its local header.
inline QList<Entry> sharingData(const Entry &entry, const QByteArray &name, int copies)
{
    QList<Entry> entries{entry};
    for (int i = 0; i < copies; ++i) {
        Entry copy = entry;
        copy.name = name + QByteArray::number(i);
        copy.sharesHeaderOf = 0;
        entries.append(copy);
    }
    return entries;
}

inline void put16(QByteArray &out, quint32 value)
{
    out.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
}

inline void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Local headers with their data in the order given, the central directory, its end record.
inline QByteArray zip(const QList<Entry> &entries)
{
    QByteArray out;
    QByteArray directory;
    QList<qint64> headers;
    for (const Entry &e : entries) {
        const auto size = quint32(e.size < 0 ? e.data.size() : e.size);
        const auto compressed = quint32(e.compressedSize < 0 ? e.data.size() : e.compressedSize);
        auto common = [&](QByteArray &to) {
            put16(to, 20); // version needed
            put16(to, e.flags);
            put16(to, e.method);
            put16(to, 0);    // time
            put16(to, 0x21); // date: 1 January 1980
            put32(to, e.crc);
            put32(to, compressed);
            put32(to, size);
            put16(to, quint32(e.name.size()));
            put16(to, quint32(e.extra.size()));
        };
        qint64 header = out.size();
        if (e.sharesHeaderOf >= 0) {
            header = headers.at(e.sharesHeaderOf);
        } else {
            out += "PK\x03\x04";
            common(out);
            out += e.name;
            out += e.extra;
            out += e.data;
        }
        headers.append(header);
        directory += "PK\x01\x02";
        put16(directory, 0x031e); // made on Unix, so the attributes are a mode
        common(directory);
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, quint32(0100644) << 16);
        put32(directory, quint32(header));
        directory += e.name;
        directory += e.extra;
    }
    const auto directoryStart = quint32(out.size());
    out += directory;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(entries.size()));
    put16(out, quint32(entries.size()));
    put32(out, quint32(directory.size()));
    put32(out, directoryStart);
    put16(out, 0);
    return out;
}

} // namespace CraftedZip
