#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A self-signed certificate and key for 127.0.0.1, made by openssl for one test and trusted
// by nothing: an HTTPS server with it is one whose secure connection fails.
class ThrowawayCertificate
{
public:
    // False when openssl is missing or failed; error() says why.
    bool make()
    {
        if (!m_folder.isValid())
            return false;
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyPath(), "-out", certificatePath()});
        if (!openssl.waitForFinished(30000)) {
            m_error = "openssl did not finish";
            return false;
        }
        m_error = openssl.readAll();
        return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    }
    QString certificatePath() const { return m_folder.filePath(QStringLiteral("cert.pem")); }
    QString keyPath() const { return m_folder.filePath(QStringLiteral("key.pem")); }
    QByteArray error() const { return m_error; }

private:
    QTemporaryDir m_folder;
    QByteArray m_error;
};
