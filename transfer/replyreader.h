#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QMetaType>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <mutex>

namespace Hivora
{

class DownloadTransfer;
class PartFileWriter;

// What a transfer's readers reach it by, whichever thread they are on: cleared (under the
// lock) before the transfer or its part file writer goes, so that a reader of the network
// thread never writes to a writer that is gone.
//
// The lock also keeps the readers and the transfer's own use of the writer apart: only the
// reader of the current attempt (its serial) may write, so one that is being stopped on
// another thread cannot hand over bytes after the transfer has judged the attempt.
struct TransferLink {
    std::mutex mutex;
    DownloadTransfer *transfer = nullptr;
    PartFileWriter *writer = nullptr;
    quint64 writing = 0; // the serial of the reader that may write; 0 for none
};

// What an answer's status line and headers say, as far as a download needs them: taken on
// the reply's own thread, read on any.
struct ReplyHead {
    int status = 0;
    QByteArray reason;
    QUrl url;                // after any redirect
    QNetworkRequest request; // with the headers it was asked with
    QByteArray etag;
    QByteArray lastModified;
    QByteArray acceptRanges;
    QByteArray contentEncoding;
    QByteArray contentRange;
    QByteArray reprDigest;
    QByteArray digest;
    qint64 contentLength = -1; // -1 when not stated
};

// How an answer ended.
struct ReplyEnd {
    int status = 0;
    QByteArray reason;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool headersTimedOut = false; // the site never finished its headers
};

// Follows one reply on the reply's own thread: the engine's replies live on the GUI thread,
// the plug-in's own requests on the network thread, where reading never waits for the host.
// The head is reported first; the body is written to the part file only once Go() says the
// head is the one wanted (a resumed answer may turn out to be another version). An answer
// whose status is no content is read and dropped.
class ReplyReader : public QObject
{
    Q_OBJECT
public:
    // Must be made on the reply's thread; owns (and deletes) the reply when ownsReply.
    // `buffered` is body read from the reply before (by a ThreadedReply), written first.
    ReplyReader(QNetworkReply *reply, bool ownsReply, std::shared_ptr<TransferLink> link, quint64 serial,
                const QByteArray &buffered = QByteArray());
    ~ReplyReader() override;

    // Follows the reply, on its thread; what it had done before is reported at once.
    Q_INVOKABLE void Begin();
    // The writer has a free buffer again.
    Q_INVOKABLE void Room();

    // The head is the one wanted: its body goes to the part file.
    Q_INVOKABLE void Go();
    // Stops following, aborts the reply and goes; nothing more is reported.
    Q_INVOKABLE void Stop();

signals:
    void Head(const Hivora::ReplyHead &head);
    // Bytes that came since the last report, and the answer's own progress; at most every
    // tenth of a second, and once more at its end.
    void Moved(qint64 bytes, qint64 received, qint64 total);
    // After the last byte was handed to the part file.
    void Ended(const Hivora::ReplyEnd &end);

private:
    void MetaDataChanged();
    void ReadyRead();
    void Progress(qint64 received, qint64 total);
    void Finished();
    bool TakeHead();
    // Hands what the reply has to the part file (or drops it); false when some is left.
    bool Drain();
    void Report(bool now);

    QPointer<QNetworkReply> m_reply;
    const bool m_ownsReply;
    const std::shared_ptr<TransferLink> m_link;
    const quint64 m_serial;
    QByteArray m_bufferedBytes;
    QBuffer m_buffered; // over m_bufferedBytes, open while some is left
    bool m_headTaken = false;
    bool m_go = false;
    bool m_skip = false; // no content: read and dropped
    bool m_finished = false;
    bool m_ended = false;
    bool m_stopped = false;
    qint64 m_received = 0;
    qint64 m_total = -1;
    qint64 m_reported = 0;
    QTimer m_reportTimer;
    QTimer m_flushTimer;
};

} // namespace Hivora

Q_DECLARE_METATYPE(Hivora::ReplyHead)
Q_DECLARE_METATYPE(Hivora::ReplyEnd)
