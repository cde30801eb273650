#include "communitysite.h"

#include "html.h"
#include "httpvalidators.h"
#include "sitetexts.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <thread>

namespace KelvaraSite
{

using Html::Escape;
using httplib::Request;
using httplib::Response;

namespace
{

constexpr size_t MaxPayloadBytes = size_t{80} * 1024 * 1024;
constexpr int DefaultSlowRate = 16 * 1024;
constexpr int SlowTicksPerSecond = 20;
// A stalled download waits this long at most, and looks for the client or a stop this often.
constexpr std::chrono::minutes StallLimit{10};
constexpr std::chrono::milliseconds StallPoll{50};

void sendHtml(Response &res, const std::string &body, int status = 200)
{
    res.status = status;
    res.set_content(body, "text/html; charset=utf-8");
}

void sendText(Response &res, const std::string &body, int status = 200)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "text/plain; charset=utf-8");
}

std::optional<std::string> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().toStdString();
}

// False leaves the response as it was, so the caller can still turn it into a 404.
bool sendFile(Response &res, const QString &path, const char *type)
{
    const std::optional<std::string> data = readFile(path);
    if (!data)
        return false;
    res.set_content(*data, type);
    return true;
}

// Rounds up, so that a small file does not show as nothing: 1 byte gives 1 KB, 1024 give 1 KB,
// 1025 give 2 KB, and only 0 gives 0 KB.
std::string kilobytes(std::int64_t bytes)
{
    return std::to_string((bytes + 1023) / 1024) + " KB";
}

// The request target as it may appear in the log: no control bytes, nothing that breaks a line.
std::string loggable(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned, or those from 0x80 up would be negative and miss the second
    // test. A blank becomes %20 and the two bytes C3 A9 become %C3%A9; a percent sign passes
    // unchanged, so a target that came encoded is logged as it came. The cut at 2000 counts the
    // encoded text.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out.size() > 2000 ? out.substr(0, 2000) + "..." : out;
}

