/*
 * Decides how a broken download is taken up again: how long to wait, whether to ask for the rest
 * or the whole, and whether the answer really continues the part file. Validator() and
 * AcceptsRanges() read an answer's headers, Prepare() turns the result into a request, and
 * ContinuesAt() and SameVersion() check what comes back. The list of delays is the only state; the
 * rest depends on the arguments alone.
 */
#include "resumepolicy.h"

#include <QNetworkRequest>

namespace Hivora
{

ResumePolicy::ResumePolicy() : m_delays{1000, 2000, 4000} {}

int ResumePolicy::DelayBefore(int attempt) const
{
    // Attempts count from 1: with the default waits, 3 gives 4000 and 4 gives -1.
    return attempt >= 1 && attempt <= m_delays.size() ? m_delays.at(attempt - 1) : -1;
}

bool ResumePolicy::IsConnectionLoss(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

bool ResumePolicy::AcceptsRanges(const QByteArray &acceptRanges)
{
    for (const QByteArray &unit : acceptRanges.split(',')) {
        if (unit.trimmed().toLower() == "bytes")
            return true;
    }
    return false;
}

QByteArray ResumePolicy::Validator(const QByteArray &etag, const QByteArray &lastModified)
{
    QByteArray strong = etag.trimmed();
    if (!strong.isEmpty() && !strong.startsWith("W/"))
        return strong;
    return lastModified.trimmed();
}

bool ResumePolicy::Prepare(QNetworkRequest *request, bool acceptsRanges, const QByteArray &validator, qint64 written)
{
    // Set for both outcomes: an answer from the cache would not show which version the site has
    // now.
    request->setAttribute(QNetworkRequest::CacheLoadControlAttribute, int(QNetworkRequest::AlwaysNetwork));
    if (acceptsRanges && !validator.isEmpty() && written > 0) {
        // Offsets start at 0, so with 500 bytes written "bytes=500-" names the first byte still
        // missing.
        request->setRawHeader("Range", "bytes=" + QByteArray::number(written) + '-');
        request->setRawHeader("If-Range", validator);
        return true;
    }
    // Nothing names the version the part file holds: it cannot be continued.
    request->setRawHeader("Range", QByteArray());
    // A null value removes the header, so a request copied from a ranged one asks for the whole
    // again.
    request->setRawHeader("If-Range", QByteArray());
    return false;
}

void ResumePolicy::ParseContentRange(const QByteArray &header, qint64 *first, qint64 *total)
{
    const QByteArray range = header.trimmed();
    if (!range.startsWith("bytes "))
        return;
    const QByteArray positions = range.mid(6);
    const int dash = positions.indexOf('-');
    const int slash = positions.indexOf('/');
    if (dash <= 0 || slash <= dash)
        return;
    bool ok = false;
    const qint64 start = positions.left(dash).toLongLong(&ok);
    if (ok)
        *first = start;
    const qint64 length = positions.mid(slash + 1).toLongLong(&ok);
    if (ok)
        *total = length;
}

bool ResumePolicy::ContinuesAt(const QByteArray &contentRange, qint64 written, qint64 expectedSize)
{
    qint64 first = -1;
    qint64 total = -1;
    ParseContentRange(contentRange, &first, &total);
    return first == written && (expectedSize < 0 || total == expectedSize);
}

bool ResumePolicy::SameVersion(const QByteArray &validator, const QByteArray &etag, const QByteArray &lastModified)
{
    // Without this check an empty validator would equal a missing Last-Modified.
    if (validator.isEmpty())
        return false;
    // An entity tag is quoted, a date never is.
    if (validator.startsWith('"'))
        return etag.trimmed() == validator;
    return lastModified.trimmed() == validator;
}

} // namespace Hivora
