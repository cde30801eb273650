#include "networkcookiejar.h"

#include "autosaver.h"
#include "constants.h"

#include "core/environment.h"

#include "core/logging.h"
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMetaEnum>
#include <QNetworkCookie>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>
#include <QWebSettings>

#include <QtDebug>

#include <algorithm>

// The stream form of the stored cookie list. Global, so that the meta-type system finds
// them for QList<QNetworkCookie> in preference to Qt's generic list operators; static, so
// they stay this file's own.
static QDataStream &operator<<(QDataStream &stream, const QList<QNetworkCookie> &list)
{
    stream << Hivora::NetworkConstants::CookieStreamVersion;
    stream << quint32(list.size());
    for (const QNetworkCookie &cookie : list)
        stream << cookie.toRawForm(QNetworkCookie::Full);
    return stream;
}

static QDataStream &operator>>(QDataStream &stream, QList<QNetworkCookie> &list)
{
    list.clear();
    quint32 version = 0;
    stream >> version;
    if (stream.status() != QDataStream::Ok || version != Hivora::NetworkConstants::CookieStreamVersion)
        return stream;
    quint32 count = 0;
    stream >> count;
    // The count comes from the file: nothing is reserved from it, and every entry read has
    // consumed bytes of the (bounded) stream, so a huge count costs nothing.
    for (quint32 i = 0; i < count && !stream.atEnd(); ++i) {
        QByteArray value;
        stream >> value;
        if (stream.status() != QDataStream::Ok)
            break;
        const QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(value);
        // The entry's bytes may hold a session secret: the warning names its size only.
        if (parsed.isEmpty() && !value.isEmpty())
            qCWarning(Hivora::lcNetwork, "%s <%d bytes>", Hivora::NetworkConstants::UnparsableCookieWarning,
                      int(value.size()));
        list += parsed;
    }
    return stream;
}

namespace Hivora
{

namespace
{
bool PrivateBrowsing()
{
    QWebSettings *settings = QWebSettings::globalSettings();
    return settings && settings->testAttribute(QWebSettings::PrivateBrowsingEnabled);
}

bool Contains(const QStringList &sortedHosts, const QString &host)
{
    const auto it = std::lower_bound(sortedHosts.constBegin(), sortedHosts.constEnd(), host);
    return it != sortedHosts.constEnd() && !(host < *it);
}

// RFC 6265 domain-match of a request host against a cookie's domain.
bool DomainMatches(const QString &host, QString domain)
{
    if (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    const QString h = host.toLower();
    domain = domain.toLower();
    if (domain.isEmpty())
        return false;
    if (h == domain)
        return true;
    if (!QHostAddress(h).isNull())
        return false;
    return h.endsWith(QLatin1Char('.') + domain);
}

template <typename Enum> Enum EnumFromKey(const QString &key, Enum fallback)
{
    bool ok = false;
    const int value = QMetaEnum::fromType<Enum>().keyToValue(key.toLatin1().constData(), &ok);
    return ok ? Enum(value) : fallback;
}

template <typename Enum> QString KeyFromEnum(Enum value)
{
    return QLatin1String(QMetaEnum::fromType<Enum>().valueToKey(value));
}
} // namespace

NetworkCookieJar::NetworkCookieJar(QObject *parent) : QNetworkCookieJar(parent), m_saver(new AutoSaver(this)) {}

NetworkCookieJar::~NetworkCookieJar()
{
    if (m_keepPolicy == KeepUntilQuit)
        clear();
    m_saver->flushPendingSave();
}

void NetworkCookieJar::registerCookieListType()
{
    // Qt's meta-type registry keeps the helpers of whoever registers a type first, and Qt's
    // settings cache keeps the loaded cookie list until the process exits, long after the host
    // has unloaded this module. Have QtNetwork register the list type with its own helpers
    // first (parsing a Cookie header makes such a list), so none of them point into this module.
    QNetworkRequest probe;
    probe.setRawHeader("Cookie", "probe=1");
    Q_UNUSED(probe.header(QNetworkRequest::CookieHeader))
    qRegisterMetaTypeStreamOperators<QList<QNetworkCookie>>(NetworkConstants::CookieListTypeName);
}

QString NetworkCookieJar::cookiesFolder() const
{
    Environment *environment = Environment::Current();
    // Without a community folder (no plug-in, or after its shutdown) there is nowhere to keep
    // cookies: reading finds nothing and saving fails quietly.
    if (!environment || environment->Directory(DirectoryKind::Root).isEmpty())
        return QString();
    return environment->Directory(DirectoryKind::Cookies);
}

void NetworkCookieJar::load() const
{
    if (m_loaded)
        return;
    auto *self = const_cast<NetworkCookieJar *>(this);
    registerCookieListType();
    m_cookiesFolder = cookiesFolder();
    if (!m_cookiesFolder.isEmpty()) {
        QSettings settings(m_cookiesFolder + QLatin1Char('/') + QLatin1String(NetworkConstants::CookiesFileName),
                           QSettings::IniFormat);
        const QVariant stored = settings.value(QLatin1String(NetworkConstants::CookiesKey));
        if (stored.userType() == qMetaTypeId<QList<QNetworkCookie>>())
            self->setAllCookies(stored.value<QList<QNetworkCookie>>());
        settings.beginGroup(QLatin1String(NetworkConstants::ExceptionsGroup));
        self->m_blockedHosts = settings.value(QLatin1String(NetworkConstants::BlockKey)).toStringList();
        self->m_allowedHosts = settings.value(QLatin1String(NetworkConstants::AllowKey)).toStringList();
        self->m_sessionAllowedHosts =
            settings.value(QLatin1String(NetworkConstants::AllowForSessionKey)).toStringList();
        self->m_blockedHosts.sort();
        self->m_allowedHosts.sort();
        self->m_sessionAllowedHosts.sort();
    }
    self->loadSettings();
}

void NetworkCookieJar::loadSettings()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(NetworkConstants::CookiesGroup));
    m_acceptPolicy = EnumFromKey(
        settings.value(QLatin1String(NetworkConstants::AcceptCookiesKey), KeyFromEnum(AcceptOnlyFromSitesNavigatedTo))
            .toString(),
        AcceptOnlyFromSitesNavigatedTo);
    m_keepPolicy = EnumFromKey(
        settings.value(QLatin1String(NetworkConstants::KeepCookiesUntilKey), KeyFromEnum(KeepUntilExpire)).toString(),
        KeepUntilExpire);
    if (m_keepPolicy == KeepUntilQuit)
        setAllCookies(QList<QNetworkCookie>());
    m_loaded = true;
    emit cookiesChanged();
}

