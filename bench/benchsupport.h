#pragma once

// What the transfer benchmarks' drivers share: the process's resident memory, the scheme of
// the run and the throw-away certificate authority an HTTPS run trusts. Driver code only.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>

#include <unistd.h>

namespace HivoraBench
{

// A field of /proc/self/status ("VmHWM:", "VmRSS:") in MiB. Linux only: the drivers run on
// the benchmark machine, never in the product.
inline double ResidentMegabytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// CPU seconds (user and system) the process's main thread has used so far: the thread the
// host draws on. Linux only, as above.
inline double MainThreadCpuSeconds()
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(QCoreApplication::applicationPid()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces: the fields are counted after its closing parenthesis.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
}

// HIVORA_BENCH_SCHEME: "http" (unset) or "https"; empty for anything else.
inline QString Scheme()
{
    const QString scheme = qEnvironmentVariable("HIVORA_BENCH_SCHEME", QStringLiteral("http"));
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ? scheme : QString();
}

// Adds the PEM certificates of HIVORA_BENCH_CA to the default configuration's authorities,
// which every request made afterwards starts from. Must run before the first request: Qt
// copies the default into each connection. Nothing to do when the variable is unset.
inline bool TrustBenchAuthority(QString *error)
{
    const QString path = qEnvironmentVariable("HIVORA_BENCH_CA");
    if (path.isEmpty())
        return true;
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("Qt has no TLS back-end here");
        return false;
    }
    QFile file(path);
    const QList<QSslCertificate> authorities = file.open(QIODevice::ReadOnly)
                                                   ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
                                                   : QList<QSslCertificate>();
    if (authorities.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in ") + path;
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

} // namespace HivoraBench