bool equalInConstantTime(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the full length instead of returning at the first one, so the
    // time taken does not tell how many leading bytes matched. The loop indexes both arrays by the
    // length of the first, which is why the sizes are compared before it.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

std::string query(const Request &req)
{
    // The raw text after the first question mark, not decoded. The upload address uses it as a
    // bare word, not as name=value: a target ending in "?stamp" gives "stamp".
    const size_t mark = req.target.find('?');
    return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

// A header sent on several lines, as one value.
std::string joinedHeader(const Request &req, const char *name, const char *separator)
{
    std::string joined;
    // Lines of the same name are read by index, since a plain lookup returns only the first. Two
    // Cookie lines "a=1" and "b=2" come out as "a=1; b=2"; a header that is absent gives an empty
    // string.
    const size_t count = req.get_header_value_count(name);
    for (size_t i = 0; i < count; ++i) {
        if (!joined.empty())
            joined += separator;
        joined += req.get_header_value(name, i);
    }
    return joined;
}

std::string cookieHeader(const Request &req)
{
    return joinedHeader(req, "Cookie", "; ");
}

// The client's copy is the current version: If-None-Match decides when it is there,
// If-Modified-Since only otherwise.
bool notModified(const Request &req, const ArchiveVersion &version)
{
    if (req.has_header("If-None-Match"))
        return NoneMatchHits(joinedHeader(req, "If-None-Match", ", "), version.etag);
    if (!req.has_header("If-Modified-Since"))
        return false;
    // A date that cannot be parsed counts as no condition, so the archive is sent. Both sides are
    // in whole seconds, so a client that returns the Last-Modified it was given compares equal and
    // gets its 304.
    const std::optional<QDateTime> since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    return since && version.lastModified <= *since;
}

// If-Range: the ranges asked for belong to this very version (strong comparison), or the
// whole archive goes out.
bool rangesApply(const Request &req, const ArchiveVersion &version)
{
    if (!req.has_header("If-Range"))
        return true;
    // A value that starts with a quote is an entity tag and must equal the current one exactly;
    // everything else is treated as a date. The date must be equal too, not just later, because
    // the client is about to join new bytes to those it already has.
    const std::string value = req.get_header_value("If-Range");
    if (!value.empty() && value[0] == '"')
        return value == version.etag;
    const std::optional<QDateTime> date = ParseHttpDate(value);
    return date && *date == version.lastModified;
}

// httplib neither clamps a range to the archive nor refuses one that starts past its end, so
// Content-Range would lie and the slow path would read past the bytes. False when no range
// is left to serve.
bool clampRanges(httplib::Ranges &ranges, size_t size)
{
    // No ranges means a request for the whole archive, which is fine; it must not be mixed up with
    // ranges that were all dropped below, which return false.
    if (ranges.empty())
        return true;
    // With 1000 bytes last is 999. A range from 500 with an open end (-1) becomes 500 to 999, the
    // final 200 bytes become 800 to 999, the final 5000 become 0 to 999, and a range from 1200 is
    // dropped. Signed numbers are needed here, because httplib marks an absent end with -1.
    const ssize_t last = ssize_t(size) - 1;
    httplib::Ranges kept;
    for (httplib::Range range : ranges) {
        if (range.first < 0) { // the final range.second bytes
            if (range.second <= 0)
                continue;
            range = {std::max<ssize_t>(0, ssize_t(size) - range.second), last};
        } else if (range.first > last) {
            continue;
        } else if (range.second < 0 || range.second > last) {
            range.second = last;
        }
        kept.push_back(range);
    }
    ranges = kept;
    return !ranges.empty();
}

// The archive's digest with every bit turned over: well-formed, and never its SHA-256.
std::string falseDigest(const std::string &reprDigest)
{
    const std::string prefix = "sha-256=:";
    // Cuts out the Base64 between the 9 characters of the prefix and the closing colon: a SHA-256
    // digest is 54 characters long in this form, so 54 - 9 - 1 = 44 remain.
    QByteArray sha256 = QByteArray::fromBase64(
        QByteArray::fromStdString(reprDigest.substr(prefix.size(), reprDigest.size() - prefix.size() - 1)));
    for (char &byte : sha256)
        byte = char(~byte);
    return prefix + sha256.toBase64().toStdString() + ':';
}

// Until the client has gone or the site stops: a stop joins this thread.
void stallUntilGone(httplib::DataSink &sink, const std::atomic<bool> &stopping)
{
    // The steady clock is not moved by changes of the system time. The limit gives the server
    // thread back even when a client keeps its connection open and never reads on.
    const auto deadline = std::chrono::steady_clock::now() + StallLimit;
    while (!stopping && sink.is_writable() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(StallPoll);
}

std::optional<std::int64_t> byteCount(const std::string &text)
{
    // Only digits are let through, so a sign, a blank or a decimal point is refused. Fifteen
    // digits always fit into 64 bits, so stoll below cannot throw.
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// Only addresses of this site may follow a log-in.
std::string localPath(const std::string &next)
{
    // A second slash or backslash after the first makes browsers read the rest as a host name, so
    // "//other" would leave the site while "/hivora/stamps" stays on it. Everything refused leads
    // to the home page instead of an error.
    if (next.empty() || next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\')))
        return "/hivora";
    // The result ends up in a Location header, where a line break would start a new header line.
    for (unsigned char c : next)
        if (c < 0x20 || c == 0x7f)
            return "/hivora";
    // Back to the form would look as if the log-in had failed.
    if (next.rfind("/hivora/login", 0) == 0 || next.rfind("/test/login", 0) == 0)
        return "/hivora";
    return next;
}

// Title and author are free text and pass through Escape. The addresses go in as they are, since
// they are built from the section words and a slug, which holds only letters, digits, underscores
// and hyphens.
std::string card(const SiteItem &item)
{
    std::string html = "<div class=\"card\"><a href=\"" + item.PageAddress() + "\"><img src=\"" +
                       item.PreviewAddress() + "\" alt=\"\"></a><div class=\"body\"><a class=\"title\" href=\"" +
                       item.PageAddress() + "\">" + Escape(item.title) + "</a>";
    if (item.uploaded)
        html += "<span class=\"badge\">new</span>";
    html += "<span class=\"meta\">by " + Escape(item.author) + "</span><a class=\"download\" href=\"" +
            item.DownloadAddress() + "\">Download .zip \u00b7 " + kilobytes(item.archiveSize) + "</a></div></div>";
    return html;
}

// The home page passes 5 to show a short row of each kind; section pages use the default.
std::string cards(const std::vector<SiteItem> &items, size_t limit = 1000)
{
    std::string html = "<div class=\"cards\">";
    for (size_t i = 0; i < items.size() && i < limit; ++i)
        html += card(items[i]);
    return html + "</div>";
}

std::string sectionLead(Kind kind)
{
    // Mesh leaves the switch and takes the last return. That way all paths return a text, while
    // the switch has no default and the compiler can still warn when a kind is added. The upload
    // hint below is built the same way.
    switch (kind) {
    case Kind::Stamp:
        return "Grey-scale height maps: white raises the surface. Drag them along your sculpt for skin, stone and "
               "metal detail.";
    case Kind::Stencil:
        return "Seamless grey-scale tiles to paint and sculpt through.";
    case Kind::Mesh:
        break;
    }
    return "Clean, evenly divided starting shapes to sculpt from.";
}

std::string uploadHint(Kind kind)
{
    switch (kind) {
    case Kind::Stamp:
        return "<kbd>Stamp\u2026</kbd> and pick a grey-scale image (PNG, JPEG or TIFF).";
    case Kind::Stencil:
        return "<kbd>Stencil\u2026</kbd> and pick a seamless grey-scale image (PNG, JPEG or TIFF).";
    case Kind::Mesh:
        break;
    }
    return "<kbd>Mesh\u2026</kbd>, then pick a preview image and the mesh file (.obj).";
}

// A link, and the script that clicks it once the page has loaded, as the user would.
std::string clickScript(const std::string &href, bool newWindow, int delay)
{
    // The script finds the link by its id, so a page can hold just one of these. The element
    // "autoclick-state" is optional and belongs to the page around it; if it is there, its text
    // changes after the click. The delay is in milliseconds and counts from the load event.
    return "<a id=\"autoclick\" href=\"" + Escape(href) + "\"" + (newWindow ? " target=\"_blank\"" : "") + ">" +
           Escape(href) +
           "</a><script>\nwindow.addEventListener('load', function () {\n"
           "  setTimeout(function () {\n    var link = document.getElementById('autoclick');\n"
           "    var click = document.createEvent('MouseEvents');\n"
           "    click.initMouseEvent('click', true, true, window, 1, 0, 0, 0, 0, false, false, false, false, 0, "
           "null);\n"
           "    link.dispatchEvent(click);\n    var state = document.getElementById('autoclick-state');\n"
           "    if (state)\n      state.textContent = 'Clicked.';\n  }, " +
           std::to_string(delay) + ");\n});\n</script>";
}

} // namespace

bool IsClickableLink(const std::string &href)
{
    // The test names what is allowed, so other schemes such as javascript: are refused without
    // being listed. A path needs one leading slash: "/hivora" passes, "//other" does not, and "/"
    // alone has its own test because the first one asks for a second character.
    for (unsigned char c : href)
        if (c < 0x20 || c == 0x7f)
            return false;
    return (href.size() > 1 && href[0] == '/' && href[1] != '/' && href[1] != '\\') || href == "/" ||
           href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0 || href == "about:blank";
}

// The pending flag starts set only when a link was given. The home page swaps it to false in one
// step, so of two home pages served at the same moment only one gets the click script.
CommunitySite::CommunitySite(const SiteOptions &options, LogSink log)
    : m_options(options), m_log(std::move(log)), m_autoclickPending(!options.autoclick.empty())
{
}

CommunitySite::~CommunitySite() = default;

bool CommunitySite::Bind(std::string *error)
{
    // The order matters. A bad content folder fails before a root folder is created, and the
    // stores exist before the routes whose handlers use them. Run may be called only after this
    // has returned true.
    if (!m_catalog.Load(m_options.content, error))
        return false;
    if (!QDir().mkpath(m_options.root)) {
        *error = "cannot create the root folder " + m_options.root.toStdString();
        return false;
    }
    m_sessions = std::make_unique<SessionStore>(m_options.root + QStringLiteral("/state"));
    m_uploads = std::make_unique<UploadStore>(m_options.root);
    routes();
    m_server.set_payload_max_length(MaxPayloadBytes);
    // Port 0 lets the system choose a free port, and m_port then holds the real one. Both ways of
    // binding take only the loopback address, and a failure leaves m_port at -1, which the test
    // below turns into an error.
    if (m_options.port == 0) {
        m_port = m_server.bind_to_any_port("127.0.0.1");
    } else {
        m_port = m_server.bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1;
    }
    if (m_port <= 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(m_options.port);
        return false;
    }
    return true;
}

void CommunitySite::Run()
{
    // Run sets m_running and then reads m_stopping, while Stop sets m_stopping and then reads
    // m_running. Whichever comes first, one sees the other: an early Stop keeps Run from listening
    // at all, and a later one waits until Run has finished. Swapping the two lines here would open
    // a gap between them.
    m_running = true;
    if (!m_stopping)
        m_server.listen_after_bind();
    m_finished = true;
}

void CommunitySite::Stop()
{
    // Set before the server is told to stop, because the slow and stalled transfers look at this
    // flag and end their threads by it.
    m_stopping = true;
    // stop() does nothing until the server has begun to listen: keep at it until Run() ends.
    while (m_running && !m_finished) {
        m_server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string CommunitySite::LastModified() const
{
    // A date from the options wins. Otherwise it is the day, in UTC, on which the splash picture
    // was last changed, and the picture is chosen as the route that serves it does, so date and
    // picture belong together. The text puts the month first: 6 May 2011 gives 05-06-2011.
    QDate date = m_options.lastModified;
    if (!date.isValid()) {
        const QString custom = m_options.root + QStringLiteral("/splash/splashScreen.png");
        const QFileInfo picture(QFileInfo::exists(custom) ? custom : m_catalog.SplashPicturePath());
        date = picture.lastModified().toUTC().date();
    }
    return date.toString(QStringLiteral("MM-dd-yyyy")).toStdString();
}

std::optional<std::string> CommunitySite::user(const Request &req) const
{
    return m_sessions->User(cookieHeader(req));
}

std::string CommunitySite::page(const Request &req, const std::string &title, const std::string &active,
                                const std::string &body) const
{
    Html::Frame frame;
    frame.title = title;
    frame.active = active;
    frame.user = user(req);
    frame.here = req.target;
    return Html::Page(frame, body);
}

std::vector<SiteItem> CommunitySite::items(Kind kind) const
{
    // Uploads come before the built-in items, which keeps the promise of the upload box that a new
    // item appears at the top of its section. On the home page, where a row ends after five, it
    // also means that five uploads of a kind fill its row.
    std::vector<SiteItem> all;
    for (const SiteItem &item : m_uploads->Items(kind))
        all.push_back(withCurrentArchive(item));
    for (const SiteItem &item : m_catalog.Items())
        if (item.kind == kind)
            all.push_back(withCurrentArchive(item));
    return all;
}

std::optional<SiteItem> CommunitySite::find(const std::string &slug) const
{
    // Built-in items are looked up first, and the upload store is asked only when the catalogue
    // does not know the slug. Both kinds of item then get their current archive size, as in
    // items().
    std::optional<SiteItem> item = m_catalog.Find(slug);
    if (!item)
        item = m_uploads->Find(slug);
    if (item)
        item = withCurrentArchive(*item);
    return item;
}

// Pages name the size of the archive that downloads get.
SiteItem CommunitySite::withCurrentArchive(SiteItem item) const
{
    if (const std::optional<std::int64_t> size = m_versions.RevisedSize(item.slug))
        item.archiveSize = *size;
    return item;
}

std::string CommunitySite::siteAddress(const Request &req) const
{
    // Uploads send the bare host name, so the port comes from the connection.
    std::string host = req.get_header_value("Host");
    int port = req.local_port > 0 ? req.local_port : m_port;
    // A port is split off only when there is exactly one colon. "localhost:8080" gives the host
    // localhost and port 8080, and "localhost" keeps the port of the connection. An IPv6 address
    // such as "[::1]:8080" has several colons, stays whole, fails the character test below and is
    // replaced by 127.0.0.1.
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) {
        const std::string digits = host.substr(colon + 1);
        host.resize(colon);
        if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos)
            port = std::stoi(digits);
    }
    // The Host header is the client's own text and ends up in answers and pages, so only the
    // characters of a host name or an IPv4 address are let through.
    const bool usable =
        !host.empty() && host.size() <= 253 &&
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
    return "http://" + (usable ? host : std::string("127.0.0.1")) + ':' + std::to_string(port);
}

void CommunitySite::routes()
{
    // The target holds the query as well, which the path does not; the path is used when a request
    // has no target.
    m_server.set_logger([this](const Request &req, const Response &res) {
        m_log(req.method + ' ' + loggable(req.target.empty() ? req.path : req.target) + ' ' +
              std::to_string(res.status));
    });

    if (!m_options.basicAuth.empty()) {
        const QByteArray expected = QByteArray::fromStdString(m_options.basicAuth);
        // This runs before the routes, so it covers the whole site; Unhandled lets the request go
        // on to its route. The scheme is compared in lower case, so "Basic" and "BASIC" both work,
        // and what follows its six characters is decoded and compared with the option as one text.
        m_server.set_pre_routing_handler([this, expected](const Request &req, Response &res) {
            const std::string given = req.get_header_value("Authorization");
            const bool basic = given.size() > 6 && QByteArray::fromStdString(given.substr(0, 6)).toLower() == "basic ";
            if (basic && equalInConstantTime(
                             QByteArray::fromBase64(QByteArray::fromStdString(given.substr(6)).trimmed()), expected))
                return httplib::Server::HandlerResponse::Unhandled;
            res.set_header("WWW-Authenticate", "Basic realm=\"Kelvara Community beta\"");
            // Builds the page without the member function page(), so no session is looked up and
            // the frame shows nobody as signed in.
            sendHtml(res,
                     Html::Page({"Sign in to the beta site", "", std::nullopt, "/hivora"},
                                "<h1>This is the beta site</h1><p class=\"lead\">Sign in with the beta "
                                "site's user name and password.</p>"),
                     401);
            return httplib::Server::HandlerResponse::Handled;
        });
    }

    m_server.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request &req, Response &res) {
        // An answer that already has a body keeps it, such as the plain text of a refused upload.
        // This is what lets a route just set status 404 and return: its body is empty, so it gets
        // the page made here, with its status kept.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        const std::string title = res.status == 404 ? "Page not found" : "Something went wrong";
        sendHtml(res,
                 page(req, title, "",
                      "<h1>" + title + "</h1><p class=\"lead\">" + std::to_string(res.status) +
                          " \u2014 <a href=\"/hivora\">back to the community</a></p>"),
                 res.status);
        return httplib::Server::HandlerResponse::Handled;
    }));

    m_server.Get("/", [](const Request &, Response &res) { res.set_redirect("/hivora"); });
    m_server.Get("/hivora/?", [this](const Request &req, Response &res) { home(req, res); });
    m_server.Get("/css/site.css", [](const Request &, Response &res) {
        res.set_content(Html::StyleSheet(), "text/css; charset=utf-8");
    });
    m_server.Get("/hivora/tutorials_latest", [this](const Request &req, Response &res) { tutorialsLatest(req, res); });
    // The pattern admits only these three words, which is why the kind is used without a test here
    // and in the item route below. A word added to the pattern must be known to
    // KindFromSectionPath as well.
    m_server.Get("/hivora/(stamps|stencils|basem)/?", [this](const Request &req, Response &res) {
        section(req, res, *KindFromSectionPath(req.matches[1]));
    });
    m_server.Get("/hivora/(stamps|stencils|basem)/([A-Za-z0-9_-]+)", [this](const Request &req, Response &res) {
        itemPage(req, res, *KindFromSectionPath(req.matches[1]), req.matches[2]);
    });
    m_server.Get("/hivora/login", [this](const Request &req, Response &res) { loginForm(req, res, std::string()); });
    m_server.Post("/hivora/login", [this](const Request &req, Response &res) { login(req, res); });
    m_server.Get("/hivora/logout", [this](const Request &req, Response &res) { logout(req, res); });
    // The answer is the bare digit and goes through sendText, whose no-store keeps a cache from
    // repeating it after a log-in or log-out.
    m_server.Get("/hivora/checklogin",
                 [this](const Request &req, Response &res) { sendText(res, user(req) ? "1" : "0"); });
    m_server.Post("/ajax/_kvlupx", [this](const Request &req, Response &res) { upload(req, res); });

    m_server.Get("/downloads/(stamps|stencils|meshes)/([A-Za-z0-9_-]+)\\.zip",
                 [this](const Request &req, Response &res) {
                     const std::optional<SiteItem> item = find(req.matches[2]);
                     // The folder must fit the item's kind, so a stamp asked for under
                     // /downloads/meshes/ is a 404 even though its slug exists. An archive thus
                     // has one regular address, the one DownloadAddress gives.
                     if (item && DownloadFolder(item->kind) == std::string(req.matches[1]))
                         download(req, res, *item, Delivery());
                     else
                         res.status = 404;
                 });
    m_server.Get("/downloads/slow/([A-Za-z0-9_-]+)\\.zip", [this](const Request &req, Response &res) {
        const std::optional<SiteItem> item = find(req.matches[1]);
        if (!item) {
            res.status = 404;
            return;
        }
        // Without a rate the default of 16384 bytes per second applies. Text that is no number, or
        // one too large for an int, becomes -1 and so meets the same 400 as a rate that is out of
        // bounds.
        int rate = DefaultSlowRate;
        if (req.has_param("rate")) {
            try {
                rate = std::stoi(req.get_param_value("rate"));
            } catch (...) {
                rate = -1;
            }
        }
        if (rate < 64 || rate > 64 * 1024 * 1024) {
            sendText(res, "rate must be between 64 and 67108864 bytes per second", 400);
            return;
        }
        Delivery delivery;
        delivery.rate = rate;
        download(req, res, *item, delivery);
    });
    m_server.Get("/media/(preview|thumb)/([A-Za-z0-9_-]+)\\.png", [this](const Request &req, Response &res) {
        // A preview has its address by slug alone, without the kind. An unknown slug and a picture
        // file that cannot be opened both end as 404.
        const std::optional<SiteItem> item = find(req.matches[2]);
        if (!item || !sendFile(res, req.matches[1] == "preview" ? item->previewPath : item->thumbnailPath, "image/png"))
            res.status = 404;
    });

    m_server.Get("/images/splash/splashScreen.xml", [this](const Request &, Response &res) {
        // Clients may keep the answer but must ask again before using it, so a changed splash date
        // is noticed.
        res.set_header("Cache-Control", "no-cache");
        res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<splashscreen>\n  <lastmodified>" +
                            LastModified() + "</lastmodified>\n</splashscreen>\n",
                        "application/xml");
    });
    m_server.Get("/images/splash/splashScreen.png", [this](const Request &, Response &res) {
        // A picture in the root folder takes the place of the built-in one. It is looked for on
        // each request, so one that is added or removed while the site runs counts from the next
        // request on.
        const QString custom = m_options.root + QStringLiteral("/splash/splashScreen.png");
        if (!sendFile(res, QFileInfo::exists(custom) ? custom : m_catalog.SplashPicturePath(), "image/png"))
            res.status = 404;
    });

    outsidePages();
    testPages();
}

