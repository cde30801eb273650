#pragma once

// What the transfer benchmarks' drivers share: the process's resident memory, the scheme of
// the run and the throw-away certificate authority an HTTPS run trusts. Driver code only.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>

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
