#include "common/waitfor.h"
#include "downloadfixture.h"

#include "core/environment.h"
#include "core/filenames.h"
#include "network/threadedreply.h"

#include <QDialog>
#include <QLoggingCategory>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWindow>

#include <array>
#include <atomic>

using Hivora::DownloadManager;
using Hivora::NetworkAccessManager;

namespace
{

// The environment of the plug-in object with windows of the test standing in for the host's
// window and the community window (a dialog over the host's, as the real one is).
class StandInWindows : public Hivora::Environment
{
public:
    // Remembers the current environment before taking its place: Directory() and Proxy() still
    // forward to it, and the destructor puts it back.
    StandInWindows() : m_plugin(Environment::Current())
    {
        // Shown so that it has a native window; verifyOver() compares window handles, not just
        // widgets.
        host->show();
        SetCurrent(this);
    }
    ~StandInWindows() override
    {
        // Put back before the window is deleted, so that whoever asks for a dialog parent
        // meanwhile does not ask an object half taken down.
        SetCurrent(m_plugin);
        // A test may have deleted the host's window already; the QPointer is then null and the
        // delete does nothing. Otherwise an open community window goes with it, as its child.
        delete host.data();
    }
    // A copy would delete the same window and restore the environment a second time.
    StandInWindows(const StandInWindows &) = delete;
    StandInWindows &operator=(const StandInWindows &) = delete;

    // As the plug-in object does: the window is there before the services hear of it.
    // Unannounced, they do not hear of it.
    QDialog *openCommunity(bool announced = true)
    {
        // A child of the host's window, so that deleting the host's window takes this one along,
        // which windowGoesMidTransfer() uses.
        community = new QDialog(host);
        community->show();
        if (announced)
            DownloadManager::Instance()->DialogParentChanged();
        return community;
    }
    // As the plug-in object does when the window goes: closed, forgotten, the services
    // told while it still stands, then deleted. Unannounced, it is only deleted.
    void closeCommunity(bool announced = true)
    {
        // Kept in a local pointer, because `community` has to be null before the services are
        // told: DialogParent() then already answers with the host's window. An announced close
        // needs a window that is open.
        QDialog *window = community;
        if (announced) {
            window->hide();
            community = nullptr;
            DownloadManager::Instance()->DialogParentChanged();
        }
        // Unannounced, `community` still points here until the delete, which clears the QPointer
        // by itself.
        delete window;
    }

    QString Directory(Hivora::DirectoryKind kind) override { return m_plugin->Directory(kind); }
    Hivora::ProxySettings Proxy() const override { return m_plugin->Proxy(); }
    // The community window first, then the host's, then null once both are gone.
    QWidget *DialogParent() const override { return community ? community.data() : host.data(); }
    QWidget *HostWindow() const override { return host.data(); }

    // A QPointer, since a test may delete the window itself and the accessors must then return
    // null.
    QPointer<QWidget> host = new QWidget;
    QPointer<QDialog> community;

private:
    // Not owned; it is only borrowed until the destructor hands it back.
    Environment *m_plugin;
};

// A dialog window over `window` (null: a window of its own), shown or not.
void verifyOver(QWidget *dialog, QWidget *window, bool shown)
{
    // A failed check returns from this function alone, so callers look at
    // QTest::currentTestFailed() afterwards.
    QCOMPARE(dialog->parentWidget(), window);
    QVERIFY(dialog->isWindow());
    // Giving a widget a new parent without passing its flags turns it into an embedded child.
    // These two checks catch a dialog that was moved that way.
    QCOMPARE(dialog->windowType(), Qt::Dialog);
    QCOMPARE(dialog->isVisible(), shown);
    // A dialog that was never shown may have no native window yet, so the transient parent is
    // compared only for a shown one.
    if (shown) {
        QVERIFY(dialog->windowHandle());
        QCOMPARE(dialog->windowHandle()->transientParent(), window ? window->windowHandle() : nullptr);
    }
}

// The file's size once it has reached `size`, or after 10 s, this thread never returning to
// its event loop meanwhile, as a host busy on its GUI thread would not.
qint64 sizeWithGuiThreadHeld(const QString &path, qint64 size)
{
    QElapsedTimer held;
    held.start();
    while (QFileInfo(path).size() < size && held.elapsed() < 10000)
        QThread::usleep(1000);
    return QFileInfo(path).size();
}

} // namespace

// The transfer itself: save names and the overwrite question, the entry points' rules,
// failures, cancel, the queue of transfers, the progress dialog and the windows it goes over.
class tst_DownloadManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void safeFileName_data();
    void safeFileName();
    void overwriteDeclined_data();
    void overwriteDeclined();
    void overwriteAccepted();
    void replyEndsDuringQuestion_data();
    void replyEndsDuringQuestion();
    void managerGoneDuringQuestion();
    void contentLengthZeroIsIgnored();
    void emptyBodyWithoutLength();
    void communityFolderNotThereYet();
    void saveFileCannotBeOpened();
    void cachedReplyIsFetchedAgain();
    void redirectIsFollowed();
    void redirectFromHttps_data();
    void redirectFromHttps();
    void failures_data();
    void failures();
    void cancelMidTransfer();
    void shutdownMidTransfer();
    void queuedTransfersRunInOrder();
    void progressDialog();
    void progressBeyondIntRange();
    void idleDialogStaysHidden();
    void progressDialogFollowsCommunityWindow_data();
    void progressDialogFollowsCommunityWindow();
    void windowGoesMidTransfer_data();
    void windowGoesMidTransfer();
    void overwriteQuestionOverDialogParent_data();
    void overwriteQuestionOverDialogParent();
    void waitingTransfersAreCounted();
    void ownRequestsReadWhileTheGuiThreadIsHeld();
    void pageLoadHandedOverIsReadOffTheGuiThread();

private:
    // A reply of the shared manager whose headers have arrived, as the web page hands it over.
    QNetworkReply *replyWithHeaders(const QUrl &url, const QByteArray &probeHeader = QByteArray(),
                                    bool preferCache = false);
    QByteArray stampArchive(const QByteArray &content) const;
    // Starts a 1 MiB download that the server holds back after 256 KiB, and waits until at
    // least 128 KiB of it are in its partial file in Temp.
    void startHeldDownload(const QString &name);

    DownloadFixture m_fixture;
    // Used as the content of most small archives here; the tests compare the installed file with
    // it to see that the right bytes arrived.
    QByteArray m_brush = QByteArray("\x89PNG brush ") + QByteArray(3000, 'b');
};

