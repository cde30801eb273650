// kelvara-community-site: the local stand-in for the community web site.

#include "communitysite.h"
#include "stopsignal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <mutex>

using namespace KelvaraSite;

namespace
{

// Written out as it stands, so the line breaks and columns here are those the user sees. The raw
// string ends at the first closing parenthesis directly followed by a double quote, a pair the
// text must therefore avoid. Nothing ties the list to the parser: an option added to the loop in
// main() has to be described here by hand.
const char HelpText[] = R"(Usage: kelvara-community-site [options]

The local Kelvara Community site, on 127.0.0.1 only. The first line on standard output is
"Listening on http://127.0.0.1:PORT"; then one line per request: method, target, status.
Authorization and Cookie values are never written. SIGINT or SIGTERM stops it cleanly.

Options:
  --port N                        Port to listen on; 0 (the default) picks a free one.
  --root DIR                      Folder for uploads and state (remembered log-ins, and
                                  splash/splashScreen.png to publish a picture of your own).
                                  Default: a temporary folder removed at exit.
  --content DIR                   The generated content (catalog.json, archives, pictures).
                                  Default: site-content beside bin/ (in a build or an
                                  installation).
  --require-basic-auth USER:PASSWORD
                                  Beta-site mode: every request needs these HTTP Basic
                                  credentials; 401 with WWW-Authenticate otherwise.
  --lastmodified MM-dd-yyyy       Date the splash description announces. Default: the
                                  splash picture's modification date (UTC).
  --autoclick LINK                Test mode: the first home page served clicks LINK by script
                                  (a path of this site or an http(s) address), standing in for
                                  the user in scripted sessions.
  --help                          Show this text.

Addresses:
  /hivora                         Home page
  /hivora/tutorials_latest        Latest tutorials (links to /tutorials/...)
  /hivora/basem, /hivora/stamps, /hivora/stencils
                                  Sections; ?show_upload_box=1 adds the upload hint box
  /hivora/<section>/<item>        An item's page with its download link
  /downloads/<stamps|stencils|meshes>/<item>.zip
                                  Content archives (metadata.xml, content, thumbnail), with a
                                  strong ETag and Last-Modified; If-None-Match (or, without it,
                                  If-Modified-Since) answers 304 Not Modified when the copy is
                                  current; HEAD sends the headers alone. Range requests get 206
                                  (If-Range holds them to the current version; a range starting
                                  past the end gets 416), and every answer carries
                                  Repr-Digest: sha-256=:BASE64: of the whole archive
  /hivora/login, /hivora/logout   Log-in form (any non-empty user name and password) and log-out
  /hivora/checklogin              "1" when logged in, "0" otherwise
  POST /ajax/_kvlupx?stamp|stencil|mesh
                                  Multipart upload (part f: image, part g: mesh archive); needs
                                  a log-in (403 otherwise); answers the new item's address
  /images/splash/splashScreen.xml, /images/splash/splashScreen.png
                                  Splash description (lastmodified) and picture
  /forum/..., /showcase/turntable/..., /tutorials/...
                                  Sections the community window opens in the desktop browser

Test aids:
  /test/navigation                One link for every way the community window treats an address
  /test/autoclick?href=LINK[&target=_blank][&delay=MS]
                                  A page whose script clicks LINK (a path of this site or an
                                  http(s) address) once loaded, standing in for the user
  /downloads/slow/<item>.zip?rate=BYTES_PER_SECOND
                                  The item's archive, throttled (default 16384, 64 to 67108864),
                                  with the same ETag, Last-Modified and conditional answers
  POST /test/revise?item=NAME     Publishes a new version of the item's archive: pictures marked
                                  with the revision number (an OBJ mesh gets a comment line),
                                  metadata.xml unchanged, a new ETag and a Last-Modified a second
                                  or more after the last one. Later downloads get it until the
                                  site stops. GET only shows the current version, with a button
                                  that publishes one (a POST with from=page, answered with a
                                  redirect back to the page)
  /test/login?user=NAME[&remember=1][&next=PATH]
                                  Logs NAME in as the form does, without the form
  /test/broken-download/<name>.zip[?status=CODE]
                                  An archive answer that fails with CODE (400-599, default 404)
  /test/dropped-download/<item>.zip[?at=BYTES]
                                  The item's archive with its real headers, but the connection
                                  closes after BYTES (default: half the archive); a request
                                  with a Range header (a resume) is answered as the archive is
  /test/stalled-download/<item>.zip[?at=BYTES]
                                  The same, but after BYTES nothing more comes until the client
                                  leaves or the site stops (10 minutes at most)
  /test/bad-digest/<item>.zip     The item's archive whole, with a well-formed Repr-Digest that
                                  is not its SHA-256
)";

// Returns the exit status so that main() can report and leave in one statement. Status 2 marks a
// start that failed before the site was built, 1 a failed Bind(), and 0 the help text or a normal
// stop.
int usageError(const char *message)
{
    std::fprintf(stderr, "kelvara-community-site: %s (see --help)\n", message);
    return 2;
}