void CommunitySite::home(const Request &req, Response &res)
{
    std::string body = "<div class=\"hero\"><div class=\"text\"><h1>Sculpt, share, repeat.</h1><p class=\"lead\">"
                       "Stamps, stencils and base meshes made by Kelvara sculptors, ready to download into "
                       "Kelvara with one click.</p><a class=\"button\" href=\"/hivora/stamps\">Browse stamps</a> "
                       "<a class=\"button ghost\" href=\"/hivora/basem\">Get a base mesh</a></div>";
    // The picture is left out when the content folder has no such item; the rest of the page does
    // not depend on it.
    if (std::optional<SiteItem> pawn = m_catalog.Find("chess_pawn"))
        body += "<img src=\"" + pawn->PreviewAddress() + "\" alt=\"\">";
    body += "</div>";
    // Once per run, for scripted sessions: the first home page clicks the link it was given.
    if (m_autoclickPending.exchange(false))
        body += "<p class=\"note\" id=\"autoclick-state\">Test mode: clicking " +
                clickScript(m_options.autoclick, false, 100) + "</p>";

    body += "<h2>Latest tutorials <a class=\"more\" href=\"/hivora/tutorials_latest\">All tutorials</a></h2>"
            "<ul class=\"list\">";
    for (size_t i = 0; i < Tutorials().size() && i < 3; ++i) {
        const Tutorial &t = Tutorials()[i];
        body += "<li><a href=\"/tutorials/" + t.slug + "\">" + Escape(t.title) + "</a><span class=\"meta\">" +
                Escape(t.summary) + "</span></li>";
    }
    body += "</ul>";
    for (Kind kind : {Kind::Stamp, Kind::Stencil, Kind::Mesh}) {
        body += "<h2>" + PluralTitle(kind) + " <a class=\"more\" href=\"/hivora/" + SectionPath(kind) +
                "\">See all</a></h2>";
        body += cards(items(kind), 5);
    }
    body += "<h2>From the forum <a class=\"more\" href=\"/forum/\">Forum</a></h2><ul class=\"list\">";
    for (const ForumThread &t : ForumThreads())
        body += "<li><a href=\"/forum/" + t.board + '/' + t.slug + "\">" + Escape(t.title) +
                "</a><span class=\"meta\">" + Escape(t.author) + " \u00b7 " + std::to_string(t.replies) +
                " replies</span></li>";
    body += "</ul><h2>Showcase turntables <a class=\"more\" href=\"/showcase/turntable/\">Showcase</a></h2>"
            "<ul class=\"list\">";
    for (const Turntable &t : Turntables())
        body += "<li><a href=\"/showcase/turntable/" + t.slug + "\">" + Escape(t.title) +
                "</a><span class=\"meta\">by " + Escape(t.artist) + "</span></li>";
    body += "</ul>";
    sendHtml(res, page(req, std::string(), "home", body));
}