void tst_DownloadManager::initTestCase()
{
    initTestHost();
    // The transfer diagnostics these tests expect are quiet unless asked for.
    QLoggingCategory::setFilterRules(QStringLiteral("hivora.transfer.debug=true"));
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_fixture.start());
}

void tst_DownloadManager::init()
{
    m_fixture.reset();
}

void tst_DownloadManager::cleanup()
{
    m_fixture.release();
}

QNetworkReply *tst_DownloadManager::replyWithHeaders(const QUrl &url, const QByteArray &probeHeader, bool preferCache)
{
    QNetworkRequest request(url);
    // Marks the request as the page's own. cachedReplyIsFetchedAgain() looks for the header on the
    // server to tell whether the manager repeated it.
    if (!probeHeader.isEmpty())
        request.setRawHeader("X-Probe", probeHeader);
    if (preferCache)
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    QNetworkReply *reply = NetworkAccessManager::Instance()->get(request);
    // As the shared manager bounds the web engine's replies from their start.
    reply->setReadBufferSize(qint64{1024} * 1024);
    // The signal does not come again for a reply that already has its headers, such as a finished
    // one or one from the cache. The check below keeps such a reply from waiting for nothing.
    QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
    if (!reply->isFinished() && !reply->header(QNetworkRequest::ContentTypeHeader).isValid())
        headers.wait();
    return reply;
}

QByteArray tst_DownloadManager::stampArchive(const QByteArray &content) const
{
    return makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", content}});
}

// The save name and the installed names are made safe by this one function.
void tst_DownloadManager::safeFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");

    QTest::newRow("plain") << "brush.zip"
                           << "brush.zip";
    QTest::newRow("accents and other scripts stay")
        << QStringLiteral("Pinsel-Straße été Ελληνικά Кириллица 日本語.png")
        << QStringLiteral("Pinsel-Straße été Ελληνικά Кириллица 日本語.png");
    // Nine refused characters become nine underscores: each is replaced by itself and the length
    // stays the same.
    QTest::newRow("each character Windows refuses") << "a<b>c:d\"e/f\\g|h?i*j.zip"
                                                    << "a_b_c_d_e_f_g_h_i_j.zip";
    QTest::newRow("an alternate data stream") << "a:b.zip"
                                              << "a_b.zip";
    // The tab and the line feed give one underscore each, and the three characters 0x01, 0x7f and
    // 0x85 give the three before the suffix.
    QTest::newRow("control characters, C1 too")
        << QStringLiteral("a\tb\nc") + QChar(0x1) + QChar(0x7f) + QChar(0x85) + QStringLiteral(".png")
        << "a_b_c___.png";
    // Built from a QChar, as a C string literal would end at the NUL.
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b.png") << "a_b.png";
    QTest::newRow("trailing dots") << "brush.zip.."
                                   << "brush.zip";
    // Dots and spaces at the end are cut as one run; cutting first one kind and then the other
    // would leave some behind.
    QTest::newRow("trailing dots and spaces mixed") << "brush.zip . ."
                                                    << "brush.zip";
    QTest::newRow("leading and inner dots and spaces stay") << " .a..b c.zip"
                                                            << " .a..b c.zip";
    // Cutting the end would leave nothing at all, so the dots become underscores instead.
    QTest::newRow("only dots") << "..."
                               << "___";
    QTest::newRow("only dots and spaces") << ". ."
                                          << "___";
    // Refused characters are replaced before the end is cut: "?." becomes "_." and then "_", so
    // this is not a name made only of dots.
    QTest::newRow("a refused character counts as something left") << "?."
                                                                  << "_";
    QTest::newRow("device") << "CON"
                            << "_CON";
    // The part before the first dot decides, in any case of letters; the name itself keeps its
    // spelling behind the added underscore.
    QTest::newRow("device in lower case, with a suffix") << "con.zip"
                                                         << "_con.zip";
    QTest::newRow("device with two suffixes") << "Com1.tar.gz"
                                              << "_Com1.tar.gz";
    for (const char *device : {"PRN", "aux.png", "Nul.obj", "com9.png", "LPT1.jpg", "lpt9"})
        QTest::newRow(device) << device << QLatin1Char('_') + QLatin1String(device);
    QTest::newRow("device with a superscript digit")
        << QStringLiteral("COM\u00b9.zip") << QStringLiteral("_COM\u00b9.zip");
    // Spaces before the first dot do not hide the device name, yet they stay in the result, since
    // they are not at the end of the whole name.
    QTest::newRow("device before spaces and a suffix") << "aux  .txt"
                                                       << "_aux  .txt";
    // The device check comes after the cut: "nul." is first shortened to "nul" and then prefixed.
    QTest::newRow("device once trailing dots go") << "nul."
                                                  << "_nul";
    // Near misses that have to stay unchanged: the digit 0, two digits, no digit, and longer words
    // that merely contain a device name.
    for (const char *name : {"COM0.zip", "COM10.zip", "LPT.zip", "console.zip", "xcon.zip", "con_1.zip"})
        QTest::newRow(name) << name << name;
    // Replacement comes first here as well: "con:x" is "con_x" by the time device names are looked
    // for, and that is none.
    QTest::newRow("not a device once ':' is replaced") << "con:x.zip"
                                                       << "con_x.zip";
    // An empty name stays empty; the download path puts "unnamed_download" in its place, as the
    // rows of overwriteDeclined() show.
    QTest::newRow("empty") << ""
                           << "";
}

void tst_DownloadManager::safeFileName()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(Hivora::SafeFileName(name), safe);
    // Safe names stay as they are.
    QCOMPARE(Hivora::SafeFileName(safe), safe);
}