// Needs the QCoreApplication to exist, since applicationDirPath() depends on it.
QString defaultContentFolder()
{
    // Beside bin/ first, in a build and an installation alike: an installed copy must not
    // serve the content of the build it came from.
    QString beside = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../site-content"));
    // Looks for the catalogue rather than the folder, so an empty or half-made site-content does
    // not hide the built-in path.
    if (QFileInfo::exists(beside + QStringLiteral("/catalog.json")))
        return beside;
    // A path fixed at compile time, returned without a check; if nothing is there, it is left to
    // Bind() to report it.
    return QStringLiteral(KELVARA_SITE_CONTENT_DIR);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A named copy, because the loop keeps references into the list.
    const QStringList arguments = app.arguments();
    SiteOptions options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Tested before a value is asked for, as help is the one option without one. Arguments are
        // handled in order, so a wrong option earlier on the line ends the program before help is
        // reached.
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            std::fputs(HelpText, stdout);
            return 0;
        }
        // Every option from here on takes a value, so a last argument without one ends here,
        // whether its name is known or not.
        if (i + 1 >= arguments.size())
            return usageError("unknown option or missing value");
        // Moves the index past the value, so the loop goes on with the next option. The value is
        // taken whatever it looks like, even when it begins with dashes.
        const QString &value = arguments.at(++i);
        if (argument == QLatin1String("--port")) {
            bool ok = false;
            options.port = value.toInt(&ok);
            // The ok flag is needed because toInt() returns 0 for text that is no number, and 0 is
            // a valid choice here: "abc" would otherwise mean any free port.
            if (!ok || options.port < 0 || options.port > 65535)
                return usageError("--port takes a number from 0 to 65535");
        } else if (argument == QLatin1String("--root")) {
            options.root = QDir(value).absolutePath();
        } else if (argument == QLatin1String("--content")) {
            options.content = QDir(value).absolutePath();
        } else if (argument == QLatin1String("--require-basic-auth")) {
            // indexOf gives -1 without a colon and 0 when the user name is empty, and both are
            // refused. "me:" gives 2 and passes, so an empty password is allowed.
            if (value.indexOf(QLatin1Char(':')) <= 0)
                return usageError("--require-basic-auth takes USER:PASSWORD");
            options.basicAuth = value.toStdString();
        } else if (argument == QLatin1String("--autoclick")) {
            options.autoclick = value.toStdString();
            if (!IsClickableLink(options.autoclick))
                return usageError("--autoclick takes a path of this site or an http(s) address");
        } else if (argument == QLatin1String("--lastmodified")) {
            // Month first: 03-09-2024 is 9 March. An impossible date such as 02-30-2024 gives an
            // invalid QDate, which SiteOptions reads as "use the picture's date", so it has to be
            // refused here rather than passed on.
            options.lastModified = QDate::fromString(value, QStringLiteral("MM-dd-yyyy"));
            if (!options.lastModified.isValid())
                return usageError("--lastmodified takes a date as MM-dd-yyyy");
        } else {
            return usageError("unknown option");
        }
    }
    // Made even when --root is given, but checked and used only without it. Being declared before
    // the site, it is destroyed after it, so the folder is still there while the site shuts down.
    QTemporaryDir temporaryRoot;
    if (options.root.isEmpty()) {
        if (!temporaryRoot.isValid())
            return usageError("cannot make a temporary root folder; give --root");
        options.root = temporaryRoot.path();
    }
    if (options.content.isEmpty())
        options.content = defaultContentFolder();

    // Declared before the site because the log sink holds a reference to it and may be called for
    // as long as the site exists.
    std::mutex logMutex;
    // The lock spans text, newline and flush, so lines from different threads do not mix. The
    // flush lets a program reading through a pipe see each line at once, where stdout would
    // otherwise collect a block first.
    CommunitySite site(options, [&logMutex](const std::string &line) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    // The signal's thread must be done with the site before main() destroys it.
    static std::mutex stopMutex;
    // Static like the mutex, so both outlive main()'s locals. A signal that comes late can still
    // lock and read them, although the site it refers to is gone.
    static bool finished = false;
    // Set up before Bind(), so a signal during start-up is handled too; Stop() may be called
    // before Run() has begun. Stop() runs with the mutex held, which makes main() wait for it at
    // either exit below.
    StopOnTerminationSignals([&site]() {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (!finished)
            site.Stop();
    });
    std::string error;
    if (!site.Bind(&error)) {
        std::fprintf(stderr, "kelvara-community-site: %s\n", error.c_str());
        // Declared after the site, so the lock is released before the site is destroyed. By then
        // finished is true, and a handler that was waiting for the mutex leaves the site alone.
        std::lock_guard<std::mutex> lock(stopMutex);
        finished = true;
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(logMutex);
        // Printed before Run() starts answering, so it comes ahead of the request lines. It asks
        // the site for the port, since the one in the options may be 0.
        std::printf("Listening on http://127.0.0.1:%d\n", site.Port());
        std::fflush(stdout);
    }
    // Blocks until Stop() is called, normally by the signal handler above.
    site.Run();
    // Run() may return while the handler is still inside Stop(); taking the mutex waits for that
    // call to end before the site goes out of scope.
    std::lock_guard<std::mutex> lock(stopMutex);
    finished = true;
    return 0;
}
