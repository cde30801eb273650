/*
 * Runs the real site binary as a child process and checks over HTTP what it answers: pages,
 * log-ins, uploads, archives with conditional, ranged and deliberately spoiled transfers, its
 * options and the way it stops. Most tests share one site, started in initTestCase() on a
 * temporary root; tests that need other options, a restart or new versions of an item start a Site
 * of their own. Helpers turn httplib's answers into Qt values, and downloaded archives are read
 * directly as well as unpacked by the host's kernel. Qt Test runs the slots in the order they are
 * declared, and the last two lean on that: one reads the log and cookie values that earlier tests
 * left behind, the other ends the shared process.
 */
#include "app/hostlook.h"
#include "browser/constants.h"
#include "common/testhost.h"
#include "common/waitfor.h"
#include "common/zipfiles.h"
#include "core/metadatareader.h"

#include <kelvara/kernel.h>

#include <httplib.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkCookie>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebElement>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

#include <QTcpServer>

#include <atomic>
#include <memory>
#include <thread>

#include <signal.h>

namespace
{

// Used in two places that must agree: the Content-Type header names it as it stands, and
// multipartBody() puts two dashes before it at each part and two more after it at the end. If they
// differed, the receiver could not find the parts.
const char Boundary[] = "---------------------------13966343031107";

// The real site binary on a free port of 127.0.0.1.
class Site
{
public:
    // A failed QVERIFY leaves the test function at once, so the child process is ended here
    // whatever happened. After an explicit stop() this second call finds the process not running
    // and returns straight away.
    ~Site() { stop(); }

