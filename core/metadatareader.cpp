#include "metadatareader.h"

#include "constants.h"

#include <QFile>

QT_WARNING_DISABLE_DEPRECATED

namespace Hivora
{

MetadataReader::MetadataReader(const QByteArray &document)
{
    if (document.size() > Constants::MaxDocumentSize) {
        m_tooLarge = true;
        return;
    }
    QXmlInputSource source;
    source.setData(document);
    Parse(&source);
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
    QXmlInputSource source;
    source.setData(document);
    Parse(&source);
}

MetadataReader::~MetadataReader() = default;

void MetadataReader::Parse(QXmlInputSource *source)
{
    m_reader.setContentHandler(this);
    m_reader.setErrorHandler(this);
    m_reader.parse(source, false);
    // The reader must not call back into a handler that is going away.
    m_reader.setContentHandler(nullptr);
    m_reader.setErrorHandler(nullptr);
}

QString MetadataReader::Value(const QString &name) const
{
    return m_values.value(name);
}

bool MetadataReader::startElement(const QString &, const QString &, const QString &qName, const QXmlAttributes &)
{
    m_currentElement = qName.toLower();
    return true;
}

bool MetadataReader::endElement(const QString &, const QString &, const QString &)
{
    m_currentElement.clear();
    return true;
}

bool MetadataReader::characters(const QString &text)
{
    if (!m_currentElement.isEmpty())
        m_values.insert(m_currentElement, text);
    return true;
}

bool MetadataReader::fatalError(const QXmlParseException &)
{
    return true;
}

} // namespace Hivora