// The archive is served as Brush.Set.zip alone. The other rows are about the save name worked out
// from the URL, which the question shows, and expect the same cancel.
void tst_DownloadManager::overwriteDeclined_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("saveName");
    QTest::addColumn<bool>("escape");
    QTest::newRow("two dots, Cancel") << "/files/Brush.Set.zip"
                                      << "Brush.Set.zip" << false;
    QTest::newRow("two dots, Escape") << "/files/Brush.Set.zip"
                                      << "Brush.Set.zip" << true;
    QTest::newRow("no file name") << "/files/folder/"
                                  << "unnamed_download" << false;
    // The last dot separates the suffix, so "...zip" has the base name ".." and the suffix "zip".
    // The base name is replaced and the suffix kept.
    QTest::newRow("base name ..") << "/files/...zip"
                                  << "unnamed_download.zip" << false;
    // The save name is the same whatever the system.
    QTest::newRow("characters Windows refuses") << "/files/st%3Ca%3Emp%3A1%7C%22x%22%3F%2A.zip"
                                                << "st_a_mp_1__x___.zip" << false;
    // %5C is decoded to a backslash before the name is made safe, so it cannot act as a folder
    // separator.
    QTest::newRow("backslash") << "/files/a%5Cb.zip"
                               << "a_b.zip" << false;
    QTest::newRow("device name with two suffixes") << "/files/Com1.tar.gz"
                                                   << "_Com1.tar.gz" << false;
    // Decoded, this is "nul .zip". The space goes, although SafeFileName() keeps it in "aux
    // .txt": this fits a base name that is made safe apart from its suffix.
    QTest::newRow("device name as the base name") << "/files/nul%20.zip"
                                                  << "_nul.zip" << false;
    QTest::newRow("trailing dot and space") << "/files/brush.zip.%20"
                                            << "brush.zip" << false;
    // Without a suffix no dot is added either.
    QTest::newRow("no suffix") << "/files/brush"
                               << "brush" << false;
}

void tst_DownloadManager::overwriteDeclined()
{
    QFETCH(QString, path);
    QFETCH(QString, saveName);
    QFETCH(bool, escape);

    // A file at the very path the download would be saved to is what brings up the question. A
    // wrong save name would find no file there, and the box would never open.
    const QString existing = m_fixture.temp() + QLatin1Char('/') + saveName;
    QVERIFY(QDir().mkpath(m_fixture.temp()));
    QFile old(existing);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    // Expected only for the rows that fall back to the substitute name, because QTest fails a test
    // whose expected message does not come.
    if (saveName.startsWith(QLatin1String("unnamed_download")))
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral(
                                             "^DownloadManager:: downloading unknown file: QUrl\\(.*\\)$")));

    Served file;
    file.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("Brush.Set.zip"), file);
    HostSpies host;
    bool asked = false;
    // Queued before the download starts, so that it runs inside the event loop of the modal box. A
    // failed check in here leaves the lambda only; `asked` tells the test that the box was really
    // found.
    QTimer::singleShot(0, [&]() {
        WAIT_VERIFY(QApplication::activeModalWidget());
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        asked = true;
        QCOMPARE(box->windowTitle(), QStringLiteral("Kelvara Community"));
        QCOMPARE(
            box->text(),
            QStringLiteral("There already exists a file called %1 in the current directory. Overwrite?").arg(existing));
        // Pressing Enter without reading must not overwrite anything.
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
        if (escape)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->button(QMessageBox::Cancel)->click();
    });
    DownloadManager::Instance()->Download(m_fixture.server().url(path));
    // First the box has to have been seen and then to be gone. Waiting just for its absence would
    // succeed before it had opened.
    WAIT_VERIFY(asked);
    WAIT_VERIFY(!QApplication::activeModalWidget());
    QCoreApplication::processEvents();
    QCOMPARE(readFile(existing), QByteArray("old"));
    // Declining is the user's choice, and the status line says where the download went.
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
    QCOMPARE(host.status.first().at(0).toInt(), 0);
    QVERIFY(host.tray.isEmpty());
}

