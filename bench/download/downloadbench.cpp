// Downloads one file from a loopback site through the download manager and reports how long
// the transfer took and the peak resident memory of the process:
//
//     downloadbench page|reply PORT PATH COMMUNITY_FOLDER
//
//   page   a real community window page: a link to PATH on http://127.0.0.1:PORT/index.html is
//          clicked; the engine hands the reply to the web page, which hands it to the manager
//   reply  the hand-over without the engine: a reply of the shared network access manager is
//          given to DownloadManager::UnsupportedContent once its headers are in, as the page does
//
// The clock runs from the click (or the request) to "Download completed." in the status line.
// Prints one line: mode, bytes, seconds, MB/s, peak resident MB at completion, resident MB
// before the transfer.

#include "browser/webview.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "transfer/downloadmanager.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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

// Linux only: this driver runs on the benchmark machine, never in the product.
double residentMegabytes(const char *field)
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

int fail(const char *message)
{
    std::fprintf(stderr, "downloadbench: %s\n", message);
    return 1;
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

    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Hivora/CommunityHost"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("Hivora/CommunityScheme"), QStringLiteral("http"));
        settings.setValue(QStringLiteral("Hivora/CommunityPort"), port);
    }
    auto *preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(preferences);
    preferences->SetCommunityFolder(folder);

    const QString saved =
        HivoraPlugin::Instance()->Directory(DirectoryKind::Temp) + QLatin1Char('/') + QFileInfo(path).fileName();
    const QUrl site(QStringLiteral("http://127.0.0.1:%1").arg(port));
    QElapsedTimer clock;
    qint64 elapsed = -1;
    qint64 bytes = -1;
    double peak = -1;
    QString failure;

    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, [&](int type, const QString &text) {
        if (elapsed >= 0)
            return;
        if (text == QLatin1String("Download completed.")) {
            elapsed = clock.elapsed();
            peak = residentMegabytes("VmHWM:");
            bytes = QFileInfo(saved).size(); // closed, not yet installed
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        } else if (type == 2) {
            failure = text;
            elapsed = 0;
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    });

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
        before = residentMegabytes("VmRSS:");
        clock.start();
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
    } else if (mode == QLatin1String("reply")) {
        before = residentMegabytes("VmRSS:");
        clock.start();
        QNetworkReply *reply = NetworkAccessManager::Instance()->get(QNetworkRequest(site.resolved(QUrl(path))));
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply]() {
            reply->disconnect(reply);
            DownloadManager::Instance()->UnsupportedContent(reply);
        });
    } else {
        return fail("mode is page or reply");
    }

    app.exec();
    if (!failure.isEmpty())
        return fail(qPrintable(failure));
    const double seconds = double(elapsed) / 1000.0;
    std::printf("%s bytes=%lld seconds=%.3f MBps=%.1f peakMB=%.1f startMB=%.1f\n", qPrintable(mode),
                static_cast<long long>(bytes), seconds, seconds > 0 ? double(bytes) / 1048576.0 / seconds : 0.0, peak,
                before);
    delete view;
    DownloadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    return 0;
}
