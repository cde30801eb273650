#pragma once

// A loopback HTTP/1.1 server that keeps every request exactly as it came over the wire:
// the request line and header lines in their order and spelling, and the body bytes. It
// runs on the test's own event loop (Qt's HTTP client works in a thread of its own, so
// waitFor() and QSignalSpy serve both). It can also stop reading, so that an upload
// stalls mid-body with the socket buffers full, and answer with silence or with a header
// that never ends.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

class RawHttpRecorder
{
public:
    struct Request {
        QByteArray requestLine;                       // "POST /x?y HTTP/1.1"
        QList<QPair<QByteArray, QByteArray>> headers; // in the order sent, names as spelled
        QByteArray body;

        QByteArray header(const QByteArray &name) const
        {
            for (const auto &h : headers)
                if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                    return h.second;
            return QByteArray();
        }
    };

    // How a complete request is answered.
    enum class Answer {
        Complete,      // with the status and body of setResponse()
        None,          // not at all: the connection stays open and silent
        EndlessHeader, // "HTTP/1.1 200 OK\r\nX: ", then header bytes for as long as it is open
    };

    RawHttpRecorder()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    bool start() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

    // The answer to every request.
    void setResponse(int status, const QByteArray &body)
    {
        m_status = status;
        m_answer = body;
    }
    void setAnswer(Answer answer) { m_answerMode = answer; }
    // Stops reading request bytes (new connections too) until set back to false, once the
    // first few kilobytes of each connection have come in.
    void setStalled(bool stalled)
    {
        m_stalled = stalled;
        for (const auto &c : m_connections)
            if (c->socket) {
                c->socket->setReadBufferSize(stalled ? StalledBuffer : 0);
                if (!stalled)
                    read(c.get());
            }
    }
    // Request bytes received so far, complete requests or not.
    qint64 bytesReceived() const { return m_bytesReceived; }
    // Connections the client has closed: an aborted upload's, for one.
    int connectionsClosed() const { return m_connectionsClosed; }
    // Answer bytes written so far.
    qint64 bytesSent() const { return m_bytesSent; }

    QList<Request> requests;

private:
    static const int StalledBuffer = 4096;
    static const qint64 StalledBudget = 16384;
    // An endless header comes at about 100 KB/s: slower than Qt reads a header (a byte a
    // system call on a plain connection), so its HTTP thread still takes an abort.
    static const int EndlessPiece = 1024;
    static const int EndlessInterval = 10;

    struct Connection {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        qint64 taken = 0;
    };

    void accept(QTcpSocket *socket)
    {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        Connection *c = connection.get();
        m_connections.append(connection);
        if (m_stalled)
            socket->setReadBufferSize(StalledBuffer);
        QObject::connect(socket, &QTcpSocket::readyRead, [this, c] { read(c); });
        QObject::connect(socket, &QTcpSocket::disconnected, [this] { ++m_connectionsClosed; });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QObject::destroyed, [c] { c->socket = nullptr; });
    }

    void read(Connection *c)
    {
        if (!c->socket)
            return;
        const qint64 allowed = m_stalled ? StalledBudget - c->taken : c->socket->bytesAvailable();
        if (allowed <= 0)
            return;
        const QByteArray chunk = c->socket->read(allowed);
        c->taken += chunk.size();
        m_bytesReceived += chunk.size();
        c->buffer += chunk;
        for (;;) {
            const int headEnd = c->buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
            Request request;
            request.requestLine = lines.value(0).trimmed();
            qint64 length = 0;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
                const int colon = line.indexOf(':');
                const QByteArray name = line.left(colon);
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            if (c->buffer.size() < headEnd + 4 + length)
                return;
            request.body = c->buffer.mid(headEnd + 4, int(length));
            c->buffer.remove(0, int(headEnd + 4 + length));
            requests.append(request);
            answer(c->socket);
        }
    }

    void answer(QTcpSocket *socket)
    {
        switch (m_answerMode) {
        case Answer::Complete:
            send(socket, "HTTP/1.1 " + QByteArray::number(m_status) +
                             " Answer\r\nContent-Type: text/plain\r\n"
                             "Content-Length: " +
                             QByteArray::number(m_answer.size()) + "\r\n\r\n" + m_answer);
            return;
        case Answer::None:
            return;
        case Answer::EndlessHeader: {
            send(socket, "HTTP/1.1 200 OK\r\nX: ");
            // A child of the socket: it stops when the connection goes.
            auto *more = new QTimer(socket);
            QObject::connect(more, &QTimer::timeout, [this, socket] { send(socket, QByteArray(EndlessPiece, 'x')); });
            more->start(EndlessInterval);
            return;
        }
        }
    }

    void send(QTcpSocket *socket, const QByteArray &bytes)
    {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(bytes);
        m_bytesSent += bytes.size();
    }

    // Before the server: the server deletes its sockets, whose last notifications reach these.
    QList<std::shared_ptr<Connection>> m_connections;
    QTcpServer m_server;
    int m_status = 200;
    QByteArray m_answer;
    Answer m_answerMode = Answer::Complete;
    bool m_stalled = false;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesSent = 0;
    int m_connectionsClosed = 0;
};
