/*
 * Checks what happens between a request to upload files and their arrival at the community site:
 * the suffix check, the log-in check, the packing of a mesh file, and a window that vanishes in
 * between. A test chooses the answers of a local HTTP server, calls UploadFiles() on a shown
 * window and then looks at message boxes, status entries, scratch folders and the uploads the
 * server recorded. The server's handlers run on its own threads, so they share their state with
 * the test under one mutex. Where nothing should be sent, several tests send a marker upload
 * afterwards and expect it to be alone. The fixture sets the temporary folder and the preferences
 * before it creates the window, and releases held answers before it tears anything down.
 */
#include "common/waitfor.h"
#include "uploadfixture.h"

#include "common/testserver.h"
#include "common/zipfiles.h"

#include "browser/hivorabrowser.h"
#include "network/networkaccessmanager.h"
#include "transfer/uploadmanager.h"

#include <QBuffer>
#include <QDir>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace Hivora;

namespace
{

const char NotLoggedIn[] = "You are not currently logged in. Please go to the Kelvara Community and log in "
                           "before uploading a file.";
// The %1 takes the suffix as it is spelled in the file name, so b.GIF gives "File type GIF is
// unsupported".
const char RefusedType[] = "File type %1 is unsupported by the Kelvara Community. Please use one of: jpg, jpeg, "
                           "tif, tiff, png, kvl, obj.";
const char MeshNeedsTwo[] = "A mesh upload needs a preview image and a mesh file.";

struct ReceivedFile {
    QByteArray name;
    QByteArray fileName;
    QByteArray content;
};

// The community site of these tests: a home page, the log-in check with a chosen answer
// (optionally held back), and the upload address recording the files its parser finds.
class Site
{
public:
    Site()
    {
        m_server.server().Get("/hivora", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("<html><body>home</body></html>", "text/html");
        });
        m_server.server().Get("/hivora/checklogin", [this](const httplib::Request &, httplib::Response &response) {
            // The lock covers the whole handler, but the wait below gives it up while it sleeps.
            // That is what lets the test thread call checkArrived() and release() while an answer
            // is held back.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_checkArrived = true;
            // A held check is answered after 30 seconds even if nobody releases it, so a test that
            // stopped early cannot block the server for good. The status and text are read after
            // the wait, so a setCheck() made during the hold still decides the answer.
            m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_holdCheck; });
            response.status = m_checkStatus;
            response.set_content(m_checkAnswer, "text/plain");
        });
        m_server.server().Post("/ajax/_kvlupx", [this](const httplib::Request &request, httplib::Response &response) {
            std::unique_lock<std::mutex> lock(m_mutex);
            QList<ReceivedFile> files;
            for (const auto &f : request.files)
                files.append({QByteArray::fromStdString(f.first), QByteArray::fromStdString(f.second.filename),
                              QByteArray::fromStdString(f.second.content)});
            // Ordering by form field name gives the tests fixed positions: for a mesh, field "f"
            // (the preview) comes before "g" (the archive), so at(0) and first() are the preview.
            std::sort(files.begin(), files.end(),
                      [](const ReceivedFile &a, const ReceivedFile &b) { return a.name < b.name; });
            // The upload is recorded before the hold, so a test can see its content while the
            // client is still waiting for the response.
            m_uploads.append(files);
            m_changed.notify_all();
            wakeTestLoop();
            m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_holdUpload; });
            response.set_content("", "text/plain");
        });
    }
    // A handler still waiting in a hold would otherwise keep its thread busy for up to 30 seconds
    // while the server goes down.
    ~Site() { release(); }

    bool start() { return m_server.start(); }
    TestServer &server() { return m_server; }

    void setCheck(const std::string &answer, int status = 200)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checkAnswer = answer;
        m_checkStatus = status;
    }
    void holdCheck()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdCheck = true;
    }
    void holdUpload()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdUpload = true;
    }
    // Ends both holds at once and leaves them off, so requests that come in later are answered
    // immediately. Calling it with nothing held does no harm, which is why cleanup() can call it
    // after each test.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdCheck = m_holdUpload = false;
        m_changed.notify_all();
    }
    // Returns a copy made under the lock, so the caller can walk through it while handlers go on
    // appending. Two calls in a row may therefore differ.
    QList<QList<ReceivedFile>> uploads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_uploads;
    }
    // The check has come in, answered or not yet.
    bool checkArrived() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checkArrived;
    }
    int checks() const { return m_server.requests("/hivora/checklogin").size(); }