void tst_DownloadManager::overwriteAccepted()
{
    QVERIFY(QDir().mkpath(m_fixture.temp()));
    // Neither a zip nor the same bytes as the new body: if the old file were kept or merely
    // appended to, the installation could not succeed.
    QFile old(m_fixture.temp() + QStringLiteral("/stamp.zip"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older download");
    old.close();

    Served file;
    file.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("stamp.zip"), file);
    HostSpies host;
    // Set up before the download, since the question may block the code that asks it.
    answerNextBox(QMessageBox::Ok);
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("stamp.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
}

void tst_DownloadManager::replyEndsDuringQuestion_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("finishes") << false;
    QTest::newRow("fails") << true;
}

void tst_DownloadManager::replyEndsDuringQuestion()
{
    QFETCH(bool, fails);
    // The question runs a nested event loop while the reply goes on unconnected; it ends
    // before the user answers, and its finished() goes by unseen.
    QVERIFY(QDir().mkpath(m_fixture.temp()));
    // An empty file is enough to bring up the question.
    QFile old(m_fixture.temp() + QStringLiteral("/quick.zip"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    Served file;
    file.body = stampArchive(m_brush);
    // The server drops the connection half way through the body, so the reply ends with an error
    // while the box is open.
    if (fails) {
        file.mode = Served::Dropped;
        file.gateAt = file.body.size() / 2;
    }
    m_fixture.serve(QStringLiteral("quick.zip"), file);

    QNetworkReply *reply = replyWithHeaders(m_fixture.url(QStringLiteral("quick.zip")));
    HostSpies host;
    // The callback runs with the box open and holds back the OK until the reply has finished. The
    // manager therefore connects to a reply whose signals have all gone by, and has to look at its
    // state instead.
    answerNextBox(QMessageBox::Ok,
                  [reply](QMessageBox *) { QVERIFY(waitFor([reply] { return reply->isFinished(); })); });
    // Without this a dropped connection would be asked for again, and the test would see the
    // outcome of a retry.
    DownloadManager::Instance()->SetRetryDelays({});
    DownloadManager::Instance()->UnsupportedContent(reply);
    WAIT_VERIFY(host.ended());
    if (fails) {
        // One message for one failure, not one for the missed signal and another for the state
        // found later.
        QCOMPARE(host.texts().size(), 1);
        QVERIFY(host.texts().at(0).startsWith(QLatin1String("Network Error: ")));
        QVERIFY(host.tray.isEmpty());
    } else {
        QCOMPARE(host.texts(), QStringList{"Download completed."});
        QCOMPARE(host.tray.size(), 1);
        QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
    }
}

void tst_DownloadManager::managerGoneDuringQuestion()
{
    // The browser window, and the manager with it, can go while the question is open.
    QVERIFY(QDir().mkpath(m_fixture.temp()));
    QFile old(m_fixture.temp() + QStringLiteral("/stamp.zip"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    Served file;
    file.body = stampArchive(m_brush);
    // Held after 100 bytes, so that the reply is certainly still running when the manager goes.
    file.mode = Served::Gated;
    file.gateAt = 100;
    m_fixture.serve(QStringLiteral("stamp.zip"), file);

    // A QPointer, as the reply may be deleted along with the manager. Deleted or aborted are both
    // accepted below; still running is not.
    QPointer<QNetworkReply> reply = replyWithHeaders(m_fixture.url(QStringLiteral("stamp.zip")));
    HostSpies host;
    // The manager is destroyed first and the OK is given afterwards, so the code after the
    // question returns to an object that no longer exists.
    answerNextBox(QMessageBox::Ok, [](QMessageBox *) { DownloadManager::DestroyInstance(); });
    DownloadManager::Instance()->UnsupportedContent(reply);
    WAIT_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(!reply || reply->error() == QNetworkReply::OperationCanceledError);
    // The OK comes too late to count: the old file must not have been emptied or replaced.
    QCOMPARE(readFile(old.fileName()), QByteArray("old"));
    // No "Download canceled." here, unlike in shutdownMidTransfer(), as this transfer had not
    // begun.
    QCOMPARE(host.texts(), QStringList());
}

void tst_DownloadManager::contentLengthZeroIsIgnored()
{
    Served file; // an empty body, sent with Content-Length: 0
    m_fixture.serve(QStringLiteral("nothing.zip"), file);
    QPointer<QNetworkReply> reply = replyWithHeaders(m_fixture.url(QStringLiteral("nothing.zip")));
    WAIT_VERIFY(reply->isFinished());
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toInt(), 0);

    HostSpies host;
    // A declared length of zero is left alone altogether: the reply is neither deleted nor
    // aborted, and there is no file, no message and no dialog.
    DownloadManager::Instance()->UnsupportedContent(reply);
    QCoreApplication::processEvents();
    QVERIFY(reply);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(!QFileInfo::exists(m_fixture.temp() + QStringLiteral("/nothing.zip")));
    QCOMPARE(host.texts(), QStringList());
    QVERIFY(!findProgressDialog()->isVisible());
}

void tst_DownloadManager::emptyBodyWithoutLength()
{
    Served file;
    // Chunked, so no length is declared and the manager cannot tell beforehand that nothing will
    // come. The transfer runs, unlike the one in contentLengthZeroIsIgnored().
    file.mode = Served::Chunked;
    m_fixture.serve(QStringLiteral("empty.zip"), file);
    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("empty.zip")));
    WAIT_VERIFY(host.ended());
    // The empty file was saved (the completion needs it) and had nothing to install.
    const QStringList texts = host.texts();
    // Two messages in this order: the transfer itself succeeds, and the installation of the empty
    // file then fails.
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.first(), QStringLiteral("Download completed."));
    QVERIFY2(texts.last().startsWith(QStringLiteral("Installation failed: empty.zip (")), qPrintable(texts.last()));
    QVERIFY(host.tray.isEmpty());
}

void tst_DownloadManager::communityFolderNotThereYet()
{
    // A first download before anything has created the community folder.
    QVERIFY(QDir(m_fixture.root()).removeRecursively());
    Served file;
    file.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("first.zip"), file);
    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("first.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);
}

void tst_DownloadManager::saveFileCannotBeOpened()
{
    // A file where the Temp folder should be. The body is larger than the reply's read
    // buffer: the transfer must still run to its end rather than stall on unread data.
    QFile blocker(m_fixture.temp());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Served file;
    // Three times the 1 MiB read buffer that replyWithHeaders() sets. If nobody read the data, the
    // reply would stop at the first MiB and never finish.
    file.body = noise(3 * 1024 * 1024, 9);
    m_fixture.serve(QStringLiteral("big.zip"), file);
    QPointer<QNetworkReply> reply = replyWithHeaders(m_fixture.url(QStringLiteral("big.zip")));
    HostSpies host;
    DownloadManager::Instance()->UnsupportedContent(reply);
    // Waits for the reply and not for the host's message, because the error may be reported well
    // before the body has been drained.
    WAIT_VERIFY(reply->isFinished());
    QCoreApplication::processEvents();
    QVERIFY(!host.texts().isEmpty());
    // How often the error is reported is left open; what matters is that there is at least one
    // message and that none says anything else.
    for (int i = 0; i < host.status.size(); ++i) {
        QVERIFY2(host.texts().at(i).startsWith(QLatin1String("Error opening save file: ")),
                 qPrintable(host.texts().at(i)));
        QCOMPARE(host.status.at(i).at(0).toInt(), 2);
    }
    QVERIFY(!findProgressDialog()->isVisible());
    // The file in the way belongs to someone else and must not be removed to make room for the
    // folder.
    QVERIFY(QFileInfo(m_fixture.temp()).isFile());
}

void tst_DownloadManager::cachedReplyIsFetchedAgain()
{
    QTemporaryDir cacheDir;
    auto *cache = new QNetworkDiskCache;
    cache->setCacheDirectory(cacheDir.path());
    // The network manager takes ownership of the cache.
    NetworkAccessManager::Instance()->setCache(cache);

    Served file;
    file.body = stampArchive(m_brush);
    file.cacheable = true;
    m_fixture.serve(QStringLiteral("cached.zip"), file);
    const QUrl url = m_fixture.url(QStringLiteral("cached.zip"));
    // The first fetch fills the cache. Only its one request may be on the server's record before
    // the real test begins.
    QNetworkReply *first = replyWithHeaders(url);
    WAIT_VERIFY(first->isFinished());
    first->readAll();
    WAIT_COMPARE(m_fixture.server().requests("/files/cached.zip").size(), 1);

    QNetworkReply *cached = replyWithHeaders(url, "from the page", true);
    // Without this the rest would prove nothing, as a reply from the network would pass the later
    // checks for the installed file too.
    QCOMPARE(cached->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool(), true);
    HostSpies host;
    DownloadManager::Instance()->UnsupportedContent(cached);
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);

    // Fetched again from the network, with the URL alone.
    const QList<RecordedRequest> requests = m_fixture.server().requests("/files/cached.zip");
    // One request from the fetch that filled the cache and one from the manager; the cached reply
    // itself made none.
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.at(1).header("X-Probe").isEmpty());
}

