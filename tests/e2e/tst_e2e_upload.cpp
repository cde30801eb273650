// Uploads end to end: the host's --upload hands files to the community window, which asks
// the local site about the log-in and posts them; the site stores them and the window shows
// the page the site answers.
#include "common/waitfor.h"
#include "e2eharness.h"

#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using e2e::Harness;
using e2e::HostResult;

namespace
{

QByteArray get(const QUrl &url)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(20000);
    QByteArray body = reply->readAll();
    delete reply;
    return body;
}

// Logs in on the site with "remember me" and puts the site's cookies into the plug-in's
// persistent cookie store of the harness's community folder, as an earlier session in the
// community window would have left them.
bool logInForThePlugin(Harness &harness)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(harness.Site().Url(QStringLiteral("/hivora/login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    // The log-in's own answer carries the cookies: Qt 6 would follow its redirect by default.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.post(request, QByteArray("username=uploader&password=pw&remember=1"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(20000))
        return false;
    const QList<QNetworkCookie> cookies =
        reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    delete reply;
    if (cookies.isEmpty())
        return false;

    Hivora::HivoraPreferences preferences;
    preferences.SetCommunityFolder(harness.CommunityFolder());
    Hivora::HivoraPlugin::Instance(); // the environment the services read
    Hivora::HivoraPlugin::SetPreferences(&preferences);
    Hivora::NetworkAccessManager::Instance()->cookieJar()->setCookiesFromUrl(
        cookies, harness.Site().Url(QStringLiteral("/hivora")));
    Hivora::NetworkAccessManager::DestroyInstance(); // saves the jar
    Hivora::HivoraPlugin::SetPreferences(nullptr);
    return QFile::exists(harness.CommunityFolder() + QStringLiteral("/Cookies/cookies.ini"));
}

bool completed(const QJsonObject &entry)
{
    return entry.value(QStringLiteral("call")).toString() == QLatin1String("SetStatus") &&
           entry.value(QStringLiteral("text")).toString() == QLatin1String("Upload completed.");
}

QString writeImage(const QString &path, QRgb colour)
{
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path) ? path : QString();
}

QString writeMesh(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("# a tetrahedron\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n");
    return path;
}

// The addresses of the item pages a section page links to.
QStringList itemPages(const QByteArray &sectionPage, const QString &itemPrefix)
{
    QStringList pages;
    const QRegularExpression link(QStringLiteral("href=\"(%1[^\"?#]+)\"").arg(QRegularExpression::escape(itemPrefix)));
    for (auto it = link.globalMatch(QString::fromUtf8(sectionPage)); it.hasNext();)
        pages.append(it.next().captured(1));
    return pages;
}

QStringList scratchFolders()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("KelvaraUpload-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

class tst_E2eUpload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loggedIn_data();
    void loggedIn();
    void loggedOut();
};

void tst_E2eUpload::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
}

void tst_E2eUpload::loggedIn_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("section");
    QTest::newRow("stamp") << QStringLiteral("stamp") << QStringLiteral("stamps");
    QTest::newRow("mesh") << QStringLiteral("mesh") << QStringLiteral("basem");
}

void tst_E2eUpload::loggedIn()
{
    QFETCH(QString, kind);
    QFETCH(QString, section);

    Harness harness;
    QVERIFY2(harness.StartSite(), qPrintable(harness.Site().LastError()));
    QVERIFY(logInForThePlugin(harness));
    QStringList files{writeImage(harness.Root() + QStringLiteral("/Sunset Preview.png"), qRgb(200, 90, 30))};
    if (kind == QLatin1String("mesh"))
        files << writeMesh(harness.Root() + QStringLiteral("/tetra.obj"));
    const QStringList before = scratchFolders();
    const QString itemPrefix = QStringLiteral("/hivora/%1/").arg(section);
    const QStringList listedBefore =
        itemPages(get(harness.Site().Url(QStringLiteral("/hivora/") + section)), itemPrefix);
    QVERIFY(!listedBefore.isEmpty());

    QVERIFY(harness.StartHost(QStringList{QStringLiteral("--quit-after"), QStringLiteral("120"),
                                          QStringLiteral("--open-community"), QStringLiteral("--upload"), kind}
                              << files));
    const bool done = harness.WaitForLog(completed, 60000);
    if (!done)
        QFAIL(harness.StopHost().Describe().constData());

    // The window goes on to the page the site answered: the new item's page, one the section
    // did not list before. Not told by the order of the site's log: a line is written once its
    // answer has gone out, so the upload's own line may come after the load its answer led to.
    QString itemPage;
    WAIT_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const e2e::SiteRequest &r : harness.Site().Requests()) {
                if (r.method == QLatin1String("GET") && r.status == 200 && r.path.startsWith(itemPrefix) &&
                    !listedBefore.contains(r.path))
                    itemPage = r.path;
            }
            return !itemPage.isEmpty();
        }(),
        30000);
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    // Its line may still be on its way.
    WAIT_COMPARE(harness.Site().Requests(QStringLiteral("/ajax/_kvlupx")).size(), 1);
    QCOMPARE(harness.Site().Requests(QStringLiteral("/ajax/_kvlupx")).first().path,
             QStringLiteral("/ajax/_kvlupx?") + kind);
    QCOMPARE(harness.Site().Requests(QStringLiteral("/ajax/_kvlupx")).first().status, 200);

    // The site lists it, and the mesh archive the plug-in made is gone.
    QVERIFY(get(harness.Site().Url(QStringLiteral("/hivora/") + section)).contains(itemPage.toUtf8()));
    QCOMPARE(scratchFolders(), before);
}

void tst_E2eUpload::loggedOut()
{
    Harness harness;
    QVERIFY2(harness.StartSite(), qPrintable(harness.Site().LastError()));
    const QStringList files{writeImage(harness.Root() + QStringLiteral("/preview.png"), qRgb(20, 90, 200)),
                            writeMesh(harness.Root() + QStringLiteral("/tetra.obj"))};
    const QStringList before = scratchFolders();
    QVERIFY(harness.StartHost(QStringList{QStringLiteral("--quit-after"), QStringLiteral("120"),
                                          QStringLiteral("--open-community"), QStringLiteral("--upload"),
                                          QStringLiteral("mesh")}
                              << files));
    WAIT_VERIFY_WITH_TIMEOUT(!harness.Site().Requests(QStringLiteral("/hivora/checklogin")).isEmpty(), 30000);
    // Stopped before the answer is taken in, the host would quit out of the check's wait: that
    // counts as a failed check, which is not "logged out". The warning box (titled like the
    // window) tells that the answer was read.
    WAIT_VERIFY_WITH_TIMEOUT(Harness::WindowsTitled(QStringLiteral("Kelvara Community")) >= 2, 30000);
    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QVERIFY(harness.Site().Requests(QStringLiteral("/ajax/_kvlupx")).isEmpty());
    QVERIFY(!run.log.isEmpty());
    for (const QJsonObject &entry : run.log) {
        QVERIFY(entry.value(QStringLiteral("call")).toString() != QLatin1String("CreateArchiveFile"));
        QVERIFY(!completed(entry));
    }
    QCOMPARE(scratchFolders(), before);
}

QTEST_MAIN(tst_E2eUpload)
#include "tst_e2e_upload.moc"