    // True means the site has announced its address, so requests may follow at once. False covers
    // a binary that does not start within ten seconds, one that exits early, and a first line of
    // another form.
    bool start(const QStringList &arguments)
    {
        m_process.setProgram(QStringLiteral(SITE_BINARY));
        // Port 0 lets the system pick a free port, so several sites can run side by side.
        // {"--root", dir} becomes {"--port", "0", "--root", dir}; arguments that already hold
        // --port, as in commandLine(), go through untouched.
        m_process.setArguments(arguments.contains(QStringLiteral("--port"))
                                   ? arguments
                                   : QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
        // Messages on standard error must not mix with standard output, since the first line is
        // matched as a whole and log() is searched for exact request lines.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        // Waits for a complete line, not just for some bytes, because readLine() would hand out a
        // fragment and the match below would fail. The loop also ends when the process exits or
        // after about 30 seconds; what is then read does not match and the port stays 0.
        while (!m_process.canReadLine() && m_process.state() == QProcess::Running && timer.elapsed() < 30000)
            m_process.waitForReadyRead(1000);
        m_firstLine = m_process.readLine();
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^Listening on http://127\\.0\\.0\\.1:(\\d+)\n$"))
                .match(QString::fromLatin1(m_firstLine));
        m_port = match.hasMatch() ? match.captured(1).toInt() : 0;
        return m_port > 0;
    }

    // Stops with SIGTERM; the exit code, or -1 when it did not end cleanly.
    int stop()
    {
        // The process may have ended by itself or through an earlier stop(). Its recorded exit
        // code is then given again and no signal is sent; an end by a signal the site did not
        // handle counts as -1.
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            // A site that ignores SIGTERM for 15 seconds is killed and reported as -1, so a test
            // expecting 0 fails. The second wait lets the child end before the QProcess member is
            // destroyed.
            m_process.kill();
            m_process.waitForFinished();
            return -1;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // Reading takes the bytes out of the process's buffer, so they are gathered in m_log and each
    // call returns the whole log so far. The announcement line is missing from it, as start() has
    // consumed that. A request's line can arrive after its answer, so tests poll for it or stop
    // the site first.
    QByteArray log()
    {
        m_log += m_process.readAllStandardOutput();
        return m_log;
    }

    int port() const { return m_port; }
    qint64 processId() const { return m_process.processId(); }
    QByteArray firstLine() const { return m_firstLine; }
    // Each call makes a new client that belongs to the caller, which also lets stopsOnInterrupt()
    // use one from another thread. The port is read here, so start() must have succeeded before.
    // Twenty seconds without data fail a request instead of hanging the suite.
    std::unique_ptr<httplib::Client> client() const
    {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        client->set_read_timeout(20, 0);
        return client;
    }

private:
    QProcess m_process;
    QByteArray m_firstLine;
    QByteArray m_log;
    // Zero until start() has read a port from the announcement.
    int m_port = 0;
};

// A request that got no answer and an answer without a body both give an empty array. Where the
// difference matters, the tests check the result itself first.
QByteArray body(const httplib::Result &result)
{
    return result ? QByteArray::fromStdString(result->body) : QByteArray();
}

// Each Set-Cookie field is read by its index, because a log-in with "remember" sends two of them.
// The attributes stay with the cookies, so expiry, path and HttpOnly can be checked. Without an
// answer the list is empty.
QList<QNetworkCookie> setCookies(const httplib::Result &result)
{
    QList<QNetworkCookie> cookies;
    if (!result)
        return cookies;
    for (size_t i = 0; i < result->get_header_value_count("Set-Cookie"); ++i)
        cookies += QNetworkCookie::parseCookies(QByteArray::fromStdString(result->get_header_value("Set-Cookie", i)));
    return cookies;
}

// A missing name gives a default cookie. That one has no expiry and is not HttpOnly, so the checks
// on the remembered cookie fail for it as they should.
QNetworkCookie cookieNamed(const QList<QNetworkCookie> &cookies, const QByteArray &name)
{
    for (const QNetworkCookie &cookie : cookies)
        if (cookie.name() == name)
            return cookie;
    return QNetworkCookie();
}

// Sends the cookies back as a browser does: name and value alone, in one field, such as "a=1;
// b=2". An empty list gives no Cookie header at all, not an empty one.
httplib::Headers cookieHeader(const QList<QNetworkCookie> &cookies)
{
    QByteArray header;
    for (const QNetworkCookie &cookie : cookies) {
        if (!header.isEmpty())
            header += "; ";
        header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return header.isEmpty() ? httplib::Headers() : httplib::Headers{{"Cookie", header.toStdString()}};
}

// The bytes serve twice in upload(): as the part that is sent and as the content expected back
// from the archive, so they are encoded once and passed around, not the image.
QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray zipOf(const QString &name, const QByteArray &data)
{
    return ZipFiles::write({{name, data, {}}});
}

// One field of the upload form: "f" carries the picture, "g" the archive of a mesh. The test rows
// fill it by position, so the order of the members matters.
struct Part {
    QByteArray name; // "f" or "g"
    QByteArray fileName;
    QByteArray type;
    QByteArray data;
};

} // namespace

// Lets QList<Part> be a column of test data. The macro specialises a Qt template and has to stand
// at global scope, which is why the unnamed namespace is closed before it and opened again after
// it.
Q_DECLARE_METATYPE(Part)

namespace
{

// The upload body byte for byte as the plug-in's upload manager sends it.
QByteArray multipartBody(const QList<Part> &parts)
{
    QByteArray body;
    for (const Part &part : parts) {
        body += "--" + QByteArray(Boundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"; filename=\"" + part.fileName + "\"\r\n";
        body += "Content-Type: " + part.type + "\r\n\r\n";
        // The line break after the data belongs to the next delimiter and not to the file. The
        // receiver therefore gets the file's bytes unchanged, which upload() checks byte for byte.
        body += part.data + "\r\n";
    }
    body += "--" + QByteArray(Boundary) + "--\r\n";
    return body;
}

// The kind of content is the whole query, as in "?stamp", not a key with a value. An empty word
// leaves a bare "?", which is the "no kind word" row. With no cookies the request comes from
// nobody logged in.
httplib::Result postUpload(httplib::Client &client, const QByteArray &word, const QList<Part> &parts,
                           const QList<QNetworkCookie> &cookies)
{
    httplib::Headers headers = cookieHeader(cookies);
    // The plug-in names the host alone, without the port.
    headers.emplace("Host", "127.0.0.1");
    headers.emplace("User-Agent", "Hivora 2011");
    // Sent with each upload, so that logNamesRequestsWithoutSecrets() can check that the value
    // never shows up in the log.
    headers.emplace("Authorization", "Basic Og==");
    const QByteArray content = multipartBody(parts);
    // The body goes over as a std::string with its length, so zero bytes inside pictures and
    // archives do not cut it short.
    return client.Post(("/ajax/_kvlupx?" + word).constData(), headers, content.toStdString(),
                       ("multipart/form-data; boundary=" + QByteArray(Boundary)).constData());
}

// The three strings are what metadata.xml says; files holds each entry's bytes under its name. The
// map is sorted by name, so revise() can compare the keys of two archives whatever the order of
// their entries.
struct Archive {
    QString type, name, thumbnail;
    QMap<QString, QByteArray> files;
};

// Opens a downloaded archive as the plug-in's installation reads it: flat, metadata.xml first.
bool readArchive(const QByteArray &bytes, Archive *archive)
{
    // False for bytes that cannot be read as a zip and for an entry whose name holds a slash. True
    // says only that the archive is readable and flat; whether the files its metadata names are
    // really there is left to the callers.
    QList<QPair<QString, QByteArray>> entries;
    if (!ZipFiles::read(bytes, &entries))
        return false;
    for (const auto &entry : qAsConst(entries)) {
        if (entry.first.contains(QLatin1Char('/')))
            return false;
        archive->files.insert(entry.first, entry.second);
    }
    const Hivora::MetadataReader metadata(archive->files.value(QStringLiteral("metadata.xml")));
    archive->type = metadata.Value(QStringLiteral("type"));
    archive->name = metadata.Value(QStringLiteral("name"));
    archive->thumbnail = metadata.Value(QStringLiteral("thumbnail"));
    return true;
}

// A missing field and a missing answer both give an empty array. rangedDownload() uses this to
// check that a complete answer has no Content-Range.
QByteArray header(const httplib::Result &result, const char *name)
{
    return result ? QByteArray::fromStdString(result->get_header_value(name)) : QByteArray();
}

// "Name: value" of each header field, but those naming the moment or the connection.
QStringList fields(const httplib::Result &result)
{
    // The request must have been answered, as the result is used unchecked. Sorting makes two
    // answers comparable whatever order their fields came in; Date and Keep-Alive may differ
    // between two requests for the same thing and are left out.
    QStringList lines;
    for (const auto &field : result->headers)
        if (field.first != "Date" && field.first != "Keep-Alive")
            lines << QString::fromStdString(field.first + ": " + field.second);
    lines.sort();
    return lines;
}

// Repr-Digest of a complete archive.
QByteArray reprDigest(const QByteArray &archive)
{
    return "sha-256=:" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toBase64() + ':';
}

// What a transfer got before it ended, and how it ended.
struct Transfer {
    httplib::Response response; // status and headers
    QByteArray body;
    // Stays Unknown until fetch() has stored how the request ended, so a Transfer that was never
    // filled does not look like a success.
    httplib::Error error = httplib::Error::Unknown;

    QByteArray header(const char *name) const { return QByteArray::fromStdString(response.get_header_value(name)); }
};

// Unlike a plain Get, keeps the headers and the bytes of a transfer that fails partway.
Transfer fetch(httplib::Client &client, const std::string &path, const httplib::Headers &headers = {})
{
    Transfer transfer;
    // The first callback runs when the status and headers have arrived, before the body, and
    // copies them; the second adds each piece of the body as it comes. Returning true means go on,
    // false would cancel the transfer. Get() blocks until the end, so both may hold a reference to
    // the local variable. When no answer arrives, the copied response keeps its default status and
    // the tests' status checks fail.
    const httplib::Result result = client.Get(
        path, headers,
        [&transfer](const httplib::Response &response) {
            transfer.response = response;
            return true;
        },
        [&transfer](const char *data, size_t length) {
            transfer.body.append(data, int(length));
            return true;
        });
    transfer.error = result.error();
    return transfer;
}

// GMT stands in quotes, so it is matched as plain letters and says nothing to Qt about the time
// zone. httpTime() has to add that itself.
const QString ImfDate = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");

QDateTime httpTime(const QByteArray &text)
{
    const QDateTime parsed = QLocale::c().toDateTime(QString::fromLatin1(text), ImfDate);
    // Parsing gives a time in the machine's own zone. Taking its date and time over as UTC makes
    // "10:00:00 GMT" mean 10:00 UTC; otherwise toUTC() in httpDate() would shift it by the local
    // offset. Text that does not parse gives an invalid date.
    return parsed.isValid() ? QDateTime(parsed.date(), parsed.time(), Qt::UTC) : QDateTime();
}

// A date as a client may send it: "imf", "rfc850" or "asctime"; any other form is sent as it is.
std::string httpDate(const QDateTime &time, const QString &form)
{
    const QDateTime utc = time.toUTC();
    const QLocale c = QLocale::c();
    QString text = form;
    // Ten o'clock UTC on 3 May 2011 becomes "Tue, 03 May 2011 10:00:00 GMT", "Tuesday, 03-May-11
    // 10:00:00 GMT" or "Tue May  3 10:00:00 2011". The last form pads the day with a space to two
    // places, which Qt's date formats cannot do, so the day is put in with a field width of 2. The
    // C locale keeps the names English on any machine.
    if (form == QLatin1String("imf"))
        text = c.toString(utc, ImfDate);
    else if (form == QLatin1String("rfc850"))
        text = c.toString(utc, QStringLiteral("dddd, dd-MMM-yy hh:mm:ss 'GMT'"));
    else if (form == QLatin1String("asctime"))
        text = c.toString(utc, QStringLiteral("ddd MMM ")) + QStringLiteral("%1").arg(utc.date().day(), 2) +
               c.toString(utc, QStringLiteral(" hh:mm:ss yyyy"));
    return text.toStdString();
}

// Unpacked as the host unpacks a download, the files metadata.xml names are in Temp/<name>.
void verifyInstalls(const QByteArray &zip, const QString &fileName, const QString &kind)
{
    // A failed check in here returns from this function alone, not from the test that called it.
    // Callers therefore ask QTest::currentTestFailed() before they go on.
    QTemporaryDir temp;
    const QString saved = temp.filePath(fileName);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(zip);
    // Closed before unpacking, so that all bytes are on disk when the kernel opens the file by its
    // path.
    file.close();
    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(saved, temp.path()));
    // The folder takes the archive's name without the last suffix: cracked_earth.zip is expected
    // in cracked_earth. The file name passed in therefore matters and not just the bytes.
    const QDir folder(temp.filePath(QFileInfo(saved).completeBaseName()));
    const Hivora::MetadataReader installed(folder.filePath(QStringLiteral("metadata.xml")));
    QCOMPARE(installed.Value(QStringLiteral("type")), kind);
    QVERIFY(folder.exists(installed.Value(QStringLiteral("name"))));
    QVERIFY(folder.exists(installed.Value(QStringLiteral("thumbnail"))));
}

// A page as the community window shows it: a view of the window's size, in the host's look.
// Answers whether it loaded.
bool showInWindow(QWebView *view, const QString &url)
{
    view->resize(Hivora::BrowserConstants::WindowWidth, Hivora::BrowserConstants::WindowHeight);
    view->show();
    // The spy is set up before loading starts, so the signal cannot be missed.
    QSignalSpy finished(view, &QWebView::loadFinished);
    view->load(QUrl(url));
    // The signal's argument is read only after wait() has seen one; on a timeout the list would be
    // empty and first() invalid. The argument says whether the load succeeded.
    return finished.wait(20000) && finished.first().first().toBool();
}

QImage rendered(QWebView *view)
{
    QImage image(view->page()->viewportSize(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels. A fixed fill makes two pictures of the same page
    // comparable even where the page paints nothing.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    view->page()->mainFrame()->render(&painter);
    return image;
}

// The sum of the differences in red, green and blue, from 0 to 765, with alpha left out. Greys of
// 40 and 60 are 3 x 20 = 60 apart, which just reaches the limit used for "stands out".
int colourDistance(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

// How many pixels of the area stand out from the colour.
int pixelsApart(const QImage &image, const QRect &area, QRgb colour)
{
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the area, hence <=. An area
    // of 13 by 13 is counted as exactly 169 pixels. The area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += colourDistance(image.pixel(x, y), colour) >= 60 ? 1 : 0;
    return count;
}

QStringList filesBelow(const QString &folder)
{
    QStringList files;
    // Hidden files are listed too, so a leftover whose name starts with a dot would be noticed. A
    // folder that does not exist gives an empty list, so the uploads folder may be missing.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

} // namespace

class tst_CommunitySite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pages_data();
    void pages();
    void sessionLogIn();
    void rememberMeSurvivesRestart();
    void testLogInWithoutTheForm();
    void headerFitsTheWindow_data();
    void headerFitsTheWindow();
    void checkboxShowsOnTheDarkLook();
    void upload_data();
    void upload();
    void uploadRefused_data();
    void uploadRefused();
    void uploadedNamesStayInRoot();
    void basicAuthentication();
    void splash();
    void contentArchives_data();
    void contentArchives();
    void slowDownload();
    void conditionalDownload_data();
    void conditionalDownload();
    void rangedDownload_data();
    void rangedDownload();
    void droppedDownload_data();
    void droppedDownload();
    void badDigest();
    void stalledDownload();
    void revise_data();
    void revise();
    void revisePageOnlyShows();
    void revisionLastsOneRun();
    void badOptions_data();
    void badOptions();
    void commandLine();
    void autoclickOnce();
    void stopsOnInterrupt_data();
    void stopsOnInterrupt();
    void logNamesRequestsWithoutSecrets();
    void stopsOnTerminate();

private:
    // Declared before m_site and so destroyed after it: the site has ended by the time its root
    // folder is removed.
    QTemporaryDir m_root;
    // Shared by most tests, so its sessions, uploads and log pile up during the run. Tests on it
    // compare states before and after, or look for their own items, and do not expect an empty
    // site.
    Site m_site;
    QList<QByteArray> m_secrets; // cookie values handed out; none may reach the log
    QList<QNetworkCookie> logIn(const Site &site, bool remember);
};

void tst_CommunitySite::initTestCase()
{
    initTestHost();
    // The pages are seen in the host's dark look, which the engine's own controls follow.
    kelvara::app::ApplyHostLook();
    QVERIFY(m_root.isValid());
    // The fixed date gives splash() a known value to compare with. If a check in this function
    // fails, Qt Test skips the other tests.
    QVERIFY2(m_site.start({QStringLiteral("--root"), m_root.path(), QStringLiteral("--lastmodified"),
                           QStringLiteral("05-04-2011")}),
             m_site.firstLine().constData());
}

QList<QNetworkCookie> tst_CommunitySite::logIn(const Site &site, bool remember)
{
    // The form is URL-encoded, so the user is "Ada <b>", a name with markup that shows whether
    // pages escape it. One cookie comes back for a plain log-in and two with remember; the callers
    // check the number where it counts.
    auto client = site.client();
    std::string form = "username=Ada+%3Cb%3E&password=secret&next=%2Fhivora%2Fstamps";
    if (remember)
        form += "&remember=1";
    const httplib::Result result = client->Post("/hivora/login", form, "application/x-www-form-urlencoded");
    const QList<QNetworkCookie> cookies = setCookies(result);
    // Each value handed out is noted, whichever site gave it, for the search of the shared site's
    // log near the end. A test that logs in without this function has to add its cookies itself.
    for (const QNetworkCookie &cookie : cookies)
        m_secrets << cookie.value();
    return cookies;
}

void tst_CommunitySite::pages_data()
{
    // Each row is one GET: the status it must give, then pieces of text the body must hold and
    // pieces it must not. Where both lists are empty, only the status counts.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    QTest::newRow("home links every section and every branch of the link handling")
        << "/hivora" << 200
        << QStringList{"href=\"/hivora/tutorials_latest\"", "href=\"/hivora/basem\"",       "href=\"/hivora/stamps\"",
                       "href=\"/hivora/stencils\"",         "href=\"/tutorials/",           "href=\"/forum/",
                       "href=\"/showcase/turntable/",       "href=\"http://example.org/\"", "href=\"/hivora/login"}
        << QStringList{"upload-box"};
    QTest::newRow("stamps section lists its items with download links")
        << "/hivora/stamps" << 200
        << QStringList{"href=\"/downloads/stamps/cracked_earth.zip\"", "href=\"/hivora/stamps/cracked_earth\""}
        << QStringList{"upload-box", "/downloads/stencils/"};
    QTest::newRow("stamps section with the upload box")
        << "/hivora/stamps?show_upload_box=1" << 200 << QStringList{"id=\"upload-box\"", "Stamp\u2026"}
        << QStringList();
    QTest::newRow("stencils section with the upload box")
        << "/hivora/stencils?show_upload_box=1" << 200
        << QStringList{"id=\"upload-box\"", "/downloads/stencils/honeycomb.zip"} << QStringList();
    QTest::newRow("base meshes section with the upload box")
        << "/hivora/basem?show_upload_box=1" << 200
        << QStringList{"id=\"upload-box\"", "Mesh\u2026", "/downloads/meshes/chess_pawn.zip"} << QStringList();
    QTest::newRow("upload box only for the value 1")
        << "/hivora/basem?show_upload_box=0" << 200 << QStringList() << QStringList{"upload-box"};
    QTest::newRow("item page with its download link")
        << "/hivora/basem/chess_pawn" << 200
        << QStringList{"href=\"/downloads/meshes/chess_pawn.zip\"", "chess_pawn.obj"} << QStringList();
    QTest::newRow("latest tutorials link to the tutorials section")
        << "/hivora/tutorials_latest" << 200 << QStringList{"href=\"/tutorials/first-steps\""} << QStringList();
    QTest::newRow("tutorial") << "/tutorials/first-steps" << 200 << QStringList{"First steps"} << QStringList();
    QTest::newRow("forum thread") << "/forum/general/welcome" << 200 << QStringList{"Introduce"} << QStringList();
    QTest::newRow("forum thread in capitals")
        << "/FORUM/GENERAL/WELCOME" << 200 << QStringList{"Introduce"} << QStringList();
    QTest::newRow("showcase turntable") << "/showcase/turntable/bronze-owl" << 200 << QStringList{"Bronze owl"}
                                        << QStringList();
    QTest::newRow("unknown item") << "/hivora/stamps/no_such_stamp" << 404 << QStringList() << QStringList();
    // The item exists, but as a stamp. A page or an archive must be asked for under its own kind,
    // otherwise the answer is 404 as for an unknown name.
    QTest::newRow("item under another kind's section")
        << "/hivora/stencils/cracked_earth" << 404 << QStringList() << QStringList();
    QTest::newRow("archive under another kind's folder")
        << "/downloads/meshes/cracked_earth.zip" << 404 << QStringList() << QStringList();
    QTest::newRow("link test page") << "/test/navigation" << 200
                                    << QStringList{"target=\"_blank\"",
                                                   "about:blank",
                                                   "/test/broken-download/",
                                                   "/test/dropped-download/",
                                                   "/test/stalled-download/",
                                                   "/test/bad-digest/",
                                                   "/downloads/slow/",
                                                   "http://example.org/?via=127.0.0.1",
                                                   "/FORUM/",
                                                   "href=\"/test/revise?item="}
                                    << QStringList();
    QTest::newRow("auto-click page clicks the given link")
        << "/test/autoclick?href=/downloads/stamps/cracked_earth.zip" << 200
        << QStringList{"<a id=\"autoclick\" href=\"/downloads/stamps/cracked_earth.zip\">", "dispatchEvent"}
        << QStringList{"target=\"_blank\""};
    QTest::newRow("auto-click page into a new window")
        << "/test/autoclick?href=http://example.org/&target=_blank" << 200
        << QStringList{"href=\"http://example.org/\" target=\"_blank\""} << QStringList();
    // Decoded, the link holds a quote and a bracket that would close the href attribute and start
    // a script element. The page must contain them as entities, and the raw sequence must be
    // absent.
    QTest::newRow("auto-click page escapes the link")
        << "/test/autoclick?href=%2Fhivora%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E" << 200
        << QStringList{"/hivora&quot;&gt;&lt;script&gt;"} << QStringList{"\"><script>alert"};
    QTest::newRow("auto-click page refuses script links")
        << "/test/autoclick?href=javascript:alert(1)" << 400 << QStringList() << QStringList{"javascript:alert"};
    QTest::newRow("new version of nothing") << "/test/revise" << 400 << QStringList{"item must name"} << QStringList();
    QTest::newRow("new version of an unknown item")
        << "/test/revise?item=no_such_item" << 404 << QStringList() << QStringList();
    // The name decodes to "../catalog" and gets 400, while a well-formed name that does not exist,
    // in the row above, gets 404. The two cases must stay apart.
    QTest::newRow("new version of a path") << "/test/revise?item=..%2Fcatalog" << 400 << QStringList() << QStringList();
    QTest::newRow("broken download fails with the asked status")
        << "/test/broken-download/missing.zip?status=503" << 503 << QStringList() << QStringList();
    QTest::newRow("dropped download of an unknown item")
        << "/test/dropped-download/no_such_item.zip" << 404 << QStringList() << QStringList();
    QTest::newRow("stalled download of an unknown item")
        << "/test/stalled-download/no_such_item.zip" << 404 << QStringList() << QStringList();
    QTest::newRow("false digest of an unknown item")
        << "/test/bad-digest/no_such_item.zip" << 404 << QStringList() << QStringList();
    // The position must lie below the archive's size, so a drop at or past the end is refused with
    // 400 instead of turning into a complete download.
    QTest::newRow("dropped download past its end") << "/test/dropped-download/honeycomb.zip?at=99999999" << 400
                                                   << QStringList{"at must be below"} << QStringList();
    QTest::newRow("stalled download after no number of bytes")
        << "/test/stalled-download/honeycomb.zip?at=-5" << 400 << QStringList{"at must be"} << QStringList();
    QTest::newRow("unknown page") << "/hivora/nowhere/at/all" << 404 << QStringList{"Page not found"} << QStringList();
}

void tst_CommunitySite::pages()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // httplib does not follow redirects unless it is told to, so the status is that of the very
    // address in the row.
    const httplib::Result result = m_site.client()->Get(path.toStdString().c_str());
    QVERIFY(result);
    QCOMPARE(result->status, status);
    const QString text = QString::fromUtf8(body(result));
    for (const QString &s : present)
        QVERIFY2(text.contains(s), qPrintable(s));
    for (const QString &s : absent)
        QVERIFY2(!text.contains(s), qPrintable(s));
}

void tst_CommunitySite::sessionLogIn()
{
    auto client = m_site.client();
    QCOMPARE(body(client->Get("/hivora/checklogin")), QByteArray("0"));

    // An empty password is refused, and the refusal must not set a cookie.
    const httplib::Result refused =
        client->Post("/hivora/login", "username=Ada&password=", "application/x-www-form-urlencoded");
    QVERIFY(refused);
    QVERIFY(setCookies(refused).isEmpty());

    const httplib::Result result = client->Post("/hivora/login", "username=Ada&password=x&next=%2Fhivora%2Fstamps",
                                                "application/x-www-form-urlencoded");
    QVERIFY(result);
    // 303 makes a browser fetch the next page with GET, so a reload there does not send the log-in
    // form again.
    QCOMPARE(result->status, 303);
    QCOMPARE(QByteArray::fromStdString(result->get_header_value("Location")), QByteArray("/hivora/stamps"));
    const QList<QNetworkCookie> cookies = setCookies(result);
    QCOMPARE(cookies.size(), 1);
    m_secrets << cookies.first().value();
    QVERIFY(cookies.first().isSessionCookie());
    QVERIFY(cookies.first().isHttpOnly());
    QCOMPARE(cookies.first().path(), QStringLiteral("/"));

    QCOMPARE(body(client->Get("/hivora/checklogin", cookieHeader(cookies))), QByteArray("1"));
    // Same name, same length, other value: if the site judged a session by the look of its cookie,
    // this one would pass.
    QNetworkCookie forged = cookies.first();
    forged.setValue(QByteArray(forged.value().size(), 'a'));
    QCOMPARE(body(client->Get("/hivora/checklogin", cookieHeader({forged}))), QByteArray("0"));
    QVERIFY(body(client->Get("/hivora", cookieHeader(cookies))).contains("Signed in as <b>Ada</b>"));

    const httplib::Result out = client->Get("/hivora/logout", cookieHeader(cookies));
    QVERIFY(out);
    QCOMPARE(out->status, 303);
    // The old cookie is sent once more after logging out. The answer 0 shows that the session has
    // ended on the server and was not merely forgotten by the client.
    QCOMPARE(body(client->Get("/hivora/checklogin", cookieHeader(cookies))), QByteArray("0"));
}

void tst_CommunitySite::rememberMeSurvivesRestart()
{
    QTemporaryDir root;
    QList<QNetworkCookie> remembered;
    {
        // The block ends the first site before the second starts. Both use the same root folder,
        // which is the only thing they share.
        Site site;
        QVERIFY(site.start({QStringLiteral("--root"), root.path()}));
        const QList<QNetworkCookie> cookies = logIn(site, true);
        QCOMPARE(cookies.size(), 2);
        const QNetworkCookie remember = cookieNamed(cookies, "kvl_remember");
        QVERIFY(!remember.isSessionCookie());
        QVERIFY(remember.isHttpOnly());
        QVERIFY(remember.expirationDate() > QDateTime::currentDateTimeUtc().addDays(29));
        QVERIFY(cookieNamed(cookies, "kvl_session").isSessionCookie());
        // Only the lasting cookie is kept, as in a browser that was closed and has dropped its
        // session cookies. It must be enough to count as logged in, before the restart and after
        // it.
        remembered = {remember};
        QCOMPARE(body(site.client()->Get("/hivora/checklogin", cookieHeader(remembered))), QByteArray("1"));
        // Names are shown escaped.
        QVERIFY(body(site.client()->Get("/hivora", cookieHeader(remembered))).contains("Ada &lt;b&gt;"));
        QCOMPARE(site.stop(), 0);
    }
    // Kept for the next start, but never the token itself.
    QFile state(root.filePath(QStringLiteral("state/remember.json")));
    QVERIFY(state.open(QIODevice::ReadOnly));
    const QByteArray saved = state.readAll();
    QVERIFY(saved.contains("Ada <b>"));
    QVERIFY(!saved.contains(remembered.first().value()));
    // This site gets another port. The cookie is sent by hand, so it does not depend on the
    // address it came from.
    Site again;
    QVERIFY(again.start({QStringLiteral("--root"), root.path()}));
    QCOMPARE(body(again.client()->Get("/hivora/checklogin", cookieHeader(remembered))), QByteArray("1"));
    // Logging out must withdraw the remembered token as well, or the same cookie would log the
    // user in again.
    QVERIFY(again.client()->Get("/hivora/logout", cookieHeader(remembered)));
    QCOMPARE(body(again.client()->Get("/hivora/checklogin", cookieHeader(remembered))), QByteArray("0"));
}

void tst_CommunitySite::testLogInWithoutTheForm()
{
    auto client = m_site.client();
    const httplib::Result result = client->Get("/test/login?user=Bob&remember=1&next=%2Fhivora%2Fbasem");
    QVERIFY(result);
    QCOMPARE(result->status, 303);
    QCOMPARE(QByteArray::fromStdString(result->get_header_value("Location")), QByteArray("/hivora/basem"));
    const QList<QNetworkCookie> cookies = setCookies(result);
    QCOMPARE(cookies.size(), 2);
    for (const QNetworkCookie &cookie : cookies)
        m_secrets << cookie.value();
    QCOMPARE(body(client->Get("/hivora/checklogin", cookieHeader(cookies))), QByteArray("1"));
    // Nobody, and nowhere else.
    QVERIFY(setCookies(client->Get("/test/login?user=")).isEmpty());
    // An address starting with two slashes would take a browser to another host. The site falls
    // back to its own home page instead.
    QCOMPARE(QByteArray::fromStdString(
                 client->Get("/test/login?user=Bob&next=//example.org/")->get_header_value("Location")),
             QByteArray("/hivora"));
}

void tst_CommunitySite::headerFitsTheWindow_data()
{
    QTest::addColumn<QString>("user"); // empty: not logged in
    QTest::addColumn<QString>("page");

    QTest::newRow("logged out") << QString() << "/hivora";
    QTest::newRow("short name, long page") << "demo"
                                           << "/hivora";
    QTest::newRow("short name, short page") << "demo"
                                            << "/hivora/tutorials_latest";
    QTest::newRow("longest name there is") << QString(64, QLatin1Char('W')) << "/hivora";
}

// The header holds the logo, every section and the account on one line within the window's
// default width, a vertical scroll bar included, whatever the user's name.
void tst_CommunitySite::headerFitsTheWindow()
{
    QFETCH(QString, user);
    QFETCH(QString, page);

    const QString site = QStringLiteral("http://127.0.0.1:%1").arg(m_site.port());
    QWebView view;
    // One load does both steps: the log-in address sets the cookie and redirects to the page. The
    // page is percent-encoded because it is a value inside a query, so /hivora is sent as
    // %2Fhivora. Each QWebView starts with its own cookies, so the logged-out row is not touched
    // by the others.
    const QString address = user.isEmpty() ? site + page
                                           : site + QStringLiteral("/test/login?user=%1&next=%2")
                                                        .arg(user, QString::fromLatin1(QUrl::toPercentEncoding(page)));
    QVERIFY(showInWindow(&view, address));
    QWebFrame *frame = view.page()->mainFrame();
    // A maximum of 0 means there is nothing to scroll to sideways, so the page is no wider than
    // the view.
    QCOMPARE(frame->scrollBarMaximum(Qt::Horizontal), 0);

    const QWebElement header = frame->findFirstElement(QStringLiteral("header.top"));
    QVERIFY(!header.isNull());
    const QRect bar = header.geometry();
    QVERIFY(bar.width() <= Hivora::BrowserConstants::WindowWidth);
    const QWebElement account = header.findFirst(QStringLiteral(".account a.button"));
    QCOMPARE(account.toPlainText(), user.isEmpty() ? QStringLiteral("Log in") : QStringLiteral("Log out"));

    // Left to right without overlapping, each inside the bar and centred on one line.
    const QWebElementCollection links = header.findAll(QStringLiteral("a"));
    QCOMPARE(links.count(), 9); // the logo, seven sections, the account's button
    const int middle = bar.center().y();
    // Holds the right edge of the link before, starting at the bar's left edge. A link 50 pixels
    // wide at 10 ends at 59, and the next may not begin before 59. The check depends on findAll()
    // giving the links in document order.
    int right = bar.left();
    for (const QWebElement &link : links) {
        const QRect box = link.geometry();
        // The message shown on failure: the link's text, its position and its size, such as
        // "Stamps 120,8 60x24".
        const QByteArray what = link.toPlainText().toUtf8() + ' ' + QByteArray::number(box.left()) + ',' +
                                QByteArray::number(box.top()) + ' ' + QByteArray::number(box.width()) + 'x' +
                                QByteArray::number(box.height());
        QVERIFY2(box.left() >= right && box.right() <= bar.right(), what.constData());
        QVERIFY2(box.top() >= bar.top() && box.bottom() <= bar.bottom(), what.constData());
        // Three pixels of play, since links of different heights need not have their centres on
        // exactly the same row.
        QVERIFY2(qAbs(box.center().y() - middle) <= 3, what.constData());
        right = box.right();
    }

    if (user.isEmpty())
        return;
    const QWebElement who = header.findFirst(QStringLiteral(".who"));
    QVERIFY(who.geometry().right() < account.geometry().left());
    // The last of the nine links is the account's button, so the one at count - 2, index 7, is the
    // last section. The name must lie between those two.
    QVERIFY(who.geometry().left() > links.at(links.count() - 2).geometry().right());
    // A name cut short is there whole on hovering.
    QCOMPARE(who.attribute(QStringLiteral("title")), user);
    QCOMPARE(who.findFirst(QStringLiteral("b")).toPlainText(), user);
}

// The log-in form's "Remember me" box shows on the dark page whether ticked or not.
void tst_CommunitySite::checkboxShowsOnTheDarkLook()
{
    QWebView view;
    QVERIFY(showInWindow(&view, QStringLiteral("http://127.0.0.1:%1/hivora/login").arg(m_site.port())));
    QWebElement box = view.page()->mainFrame()->findFirstElement(QStringLiteral("input[type=checkbox]"));
    QVERIFY(!box.isNull());
    const QRect area = box.geometry();
    // A box of almost no size would make the pixel counts below meaningless.
    QVERIFY(area.width() >= 10 && area.height() >= 10);
    QVERIFY(!box.evaluateJavaScript(QStringLiteral("this.checked")).toBool());

    const QImage unticked = rendered(&view);
    // The form's own colour, a little way off the box's left edge.
    const QRgb around = unticked.pixel(area.left() - 8, area.center().y());
    const int size = area.width() * area.height();
    const int standing = pixelsApart(unticked, area, around);
    // A quarter of the box must stand out from the form around it. For a box of 13 by 13 that is
    // 169 / 4 = 42 pixels.
    QVERIFY2(standing >= size / 4, qPrintable(QStringLiteral("%1 of %2 pixels").arg(standing).arg(size)));

    // Ticked by script, so no click and no mouse position come into it. The second picture is then
    // compared with the first, pixel by pixel, where the earlier check compared with a single
    // colour.
    box.evaluateJavaScript(QStringLiteral("this.checked = true"));
    const QImage ticked = rendered(&view);
    int changed = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            changed += colourDistance(ticked.pixel(x, y), unticked.pixel(x, y)) >= 60 ? 1 : 0;
    QVERIFY2(changed >= size / 4, qPrintable(QStringLiteral("%1 of %2 pixels").arg(changed).arg(size)));
}

void tst_CommunitySite::upload_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QList<Part>>("parts");
    QTest::addColumn<QString>("contentName"); // the content file the new archive names
    QTest::addColumn<QByteArray>("content");

    // One even grey is enough here: the test follows the bytes and the names through the site, not
    // what the picture shows.
    QImage picture(64, 48, QImage::Format_Grayscale8);
    picture.fill(90);
    const QByteArray image = png(picture);
    const QByteArray obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

    // The plug-in declares every picture image/jpeg, whatever it is.
    QTest::newRow("stamp") << QByteArray("stamp") << "stamps"
                           << QList<Part>{{"f", "holiday.photo.JPG", "image/jpeg", image}} << "holiday.photo.JPG"
                           << image;
    QTest::newRow("stencil") << QByteArray("stencil") << "stencils"
                             << QList<Part>{{"f", "weave.png", "image/jpeg", image}} << "weave.png" << image;
    // The content name comes from the file inside the zip, not from the zip's own name, and its
    // space becomes an underscore. The picture is sent along as the preview.
    QTest::newRow("mesh with its preview and archive")
        << QByteArray("mesh") << "basem"
        << QList<Part>{{"f", "preview.png", "image/jpeg", image},
                       {"g", "KelvaraMeshArchiveAb12Cd.zip", "application/zip", zipOf("Goblin Head.obj", obj)}}
        << "Goblin_Head.obj" << obj;
}

void tst_CommunitySite::upload()
{
    QFETCH(QByteArray, word);
    QFETCH(QString, section);
    QFETCH(QList<Part>, parts);
    QFETCH(QString, contentName);
    QFETCH(QByteArray, content);

    const QList<QNetworkCookie> cookies = logIn(m_site, false);
    auto client = m_site.client();
    const httplib::Result result = postUpload(*client, word, parts, cookies);
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    const QString address = QString::fromUtf8(body(result));
    // The whole answer must be the new page's address and nothing else. The port has to be there
    // although the upload's Host header leaves it out. The first capture is the path, the second
    // the item's name, made of "u", digits, a dash and lower-case characters.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:%1(/hivora/%2/(u\\d+-[a-z0-9_]+))$")
                               .arg(m_site.port())
                               .arg(section))
            .match(address);
    QVERIFY2(match.hasMatch(), qPrintable(address));
    const QString pagePath = match.captured(1);
    const QString slug = match.captured(2);

    const httplib::Result page = client->Get(pagePath.toStdString().c_str());
    QVERIFY(page);
    QCOMPARE(page->status, 200);
    QVERIFY(body(page).contains("by Ada &lt;b&gt;"));
    const QByteArray listing = body(client->Get(("/hivora/" + section).toStdString().c_str()));
    QVERIFY(listing.contains(("href=\"" + pagePath + "\"").toUtf8()));
    // The page section and the download folder share a name except for meshes: /hivora/basem goes
    // with /downloads/meshes.
    const QString folder = section == QLatin1String("basem") ? QStringLiteral("meshes") : section;
    const QByteArray download = QStringLiteral("/downloads/%1/%2.zip").arg(folder, slug).toUtf8();
    QVERIFY(listing.contains(download));

    Archive archive;
    const httplib::Result zip = client->Get(download.constData());
    QVERIFY(zip);
    QCOMPARE(zip->status, 200);
    QVERIFY(readArchive(body(zip), &archive));
    QCOMPARE(archive.type, QString::fromLatin1(word));
    QCOMPARE(archive.name, contentName);
    // The content must come back byte for byte, so the site may neither re-encode a picture nor
    // alter a mesh.
    QCOMPARE(archive.files.value(archive.name), content);
    QVERIFY(!QImage::fromData(archive.files.value(archive.thumbnail)).isNull());
}

void tst_CommunitySite::uploadRefused_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QList<Part>>("parts");
    QTest::addColumn<int>("status");

    const QByteArray image = png(QImage(8, 8, QImage::Format_Grayscale8));
    const QList<Part> stamp{{"f", "a.png", "image/jpeg", image}};
    // Three kinds of refusal are kept apart: 403 when nobody is logged in, 400 when the kind or a
    // needed part is missing or unknown, and 415 when the parts are there but their bytes are not
    // what they should be.
    QTest::newRow("not logged in") << QByteArray("stamp") << false << stamp << 403;
    QTest::newRow("unknown kind") << QByteArray("brush") << true << stamp << 400;
    QTest::newRow("no kind word") << QByteArray() << true << stamp << 400;
    QTest::newRow("no image part") << QByteArray("stamp") << true
                                   << QList<Part>{{"g", "a.zip", "application/zip", zipOf("a.obj", "v 0 0 0\n")}}
                                   << 400;
    QTest::newRow("mesh without its archive") << QByteArray("mesh") << true << stamp << 400;
    QTest::newRow("not an image") << QByteArray("stamp") << true
                                  << QList<Part>{{"f", "a.jpg", "image/jpeg", "GIF89a but not really"}} << 415;
    QTest::newRow("mesh archive without a mesh")
        << QByteArray("mesh") << true
        << QList<Part>{stamp.first(), {"g", "b.zip", "application/zip", zipOf("readme.txt", "hello")}} << 415;
    QTest::newRow("mesh archive that is no zip")
        << QByteArray("mesh") << true << QList<Part>{stamp.first(), {"g", "b.zip", "application/zip", "PK junk"}}
        << 415;
}

void tst_CommunitySite::uploadRefused()
{
    QFETCH(QByteArray, word);
    QFETCH(bool, loggedIn);
    QFETCH(QList<Part>, parts);
    QFETCH(int, status);

    const QList<QNetworkCookie> cookies = loggedIn ? logIn(m_site, false) : QList<QNetworkCookie>();
    // The shared root already holds files from earlier uploads, so the listing before is compared
    // with the listing after. A refusal may not leave even a partial file behind.
    const QStringList before = filesBelow(m_root.path() + QStringLiteral("/uploads"));
    const httplib::Result result = postUpload(*m_site.client(), word, parts, cookies);
    QVERIFY(result);
    QCOMPARE(result->status, status);
    // A successful upload answers with an address, so the text of a refusal must not begin like
    // one.
    QVERIFY(!body(result).startsWith("http"));
    QCOMPARE(filesBelow(m_root.path() + QStringLiteral("/uploads")), before);
}

void tst_CommunitySite::uploadedNamesStayInRoot()
{
    QTemporaryDir outside;
    // The dots climb towards the top of the file system, and the path of the outside folder leads
    // down again: "../../../../../../../tmp/x/evil.png". Going up from the top stays at the top,
    // so surplus steps do no harm to the path.
    const QString hostileName = QStringLiteral("../../../../../../..") + outside.path() + QStringLiteral("/evil.png");
    const QList<QNetworkCookie> cookies = logIn(m_site, false);
    const QByteArray image = png(QImage(8, 8, QImage::Format_Grayscale8));
    const httplib::Result result =
        postUpload(*m_site.client(), "stamp", {{"f", hostileName.toUtf8(), "image/jpeg", image}}, cookies);
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    QVERIFY(filesBelow(outside.path()).isEmpty());
    // Canonical paths on both sides, because the temporary folder can itself be reached through a
    // symbolic link and a file below it could be a link leading out.
    const QString root = QDir(m_root.path()).canonicalPath();
    for (const QString &file : filesBelow(m_root.path()))
        QVERIFY2(QFileInfo(file).canonicalFilePath().startsWith(root + QLatin1Char('/')), qPrintable(file));

    const QString slug = QString::fromUtf8(body(result)).section(QLatin1Char('/'), -1);
    Archive archive;
    QVERIFY(readArchive(body(m_site.client()->Get(("/downloads/stamps/" + slug + ".zip").toStdString().c_str())),
                        &archive));
    // The upload is accepted, but only the last piece of the name is left, in the metadata and in
    // the archive's entry alike.
    QCOMPARE(archive.name, QStringLiteral("evil.png"));
    QVERIFY(archive.files.contains(QStringLiteral("evil.png")));
}

void tst_CommunitySite::basicAuthentication()
{
    Site beta;
    QVERIFY(beta.start({QStringLiteral("--require-basic-auth"), QStringLiteral("beta:s3cret")}));
    auto client = beta.client();
    const httplib::Result none = client->Get("/hivora");
    QVERIFY(none);
    QCOMPARE(none->status, 401);
    QVERIFY(QByteArray::fromStdString(none->get_header_value("WWW-Authenticate")).startsWith("Basic realm="));
    const httplib::Headers wrong{{"Authorization", "Basic " + QByteArray("beta:wrong").toBase64().toStdString()}};
    QCOMPARE(client->Get("/hivora/checklogin", wrong)->status, 401);
    const httplib::Headers right{{"Authorization", "Basic " + QByteArray("beta:s3cret").toBase64().toStdString()}};
    const httplib::Result home = client->Get("/hivora", right);
    QVERIFY(home);
    QCOMPARE(home->status, 200);
    // The right credentials open the site but log nobody in: the two checks are independent.
    QCOMPARE(body(client->Get("/hivora/checklogin", right)), QByteArray("0"));
    QCOMPARE(client->Get("/images/splash/splashScreen.png")->status, 401);
    // Stopped before the log is read, so that everything the site wrote has arrived and nothing
    // has to be polled for.
    QCOMPARE(beta.stop(), 0);
    const QByteArray log = beta.log();
    QVERIFY(log.contains("GET /hivora 401\n"));
    QVERIFY(log.contains("GET /hivora 200\n"));
    // Neither the encoded pair nor the password in clear may be logged, whether the request was
    // let in or refused.
    QVERIFY(!log.contains(QByteArray("beta:s3cret").toBase64()));
    QVERIFY(!log.contains("s3cret"));
}

void tst_CommunitySite::splash()
{
    auto client = m_site.client();
    const QByteArray xml = body(client->Get("/images/splash/splashScreen.xml"));
    // The same text that initTestCase() passed with --lastmodified, handed on unchanged as month,
    // day and year.
    QCOMPARE(Hivora::MetadataReader(xml).Value(QStringLiteral("lastmodified")), QStringLiteral("05-04-2011"));
    const QImage picture = QImage::fromData(body(client->Get("/images/splash/splashScreen.png")));
    QCOMPARE(picture.size(), QSize(600, 400));

    // Without the option the date is the picture's own, in the same form.
    Site plain;
    QVERIFY(plain.start({}));
    const QString date = Hivora::MetadataReader(body(plain.client()->Get("/images/splash/splashScreen.xml")))
                             .Value(QStringLiteral("lastmodified"));
    QVERIFY2(QDate::fromString(date, QStringLiteral("MM-dd-yyyy")).isValid(), qPrintable(date));
}

void tst_CommunitySite::contentArchives_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("archive");
    QFile file(QStringLiteral(SITE_CONTENT_DIR "/catalog.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QMap<QString, int> counts;
    const QJsonArray items = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("items")).toArray();
    // The rows come from the catalogue on disk, so an item added there is tested without a change
    // here. The item's name becomes the row's name and must be unique to be told apart in the
    // results.
    for (const QJsonValue &value : items) {
        const QJsonObject item = value.toObject();
        const QString kind = item.value(QLatin1String("kind")).toString();
        ++counts[kind];
        QTest::newRow(qPrintable(item.value(QLatin1String("slug")).toString()))
            << kind << QStringLiteral("/downloads/") + item.value(QLatin1String("archive")).toString();
    }
    // Guards against a catalogue that is empty or was not understood, which would otherwise leave
    // few rows or none and look like success.
    QVERIFY(counts.value(QStringLiteral("stamp")) >= 3);
    QVERIFY(counts.value(QStringLiteral("stencil")) >= 3);
    QVERIFY(counts.value(QStringLiteral("mesh")) >= 3);
}

void tst_CommunitySite::contentArchives()
{
    QFETCH(QString, kind);
    QFETCH(QString, archive);
    const httplib::Result result = m_site.client()->Get(archive.toStdString().c_str());
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    QCOMPARE(QByteArray::fromStdString(result->get_header_value("Content-Type")), QByteArray("application/zip"));
    QCOMPARE(header(result, "Repr-Digest"), reprDigest(body(result)));
    Archive content;
    QVERIFY(readArchive(body(result), &content));
    QCOMPARE(content.type, kind);
    QVERIFY(content.files.contains(content.name));
    QVERIFY(content.files.contains(content.thumbnail));
    QVERIFY(content.name != content.thumbnail);

    verifyInstalls(body(result), archive.section(QLatin1Char('/'), -1), kind);
    // verifyInstalls() returns to here even when one of its checks failed, so the test has to stop
    // itself.
    if (QTest::currentTestFailed())
        return;

    const QImage thumbnail = QImage::fromData(content.files.value(content.thumbnail));
    QVERIFY(!thumbnail.isNull());
    QVERIFY(thumbnail.width() <= 256 && thumbnail.height() <= 256);
    const QByteArray data = content.files.value(content.name);
    if (kind == QLatin1String("mesh")) {
        QVERIFY(content.name.endsWith(QLatin1String(".obj")));
        int vertices = 0;
        int faces = 0;
        // Reads the mesh line by line as Wavefront OBJ. Splitting an empty line still gives one
        // empty field, so first() is valid.
        for (const QByteArray &line : data.split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.first() == "v") {
                QCOMPARE(fields.size(), 4);
                ++vertices;
            } else if (fields.first() == "f") {
                QCOMPARE(fields.size(), 4);
                ++faces;
                // Faces are triangles whose numbers count vertices from 1 and may refer only to
                // vertices already read. With 120 vertices so far, 0 and 121 both fail. A field
                // that is not a plain number, such as "1/2", converts to 0 and fails too.
                for (int i = 1; i < 4; ++i)
                    QVERIFY(fields.at(i).toInt() >= 1 && fields.at(i).toInt() <= vertices);
            }
        }
        QVERIFY(vertices >= 100);
        QVERIFY(faces >= 100);
    } else {
        const QImage picture = QImage::fromData(data);
        QVERIFY(!picture.isNull());
        QVERIFY(picture.isGrayscale());
        QVERIFY(picture.width() >= 256);
    }
}

void tst_CommunitySite::slowDownload()
{
    auto client = m_site.client();
    const QByteArray normal = body(client->Get("/downloads/stamps/skin_pores.zip"));
    QVERIFY(!normal.isEmpty());
    // The rate is set so high that the slowed route finishes without holding the test up. Its
    // length must be announced and its bytes must equal the ordinary download's.
    const httplib::Result slow = client->Get("/downloads/slow/skin_pores.zip?rate=50000000");
    QVERIFY(slow);
    QCOMPARE(slow->status, 200);
    QCOMPARE(QByteArray::fromStdString(slow->get_header_value("Content-Length")).toLongLong(), qint64(normal.size()));
    QCOMPARE(body(slow), normal);
    QCOMPARE(client->Get("/downloads/slow/skin_pores.zip?rate=1")->status, 400);
    QCOMPARE(client->Get("/downloads/slow/no_such_item.zip")->status, 404);
}

void tst_CommunitySite::conditionalDownload_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("ifNoneMatch"); // $etag: the archive's; empty: not sent
    QTest::addColumn<QString>("sinceForm");      // If-Modified-Since: see httpDate(); empty: not sent
    QTest::addColumn<int>("sinceOffset");        // seconds after Last-Modified
    QTest::addColumn<int>("status");