void CommunitySite::section(const Request &req, Response &res, Kind kind)
{
    std::string body = "<h1>" + PluralTitle(kind) + "</h1><p class=\"lead\">" + sectionLead(kind) + "</p>";
    if (req.get_param_value("show_upload_box") == "1") {
        // Whoever is not signed in gets a log-in link that leads back here. The whole target
        // travels in "next", so after the log-in the box is open again; it is URL-encoded because
        // its own ? and & would otherwise be read as part of the log-in address.
        const std::optional<std::string> who = user(req);
        body += "<div class=\"uploadbox\" id=\"upload-box\"><h3>Share your own " +
                (kind == Kind::Mesh ? std::string("base mesh") : TypeWord(kind)) +
                "</h3><p>In Kelvara choose <kbd>File</kbd> \u203a <kbd>Upload to Community</kbd> \u203a " +
                uploadHint(kind) + "</p>";
        if (who)
            body += "<p>You are signed in as <b>" + Escape(*who) +
                    "</b>; your upload appears at the top of this "
                    "page.</p>";
        else
            body += "<p>You need to <a href=\"/hivora/login?next=" + Escape(Html::UrlEncode(req.target)) +
                    "\">log in</a> before you upload.</p>";
        body += "</div>";
    }
    // items() already has the uploads first, and the whole list is shown here, up to the default
    // limit of cards().
    const std::vector<SiteItem> list = items(kind);
    body += list.empty() ? std::string("<p>Nothing here yet.</p>") : cards(list);
    sendHtml(res, page(req, PluralTitle(kind), SectionPath(kind), body));
}

