// Downloads one archive from a loopback site through the download manager, lets it install,
// and reports how long the transfer and the installation took, the bytes the process wrote
// and its peak resident memory:
//
//     downloadbench page|reply|request PORT PATH COMMUNITY_FOLDER
//
//   page   a real community window page: a link to PATH on http://127.0.0.1:PORT/index.html is
//          clicked; the engine hands the reply to the web page, which hands it to the manager
//   reply  the hand-over without the engine: a reply of the shared network access manager is
//          given to DownloadManager::UnsupportedContent once its headers are in, as the page does
//   request  DownloadManager::Download with the address: the manager's own request
//
// HIVORA_BENCH_SCHEME (http, https) picks the site's scheme, HIVORA_BENCH_CA names the PEM
// authority an HTTPS run trusts, KELVARA_BUSY ("B/P") keeps the main thread busy B ms of
// every P ms from just before the click (or the request). The archive must hold a mesh: the
// run ends when the host's Create > Mesh menu gets it.
//
// Three clocks run from the click (or the request): to "Download completed." in the status
// line, to the host's mesh menu taking the installed file (the installation's hand-over), and
// to the manager's return to the event loop (the temporary files removed). Prints one line:
// mode, scheme, busy, stretches (busy stretches run), bytes, seconds (to completion), MB/s
// (MiB/s to completion), installed and settled (seconds), written (bytes the process caused to
// be written, /proc/self/io write_bytes, click to settled), hostExtractMs (ExtractArchiveFile's
// own time, from the host log when KELVARA_HOST_LOG is set, else -1), guiCpu (the main
// thread's CPU seconds from the click to completion; -1 under a busy load, which is its own), peak resident MB at
// completion, resident MB before the transfer.

#include "bench/benchsupport.h"
#include "browser/webview.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/downloadmanager.h"

#include <kelvara/busyload.h>
#include <kelvara/kernel.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSettings>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>

#include <cstdio>

using namespace Hivora;

namespace
{

int fail(const char *message)
{
    std::fprintf(stderr, "downloadbench: %s\n", message);
    return 1;
}

// The bytes this process has caused to be written to storage (dirtied pages, whether or not
// written back since). Linux only, as the drivers are.
qint64 writtenBytes()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:"))
            return line.mid(int(qstrlen("write_bytes:"))).trimmed().toLongLong();
    }
    return -1;
}

