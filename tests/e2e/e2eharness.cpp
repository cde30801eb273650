/*
 * Runs the community site and the host application as child processes inside one temporary
 * directory, and turns what they leave behind into data a test can check. A test builds a harness,
 * which lays out the folders and writes the host's settings file; starting the site rewrites those
 * settings with its port, so that has to come before the host starts and reads them. The host runs
 * with an environment that redirects its home and log into the same directory. Waiting polls that
 * log file, and the end of a run gathers exit state, output and log into one result. The site's
 * standard output is parsed separately into requests.
 */
#include "e2eharness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>

#ifndef HIVORA_E2E_BUILD_DIR
// Keeps the file compiling when the build passes no such define; BuildDirectory() then depends on
// HIVORA_BUILD_DIR alone.
#define HIVORA_E2E_BUILD_DIR ""
#endif

namespace e2e
{

namespace
{
// The only kind of pause here: waiting on another process, which no timer of ours drives.
const int PollMs = 20;

// Compared whole and case-sensitively with each token, so "get" or "GET:" does not mark a request.
const char *const s_methods[] = {"GET", "POST", "PUT", "HEAD", "DELETE", "OPTIONS", "PATCH"};

SiteRequest parseRequestLine(const QString &line)
{
    SiteRequest request;
    request.line = line;
    const QStringList tokens = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    int i = 0;
    for (; i < tokens.size(); ++i) {
        bool isMethod = false;
        for (const char *method : s_methods)
            isMethod = isMethod || tokens.at(i) == QLatin1String(method);
        if (isMethod)
            break;
    }
    if (i >= tokens.size())
        return request;
    request.method = tokens.at(i);
    if (i + 1 < tokens.size())
        request.path = tokens.at(i + 1);
    for (int j = i + 2; j < tokens.size(); ++j) {
        QString token = tokens.at(j);
        token.remove(QRegularExpression(QStringLiteral("[^0-9]")));
        // The digits left must number exactly three, so "[200]," gives 200 while "HTTP/1.1" leaves
        // 11 and is passed over. The length limit keeps out longer words that happen to hold three
        // digits, such as "id=abcdef123". When nothing fits, the status stays 0.
        if (token.size() == 3 && tokens.at(j).size() <= 8) {
            request.status = token.toInt();
            break;
        }
    }
    return request;
}

// "/hivora?page=2" becomes "/hivora". A path passed to Requests() must therefore carry no query
// itself, or it matches nothing.
QString pathOnly(const QString &path)
{
    const int query = path.indexOf(QLatin1Char('?'));
    return query < 0 ? path : path.left(query);
}
} // namespace

// --- SiteProcess ---

SiteProcess::SiteProcess() = default;

// Ends the site with a terminate request first; QProcess's own destructor would kill it outright.
SiteProcess::~SiteProcess()
{
    Stop();
}

QString SiteProcess::BinaryPath()
{
    return QStringLiteral(HIVORA_E2E_SITE);
}

bool SiteProcess::IsBuilt()
{
    return QFileInfo(BinaryPath()).isExecutable();
}

// Restarts from a clean state: a running site is stopped and its log forgotten. The time-out
// applies first to the launch and then afresh to the wait for the address line, so a failing call
// can take about twice that long, plus the time to stop the process.
bool SiteProcess::Start(const QString &root, const QStringList &extraArguments, int timeoutMs)
{
    Stop();
    m_buffer.clear();
    m_lines.clear();
    m_errors.clear();
    m_port = 0;
    m_error.clear();
    QDir().mkpath(root);
    m_process.setProgram(BinaryPath());
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // is learned from the first output line.
    m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--root"), root} +
                           extraArguments);
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(BinaryPath(), m_process.errorString());
        return false;
    }
    const QRegularExpression listening(QStringLiteral("^Listening on http://127\\.0\\.0\\.1:(\\d+)\\s*$"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Blocks for at most PollMs and also makes QProcess take in new output, so the loop works
        // without a running event loop.
        m_process.waitForReadyRead(PollMs);
        m_buffer += m_process.readAllStandardOutput();
        m_errors += m_process.readAllStandardError();
        // Output can arrive in pieces, so nothing is matched before a full line is there. What
        // follows the newline stays in m_buffer, where ReadOutput() later picks it up as the first
        // log lines.
        const int end = m_buffer.indexOf('\n');
        if (end >= 0) {
            const QString first = QString::fromUtf8(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
            const QRegularExpressionMatch match = listening.match(first);
            if (!match.hasMatch()) {
                m_error = QStringLiteral("unexpected first line of the site: \"%1\"").arg(first);
                Stop();
                return false;
            }
            m_port = match.captured(1).toInt();
            return m_port > 0;
        }
        // Checked after the output has been read, so that the error text includes what the site
        // wrote to stderr before it exited.
        if (m_process.state() == QProcess::NotRunning) {
            m_error = QStringLiteral("the site exited: %1").arg(QString::fromLocal8Bit(m_errors));
            return false;
        }
    }
    m_error = QStringLiteral("the site printed no address within %1 ms").arg(timeoutMs);
    Stop();
    return false;
}

// With both waits used up this blocks for about 10 s. A process that is not running is left alone.
void StopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void SiteProcess::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    StopProcess(m_process);
    // Collects the last output after the exit, so the log can still be queried on a stopped site
    // until the next Start().
    ReadOutput();
}