void CommunitySite::itemPage(const Request &req, Response &res, Kind kind, const std::string &slug)
{
    const std::optional<SiteItem> item = find(slug);
    // An item is shown only in its own section: a stencil's slug under /hivora/stamps/ is not
    // found. The empty 404 is filled in by the error handler.
    if (!item || item->kind != kind) {
        res.status = 404;
        return;
    }
    std::string body = "<div class=\"item\"><div class=\"picture\"><img src=\"" + item->PreviewAddress() +
                       "\" alt=\"\"></div><div class=\"about\"><h1>" + Escape(item->title) + "</h1><p class=\"lead\">" +
                       SingularTitle(kind) + " by " + Escape(item->author) + "</p><p>" + Escape(item->description) +
                       "</p><a class=\"button\" id=\"download\" href=\"" + item->DownloadAddress() +
                       "\">Download</a><dl><dt>File</dt><dd>" + Escape(item->fileName) + "</dd><dt>Archive</dt><dd>" +
                       item->slug + ".zip \u00b7 " + kilobytes(item->archiveSize) + "</dd>";
    if (!item->published.empty())
        body += "<dt>Uploaded</dt><dd>" + Escape(item->published) + "</dd>";
    body += "</dl><p class=\"note\">Back to <a href=\"/hivora/" + SectionPath(kind) + "\">" + PluralTitle(kind) +
            "</a></p></div></div>";
    sendHtml(res, page(req, item->title, SectionPath(kind), body));
}

void CommunitySite::tutorialsLatest(const Request &req, Response &res)
{
    std::string body = "<h1>Latest tutorials</h1><p class=\"lead\">Step-by-step guides from the community. "
                       "They open in your web browser.</p><ul class=\"list\">";
    for (const Tutorial &t : Tutorials())
        body += "<li><a href=\"/tutorials/" + t.slug + "\">" + Escape(t.title) + "</a><span class=\"meta\">" +
                Escape(t.author) + " \u00b7 " + Escape(t.summary) + "</span></li>";
    body += "</ul>";
    sendHtml(res, page(req, "Latest tutorials", "tutorials", body));
}

void CommunitySite::loginForm(const Request &req, Response &res, const std::string &error)
{
    // The target is checked here and again in login, because the hidden field comes back from the
    // browser and can hold something else by then. After an error the user name is filled in again
    // but the password is not, and the status is 400 instead of 200.
    const std::string next = localPath(req.get_param_value("next"));
    std::string body = "<h1>Log in</h1><p class=\"lead\">Log in to upload your work from Kelvara.</p>"
                       "<form class=\"form\" method=\"post\" action=\"/hivora/login\">";
    if (!error.empty())
        body += "<p class=\"error\">" + Escape(error) + "</p>";
    body += "<input type=\"hidden\" name=\"next\" value=\"" + Escape(next) +
            "\"><label for=\"username\">User name</label><input type=\"text\" id=\"username\" name=\"username\" "
            "value=\"" +
            Escape(req.get_param_value("username")) +
            "\" autofocus><label for=\"password\">Password</label><input type=\"password\" id=\"password\" "
            "name=\"password\"><div class=\"check\"><label><input type=\"checkbox\" name=\"remember\" value=\"1\"> "
            "Remember me</label></div><button class=\"button\" type=\"submit\">Log in</button>"
            "<p class=\"note\">This local site takes any user name with any password, for instance "
            "<b>demo</b> / <b>demo</b>.</p></form>";
    sendHtml(res, page(req, "Log in", "login", body), error.empty() ? 200 : 400);
}

void CommunitySite::login(const Request &req, Response &res)
{
    std::string name;
    // The form's fields, or the test log-in's "user".
    const std::string given = req.has_param("username") ? req.get_param_value("username") : req.get_param_value("user");
    // Control bytes are dropped and outer blanks trimmed, so a tab and blanks around "Ann" leave
    // just "Ann", and a name of blanks alone becomes empty and is refused below. Bytes from 0x80
    // up are kept, or names in UTF-8 would lose their letters.
    for (unsigned char c : given)
        if (c >= 0x20 && c != 0x7f)
            name += char(c);
    const size_t first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    // The scripted log-in sends no password, so a dash gets it past the test for an empty one. The
    // value is used for nothing else.
    const std::string password = req.path == "/test/login" ? std::string("-") : req.get_param_value("password");
    // The length is in bytes, so a name with accented letters reaches 64 with fewer characters.
    if (name.empty() || password.empty() || name.size() > 64) {
        loginForm(req, res, name.size() > 64 ? "The user name is too long." : "Enter a user name and a password.");
        return;
    }
    const bool remember = req.has_param("remember") && !req.get_param_value("remember").empty();
    const SessionStore::Tokens tokens = m_sessions->LogIn(name, remember);
    // This cookie names no lifetime, so the browser drops it when its session ends. The second
    // one, for "Remember me", gives its lifetime as Max-Age and as a date, for clients that know
    // only one of them. set_header adds a line and does not replace one, so both cookies go out.
    res.set_header("Set-Cookie", std::string(SessionStore::SessionCookie) + '=' + tokens.session +
                                     "; Path=/; HttpOnly; SameSite=Lax");
    if (remember) {
        const QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(SessionStore::RememberSeconds);
        res.set_header("Set-Cookie", std::string(SessionStore::RememberCookie) + '=' + tokens.remember +
                                         "; Path=/; Max-Age=" + std::to_string(SessionStore::RememberSeconds) +
                                         "; Expires=" + HttpDate(expires) + "; HttpOnly; SameSite=Lax");
    }
    // A 303 makes the browser fetch the next page with GET, so reloading that page does not send
    // the form again.
    res.set_redirect(localPath(req.get_param_value("next")), 303);
}

void CommunitySite::logout(const Request &req, Response &res)
{
    // The store must see the request's cookies first, as they say which session ends. Each cookie
    // is then cleared with an empty value and a date in the past. The path has to be the one it
    // was set with, or the browser would keep the old cookie.
    m_sessions->LogOut(cookieHeader(req));
    for (const char *name : {SessionStore::SessionCookie, SessionStore::RememberCookie})
        res.set_header("Set-Cookie",
                       std::string(name) + "=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly");
    res.set_redirect("/hivora", 303);
}