    const QString plain = QStringLiteral("/downloads/stamps/cracked_earth.zip");
    const QString slow = QStringLiteral("/downloads/slow/cracked_earth.zip?rate=50000000");
    const QByteArray get = "GET";
    const QByteArray head = "HEAD";
    QTest::newRow("GET") << get << plain << QByteArray() << QString() << 0 << 200;
    QTest::newRow("HEAD") << head << plain << QByteArray() << QString() << 0 << 200;
    QTest::newRow("HEAD, slow") << head << slow << QByteArray() << QString() << 0 << 200;
    QTest::newRow("its ETag") << get << plain << QByteArray("$etag") << QString() << 0 << 304;
    QTest::newRow("its ETag, HEAD") << head << plain << QByteArray("$etag") << QString() << 0 << 304;
    QTest::newRow("its ETag, slow") << get << slow << QByteArray("$etag") << QString() << 0 << 304;
    // One matching tag anywhere in the list is enough for 304.
    QTest::newRow("its ETag in a list") << get << plain << QByteArray("\"0123456789abcdef\", $etag") << QString() << 0
                                        << 304;
    // If-None-Match compares weakly, so the W/ in front does not matter. If-Range is stricter, as
    // the rows of rangedDownload_data() show.
    QTest::newRow("its ETag, weak") << get << plain << QByteArray("W/$etag") << QString() << 0 << 304;
    QTest::newRow("any ETag") << get << plain << QByteArray("*") << QString() << 0 << 304;
    QTest::newRow("another ETag") << get << plain << QByteArray("\"0123456789abcdef\"") << QString() << 0 << 200;
    QTest::newRow("another ETag, slow") << get << slow << QByteArray("\"0123456789abcdef\"") << QString() << 0 << 200;
    // The date alone, an hour after the last change, would give 304. With both headers sent, the
    // tag decides and the date is ignored.
    QTest::newRow("another ETag outweighs a current date")
        << get << plain << QByteArray("\"0123456789abcdef\"") << "imf" << 3600 << 200;
    QTest::newRow("since Last-Modified") << get << plain << QByteArray() << "imf" << 0 << 304;
    QTest::newRow("since Last-Modified, HEAD") << head << plain << QByteArray() << "imf" << 0 << 304;
    QTest::newRow("since an hour later") << get << plain << QByteArray() << "imf" << 3600 << 304;
    // HTTP dates count whole seconds, so one second is the smallest step. For an archive changed
    // at 10:00:00 the client asks with 09:59:59 and must get the content.
    QTest::newRow("since a second before") << get << plain << QByteArray() << "imf" << -1 << 200;
    QTest::newRow("since a second before, slow") << get << slow << QByteArray() << "imf" << -1 << 200;
    QTest::newRow("since, RFC 850 form") << get << plain << QByteArray() << "rfc850" << 0 << 304;
    QTest::newRow("before, RFC 850 form") << get << plain << QByteArray() << "rfc850" << -1 << 200;
    QTest::newRow("since, asctime form") << get << plain << QByteArray() << "asctime" << 0 << 304;
    QTest::newRow("before, asctime form") << get << plain << QByteArray() << "asctime" << -1 << 200;
    // Text that is no date is sent as it stands, and the site must ignore the condition instead of
    // refusing the request.
    QTest::newRow("since no date") << get << plain << QByteArray() << "yesterday" << 0 << 200;
}

