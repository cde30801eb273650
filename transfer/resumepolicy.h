#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>

class QNetworkRequest;

namespace Hivora
{

// When a download whose connection went is asked for again, after how long, and whether for
// the rest of the file or the whole of it: the download manager's one set of resume rules.
class ResumePolicy
{
public:
    // Waits of 1 s, 2 s and 4 s before the three further attempts.
    ResumePolicy();

    // The waits before each further attempt; their number is the number of attempts.
    void SetDelays(const QList<int> &milliseconds) { m_delays = milliseconds; }
    int Attempts() const { return int(m_delays.size()); }
    // The wait before further attempt `attempt` (from 1), or -1 when none is left.
    int DelayBefore(int attempt) const;

    // How a connection that was there goes away; the transfer may be asked for again.
    static bool IsConnectionLoss(QNetworkReply::NetworkError error);

    // What an answer says of the version it sends, for asking for the rest of it: whether
    // it takes ranges, and the validator If-Range can name (a strong ETag, else
    // Last-Modified; a weak ETag does not promise the same bytes).
    static bool AcceptsRanges(const QByteArray &acceptRanges);
    static QByteArray Validator(const QByteArray &etag, const QByteArray &lastModified);

    // Asks for the bytes from `written` on when the version is named, else for the whole,
    // which the caller then writes from the start. True when a range was asked for.
    static bool Prepare(QNetworkRequest *request, bool acceptsRanges, const QByteArray &validator, qint64 written);

    // "bytes FIRST-LAST/TOTAL"; -1 for what is missing or not a number (TOTAL may be "*").
    static void ParseContentRange(const QByteArray &header, qint64 *first, qint64 *total);
    // Whether a 206 continues the file where it stopped, as part of the whole begun: a total
    // of "*" cannot say so when the length of the whole is known.
    static bool ContinuesAt(const QByteArray &contentRange, qint64 written, qint64 expectedSize);
    // Whether a 206 names the version If-Range asked for: the same strong ETag, or the same
    // Last-Modified when that was the validator.
    static bool SameVersion(const QByteArray &validator, const QByteArray &etag, const QByteArray &lastModified);

private:
    QList<int> m_delays;
};

} // namespace Hivora