private:
    TestServer m_server;
    // Guards the members below it, which the handlers and the test thread both use. It is mutable
    // because the const getters have to lock it too.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_checkAnswer = "1";
    int m_checkStatus = 200;
    bool m_holdCheck = false;
    bool m_holdUpload = false;
    // Set by the first check and not cleared again; a test starts with false because init() builds
    // a new Site.
    bool m_checkArrived = false;
    QList<QList<ReceivedFile>> m_uploads;
};

// Gives an empty map when the archive cannot be read, so a broken archive shows up as missing
// entries. Entries in subfolders are left out, and of two entries with the same name the later one
// wins; a comparison of the keys therefore speaks for distinct top-level names only.
QMap<QString, QByteArray> zipEntries(const QByteArray &zip)
{
    QMap<QString, QByteArray> entries;
    QList<QPair<QString, QByteArray>> read;
    if (!ZipFiles::read(zip, &read))
        return entries;
    // The files at the archive's top, as the site takes them.
    for (const auto &entry : qAsConst(read))
        if (!entry.first.contains(QLatin1Char('/')))
            entries.insert(entry.first, entry.second);
    return entries;
}

} // namespace

class tst_UploadPreparation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void suffixes_data();
    void suffixes();
    void refusalNamesTheAcceptedTypes_data();
    void refusalNamesTheAcceptedTypes();
    void loginAnswers_data();
    void loginAnswers();
    void loginCheckWithoutWindow();
    void emptyList();
    void meshNeedsTwoPaths();
    void meshArchive();
    void meshArchiveFails();
    void windowClosedDuringCheck();
    void windowDeletedUnderTheBox();

private:
    QString file(const QString &name, const QByteArray &content);
    QStringList scratchFolders() const;
    // Runs an upload that must arrive: everything asked before it has been sent by then.
    void sendMarker();

    std::unique_ptr<Site> m_site;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<QTemporaryDir> m_community;
    HivoraPreferences *m_preferences = nullptr;
    // The window can be deleted by the plug-in or by a test itself. The QPointer then turns null,
    // so cleanup() can delete it without a second look.
    QPointer<HivoraBrowser> m_browser;
};

void tst_UploadPreparation::initTestCase()
{
    initTestHost();
    useBetaCredentials();
}

// Runs before each test function and each data row, so none of them sees the uploads, checks or
// scratch folders of another.
void tst_UploadPreparation::init()
{
    // The three folders below are created in the system's default place, whatever TMPDIR held
    // before. Assigning the new ones also removes the folders of the previous test with their
    // files.
    qunsetenv("TMPDIR");
    m_files = std::make_unique<QTemporaryDir>();
    m_tmp = std::make_unique<QTemporaryDir>();
    m_community = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid() && m_tmp->isValid() && m_community->isValid());
    // The system temporary folder of the code under test, so its scratch folders can be seen.
    qputenv("TMPDIR", QFile::encodeName(m_tmp->path()));
    // Confirms that Qt follows the variable. Were it ignored, scratchFolders() would look in the
    // wrong place and its checks for an empty list would pass without proving anything.
    QCOMPARE(QDir::tempPath(), m_tmp->path());

    m_preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(m_preferences);
    m_preferences->SetCommunityFolder(m_community->path());

    m_site = std::make_unique<Site>();
    QVERIFY(m_site->start());
    // The port is known only once the server has started, and the window must not be created
    // before the address is set, as it loads the home page from there.
    useLoopbackSite(m_site->server().port());
    m_browser = qobject_cast<HivoraBrowser *>(
        HivoraPlugin::Instance()->CreateWindow(nullptr, QStringLiteral("Kelvara Community")));
    QVERIFY(m_browser);
    // On screen, as when the user asks for an upload: the boxes are its children.
    m_browser->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_browser));
    // Waits until the window's own request for the home page has come in, so that the start-up is
    // over before a test begins.
    WAIT_COMPARE(m_site->server().requests("/hivora").size(), 1);
}

// The order matters: held handlers are let go first, then the window goes, then the two shared
// instances, and the site last, so that the server is still there while its clients are taken
// down. The preferences are unhooked from the plug-in before they are deleted, which leaves it no
// dangling pointer. A null m_site means init() stopped before creating it.
void tst_UploadPreparation::cleanup()
{
    if (m_site)
        m_site->release();
    delete m_browser.data();
    UploadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    m_site.reset();
    HivoraPlugin::SetPreferences(nullptr);
    delete m_preferences;
    m_preferences = nullptr;
    qunsetenv("TMPDIR");
}

