#pragma once

// Shared fixture of the download and installation tests: a plug-in with a community folder
// of its own, the shared test server offering files in several ways (plain, chunked without
// a length, held back at a gate, dropped half way, cacheable, behind a redirect), real zip
// archives, and the host's hand-over recorded through its signals.

#include "common/craftedzip.h"
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"
#include "common/zipfiles.h"

#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/downloadmanager.h"

#include <kelvara/kernel.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

struct Served {
    enum Mode {
        Plain,   // Content-Length and the whole body
        Chunked, // no Content-Length
        Gated,   // Content-Length; the first gateAt bytes, then the rest once the gate opens.
                 // The last of those bytes comes a little later: Qt reports download progress
                 // only once 100 ms have passed since the previous report.
        Dropped, // Content-Length; the first gateAt bytes, then the connection is closed
        Ranged,  // Content-Length and Accept-Ranges; answers Range (with If-Range) itself.
                 // An answer closes the connection at the first of dropAt beyond its start
                 // (one from the start only once),
                 // or, at stallAt beyond its start, sends nothing more until the gate opens
    };
    QByteArray body;
    Mode mode = Plain;
    qint64 gateAt = 0;
    qint64 declaredLength = -1; // for Gated/Dropped: a Content-Length other than the body's
    bool cacheable = false;
    int status = 200;
    std::string etag;         // sent when not empty
    std::string lastModified; // sent when not empty
    std::string reprDigest;   // sent when not empty
    std::string digest;       // sent when not empty
    std::vector<qint64> dropAt;
    qint64 stallAt = -1;
    bool acceptRanges = true; // for Ranged: announces and answers ranges
    // For Ranged: a drop waits until the client has written everything before it here, so
    // that no byte is in flight (and Qt, which asks again by itself when a connection closes
    // before it has read an answer, does not).
    QString partFile;
};

// Opened by the test; a closed gate holds back the server's thread (never longer than 30 s).
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

class DownloadFixture
{
public:
    DownloadFixture()
    {
        auto handler = [this](const httplib::Request &request, httplib::Response &response) {
            serve(request.matches[1].str(), request, response);
        };
        m_server.server().Get(R"(/files/(.*))", handler);
        m_server.server().Get(R"(/redirect/(.*))", [](const httplib::Request &request, httplib::Response &response) {
            response.set_redirect("/files/" + request.matches[1].str());
        });
    }

    ~DownloadFixture() { gate.open(); }

    bool start() { return m_server.start(); }

    // Called in init(): a fresh community folder and nothing served.
    void reset()
    {
        gate.close();
        m_responsesEnded = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_files.clear();
            m_droppedFromStart.clear();
        }
        m_server.clearRequests();
        m_root.reset(new QTemporaryDir);
        m_preferences = new Hivora::HivoraPreferences;
        Hivora::HivoraPlugin::Instance(); // the environment the services read
        Hivora::HivoraPlugin::SetPreferences(m_preferences);
        m_preferences->SetCommunityFolder(m_root->path());
        QDir().mkpath(m_root->path());
    }

    // Called in cleanup().
    void release()
    {
        gate.open();
        Hivora::DownloadManager::DestroyInstance();
        Hivora::NetworkAccessManager::DestroyInstance();
        Hivora::HivoraPlugin::SetPreferences(nullptr);
        delete m_preferences;
        m_preferences = nullptr;
    }

    void serve(const QString &name, const Served &file)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files[name.toStdString()] = file;
    }

    QUrl url(const QString &name) const { return m_server.url(QStringLiteral("/files/") + name); }
    TestServer &server() { return m_server; }

    QString root() const { return m_root->path(); }
    QString temp() const { return root() + QStringLiteral("/Temp"); }
    QString downloaded() const { return root() + QStringLiteral("/Downloaded"); }
    // Gated and dropped answers the server is done with since reset(), sent in full or not.
    int responsesEnded() const { return m_responsesEnded; }

    Gate gate;