void tst_DownloadManager::redirectIsFollowed()
{
    Served file;
    file.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("moved.zip"), file);
    HostSpies host;
    // The request goes to the redirecting route, and the archive has to arrive from where that
    // leads.
    DownloadManager::Instance()->Download(m_fixture.server().url(QStringLiteral("/redirect/moved.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
}

void tst_DownloadManager::redirectFromHttps_data()
{
    // The route is the path on the TLS server; `followed` says whether the archive behind it may
    // be installed.
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("followed");
    QTest::newRow("down to http is refused") << "/to-http.zip" << false;
    QTest::newRow("https to https is followed") << "/to-https.zip" << true;
}

void tst_DownloadManager::redirectFromHttps()
{
    QFETCH(QString, route);
    QFETCH(bool, followed);

    // A throw-away certificate for 127.0.0.1, trusted by this process alone.
    QTemporaryDir tls;
    QVERIFY(tls.isValid());
    const QString certPath = tls.filePath(QStringLiteral("cert.pem"));
    const QString keyPath = tls.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", "-keyout", keyPath, "-out", certPath});
    QVERIFY2(openssl.waitForFinished(30000), "openssl did not finish");
    QVERIFY2(openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0, openssl.readAll().constData());
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certPath);
    QCOMPARE(certificates.size(), 1);
    const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    QSslConfiguration configuration = trusting;
    configuration.setCaCertificates(configuration.caCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    const auto restore = qScopeGuard([trusting] { QSslConfiguration::setDefaultConfiguration(trusting); });

    Served file;
    file.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("plain.zip"), file);
    const std::string plainUrl = m_fixture.url(QStringLiteral("plain.zip")).toString().toStdString();
    const QByteArray archive = file.body;

    TestServer server(certPath, keyPath);
    QVERIFY(server.valid());
    std::atomic<int> secureFetches{0};
    server.server().Get("/to-http.zip", [plainUrl](const httplib::Request &, httplib::Response &response) {
        response.set_redirect(plainUrl);
    });
    server.server().Get("/to-https.zip", [](const httplib::Request &, httplib::Response &response) {
        response.set_redirect("/secure.zip");
    });
    server.server().Get("/secure.zip",
                        [archive, &secureFetches](const httplib::Request &, httplib::Response &response) {
                            ++secureFetches;
                            response.set_content(archive.toStdString(), "application/zip");
                        });
    QVERIFY(server.start());

    HostSpies host;
    if (!followed)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadTransfer: error")));
    DownloadManager::Instance()->Download(server.url(route));
    WAIT_VERIFY(host.ended());
    QCoreApplication::processEvents();
    if (followed) {
        QCOMPARE(host.texts(), QStringList{"Download completed."});
        QCOMPARE(secureFetches.load(), 1);
        QCOMPARE(host.tray.size(), 1);
        QCOMPARE(readFile(host.tray.at(0).at(1).toString()), m_brush);
    } else {
        QCOMPARE(host.texts(), QStringList{"Network Error: Insecure redirect"});
        QCOMPARE(host.status.at(0).at(0).toInt(), 2);
        QVERIFY(host.tray.isEmpty());
        QVERIFY(!QFileInfo::exists(m_fixture.downloaded()));
    }
    // Either way the plain server was never asked.
    QVERIFY(m_fixture.server().requests("/files/plain.zip").isEmpty());
    QVERIFY(!findProgressDialog()->isVisible());
}

void tst_DownloadManager::failures_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("text"); // the status line's, or how it begins
    QTest::newRow("connection dropped mid-body") << "dropped"
                                                 << "Network Error: ";
    // The site answered: the connection is not to blame.
    QTest::newRow("not found") << "missing"
                               << "Download failed: missing.zip (the site answered 404 Not Found)";
    QTest::newRow("connection refused") << "refused"
                                        << "Network Error: ";
}

void tst_DownloadManager::failures()
{
    QFETCH(QString, mode);
    QFETCH(QString, text);
    Served file;
    file.body = stampArchive(QByteArray(200000, 'x'));
    file.mode = Served::Dropped;
    file.gateAt = file.body.size() / 2;
    m_fixture.serve(QStringLiteral("dropped.zip"), file);
    QUrl url = m_fixture.url(mode + QStringLiteral(".zip"));
    if (mode == QLatin1String("refused")) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/files/refused.zip").arg(probe.serverPort()));
    }

    HostSpies host;
    // The lost connection is not asked for again here; that has tests of its own.
    DownloadManager::Instance()->SetRetryDelays({});
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadTransfer: error")));
    DownloadManager::Instance()->Download(url);
    WAIT_VERIFY(host.ended());
    QCoreApplication::processEvents();
    QCOMPARE(host.texts().size(), 1);
    QVERIFY2(host.texts().at(0).startsWith(text), qPrintable(host.texts().at(0)));
    QCOMPARE(host.status.at(0).at(0).toInt(), 2);
    QVERIFY(host.tray.isEmpty());
    QVERIFY(!findProgressDialog()->isVisible());
}

void tst_DownloadManager::startHeldDownload(const QString &name)
{
    Served file;
    file.body = QByteArray(1024 * 1024, 'h');
    file.mode = Served::Gated;
    file.gateAt = qint64{256} * 1024;
    m_fixture.serve(name, file);
    DownloadManager::Instance()->Download(m_fixture.url(name));
    // A running transfer writes to the save name with ".part" added. Waiting for half of the 256
    // KiB that were sent leaves room for data still held in buffers. If the wait fails it ends
    // only this function, so callers check currentTestFailed().
    WAIT_VERIFY(QFileInfo(m_fixture.temp() + QLatin1Char('/') + name + QStringLiteral(".part")).size() >=
                qint64{128} * 1024);
}