// Returns a null string if the file cannot be written, so the upload under test would then be
// given an empty path.
QString tst_UploadPreparation::file(const QString &name, const QByteArray &content)
{
    const QString path = m_files->filePath(name);
    return writeFile(path, content) ? path : QString();
}

QStringList tst_UploadPreparation::scratchFolders() const
{
    return QDir(m_tmp->path()).entryList({QStringLiteral("KelvaraUpload-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// Makes "nothing was sent" testable without a fixed delay: a refused upload that went out after
// all would be counted besides the marker, giving 2 instead of 1. It sets the check to "1" itself
// because the caller may have left it at "0", and it needs a living window. A failed check in here
// only leaves this function, so callers ask currentTestFailed() before they go on.
void tst_UploadPreparation::sendMarker()
{
    const int before = m_site->uploads().size();
    m_site->setCheck("1");
    m_browser->UploadFiles({file("marker.jpg", "marker")}, 0);
    WAIT_COMPARE(m_site->uploads().size(), before + 1);
    // value(0) yields an empty entry if the upload held no file, so the comparison fails instead
    // of reading past the end of the list.
    QCOMPARE(m_site->uploads().last().value(0).fileName, QByteArray("marker.jpg"));
}

void tst_UploadPreparation::suffixes_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("refused"); // null: accepted

    QTest::newRow("Photo.PNG") << QStringList{"Photo.PNG"} << QString();
    QTest::newRow("scan.Tiff") << QStringList{"scan.Tiff"} << QString();
    QTest::newRow("jpeg, jpg, tif") << QStringList{"a.jpeg", "b.JPG", "c.tif"} << QString();
    QTest::newRow("kvl and obj") << QStringList{"model.kvl", "mesh.OBJ"} << QString();
    QTest::newRow("picture.gif") << QStringList{"picture.gif"} << QStringLiteral("gif");
    QTest::newRow("image.jpeg.bak") << QStringList{"image.jpeg.bak"} << QStringLiteral("bak");
    // QStringLiteral("") is empty but not null, so this row counts as refused with an empty
    // suffix. The accepted rows use QString(), for which isNull() is true.
    QTest::newRow("no dot") << QStringList{"nodot"} << QStringLiteral("");
    QTest::newRow("suffix longer than an accepted one") << QStringList{"shot.pngx"} << QStringLiteral("pngx");
    QTest::newRow("suffix ending in an accepted one") << QStringList{"shot.xjpg"} << QStringLiteral("xjpg");
    // Three names, two of them refused: a.png passes, b.GIF is the first to fail and is named in
    // capitals, and c.bmp is not mentioned.
    QTest::newRow("first refused of several, spelled as in the name")
        << QStringList{"a.png", "b.GIF", "c.bmp"} << QStringLiteral("GIF");
}

void tst_UploadPreparation::suffixes()
{
    QFETCH(QStringList, names);
    QFETCH(QString, refused);

    QStringList paths;
    for (const QString &name : names)
        paths << file(name, name.toLatin1());
    BoxAnswerer answerer;
    m_browser->UploadFiles(paths, 0);

    if (refused.isNull()) {
        QCOMPARE(answerer.boxes.size(), 0);
        WAIT_COMPARE(m_site->uploads().size(), 1);
        // A stamp sends its first file only.
        QCOMPARE(m_site->uploads().first().size(), 1);
        QCOMPARE(m_site->uploads().first().first().fileName, names.first().toLatin1());
        return;
    }
    // The box is counted right after the call, without waiting, so UploadFiles() must have shown
    // it before returning.
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Kelvara Community"));
    QCOMPARE(answerer.boxes.first().text, QString::fromLatin1(RefusedType).arg(refused));
    QCOMPARE(answerer.boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(answerer.boxes.first().buttonCount, 1);
    sendMarker();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_site->uploads().size(), 1);
}

void tst_UploadPreparation::refusalNamesTheAcceptedTypes_data()
{
    QTest::addColumn<int>("kind");

    QTest::newRow("stamp") << 0;
    QTest::newRow("stencil") << 1;
    QTest::newRow("mesh") << 2;
    QTest::newRow("a kind the window does not know") << 7;
}

// Whatever the refusal advises must then go through: each type it names is sent, once per
// file of the kind (a mesh: preview and mesh file), and it names no other type.
void tst_UploadPreparation::refusalNamesTheAcceptedTypes()
{
    QFETCH(int, kind);
    const bool mesh = kind == 2;
    // Builds the list for one suffix: "png" gives preview.png, and for a mesh also model.png,
    // since a mesh with a single path would be refused for another reason.
    const auto paths = [this, mesh](const QString &suffix) {
        QStringList list{file(QStringLiteral("preview.") + suffix, "preview")};
        if (mesh)
            list << file(QStringLiteral("model.") + suffix, "mesh");
        return list;
    };

    BoxAnswerer answerer;
    m_browser->UploadFiles(paths(QStringLiteral("gif")), kind);
    QCOMPARE(answerer.boxes.size(), 1);
    // The types are taken from the message itself, not from a list in the test, so the loop below
    // tries exactly what the user is told. The pattern allows lower-case words parted by a comma
    // and a space, with a full stop at the end.
    const QRegularExpressionMatch advice =
        QRegularExpression(
            QStringLiteral("^File type gif is unsupported by the Kelvara Community\\. Please use one of: "
                           "([a-z]+(?:, [a-z]+)*)\\.$"))
            .match(answerer.boxes.first().text);
    QVERIFY2(advice.hasMatch(), qPrintable(answerer.boxes.first().text));
    const QStringList named = advice.captured(1).split(QStringLiteral(", "));
    // Sorted, so the message may name the types in any order, while a missing, extra or repeated
    // one still fails.
    QStringList sorted = named;
    sorted.sort();
    QCOMPARE(sorted, (QStringList{"jpeg", "jpg", "kvl", "obj", "png", "tif", "tiff"}));

    for (const QString &suffix : named) {
        const int before = m_site->uploads().size();
        m_browser->UploadFiles(paths(suffix), kind);
        // The one box is the gif refusal from above; a second would mean that an advised type was
        // refused.
        QVERIFY2(answerer.boxes.size() == 1, qPrintable(suffix));
        WAIT_COMPARE(m_site->uploads().size(), before + 1);
        QCOMPARE(m_site->uploads().last().first().fileName, (QStringLiteral("preview.") + suffix).toLatin1());
        QCOMPARE(m_site->uploads().last().size(), mesh ? 2 : 1);
    }
}

void tst_UploadPreparation::loginAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("loggedIn");

    QTest::newRow("0") << QByteArray("0") << 200 << false;
    QTest::newRow("0 then a line break") << QByteArray("0\n") << 200 << true;
    QTest::newRow("space then 0") << QByteArray(" 0") << 200 << true;
    QTest::newRow("empty") << QByteArray("") << 200 << true;
    QTest::newRow("1") << QByteArray("1") << 200 << true;
    // The size is given because the text would otherwise end at the NUL: the six bytes are 0, NUL,
    // m, o, r, e. The row expects "not logged in", so the text counts up to its first NUL, whereas
    // the line break in the "0\n" row makes a different answer.
    QTest::newRow("0 then a NUL and more") << QByteArray("0\0more", 6) << 200 << false;
    QTest::newRow("failing request, nothing in it") << QByteArray("") << 500 << true;
    // The request's outcome is not asked; its text is.
    QTest::newRow("failing request saying 0") << QByteArray("0") << 503 << false;
}

void tst_UploadPreparation::loginAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(bool, loggedIn);

    // The check goes with the site's cookies of the shared manager.
    QNetworkCookie session("session", "s1");
    // The path "/" makes the cookie apply to /hivora/checklogin as well as to the address it is
    // set from.
    session.setPath(QStringLiteral("/"));
    NetworkAccessManager::Instance()->cookieJar()->setCookiesFromUrl({session},
                                                                     m_site->server().url(QStringLiteral("/hivora")));

    m_site->setCheck(answer.toStdString(), status);
    BoxAnswerer answerer;
    StatusRecorder line;
    m_browser->UploadFiles({file("preview.png", "png"), file("model.obj", "obj")}, 2);
    // Read without waiting: the check has to be over by the time UploadFiles() returns. A mesh is
    // used so that the scratch folder check further down means something, as a mesh is what gets
    // packed.
    QCOMPARE(m_site->checks(), 1);
    const RecordedRequest check = m_site->server().requests("/hivora/checklogin").first();
    QCOMPARE(check.method, QByteArray("GET"));
    QVERIFY2(check.header("Cookie").contains("session=s1"), check.header("Cookie").constData());

    if (loggedIn) {
        QCOMPARE(answerer.boxes.size(), 0);
        WAIT_COMPARE(m_site->uploads().size(), 1);
        return;
    }
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Kelvara Community"));
    QCOMPARE(answerer.boxes.first().text, QString::fromLatin1(NotLoggedIn));
    QCOMPARE(answerer.boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(answerer.boxes.first().buttonCount, 1);
    // The status line says so too, in place of whatever an earlier transfer left there.
    QCOMPARE(line.entries,
             (QList<QPair<int, QString>>{{1, QStringLiteral("Upload canceled: you are not logged in.")}}));
    QCOMPARE(scratchFolders(), QStringList());
    sendMarker();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_site->uploads().size(), 1);
}

// The check belongs to the class, not to a window: it asks the site through the shared
// manager whether or not a window exists.
void tst_UploadPreparation::loginCheckWithoutWindow()
{
    // The window is deleted by hand here; cleanup() then finds a null pointer, and deleting null
    // does nothing.
    delete m_browser.data();
    QVERIFY(!HivoraPlugin::Browser());
    m_site->setCheck("0");
    QVERIFY(!HivoraBrowser::IsLoggedIn());
    m_site->setCheck("1");
    QVERIFY(HivoraBrowser::IsLoggedIn());
    // Two calls make two requests, so an earlier answer is not reused: the second call has to
    // notice that "0" became "1".
    QCOMPARE(m_site->checks(), 2);
}

void tst_UploadPreparation::emptyList()
{
    BoxAnswerer answerer;
    StatusRecorder status;
    m_browser->UploadFiles({}, 0);
    // Even an empty list asks the site first. The complaint about the missing file comes after the
    // log-in check, and as a status entry rather than a box.
    QCOMPARE(m_site->checks(), 1);
    QCOMPARE(answerer.boxes.size(), 0);
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{2, QStringLiteral("Upload failed: no file was given.")}}));
    sendMarker();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_site->uploads().size(), 1);
}

