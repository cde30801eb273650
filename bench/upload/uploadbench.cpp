// Posts one mesh upload (preview image + archive) to a loopback site and reports how long it
// took and the peak resident memory of the process:
//
//     uploadbench stream|bytearray|qfile PORT IMAGE ARCHIVE [BODYFILE]
//
//   stream     the upload manager as shipped: the body streamed from the files
//   bytearray  the whole multipart body built in one QByteArray first (both files read whole),
//              posted through the same network access manager and followed by the same
//              upload manager (SetReply)
//   qfile      BODYFILE (the same body bytes, prepared on disk) posted as a plain QFile through
//              the same manager: Qt's own device-upload path, for comparison
//
// Prints one line: mode, seconds, MB/s, bytes sent, peak and starting resident memory in MB.

#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/uploadmanager.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

using namespace Hivora;

namespace
{

// Linux only: this driver runs on the benchmark machine, never in the product.
double residentMegabytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

QByteArray part(const char *name, const QString &path, const char *type)
{
    return QByteArray("--") + UploadManager::Boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + QFileInfo(path).fileName().toLatin1() + "\"\r\nContent-Type: " + type + "\r\n\r\n";
}

QNetworkRequest uploadRequest(qint64 length)
{
    QNetworkRequest request(QUrl(Community::UploadUrl(UploadManager::KindWord(2))));
    request.setRawHeader("Host", Community::HostAndPort().toLatin1());
    request.setRawHeader("Content-Type", QByteArray("multipart/form-data; boundary=") + UploadManager::Boundary);
    request.setRawHeader("User-Agent", Community::UserAgent().toLatin1());
    request.setRawHeader("Authorization", Community::AuthorizationValue());
    request.setRawHeader("Content-Length", QByteArray::number(length));
    return request;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: uploadbench stream|bytearray|qfile PORT IMAGE ARCHIVE [BODYFILE]\n");
        return 2;
    }
    const QString &mode = args.at(1);
    const QString &image = args.at(3);
    const QString &archive = args.at(4);

    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("CommunityScheme"), QStringLiteral("http"));
    settings.setValue(QStringLiteral("CommunityPort"), args.at(2).toInt());
    settings.endGroup();
    QTemporaryDir community;
    auto *preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(preferences);
    preferences->SetCommunityFolder(community.path());
    NetworkAccessManager::Instance();

    QString outcome;
    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, &app, [&](int, const QString &text) {
        outcome = text;
        app.quit();
    });
    qint64 sent = 0;
    QObject::connect(NetworkAccessManager::Instance(), &QNetworkAccessManager::finished, &app,
                     [&](QNetworkReply *reply) {
                         if (mode == QLatin1String("qfile"))
                             outcome = reply->error() == QNetworkReply::NoError ? QStringLiteral("Upload completed.")
                                                                                : reply->errorString();
                         if (mode == QLatin1String("qfile"))
                             app.quit();
                     });

    const double startMb = residentMegabytes("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QFile bodyFile;
    if (mode == QLatin1String("stream")) {
        sent = QFileInfo(image).size() + QFileInfo(archive).size();
        UploadManager::Instance()->Upload({image, archive}, 2);
    } else if (mode == QLatin1String("bytearray")) {
        QFile imageFile(image), archiveFile(archive);
        if (!imageFile.open(QIODevice::ReadOnly) || !archiveFile.open(QIODevice::ReadOnly))
            return 1;
        QByteArray body = part("f", image, "image/jpeg");
        body += imageFile.readAll();
        body += "\r\n";
        body += part("g", archive, "application/zip");
        body += archiveFile.readAll();
        body += "\r\n--" + QByteArray(UploadManager::Boundary) + "--\r\n";
        sent = body.size();
        UploadManager::Instance()->SetReply(NetworkAccessManager::Instance()->post(uploadRequest(body.size()), body));
    } else if (mode == QLatin1String("qfile") && args.size() > 5) {
        bodyFile.setFileName(args.at(5));
        if (!bodyFile.open(QIODevice::ReadOnly))
            return 1;
        sent = bodyFile.size();
        NetworkAccessManager::Instance()->post(uploadRequest(bodyFile.size()), &bodyFile);
    } else {
        return 2;
    }
    app.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double peakMb = residentMegabytes("VmHWM:");

    QTextStream(stdout) << mode << ' ' << QString::number(seconds, 'f', 3) << " s "
                        << QString::number(double(sent) / 1048576.0 / seconds, 'f', 1) << " MB/s peak "
                        << QString::number(peakMb, 'f', 1) << " MB start " << QString::number(startMb, 'f', 1)
                        << " MB: " << outcome << '\n';
    UploadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::SetPreferences(nullptr);
    delete preferences;
    return outcome == QLatin1String("Upload completed.") ? 0 : 1;
}