bool SiteProcess::IsRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

QUrl SiteProcess::Url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(pathAndQuery));
}

// Moves complete lines from the buffer to m_lines and leaves an unfinished one for the next call:
// "GET /a 200\nGET /b" yields one line and keeps "GET /b". Blank lines are dropped. QProcess hands
// over just what it has already received, so a test polling for a new request must let the event
// loop run between calls.
void SiteProcess::ReadOutput()
{
    m_buffer += m_process.readAllStandardOutput();
    m_errors += m_process.readAllStandardError();
    int end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_buffer.left(end)).trimmed();
        m_buffer.remove(0, end + 1);
        if (!line.isEmpty())
            m_lines.append(line);
    }
}

QStringList SiteProcess::LogLines()
{
    ReadOutput();
    return m_lines;
}

// Parses the whole log again at each call, so the result is a snapshot that starts at the site's
// first request, not at the previous call.
QList<SiteRequest> SiteProcess::Requests()
{
    QList<SiteRequest> requests;
    for (const QString &line : LogLines()) {
        const SiteRequest request = parseRequestLine(line);
        if (!request.method.isEmpty())
            requests.append(request);
    }
    return requests;
}

QList<SiteRequest> SiteProcess::Requests(const QString &path)
{
    QList<SiteRequest> matching;
    for (const SiteRequest &request : Requests())
        if (pathOnly(request.path) == path)
            matching.append(request);
    return matching;
}

QByteArray SiteProcess::ErrorOutput()
{
    ReadOutput();
    return m_errors;
}

// --- HostResult ---

QList<QJsonObject> HostResult::Calls(const QString &call) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject &entry : log)
        if (entry.value(QStringLiteral("call")).toString() == call)
            matching.append(entry);
    return matching;
}

QList<QJsonObject> HostResult::HostEvents(const QString &event) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject &entry : Calls(QStringLiteral("Host")))
        if (entry.value(QStringLiteral("event")).toString() == event)
            matching.append(entry);
    return matching;
}

// With an empty event the call name alone decides. Since -1 is smaller than any position, a check
// that one entry precedes another must also check that the first was found.
int HostResult::IndexOf(const QString &call, const QString &event) const
{
    for (int i = 0; i < log.size(); ++i) {
        const QJsonObject &entry = log.at(i);
        if (entry.value(QStringLiteral("call")).toString() != call)
            continue;
        if (event.isEmpty() || entry.value(QStringLiteral("event")).toString() == event)
            return i;
    }
    return -1;
}

// The flags print as 0 or 1, and each call is listed in log order with its event after a colon,
// such as "Host:WindowShown". Only the last 3000 bytes of stderr are kept, which bounds the
// message.
QByteArray HostResult::Describe() const
{
    QByteArray text = "host: started=" + QByteArray::number(started) + " finished=" + QByteArray::number(finished) +
                      " crashed=" + QByteArray::number(crashed) + " exit=" + QByteArray::number(exitCode) + "\ncalls:";
    for (const QJsonObject &entry : log) {
        text += ' ' + entry.value(QStringLiteral("call")).toString().toUtf8();
        const QString event = entry.value(QStringLiteral("event")).toString();
        if (!event.isEmpty())
            text += ':' + event.toUtf8();
    }
    text += "\nstderr (end):\n" + standardError.right(3000);
    return text;
}

// --- Harness ---

