// The cookie jar's figures with its limits full:
//
//     cookiesbench RUNS COMMUNITY_FOLDER
//
//   store    3,000 cookies set one response at a time (180 on the busiest domain)
//   save     the jar writing them (read, merge and write under the file's lock, and the copy)
//   start    a fresh jar's first cookie access: the file read and the cookies set up
//   lookup   one request's cookies on the busiest domain, and that request's Cookie header
//   flood    a page setting 100,000 cookies one at a time, and what the jar holds after
//   old file a start with a file of an earlier version holding 46,000 cookies
//
// Prints one line per figure, medians over RUNS, with the file's size.

#include "network/autosaver.h"
#include "network/constants.h"
#include "network/cookiefile.h"
#include "network/networkcookiejar.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Hivora;

namespace
{

class Jar : public NetworkCookieJar
{
public:
    using NetworkCookieJar::allCookies;
    bool saveNow() { return QMetaObject::invokeMethod(this, "save", Qt::DirectConnection); }
};

QUrl urlOf(const QString &host)
{
    return QUrl(QStringLiteral("http://") + host + QStringLiteral("/"));
}

QString domainOf(int i)
{
    return QStringLiteral("d%1.bench.test").arg(i);
}

// A cookie as a site sets one: a session-sized value, a month to live.
QNetworkCookie cookieFor(const QString &host, int i)
{
    QNetworkCookie cookie("c" + QByteArray::number(i), QByteArray(24, 'v') + QByteArray::number(i));
    cookie.setDomain(host);
    cookie.setPath(QStringLiteral("/"));
    cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
    return cookie;
}

// 180 on the busiest domain, the rest over 47 others: the jar's limits exactly.
void fill(Jar &jar)
{
    int n = 0;
    for (int i = 0; i < NetworkConstants::MaxCookiesPerDomain; ++i, ++n)
        jar.setCookiesFromUrl({cookieFor(domainOf(0), n)}, urlOf(domainOf(0)));
    for (int d = 1; n < NetworkConstants::MaxCookies; ++d)
        for (int i = 0; i < 60 && n < NetworkConstants::MaxCookies; ++i, ++n)
            jar.setCookiesFromUrl({cookieFor(domainOf(d), n)}, urlOf(domainOf(d)));
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double milliseconds(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: cookiesbench RUNS COMMUNITY_FOLDER\n");
        return 1;
    }
    const int runs = std::max(1, QByteArray(argv[1]).toInt());
    const QString community = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(community);
    auto *preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(preferences);
    preferences->SetCommunityFolder(community);
    const QString file = community + QStringLiteral("/Cookies/cookies.ini");

    std::vector<double> store, save, start, lookup, flood;
    int held = 0;
    int loaded = 0;
    int headerBytes = 0;
    int afterFlood = 0;
    for (int run = 0; run < runs; ++run) {
        QDir(community + QStringLiteral("/Cookies")).removeRecursively();
        {
            Jar jar;
            store.push_back(milliseconds([&] { fill(jar); }));
            held = jar.allCookies().size();
            save.push_back(milliseconds([&] { jar.saveNow(); }));
            jar.saver()->flushPendingSave();
        }
        {
            Jar jar;
            start.push_back(milliseconds([&] { jar.cookiesForUrl(urlOf(domainOf(0))); }));
            loaded = jar.allCookies().size();
            const int calls = 1000;
            QList<QNetworkCookie> sent;
            lookup.push_back(milliseconds([&] {
                                 for (int i = 0; i < calls; ++i)
                                     sent = jar.cookiesForUrl(urlOf(domainOf(0)));
                             }) /
                             calls);
            QByteArrayList pairs;
            for (const QNetworkCookie &cookie : qAsConst(sent))
                pairs << cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
            headerBytes = int(qstrlen("Cookie: ")) + pairs.join("; ").size();
            flood.push_back(milliseconds([&] {
                for (int i = 0; i < 100000; ++i) {
                    const QString host =
                        i % 4 == 0 ? QStringLiteral("www.flood.test") : QStringLiteral("s%1.flood.test").arg(i % 1000);
                    jar.setCookiesFromUrl({cookieFor(host, i)}, urlOf(host));
                }
            }));
            afterFlood = jar.allCookies().size();
            jar.clear();
        }
    }
    QDir(community + QStringLiteral("/Cookies")).removeRecursively();
    {
        Jar jar;
        fill(jar);
        jar.saveNow();
        jar.saver()->flushPendingSave();
    }
    const qint64 fileSize = QFileInfo(file).size();

    // An earlier version kept every cookie a page set; its file of 46,000.
    CookieFileContents old;
    for (int i = 0; i < 46000; ++i)
        old.cookies << cookieFor(QStringLiteral("www.flood.test"), i).toRawForm();
    const QByteArray oldText = CookieFile::Serialize(old);
    std::vector<double> oldStart;
    int oldLoaded = 0;
    for (int run = 0; run < runs; ++run) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(oldText) != oldText.size())
            return 1;
        out.close();
        Jar jar;
        oldStart.push_back(milliseconds([&] { jar.cookiesForUrl(urlOf(QStringLiteral("www.flood.test"))); }));
        oldLoaded = jar.allCookies().size();
    }

    std::printf("store    %8.1f ms  %d cookies set one at a time, %d held\n", median(store),
                NetworkConstants::MaxCookies, held);
    std::printf("save     %8.1f ms  %d cookies, cookies.ini of %lld bytes (and its copy)\n", median(save), held,
                fileSize);
    std::printf("start    %8.1f ms  a fresh jar's first access, %d cookies loaded\n", median(start), loaded);
    std::printf("lookup   %8.3f ms  one request's cookies on the busiest domain: Cookie header of %d bytes\n",
                median(lookup), headerBytes);
    std::printf("flood    %8.1f ms  100000 cookies set one at a time, %d held after\n", median(flood), afterFlood);
    std::printf("old file %8.1f ms  a start with an earlier version's file of 46000 cookies (%lld bytes), %d kept\n",
                median(oldStart), qint64(oldText.size()), oldLoaded);
    HivoraPlugin::SetPreferences(nullptr);
    delete preferences;
    return 0;
}
