#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QString>

#include "ratewatchdog.h"

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace Hivora
{

// Sends one request and waits for its answer in a nested event loop. Two back-ends:
// a GET through a given network access manager (normally the shared one, so the request
// carries the community site's cookies and honours the proxy), and GET/POST on a
// connection to one host. Every wait is bounded by TimeLimit() and by the stall rule (fewer
// than the stall minimum moved in a stall window), every answer by Constants::MaxDocumentSize
// (a longer one fails the call); each call returns whether its request succeeded.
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

    // The window in which a request must move the stall minimum (NetworkConstants::
    // SyncStallWindow and StallMinimumBytes unless set); it is aborted, failing the call,
    // when it does not.
    int StallWindow() const { return m_watchdog.Window(); }
    void SetStallWindow(int milliseconds) { m_watchdog.SetWindow(milliseconds); }
    void SetStallMinimumBytes(qint64 bytes) { m_watchdog.SetMinimumBytes(bytes); }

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
    // The manager back-end's answer as it arrives, and the answer's length so far.
    QByteArray m_netAnswer;
    qint64 m_answerBytes = 0;
    bool m_tooLarge = false;
    // What each direction had moved when last reported.
    qint64 m_sent = 0;
    qint64 m_received = 0;
    RateWatchdog m_watchdog;
    bool m_success = false;
    bool m_waiting = false;
    int m_timeLimit = DefaultTimeLimit;
    QEventLoop m_loop;
    QPointer<QNetworkReply> m_reply;
};

} // namespace Hivora
