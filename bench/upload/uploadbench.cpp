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
// HIVORA_BENCH_SCHEME (http, https) picks the site's scheme, HIVORA_BENCH_CA names the PEM
// authority an HTTPS run trusts, KELVARA_BUSY ("B/P") keeps the main thread busy B ms of
// every P ms from just before the upload starts.
//
// Prints one line of name=value fields: mode, scheme, busy, stretches (busy stretches run),
// bytes (of the body: BODYFILE's size when given), seconds, MBps (MiB/s), peakMB (VmHWM, MiB),
// startMB, answer (the address the site answered) and, last, outcome (the status line).

#include "bench/benchsupport.h"
#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/uploadmanager.h"

#include <kelvara/busyload.h>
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

int fail(const QString &message)
{
    std::fprintf(stderr, "uploadbench: %s\n", qPrintable(message));
    return 1;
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
    const QString scheme = HivoraBench::Scheme();
    if (scheme.isEmpty())
        return fail(QStringLiteral("HIVORA_BENCH_SCHEME is http or https"));
    QString error;
    if (!HivoraBench::TrustBenchAuthority(&error))
        return fail(error);

    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("CommunityScheme"), scheme);
    settings.setValue(QStringLiteral("CommunityPort"), args.at(2).toInt());
    settings.endGroup();
    QTemporaryDir community;
    auto *preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(preferences);
    preferences->SetCommunityFolder(community.path());
    NetworkAccessManager::Instance();
    UploadManager::Instance();

    QString outcome;
    QString answer;
    QObject::connect(UploadManager::Instance(), &UploadManager::AnswerReceived, &app,
                     [&](const QUrl &address) { answer = address.toString(); });
    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, &app, [&](int, const QString &text) {
        outcome = text;
        app.quit();
    });
    qint64 sent = 0;
    QObject::connect(NetworkAccessManager::Instance(), &QNetworkAccessManager::finished, &app,
                     [&](QNetworkReply *reply) {
                         if (mode != QLatin1String("qfile"))
                             return;
                         outcome = reply->error() == QNetworkReply::NoError ? QStringLiteral("Upload completed.")
                                                                            : reply->errorString();
                         answer = QString::fromLatin1(reply->readAll());
                         app.quit();
                     });

    // The host's load on the thread the transfer reports to; created with the rest of the
    // set-up, running only from just before the upload.
    kelvara::BusyLoad load;
    load.StartFromEnvironment();
    const double startMb = HivoraBench::ResidentMegabytes("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QFile bodyFile;
    if (mode == QLatin1String("stream")) {
        sent = args.size() > 5 ? QFileInfo(args.at(5)).size() : QFileInfo(image).size() + QFileInfo(archive).size();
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
    const double peakMb = HivoraBench::ResidentMegabytes("VmHWM:");
    load.Stop();

    QTextStream(stdout) << "mode=" << mode << " scheme=" << scheme << " busy="
                        << (load.BusyMs() > 0 ? QStringLiteral("%1/%2").arg(load.BusyMs()).arg(load.PeriodMs())
                                              : QStringLiteral("0"))
                        << " stretches=" << load.Stretches() << " bytes=" << sent
                        << " seconds=" << QString::number(seconds, 'f', 3)
                        << " MBps=" << QString::number(double(sent) / 1048576.0 / seconds, 'f', 1)
                        << " peakMB=" << QString::number(peakMb, 'f', 1)
                        << " startMB=" << QString::number(startMb, 'f', 1)
                        << " answer=" << (answer.isEmpty() ? QStringLiteral("-") : answer) << " outcome=" << outcome
                        << '\n';
    UploadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::SetPreferences(nullptr);
    delete preferences;
    return outcome == QLatin1String("Upload completed.") ? 0 : 1;
}