void tst_DownloadManager::cancelMidTransfer()
{
    HostSpies host;
    startHeldDownload(QStringLiteral("slow.zip"));
    if (QTest::currentTestFailed())
        return;
    const QString partial = m_fixture.temp() + QStringLiteral("/slow.zip.part");

    QProgressDialog *dialog = findProgressDialog();
    QVERIFY(dialog);
    auto *cancel = dialog->findChild<QPushButton *>();
    QVERIFY(cancel);
    // The checks below follow without the event loop running in between: the message, the removal
    // of the partial file and the hiding of the dialog all have to happen within the click.
    cancel->click();
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
    QCOMPARE(host.status.at(0).at(0).toInt(), 0);
    QVERIFY(!QFileInfo::exists(partial));
    QVERIFY(!dialog->isVisible());
    // Whatever the site still sends after the cancel changes nothing.
    m_fixture.gate.open();
    WAIT_COMPARE(m_fixture.responsesEnded(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
    QVERIFY(host.tray.isEmpty());
}

// The plug-in's shutdown deletes the manager with a transfer running: the user hears of
// it as of a cancel, and no partial file is left in Temp.
void tst_DownloadManager::shutdownMidTransfer()
{
    HostSpies host;
    startHeldDownload(QStringLiteral("held.zip"));
    if (QTest::currentTestFailed())
        return;
    const QString partial = m_fixture.temp() + QStringLiteral("/held.zip.part");

    // Nothing is waited for afterwards: the message and the removal of the partial file are the
    // work of the destruction itself.
    DownloadManager::DestroyInstance();
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
    QCOMPARE(host.status.at(0).at(0).toInt(), 0);
    QVERIFY(!QFileInfo::exists(partial));
    // The progress dialog belongs to the manager and goes with it.
    QVERIFY(!findProgressDialog());
    // The server still holds the response back. It has to end here and not reach into the next
    // test.
    m_fixture.gate.open();
    WAIT_COMPARE(m_fixture.responsesEnded(), 1);
}

void tst_DownloadManager::queuedTransfersRunInOrder()
{
    // The first is held back by the server. Meanwhile a request arrives, a reply larger than
    // a waiting reply may buffer, and a small reply that ends before its turn.
    const QByteArray first = noise(600 * 1024, 1);
    const QByteArray second = noise(300 * 1024, 2);
    const QByteArray third = noise(4 * 1024 * 1024, 3);
    const QByteArray fourth = noise(5000, 4);
    Served gated;
    gated.body = makeZip({{"metadata.xml", metadataXml("Stamp", "first.png")}, {"first.png", first}});
    gated.mode = Served::Gated;
    gated.gateAt = gated.body.size() / 3;
    m_fixture.serve(QStringLiteral("first.zip"), gated);
    Served plain;
    plain.body = makeZip({{"metadata.xml", metadataXml("Stencil", "second.png")}, {"second.png", second}});
    m_fixture.serve(QStringLiteral("second.zip"), plain);
    plain.body = makeZip({{"metadata.xml", metadataXml("Mesh", "third.obj")}, {"third.obj", third}});
    m_fixture.serve(QStringLiteral("third.zip"), plain);
    plain.body = makeZip({{"metadata.xml", metadataXml("Stamp", "fourth.png")}, {"fourth.png", fourth}});
    m_fixture.serve(QStringLiteral("fourth.zip"), plain);

    HostSpies host;
    DownloadManager *manager = DownloadManager::Instance();
    manager->Download(m_fixture.url(QStringLiteral("first.zip")));
    manager->Download(m_fixture.url(QStringLiteral("second.zip")));
    QNetworkReply *large = replyWithHeaders(m_fixture.url(QStringLiteral("third.zip")));
    manager->UnsupportedContent(large);
    QNetworkReply *small = replyWithHeaders(m_fixture.url(QStringLiteral("fourth.zip")));
    manager->UnsupportedContent(small);
    WAIT_VERIFY(small->isFinished());
    QCoreApplication::processEvents();
    // Nothing ended, the queued request is not even sent, and only the running transfer has a file.
    QCOMPARE(host.texts(), QStringList());
    QCOMPARE(m_fixture.server().requests("/files/second.zip").size(), 0);
    QVERIFY(!large->isFinished());
    const QStringList files = QDir(m_fixture.temp()).entryList(QDir::Files);
    QVERIFY(files.isEmpty() || files == QStringList{"first.zip.part"});

    m_fixture.gate.open();
    WAIT_VERIFY(host.texts().size() == 4 && host.ended());
    for (const QString &text : host.texts())
        QCOMPARE(text, QStringLiteral("Download completed."));
    QCOMPARE(host.tray.size(), 3);
    QCOMPARE(host.tray.at(0).at(0).toString(), QStringLiteral("Stamp"));
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), first);
    QCOMPARE(host.tray.at(1).at(0).toString(), QStringLiteral("Stencil"));
    QCOMPARE(readFile(host.tray.at(1).at(1).toString()), second);
    QCOMPARE(readFile(host.tray.at(2).at(1).toString()), fourth);
    QCOMPARE(host.menu.size(), 1);
    QCOMPARE(readFile(host.menu.at(0).at(0).toString()), third);
}

void tst_DownloadManager::progressDialog()
{
    Served file;
    file.body = QByteArray(512 * 1024, 'p');
    file.mode = Served::Gated;
    // Held at half of the 512 KiB, so that the value, the maximum and the label stand still while
    // they are compared.
    file.gateAt = qint64{256} * 1024;
    m_fixture.serve(QStringLiteral("slow.zip"), file);
    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("slow.zip")));
    QProgressDialog *dialog = findProgressDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Kelvara Community"));
    QVERIFY(!dialog->isModal());
    // Qt's own rule shows it once the transfer outlasts the minimum duration; 0 here so the
    // test need not sit through the default.
    dialog->setMinimumDuration(0);
    // The bar counts in bytes as long as the total fits an int: 262144 of 524288 here.
    WAIT_COMPARE(dialog->value(), 256 * 1024);
    QCOMPARE(dialog->maximum(), 512 * 1024);
    WAIT_VERIFY(dialog->isVisible());
    WAIT_VERIFY2(dialog->labelText().startsWith(QLatin1String("Downloading slow.zip\n256.0 of 512.0 KB (")),
                 qPrintable(dialog->labelText()));
    // The speed depends on the machine, so only its form is checked.
    QVERIFY(QRegularExpression(QStringLiteral("\\(\\d+\\.\\d (bytes|KB|MB)/sec\\)$"))
                .match(dialog->labelText())
                .hasMatch());

    m_fixture.gate.open();
    WAIT_VERIFY(host.ended());
    QVERIFY(!dialog->isVisible());
}

void tst_DownloadManager::progressBeyondIntRange()
{
    // A declared total of 3 GiB: the bar's int range is scaled, the label keeps exact numbers.
    Served file;
    file.body = QByteArray(1024 * 1024, 'h');
    file.mode = Served::Gated;
    // The gate stands at the end of the real body, which keeps the transfer open although the
    // declared rest will never come.
    file.gateAt = file.body.size();
    // 3 GiB is 3221225472, above the largest int, 2147483647. Half of it, 1610612736, fits, so the
    // bar runs at half scale and the 1 MiB received shows as 524288.
    file.declaredLength = qint64(3) * 1024 * 1024 * 1024;
    m_fixture.serve(QStringLiteral("huge.zip"), file);
    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("huge.zip")));
    QProgressDialog *dialog = findProgressDialog();
    WAIT_VERIFY(dialog->labelText().startsWith(QLatin1String("Downloading huge.zip\n1.0 of 3072.0 MB (")));
    QCOMPARE(dialog->maximum(), int(file.declaredLength / 2));
    QCOMPARE(dialog->value(), 512 * 1024);

    // The announced 3 GiB cannot be completed, so a cancel is the way to end this transfer.
    dialog->findChild<QPushButton *>()->click();
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
}

