// windowbench RUNS: opens the community window RUNS times on a loopback copy of a home page
// and prints, as medians, the time from the window's creation to the end of the first load
// and to the page's first paint after it (and both for the first window alone), and the memory (PSS) of this process
// and the engine's processes with the window open.

#include "common/testhost.h"
#include "common/testserver.h"

#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "network/networkaccessmanager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Hivora;

namespace
{

// A home page about as heavy as the site's: text, a table, a picture, some styles.
std::string homePage()
{
    std::string page = "<html><head><style>body{font-family:sans-serif} td{padding:4px}</style></head><body>"
                       "<h1>Sculpt, share, repeat.</h1><img src='/picture.svg' width=300 height=200><table>";
    for (int i = 0; i < 200; ++i)
        page += "<tr><td>Stamp " + std::to_string(i) + "</td><td><a href='/hivora/stamps/" + std::to_string(i) +
                "'>download</a></td></tr>";
    return page + "</table></body></html>";
}

// The proportional set size of a process, in KiB (0 when it cannot be read).
qint64 pss(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// This process and every process below it.
qint64 treePss(qint64 pid)
{
    qint64 total = pss(pid);
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile children(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : children.readAll().simplified().split(' ')) {
            if (!child.isEmpty())
                total += treePss(child.toLongLong());
        }
    }
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Notes the first paint of the view (or of the engine's widget inside it) once armed.
class PaintWatch : public QObject
{
public:
    QWidget *view = nullptr;
    bool armed = false;
    qint64 paintedAt = -1;
    QElapsedTimer *clock = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (armed && paintedAt < 0 && event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            if (widget == view || view->isAncestorOf(widget))
                paintedAt = clock->nsecsElapsed();
        }
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    TestServer server;
    const std::string home = homePage();
    server.server().Get(
        "/hivora", [&home](const httplib::Request &, httplib::Response &res) { res.set_content(home, "text/html"); });
    server.server().Get("/picture.svg", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<svg xmlns='http://www.w3.org/2000/svg' width='300' height='200'>"
                        "<rect width='300' height='200' fill='#68a'/></svg>",
                        "image/svg+xml");
    });
    if (!server.start())
        return 1;
    QSettings settings;
    settings.setValue(QStringLiteral("Hivora/CommunityHost"), server.host());
    settings.setValue(QStringLiteral("Hivora/CommunityPort"), server.port());
    settings.setValue(QStringLiteral("Hivora/CommunityScheme"), QStringLiteral("http"));

    std::vector<double> loaded, painted, memory;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        PaintWatch watch;
        watch.clock = &clock;
        app.installEventFilter(&watch);
        clock.start();
        auto *window = new HivoraBrowser(nullptr, QStringLiteral("Kelvara Community"));
        watch.view = window->View();
        window->show();
        qint64 loadedAt = -1;
        QEventLoop loop;
        QObject::connect(window->View(), &WebView::loadFinished, &loop, [&] {
            if (loadedAt < 0) {
                loadedAt = clock.nsecsElapsed();
                watch.armed = true;
            }
        });
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if ((watch.paintedAt >= 0 && clock.elapsed() > 1000) || clock.elapsed() > 30000)
                loop.quit();
        });
        tick.start(10);
        loop.exec();
        app.removeEventFilter(&watch);
        if (loadedAt < 0 || watch.paintedAt < 0) {
            std::fprintf(stderr, "run %d: the window did not load and paint in 30 s\n", run + 1);
            return 1;
        }
        loaded.push_back(double(loadedAt) / 1e6);
        painted.push_back(double(watch.paintedAt) / 1e6);
        memory.push_back(double(treePss(QCoreApplication::applicationPid())) / 1024);
        delete window;
        NetworkAccessManager::DestroyInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The first window of a process also starts the engine.
    std::printf("window created to first load finished: %.1f ms (first window %.1f ms)\n", median(loaded),
                loaded.front());
    std::printf("window created to the page's first paint: %.1f ms (first window %.1f ms)\n", median(painted),
                painted.front());
    std::printf("memory with the window open (PSS, this process and the engine's): %.1f MiB\n", median(memory));
    return 0;
}
