#include "browser/webengine/cookiebridge.h"

#include "network/networkcookiejar.h"

#include <QDateTime>
#include <QSet>
#include <QUrl>
#include <QWebEngineCookieStore>

#include <algorithm>
#include <memory>

namespace Hivora
{

namespace
{
QByteArray IdentityOf(const QNetworkCookie &cookie)
{
    return cookie.name() + '\n' + cookie.domain().toUtf8() + '\n' + cookie.path().toUtf8();
}

// What the two stores may hold differently of one identity.
bool SameCookie(const QNetworkCookie &a, const QNetworkCookie &b)
{
    if (a.isSessionCookie() != b.isSessionCookie())
        return false;
    return a.value() == b.value() && a.isSecure() == b.isSecure() && a.isHttpOnly() == b.isHttpOnly() &&
           (a.isSessionCookie() || a.expirationDate().toSecsSinceEpoch() == b.expirationDate().toSecsSinceEpoch());
}

// Qt keeps a host-only cookie's domain without the leading dot that a Domain attribute gets.
bool HostOnly(const QNetworkCookie &cookie)
{
    return !cookie.domain().startsWith(QLatin1Char('.'));
}

// The address a cookie is set from: its own host, so that the jar's domain rules pass it.
QUrl OriginOf(const QNetworkCookie &cookie)
{
    QString host = cookie.domain();
    if (host.startsWith(QLatin1Char('.')))
        host.remove(0, 1);
    QUrl url;
    url.setScheme(cookie.isSecure() ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host);
    url.setPath(cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path());
    return url;
}

// A host-only cookie with its domain written out would become a domain cookie in the engine.
QNetworkCookie ForStore(QNetworkCookie cookie)
{
    if (HostOnly(cookie))
        cookie.setDomain(QString());
    return cookie;
}

bool Contains(const QStringList &sortedHosts, const QString &host)
{
    return std::binary_search(sortedHosts.constBegin(), sortedHosts.constEnd(), host);
}

// The jar's rules at one moment, for the engine's filter, which runs off the GUI thread.
struct Policies {
    NetworkCookieJar::AcceptPolicy accept;
    QStringList blocked;
    QStringList allowed;
};

bool Accepts(const Policies &policies, const QWebEngineCookieStore::FilterRequest &request)
{
    const QString host = request.origin.host();
    const bool allowed = Contains(policies.allowed, host);
    switch (policies.accept) {
    case NetworkCookieJar::AcceptOnlyFromAllowedSites:
        return allowed;
    case NetworkCookieJar::AcceptOnlyFromSitesNavigatedTo:
        if (request.thirdParty && !allowed)
            return false;
        break;
    case NetworkCookieJar::AcceptFromAnySite:
        break;
    }
    return !Contains(policies.blocked, host);
}
} // namespace

CookieBridge::CookieBridge(QWebEngineCookieStore *store, NetworkCookieJar *jar, QObject *parent)
    : QObject(parent), m_store(store), m_jar(jar)
{
    ApplyPolicies();
    connect(m_store, &QWebEngineCookieStore::cookieAdded, this, &CookieBridge::CookieAdded);
    connect(m_store, &QWebEngineCookieStore::cookieRemoved, this, &CookieBridge::CookieRemoved);
    if (m_jar) {
        connect(m_jar, &NetworkCookieJar::cookiesChanged, this, &CookieBridge::PushJar);
        connect(m_jar, &NetworkCookieJar::cookiesChanged, this, &CookieBridge::ApplyPolicies);
        connect(m_jar, &NetworkCookieJar::policiesChanged, this, &CookieBridge::ApplyPolicies);
    }
    PushJar();
}

CookieBridge::~CookieBridge() = default;

void CookieBridge::ApplyPolicies()
{
    if (!m_jar)
        return;
    QStringList allowed = m_jar->allowedHosts() + m_jar->sessionAllowedHosts();
    allowed.sort();
    const auto policies =
        std::make_shared<const Policies>(Policies{m_jar->acceptPolicy(), m_jar->blockedHosts(), allowed});
    m_store->setCookieFilter(
        [policies](const QWebEngineCookieStore::FilterRequest &request) { return Accepts(*policies, request); });
}

void CookieBridge::PushJar()
{
    if (!m_jar)
        return;
    const QList<QNetworkCookie> cookies = m_jar->storedCookies();
    QSet<QByteArray> inJar;
    for (const QNetworkCookie &cookie : cookies) {
        const QByteArray id = IdentityOf(cookie);
        inJar.insert(id);
        const auto known = m_inStore.constFind(id);
        if (known != m_inStore.constEnd() && SameCookie(*known, cookie))
            continue;
        m_inStore.insert(id, cookie);
        m_store->setCookie(ForStore(cookie), OriginOf(cookie));
    }
    for (auto it = m_inStore.begin(); it != m_inStore.end();) {
        if (inJar.contains(it.key())) {
            ++it;
            continue;
        }
        m_store->deleteCookie(ForStore(*it), OriginOf(*it));
        it = m_inStore.erase(it);
    }
}

void CookieBridge::CookieAdded(const QNetworkCookie &cookie)
{
    const QByteArray id = IdentityOf(cookie);
    const auto known = m_inStore.constFind(id);
    // The store telling back what the bridge put in.
    if (known != m_inStore.constEnd() && SameCookie(*known, cookie))
        return;
    m_inStore.insert(id, cookie);
    if (!m_jar)
        return;
    // Through the jar's rules, as a reply of the shared manager would be.
    m_jar->setCookiesFromUrl({cookie}, OriginOf(cookie));
    // What the jar refuses the engine may not keep either; the jar's own changes to it (a
    // shorter life) go back in.
    PushJar();
}

void CookieBridge::CookieRemoved(const QNetworkCookie &cookie)
{
    const QByteArray id = IdentityOf(cookie);
    const auto known = m_inStore.constFind(id);
    // The engine also reports the cookie a newer one of the same identity replaces; only the
    // one the bridge knows of is gone.
    if (known == m_inStore.constEnd() || !SameCookie(*known, cookie))
        return;
    m_inStore.erase(known);
    if (!m_jar)
        return;
    const QList<QNetworkCookie> cookies = m_jar->storedCookies();
    const auto inJar = std::find_if(cookies.cbegin(), cookies.cend(),
                                    [&id](const QNetworkCookie &stored) { return IdentityOf(stored) == id; });
    if (inJar == cookies.cend() || !SameCookie(*inJar, cookie))
        return;
    // An expired copy deletes it, through the jar's rules.
    QNetworkCookie expired = *inJar;
    expired.setExpirationDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    m_jar->setCookiesFromUrl({expired}, OriginOf(expired));
}

} // namespace Hivora