void tst_DownloadManager::idleDialogStaysHidden()
{
    // Qt 5 shows a progress dialog the minimum duration after it is built, and after
    // setValue(minimum) or setMinimumDuration(), running transfer or not.
    DownloadManager::Instance();
    QProgressDialog *dialog = findProgressDialog();
    QVERIFY(dialog);
    // With a duration of 0 the timer is due at once, and the two passes of the event loop below
    // give it the chance to fire.
    dialog->setMinimumDuration(0);
    dialog->setValue(dialog->minimum());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!dialog->isVisible());

    // The same after a transfer has come and gone.
    Served file;
    file.body = makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", m_brush}});
    m_fixture.serve(QStringLiteral("stamp.zip"), file);
    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("stamp.zip")));
    WAIT_VERIFY(host.ended());
    dialog->setMinimumDuration(0);
    dialog->setValue(dialog->minimum());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!dialog->isVisible());
}

void tst_DownloadManager::progressDialogFollowsCommunityWindow_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("announced"); // the first opening
    QTest::newRow("shown") << true << true;
    QTest::newRow("show still due") << false << true;
    // A transfer starts over the window the environment names, whatever the manager heard.
    QTest::newRow("opened unannounced") << true << false;
}

// Over the community window while it is open, over the host's while it is not; moving
// neither shows the dialog nor hides it, nor stops a show that is due.
void tst_DownloadManager::progressDialogFollowsCommunityWindow()
{
    QFETCH(bool, shown);
    QFETCH(bool, announced);
    // Made before the manager is asked for, so that the manager meets these windows as its
    // environment from the start.
    StandInWindows windows;
    DownloadManager::Instance();
    QProgressDialog *dialog = findProgressDialog();
    QVERIFY(dialog);
    QDialog *community = windows.openCommunity(announced);
    Served file;
    file.body = QByteArray(512 * 1024, 'p');
    file.mode = Served::Gated;
    file.gateAt = qint64{256} * 1024;
    m_fixture.serve(QStringLiteral("slow.zip"), file);
    HostSpies host;
    // A due show comes from a timer: the moves below run without the event loop, well
    // before it is due.
    dialog->setMinimumDuration(shown ? 0 : 500);
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("slow.zip")));
    if (shown)
        WAIT_VERIFY(dialog->isVisible());
    // In the unannounced row no one told the manager about the window: it has to ask the
    // environment for the parent when the transfer starts.
    verifyOver(dialog, community, shown);
    if (QTest::currentTestFailed())
        return;

    // Qt deletes children with their parent, so the dialog has to be moved to the host's window
    // before the community window is deleted.
    windows.closeCommunity();
    verifyOver(dialog, windows.host, shown);
    if (QTest::currentTestFailed())
        return;
    community = windows.openCommunity();
    verifyOver(dialog, community, shown);
    if (QTest::currentTestFailed())
        return;
    if (!shown) {
        // The show that was due has to come even though the dialog has changed its parent twice in
        // the meantime.
        WAIT_VERIFY(dialog->isVisible());
        verifyOver(dialog, community, true);
    }

    m_fixture.gate.open();
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts().first(), QStringLiteral("Download completed."));
    QVERIFY(!dialog->isVisible());
}

void tst_DownloadManager::windowGoesMidTransfer_data()
{
    QTest::addColumn<QString>("going");
    QTest::addColumn<bool>("toHost");
    QTest::newRow("community window, announced") << "announced" << true;
    QTest::newRow("community window, unannounced") << "unannounced" << true;
    // It takes the community window with it, and nothing is left to go over.
    QTest::newRow("host's window") << "host" << false;
}

// The dialog is the manager's, not the window's: it stays, shown, and its Cancel cancels.
void tst_DownloadManager::windowGoesMidTransfer()
{
    QFETCH(QString, going);
    QFETCH(bool, toHost);
    StandInWindows windows;
    DownloadManager::Instance();
    // A QPointer tells whether the dialog was deleted along with the window it was over.
    QPointer<QProgressDialog> dialog = findProgressDialog();
    QVERIFY(dialog);
    windows.openCommunity();
    dialog->setMinimumDuration(0);
    HostSpies host;
    startHeldDownload(QStringLiteral("held.zip"));
    if (QTest::currentTestFailed())
        return;
    WAIT_VERIFY(dialog->isVisible());

    // Deletes the community window too, as a child of the host's, so no window is left to move to.
    if (going == QLatin1String("host"))
        delete windows.host.data();
    else
        windows.closeCommunity(going == QLatin1String("announced"));
    // In the unannounced and host rows no one calls DialogParentChanged(), so the dialog has to
    // get away from the dying window by itself.
    QVERIFY(dialog);
    // With both windows gone the dialog is expected as a window of its own, without parent or
    // transient parent, and still shown.
    verifyOver(dialog, toHost ? windows.host.data() : nullptr, true);
    if (QTest::currentTestFailed())
        return;

    auto *cancel = dialog->findChild<QPushButton *>();
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
    QVERIFY(!dialog->isVisible());
    QVERIFY(!QFileInfo::exists(m_fixture.temp() + QStringLiteral("/held.zip.part")));
    m_fixture.gate.open();
    WAIT_COMPARE(m_fixture.responsesEnded(), 1);
}

void tst_DownloadManager::overwriteQuestionOverDialogParent_data()
{
    QTest::addColumn<bool>("communityOpen");
    QTest::newRow("community window open") << true;
    QTest::newRow("community window closed") << false;
}

void tst_DownloadManager::overwriteQuestionOverDialogParent()
{
    QFETCH(bool, communityOpen);
    StandInWindows windows;
    // The environment answers with the community window while it is open and with the host's
    // otherwise; the question has to follow that.
    QWidget *expected = communityOpen ? windows.openCommunity() : windows.host.data();
    QVERIFY(QDir().mkpath(m_fixture.temp()));
    QVERIFY(writeFile(m_fixture.temp() + QStringLiteral("/stamp.zip"), "old"));
    Served file;
    file.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("stamp.zip"), file);

    HostSpies host;
    QPointer<QWidget> parent;
    QWindow *transientParent = nullptr;
    // Noted while the box is open, as it may be gone once the download has ended. The window
    // pointer is only compared afterwards, never followed.
    answerNextBox(QMessageBox::Cancel, [&](QMessageBox *box) {
        parent = box->parentWidget();
        transientParent = box->windowHandle()->transientParent();
    });
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("stamp.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download canceled."});
    QCOMPARE(parent.data(), expected);
    QCOMPARE(transientParent, expected->windowHandle());
}

