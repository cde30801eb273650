#include "metadatareader.h"

#include "constants.h"

#include <QFile>
#include <QXmlStreamReader>

namespace Hivora
{

namespace
{

// An undeclared entity in text (an HTML "&eacute;" in a title, say) is skipped, not the end
// of the document, as the SAX reader before this one skipped it; the empty comment ends the
// text before it, as the skip did. In an attribute value a comment is not allowed either: the
// document still ends there.
class SkipUndeclaredEntities : public QXmlStreamEntityResolver
{
public:
    QString resolveUndeclaredEntity(const QString &) override { return QStringLiteral("<!---->"); }
};

// The stream reader refuses a whole document, before its first element, for a single byte
// that is not UTF-8; the SAX reader before it put a replacement character there and read on.
// A document read as UTF-8 (no UTF-16 or UTF-32 start, no other encoding declared) gets the
// same replacement characters, so that a stray Latin-1 byte in a title costs only that title.
QByteArray WithReplacementCharacters(const QByteArray &document)
{
    const int bom = document.startsWith("\xef\xbb\xbf") ? 3 : 0;
    QByteArray utf8 = QString::fromUtf8(document.constData() + bom, document.size() - bom).toUtf8();
    if (utf8.size() == document.size() - bom && document.endsWith(utf8))
        return document;
    for (int i = 0; i < 2 && i < document.size(); ++i) {
        const char byte = document.at(i);
        if (byte == '\0' || byte == '\xfe' || byte == '\xff')
            return document;
    }
    QXmlStreamReader declaration(document);
    if (declaration.readNext() == QXmlStreamReader::StartDocument && !declaration.documentEncoding().isEmpty() &&
        declaration.documentEncoding().compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) != 0)
        return document;
    return utf8;
}

} // namespace

MetadataReader::MetadataReader(const QByteArray &document)
{
    if (document.size() > Constants::MaxDocumentSize) {
        m_tooLarge = true;
        return;
    }
    Parse(document);
}

MetadataReader::MetadataReader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() > Constants::MaxDocumentSize) {
        m_tooLarge = true;
        return;
    }
    // One byte more than the limit: a file that grew since, or one whose size the file
    // system does not tell, is still caught without reading all of it.
    const QByteArray document = file.read(Constants::MaxDocumentSize + 1);
    file.close();
    if (document.size() > Constants::MaxDocumentSize) {
        m_tooLarge = true;
        return;
    }
    Parse(document);
}

void MetadataReader::Parse(const QByteArray &document)
{
    SkipUndeclaredEntities skip;
    QXmlStreamReader reader(WithReplacementCharacters(document));
    reader.setEntityResolver(&skip);
    // A prefix stays part of the name it is written with ("md:name").
    reader.setNamespaceProcessing(false);
    QString element;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            element = reader.qualifiedName().toString().toLower();
            break;
        case QXmlStreamReader::EndElement:
            element.clear();
            break;
        case QXmlStreamReader::Characters:
            if (!element.isEmpty())
                m_values.insert(element, reader.text().toString());
            break;
        case QXmlStreamReader::DTD:
            // Declared entities may expand a bounded document without bound (one of 4,000
            // characters referred to 350,000 times is gigabytes). The site declares none.
            if (!reader.entityDeclarations().isEmpty())
                return;
            break;
        default:
            break;
        }
    }
}

QString MetadataReader::Value(const QString &name) const
{
    return m_values.value(name);
}

} // namespace Hivora
