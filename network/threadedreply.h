#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>

#ifndef QT_NO_SSL
#include <QSslConfiguration>
#include <QSslError>
#endif

namespace Hivora
{

class BackgroundNetwork;

// The GUI thread's face of a web engine's load that the network thread makes. Qt's HTTP reply
// does its header bookkeeping on the reply's own thread, and a site can make that long (each
// of many Set-Cookie lines re-parses all before it); a download the page hands over is read
// on the reply's thread too. Here the real reply lives on the network thread, and this one
// mirrors it: its status, attributes and headers once per answer (each header name once, its
// values joined), its body in chunks, its end and error. The cookies the answer sets are
// stored by the real reply, through the network thread's jar; this one stores none.
//
// At most the read buffer size (none: no bound) waits here unread; past it the real reply is
// no longer read, its own bounded buffer fills and the connection waits.
class ThreadedReply : public QNetworkReply
{
    Q_OBJECT
public:
    // What HandOver's follow gets, on the network thread: the real reply, now the caller's
    // (it deletes it), and the bytes this one had received but not handed out, which come
    // before what the real reply still holds.
    using Follow = std::function<void(QNetworkReply *reply, const QByteArray &buffered)>;

    // Sends the request (a GET or a HEAD) from the network thread.
    ThreadedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, BackgroundNetwork *background,
                  QObject *parent);
    ~ThreadedReply() override;

    // Whether an engine's request can go this way. Not a request with a body, nor one the
    // engine waits for synchronously (Qt answers those within the call), nor one whose
    // redirects the caller must approve as they come, nor anything but HTTP(S).
    static bool Suits(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                      const QIODevice *outgoingData);

    // Gives the real reply up, for a download to read it on the network thread: follow runs
    // there once, after everything this reply had received is in `buffered`. From then on this
    // reply reports nothing more. False when there is nothing to give (aborted, given up
    // already, or the network thread going), and follow never runs.
    bool HandOver(Follow follow);

    void abort() override;
    void close() override;
    void setReadBufferSize(qint64 size) override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
#ifndef QT_NO_SSL
    void ignoreSslErrors() override;
#endif

protected:
    qint64 readData(char *data, qint64 maxSize) override;
#ifndef QT_NO_SSL
    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;
    void sslConfigurationImplementation(QSslConfiguration &configuration) const override;
#endif

private:
    class Relay;
    struct Link;
    struct Head {
        QList<QPair<int, QVariant>> attributes;
        QList<QPair<QByteArray, QByteArray>> headers;
        QUrl url;
#ifndef QT_NO_SSL
        QSslConfiguration ssl;
#endif
    };
    struct End {
        Head head;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        bool headersTimedOut = false;
    };

    // From the relay, on this thread.
    void TakeHead(const Head &head);
    void TakeData(const QByteArray &chunk, qint64 total);
    void TakeEnd(const End &end);
    void Released(QNetworkReply *real);
#ifndef QT_NO_SSL
    // Asks the consumers, within the relay's own signal; true with an empty list to ignore all.
    bool AskSslErrors(const QList<QSslError> &errors, QList<QSslError> *ignore);
#endif

    void ApplyHead(const Head &head);
    void Fail(QNetworkReply::NetworkError error, const QString &text);
    void Complete();
    // Tells the relay to read again when the consumer has made room.
    void Consumed(qint64 bytes);

    const std::shared_ptr<Link> m_link;
    const QPointer<BackgroundNetwork> m_background;
    std::deque<QByteArray> m_chunks;
    qint64 m_frontOffset = 0; // read from the first chunk already
    qint64 m_buffered = 0;
    qint64 m_delivered = 0;
    qint64 m_total = -1;
    QList<QByteArray> m_headerNames;
    QList<int> m_attributeCodes;
    bool m_done = false; // finished or aborted: nothing more is reported
    bool m_aborted = false;
    bool m_releasing = false; // handed over, or being handed over
    Follow m_follow;
#ifndef QT_NO_SSL
    QSslConfiguration m_ssl;
    bool m_ignoreAllSsl = false;
    QList<QSslError> m_ignoreSsl;
#endif
};

} // namespace Hivora