QList<QNetworkCookie> NetworkCookieJar::cookiesForUrl(const QUrl &url) const
{
    load();
    if (PrivateBrowsing())
        return QList<QNetworkCookie>();
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool NetworkCookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    load();
    if (PrivateBrowsing())
        return false;

    const QString host = url.host();
    const bool blocked = Contains(m_blockedHosts, host);
    const bool allowed = Contains(m_allowedHosts, host) || Contains(m_sessionAllowedHosts, host);
    const bool mayStore = m_acceptPolicy == AcceptOnlyFromAllowedSites ? allowed : !blocked;
    if (!mayStore)
        return false;

    const QDateTime limit = QDateTime::currentDateTime().addDays(NetworkConstants::DayLimit);
    bool stored = false;
    for (QNetworkCookie cookie : cookieList) {
        if (m_keepPolicy == KeepUntilDayLimit && !cookie.isSessionCookie() && cookie.expirationDate() > limit)
            cookie.setExpirationDate(limit);
        if (QNetworkCookieJar::setCookiesFromUrl(QList<QNetworkCookie>() << cookie, url) ||
            (m_acceptPolicy == AcceptFromAnySite && storeDespiteRules(cookie, url)))
            stored = true;
    }
    if (stored) {
        m_saver->changeOccurred();
        emit cookiesChanged();
    }
    return stored;
}

bool NetworkCookieJar::storeDespiteRules(QNetworkCookie cookie, const QUrl &url)
{
    cookie.normalize(url);
    // A site may not plant cookies for another one, whatever the policy: that would let any
    // page fix or toss the session of the community site.
    if (!DomainMatches(url.host(), cookie.domain()))
        return false;
    // Replaces a cookie of the same name, domain and path, and refuses an expired one (a
    // deletion), as the standard rules do.
    return insertCookie(cookie);
}

