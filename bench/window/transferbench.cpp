// One transfer through the community window, on the engine of this build, against a loopback
// site whose home page (/hivora) has a link with the id "download":
//
//     windowtransferbench download PORT FILE_NAME COMMUNITY_FOLDER
//     windowtransferbench upload PORT STAMP_FILE COMMUNITY_FOLDER
//
//   download  once the window has loaded the home page, the link is clicked by a script in the
//             page; WebKit hands the page's reply to the download manager, WebEngine cancels
//             its own download and the manager asks again. The clock runs from the click to
//             "Download completed."; the saved file's size and SHA-256 are printed.
//   upload    once the window has loaded, STAMP_FILE goes as a stamp the way the host's
//             File > Upload to Community does (the plug-in's Upload: the window's log-in check,
//             then the upload manager). The clock runs from that call to "Upload completed.".
//
// The site is http://127.0.0.1:PORT (the window's engine would not trust a throw-away
// authority). Prints one line of name=value fields: engine, mode, bytes (saved, or the
// file's), seconds, MBps (MiB/s), peakMB (VmHWM of this process, MiB), loadMs (window
// created to the home page loaded), guiCpuMs and processCpuMs (CPU time of the GUI thread and
// of the whole process during the transfer), sha256 (hex, downloads), answer (uploads) and
// outcome (the status that ended the run).

#include "bench/benchsupport.h"
#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "core/types.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/downloadmanager.h"
#include "transfer/uploadmanager.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextStream>
#include <QTimer>

#include <ctime>

#ifdef HIVORA_WEBENGINE
#include <QWebEnginePage>
#else
#include <QWebFrame>
#include <QWebPage>
#endif

using namespace Hivora;

namespace
{

const char Engine[] =
#ifdef HIVORA_WEBENGINE
    "WebEngine";
#else
    "WebKit";
#endif

const char ClickScript[] = "document.getElementById('download').click();";

int fail(const QString &message)
{
    QTextStream(stderr) << "windowtransferbench: " << message << '\n';
    return 1;
}

void runScript(WebView *view, const QString &script)
{
#ifdef HIVORA_WEBENGINE
    view->page()->runJavaScript(script);
#else
    view->page()->mainFrame()->evaluateJavaScript(script);
#endif
}

// CPU time of the calling thread, or of the whole process (the engine's threads in it too), in ms.
double cpuMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QByteArray sha256(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

} // namespace

int main(int argc, char **argv)
{
    // The engine shares the application's OpenGL contexts, which Qt arranges only before the
    // application exists.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return fail(QStringLiteral("usage: windowtransferbench download|upload PORT FILE COMMUNITY_FOLDER"));
    const QString &mode = args.at(1);
    const QString &file = args.at(3);
    if (mode != QLatin1String("download") && mode != QLatin1String("upload"))
        return fail(QStringLiteral("mode is download or upload"));
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Hivora/CommunityHost"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("Hivora/CommunityScheme"), QStringLiteral("http"));
        settings.setValue(QStringLiteral("Hivora/CommunityPort"), args.at(2).toInt());
    }
    auto *preferences = new HivoraPreferences;
    HivoraPlugin *plugin = HivoraPlugin::Instance();
    HivoraPlugin::SetPreferences(preferences);
    preferences->SetCommunityFolder(args.at(4));
    const QString saved = plugin->Directory(DirectoryKind::Temp) + QLatin1Char('/') + file;

    QElapsedTimer clock;
    qint64 elapsed = -1;
    double guiCpu = 0;
    double processCpu = 0;
    qint64 bytes = -1;
    double peak = -1;
    QByteArray digest;
    QString outcome;
    QString answer;
    const bool download = mode == QLatin1String("download");
    const QString done = download ? QStringLiteral("Download completed.") : QStringLiteral("Upload completed.");
    // A cancel is a notice, not an error: without it here the run would wait for the watchdog.
    const QString canceled = download ? QStringLiteral("Download canceled.") : QStringLiteral("Upload canceled.");
    QObject::connect(UploadManager::Instance(), &UploadManager::AnswerReceived, &app,
                     [&](const QUrl &address) { answer = address.toString(); });
    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, &app, [&](int type, const QString &text) {
        if (!clock.isValid() || !outcome.isEmpty())
            return;
        // Progress notices come and go; the outcome is the awaited text or an error.
        if (text != done && text != canceled && type != int(StatusType::Error))
            return;
        elapsed = clock.nsecsElapsed();
        guiCpu = cpuMs(CLOCK_THREAD_CPUTIME_ID) - guiCpu;
        processCpu = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - processCpu;
        peak = HivoraBench::ResidentMegabytes("VmHWM:");
        outcome = text;
        if (text == done && download) {
            // Closed under its name in Temp, not yet installed.
            bytes = QFileInfo(saved).size();
            digest = sha256(saved);
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    QElapsedTimer opened;
    opened.start();
    auto *window = qobject_cast<HivoraBrowser *>(plugin->CreateWindow(nullptr, QStringLiteral("Kelvara Community")));
    if (!window)
        return fail(QStringLiteral("the plug-in made no community window"));
    window->show();
    qint64 loadMs = -1;
    QObject::connect(window->View(), &WebView::loadFinished, &app, [&](bool ok) {
        if (loadMs >= 0 || !ok)
            return;
        loadMs = opened.elapsed();
        QTimer::singleShot(0, &app, [&] {
            guiCpu = cpuMs(CLOCK_THREAD_CPUTIME_ID);
            processCpu = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
            clock.start();
            if (download) {
                runScript(window->View(), QLatin1String(ClickScript));
            } else {
                bytes = QFileInfo(file).size();
                plugin->Upload({file}, 0);
            }
        });
    });
    QTimer::singleShot(30000, &app, [&] {
        if (loadMs < 0) {
            outcome = QStringLiteral("the home page did not load in 30 s");
            app.quit();
        }
    });
    app.exec();

    const double seconds = double(elapsed) / 1e9;
    QTextStream(stdout) << "engine=" << Engine << " mode=" << mode << " bytes=" << bytes
                        << " seconds=" << QString::number(seconds, 'f', 3)
                        << " MBps=" << QString::number(seconds > 0 ? double(bytes) / 1048576.0 / seconds : 0.0, 'f', 1)
                        << " peakMB=" << QString::number(peak, 'f', 1) << " loadMs=" << loadMs
                        << " guiCpuMs=" << QString::number(guiCpu, 'f', 1)
                        << " processCpuMs=" << QString::number(processCpu, 'f', 1)
                        << " sha256=" << (digest.isEmpty() ? QByteArray("-") : digest)
                        << " answer=" << (answer.isEmpty() ? QStringLiteral("-") : answer) << " outcome=" << outcome
                        << '\n';
    delete window;
    UploadManager::DestroyInstance();
    DownloadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::SetPreferences(nullptr);
    delete preferences;
    return outcome == done ? 0 : 1;
}