void CommunitySite::upload(const Request &req, Response &res)
{
    // The checks run from the session to the kind to the image, and the first that fails gives the
    // answer. All answers are plain text, and a success carries nothing but the full address of
    // the new item's page.
    const std::optional<std::string> who = user(req);
    if (!who) {
        sendText(res, "Log in to the Kelvara Community before you upload.", 403);
        return;
    }
    const std::optional<Kind> kind = KindFromTypeWord(query(req));
    if (!kind) {
        sendText(res, "Unknown upload kind: the address must end in ?stamp, ?stencil or ?mesh.", 400);
        return;
    }
    if (!req.is_multipart_form_data() || !req.has_file("f")) {
        sendText(res, "The upload carries no image (multipart part f).", 400);
        return;
    }
    const httplib::MultipartFormData image = req.get_file_value("f");
    httplib::MultipartFormData meshArchive;
    // The second part counts only for a mesh; with a stamp or a stencil it is ignored. A mesh
    // without it is handed on as null, and Add decides what to answer.
    const bool hasMesh = *kind == Kind::Mesh && req.has_file("g");
    if (hasMesh)
        meshArchive = req.get_file_value("g");
    const UploadStore::Outcome outcome = m_uploads->Add(*kind, *who, image, hasMesh ? &meshArchive : nullptr);
    // The store's own status and message go to the client. The test for an item guards the
    // dereference below, which a status of 200 alone would not.
    if (outcome.status != 200 || !outcome.item) {
        sendText(res, outcome.message, outcome.status);
        return;
    }
    sendText(res, siteAddress(req) + outcome.item->PageAddress());
}

void CommunitySite::download(const Request &req, Response &res, const SiteItem &item, const Delivery &delivery)
{
    const std::optional<ArchiveVersion> version = m_versions.Current(item);
    if (!version) {
        res.status = 404;
        return;
    }
    // The content providers below run after this function has returned, and a revision may replace
    // the stored version in the meantime. Their copy of the pointer keeps these bytes alive and in
    // step with the ETag and length already sent.
    const std::shared_ptr<const std::string> bytes = version->bytes;
    // A negative position means half the archive: 1000 bytes break off after 500. A position at or
    // past the end is refused, since the fault would never happen and the download would look as
    // if it had passed the test.
    const size_t faultAt = delivery.faultAt < 0 ? bytes->size() / 2 : size_t(delivery.faultAt);
    if (delivery.fault != Delivery::Fault::None && faultAt >= bytes->size()) {
        sendText(res, "at must be below the size of the archive, " + std::to_string(bytes->size()) + " bytes\n", 400);
        return;
    }
    // The validators are set before the tests for 304 and 416, so those answers carry them too and
    // a client can renew what it knows about its copy.
    res.set_header("ETag", version->etag);
    res.set_header("Last-Modified", HttpDate(version->lastModified));
    res.set_header("Date", HttpDate(QDateTime::currentDateTimeUtc()));
    // A revision can replace the archive at any time: caches ask before they reuse a copy.
    res.set_header("Cache-Control", "no-cache");
    // httplib serves ranges of GET answers too, but announces them only to HEAD.
    res.set_header("Accept-Ranges", "bytes");
    // The digest covers the whole archive even when only a range goes out, so a client can check
    // the file after it has joined the parts.
    res.set_header("Repr-Digest", delivery.wrongDigest ? falseDigest(version->reprDigest) : version->reprDigest);
    if (notModified(req, *version)) {
        // httplib adds "Content-Length: 0"; clients read no body after a 304 whatever it says.
        res.status = 304;
        return;
    }
    // httplib knows no If-Range. Its request is no const object, only handed over as one.
    httplib::Ranges &ranges = const_cast<Request &>(req).ranges;
    // This comes before the ranges are clamped. A client with parts of an older, longer version
    // may ask for a start past the new end; it must get the whole new archive, not a 416.
    if (!rangesApply(req, *version))
        ranges.clear();
    if (!clampRanges(ranges, bytes->size())) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(bytes->size()));
        res.set_content("The range starts past the end of the archive.\n", "text/plain; charset=utf-8");
        return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + item.slug + ".zip\"");
    // The request header is asked, not the ranges, which may have been cleared above. A request
    // that resumes thus gets through without the fault, even when its If-Range did not match and
    // the whole archive is sent.
    if (delivery.fault != Delivery::Fault::None && !req.has_header("Range")) {
        const bool stall = delivery.fault == Delivery::Fault::Stall;
        res.set_content_provider(bytes->size(), "application/zip",
                                 [this, bytes, faultAt, stall](size_t offset, size_t length, httplib::DataSink &sink) {
                                     // httplib calls the provider again with a growing offset
                                     // until all bytes are out. With 1000 bytes and a fault at
                                     // 500, the first call writes at most 500 bytes, and once the
                                     // offset stands at 500 the transfer stalls or ends.
                                     if (offset < faultAt)
                                         return sink.write(bytes->data() + offset, std::min(length, faultAt - offset));
                                     if (stall)
                                         stallUntilGone(sink, m_stopping);
                                     // Ends the transfer short of its Content-Length, and closes the connection.
                                     return false;
                                 });
        return;
    }
    // A rate of 0 means full speed, and httplib then cuts out the ranges itself.
    if (delivery.rate == 0) {
        res.set_content(*bytes, "application/zip");
        return;
    }
    // A rate of 8192 gives 8192 / 20 = 409 bytes for each tick of 50 ms. The division rounds down,
    // so the real rate stays slightly below the one asked for, and the lower bound of one byte
    // keeps a tiny rate from writing nothing for ever.
    const size_t chunk = std::max<size_t>(1, size_t(delivery.rate) / SlowTicksPerSecond);
    res.set_content_provider(bytes->size(), "application/zip",
                             [this, bytes, chunk](size_t offset, size_t length, httplib::DataSink &sink) {
                                 if (m_stopping)
                                     return false;
                                 // The first piece of a whole archive goes out at once; the pause
                                 // comes before each later one. The flag is read on every call, so
                                 // a stop waits for about one tick at most.
                                 if (offset > 0)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1000 / SlowTicksPerSecond));
                                 return sink.write(bytes->data() + offset, std::min(length, chunk));
                             });
}