void tst_UploadPreparation::meshNeedsTwoPaths()
{
    BoxAnswerer answerer;
    m_browser->UploadFiles({file("preview.png", "png")}, 2);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Kelvara Community"));
    QCOMPARE(answerer.boxes.first().text, QString::fromLatin1(MeshNeedsTwo));
    QCOMPARE(answerer.boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(scratchFolders(), QStringList());
    sendMarker();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_site->uploads().size(), 1);
}

// Three paths: the preview goes as it is, the second is packed alone into an archive in a
// private folder; the folder lasts as long as the upload.
void tst_UploadPreparation::meshArchive()
{
    // The two contents differ in size and seed, so swapped or shortened files cannot pass the
    // comparisons below.
    const QByteArray preview = sampleContent(3000, 1);
    const QByteArray mesh = sampleContent(200000, 2);
    // Without the hold the upload could finish, and its folder vanish, before the checks below
    // have looked at it.
    m_site->holdUpload();
    BoxAnswerer answerer;
    m_browser->UploadFiles({file("preview.png", preview), file("model.obj", mesh), file("extra.kvl", "x")}, 2);
    QCOMPARE(answerer.boxes.size(), 0);
    WAIT_COMPARE(m_site->uploads().size(), 1);

    // While the site holds the answer back, the archive is there, in a folder only we can enter.
    const QStringList folders = scratchFolders();
    QCOMPARE(folders.size(), 1);
    const QString folder = m_tmp->filePath(folders.first());
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    // Only the owner and other bits are compared, because Qt may also report the rights of the
    // current user, which would upset a plain comparison. The result must be the full owner set
    // and nothing for group or others, mode 0700.
    QCOMPARE(QFile::permissions(folder) & (others | owner), owner);
    const QStringList inside = QDir(folder).entryList(QDir::Files);
    QCOMPARE(inside.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^KelvaraMeshArchive[A-Za-z0-9]{6}\\.zip$"))
                .match(inside.first())
                .hasMatch());
    // No loose file may lie beside the folder, where its protection would not cover it.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList());

    const QList<ReceivedFile> files = m_site->uploads().first();
    QCOMPARE(files.size(), 2);
    QCOMPARE(files.at(0).name, QByteArray("f"));
    QCOMPARE(files.at(0).fileName, QByteArray("preview.png"));
    QVERIFY(files.at(0).content == preview);
    QCOMPARE(files.at(1).name, QByteArray("g"));
    QCOMPARE(files.at(1).fileName, inside.first().toLatin1());
    const QMap<QString, QByteArray> entries = zipEntries(files.at(1).content);
    // The key is the bare file name, without the folders of its path. extra.kvl appears neither
    // here nor among the two uploaded files, so the third path has been dropped.
    QCOMPARE(entries.keys(), QStringList{QStringLiteral("model.obj")});
    QVERIFY(entries.value(QStringLiteral("model.obj")) == mesh);

    m_site->release();
    // The folder is removed some time after the answer arrives, so this check has to wait, unlike
    // the one made during the hold.
    WAIT_COMPARE(scratchFolders(), QStringList());
}