void tst_CommunitySite::conditionalDownload()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, ifNoneMatch);
    QFETCH(QString, sinceForm);
    QFETCH(int, sinceOffset);
    QFETCH(int, status);

    auto client = m_site.client();
    const std::string target = path.toStdString();
    // Fetched twice without conditions: the tag and the date must be the same each time, or a
    // client's copy would never count as current.
    const httplib::Result first = client->Get(target.c_str());
    const httplib::Result second = client->Get(target.c_str());
    QVERIFY(first && second);
    QCOMPARE(first->status, 200);
    const QByteArray etag = header(first, "ETag");
    // Sixteen hex digits inside quotes. The tests of new versions cut the digits out with mid(1,
    // 16).
    QVERIFY2(QRegularExpression(QStringLiteral("^\"[0-9a-f]{16}\"$")).match(QString::fromLatin1(etag)).hasMatch(),
             etag.constData());
    const QByteArray lastModified = header(first, "Last-Modified");
    const QDateTime modified = httpTime(lastModified);
    QVERIFY2(modified.isValid(), lastModified.constData());
    QCOMPARE(header(second, "ETag"), etag);
    QCOMPARE(header(second, "Last-Modified"), lastModified);
    QCOMPARE(body(second), body(first));

    httplib::Headers headers;
    if (!ifNoneMatch.isEmpty())
        headers.emplace("If-None-Match", QByteArray(ifNoneMatch).replace("$etag", etag).toStdString());
    if (!sinceForm.isEmpty())
        headers.emplace("If-Modified-Since", httpDate(modified.addSecs(sinceOffset), sinceForm));
    const httplib::Result result =
        method == "HEAD" ? client->Head(target.c_str(), headers) : client->Get(target.c_str(), headers);
    QVERIFY(result);
    QCOMPARE(result->status, status);
    // Checked for 304 as well as 200: an answer without content still has to name the version it
    // speaks of.
    QCOMPARE(header(result, "ETag"), etag);
    QCOMPARE(header(result, "Last-Modified"), lastModified);
    if (status == 304 || method == "HEAD")
        QVERIFY(result->body.empty());
    else
        QCOMPARE(body(result), body(first));
    if (method == "HEAD" && status == 200)
        QCOMPARE(fields(result), fields(first)); // everything a GET says, but the body
}

