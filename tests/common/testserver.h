#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for the tests (or HTTPS, given a certificate), on a
// port of its own, in a thread of its own. Register routes on server() first, then start(); every request it answers
// is recorded for the test to inspect.

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

// A loopback port nobody listens on: taken, then given back (0 if none could be taken).
quint16 closedLoopbackPort();

struct RecordedRequest {
    QByteArray method;
    QByteArray path;                      // without the query
    QByteArray target;                    // path and query as sent
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
    int status = 0;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

class TestServer
{
public:
    TestServer();
    // An HTTPS server with the given PEM certificate and key; valid() tells whether they loaded.
    TestServer(const QString &certificatePath, const QString &keyPath);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    httplib::Server &server() { return *m_server; }
    bool valid() const { return m_server->is_valid(); }
    // Starts answering; returns false when no port could be bound. A request is recorded once
    // its handler has run, just before its answer goes out (waitFor() wakes on each record).
    bool start();
    void stop();

    int port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    QUrl url(const QString &pathAndQuery = QString()) const;

    QList<RecordedRequest> requests() const;
    // The requests whose path is the given one.
    QList<RecordedRequest> requests(const QByteArray &path) const;
    void clearRequests();
    // Waits until every request that has come in is recorded, so that none of them is
    // recorded after a clearRequests() that follows; false if a handler still runs.
    bool settle(int timeoutMs = 5000);

private:
    void record();

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    QList<RecordedRequest> m_requests;
    std::atomic<int> m_arrived{0};
    std::atomic<int> m_recorded{0};
};
