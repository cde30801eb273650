#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QString>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace Hivora
{

// Sends one request and waits for its answer in a nested event loop. Two back-ends:
// a GET through a given network access manager (normally the shared one, so the request
// carries the community site's cookies and honours the proxy), and GET/POST on a
// connection to one host. Every wait is bounded by TimeLimit(); each call returns
// whether its request succeeded.
class HttpSyncRequest : public QObject
{
    Q_OBJECT
public:
    explicit HttpSyncRequest(QObject *parent = nullptr);
    HttpSyncRequest(const QString &hostName, quint16 port = 80, QObject *parent = nullptr);
    explicit HttpSyncRequest(QNetworkAccessManager *manager);
    ~HttpSyncRequest() override;

    // Manager back-end GET. False at once when there is no manager; otherwise the body
    // (what arrived, often nothing on failure) goes into *body.
    bool SyncNetGet(const QString &url, QByteArray *body);

    // One-host back-end. The answer body is written to `to` when it is given.
    bool SyncGet(const QString &path, QIODevice *to = nullptr);
    bool SyncPost(const QString &path, QIODevice *data, QIODevice *to = nullptr);
    bool SyncPost(const QString &path, const QByteArray &data, QIODevice *to = nullptr);

    // The longest wait of one call, in milliseconds (30 s unless set); the request is
    // aborted and the call returns false when it runs out.
    int TimeLimit() const { return m_timeLimit; }
    void SetTimeLimit(int milliseconds) { m_timeLimit = milliseconds; }

    static const int DefaultTimeLimit = 30000;

protected slots:
    virtual void NetFinished(QNetworkReply *reply);
    virtual void HttpFinished(QNetworkReply *reply);

private slots:
    void TimedOut();
    void ManagerDestroyed();
    void ReplyReadyRead();

private:
    bool Wait(QNetworkReply *reply);
    void EndWait(bool success);
    QNetworkAccessManager *HostManager();
    QString HostUrl(const QString &path) const;

    QByteArray *m_body = nullptr;
    QPointer<QNetworkAccessManager> m_manager;
    QString m_hostName;
    quint16 m_port = 80;
    QNetworkAccessManager *m_hostManager = nullptr; // owned, created on first use
    QIODevice *m_answer = nullptr;
    bool m_success = false;
    bool m_waiting = false;
    int m_timeLimit = DefaultTimeLimit;
    QEventLoop m_loop;
    QPointer<QNetworkReply> m_reply;
};

} // namespace Hivora
