#pragma once

// Shared pieces of the upload tests: the plug-in pointed at a loopback community site, the
// beta-site credentials, the expected multipart body written out independently of the
// product's code, the host's status line recorded, modal boxes answered from a timer, and a
// site that takes its time or never answers.

#include "common/testhost.h"

#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QMessageBox>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWindow>

#include <memory>

// 29 hyphens, then the digits: the boundary line; the boundary itself has 27.
inline const QByteArray BoundaryLine = "-----------------------------13966343031107";

const char BetaUser[] = "beta tester";
const char BetaPassword[] = "s3cret:with colon";

inline void useLoopbackSite(int port)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("CommunityScheme"), QStringLiteral("http"));
    settings.setValue(QStringLiteral("CommunityPort"), port);
}

inline void useBetaCredentials()
{
    qputenv("HIVORA_BETA_SITE_USERNAME", BetaUser);
    qputenv("HIVORA_BETA_SITE_PASSWORD", BetaPassword);
}

inline QByteArray expectedAuthorization()
{
    return "Basic " + (QByteArray(BetaUser) + ':' + BetaPassword).toBase64();
}

struct Part {
    QByteArray name; // f or g
    QByteArray fileName;
    QByteArray type;
    QByteArray content;
};

inline QByteArray expectedBody(const QList<Part> &parts)
{
    QByteArray body;
    for (const Part &part : parts) {
        body += BoundaryLine + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"; filename=\"" + part.fileName + "\"\r\n";
        body += "Content-Type: " + part.type + "\r\n\r\n";
        body += part.content + "\r\n";
    }
    body += BoundaryLine + "--\r\n";
    return body;
}

// Binary content with line breaks, NULs and hyphen runs, but never the boundary.
inline QByteArray sampleContent(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    const QByteArray tricky = QByteArray("\r\n--\r\n\0\r\n----", 14);
    for (int at = 0; at + tricky.size() < size; at += 997)
        bytes.replace(at, tricky.size(), tricky);
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Everything the host's status line is given, in order.
class StatusRecorder : public QObject
{
public:
    StatusRecorder()
    {
        connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, this, [this](int type, const QString &text) {
            entries.append({type, text});
        });
    }
    bool contains(int type, const QString &text) const { return entries.contains({type, text}); }
    bool containsText(const QString &text) const
    {
        for (const auto &e : entries)
            if (e.second == text)
                return true;
        return false;
    }
    QList<QPair<int, QString>> entries;
};

// Answers the modal message boxes that come up while it lives: records each one and
// presses its OK (or its only) button.
class BoxAnswerer : public QObject
{
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        int buttonCount;
    };

    BoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Pressed once the box is on screen: focus moves to it as it maps.
            if (!box || box == m_last || !box->windowHandle() || !box->windowHandle()->isExposed())
                return;
            m_last = box;
            boxes.append({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        m_timer.start(5);
    }

    QList<Box> boxes;

private:
    QTimer m_timer;
    QPointer<QMessageBox> m_last;
};

// A loopback site on the test's event loop that goes at its own pace: it may read nothing of
// a request, read it a piece each tick, answer with the head only, or trickle the answer.
// Each connection carries one request at a time.
class PacedSite : public QObject
{
public:
    enum class Reads {
        Nothing, // connections wait in the system's backlog; it holds what fits, then the client waits
        All,
        Slowly, // ReadPiece a tick
    };
    enum class Answers {
        Never,
        AtOnce,
        HeadOnly, // the status line and headers, then nothing of the announced body
        Slowly,   // the head at once, then answerPiece bytes a tick
        Endless,  // the head at once, then answerPiece bytes a tick for as long as it is open
    };

    // Far below the stall time-outs the tests set (Qt reports progress at most every 100 ms).
    static const int Tick = 20;
    // Fast enough that what the client's socket buffers hold when it has handed over the last
    // byte, and sees nothing more move, drains within a tick or two.
    static const qint64 ReadPiece = qint64{1024} * 1024;

