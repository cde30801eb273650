// The local site's reading of an upload. The input is the whole HTTP request as the site's
// server gets it from its socket: httplib reads the head and the multipart body (the site has
// no parser of its own), and the parts go to the upload store as the site's upload route
// hands them over (the route itself is private to the site, so its few lines are repeated
// here, without the log-in check). Then:
//   - a stored upload left only its own files, below uploads/<number>/, and nothing else
//     anywhere in the store's folder (a received file name cannot climb out);
//   - every file name the store derives is one safe component.
#include "fuzzing.h"

#include "sitekind.h"
#include "uploadstore.h"

#include <httplib.h>

#include <QDirIterator>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{

using KelvaraSite::UploadStore;

// What the site allows a request body, as its server is set up.
constexpr size_t MaxPayloadBytes = size_t{80} * 1024 * 1024;

// The request as a socket would deliver it; whatever the server answers is dropped.
class InputStream : public httplib::Stream
{
public:
    InputStream(const uint8_t *data, size_t size) : m_data(reinterpret_cast<const char *>(data)), m_left(size) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override
    {
        const size_t n = std::min(size, m_left);
        std::memcpy(ptr, m_data, n);
        m_data += n;
        m_left -= n;
        return ssize_t(n);
    }
    ssize_t write(const char *, size_t size) override { return ssize_t(size); }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = "127.0.0.1";
        port = 50000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const char *m_data;
    size_t m_left;
};

void requireSafeName(const std::string &received)
{
    static const QRegularExpression safe(QStringLiteral("^([A-Za-z0-9_-][A-Za-z0-9._-]{0,99})?$"));
    const std::string name = UploadStore::SafeFileName(received);
    if (!safe.match(QString::fromStdString(name)).hasMatch())
        HivoraFuzz::Fail("SafeFileName made \"%s\" of a received name", name.c_str());
}

// Everything below the store's folder is uploads/<number>/ with the files of one item.
void requireOnlyItems(const QString &root)
{
    static const QRegularExpression allowed(QStringLiteral(
        "^uploads(/[0-9]+(/(received(/[A-Za-z0-9_-][A-Za-z0-9._-]*)?|preview\\.png|thumbnail\\.png|item\\.json|"
        "u[0-9]+-[a-z0-9_]+\\.zip))?)?$"));
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(root).relativeFilePath(it.next());
        if (!allowed.match(path).hasMatch() || it.fileInfo().isSymLink())
            HivoraFuzz::Fail("the upload store's folder holds %s", qPrintable(path));
    }
}

class Site : public httplib::Server
{
public:
    explicit Site(const QString &root) : m_root(root)
    {
        set_payload_max_length(MaxPayloadBytes);
        Post("/ajax/_kvlupx", [this](const httplib::Request &req, httplib::Response &res) { upload(req, res); });
    }

    void Serve(InputStream &stream)
    {
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request &) {});
    }

private:
    void upload(const httplib::Request &req, httplib::Response &res)
    {
        const size_t mark = req.target.find('?');
        const std::optional<KelvaraSite::Kind> kind =
            KelvaraSite::KindFromTypeWord(mark == std::string::npos ? std::string() : req.target.substr(mark + 1));
        if (!kind || !req.is_multipart_form_data() || !req.has_file("f")) {
            res.status = 400;
            return;
        }
        const httplib::MultipartFormData image = req.get_file_value("f");
        httplib::MultipartFormData meshArchive;
        const bool hasMesh = *kind == KelvaraSite::Kind::Mesh && req.has_file("g");
        if (hasMesh)
            meshArchive = req.get_file_value("g");
        requireSafeName(image.filename);
        requireSafeName(meshArchive.filename);

        UploadStore store(m_root);
        const UploadStore::Outcome outcome = store.Add(*kind, "fuzzer", image, hasMesh ? &meshArchive : nullptr);
        res.status = outcome.status;
        qDebug("upload store: %d %s", outcome.status, outcome.message.c_str());
        if (outcome.status == 200 && (!outcome.item || !store.Find(outcome.item->slug)))
            HivoraFuzz::Fail("a stored upload cannot be found again");
        requireOnlyItems(m_root);
    }

    QString m_root;
};

QString s_root;
Site *s_site = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Gui);
    s_root = HivoraFuzz::Scratch() + QStringLiteral("/site");
    s_site = new Site(s_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QDir(s_root).removeRecursively();
    QDir().mkpath(s_root);
    InputStream stream(data, size);
    s_site->Serve(stream);
    return 0;
}