Harness::Harness()
{
    // Without a temporary directory nothing is created or written; tests find out through
    // IsValid().
    if (!m_root.isValid())
        return;
    for (const QString &folder : {Home(), ConfigHome(), Root() + QStringLiteral("/home/.local/share"),
                                  Root() + QStringLiteral("/home/.cache"), DataDirectory(), WritableDirectory()})
        QDir().mkpath(folder);
    QDir().mkpath(Root() + QStringLiteral("/runtime"));
    // XDG_RUNTIME_DIR is required to be accessible to its owner alone, and Qt complains about
    // wider permissions.
    QFile::setPermissions(Root() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Until a case starts the site, the community is a loopback port nobody listens on:
    // the plug-in's requests fail at once and never leave the machine.
    QTcpServer probe;
    // Listening briefly makes the system name a port that is free at this moment; closing the
    // probe leaves it without a listener.
    const int closedPort = probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 9;
    probe.close();
    PointHostAt(QStringLiteral("http"), QStringLiteral("127.0.0.1"), closedPort);
}

// The host goes first, so it is never left running against a site that has gone. m_root is
// declared before both processes and is therefore destroyed after them, which removes the
// directory once nothing writes there.
Harness::~Harness()
{
    if (m_host.state() != QProcess::NotRunning) {
        m_host.kill();
        m_host.waitForFinished(5000);
    }
    m_site.Stop();
}

QString Harness::BuildDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable("HIVORA_BUILD_DIR");
    // The environment is read at run time and wins over the compiled-in folder; a variable set to
    // nothing counts as not set.
    return fromEnvironment.isEmpty() ? QString::fromUtf8(HIVORA_E2E_BUILD_DIR) : fromEnvironment;
}

QString Harness::HostBinary()
{
    return QStringLiteral(HIVORA_E2E_HOST);
}

QString Harness::PluginPath()
{
    return QStringLiteral(HIVORA_E2E_MODULE);
}

QString Harness::Root() const
{
    return m_root.path();
}

QString Harness::Home() const
{
    return Root() + QStringLiteral("/home");
}

QString Harness::ConfigHome() const
{
    return Root() + QStringLiteral("/home/.config");
}

QString Harness::DataDirectory() const
{
    return Root() + QStringLiteral("/kelvara/data");
}

QString Harness::WritableDirectory() const
{
    return Root() + QStringLiteral("/kelvara/writable");
}

QString Harness::SiteRoot() const
{
    return Root() + QStringLiteral("/site");
}

QString Harness::LogPath() const
{
    return Root() + QStringLiteral("/host-calls.jsonl");
}

QString Harness::CommunityFolder() const
{
    // absolutePath() resolves the ".." parts: with a root of /tmp/x,
    // /tmp/x/kelvara/data/../../KelvaraCommunity becomes /tmp/x/KelvaraCommunity.
    return QDir(DataDirectory() + QStringLiteral("/../../KelvaraCommunity")).absolutePath();
}

QString Harness::SettingsPath() const
{
    // This is where Qt's default settings store lies on Linux when XDG_CONFIG_HOME is
    // ConfigHome(), as HostEnvironment() sets it. A test that overrides that variable separates
    // the host from the settings written here.
    return ConfigHome() + QStringLiteral("/Vantrel/Kelvara.conf");
}

void Harness::SetHostSetting(const QString &key, const QVariant &value)
{
    QSettings settings(SettingsPath(), QSettings::IniFormat);
    settings.setValue(key, value);
    // Puts the value on disk before returning, since the reader is another process.
    settings.sync();
}

QVariant Harness::HostSetting(const QString &key) const
{
    const QSettings settings(SettingsPath(), QSettings::IniFormat);
    return settings.value(key);
}

// The last call for a name wins: setting it cancels an earlier unset, and UnsetEnvironment() does
// the reverse. Both take effect at the next StartHost(), not in a host already running.
void Harness::SetEnvironment(const QString &name, const QString &value)
{
    m_unset.removeAll(name);
    m_environment.insert(name, value);
}

void Harness::UnsetEnvironment(const QString &name)
{
    m_environment.remove(name);
    if (!m_unset.contains(name))
        m_unset.append(name);
}

bool Harness::StartSite(const QStringList &extraArguments)
{
    if (!m_site.Start(SiteRoot(), extraArguments))
        return false;
    PointHostAt(QStringLiteral("http"), m_site.Host(), m_site.Port());
    return true;
}

void Harness::PointHostAt(const QString &scheme, const QString &host, int port)
{
    SetHostSetting(QStringLiteral("Hivora/CommunityScheme"), scheme);
    SetHostSetting(QStringLiteral("Hivora/CommunityHost"), host);
    SetHostSetting(QStringLiteral("Hivora/CommunityPort"), port);
}

QStringList Harness::DefaultArguments() const
{
    return {QStringLiteral("--plugin"),       PluginPath(),       QStringLiteral("--data-dir"), DataDirectory(),
            QStringLiteral("--writable-dir"), WritableDirectory()};
}

