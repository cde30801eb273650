// Persistent cookies end to end: the local site logs the community window in with "remember
// me"; the host quits, the plug-in's jar writes cookies.ini, and a fresh host process on the
// same home is still logged in (its upload goes through), while a log-in without "remember me"
// does not outlive the host. A cookies.ini crafted to crash the settings store's reader does
// not keep the host from starting.
#include "common/craftedcookies.h"
#include "common/waitfor.h"
#include "e2eharness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using e2e::Harness;
using e2e::HostResult;
using e2e::SiteRequest;

namespace
{

const char LoggedInUser[] = "sculptor";

bool completed(const QJsonObject &entry)
{
    return entry.value(QStringLiteral("call")).toString() == QLatin1String("SetStatus") &&
           entry.value(QStringLiteral("text")).toString() == QLatin1String("Upload completed.");
}

// The requests the site logged from the given position on: one host run's share when the site
// serves several.
QList<SiteRequest> requestsSince(Harness &harness, int first, const QString &path)
{
    QList<SiteRequest> matching;
    const QList<SiteRequest> requests = harness.Site().Requests();
    for (int i = first; i < requests.size(); ++i) {
        const QString requestPath = requests.at(i).path;
        if (requestPath == path || requestPath.startsWith(path + QLatin1Char('?')))
            matching.append(requests.at(i));
    }
    return matching;
}

QFileDevice::Permissions ownerOnly(bool executable)
{
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        permissions |= QFileDevice::ExeOwner;
    return permissions;
}

// The permission bits as the file system has them (QFileInfo adds the "user" bits of the
// current process, which mirror the owner's here).
QFileDevice::Permissions modeOf(const QString &path)
{
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                         QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return QFileInfo(path).permissions() & all;
}

} // namespace

class tst_E2eCookies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void logInSurvivesARestart_data();
    void logInSurvivesARestart();
    void hostStartsWithACorruptFile_data();
    void hostStartsWithACorruptFile();
};

void tst_E2eCookies::initTestCase()
{
    QVERIFY2(QFile::exists(Harness::HostBinary()), qPrintable(Harness::HostBinary()));
    QVERIFY2(QFile::exists(Harness::PluginPath()), qPrintable(Harness::PluginPath()));
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
}

void tst_E2eCookies::logInSurvivesARestart_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<bool>("restartSite"); // the site too, on the same root (it keeps remembered log-ins there)

    QTest::newRow("remember me, site restarted") << true << true;
    QTest::newRow("remember me, site kept") << true << false;
    // The site still knows the session: only a session cookie written to disk would log run 2 in.
    QTest::newRow("session only, site kept") << false << false;
}