// The mesh file cannot be packed: nothing is sent, and the status line says why.
void tst_UploadPreparation::meshArchiveFails()
{
    BoxAnswerer answerer;
    StatusRecorder status;
    // gone.obj is never created. Its suffix is an accepted one, so the request passes the type
    // check and fails only when the file is to be packed.
    m_browser->UploadFiles({file("preview.png", "png"), m_tmp->filePath(QStringLiteral("gone.obj"))}, 2);
    QCOMPARE(answerer.boxes.size(), 0);
    QCOMPARE(status.entries.size(), 1);
    QCOMPARE(status.entries.first().first, 2);
    const QString text = status.entries.first().second;
    // The text between the brackets is left open, because the reason for the failure may be worded
    // differently from one system to another.
    QVERIFY2(text.startsWith(QLatin1String("Upload failed: cannot pack gone.obj (")) &&
                 text.contains(QLatin1String("gone.obj")) && text.endsWith(QLatin1Char(')')),
             qPrintable(text));
    QCOMPARE(scratchFolders(), QStringList());
    sendMarker();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_site->uploads().size(), 1);
}

// The window goes while the check waits for its answer: nothing may be sent, and nothing of
// the destroyed window touched (the sanitizer build would see it).
void tst_UploadPreparation::windowClosedDuringCheck()
{
    m_site->holdCheck();
    QTimer closer;
    // The check arrives on a server thread, so the test polls for it every 5 ms. The timer can
    // fire only if UploadFiles() runs an event loop while it waits for the answer, and closing any
    // earlier would miss the moment this test is about.
    connect(&closer, &QTimer::timeout, this, [this, &closer] {
        if (!m_site->checkArrived())
            return;
        closer.stop();
        if (m_browser)
            m_browser->close(); // the plug-in deletes the closed window later
    });
    closer.start(5);
    QSignalSpy destroyed(m_browser.data(), &QObject::destroyed);
    BoxAnswerer answerer;
    StatusRecorder status;
    m_browser->UploadFiles({file("preview.png", "png"), file("model.obj", "obj")}, 2);

    // No waiting here: the window must already be gone when the call made on it returns. From this
    // point m_browser is null, so sendMarker() cannot be used and the uploads are counted
    // directly.
    QCOMPARE(destroyed.size(), 1);
    QVERIFY(!m_browser);
    QCOMPARE(answerer.boxes.size(), 0);
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload canceled.")}}));
    // The held check is answered now; whatever the answer could still cause has happened
    // once the site has written it.
    m_site->release();
    WAIT_COMPARE(m_site->checks(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(scratchFolders(), QStringList());
    QCOMPARE(m_site->uploads().size(), 0);
}

// The host shuts down (deleting the window at once) while a warning box waits for the user.
void tst_UploadPreparation::windowDeletedUnderTheBox()
{
    m_site->setCheck("0");
    // There is no BoxAnswerer in this test, as the box has to stay open until the timer finds it.
    QTimer deleter;
    connect(&deleter, &QTimer::timeout, this, [this, &deleter] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The box may be the active modal widget before its native window exists or is visible.
        // Deleting the window then would test a box that is still opening, not one that waits for
        // the user.
        if (!box || !box->windowHandle() || !box->windowHandle()->isExposed())
            return;
        deleter.stop();
        // This runs inside the box's own event loop, below UploadFiles() on the stack. The box is
        // a child of the window and is destroyed with it, so both calls return to objects that no
        // longer exist and must not touch them.
        delete m_browser.data();
    });
    deleter.start(5);
    m_browser->UploadFiles({file("preview.png", "png"), file("model.obj", "obj")}, 2);
    QVERIFY(!m_browser);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(scratchFolders(), QStringList());
}

HIVORA_WINDOW_TEST_MAIN(tst_UploadPreparation)
#include "tst_uploadpreparation.moc"