void tst_CommunitySite::rangedDownload_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("range");   // $size: the size of the archive
    QTest::addColumn<QByteArray>("ifRange"); // $etag, $date: the archive's; empty: not sent
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("first"); // the bytes that come, counted from the end when negative
    QTest::addColumn<int>("last");

    const QString plain = QStringLiteral("/downloads/stamps/hammered_metal.zip");
    const QString slow = QStringLiteral("/downloads/slow/hammered_metal.zip?rate=50000000");
    const QByteArray none;
    QTest::newRow("range") << plain << QByteArray("bytes=100-199") << none << 206 << 100 << 199;
    QTest::newRow("range, slow") << slow << QByteArray("bytes=100-199") << none << 206 << 100 << 199;
    // If-Range makes the range depend on the version. While the tag or date still matches, the
    // rest comes with 206; otherwise the range is dropped and the whole archive comes with 200.
    QTest::newRow("resume, its ETag") << plain << QByteArray("bytes=1000-") << QByteArray("$etag") << 206 << 1000 << -1;
    QTest::newRow("resume, its ETag, slow")
        << slow << QByteArray("bytes=1000-") << QByteArray("$etag") << 206 << 1000 << -1;
    QTest::newRow("resume, its date") << plain << QByteArray("bytes=1000-") << QByteArray("$date") << 206 << 1000 << -1;
    QTest::newRow("resume, another ETag")
        << plain << QByteArray("bytes=1000-") << QByteArray("\"0123456789abcdef\"") << 200 << 0 << -1;
    QTest::newRow("resume, another ETag, slow")
        << slow << QByteArray("bytes=1000-") << QByteArray("\"0123456789abcdef\"") << 200 << 0 << -1;
    QTest::newRow("resume, another date")
        << plain << QByteArray("bytes=1000-") << QByteArray("Sat, 01 Jan 2000 00:00:00 GMT") << 200 << 0 << -1;
    // If-Range compares strongly: a weak tag never matches.
    QTest::newRow("resume, its ETag, weak")
        << plain << QByteArray("bytes=1000-") << QByteArray("W/$etag") << 200 << 0 << -1;
    // No first number means the last 100 bytes, not bytes 0 to 100.
    QTest::newRow("final bytes") << plain << QByteArray("bytes=-100") << none << 206 << -100 << -1;
    // An end beyond the archive is cut back to its last byte. A start beyond it cannot be served
    // and gives 416, as the rows below show.
    QTest::newRow("end past the end") << plain << QByteArray("bytes=100-99999999") << none << 206 << 100 << -1;
    QTest::newRow("end past the end, slow") << slow << QByteArray("bytes=100-99999999") << none << 206 << 100 << -1;
    QTest::newRow("start at the end") << plain << QByteArray("bytes=$size-") << QByteArray("$etag") << 416 << 0 << 0;
    QTest::newRow("start past the end, slow") << slow << QByteArray("bytes=99999999-") << none << 416 << 0 << 0;
    // The same range gave 416 with the right tag. Here the tag does not match, so the range is
    // ignored before its limits count, and the whole archive comes.
    QTest::newRow("start at the end, another ETag")
        << plain << QByteArray("bytes=$size-") << QByteArray("\"0123456789abcdef\"") << 200 << 0 << -1;
}

