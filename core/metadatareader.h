#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace Hivora
{

// Reads a small XML document into a table from lower-cased element name to the text last
// reported inside that element, whatever the vocabulary and nesting. All the work happens
// in the constructor; a broken or missing document leaves what was read before the fault.
// A document over Constants::MaxDocumentSize is not read at all (IsTooLarge()).
//
//     MetadataReader metadata(path);
//     const QString type = metadata.Value(QStringLiteral("type"));
class MetadataReader
{
public:
    // Reads a document held in memory (for instance one fetched over the network).
    explicit MetadataReader(const QByteArray &document);
    // Reads the document in the file at the given path; the file is closed again afterwards.
    // A file larger than the limit is refused by its size, before anything is read from it.
    explicit MetadataReader(const QString &path);

    // The text recorded under exactly this (lower-case) name, or an empty string.
    QString Value(const QString &name) const;
    // Whether the document was refused, unread, for being over Constants::MaxDocumentSize.
    bool IsTooLarge() const { return m_tooLarge; }

private:
    void Parse(const QByteArray &document);

    QMap<QString, QString> m_values;
    bool m_tooLarge = false;
};

} // namespace Hivora