// Built in layers: the test's own environment, minus variables that would change the outcome from
// one machine to another, plus the temporary folders, then the test's overrides. Because overrides
// come after the removals, a test can put a proxy or credentials back deliberately.
QProcessEnvironment Harness::HostEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"KELVARA_ENABLE_WEB_COMMUNITY", "HIVORA_BETA_SITE_USERNAME", "HIVORA_BETA_SITE_PASSWORD", "http_proxy",
          "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), Home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigHome());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), Root() + QStringLiteral("/home/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), Root() + QStringLiteral("/home/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), Root() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("KELVARA_HOST_LOG"), LogPath());
    // Without a display or an explicit platform choice the host could not open its windows, so
    // Qt's offscreen platform stands in.
    if (!environment.contains(QStringLiteral("DISPLAY")) && !environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    for (const QString &name : m_unset)
        environment.remove(name);
    return environment;
}

bool Harness::StartHost(const QStringList &arguments, bool withDefaults)
{
    if (m_host.state() != QProcess::NotRunning)
        return false;
    // Entries of an earlier run would otherwise satisfy WaitForLog() at once.
    QFile::remove(LogPath());
    m_host.setProgram(HostBinary());
    m_host.setArguments(withDefaults ? DefaultArguments() + arguments : arguments);
    m_host.setProcessEnvironment(HostEnvironment());
    m_host.setWorkingDirectory(Root());
    m_host.start();
    m_hostStarted = m_host.waitForStarted(20000);
    return m_hostStarted;
}

bool Harness::IsHostRunning() const
{
    return m_host.state() != QProcess::NotRunning;
}

// Reads the file from the start at each call. A log that does not exist yet gives an empty list,
// the same as a host that has logged nothing.
QList<QJsonObject> Harness::ReadLog() const
{
    QList<QJsonObject> entries;
    QFile file(LogPath());
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // A line still being written shows up whole at the next read.
        if (document.isObject())
            entries.append(document.object());
    }
    return entries;
}

// Looks at all entries since the host started, including those already there, so waiting twice for
// the same call returns at once the second time. To wait for a repeat, the predicate has to count
// or tell the entries apart.
bool Harness::WaitForLog(const std::function<bool(const QJsonObject &)> &predicate, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        for (const QJsonObject &entry : ReadLog())
            if (predicate(entry))
                return true;
        // The state is tested after the log has been read. An exit noticed by the wait below thus
        // still gets one more read, and entries written just before it are not missed.
        if (m_host.state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
            return false;
        m_host.waitForFinished(PollMs);
    }
}

bool Harness::WaitForCall(const QString &call, const QString &event, int timeoutMs)
{
    return WaitForLog(
        [&](const QJsonObject &entry) {
            return entry.value(QStringLiteral("call")).toString() == call &&
                   (event.isEmpty() || entry.value(QStringLiteral("event")).toString() == event);
        },
        timeoutMs);
}

HostResult Harness::WaitForHost(int timeoutMs)
{
    HostResult result;
    result.started = m_hostStarted;
    if (m_hostStarted) {
        result.finished = m_host.waitForFinished(timeoutMs);
        if (!result.finished) {
            // A host still running at the time-out is ended here, so its result shows finished as
            // false and crashed as true.
            m_host.kill();
            m_host.waitForFinished(5000);
        }
        result.crashed = m_host.exitStatus() == QProcess::CrashExit;
        result.exitCode = m_host.exitCode();
        result.standardOutput = m_host.readAllStandardOutput();
        result.standardError = m_host.readAllStandardError();
    }
    // Read once the process is gone, so the log holds everything the run wrote.
    result.log = ReadLog();
    // A further call without a new StartHost() reports started as false, though it still returns
    // the log on disk.
    m_hostStarted = false;
    return result;
}

HostResult Harness::StopHost(int timeoutMs)
{
    if (m_host.state() != QProcess::NotRunning)
        m_host.terminate();
    return WaitForHost(timeoutMs);
}

// The result has crashed set, so CleanExit() is false for it by design.
HostResult Harness::KillHost(int timeoutMs)
{
    if (m_host.state() != QProcess::NotRunning)
        m_host.kill();
    return WaitForHost(timeoutMs);
}

HostResult Harness::RunHost(const QStringList &arguments, int timeoutMs, bool withDefaults)
{
    if (!StartHost(arguments, withDefaults)) {
        HostResult result;
        // For a program that cannot be launched, QProcess's error text takes the place of stderr,
        // so Describe() shows the reason.
        result.standardError = m_host.errorString().toUtf8();
        return result;
    }
    return WaitForHost(timeoutMs);
}

bool Harness::HasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

bool Harness::Screenshot(const QString &path)
{
    if (!HasDisplay())
        return false;
    // An old picture at this path would otherwise pass the size check below.
    QFile::remove(path);
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    return import.waitForFinished(30000) && import.exitStatus() == QProcess::NormalExit && import.exitCode() == 0 &&
           QFileInfo(path).size() > 0;
}

int Harness::WindowsTitled(const QString &title)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(10000))
        return -1;
    // The quotes and the colon are part of the match, so "Kelvara" does not count a window titled
    // "Kelvara Settings".
    const QString needle = QLatin1Char('"') + title + QLatin1String("\":");
    return QString::fromUtf8(xwininfo.readAllStandardOutput()).count(needle);
}

} // namespace e2e