void NetworkCookieJar::purgeExpiredCookies()
{
    QList<QNetworkCookie> cookies = allCookies();
    if (cookies.isEmpty())
        return;
    const QDateTime now = QDateTime::currentDateTime();
    bool removed = false;
    for (int i = cookies.size() - 1; i >= 0; --i) {
        if (!cookies.at(i).isSessionCookie() && cookies.at(i).expirationDate() < now) {
            cookies.removeAt(i);
            removed = true;
        }
    }
    if (!removed)
        return;
    setAllCookies(cookies);
    emit cookiesChanged();
}

void NetworkCookieJar::clear()
{
    load();
    setAllCookies(QList<QNetworkCookie>());
    m_saver->changeOccurred();
    emit cookiesChanged();
}

void NetworkCookieJar::save()
{
    if (!m_loaded)
        return;
    purgeExpiredCookies();

    m_cookiesFolder = cookiesFolder();
    if (m_cookiesFolder.isEmpty())
        return;
    QDir().mkpath(m_cookiesFolder);
    // The file holds session secrets: folder and file are the user's alone.
    QFile::setPermissions(m_cookiesFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = m_cookiesFolder + QLatin1Char('/') + QLatin1String(NetworkConstants::CookiesFileName);
    {
        // The settings writer replaces the file atomically and keeps an existing file's
        // mode, but gives a new file the umask's: create it empty and private first.
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.close();
        if (file.exists())
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    QList<QNetworkCookie> persistent = allCookies();
    for (int i = persistent.size() - 1; i >= 0; --i) {
        if (persistent.at(i).isSessionCookie())
            persistent.removeAt(i);
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QLatin1String(NetworkConstants::CookiesKey), QVariant::fromValue(persistent));
    settings.beginGroup(QLatin1String(NetworkConstants::ExceptionsGroup));
    settings.setValue(QLatin1String(NetworkConstants::BlockKey), m_blockedHosts);
    settings.setValue(QLatin1String(NetworkConstants::AllowKey), m_allowedHosts);
    settings.setValue(QLatin1String(NetworkConstants::AllowForSessionKey), m_sessionAllowedHosts);
    settings.endGroup();

    QSettings hostSettings;
    hostSettings.beginGroup(QLatin1String(NetworkConstants::CookiesGroup));
    hostSettings.setValue(QLatin1String(NetworkConstants::AcceptCookiesKey), KeyFromEnum(m_acceptPolicy));
    hostSettings.setValue(QLatin1String(NetworkConstants::KeepCookiesUntilKey), KeyFromEnum(m_keepPolicy));
}

NetworkCookieJar::AcceptPolicy NetworkCookieJar::acceptPolicy() const
{
    load();
    return m_acceptPolicy;
}

void NetworkCookieJar::setAcceptPolicy(AcceptPolicy policy)
{
    load();
    if (policy == m_acceptPolicy)
        return;
    m_acceptPolicy = policy;
    m_saver->changeOccurred();
}

NetworkCookieJar::KeepPolicy NetworkCookieJar::keepPolicy() const
{
    load();
    return m_keepPolicy;
}

void NetworkCookieJar::setKeepPolicy(KeepPolicy policy)
{
    load();
    if (policy == m_keepPolicy)
        return;
    m_keepPolicy = policy;
    m_saver->changeOccurred();
}

QStringList NetworkCookieJar::blockedHosts() const
{
    load();
    return m_blockedHosts;
}

void NetworkCookieJar::setBlockedHosts(const QStringList &hosts)
{
    load();
    m_blockedHosts = hosts;
    m_blockedHosts.sort();
    m_saver->changeOccurred();
}

QStringList NetworkCookieJar::allowedHosts() const
{
    load();
    return m_allowedHosts;
}

void NetworkCookieJar::setAllowedHosts(const QStringList &hosts)
{
    load();
    m_allowedHosts = hosts;
    m_allowedHosts.sort();
    m_saver->changeOccurred();
}

QStringList NetworkCookieJar::sessionAllowedHosts() const
{
    load();
    return m_sessionAllowedHosts;
}

void NetworkCookieJar::setSessionAllowedHosts(const QStringList &hosts)
{
    load();
    m_sessionAllowedHosts = hosts;
    m_sessionAllowedHosts.sort();
    m_saver->changeOccurred();
}

} // namespace Hivora