// The milliseconds the host's log gives the last ExtractArchiveFile; -1 without one.
double hostExtractMs()
{
    QFile log(qEnvironmentVariable("KELVARA_HOST_LOG"));
    if (log.fileName().isEmpty() || !log.open(QIODevice::ReadOnly))
        return -1;
    double ms = -1;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("call")).toString() == QLatin1String("ExtractArchiveFile"))
            ms = entry.value(QStringLiteral("milliseconds")).toDouble(-1);
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return fail("usage: downloadbench page|reply PORT PATH COMMUNITY_FOLDER");
    const QString &mode = args.at(1);
    const int port = args.at(2).toInt();
    const QString &path = args.at(3);
    const QString &folder = args.at(4);
    const QString scheme = HivoraBench::Scheme();
    if (scheme.isEmpty())
        return fail("HIVORA_BENCH_SCHEME is http or https");
    QString error;
    if (!HivoraBench::TrustBenchAuthority(&error))
        return fail(qPrintable(error));

    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Hivora/CommunityHost"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("Hivora/CommunityScheme"), scheme);
        settings.setValue(QStringLiteral("Hivora/CommunityPort"), port);
    }
    auto *preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(preferences);
    preferences->SetCommunityFolder(folder);

    const QString saved =
        HivoraPlugin::Instance()->Directory(DirectoryKind::Temp) + QLatin1Char('/') + QFileInfo(path).fileName();
    const QUrl site(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port));
    QElapsedTimer clock;
    qint64 elapsed = -1;   // to "Download completed."
    qint64 installed = -1; // to the mesh menu's new item
    qint64 settled = -1;   // to the manager's return to the event loop
    qint64 bytes = -1;
    qint64 writtenBefore = -1;
    qint64 written = -1;
    double peak = -1;
    double cpuBefore = -1; // the main thread's CPU seconds at the click
    double cpu = -1;       // and from the click to completion
    QString failure;
    auto finish = [&]() { QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection); };

    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, [&](int type, const QString &text) {
        if (!failure.isEmpty() || installed >= 0)
            return;
        if (text == QLatin1String("Download completed.") && elapsed < 0) {
            elapsed = clock.elapsed();
            cpu = HivoraBench::MainThreadCpuSeconds() - cpuBefore;
            peak = HivoraBench::ResidentMegabytes("VmHWM:");
            bytes = QFileInfo(saved).size(); // closed, not yet installed
        } else if (type == 2) {
            failure = text;
            finish();
        }
    });
    // The installation hands the mesh to the host; what is left of it (the registry's signal,
    // the temporary files' removal) runs before the event loop has the thread again.
    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::meshMenuAdded, [&](const QString &) {
        if (installed >= 0 || !failure.isEmpty())
            return;
        installed = clock.elapsed();
        QMetaObject::invokeMethod(
            &app,
            [&]() {
                settled = clock.elapsed();
                written = writtenBytes();
                finish();
            },
            Qt::QueuedConnection);
    });

    // The host's load on the thread the transfer reports to; created with the rest of the
    // set-up, running only from just before the transfer.
    kelvara::BusyLoad load;
    WebView *view = nullptr;
    double before = 0;
    if (mode == QLatin1String("page")) {
        view = new WebView;
        view->resize(800, 600);
        view->show();
        bool loaded = false;
        QObject::connect(view, &QWebView::loadFinished, view, [&](bool ok) {
            // The hand-over interrupts the frame's load, which then ends with false.
            loaded = loaded || ok;
        });
        view->LoadWithUserAgent(site.resolved(QUrl(QStringLiteral("/index.html"))));
        QElapsedTimer waited;
        waited.start();
        while (!loaded && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        const QWebElement link = view->page()->mainFrame()->findFirstElement(QStringLiteral("#download"));
        if (link.isNull())
            return fail("no page with a #download link");
        before = HivoraBench::ResidentMegabytes("VmRSS:");
        writtenBefore = writtenBytes();
        load.StartFromEnvironment();
        cpuBefore = HivoraBench::MainThreadCpuSeconds();
        clock.start();
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
    } else if (mode == QLatin1String("reply")) {
        before = HivoraBench::ResidentMegabytes("VmRSS:");
        writtenBefore = writtenBytes();
        load.StartFromEnvironment();
        cpuBefore = HivoraBench::MainThreadCpuSeconds();
        clock.start();
        QNetworkReply *reply = NetworkAccessManager::Instance()->get(QNetworkRequest(site.resolved(QUrl(path))));
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply]() {
            reply->disconnect(reply);
            DownloadManager::Instance()->UnsupportedContent(reply);
        });
    } else if (mode == QLatin1String("request")) {
        // Asked for by address, as the Update button and WebEngine's downloads are: the
        // manager sends it and reads it on the network thread.
        before = HivoraBench::ResidentMegabytes("VmRSS:");
        writtenBefore = writtenBytes();
        load.StartFromEnvironment();
        cpuBefore = HivoraBench::MainThreadCpuSeconds();
        clock.start();
        DownloadManager::Instance()->Download(site.resolved(QUrl(path)));
    } else {
        return fail("mode is page, reply or request");
    }

    app.exec();
    load.Stop();
    if (!failure.isEmpty())
        return fail(qPrintable(failure));
    if (elapsed < 0 || installed < 0)
        return fail("the download ended without an installed mesh");
    const double seconds = double(elapsed) / 1000.0;
    const QString busy =
        load.BusyMs() > 0 ? QStringLiteral("%1/%2").arg(load.BusyMs()).arg(load.PeriodMs()) : QStringLiteral("0");
    std::printf("mode=%s scheme=%s busy=%s stretches=%lld bytes=%lld seconds=%.3f MBps=%.1f installed=%.3f "
                "settled=%.3f written=%lld hostExtractMs=%.1f guiCpu=%.3f peakMB=%.1f startMB=%.1f\n",
                qPrintable(mode), qPrintable(scheme), qPrintable(busy), static_cast<long long>(load.Stretches()),
                static_cast<long long>(bytes), seconds, seconds > 0 ? double(bytes) / 1048576.0 / seconds : 0.0,
                double(installed) / 1000.0, double(settled) / 1000.0,
                static_cast<long long>(written >= 0 && writtenBefore >= 0 ? written - writtenBefore : -1),
                hostExtractMs(), load.BusyMs() > 0 ? -1.0 : cpu, peak, before);
    delete view;
    DownloadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    return 0;
}