void tst_CommunitySite::rangedDownload()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, ifRange);
    QFETCH(int, status);
    QFETCH(int, first);
    QFETCH(int, last);

    auto client = m_site.client();
    // The ordinary download is the reference, also for the rows that ask the slowed route, so both
    // routes are held to the same bytes, tag and digest.
    const httplib::Result archive = client->Get("/downloads/stamps/hammered_metal.zip");
    QVERIFY(archive);
    const QByteArray whole = body(archive);
    const QByteArray size = QByteArray::number(whole.size());
    httplib::Headers headers{{"Range", range.replace("$size", size).toStdString()}};
    if (!ifRange.isEmpty())
        headers.emplace("If-Range", ifRange.replace("$etag", header(archive, "ETag"))
                                        .replace("$date", header(archive, "Last-Modified"))
                                        .toStdString());
    const httplib::Result result = client->Get(path.toStdString(), headers);
    QVERIFY(result);
    QCOMPARE(result->status, status);
    QCOMPARE(header(result, "ETag"), header(archive, "ETag"));
    // The digest of the whole archive, whatever part of it comes.
    QCOMPARE(header(result, "Repr-Digest"), reprDigest(whole));
    if (status == 416) {
        // Nothing can be sent, so the answer gives only the size, which tells the client what a
        // possible range would be.
        QCOMPARE(header(result, "Content-Range"), "bytes */" + size);
        return;
    }
    // Turns the row's positions into real ones. With 5000 bytes, -100 and -1 become 4900 and 4999:
    // the header must say "bytes 4900-4999/5000" and the body must be the 5000 - 4900 = 100 bytes
    // from there.
    const int from = first < 0 ? whole.size() + first : first;
    const int to = last < 0 ? whole.size() + last : last;
    QCOMPARE(header(result, "Content-Range"),
             status == 206 ? QStringLiteral("bytes %1-%2/%3").arg(from).arg(to).arg(whole.size()).toLatin1()
                           : QByteArray());
    QCOMPARE(body(result), whole.mid(from, to - from + 1));
}

