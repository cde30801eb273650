// The cookie file as the jar meets it on disk: the input is the whole of cookies.ini in the
// Cookies folder of a community folder of its own, read by a fresh jar on its first cookie
// access. A fresh folder for every input also keeps Qt's process-wide cache of settings files
// from handing one input's contents to the next.
#include "fuzzing.h"

#include "core/environment.h"
#include "network/networkcookiejar.h"

#include <QNetworkCookie>
#include <QUrl>

#include <algorithm>

namespace
{

class FuzzEnvironment : public Hivora::Environment
{
public:
    QString root;
    QString Directory(Hivora::DirectoryKind kind) override
    {
        return kind == Hivora::DirectoryKind::Cookies ? root + QStringLiteral("/Cookies") : root;
    }
    Hivora::ProxySettings Proxy() const override { return Hivora::ProxySettings(); }
    QWidget *DialogParent() const override { return nullptr; }
    QWidget *HostWindow() const override { return nullptr; }
};

class Jar : public Hivora::NetworkCookieJar
{
public:
    using NetworkCookieJar::allCookies;
};

FuzzEnvironment *s_environment = nullptr;

void requireSorted(const QStringList &hosts, const char *list)
{
    // The jar looks hosts up by binary search.
    if (!std::is_sorted(hosts.cbegin(), hosts.cend()))
        HivoraFuzz::Fail("the %s list is not sorted after loading", list);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Widgets);
    s_environment = new FuzzEnvironment;
    Hivora::Environment::SetCurrent(s_environment);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static quint64 run = 0;
    if (!s_environment->root.isEmpty())
        QDir(s_environment->root).removeRecursively();
    s_environment->root = HivoraFuzz::Scratch() + QStringLiteral("/community-") + QString::number(++run);
    HivoraFuzz::WriteFile(s_environment->Directory(Hivora::DirectoryKind::Cookies) + QStringLiteral("/cookies.ini"),
                          HivoraFuzz::Bytes(data, size));

    Jar jar;
    requireSorted(jar.blockedHosts(), "block");
    requireSorted(jar.allowedHosts(), "allow");
    requireSorted(jar.sessionAllowedHosts(), "allowForSession");
    if (!jar.isLoaded())
        HivoraFuzz::Fail("the jar answered before loading its file");
    jar.cookiesForUrl(QUrl(QStringLiteral("http://127.0.0.1/hivora")));
    // The cookies of the file as a request to their own domain finds them.
    const QList<QNetworkCookie> cookies = jar.allCookies();
    for (int i = 0; i < cookies.size() && i < 8; ++i) {
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(cookies.at(i).domain().mid(cookies.at(i).domain().startsWith(QLatin1Char('.')) ? 1 : 0));
        url.setPath(cookies.at(i).path());
        if (url.isValid())
            jar.cookiesForUrl(url);
    }
    return 0;
}