void CommunitySite::revise(const Request &req, Response &res)
{
    // Only a POST publishes: the test page's GET shows the current version and a button, so
    // that going Back onto the page publishes nothing. The button's POST answers with a redirect
    // to that page; scripts POST without it and get a line of text.
    const bool post = req.method == "POST";
    // The button's form has a hidden field "from" that scripts leave out. It decides between a
    // page and a line of text, for errors as well as for results.
    const bool fromPage = post && req.get_param_value("from") == "page";
    const bool html = !post || fromPage;
    const auto fail = [&](int status, const std::string &message) {
        if (!html) {
            sendText(res, message + '\n', status);
            return;
        }
        res.set_header("Cache-Control", "no-store");
        sendHtml(res,
                 page(req, "New version", "", "<h1>New version</h1><p class=\"error\">" + Escape(message) + "</p>"),
                 status);
    };
    // Once this test has passed, the slug holds only letters, digits, underscores and hyphens. The
    // lines below rely on it when they put the slug into messages, a redirect and the form's
    // address without escaping.
    const std::string slug = req.get_param_value("item");
    if (!IsSlug(slug)) {
        fail(400, "item must name an item of this site, as in /test/revise?item=cracked_earth");
        return;
    }
    const std::optional<SiteItem> item = find(slug);
    if (!item) {
        fail(404, "There is no item " + slug + '.');
        return;
    }
    std::string error;
    // Only Revise fills in the reason; when Current finds no archive the message goes out without
    // one.
    const std::optional<ArchiveVersion> version = post ? m_versions.Revise(*item, &error) : m_versions.Current(*item);
    if (!version) {
        fail(500, (post ? "No new version of " : "No archive of ") + slug + (error.empty() ? "" : ": " + error) + '.');
        return;
    }
    const std::string lastModified = HttpDate(version->lastModified);
    if (!html) {
        sendText(res, slug + " revision " + std::to_string(version->revision) + ": ETag " + version->etag +
                          ", Last-Modified " + lastModified + '\n');
        return;
    }
    // After publishing, the redirect ends in a GET, which shows the version just made; reloading
    // it makes no further one.
    if (fromPage) {
        res.set_redirect("/test/revise?item=" + slug, 303);
        return;
    }
    const std::string published = version->revision == 0
                                      ? "The archive as the site has it is what downloads get now."
                                      : "Revision " + std::to_string(version->revision) + " is what downloads get now.";
    res.set_header("Cache-Control", "no-store");
    sendHtml(res, page(req, "New version", "",
                       "<h1>New version</h1><p class=\"lead\" id=\"current\">" + published + " Item: <a href=\"" +
                           item->PageAddress() + "\">" + Escape(item->title) +
                           "</a>.</p><dl><dt>Archive</dt><dd><a href=\"" + item->DownloadAddress() + "\">" +
                           item->DownloadAddress() + "</a></dd><dt>ETag</dt><dd id=\"etag\">" + Escape(version->etag) +
                           "</dd><dt>Last-Modified</dt><dd id=\"last-modified\">" + lastModified +
                           "</dd></dl><form method=\"post\" action=\"/test/revise?item=" + slug +
                           "\"><input type=\"hidden\" name=\"from\" value=\"page\"><button type=\"submit\" "
                           "id=\"publish\">Publish a new version</button></form>"));
}

void CommunitySite::outsidePages()
{
    m_server.Get("/tutorials/?", [this](const Request &req, Response &res) { tutorialsLatest(req, res); });
    m_server.Get("/tutorials/([A-Za-z0-9_-]+)", [this](const Request &req, Response &res) {
        // The list is searched from the start for the slug; leaving the loop means no tutorial
        // matched, and the error handler makes the page for the 404.
        for (const Tutorial &t : Tutorials()) {
            if (t.slug != req.matches[1])
                continue;
            std::string body = "<h1>" + Escape(t.title) + "</h1><p class=\"lead\">by " + Escape(t.author) + "</p>";
            for (const std::string &p : t.paragraphs)
                body += "<p>" + Escape(p) + "</p>";
            body += "<p class=\"note\"><a href=\"/hivora/tutorials_latest\">More tutorials</a></p>";
            sendHtml(res, page(req, t.title, "tutorials", body));
            return;
        }
        res.status = 404;
    });
    // The forum answers in capitals too, as links in old posts spell it.
    m_server.Get("/[fF][oO][rR][uU][mM]/?", [this](const Request &req, Response &res) {
        std::string body = "<h1>Forum</h1><p class=\"lead\">Talk shop with other sculptors.</p><ul class=\"list\">";
        for (const ForumThread &t : ForumThreads())
            body += "<li><a href=\"/forum/" + t.board + '/' + t.slug + "\">" + Escape(t.title) +
                    "</a><span class=\"meta\">" + t.board + " \u00b7 " + Escape(t.author) + " \u00b7 " +
                    std::to_string(t.replies) + " replies</span></li>";
        sendHtml(res, page(req, "Forum", "", body + "</ul>"));
    });
    m_server.Get("/[fF][oO][rR][uU][mM]/([A-Za-z0-9_-]+)/([A-Za-z0-9_-]+)", [this](const Request &req, Response &res) {
        std::string board = req.matches[1];
        std::string slug = req.matches[2];
        // Both parts are put into lower case before they are compared, so /FORUM/GENERAL/WELCOME
        // finds general/welcome. Boards and slugs of the threads must therefore be in lower case
        // themselves, or no address would reach them. The byte is taken as unsigned because
        // tolower is undefined for negative values.
        for (std::string *s : {&board, &slug})
            std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (const ForumThread &t : ForumThreads()) {
            if (t.board != board || t.slug != slug)
                continue;
            sendHtml(res,
                     page(req, t.title, "",
                          "<h1>" + Escape(t.title) + "</h1><p class=\"lead\">" + Escape(t.author) + " in " + t.board +
                              "</p><p>" + Escape(t.text) + "</p><p class=\"note\">" + std::to_string(t.replies) +
                              " replies \u00b7 <a href=\"/forum/\">All threads</a></p>"));
            return;
        }
        res.status = 404;
    });
    m_server.Get("/showcase/turntable/?", [this](const Request &req, Response &res) {
        std::string body =
            "<h1>Showcase</h1><p class=\"lead\">Turntables of finished sculptures.</p><ul class=\"list\">";
        for (const Turntable &t : Turntables())
            body += "<li><a href=\"/showcase/turntable/" + t.slug + "\">" + Escape(t.title) +
                    "</a><span class=\"meta\">by " + Escape(t.artist) + "</span></li>";
        sendHtml(res, page(req, "Showcase", "", body + "</ul>"));
    });
    m_server.Get("/showcase/turntable/([A-Za-z0-9_-]+)", [this](const Request &req, Response &res) {
        // Unlike the forum's, these addresses must match the slug exactly, capitals included.
        for (const Turntable &t : Turntables()) {
            if (t.slug != req.matches[1])
                continue;
            sendHtml(res, page(req, t.title, "",
                               "<h1>" + Escape(t.title) + "</h1><p class=\"lead\">by " + Escape(t.artist) + "</p><p>" +
                                   Escape(t.text) + "</p>"));
            return;
        }
        res.status = 404;
    });
}