    PacedSite(Reads reads, Answers answers) : m_reads(reads), m_answers(answers)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
        connect(&m_tick, &QTimer::timeout, this, [this] {
            for (const auto &c : qAsConst(m_connections))
                pace(c.get());
        });
    }
    ~PacedSite() override
    {
        // The server deletes its sockets after this body; their last notifications stay here.
        for (const auto &c : qAsConst(m_connections))
            if (c->socket)
                c->socket->disconnect(this);
    }

    bool start()
    {
        if (!m_server.listen(QHostAddress::LocalHost))
            return false;
        if (m_reads == Reads::Nothing)
            m_server.pauseAccepting();
        m_tick.start(Tick);
        return true;
    }
    quint16 port() const { return m_server.serverPort(); }

    QByteArray answer = "http://127.0.0.1:1/answer";
    // Of a trickled or endless answer, a tick's share.
    int answerPiece = 1;
    // The Content-Length announced: the answer's own (-1), another one, or none (0): the answer
    // then ends as the connection closes.
    qint64 announcedLength = -1;
    qint64 bytesReceived = 0;
    qint64 bytesSent = 0;
    // Requests read to the end of their body.
    int requestsRead = 0;
    int connectionsClosed = 0;

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray head;
        qint64 bodyLeft = -1; // unknown until the head is in
        QByteArray unsent;    // of a trickled answer
        bool endless = false;
    };

    void accept(QTcpSocket *socket)
    {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        Connection *c = connection.get();
        m_connections.append(connection);
        // Small writes go out at once, not held back for the client's delayed acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (m_reads == Reads::Slowly) {
            // What Qt buffers, and what the system does, stay small: the pace is the reading.
            socket->setReadBufferSize(ReadPiece);
            socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        } else {
            connect(socket, &QTcpSocket::readyRead, this, [this, c] { read(c, c->socket->bytesAvailable()); });
        }
        connect(socket, &QTcpSocket::disconnected, this, [this] { ++connectionsClosed; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void pace(Connection *c)
    {
        if (!c->socket)
            return;
        if (m_reads == Reads::Slowly)
            read(c, ReadPiece);
        if (c->endless) {
            // Written as the client takes it in, never piled up here.
            if (c->socket->bytesToWrite() < answerPiece)
                write(c, QByteArray(answerPiece, 'x'));
        } else if (!c->unsent.isEmpty()) {
            write(c, c->unsent.left(answerPiece));
            c->unsent.remove(0, answerPiece);
            if (c->unsent.isEmpty() && announcedLength == 0)
                c->socket->disconnectFromHost();
        }
    }

    void write(Connection *c, const QByteArray &bytes)
    {
        c->socket->write(bytes);
        bytesSent += bytes.size();
    }

    void read(Connection *c, qint64 most)
    {
        const QByteArray chunk = c->socket->read(most);
        bytesReceived += chunk.size();
        if (c->bodyLeft < 0) {
            c->head += chunk;
            const int end = c->head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qint64 length = 0;
            for (const QByteArray &line : c->head.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            c->bodyLeft = length - (c->head.size() - end - 4);
            c->head.clear();
        } else {
            c->bodyLeft -= chunk.size();
        }
        if (c->bodyLeft > 0)
            return;
        c->bodyLeft = -1;
        ++requestsRead;
        if (m_answers == Answers::Never)
            return;
        const qint64 length = announcedLength < 0 ? answer.size() : announcedLength;
        c->socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
            (announcedLength != 0 ? "Content-Length: " + QByteArray::number(length) : QByteArray("Connection: close")) +
            "\r\n\r\n");
        if (m_answers == Answers::AtOnce) {
            write(c, answer);
            if (announcedLength == 0)
                c->socket->disconnectFromHost();
        } else if (m_answers == Answers::Slowly)
            c->unsent = answer;
        else if (m_answers == Answers::Endless)
            c->endless = true;
    }

    const Reads m_reads;
    const Answers m_answers;
    QList<std::shared_ptr<Connection>> m_connections;
    QTimer m_tick;
    QTcpServer m_server;
};