void tst_E2eCookies::logInSurvivesARestart()
{
    QFETCH(bool, remember);
    QFETCH(bool, restartSite);

    Harness harness;
    const QString login = QStringLiteral("/test/login?user=") + QLatin1String(LoggedInUser) +
                          (remember ? QStringLiteral("&remember=1") : QString()) +
                          QStringLiteral("&next=%2Fhivora%2Fstamps");
    QVERIFY2(harness.StartSite({QStringLiteral("--autoclick"), login}), qPrintable(harness.Site().LastError()));

    // Run 1: the home page clicks the log-in, which sets the cookies and leads on to the stamps.
    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community")}));
    const auto loggedInPageShown = [&] {
        bool loggedIn = false;
        for (const SiteRequest &request : harness.Site().Requests()) {
            if (request.method == QLatin1String("GET") && request.path.startsWith(QLatin1String("/test/login?")))
                loggedIn = request.status == 303;
            else if (loggedIn && request.path == QLatin1String("/hivora/stamps") && request.status == 200)
                return true;
        }
        return false;
    };
    WAIT_VERIFY_WITH_TIMEOUT(loggedInPageShown() || !harness.IsHostRunning(), 60000);
    if (!loggedInPageShown())
        QFAIL(harness.StopHost().Describe().constData());
    const HostResult first = harness.StopHost();
    QVERIFY2(first.CleanExit(), first.Describe().constData());

    // The jar wrote its file at the end of the session, readable by the user only; the stored
    // form holds each cookie's raw text, so the names are there as written.
    const QString folder = harness.CommunityFolder() + QStringLiteral("/Cookies");
    const QString file = folder + QStringLiteral("/cookies.ini");
    if (remember)
        QVERIFY2(QFile::exists(file), qPrintable(file));
    if (QFile::exists(file)) {
        QCOMPARE(modeOf(folder), ownerOnly(true));
        QCOMPARE(modeOf(file), ownerOnly(false));
        QFile stored(file);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray contents = stored.readAll();
        QCOMPARE(contents.contains("kvl_remember="), remember);
        QVERIFY2(!contents.contains("kvl_session"), contents.constData());
    }

    // Run 2: a fresh host on the same home uploads a stamp; the plug-in asks the site about the
    // log-in with the jar's cookies and posts only when the site says yes.
    int firstRequest = 0;
    if (restartSite) {
        harness.Site().Stop();
        QVERIFY2(harness.StartSite(), qPrintable(harness.Site().LastError()));
    } else {
        firstRequest = harness.Site().Requests().size();
    }
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(qRgb(180, 120, 60));
    const QString picture = harness.Root() + QStringLiteral("/stamp.png");
    QVERIFY(image.save(picture));

    QVERIFY(
        harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("120"), QStringLiteral("--open-community"),
                           QStringLiteral("--upload"), QStringLiteral("stamp"), picture}));
    if (remember) {
        if (!harness.WaitForLog(completed, 60000))
            QFAIL(harness.StopHost().Describe().constData());
        const HostResult second = harness.StopHost();
        QVERIFY2(second.CleanExit(), second.Describe().constData());
        // The site prints a request's line once it has answered: it may still be on its way.
        WAIT_COMPARE_WITH_TIMEOUT(requestsSince(harness, firstRequest, QStringLiteral("/ajax/_kvlupx")).size(), 1,
                                  10000);
        const QList<SiteRequest> posts = requestsSince(harness, firstRequest, QStringLiteral("/ajax/_kvlupx"));
        QCOMPARE(posts.first().method, QStringLiteral("POST"));
        QCOMPARE(posts.first().path, QStringLiteral("/ajax/_kvlupx?stamp"));
        QCOMPARE(posts.first().status, 200);
        return;
    }

    // Logged out: the check is made, and the plug-in says so instead of posting.
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));
    WAIT_VERIFY_WITH_TIMEOUT(!requestsSince(harness, firstRequest, QStringLiteral("/hivora/checklogin")).isEmpty() ||
                                 !harness.IsHostRunning(),
                             30000);
    if (Harness::HasDisplay()) {
        // The warning box carries the window's title: two windows of that title from then on.
        const QString title = QStringLiteral("Kelvara Community");
        WAIT_VERIFY_WITH_TIMEOUT(Harness::WindowsTitled(title) >= 2 || !harness.IsHostRunning(), 30000);
    }
    const HostResult second = harness.StopHost();
    QVERIFY2(second.CleanExit(), second.Describe().constData());
    QCOMPARE(requestsSince(harness, firstRequest, QStringLiteral("/hivora/checklogin")).size(), 1);
    QVERIFY(requestsSince(harness, firstRequest, QStringLiteral("/ajax/_kvlupx")).isEmpty());
    for (const QJsonObject &entry : second.log)
        QVERIFY(!completed(entry));
}

void tst_E2eCookies::hostStartsWithACorruptFile_data()
{
    QTest::addColumn<QByteArray>("text");
    const QStringList blocked{QStringLiteral("blocked.test")};
    // Before, the first aborted the host on std::bad_alloc and the second crashed it in QtGui,
    // at every start and before the main window: the splash check reads the jar.
    QTest::newRow("string list of 2^31-1 strings") << CraftedCookies::HugeStringList(blocked);
    QTest::newRow("GUI type: polygon of 2^31-1 points") << CraftedCookies::HugePolygon(blocked);
}

void tst_E2eCookies::hostStartsWithACorruptFile()
{
    QFETCH(QByteArray, text);
    QVERIFY(!text.isEmpty());
    Harness harness;
    const QString folder = harness.CommunityFolder() + QStringLiteral("/Cookies");
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/cookies.ini");
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(text), qint64(text.size()));
    }

    const HostResult run = harness.RunHost({QStringLiteral("--quit-after"), QStringLiteral("3")});
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QCOMPARE(run.HostEvents(QStringLiteral("MainWindowShown")).size(), 1);
    // The file was read (set aside), and the exception list written back.
    QFile damaged(file + QStringLiteral(".damaged"));
    QVERIFY(damaged.open(QIODevice::ReadOnly));
    QCOMPARE(damaged.readAll(), text);
    QFile rewritten(file);
    QVERIFY(rewritten.open(QIODevice::ReadOnly));
    QVERIFY(rewritten.readAll().contains("block=blocked.test"));
    QCOMPARE(modeOf(file), ownerOnly(false));
}

QTEST_MAIN(tst_E2eCookies)
#include "tst_e2e_cookies.moc"