void CommunitySite::testPages()
{
    // Every branch of the community window's link handling, one click each.
    m_server.Get("/test/navigation", [this](const Request &req, Response &res) {
        const std::string site = siteAddress(req);
        std::string host = site.substr(7, site.rfind(':') - 7);
        // The scheme and the host are put into capitals as well as the path, so this link tests
        // that the window compares whole addresses without regard to case.
        std::string upper = site;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return char(std::toupper(c)); });
        struct Row {
            std::string href, label, expect, target;
        };
        const std::vector<Row> rows = {
            {"/hivora/stamps", "A section of the community", "stays in the window", ""},
            {"/hivora/tutorials_latest", "The latest tutorials", "stays in the window", ""},
            {"/tutorials/first-steps", "A tutorial", "opens in the desktop browser", ""},
            {"/forum/general/welcome", "A forum thread", "opens in the desktop browser", ""},
            {upper + "/FORUM/GENERAL/WELCOME", "A forum thread, written in capitals", "opens in the desktop browser",
             ""},
            {"/showcase/turntable/bronze-owl", "A showcase turntable", "opens in the desktop browser", ""},
            {"http://example.org/", "Another site", "opens in the desktop browser", ""},
            {"http://example.org/?via=" + host, "Another site naming the community's host in its query",
             "stays in the window", ""},
            {"/hivora/stencils", "A section, in a new window", "opens in the desktop browser", "_blank"},
            {"/downloads/stamps/cracked_earth.zip", "A stamp's archive", "downloads and installs", ""},
            {"/downloads/slow/dragon_scales.zip?rate=8192", "A slow download (8 KB/s)", "shows the progress dialog",
             ""},
            {"/test/broken-download/missing.zip?status=404", "An archive that fails",
             "the status line says the site answered 404; the page stays", ""},
            {"/test/dropped-download/dragon_scales.zip", "A download whose connection drops halfway",
             "resumes where it stopped", ""},
            {"/test/stalled-download/dragon_scales.zip", "A download that stalls halfway",
             "resumes after the stall time-out and installs", ""},
            {"/test/bad-digest/cracked_earth.zip", "An archive whose digest is wrong", "refuses to install it", ""},
            {"/test/revise?item=cracked_earth", "A new version of a stamp's archive",
             "stays in the window; its button publishes one", ""},
        };
        std::string body = "<h1>Link test page</h1><p class=\"lead\">Each link tries one way the community window "
                           "handles an address.</p><table class=\"links\">";
        // Address and label are escaped; the expectation and the target go in as they are, so a
        // new row must hold no markup characters in those two.
        for (const Row &row : rows)
            body += "<tr><td><a href=\"" + Escape(row.href) + "\"" +
                    (row.target.empty() ? std::string() : " target=\"" + row.target + "\"") + ">" + Escape(row.label) +
                    "</a></td><td class=\"expect\">" + row.expect + "</td></tr>";
        body += "<tr><td>An empty frame (about:blank)<br><iframe src=\"about:blank\"></iframe></td><td "
                "class=\"expect\">stays in the window</td></tr></table>";
        sendHtml(res, page(req, "Link test page", "", body));
    });

    // Stands in for the user's click: the page's script clicks the given link once it has loaded.
    m_server.Get("/test/autoclick", [this](const Request &req, Response &res) {
        const std::string href = req.get_param_value("href");
        // The address comes from the query and is clicked without the user, so it has to pass the
        // test for links first.
        if (!IsClickableLink(href)) {
            sendHtml(res,
                     page(req, "Auto-click", "",
                          "<h1>Auto-click</h1><p class=\"error\">href must be a path of this site or an "
                          "http(s) address.</p>"),
                     400);
            return;
        }
        int delay = 100;
        // Values are held between 0 and 60000 milliseconds, so -5 becomes 0 and 90000 becomes
        // 60000. Text that is no number throws before the assignment and leaves the default of
        // 100.
        try {
            if (req.has_param("delay"))
                delay = std::clamp(std::stoi(req.get_param_value("delay")), 0, 60000);
        } catch (...) {
        }
        // Other targets are ignored, and the link then opens in the same window.
        const bool blank = req.get_param_value("target") == "_blank";
        sendHtml(res, page(req, "Auto-click", "",
                           "<h1>Auto-click</h1><p class=\"lead\" id=\"autoclick-state\">Clicking the link below "
                           "for you\u2026</p><p>" +
                               clickScript(href, blank, delay) + "</p>"));
    });

    // A log-in without the form, for scripted sessions (the form takes any password anyway).
    m_server.Get("/test/login", [this](const Request &req, Response &res) { login(req, res); });

    // A new version of an item's archive (new bytes, ETag and Last-Modified), for the update check.
    m_server.Get("/test/revise", [this](const Request &req, Response &res) { revise(req, res); });
    m_server.Post("/test/revise", [this](const Request &req, Response &res) { revise(req, res); });

    // An archive link whose transfer fails from its first byte.
    m_server.Get("/test/broken-download/([A-Za-z0-9_-]+)\\.zip", [](const Request &req, Response &res) {
        int status = 404;
        try {
            if (req.has_param("status"))
                status = std::stoi(req.get_param_value("status"));
        } catch (...) {
        }
        // Only error statuses are passed on, so this address never looks like a success; 200 or
        // 700 becomes 404. The short body matters too: with an empty one the error handler would
        // put its HTML page in place of the archive type.
        if (status < 400 || status > 599)
            status = 404;
        res.status = status;
        res.set_content("not available", "application/zip");
    });

    // The real archive with its validators, so that a resume's If-Range matches, but the answer
    // to a request without a Range header breaks off (dropped) or falls silent (stalled) after
    // ?at=BYTES, half the archive by default; or the whole archive with a false digest.
    const auto faulty = [this](Delivery::Fault fault, bool wrongDigest) {
        // Returns the handler for one kind of fault. Fault and digest flag are captured by value
        // because the server calls the handler long after this function has returned.
        return [this, fault, wrongDigest](const Request &req, Response &res) {
            const std::optional<SiteItem> item = find(req.matches[1]);
            if (!item) {
                res.status = 404;
                return;
            }
            Delivery delivery;
            delivery.fault = fault;
            delivery.wrongDigest = wrongDigest;
            // The position is read only when something is to break off; the route with the false
            // digest ignores it. Whether it lies inside the archive is checked in download, where
            // the size is known.
            if (fault != Delivery::Fault::None && req.has_param("at")) {
                const std::optional<std::int64_t> at = byteCount(req.get_param_value("at"));
                if (!at) {
                    sendText(res, "at must be a number of bytes\n", 400);
                    return;
                }
                delivery.faultAt = *at;
            }
            download(req, res, *item, delivery);
        };
    };
    m_server.Get("/test/dropped-download/([A-Za-z0-9_-]+)\\.zip", faulty(Delivery::Fault::Drop, false));
    m_server.Get("/test/stalled-download/([A-Za-z0-9_-]+)\\.zip", faulty(Delivery::Fault::Stall, false));
    m_server.Get("/test/bad-digest/([A-Za-z0-9_-]+)\\.zip", faulty(Delivery::Fault::None, true));
}

} // namespace KelvaraSite
