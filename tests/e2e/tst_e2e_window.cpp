// The community window end to end: the host opens it on the local site; while the site is
// silent it shows the connecting page, then the site's home page.
#include "common/screenshots.h"
#include "common/waitfor.h"
#include "e2eharness.h"

#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using e2e::Harness;
using e2e::HostResult;

namespace
{

// How many pixels of the picture are within a small distance of the colour.
int pixelsLike(const QImage &image, QRgb colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAbs(qRed(p) - qRed(colour)) < 16 && qAbs(qGreen(p) - qGreen(colour)) < 16 &&
                qAbs(qBlue(p) - qBlue(colour)) < 16)
                ++count;
        }
    }
    return count;
}

// Takes pictures of the display until one shows enough of the colour.
bool displayShows(const QString &path, QRgb colour, int atLeast)
{
    if (!Harness::Screenshot(path))
        return false;
    return pixelsLike(QImage(path).convertToFormat(QImage::Format_RGB32), colour) >= atLeast;
}

const QRgb ConnectingBlue = qRgb(0x78, 0xd2, 0xfa); // the connecting page's message
const QRgb SiteOrange = qRgb(242, 155, 56);         // the local site's buttons

} // namespace

class tst_E2eWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void placeholderWhileTheSiteIsSilent();
    void hostOpensTheHomePage();
};

void tst_E2eWindow::initTestCase()
{
    QVERIFY2(QFile::exists(Harness::HostBinary()), qPrintable(Harness::HostBinary()));
    QVERIFY2(QFile::exists(Harness::PluginPath()), qPrintable(Harness::PluginPath()));
    if (!Harness::HasDisplay())
        QSKIP("needs a display (the suite runs this under xvfb-run)");
}

void tst_E2eWindow::placeholderWhileTheSiteIsSilent()
{
    // A site that takes the connection and never answers keeps the window connecting.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> held;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held.append(socket);
    });

    Harness harness;
    harness.PointHostAt(QStringLiteral("http"), QStringLiteral("127.0.0.1"), silent.serverPort());
    QVERIFY(
        harness.StartHost({QStringLiteral("--open-community"), QStringLiteral("--quit-after"), QStringLiteral("60")}));
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));
    WAIT_VERIFY_WITH_TIMEOUT(!held.isEmpty(), 15000);

    const QString path = harness.Root() + QStringLiteral("/connecting.png");
    WAIT_VERIFY_WITH_TIMEOUT(displayShows(path, ConnectingBlue, 300), 15000);
    keepScreenshotFile(path, QStringLiteral("e2e-connecting.png"));
    QCOMPARE(pixelsLike(QImage(path).convertToFormat(QImage::Format_RGB32), SiteOrange), 0);

    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    qDeleteAll(held);
}

void tst_E2eWindow::hostOpensTheHomePage()
{
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the local community site is not built");
    Harness harness;
    QVERIFY(harness.StartSite());
    QVERIFY(
        harness.StartHost({QStringLiteral("--open-community"), QStringLiteral("--quit-after"), QStringLiteral("60")}));
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));
    WAIT_VERIFY_WITH_TIMEOUT(!harness.Site().Requests(QStringLiteral("/hivora")).isEmpty(), 15000);
    QCOMPARE(harness.Site().Requests(QStringLiteral("/hivora")).first().status, 200);

    const QString path = harness.Root() + QStringLiteral("/home.png");
    WAIT_VERIFY_WITH_TIMEOUT(displayShows(path, SiteOrange, 2000), 15000);
    keepScreenshotFile(path, QStringLiteral("e2e-home.png"));
    // The connecting page is gone.
    QCOMPARE(pixelsLike(QImage(path).convertToFormat(QImage::Format_RGB32), ConnectingBlue), 0);

    const HostResult run = harness.StopHost();
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    const QList<QJsonObject> created = run.HostEvents(QStringLiteral("CreateWindow"));
    QCOMPARE(created.size(), 1);
    QVERIFY(created.first().value(QStringLiteral("created")).toBool());
}

QTEST_MAIN(tst_E2eWindow)
#include "tst_e2e_window.moc"