// The label says how many transfers wait behind the running one, from the moment one comes
// or goes, until the last has started.
void tst_DownloadManager::waitingTransfersAreCounted()
{
    // Each file stops half way until its own gate opens, so that each transfer can be seen running.
    std::array<Gate, 3> gates;
    // Three archives: the same one from three addresses would be one item, "already installed".
    const std::array<QByteArray, 3> bodies{stampArchive(noise(200 * 1024, 6)), stampArchive(noise(200 * 1024, 7)),
                                           stampArchive(noise(200 * 1024, 8))};
    TestServer site;
    site.server().Get(R"(/held/(\d)\.zip)", [&gates, bodies](const httplib::Request &request,
                                                             httplib::Response &response) {
        const size_t n = size_t(std::stoi(request.matches[1].str()));
        Gate *gate = &gates.at(n);
        const QByteArray &body = bodies.at(n);
        response.set_content_provider(size_t(body.size()), "application/zip",
                                      [gate, body](size_t offset, size_t, httplib::DataSink &sink) {
                                          const size_t half = size_t(body.size()) / 2;
                                          if (offset < half)
                                              return sink.write(body.constData() + offset, half - offset);
                                          if (offset >= size_t(body.size()) || !gate->wait())
                                              return false;
                                          return sink.write(body.constData() + offset, size_t(body.size()) - offset);
                                      });
    });
    QVERIFY(site.start());
    const auto openAll = qScopeGuard([&gates] {
        for (Gate &gate : gates)
            gate.open();
    });
    // A reply handed over that goes while it waits.
    Served plain;
    plain.body = stampArchive(m_brush);
    m_fixture.serve(QStringLiteral("gone.zip"), plain);

    HostSpies host;
    DownloadManager *manager = DownloadManager::Instance();
    QProgressDialog *dialog = findProgressDialog();
    QVERIFY(dialog);
    const auto label = [dialog] { return dialog->labelText(); };
    manager->Download(site.url(QStringLiteral("/held/0.zip")));
    QCOMPARE(label(), QStringLiteral("Downloading 0.zip"));
    manager->Download(site.url(QStringLiteral("/held/1.zip")));
    WAIT_VERIFY2(label().endsWith(QLatin1String("\n1 more waiting")), qPrintable(label()));
    QPointer<QNetworkReply> gone = replyWithHeaders(m_fixture.url(QStringLiteral("gone.zip")));
    manager->UnsupportedContent(gone);
    WAIT_VERIFY2(label().endsWith(QLatin1String("\n2 more waiting")), qPrintable(label()));
    delete gone.data();
    WAIT_VERIFY2(label().endsWith(QLatin1String("\n1 more waiting")), qPrintable(label()));
    manager->Download(site.url(QStringLiteral("/held/2.zip")));
    WAIT_VERIFY2(label().endsWith(QLatin1String("\n2 more waiting")), qPrintable(label()));
    QVERIFY2(label().startsWith(QLatin1String("Downloading 0.zip\n")), qPrintable(label()));

    gates.at(0).open();
    WAIT_VERIFY2(label().startsWith(QLatin1String("Downloading 1.zip")), qPrintable(label()));
    WAIT_VERIFY2(label().endsWith(QLatin1String("\n1 more waiting")), qPrintable(label()));
    gates.at(1).open();
    WAIT_VERIFY2(label().startsWith(QLatin1String("Downloading 2.zip")), qPrintable(label()));
    QVERIFY2(!label().contains(QLatin1String("waiting")), qPrintable(label()));
    gates.at(2).open();
    WAIT_COMPARE(host.texts().size(), 3);
    QCOMPARE(host.texts(), (QStringList{"Download completed.", "Download completed.", "Download completed."}));
}

QTEST_MAIN(tst_DownloadManager)
void tst_DownloadManager::ownRequestsReadWhileTheGuiThreadIsHeld()
{
    // What the manager asks for itself is read on the network thread and written on the
    // writer's: the whole body reaches the part file while the host's GUI thread, held from
    // its first bytes on, does not return.
    Served file;
    file.body = stampArchive(noise(32 * 1024 * 1024, 3));
    file.mode = Served::Gated;
    file.gateAt = qint64{1024} * 1024;
    m_fixture.serve(QStringLiteral("large.zip"), file);
    const QString part = m_fixture.temp() + QStringLiteral("/large.zip.part");

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("large.zip")));
    WAIT_VERIFY(QFileInfo(part).size() >= file.gateAt);
    m_fixture.gate.open();
    QCOMPARE(sizeWithGuiThreadHeld(part, file.body.size()), qint64(file.body.size()));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts().last(), QStringLiteral("Download completed."));
}

void tst_DownloadManager::pageLoadHandedOverIsReadOffTheGuiThread()
{
    // A page load of the network thread that the page hands over gives its real reply up:
    // what its proxy had received and the rest reach the part file, in order, while the GUI
    // thread, held from the first bytes on, does not return.
    static const auto engineAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 7);
    NetworkAccessManager::SetEngineRequestTest(
        [](const QNetworkRequest &request) { return request.attribute(engineAttribute).toBool(); });
    const auto restore = qScopeGuard([] { NetworkAccessManager::SetEngineRequestTest(nullptr); });
    Served file;
    file.body = stampArchive(noise(32 * 1024 * 1024, 5));
    file.mode = Served::Gated;
    file.gateAt = qint64{2} * 1024 * 1024;
    m_fixture.serve(QStringLiteral("page.zip"), file);
    const QString part = m_fixture.temp() + QStringLiteral("/page.zip.part");

    QNetworkRequest request(m_fixture.url(QStringLiteral("page.zip")));
    request.setAttribute(engineAttribute, true);
    QNetworkReply *reply = NetworkAccessManager::Instance()->get(request);
    QVERIFY(qobject_cast<Hivora::ThreadedReply *>(reply));
    // As the engine hands it over: its head in, some of its body waiting in the proxy.
    QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
    QVERIFY(readyRead.wait(10000));
    QVERIFY(reply->bytesAvailable() > 0);
    HostSpies host;
    DownloadManager::Instance()->UnsupportedContent(reply);
    WAIT_VERIFY(QFileInfo(part).size() >= file.gateAt);
    m_fixture.gate.open();
    QCOMPARE(sizeWithGuiThreadHeld(part, file.body.size()), qint64(file.body.size()));
    WAIT_VERIFY(host.ended());
    // The archive's digest and extraction tell that no byte went missing or out of order.
    QCOMPARE(host.texts().last(), QStringLiteral("Download completed."));
}

#include "tst_downloadmanager.moc"