void tst_CommunitySite::droppedDownload_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("cut");            // bytes before the drop; -1: half the archive
    QTest::addColumn<QByteArray>("ifRange"); // of the resume; $etag, $date: the archive's
    QTest::addColumn<int>("resumed");        // the resume's status

    QTest::newRow("halfway, resumed with its ETag") << QString() << -1 << QByteArray("$etag") << 206;
    QTest::newRow("after 1000 bytes, resumed with its date") << "?at=1000" << 1000 << QByteArray("$date") << 206;
    QTest::newRow("before the first byte") << "?at=0" << 0 << QByteArray("$etag") << 206;
    // The archive changed meanwhile, as far as the client can tell: all of it, and no drop.
    QTest::newRow("resumed with another ETag") << QString() << -1 << QByteArray("\"0123456789abcdef\"") << 200;
}

void tst_CommunitySite::droppedDownload()
{
    QFETCH(QString, query);
    QFETCH(int, cut);
    QFETCH(QByteArray, ifRange);
    QFETCH(int, resumed);

    auto client = m_site.client();
    const httplib::Result archive = client->Get("/downloads/stamps/dragon_scales.zip");
    QVERIFY(archive);
    const QByteArray whole = body(archive);
    // Half in whole numbers: of 5001 bytes the first 2500 must arrive. The row sends no position,
    // so this is also what the site does when it is not told where to drop.
    if (cut < 0)
        cut = whole.size() / 2;
    const std::string path = "/test/dropped-download/dragon_scales.zip" + query.toStdString();

    const Transfer dropped = fetch(*client, path);
    QCOMPARE(dropped.response.status, 200);
    QCOMPARE(dropped.header("Content-Length"), QByteArray::number(whole.size()));
    for (const char *name : {"ETag", "Last-Modified", "Accept-Ranges", "Repr-Digest"})
        QCOMPARE(dropped.header(name), header(archive, name));
    // The full length was announced, so the client must see the early end as an error and not as a
    // short but complete file.
    QVERIFY(dropped.error != httplib::Error::Success);
    QCOMPARE(dropped.body, whole.left(cut));

    // Asks the same dropping address again, this time with a range. The cut is also the index of
    // the first byte missing: after 1000 bytes the request is "bytes=1000-". The second answer
    // must run to its end, or a download could never be completed here.
    const Transfer resume = fetch(*client, path,
                                  {{"Range", "bytes=" + std::to_string(cut) + '-'},
                                   {"If-Range", ifRange.replace("$etag", header(archive, "ETag"))
                                                    .replace("$date", header(archive, "Last-Modified"))
                                                    .toStdString()}});
    QVERIFY2(resume.error == httplib::Error::Success, httplib::to_string(resume.error).c_str());
    QCOMPARE(resume.response.status, resumed);
    QCOMPARE(resume.header("Repr-Digest"), reprDigest(whole));
    // With 206 the two pieces joined must be the archive. With 200 the client has to throw the
    // first piece away, since the answer already holds everything.
    if (resumed == 206) {
        QCOMPARE(resume.header("Content-Range"),
                 QStringLiteral("bytes %1-%2/%3").arg(cut).arg(whole.size() - 1).arg(whole.size()).toLatin1());
        QCOMPARE(dropped.body + resume.body, whole);
    } else {
        QCOMPARE(resume.body, whole);
    }
}

void tst_CommunitySite::badDigest()
{
    auto client = m_site.client();
    const httplib::Result archive = client->Get("/downloads/stencils/brick_wall.zip");
    const httplib::Result result = client->Get("/test/bad-digest/brick_wall.zip");
    QVERIFY(archive && result);
    QCOMPARE(result->status, 200);
    QCOMPARE(body(result), body(archive));
    // The bytes and the tag are right and the digest alone is false, so nothing but checking the
    // digest can tell this download from a good one.
    QCOMPARE(header(result, "ETag"), header(archive, "ETag"));
    const QByteArray digest = header(result, "Repr-Digest");
    // The false value must still have the right form: a SHA-256 hash has 32 bytes, which Base64
    // writes as 43 characters and one "=". A malformed field could be ignored instead of being
    // found wrong.
    QVERIFY2(QRegularExpression(QStringLiteral("^sha-256=:[A-Za-z0-9+/]{43}=:$"))
                 .match(QString::fromLatin1(digest))
                 .hasMatch(),
             digest.constData());
    QVERIFY(digest != reprDigest(body(result)));
}

void tst_CommunitySite::stalledDownload()
{
    auto client = m_site.client();
    const httplib::Result archive = client->Get("/downloads/stamps/tree_bark.zip");
    QVERIFY(archive);
    const QByteArray whole = body(archive);
    const std::string path = "/test/stalled-download/tree_bark.zip";

    // Long enough to tell a stall from a drop, short enough not to hold the suite up.
    client->set_read_timeout(0, 300000);
    QElapsedTimer timer;
    timer.start();
    const Transfer stalled = fetch(*client, path);
    QVERIFY2(stalled.error == httplib::Error::Read, httplib::to_string(stalled.error).c_str());
    // The time limit is 300000 microseconds, 0.3 s. Nearly that much must have passed, which shows
    // that the client waited on an open connection; a dropped one would have failed sooner. The 50
    // ms less allow for inexact timers.
    QVERIFY(timer.elapsed() >= 250);
    QCOMPARE(stalled.response.status, 200);
    QCOMPARE(stalled.header("Content-Length"), QByteArray::number(whole.size()));
    QCOMPARE(stalled.header("Repr-Digest"), reprDigest(whole));
    QCOMPARE(stalled.body, whole.left(whole.size() / 2));
    // The site lets go of the answer once the client has.
    WAIT_VERIFY(m_site.log().contains("GET /test/stalled-download/tree_bark.zip 200\n"));

    // Goes on from the number of bytes that really arrived. The client's short time limit still
    // applies, so this answer must come without a stall.
    const Transfer resume = fetch(*client, path,
                                  {{"Range", "bytes=" + std::to_string(stalled.body.size()) + '-'},
                                   {"If-Range", header(archive, "ETag").toStdString()}});
    QVERIFY2(resume.error == httplib::Error::Success, httplib::to_string(resume.error).c_str());
    QCOMPARE(resume.response.status, 206);
    QCOMPARE(stalled.body + resume.body, whole);
}

void tst_CommunitySite::revise_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("slug");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("method"); // scripts POST; the test page's button is a form
    QTest::newRow("stamp") << "stamp"
                           << "cracked_earth"
                           << "stamps" << QByteArray("POST");
    QTest::newRow("stencil, from the page's button") << "stencil"
                                                     << "honeycomb"
                                                     << "stencils" << QByteArray("FORM");
    QTest::newRow("mesh") << "mesh"
                          << "chess_pawn"
                          << "meshes" << QByteArray("POST");
}

// Showing the page again (Back, a reload) publishes nothing; its button does, once.
void tst_CommunitySite::revisePageOnlyShows()
{
    Site site;
    QVERIFY(site.start({}));
    auto client = site.client();
    const char archive[] = "/downloads/stamps/cracked_earth.zip";
    const QByteArray original = header(client->Get(archive), "ETag");
    QVERIFY(!original.isEmpty());

    // Shown twice, as on a first visit and a reload. Neither may change the tag of the archive,
    // and each time the page names the version being served.
    for (int shown = 0; shown < 2; ++shown) {
        const httplib::Result page = client->Get("/test/revise?item=cracked_earth");
        QVERIFY(page);
        QCOMPARE(page->status, 200);
        QVERIFY(body(page).contains("<form method=\"post\" action=\"/test/revise?item=cracked_earth\">"));
        QVERIFY(body(page).contains("id=\"publish\""));
        QVERIFY(body(page).contains(original.mid(1, 16)));
        QCOMPARE(header(client->Get(archive), "ETag"), original);
    }

    // "from=page" marks the post as coming from the page's button and is answered with a redirect.
    // revise() posts without it and gets the result directly.
    const httplib::Result pressed =
        client->Post("/test/revise?item=cracked_earth", "from=page", "application/x-www-form-urlencoded");
    QVERIFY(pressed);
    QCOMPARE(pressed->status, 303);
    const QByteArray published = header(client->Get(archive), "ETag");
    QVERIFY(published != original);
    const httplib::Result after = client->Get(header(pressed, "Location").constData());
    QVERIFY(after);
    QVERIFY(body(after).contains(published.mid(1, 16)));
    // Following the redirect was one more showing of the page, so the version must still be the
    // one just published.
    QCOMPARE(header(client->Get(archive), "ETag"), published);
}

