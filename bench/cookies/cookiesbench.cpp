// The cookie jar's figures with its limits full:
//
//     cookiesbench RUNS COMMUNITY_FOLDER
//
//   store    3,000 cookies set one response at a time (180 on the busiest domain)
//   save     the jar writing them (read, merge and write under the file's lock, and the copy)
//   start    a fresh jar's first cookie access: the file read and the cookies set up
//   lookup   one request's cookies on the busiest domain, and that request's Cookie header
//   flood    a page setting 100,000 cookies one at a time, and what the jar holds after
//   answer   one answer setting 10,000, then 100,000 cookies into the full jar (one call
//            with the parsed cookies), and the ratio of the two: about 10 when storing is
//            linear, about 100 when it is quadratic
//   reply    one real answer of 1,000, then 3,000 Set-Cookie headers from a loopback server,
//            request to finish: Qt's reply reads the whole Set-Cookie list again at each of
//            them before the jar sees any, so this ratio is about 9 (quadratic)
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
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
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

// One answer's cookies as the reply hands them to the jar: host-only, a month to live.
QList<QNetworkCookie> answerOf(int count)
{
    QList<QNetworkCookie> cookies;
    cookies.reserve(count);
    for (int i = 0; i < count; ++i)
        cookies << cookieFor(QString(), i);
    return cookies;
}

const QUrl AnswerUrl(QStringLiteral("http://www.answer.test/"));

// The time of one request whose answer sets `count` cookies, from a server on 127.0.0.1 that
// this process runs; -1 when it failed. *held: what the jar holds after.
double replyMilliseconds(int count, int *held)
{
    QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
    for (int i = 0; i < count; ++i)
        answer += "Set-Cookie: c" + QByteArray::number(i) + '=' + QByteArray(24, 'v') + "; Path=/; Max-Age=86400\r\n";
    answer += "\r\nok";
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return -1;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
            socket->readAll();
            socket->write(answer);
            socket->disconnectFromHost();
        });
    });
    QNetworkAccessManager manager;
    auto *jar = new Jar;
    manager.setCookieJar(jar);
    jar->clear();
    QEventLoop loop;
    double elapsed = 0;
    {
        QElapsedTimer clock;
        clock.start();
        QNetworkReply *reply =
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()))));
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        elapsed = double(clock.nsecsElapsed()) / 1e6;
        if (reply->error() != QNetworkReply::NoError)
            elapsed = -1;
        delete reply;
    }
    *held = jar->allCookies().size();
    jar->clear();
    return elapsed;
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

    const QList<QNetworkCookie> answer10k = answerOf(10000);
    const QList<QNetworkCookie> answer100k = answerOf(100000);
    std::vector<double> answerSmall, answerLarge;
    int afterAnswer = 0;
    for (int run = 0; run < runs; ++run) {
        for (const QList<QNetworkCookie> *answer : {&answer10k, &answer100k}) {
            QDir(community + QStringLiteral("/Cookies")).removeRecursively();
            Jar jar;
            fill(jar);
            (answer == &answer10k ? answerSmall : answerLarge).push_back(milliseconds([&] {
                jar.setCookiesFromUrl(*answer, AnswerUrl);
            }));
            afterAnswer = jar.allCookies().size();
            jar.clear();
        }
    }
    std::vector<double> replySmall, replyLarge;
    int afterReply = 0;
    for (int run = 0; run < runs; ++run) {
        replySmall.push_back(replyMilliseconds(1000, &afterReply));
        replyLarge.push_back(replyMilliseconds(3000, &afterReply));
    }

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
    std::printf("answer   %8.1f ms  one answer setting 10000 cookies into the full jar, %d held after\n",
                median(answerSmall), afterAnswer);
    std::printf("answer   %8.1f ms  one answer setting 100000 cookies into the full jar, %d held after\n",
                median(answerLarge), afterAnswer);
    std::printf("answer   %8.1f x   100000 against 10000 in one answer (10 linear, 100 quadratic)\n",
                median(answerLarge) / median(answerSmall));
    std::printf("reply    %8.1f ms  a loopback answer of 1000 Set-Cookie headers, request to finish\n",
                median(replySmall));
    std::printf("reply    %8.1f ms  a loopback answer of 3000 Set-Cookie headers, %d held after\n", median(replyLarge),
                afterReply);
    std::printf("reply    %8.1f x   3000 against 1000 in one answer (3 linear, 9 quadratic: Qt's reply)\n",
                median(replyLarge) / median(replySmall));
    std::printf("old file %8.1f ms  a start with an earlier version's file of 46000 cookies (%lld bytes), %d kept\n",
                median(oldStart), qint64(oldText.size()), oldLoaded);
    HivoraPlugin::SetPreferences(nullptr);
    delete preferences;
    return 0;
}
