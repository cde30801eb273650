#pragma once

// The local community site: every page and answer the plug-in relies on, on 127.0.0.1.

#include "archiveversions.h"
#include "catalog.h"
#include "sessionstore.h"
#include "uploadstore.h"

#include <httplib.h>

#include <QDate>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace KelvaraSite
{

struct SiteOptions {
    int port = 0;          // 0: any free port
    QString root;          // uploads and state
    QString content;       // the generated content folder
    std::string basicAuth; // "user:password"; empty: no HTTP Basic authentication asked
    QDate lastModified;    // invalid: the splash picture's own modification date (UTC)
    std::string autoclick; // a link the first home page clicks by script; empty: none
};

// A path of this site or an http(s) address, which test pages may click by script.
bool IsClickableLink(const std::string &href);

class CommunitySite
{
public:
    // Where each request's log line goes (method, target, status); must be thread-safe.
    using LogSink = std::function<void(const std::string &line)>;

    CommunitySite(const SiteOptions &options, LogSink log);
    ~CommunitySite();
    CommunitySite(const CommunitySite &) = delete;
    CommunitySite &operator=(const CommunitySite &) = delete;

    // Loads the content and binds 127.0.0.1; false with a reason when it cannot.
    bool Bind(std::string *error);
    int Port() const { return m_port; }
    // Answers requests until Stop(); runs on the calling thread.
    void Run();
    // From any thread, also before Run() has begun.
    void Stop();

    // "MM-dd-yyyy" as the splash description carries it.
    std::string LastModified() const;

private:
    // How an archive answer goes out. Faults strike requests without a Range header only.
    struct Delivery {
        enum class Fault { None, Drop, Stall };
        int rate = 0; // bytes per second; 0: all at once
        Fault fault = Fault::None;
        std::int64_t faultAt = -1; // bytes sent before the fault; -1: half the archive
        bool wrongDigest = false;  // a Repr-Digest that is not the archive's
    };

    void routes();
    std::optional<std::string> user(const httplib::Request &req) const;
    std::string page(const httplib::Request &req, const std::string &title, const std::string &active,
                     const std::string &body) const;
    std::vector<SiteItem> items(Kind kind) const;
    std::optional<SiteItem> find(const std::string &slug) const;
    std::string siteAddress(const httplib::Request &req) const;
    SiteItem withCurrentArchive(SiteItem item) const;

    void home(const httplib::Request &req, httplib::Response &res);
    void section(const httplib::Request &req, httplib::Response &res, Kind kind);
    void itemPage(const httplib::Request &req, httplib::Response &res, Kind kind, const std::string &slug);
    void tutorialsLatest(const httplib::Request &req, httplib::Response &res);
    void loginForm(const httplib::Request &req, httplib::Response &res, const std::string &error);
    void login(const httplib::Request &req, httplib::Response &res);
    void logout(const httplib::Request &req, httplib::Response &res);
    void upload(const httplib::Request &req, httplib::Response &res);
    void download(const httplib::Request &req, httplib::Response &res, const SiteItem &item, const Delivery &delivery);
    void revise(const httplib::Request &req, httplib::Response &res);
    void outsidePages();
    void testPages();

    SiteOptions m_options;
    LogSink m_log;
    Catalog m_catalog;
    std::unique_ptr<SessionStore> m_sessions;
    std::unique_ptr<UploadStore> m_uploads;
    ArchiveVersions m_versions;
    httplib::Server m_server;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_autoclickPending;
};

} // namespace KelvaraSite
