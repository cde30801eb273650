#include "testserver.h"
#include "waitfor.h"

#include <QHostAddress>
#include <QTcpServer>

#include <chrono>

quint16 closedLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

TestServer::TestServer() : m_server(std::make_unique<httplib::Server>())
{
    record();
}

TestServer::TestServer(const QString &certificatePath, const QString &keyPath)
    : m_server(std::make_unique<httplib::SSLServer>(certificatePath.toLocal8Bit().constData(),
                                                    keyPath.toLocal8Bit().constData())),
      m_tls(true)
{
    // One request a connection: a kept-alive TLS connection would hold stop() until it times out.
    m_server->set_keep_alive_max_count(1);
    record();
}

void TestServer::record()
{
    m_server->set_pre_routing_handler([this](const httplib::Request &, httplib::Response &) {
        ++m_arrived;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Recorded before the answer is written, so that a client holding its answer always
    // finds its request recorded.
    m_server->set_post_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        RecordedRequest r;
        r.method = QByteArray::fromStdString(req.method);
        r.path = QByteArray::fromStdString(req.path);
        r.target = QByteArray::fromStdString(req.target);
        for (const auto &h : req.headers)
            r.headers.insert(QByteArray::fromStdString(h.first).toLower(), QByteArray::fromStdString(h.second));
        r.body = QByteArray::fromStdString(req.body);
        r.status = res.status;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(r);
            ++m_recorded;
        }
        // A test waiting for this record sleeps in its event loop until something arrives.
        wakeTestLoop();
    });
}

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start()
{
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() before the thread has entered its accept loop is lost, and join() would then wait
    // for ever: hand the server out only once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void TestServer::stop()
{
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

QUrl TestServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_port)
                    .arg(pathAndQuery));
}

QList<RecordedRequest> TestServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

QList<RecordedRequest> TestServer::requests(const QByteArray &path) const
{
    QList<RecordedRequest> out;
    for (const RecordedRequest &r : requests())
        if (r.path == path)
            out.append(r);
    return out;
}

bool TestServer::settle(int timeoutMs)
{
    return waitFor([this] { return m_recorded == m_arrived; }, timeoutMs);
}

void TestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}