private:
    void serve(const std::string &name, const httplib::Request &request, httplib::Response &response)
    {
        Served file;
        qint64 dropAt = -1;
        qint64 stallAt = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_files.find(name);
            if (it == m_files.end()) {
                response.status = 404;
                response.set_content("not here", "text/plain");
                return;
            }
            file = it->second;
        }
        // What an answer does depends only on where it starts: Qt at times sends a request
        // again by itself, so answers cannot be counted.
        const qint64 first = rangeStart(request, file);
        for (const qint64 at : file.dropAt) {
            if (at > first && (dropAt < 0 || at < dropAt))
                dropAt = at;
        }
        // An answer from the start drops once, or a client starting over would never finish.
        if (first == 0 && file.mode == Served::Ranged) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_droppedFromStart.count(name))
                dropAt = -1;
            else if (dropAt >= 0)
                m_droppedFromStart.insert(name);
        }
        if (file.stallAt > first || (file.stallAt == 0 && first == 0))
            stallAt = file.stallAt;
        response.status = file.status;
        if (file.cacheable)
            response.set_header("Cache-Control", "max-age=3600");
        if (!file.etag.empty())
            response.set_header("ETag", file.etag);
        if (!file.lastModified.empty())
            response.set_header("Last-Modified", file.lastModified);
        if (!file.reprDigest.empty())
            response.set_header("Repr-Digest", file.reprDigest);
        if (!file.digest.empty())
            response.set_header("Digest", file.digest);
        const std::string type = "application/zip";
        const auto body = std::make_shared<QByteArray>(file.body);
        switch (file.mode) {
        case Served::Plain:
            response.set_content(body->toStdString(), type);
            break;
        case Served::Chunked:
            response.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink &sink) {
                if (offset < size_t(body->size()))
                    sink.write(body->constData() + offset, size_t(body->size()) - offset);
                sink.done();
                return true;
            });
            break;
        case Served::Gated:
        case Served::Dropped: {
            const size_t length = file.declaredLength >= 0 ? size_t(file.declaredLength) : size_t(body->size());
            const size_t gateAt = size_t(file.gateAt);
            const bool drop = file.mode == Served::Dropped;
            response.set_content_provider(
                length, type,
                [this, body, gateAt, drop](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset + 1 < gateAt)
                        return sink.write(body->constData() + offset, gateAt - 1 - offset);
                    if (offset < gateAt) {
                        if (!drop)
                            std::this_thread::sleep_for(std::chrono::milliseconds(150));
                        return sink.write(body->constData() + offset, 1);
                    }
                    if (drop || !gate.wait() || offset >= size_t(body->size()))
                        return false; // closes the connection
                    return sink.write(body->constData() + offset, size_t(body->size()) - offset);
                },
                [this](bool) {
                    m_responsesEnded++;
                    wakeTestLoop();
                });
            break;
        }
        case Served::Ranged:
            serveRanged(file, dropAt, stallAt, request, response);
            break;
        }
    }

    // Where the answer to a request begins: the start of the range asked for, when it applies.
    static qint64 rangeStart(const httplib::Request &request, const Served &file)
    {
        if (file.mode != Served::Ranged || !file.acceptRanges)
            return 0;
        const std::string range = request.get_header_value("Range");
        const std::string ifRange = request.get_header_value("If-Range");
        const bool sameVersion = ifRange.empty() || ifRange == file.etag || ifRange == file.lastModified;
        if (range.rfind("bytes=", 0) != 0 || range.back() != '-' || !sameVersion)
            return 0;
        return qint64(std::stoull(range.substr(6)));
    }

    void serveRanged(const Served &file, qint64 dropOffset, qint64 stallOffset, const httplib::Request &request,
                     httplib::Response &response)
    {
        if (file.acceptRanges)
            response.set_header("Accept-Ranges", "bytes");
        const auto body = std::make_shared<QByteArray>(file.body);
        const size_t size = size_t(body->size());
        const size_t first = size_t(rangeStart(request, file));
        if (!request.get_header_value("Range").empty() && first > 0) {
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + '-' + std::to_string(size - 1) +
                                                     '/' + std::to_string(size));
        }
        // Answered here, not by the server's own range handling.
        const_cast<httplib::Request &>(request).ranges.clear();
        const size_t dropAt = dropOffset >= 0 ? size_t(dropOffset) : size;
        const size_t stallAt = stallOffset >= 0 ? size_t(stallOffset) : size;
        const size_t end = std::min({size, dropAt, stallAt});
        const QString partFile = file.partFile;
        response.set_content_provider(
            size - first, "application/zip",
            [this, body, first, end, stallAt, partFile](size_t offset, size_t, httplib::DataSink &sink) {
                const size_t at = first + offset;
                if (at < end)
                    return sink.write(body->constData() + at, end - at);
                if (at == stallAt) {
                    gate.wait();
                } else if (!partFile.isEmpty()) {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (QFileInfo(partFile).size() < qint64(at) && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return false; // closes the connection
            },
            [this](bool) {
                m_responsesEnded++;
                wakeTestLoop();
            });
    }

    TestServer m_server;
    std::mutex m_mutex;
    std::map<std::string, Served> m_files;
    std::set<std::string> m_droppedFromStart;

    std::atomic<int> m_responsesEnded{0};
    QScopedPointer<QTemporaryDir> m_root;
    Hivora::HivoraPreferences *m_preferences = nullptr;
};

