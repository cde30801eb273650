#include "contentdigest.h"

#include <QList>

#include <optional>

namespace Hivora
{

namespace
{

constexpr int Sha256Size = 32;

// Strict base64: a value that is not one is no digest at all, rather than whatever
// a lenient decoder would make of it.
QByteArray Decode(const QByteArray &text)
{
    const QByteArray::FromBase64Result result =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != Sha256Size)
        return QByteArray();
    return result.decoded;
}

// The value of the member named key (case-insensitively) of a comma-separated list of
// key=value members, with surrounding white space gone.
std::optional<QByteArray> Member(const QByteArray &header, const QByteArray &key)
{
    const QList<QByteArray> members = header.split(',');
    for (const QByteArray &member : members) {
        const int equals = member.indexOf('=');
        if (equals <= 0)
            continue;
        if (member.left(equals).trimmed().toLower() == key)
            return member.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

} // namespace

QByteArray StatedSha256(const QByteArray &reprDigest, const QByteArray &digest)
{
    if (std::optional<QByteArray> value = Member(reprDigest, "sha-256")) {
        // A byte sequence of a structured field sits between colons; parameters may follow.
        const int semicolon = value->indexOf(';');
        if (semicolon >= 0)
            *value = value->left(semicolon).trimmed();
        if (value->size() > 2 && value->startsWith(':') && value->endsWith(':'))
            return Decode(value->mid(1, value->size() - 2));
        return QByteArray();
    }
    if (std::optional<QByteArray> value = Member(digest, "sha-256"))
        return Decode(*value);
    return QByteArray();
}

} // namespace Hivora
