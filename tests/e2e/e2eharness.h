#pragma once

// End-to-end harness: the local community site and the host application with the plug-in,
// run as real processes in a temporary home of their own, observed from the outside through
// the host-call log (KELVARA_HOST_LOG), the files on disk, the site's request log and,
// where a display is there, screenshots.
//
//     e2e::Harness harness;
//     QVERIFY(harness.StartSite());                 // site on a free port, host settings point at it
//     const e2e::HostResult run = harness.RunHost({"--open-community", "--quit-after", "3"});
//     QVERIFY2(run.CleanExit(), run.Describe());
//     QVERIFY(!run.HostEvents("WindowShown").isEmpty());
//     QVERIFY(!harness.Site().Requests("/hivora").isEmpty());
//
// The host's own steps are in the log as {"call":"Host","event":...} lines (Start, Load,
// LoadFolder, Initialized, SetPreference, MainWindowShown, OpenCommunity, CreateWindow,
// WindowShown, OpenPage, Upload, Splash, CloseCommunity, OpenWindow, AfterTrayItem, SelectAll,
// AnswerBox, Click, Reload, Grab, QuitAfter, QuitSignal, Shutdown, Unloaded), in order with the
// calls the plug-in makes.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>

#include <functional>

namespace e2e
{

// Asks a child process to end (SIGTERM), and kills it when it has not within 5 s.
void StopProcess(QProcess &process);

// One line of the site's request log.
struct SiteRequest {
    QString method;
    QString path; // as logged, with the query when the site logs one
    int status = 0;
    QString line; // the whole line
};

// The local community site as a process: `kelvara-community-site --port 0 --root DIR`.
class SiteProcess
{
public:
    SiteProcess();
    ~SiteProcess();
    SiteProcess(const SiteProcess &) = delete;
    SiteProcess &operator=(const SiteProcess &) = delete;

    static QString BinaryPath();
    static bool IsBuilt();

    // Starts the site and waits for its "Listening on http://127.0.0.1:PORT" line.
    bool Start(const QString &root, const QStringList &extraArguments = QStringList(), int timeoutMs = 20000);
    void Stop();
    bool IsRunning() const;

    int Port() const { return m_port; }
    QString Host() const { return QStringLiteral("127.0.0.1"); }
    QUrl Url(const QString &pathAndQuery = QString()) const;

    // The lines the site printed after its first one, read up to now.
    QStringList LogLines();
    QList<SiteRequest> Requests();
    // The requests whose path, without its query, is the given one.
    QList<SiteRequest> Requests(const QString &path);
    QByteArray ErrorOutput();
    QString LastError() const { return m_error; }

private:
    void ReadOutput();

    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
    QByteArray m_errors;
    int m_port = 0;
    QString m_error;
};

// What one run of the host left behind.
struct HostResult {
    bool started = false;
    bool finished = false; // exited by itself within the time-out
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QList<QJsonObject> log; // the host-call log, one object per line

    // Exited by itself with code 0.
    bool CleanExit() const { return started && finished && !crashed && exitCode == 0; }
    // The log entries of one call ("RegisterWindowPlugin", "SetStatus", ...).
    QList<QJsonObject> Calls(const QString &call) const;
    // The host application's own steps of one kind ("WindowShown", "Shutdown", ...).
    QList<QJsonObject> HostEvents(const QString &event) const;
    // Position of the first entry of a call (and host event), or -1: for checks of order.
    int IndexOf(const QString &call, const QString &event = QString()) const;
    // A summary for failure messages: exit state, the end of stderr, the calls made.
    QByteArray Describe() const;
};

class Harness
{
public:
    Harness();
    ~Harness();
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    bool IsValid() const { return m_root.isValid(); }

    // The build folder (HIVORA_BUILD_DIR, else the one this harness was built in), and the
    // host and the module that build made.
    static QString BuildDirectory();
    static QString HostBinary();
    static QString PluginPath();

    // The temporary home: everything the processes write stays below Root().
    QString Root() const;
    QString Home() const;
    QString ConfigHome() const;        // XDG_CONFIG_HOME
    QString DataDirectory() const;     // --data-dir
    QString WritableDirectory() const; // --writable-dir
    QString SiteRoot() const;          // --root of the site
    QString LogPath() const;           // KELVARA_HOST_LOG
    // The plug-in's default community folder for DataDirectory().
    QString CommunityFolder() const;
    // The host's settings file (organization Vantrel, application Kelvara).
    QString SettingsPath() const;

    // Writes one key of the host's settings store ("Hivora/CommunityPort", ...).
    void SetHostSetting(const QString &key, const QVariant &value);
    QVariant HostSetting(const QString &key) const;
    // Environment of the host process; by default the test's own without proxies, beta
    // credentials and KELVARA_ENABLE_WEB_COMMUNITY, with the temporary home's folders.
    void SetEnvironment(const QString &name, const QString &value);
    void UnsetEnvironment(const QString &name);

    // The site: started on a free port in SiteRoot(), the host's settings pointed at it.
    // Before that the host's settings point at a closed loopback port.
    SiteProcess &Site() { return m_site; }
    bool StartSite(const QStringList &extraArguments = QStringList());
    void PointHostAt(const QString &scheme, const QString &host, int port);

    // --plugin PluginPath() --data-dir DataDirectory() --writable-dir WritableDirectory()
    QStringList DefaultArguments() const;

    // Starts the host with the default arguments followed by the given ones (or only the given
    // ones when withDefaults is false). The log is emptied first.
    bool StartHost(const QStringList &arguments, bool withDefaults = true);
    bool IsHostRunning() const;
    // The host-call log as written up to now.
    QList<QJsonObject> ReadLog() const;
    // Waits until a log entry satisfies the predicate, while the host runs.
    bool WaitForLog(const std::function<bool(const QJsonObject &)> &predicate, int timeoutMs = 20000);
    // Waits for an entry of the call (and, for "Host", of the event).
    bool WaitForCall(const QString &call, const QString &event = QString(), int timeoutMs = 20000);
    // Waits for the host to exit; kills it after the time-out.
    HostResult WaitForHost(int timeoutMs = 60000);
    // Asks the running host to quit (SIGTERM, which it takes as a quit) and waits for it.
    HostResult StopHost(int timeoutMs = 60000);
    // Ends the running host with SIGKILL (TerminateProcess elsewhere), as a crash would: none of
    // its code runs after the call. Waits for it to be gone.
    HostResult KillHost(int timeoutMs = 10000);
    // StartHost and WaitForHost in one.
    HostResult RunHost(const QStringList &arguments, int timeoutMs = 60000, bool withDefaults = true);

    // A picture of the whole display (needs DISPLAY, as under xvfb-run): `import -window root`.
    static bool Screenshot(const QString &path);
    static bool HasDisplay();
    // How many windows of the display carry the given title (xwininfo lists a window from its
    // first showing on); -1 when it cannot be told.
    static int WindowsTitled(const QString &title);

private:
    QProcessEnvironment HostEnvironment() const;

    QTemporaryDir m_root;
    SiteProcess m_site;
    QProcess m_host;
    bool m_hostStarted = false;
    QMap<QString, QString> m_environment;
    QStringList m_unset;
};

} // namespace e2e