// A zip archive in memory, as zip tools write it, its entries in the order given.
inline QByteArray makeZip(const QList<QPair<QString, QByteArray>> &entries)
{
    QList<ZipFiles::File> files;
    for (const auto &entry : entries)
        files.append({entry.first, entry.second, {}});
    return ZipFiles::write(files);
}

using CraftedZip::noise;

inline QByteArray metadataXml(const QString &type, const QString &name, const QString &thumbnail = QString())
{
    QString xml =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <type>%1</type>\n").arg(type);
    if (!name.isNull())
        xml += QStringLiteral("  <name>%1</name>\n").arg(name);
    if (!thumbnail.isNull())
        xml += QStringLiteral("  <thumbnail>%1</thumbnail>\n").arg(thumbnail);
    xml += QStringLiteral("</metadata>\n");
    return xml.toUtf8();
}

// The date stamps of every second from one moment to another, as installation writes them.
inline QStringList stampsBetween(const QDateTime &from, const QDateTime &to)
{
    QStringList stamps;
    for (QDateTime t = from.addMSecs(-from.time().msec()); t <= to; t = t.addSecs(1))
        stamps << t.toString(QStringLiteral("yyMdhms-"));
    return stamps;
}

// Everything the host hears from the plug-in during one test.
struct HostSpies {
    QSignalSpy status{kelvara::Kernel(), &kelvara::HostKernel::statusChanged};
    QSignalSpy tray{kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemAdded};
    QSignalSpy menu{kelvara::Kernel(), &kelvara::HostKernel::meshMenuAdded};
    QSignalSpy loaded{kelvara::Kernel()->Interface(), &kelvara::SceneInterface::loaded};

    QStringList texts() const
    {
        QStringList out;
        for (const QList<QVariant> &call : status)
            out << call.at(1).toString();
        return out;
    }
    bool has(const QString &text) const { return texts().contains(text); }
    // The status line's text once the transfer has ended one way or another: completed,
    // canceled, or failed (the only errors the transfer reports are its last word).
    bool ended() const
    {
        // An installation goes on after "Download completed.", off the GUI thread.
        if (Hivora::DownloadManager *manager = Hivora::DownloadManager::Existing(); manager && manager->IsBusy())
            return false;
        for (const QList<QVariant> &call : status) {
            const QString text = call.at(1).toString();
            if (text == QLatin1String("Download completed.") || text == QLatin1String("Download canceled.") ||
                call.at(0).toInt() == 2)
                return true;
        }
        return false;
    }
};

// The progress dialog of the process-wide download manager.
inline QProgressDialog *findProgressDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QProgressDialog *>(widget))
            return dialog;
    return nullptr;
}

// Answers the next modal box with the given button once check has looked at it. The box
// runs a nested event loop, so this polls from a timer of its own.
inline void answerNextBox(QMessageBox::StandardButton button, const std::function<void(QMessageBox *)> &check = {})
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, button, check]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        timer->stop();
        timer->deleteLater();
        if (check)
            check(box);
        box->button(button)->click();
    });
    timer->start();
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
