#include "networkcookiejar.h"

#include "autosaver.h"
#include "constants.h"
#include "cookiefile.h"

#include "core/environment.h"

#include "core/logging.h"
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMetaEnum>
#include <QNetworkCookie>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Hivora
{

namespace
{
// A stored raw form as cookies. The bytes may hold a session secret: the warning names
// their size only.
QList<QNetworkCookie> ParseStored(const QByteArray &value)
{
    QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(value);
    if (parsed.isEmpty() && !value.isEmpty())
        qCWarning(lcNetwork, "%s <%d bytes>", NetworkConstants::UnparsableCookieWarning, int(value.size()));
    return parsed;
}

std::atomic<NetworkCookieJar::PrivateBrowsingTest> s_privateBrowsingTest{nullptr};

bool PrivateBrowsing()
{
    const NetworkCookieJar::PrivateBrowsingTest test = s_privateBrowsingTest;
    return test && test();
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

// The identity Qt's jar keeps one cookie per: name, domain and path.
QByteArray IdentityOf(const QNetworkCookie &cookie)
{
    const QByteArray domain = cookie.domain().toUtf8();
    return QByteArray::number(cookie.name().size()) + ':' + cookie.name() + QByteArray::number(domain.size()) + ':' +
           domain + cookie.path().toUtf8();
}

QString DomainKey(const QNetworkCookie &cookie)
{
    QString domain = cookie.domain().toLower();
    if (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    return domain;
}

bool Oversize(const QNetworkCookie &cookie)
{
    return cookie.name().size() + cookie.value().size() > NetworkConstants::MaxCookieNameValueSize;
}

bool Expired(const QNetworkCookie &cookie, const QDateTime &now)
{
    return !cookie.isSessionCookie() && cookie.expirationDate() < now;
}

struct StoredCookie {
    QNetworkCookie cookie;
    QByteArray rawForm;
};

// The stored cookies (least recently used first) that the limits keep. Parsed from the most
// recent back, and no further once the jar is full: a flooded file's older entries are never
// read.
QList<StoredCookie> WithinLimits(const QList<QByteArray> &stored)
{
    QList<StoredCookie> kept;
    QSet<QByteArray> seen;
    QHash<QString, int> perDomain;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = stored.size() - 1; i >= 0 && kept.size() < NetworkConstants::MaxCookies; --i) {
        for (const QNetworkCookie &cookie : ParseStored(stored.at(i))) {
            if (Oversize(cookie) || Expired(cookie, now))
                continue;
            const QByteArray id = IdentityOf(cookie);
            int &inDomain = perDomain[DomainKey(cookie)];
            if (seen.contains(id) || inDomain >= NetworkConstants::MaxCookiesPerDomain ||
                kept.size() >= NetworkConstants::MaxCookies)
                continue;
            seen.insert(id);
            ++inDomain;
            kept.append({cookie, stored.at(i)});
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

QStringList Sorted(QStringList hosts)
{
    hosts.sort();
    return hosts;
}
} // namespace

// The jar's cookies by last use, overall and per domain: the limits drop the least recently
// used first. Uses are numbered, not timed: the file keeps only their order.
class NetworkCookieJar::UseIndex
{
public:
    void Clear()
    {
        m_entries.clear();
        m_byUse.clear();
        m_byDomain.clear();
    }
    bool Contains(const QByteArray &id) const { return m_entries.contains(id); }
    int Size() const { return m_entries.size(); }
    int DomainSize(const QString &domain) const
    {
        const auto it = m_byDomain.find(domain);
        return it == m_byDomain.end() ? 0 : int(it->second.size());
    }
    QList<QString> CrowdedDomains() const
    {
        QList<QString> domains;
        for (const auto &domain : m_byDomain)
            if (int(domain.second.size()) > NetworkConstants::MaxCookiesPerDomain)
                domains << domain.first;
        return domains;
    }
    quint64 UseOf(const QByteArray &id) const
    {
        const auto it = m_entries.constFind(id);
        return it == m_entries.cend() ? 0 : it->use;
    }

    // A cookie is stored: used now, or at the given earlier use.
    void Add(const QByteArray &id, const QNetworkCookie &cookie, quint64 use = 0)
    {
        Remove(id);
        if (use == 0)
            use = ++m_clock;
        const QString domain = DomainKey(cookie);
        m_entries.insert(id, {use, domain, cookie});
        m_byUse.emplace(use, id);
        m_byDomain[domain].insert(use);
    }
    // A stored cookie is used now.
    void Used(const QByteArray &id)
    {
        const auto it = m_entries.constFind(id);
        if (it != m_entries.cend())
            Add(id, QNetworkCookie(it->cookie)); // a copy: Add removes the entry first
    }
    void Remove(const QByteArray &id)
    {
        const auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        m_byUse.erase(it->use);
        const auto domain = m_byDomain.find(it->domain);
        domain->second.erase(it->use);
        if (domain->second.empty())
            m_byDomain.erase(domain);
        m_entries.erase(it);
    }
    QNetworkCookie LeastRecent() const { return m_entries.value(m_byUse.begin()->second).cookie; }
    QNetworkCookie LeastRecentOf(const QString &domain) const
    {
        return m_entries.value(m_byUse.at(*m_byDomain.at(domain).begin())).cookie;
    }

private:
    struct Entry {
        quint64 use = 0;
        QString domain;
        QNetworkCookie cookie;
    };
    QHash<QByteArray, Entry> m_entries;
    std::map<quint64, QByteArray> m_byUse;
    std::map<QString, std::set<quint64>> m_byDomain;
    quint64 m_clock = 0;
};

// Defers the removal of deleted cookies from Qt's list to the end of the outermost batch.
class NetworkCookieJar::Batch
{
public:
    explicit Batch(NetworkCookieJar *jar) : m_jar(jar) { ++m_jar->m_batchDepth; }
    ~Batch()
    {
        if (--m_jar->m_batchDepth == 0)
            m_jar->dropStaleSlots();
    }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

private:
    NetworkCookieJar *const m_jar;
};

NetworkCookieJar::NetworkCookieJar(QObject *parent)
    : QNetworkCookieJar(parent), m_saver(new AutoSaver(this)), m_uses(new UseIndex),
      m_lockTimeout(NetworkConstants::CookieFileLockTimeout), m_saveRetryTimer(new QTimer(this))
{
    m_saveRetryTimer->setSingleShot(true);
    m_saveRetryTimer->setInterval(NetworkConstants::SaveRetryInterval);
    connect(m_saveRetryTimer, &QTimer::timeout, this, [this]() {
        ++m_saveRetries;
        save();
    });
}

NetworkCookieJar::~NetworkCookieJar()
{
    if (m_keepPolicy == KeepUntilQuit)
        clear();
    m_saver->flushPendingSave();
    // A save that failed is tried once more on the way out.
    if (m_saveFailed)
        save();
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
    m_cookiesFolder = cookiesFolder();
    if (!m_cookiesFolder.isEmpty()) {
        const CookieFile file(m_cookiesFolder, m_lockTimeout);
        const CookieFile::LoadResult loaded = file.Load();
        if (loaded.status == CookieFile::Status::Damaged)
            qCWarning(lcNetwork, "%s %s %s", NetworkConstants::DamagedCookieFileWarning,
                      qPrintable(loaded.setAside ? file.DamagedPath() : file.Path()),
                      loaded.fromBackup ? NetworkConstants::LoadedBackupNote : NetworkConstants::NoBackupNote);
        QList<QNetworkCookie> cookies;
        for (const StoredCookie &stored : WithinLimits(loaded.contents.cookies)) {
            cookies << stored.cookie;
            self->m_baseRawFormOf.insert(IdentityOf(stored.cookie), stored.rawForm);
        }
        self->replaceAll(cookies);
        self->m_baseRawForms = QSet<QByteArray>(loaded.contents.cookies.cbegin(), loaded.contents.cookies.cend());
        self->m_blockedHosts = Sorted(loaded.contents.blockedHosts);
        self->m_allowedHosts = Sorted(loaded.contents.allowedHosts);
        self->m_sessionAllowedHosts = Sorted(loaded.contents.sessionAllowedHosts);
        // What could be read of a damaged file, written back before it is lost.
        if (loaded.needsSave)
            self->m_saver->changeOccurred();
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
    if (m_keepPolicy == KeepUntilQuit) {
        replaceAll(QList<QNetworkCookie>());
        m_cleared = true;
    }
    m_loaded = true;
    emit cookiesChanged();
}

void NetworkCookieJar::SetPrivateBrowsingTest(PrivateBrowsingTest test)
{
    s_privateBrowsingTest = test;
}

QList<QNetworkCookie> NetworkCookieJar::cookiesForUrl(const QUrl &url) const
{
    load();
    if (PrivateBrowsing())
        return QList<QNetworkCookie>();
    const QList<QNetworkCookie> cookies = QNetworkCookieJar::cookiesForUrl(url);
    for (const QNetworkCookie &cookie : cookies)
        m_uses->Used(IdentityOf(cookie));
    return cookies;
}

QList<QNetworkCookie> NetworkCookieJar::storedCookies() const
{
    load();
    return allCookies();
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

    const QDateTime limit = QDateTime::currentDateTimeUtc().addDays(NetworkConstants::DayLimit);
    const int changesBefore = m_changes;
    bool stored = false;
    {
        const Batch batch(this);
        for (QNetworkCookie cookie : cookieList) {
            if (m_keepPolicy == KeepUntilDayLimit && !cookie.isSessionCookie() && cookie.expirationDate() > limit)
                cookie.setExpirationDate(limit);
            if (QNetworkCookieJar::setCookiesFromUrl(QList<QNetworkCookie>() << cookie, url) ||
                (m_acceptPolicy == AcceptFromAnySite && storeDespiteRules(cookie, url)))
                stored = true;
        }
    }
    // A deletion (an expired cookie) is a change to save too, though nothing was stored.
    if (m_changes != changesBefore) {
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

bool NetworkCookieJar::insertCookie(const QNetworkCookie &cookie)
{
    // Refused outright, as browsers do: an older cookie of the same identity stays.
    if (Oversize(cookie))
        return false;
    const QByteArray id = IdentityOf(cookie);
    m_touched.insert(id);
    // The base deletes an older cookie of the identity (through deleteCookie) and refuses an
    // expired one.
    if (!QNetworkCookieJar::insertCookie(cookie))
        return false;
    m_uses->Add(id, cookie);
    ++m_changes;
    enforceLimits(DomainKey(cookie));
    return true;
}

bool NetworkCookieJar::deleteCookie(const QNetworkCookie &cookie)
{
    const QByteArray id = IdentityOf(cookie);
    // The index holds every cookie of the list: it spares the base's scan of the whole list
    // for each new cookie.
    if (!m_uses->Contains(id))
        return false;
    m_uses->Remove(id);
    m_touched.insert(id);
    ++m_changes;
    if (m_batchDepth > 0) {
        m_stale << cookie;
        return true;
    }
    return QNetworkCookieJar::deleteCookie(cookie);
}

void NetworkCookieJar::dropStaleSlots()
{
    if (m_stale.isEmpty())
        return;
    // Qt's deletion takes the first cookie of the identity: cheaper for a few than a pass that
    // hashes every cookie of the list.
    if (m_stale.size() <= NetworkConstants::StaleSlotsScanned) {
        for (const QNetworkCookie &cookie : qAsConst(m_stale))
            QNetworkCookieJar::deleteCookie(cookie);
        m_stale.clear();
        return;
    }
    QHash<QByteArray, int> stale;
    for (const QNetworkCookie &cookie : qAsConst(m_stale))
        ++stale[IdentityOf(cookie)];
    m_stale.clear();
    const QList<QNetworkCookie> list = allCookies();
    QList<QNetworkCookie> kept;
    kept.reserve(list.size());
    for (const QNetworkCookie &cookie : list) {
        const auto it = stale.find(IdentityOf(cookie));
        if (it != stale.end() && *it > 0) {
            --*it;
            continue;
        }
        kept << cookie;
    }
    QNetworkCookieJar::setAllCookies(kept);
}

void NetworkCookieJar::setAllCookies(const QList<QNetworkCookie> &cookieList)
{
    for (const QNetworkCookie &cookie : allCookies())
        m_touched.insert(IdentityOf(cookie));
    for (const QNetworkCookie &cookie : cookieList)
        m_touched.insert(IdentityOf(cookie));
    const Batch batch(this);
    replaceAll(cookieList);
    ++m_changes;
    enforceAllLimits();
}

void NetworkCookieJar::replaceAll(const QList<QNetworkCookie> &cookies)
{
    std::vector<std::pair<quint64, int>> order; // earlier use, position in the list
    QHash<QByteArray, int> positions;
    QList<QNetworkCookie> unique;
    for (const QNetworkCookie &cookie : cookies) {
        const QByteArray id = IdentityOf(cookie);
        const auto it = positions.constFind(id);
        if (it != positions.cend()) {
            unique[*it] = cookie; // the later one of an identity, as inserting both would keep
            continue;
        }
        positions.insert(id, unique.size());
        order.emplace_back(m_uses->UseOf(id), unique.size());
        unique << cookie;
    }
    // The list's stale slots go with it.
    m_stale.clear();
    QNetworkCookieJar::setAllCookies(unique);
    m_uses->Clear();
    // Earlier uses keep their order; new cookies are the most recent, in list order.
    std::stable_sort(order.begin(), order.end(),
                     [](const std::pair<quint64, int> &a, const std::pair<quint64, int> &b) {
                         return (a.first == 0 ? ~quint64(0) : a.first) < (b.first == 0 ? ~quint64(0) : b.first);
                     });
    for (const auto &entry : order) {
        const QNetworkCookie &cookie = unique.at(entry.second);
        m_uses->Add(IdentityOf(cookie), cookie, entry.first);
    }
}

void NetworkCookieJar::enforceLimits(const QString &domain)
{
    while (m_uses->DomainSize(domain) > NetworkConstants::MaxCookiesPerDomain)
        deleteCookie(m_uses->LeastRecentOf(domain));
    while (m_uses->Size() > NetworkConstants::MaxCookies)
        deleteCookie(m_uses->LeastRecent());
}

void NetworkCookieJar::enforceAllLimits()
{
    for (const QString &domain : m_uses->CrowdedDomains())
        enforceLimits(domain);
    while (m_uses->Size() > NetworkConstants::MaxCookies)
        deleteCookie(m_uses->LeastRecent());
}

void NetworkCookieJar::purgeExpiredCookies()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool removed = false;
    {
        const Batch batch(this);
        for (const QNetworkCookie &cookie : allCookies()) {
            if (Expired(cookie, now) && deleteCookie(cookie))
                removed = true;
        }
    }
    if (removed)
        emit cookiesChanged();
}

void NetworkCookieJar::clear()
{
    load();
    replaceAll(QList<QNetworkCookie>());
    // Cookies another host wrote since this jar read the file go as well.
    m_cleared = true;
    const QString folder = cookiesFolder();
    if (!folder.isEmpty())
        CookieFile(folder, m_lockTimeout).RemoveDamagedCopy();
    m_saver->changeOccurred();
    m_saver->flushPendingSave();
    emit cookiesChanged();
}

bool NetworkCookieJar::merge(const CookieFileContents &disk)
{
    if (!m_exceptionsTouched && disk.hasExceptions) {
        m_blockedHosts = Sorted(disk.blockedHosts);
        m_allowedHosts = Sorted(disk.allowedHosts);
        m_sessionAllowedHosts = Sorted(disk.sessionAllowedHosts);
    }
    if (m_cleared)
        return false;

    // Entries the file did not hold when this jar last read or wrote it are another host's;
    // where this jar stored, replaced or deleted the same cookie since, its own change wins.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QHash<QByteArray, QNetworkCookie> adopted;
    QList<QByteArray> adoptedOrder;
    for (const QByteArray &rawForm : disk.cookies) {
        if (m_baseRawForms.contains(rawForm))
            continue;
        for (const QNetworkCookie &cookie : QNetworkCookie::parseCookies(rawForm)) {
            const QByteArray id = IdentityOf(cookie);
            if (m_touched.contains(id) || cookie.isSessionCookie() || Oversize(cookie) || Expired(cookie, now))
                continue;
            if (!adopted.contains(id))
                adoptedOrder << id;
            adopted.insert(id, cookie);
        }
    }

    const QSet<QByteArray> onDisk(disk.cookies.cbegin(), disk.cookies.cend());
    bool changed = false;
    QList<QNetworkCookie> merged;
    for (const QNetworkCookie &cookie : allCookies()) {
        const QByteArray id = IdentityOf(cookie);
        // Session cookies and this jar's own changes stay; another host's change of a cookie
        // is taken; one the file no longer holds was deleted by another host.
        const bool ours = cookie.isSessionCookie() || m_touched.contains(id);
        if (!ours && adopted.contains(id)) {
            const QNetworkCookie replacement = adopted.take(id);
            changed = changed || replacement.toRawForm() != cookie.toRawForm();
            merged << replacement;
        } else if (ours || onDisk.contains(m_baseRawFormOf.value(id))) {
            merged << cookie;
        } else {
            changed = true;
        }
    }
    for (const QByteArray &id : qAsConst(adoptedOrder)) {
        const auto it = adopted.constFind(id);
        if (it == adopted.cend())
            continue;
        merged << *it;
        changed = true;
    }
    if (changed) {
        const Batch batch(this);
        replaceAll(merged);
        enforceAllLimits();
    }
    return changed;
}

CookieFileContents NetworkCookieJar::contents(QHash<QByteArray, QByteArray> *rawForms) const
{
    std::vector<std::pair<quint64, QNetworkCookie>> persistent;
    for (const QNetworkCookie &cookie : allCookies()) {
        if (!cookie.isSessionCookie())
            persistent.emplace_back(m_uses->UseOf(IdentityOf(cookie)), cookie);
    }
    // In order of use: the file keeps no times, its order tells the next run.
    std::sort(persistent.begin(), persistent.end(),
              [](const std::pair<quint64, QNetworkCookie> &a, const std::pair<quint64, QNetworkCookie> &b) {
                  return a.first < b.first;
              });
    CookieFileContents out;
    out.cookies.reserve(int(persistent.size()));
    for (const auto &entry : persistent) {
        const QByteArray rawForm = entry.second.toRawForm(QNetworkCookie::Full);
        out.cookies << rawForm;
        rawForms->insert(IdentityOf(entry.second), rawForm);
    }
    out.blockedHosts = m_blockedHosts;
    out.allowedHosts = m_allowedHosts;
    out.sessionAllowedHosts = m_sessionAllowedHosts;
    out.hasExceptions = true;
    return out;
}

void NetworkCookieJar::save()
{
    if (!m_loaded)
        return;
    purgeExpiredCookies();

    m_cookiesFolder = cookiesFolder();
    if (m_cookiesFolder.isEmpty())
        return;

    bool merged = false;
    QList<QByteArray> written;
    QHash<QByteArray, QByteArray> rawForms;
    const CookieFile::SaveResult result =
        CookieFile(m_cookiesFolder, m_lockTimeout).Save([&](const CookieFileContents *disk) {
            merged = disk && merge(*disk);
            CookieFileContents out = contents(&rawForms);
            written = out.cookies;
            return out;
        });
    if (result.written) {
        m_baseRawForms = QSet<QByteArray>(written.cbegin(), written.cend());
        m_baseRawFormOf = rawForms;
        m_touched.clear();
        m_cleared = false;
        m_exceptionsTouched = false;
    }
    m_saveFailed = !result.written;
    // Windows refuses the replace for a moment while a virus scanner or an indexer holds the
    // file: such a save is tried again shortly, a few times, besides at the next change. One
    // that waited in vain for another host's lock is not: each try holds the window that long.
    if (result.written)
        m_saveRetries = 0;
    if (result.writeFailed && m_saveRetries < NetworkConstants::SaveRetryAttempts)
        m_saveRetryTimer->start();
    else
        m_saveRetryTimer->stop();
    // Once per run of failures, retries included. The text names files only.
    if (result.error.isEmpty()) {
        m_saveFailureReported = false;
    } else if (!m_saveFailureReported) {
        qCWarning(lcNetwork, "%s %s", NetworkConstants::SaveFailedWarning, qPrintable(result.error));
        m_saveFailureReported = true;
    }
    if (merged)
        emit cookiesChanged();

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
    emit policiesChanged();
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
    m_exceptionsTouched = true;
    m_saver->changeOccurred();
    emit policiesChanged();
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
    m_exceptionsTouched = true;
    m_saver->changeOccurred();
    emit policiesChanged();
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
    m_exceptionsTouched = true;
    m_saver->changeOccurred();
    emit policiesChanged();
}

} // namespace Hivora