void tst_CommunitySite::revise()
{
    QFETCH(QString, kind);
    QFETCH(QString, slug);
    QFETCH(QString, folder);
    QFETCH(QByteArray, method);

    // A site of its own: the revisions stay for its run.
    Site site;
    QVERIFY(site.start({}));
    auto client = site.client();
    const std::string path = QStringLiteral("/downloads/%1/%2.zip").arg(folder, slug).toStdString();
    const std::string revise = "/test/revise?item=" + slug.toStdString();
    // Publishes once by the row's method and returns the page that describes the new version. For
    // the button that means following the redirect by hand; if the answer is not the expected
    // redirect it is returned as it is, so the caller's check for 200 fails and shows it.
    const auto publish = [&]() -> httplib::Result {
        if (method != "FORM")
            return client->Post(revise.c_str(), std::string(), "application/x-www-form-urlencoded");
        // The button's answer sends the browser back to the page, which shows what it made.
        httplib::Result answer = client->Post(revise.c_str(), "from=page", "application/x-www-form-urlencoded");
        if (!answer || answer->status != 303 || header(answer, "Location") != QByteArray(revise.c_str()))
            return answer;
        return client->Get(revise.c_str());
    };
    const httplib::Result original = client->Get(path.c_str());
    QVERIFY(original);
    QCOMPARE(original->status, 200);
    const QByteArray oldTag = header(original, "ETag");
    const QByteArray oldDate = header(original, "Last-Modified");

    const httplib::Result published = publish();
    QVERIFY(published);
    QCOMPARE(published->status, 200);
    const httplib::Result revised = client->Get(path.c_str());
    QVERIFY(revised);
    QCOMPARE(revised->status, 200);
    const QByteArray newTag = header(revised, "ETag");
    QVERIFY(!newTag.isEmpty());
    QVERIFY(newTag != oldTag);
    // A strictly later date is needed: with the same one, a client asking by If-Modified-Since
    // would be told that its old copy is current.
    QVERIFY(httpTime(header(revised, "Last-Modified")) > httpTime(oldDate));
    QVERIFY(body(revised) != body(original));
    QCOMPARE(header(revised, "Repr-Digest"), reprDigest(body(revised)));
    QVERIFY(body(published).contains(newTag.mid(1, 16)));

    // A copy of the old version is out of date; one of the new is current, on every route.
    const httplib::Result stale = client->Get(path.c_str(), {{"If-None-Match", oldTag.toStdString()}});
    QVERIFY(stale);
    QCOMPARE(stale->status, 200);
    QCOMPARE(body(stale), body(revised));
    QCOMPARE(client->Get(path.c_str(), {{"If-Modified-Since", oldDate.toStdString()}})->status, 200);
    QCOMPARE(client->Get(path.c_str(), {{"If-None-Match", newTag.toStdString()}})->status, 304);
    const std::string slowPath = "/downloads/slow/" + slug.toStdString() + ".zip?rate=50000000";
    const httplib::Result slow = client->Get(slowPath.c_str());
    QVERIFY(slow);
    // The slowed route must serve the new version too, with the same tag, or a client would see
    // two versions of one item.
    QCOMPARE(header(slow, "ETag"), newTag);
    QCOMPARE(body(slow), body(revised));
    QCOMPARE(client->Get(slowPath.c_str(), {{"If-None-Match", newTag.toStdString()}})->status, 304);

    // A transfer of the old version resumes from the start, not with the new one's bytes.
    const httplib::Result restarted =
        client->Get(path.c_str(), {{"Range", "bytes=0-9"}, {"If-Range", oldTag.toStdString()}});
    // The range was asked with the old tag, so it is ignored and the whole new archive comes. Ten
    // bytes of the new version joined to the rest of the old would be a broken file.
    QVERIFY(restarted);
    QCOMPARE(restarted->status, 200);
    QCOMPARE(body(restarted), body(revised));
    const httplib::Result resumed =
        client->Get(path.c_str(), {{"Range", "bytes=0-9"}, {"If-Range", newTag.toStdString()}});
    QVERIFY(resumed);
    QCOMPARE(resumed->status, 206);
    QCOMPARE(body(resumed), body(revised).left(10));

    // It installs as the original does, with other content and a marked thumbnail.
    Archive before;
    Archive after;
    QVERIFY(readArchive(body(original), &before));
    QVERIFY(readArchive(body(revised), &after));
    // The metadata is the same byte for byte, so the new version names the same files and takes
    // the place of the old one when installed.
    QCOMPARE(after.files.value(QStringLiteral("metadata.xml")), before.files.value(QStringLiteral("metadata.xml")));
    QCOMPARE(after.files.keys(), before.files.keys());
    QVERIFY(after.files.contains(after.name));
    QVERIFY(after.files.value(after.name) != before.files.value(before.name));
    const QImage oldThumbnail = QImage::fromData(before.files.value(before.thumbnail));
    const QImage newThumbnail = QImage::fromData(after.files.value(after.thumbnail));
    QCOMPARE(newThumbnail.size(), oldThumbnail.size());
    QVERIFY(newThumbnail != oldThumbnail);
    if (kind != QLatin1String("mesh")) {
        const QImage picture = QImage::fromData(after.files.value(after.name));
        QCOMPARE(picture.size(), QImage::fromData(before.files.value(before.name)).size());
        QVERIFY(picture.isGrayscale());
    }
    verifyInstalls(body(revised), slug + QStringLiteral(".zip"), kind);
    if (QTest::currentTestFailed())
        return;

    // Straight after, within the same second as often as not: still a later date.
    QCOMPARE(publish()->status, 200);
    // Last-Modified has no fractions of a second. If the first new version says 10:00:05 and the
    // second is made within that second, the second must say 10:00:06 or later.
    const httplib::Result again = client->Get(path.c_str());
    QVERIFY(again);
    QVERIFY(header(again, "ETag") != newTag);
    QVERIFY(httpTime(header(again, "Last-Modified")) > httpTime(header(revised, "Last-Modified")));
    QVERIFY(body(again) != body(revised));
    QCOMPARE(client->Get(path.c_str(), {{"If-None-Match", newTag.toStdString()}})->status, 200);
}

void tst_CommunitySite::revisionLastsOneRun()
{
    QTemporaryDir root;
    const char path[] = "/downloads/stencils/honeycomb.zip";
    QByteArray original;
    {
        Site site;
        QVERIFY(site.start({QStringLiteral("--root"), root.path()}));
        auto client = site.client();
        original = header(client->Get(path), "ETag");
        QVERIFY(!original.isEmpty());
        // The item is named in the body here and in the address elsewhere; both ways must publish.
        const httplib::Result published =
            client->Post("/test/revise", "item=honeycomb", "application/x-www-form-urlencoded");
        QVERIFY(published);
        QCOMPARE(published->status, 200);
        QVERIFY(header(client->Get(path), "ETag") != original);
        QCOMPARE(site.stop(), 0);
    }
    // Started on the same root, so a new version saved there by mistake would show up as a
    // different tag.
    Site again;
    QVERIFY(again.start({QStringLiteral("--root"), root.path()}));
    QCOMPARE(header(again.client()->Get(path), "ETag"), original);
}

void tst_CommunitySite::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("date in another form") << QStringList{"--lastmodified", "2011-05-04"};
    QTest::newRow("port out of range") << QStringList{"--port", "70000"};
    QTest::newRow("credentials without a colon") << QStringList{"--require-basic-auth", "nobody"};
    QTest::newRow("unknown option") << QStringList{"--verbose", "1"};
    QTest::newRow("missing value") << QStringList{"--root"};
    QTest::newRow("script link to click") << QStringList{"--autoclick", "javascript:alert(1)"};
}

void tst_CommunitySite::badOptions()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    // Run directly and not through Site, because no announcement is expected. If the site accepted
    // the option it would keep running and the wait would fail after 15 seconds.
    process.start(QStringLiteral(SITE_BINARY), arguments);
    QVERIFY(process.waitForFinished(15000));
    // A wrong command line ends with 2, other failures to start with 1, as commandLine() checks
    // for a folder without a catalogue. The reason goes to standard error and standard output
    // stays empty, so a caller reading the first line gets nothing to misread.
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    QVERIFY(!process.readAllStandardError().isEmpty());
}

void tst_CommunitySite::commandLine()
{
    QProcess help;
    help.start(QStringLiteral(SITE_BINARY), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(15000));
    QCOMPARE(help.exitCode(), 0);
    const QByteArray text = help.readAllStandardOutput();
    for (const char *option :
         {"--port N", "--root DIR", "--content DIR", "--require-basic-auth USER:PASSWORD", "--lastmodified MM-dd-yyyy",
          "/test/autoclick?href=", "/downloads/slow/", "If-None-Match", "POST /test/revise?item=NAME", "Repr-Digest",
          "/test/dropped-download/", "/test/stalled-download/", "/test/bad-digest/"})
        QVERIFY2(text.contains(option), option);

    QTemporaryDir empty;
    QProcess noContent;
    noContent.start(QStringLiteral(SITE_BINARY),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--content"), empty.path()});
    QVERIFY(noContent.waitForFinished(15000));
    QCOMPARE(noContent.exitCode(), 1);
    QVERIFY(noContent.readAllStandardError().contains("catalog.json"));

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    // The probe's only use is to learn a free port number. It must let go of the port before the
    // site is started, since the site could not listen on it otherwise.
    probe.close();
    Site fixed;
    QVERIFY(fixed.start({QStringLiteral("--port"), QString::number(port)}));
    QCOMPARE(fixed.firstLine(), QStringLiteral("Listening on http://127.0.0.1:%1\n").arg(port).toLatin1());
    QCOMPARE(body(fixed.client()->Get("/hivora/checklogin")), QByteArray("0"));
}

void tst_CommunitySite::autoclickOnce()
{
    Site site;
    QVERIFY(site.start({QStringLiteral("--autoclick"), QStringLiteral("/downloads/stamps/tree_bark.zip")}));
    auto client = site.client();
    const QByteArray first = body(client->Get("/hivora"));
    QVERIFY(first.contains("<a id=\"autoclick\" href=\"/downloads/stamps/tree_bark.zip\">"));
    QVERIFY(first.contains("dispatchEvent"));
    // Only once: the page the click leads to may be a page that would click again.
    QVERIFY(!body(client->Get("/hivora")).contains("autoclick"));
}

void tst_CommunitySite::stopsOnInterrupt_data()
{
    // Both transfers stay open far longer than the test takes, one because it trickles and one
    // because it stops halfway, so the signal is sure to meet an unfinished answer.
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("slow download") << QByteArray("/downloads/slow/cracked_earth.zip?rate=64");
    QTest::newRow("stalled download") << QByteArray("/test/stalled-download/cracked_earth.zip");
}

void tst_CommunitySite::stopsOnInterrupt()
{
    QFETCH(QByteArray, path);
    Site site;
    QVERIFY(site.start({}));
    // A transfer in progress must not hold the stop up.
    std::atomic<bool> receiving{false};
    // Get() blocks until the transfer ends, so it runs in a thread of its own. The path is
    // captured by value; the site and the flag are captured by reference and must outlive the
    // thread, which the join at the end sees to.
    std::thread slow([&site, &receiving, path]() {
        site.client()->Get(path.toStdString(), [&receiving](const char *, size_t) {
            // Set with the first bytes received, so the test sends its signal during the transfer
            // and not before it. The flag is atomic because the two threads share it.
            receiving = true;
            wakeTestLoop();
            return true;
        });
    });
    WAIT_VERIFY(receiving);
    QCOMPARE(::kill(pid_t(site.processId()), SIGINT), 0);
    // Zero means the site handled the interrupt and ended by itself. Had the signal killed it, or
    // had it hung for 15 seconds, the result would be -1.
    QCOMPARE(site.stop(), 0);
    // Joined after the stop, since the download returns only when the site has closed the
    // connection.
    slow.join();
}

void tst_CommunitySite::logNamesRequestsWithoutSecrets()
{
    QVERIFY(m_site.client()->Get("/hivora/stamps?show_upload_box=1"));
    WAIT_VERIFY(m_site.log().contains("GET /hivora/stamps?show_upload_box=1 200\n"));
    const QByteArray log = m_site.log();
    // These three lines come from upload(), uploadRefused() and logIn(), so this test needs the
    // earlier ones to have run and fails when started by itself.
    QVERIFY(log.contains("POST /ajax/_kvlupx?stamp 200\n"));
    QVERIFY(log.contains("POST /ajax/_kvlupx?stamp 403\n"));
    QVERIFY(log.contains("POST /hivora/login 303\n"));
    // Without any noted cookie values the loop below would check nothing and pass.
    QVERIFY(!m_secrets.isEmpty());
    for (const QByteArray &secret : qAsConst(m_secrets))
        QVERIFY(!log.contains(secret));
    QVERIFY(!log.contains("Og=="));
    QVERIFY(!log.contains("password"));
}

void tst_CommunitySite::stopsOnTerminate()
{
    // Ends the shared site, so no test that uses m_site may follow. The result is the exit code
    // after SIGTERM; the destructor later finds the process already gone.
    QCOMPARE(m_site.stop(), 0);
}

// Creates the application object that QWebView needs and runs the slots. The moc file is included
// after it because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(tst_CommunitySite)
#include "tst_communitysite.moc"
