// The splash picture end to end: the host's first start fetches it from the local site and
// the plug-in frames it with the host's brand images; the second start shows that picture.
// A cached picture whose header declares more than the limits is shown by neither.
#include "common/craftedpictures.h"
#include "common/waitfor.h"
#include "e2eharness.h"
#include "splash/hivorasplashscreen.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using e2e::Harness;
using e2e::HostResult;

namespace
{

QImage readImage(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

// The size a picture's header declares, without decoding it; invalid when there is none.
QSize declaredSize(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.size();
}

// The picture as the site serves it.
QByteArray fetch(const QUrl &url)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(10000);
    QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    delete reply;
    return body;
}

// The same picture framed here with the installation's icons: what the plug-in should have cached.
QImage expectedComposition(const QByteArray &picture)
{
    QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("splashScreen.png"));
    QFile file(copy);
    if (picture.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size())
        return QImage();
    file.close();
    const QString previous = QDir::currentPath();
    // The installation folder: Icons/ beside bin/.
    QDir::setCurrent(Harness::BuildDirectory());
    const bool composed = Hivora::HivoraSplashScreen::ComposeImageFile(copy);
    QDir::setCurrent(previous);
    return composed ? readImage(copy) : QImage();
}

int difference(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

// Puts picture in the splash cache as checked today, so that the host shows it and the plug-in
// fetches nothing; the cached file's path, or empty when it could not be written.
QString cacheCheckedToday(const Harness &harness, const QByteArray &picture)
{
    const QString folder = harness.WritableDirectory() + QStringLiteral("/KelvaraCommunity/splash/4R8");
    const QString cached = folder + QStringLiteral("/splashScreen.png");
    const QByteArray description =
        "<splashscreen><lastcheck>" +
        QDateTime::currentDateTimeUtc().date().toString(QStringLiteral("MM-dd-yyyy")).toLatin1() +
        "</lastcheck></splashscreen>";
    QFile file(cached);
    QFile xml(folder + QStringLiteral("/splashScreen.xml"));
    const bool written = QDir().mkpath(folder) && file.open(QIODevice::WriteOnly) &&
                         file.write(picture) == picture.size() && xml.open(QIODevice::WriteOnly) &&
                         xml.write(description) == description.size();
    return written ? cached : QString();
}

} // namespace

class tst_E2eSplash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondStartShowsTheFetchedPicture();
    void cachedBombIsNeverDecoded_data();
    void cachedBombIsNeverDecoded();
    void largePictureDecodedAtScreenSize();
};

void tst_E2eSplash::initTestCase()
{
    QVERIFY2(QFile::exists(Harness::HostBinary()), qPrintable(Harness::HostBinary()));
    QVERIFY2(QFile::exists(Harness::PluginPath()), qPrintable(Harness::PluginPath()));
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the local community site is not built");
    QVERIFY(QFile::exists(Harness::BuildDirectory() + QStringLiteral("/Icons/splashTopBorder.png")));
}

void tst_E2eSplash::secondStartShowsTheFetchedPicture()
{
    Harness harness;
    QVERIFY(harness.StartSite());
    const QString cached =
        harness.WritableDirectory() + QStringLiteral("/KelvaraCommunity/splash/4R8/splashScreen.png");
    const QString description =
        harness.WritableDirectory() + QStringLiteral("/KelvaraCommunity/splash/4R8/splashScreen.xml");

    // First start: nothing cached, nothing shown; the plug-in fetches and frames the picture.
    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("30")}));
    WAIT_VERIFY_WITH_TIMEOUT(!readImage(cached).isNull(), 20000);
    // SIGTERM: the host quits as cleanly as from its menu.
    HostResult run = harness.StopHost(30000);
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QVERIFY(run.HostEvents(QStringLiteral("Splash")).isEmpty());
    QCOMPARE(harness.Site().Requests(QStringLiteral("/images/splash/splashScreen.xml")).size(), 1);
    QCOMPARE(harness.Site().Requests(QStringLiteral("/images/splash/splashScreen.png")).size(), 1);
    QFile descriptionFile(description);
    QVERIFY(descriptionFile.open(QIODevice::ReadOnly));
    QCOMPARE(descriptionFile.readAll(),
             QByteArray("<splashscreen><lastcheck>") +
                 QDateTime::currentDateTimeUtc().date().toString(QStringLiteral("MM-dd-yyyy")).toLatin1() +
                 "</lastcheck></splashscreen>");

    const QImage composed = readImage(cached);

    // Second start, within 3 days: the cached picture is shown and the site is not asked again.
    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("4")}));
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("Splash")));
    if (Harness::HasDisplay()) {
        // The host shows its splash only for a moment, so the display is grabbed from here
        // (far quicker than an outside screenshot tool) until the picture is on it, centred.
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QPoint origin((screen->size().width() - composed.width()) / 2,
                            (screen->size().height() - composed.height()) / 2);
        QImage grabbed;
        auto shown = [&]() {
            grabbed = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
            if (grabbed.width() < origin.x() + composed.width() || grabbed.height() < origin.y() + composed.height())
                return false;
            for (int y = 0; y < composed.height(); y += 7)
                for (int x = 0; x < composed.width(); x += 7)
                    if (difference(grabbed.pixel(origin + QPoint(x, y)), composed.pixel(x, y)) > 12)
                        return false;
            return true;
        };
        WAIT_VERIFY_WITH_TIMEOUT(shown(), 10000);
        const QString keep = qEnvironmentVariable("HIVORA_E2E_SCREENSHOT");
        grabbed.save(keep.isEmpty() ? harness.Root() + QStringLiteral("/splash-screen.png") : keep);
    }
    run = harness.WaitForHost(30000);
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    const QList<QJsonObject> splash = run.HostEvents(QStringLiteral("Splash"));
    QCOMPARE(splash.size(), 1);
    QCOMPARE(splash.first().value(QStringLiteral("path")).toString(), cached);
    QCOMPARE(splash.first().value(QStringLiteral("width")).toInt(), composed.width());
    QCOMPARE(splash.first().value(QStringLiteral("height")).toInt(), composed.height());
    QCOMPARE(harness.Site().Requests(QStringLiteral("/images/splash/splashScreen.xml")).size(), 1);
    QCOMPARE(harness.Site().Requests(QStringLiteral("/images/splash/splashScreen.png")).size(), 1);

    // What was cached is the site's picture framed with the installation's icons.
    const QByteArray original = fetch(harness.Site().Url(QStringLiteral("/images/splash/splashScreen.png")));
    const QImage expected = expectedComposition(original);
    QVERIFY(!expected.isNull());
    QCOMPARE(composed.size(), expected.size());
    QVERIFY(composed.height() > QImage::fromData(original).height());
    QVERIFY(composed == expected);
}

