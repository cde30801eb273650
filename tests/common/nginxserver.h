#pragma once

// A private nginx for the tests: one unprivileged process (no daemon, no master process) on
// a free loopback port, serving a temporary folder, with its configuration, logs and temp
// paths in a work folder of its own, so that it reads and writes nothing outside the test.
// It stops with the object.

#include "common/waitfor.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

class NginxServer
{
public:
    NginxServer() { QDir(m_work.path()).mkpath(QStringLiteral("www")); }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // The executable, or empty. It lives in sbin, which not every PATH holds.
    static QString executable()
    {
        const QString name = QStringLiteral("nginx");
        QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
        return QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
    }

    // The folder served as the document root.
    QString root() const { return m_work.filePath(QStringLiteral("www")); }
    QString filePath(const QString &name) const { return root() + QLatin1Char('/') + name; }

    // Directives inside the server block (locations, headers); they apply from the next start().
    void setServerDirectives(const QByteArray &directives) { m_directives = directives; }

    // Starts nginx, stopping a running one first, and returns once it accepts connections;
    // false with the reason in errorString().
    bool start()
    {
        stop();
        m_error.clear();
        const QString program = executable();
        if (program.isEmpty()) {
            m_error = QStringLiteral("nginx is not installed (scripts/install-deps installs nginx-light)");
            return false;
        }
        // A free port can be taken by someone else before nginx binds it: another one then.
        for (int tries = 0; tries < 5; ++tries) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost)) {
                m_error = QStringLiteral("no free loopback port: ") + probe.errorString();
                return false;
            }
            m_port = probe.serverPort();
            probe.close();
            if (launch(program))
                return true;
            if (!errorLog().contains("Address already in use"))
                return false;
        }
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Killed: nothing of it outlives the work folder, and without a master process it
        // checks for SIGTERM before it waits for events, so one that comes in between waits
        // for the next event or timer, seconds away.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }
    // path begins with "/".
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)); }
    QString errorString() const { return m_error; }
    QByteArray errorLog() const
    {
        QFile log(m_work.filePath(QStringLiteral("error.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

private:
    bool launch(const QString &program)
    {
        const QByteArray work = QFile::encodeName(m_work.path());
        QDir(m_work.path()).mkpath(QStringLiteral("temp"));
        QFile::remove(m_work.filePath(QStringLiteral("error.log")));
        const QString pidFile = m_work.filePath(QStringLiteral("nginx.pid"));
        QFile::remove(pidFile);

        auto quoted = [&work](const QByteArray &path) { return '"' + work + '/' + path + '"'; };
        QByteArrayList config{
            "daemon off;",
            "master_process off;",
            "worker_processes 1;",
            "pid " + quoted("nginx.pid") + ';',
            "error_log " + quoted("error.log") + " warn;",
            "events { worker_connections 64; }",
            "http {",
            "    types { application/zip zip; }",
            "    default_type application/octet-stream;",
            "    access_log off;",
            "    etag on;",
            // The built-in temp paths lie in system folders an unprivileged process cannot
            // make; the path of a module left out would be an unknown directive.
            "    client_body_temp_path " + quoted("temp/body") + ';',
        };
        const QByteArray configured = configureArguments(program);
        for (const QByteArray module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
            if (!configured.contains("--without-http_" + module + "_module"))
                config << "    " + module + "_temp_path " + quoted("temp/" + module) + ';';
        }
        config << "    server {"
               << "        listen 127.0.0.1:" + QByteArray::number(m_port) + ';'
               << "        root " + quoted("www") + ';' << m_directives << "    }"
               << "}"
               << "";

        QFile file(m_work.filePath(QStringLiteral("nginx.conf")));
        const QByteArray text = config.join('\n');
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            m_error = QStringLiteral("cannot write nginx.conf: ") + file.errorString();
            return false;
        }
        file.close();

        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, {QStringLiteral("-p"), m_work.path() + QLatin1Char('/'), QStringLiteral("-c"),
                                  file.fileName(), QStringLiteral("-e"), m_work.filePath(QStringLiteral("error.log"))});
        if (!m_process.waitForStarted(10000)) {
            m_error = QStringLiteral("cannot run %1: %2").arg(program, m_process.errorString());
            return false;
        }
        // The pid file is written once the listening socket is open; connections made from
        // then on wait in its backlog.
        waitFor([&] { return QFile::exists(pidFile) || m_process.state() == QProcess::NotRunning; }, 10000);
        if (m_process.state() == QProcess::NotRunning || !QFile::exists(pidFile)) {
            m_error = QStringLiteral("nginx did not start: %1 %2")
                          .arg(QString::fromLocal8Bit(m_process.readAll()), QString::fromLocal8Bit(errorLog()));
            stop();
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(5000)) {
            m_error = QStringLiteral("nginx does not accept on port %1: %2").arg(m_port).arg(socket.errorString());
            stop();
            return false;
        }
        return true;
    }

    // What `nginx -V` prints: the modules left out among them.
    QByteArray configureArguments(const QString &program)
    {
        if (m_configureArguments.isNull()) {
            QProcess version;
            version.setProcessChannelMode(QProcess::MergedChannels);
            version.start(program, {QStringLiteral("-V")});
            version.waitForFinished(10000);
            m_configureArguments = version.readAll();
            if (m_configureArguments.isNull())
                m_configureArguments = "";
        }
        return m_configureArguments;
    }

    QTemporaryDir m_work;
    QProcess m_process;
    QByteArray m_directives;
    QByteArray m_configureArguments;
    quint16 m_port = 0;
    QString m_error;
};
