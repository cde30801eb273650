#pragma once

#include <QNetworkProxy>
#include <QObject>

#include <functional>
#include <memory>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;
class QThread;

namespace Hivora
{

class NetworkAccessManager;

// A network access manager in a thread of its own, speaking for the shared one: the same
// cookie jar (asked on the GUI thread, so its policies and file stay in one place), the
// same proxy, the same password prompts, beta-site credentials and typed credentials, the
// same header time-out. Qt's HTTP thread asks a reply's own thread for every 16 KiB of a
// request body; a reply of the GUI thread therefore sends no faster than the host lets that
// thread return to its event loop, which a host that renders there may do only every few
// milliseconds. Here an event loop always runs.
//
// The network thread waits on the GUI thread only for cookies and prompts; the GUI thread
// never waits on the network thread except when this object goes.
class BackgroundNetwork : public QObject
{
    Q_OBJECT
public:
    explicit BackgroundNetwork(NetworkAccessManager *shared);
    // Ends what is running there and stops the thread. Gone from within one of its own
    // prompts (whose nested event loop runs the host's events), it cannot wait: the thread
    // then ends, and cleans up after itself, once the prompt has closed.
    ~BackgroundNetwork() override;

    // Posts the request from the network thread. `body`, then `keep` (each without a parent,
    // or null) move there and become the new reply's children. `follow` runs on the network
    // thread with the reply before it can emit anything: connect to it there (a receiver
    // of another thread then gets its signals queued, in order) and hand it on.
    void Post(const QNetworkRequest &request, QIODevice *body, QObject *keep,
              std::function<void(QNetworkReply *)> follow);
    // Sends a GET from the network thread; follow as for Post.
    void Get(const QNetworkRequest &request, std::function<void(QNetworkReply *)> follow);
    // Sends a HEAD from the network thread; follow as for Post.
    void Head(const QNetworkRequest &request, std::function<void(QNetworkReply *)> follow);

    // Runs a call on the GUI thread and waits for it, from the network thread (at once on the
    // GUI thread); nothing once this object is going. For a reply of the network thread whose
    // signal must be answered before it returns. The runner may outlive this object.
    using GuiCall = std::function<void(const std::function<void()> &)>;
    GuiCall GuiRunner() const;

    // The shared manager's proxy and header time-out, mirrored.
    void SetProxy(const QNetworkProxy &proxy);
    void SetHeaderTimeout(int milliseconds);

    // Aborts a reply of any thread: at once in its own, else queued to it.
    static void Abort(QNetworkReply *reply);

    // For tests and tools.
    QThread *Thread() const { return m_thread; }
    NetworkAccessManager *Manager() const { return m_manager; }

private:
    friend class CookieJarBridge;
    struct State;

    const std::shared_ptr<State> m_state;
    QThread *m_thread;
    NetworkAccessManager *m_manager = nullptr; // lives in m_thread
};

} // namespace Hivora