void tst_E2eSplash::cachedBombIsNeverDecoded_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<bool>("siteUp");
    // 170 KB that decode into 3.6 GB: the host took seconds and gigabytes over it.
    QTest::newRow("PNG of 30000x30000 that decodes, site up") << CraftedPictures::monoPng(30000, 30000) << true;
    QTest::newRow("PNG declaring 23000x23100, offline") << CraftedPictures::pngHeader(23000, 23100) << false;
}

// The host shows the cached splash before it loads the plug-in, so it judges the picture by
// its header itself; the plug-in's check then deletes it and, with the site up, fetches the
// site's picture in its place.
void tst_E2eSplash::cachedBombIsNeverDecoded()
{
    QFETCH(QByteArray, picture);
    QFETCH(bool, siteUp);

    Harness harness;
    if (siteUp)
        QVERIFY(harness.StartSite());
    // Checked today: only a picture that fails the check is fetched again.
    const QString cached = cacheCheckedToday(harness, picture);
    QVERIFY(!cached.isEmpty());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("5")}));
    // Before, decoding the picture held the start for 40 s and more.
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("MainWindowShown"), 20000));
    qInfo("main window shown %lld ms after the host was started", clock.elapsed());
    // Waited for by the header: reading the bomb here would cost what it cost the host.
    if (siteUp)
        WAIT_VERIFY_WITH_TIMEOUT(declaredSize(cached).isValid() && declaredSize(cached).width() <= 8192, 20000);
    else
        WAIT_VERIFY_WITH_TIMEOUT(!QFile::exists(cached), 20000);
    const HostResult run = harness.WaitForHost(30000);
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    QVERIFY(run.HostEvents(QStringLiteral("Splash")).isEmpty());
    QVERIFY2(run.standardError.contains("is too large to show"), run.standardError.right(2000).constData());
    if (siteUp) {
        QCOMPARE(harness.Site().Requests(QStringLiteral("/images/splash/splashScreen.png")).size(), 1);
        QVERIFY(!readImage(cached).isNull());
    }
}

QTEST_MAIN(tst_E2eSplash)
// A picture inside the limits but larger than the screen costs the host no more than the
// screen's worth of pixels: it is decoded scaled, its shape kept.
void tst_E2eSplash::largePictureDecodedAtScreenSize()
{
    Harness harness;
    QVERIFY(!cacheCheckedToday(harness, CraftedPictures::monoPng(8000, 4000)).isEmpty());

    QVERIFY(harness.StartHost({QStringLiteral("--quit-after"), QStringLiteral("3")}));
    const HostResult run = harness.WaitForHost(30000);
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    const QList<QJsonObject> splash = run.HostEvents(QStringLiteral("Splash"));
    QCOMPARE(splash.size(), 1);
    const int width = splash.first().value(QStringLiteral("width")).toInt();
    const int height = splash.first().value(QStringLiteral("height")).toInt();
    // Every display the tests run on is far smaller than 8000 pixels wide.
    QVERIFY2(width > 0 && width <= 4000, qPrintable(QString::number(width)));
    QCOMPARE(height, width / 2);
}

#include "tst_e2e_splash.moc"
