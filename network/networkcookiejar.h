#pragma once

#include <QHash>
#include <QNetworkCookieJar>
#include <QSet>
#include <QStringList>

#include <memory>

class QTimer;

namespace Hivora
{

class AutoSaver;
struct CookieFileContents;

// The cookie jar of the shared network access manager. Keeps cookies across host sessions
// in cookies.ini in the Cookies folder, applies an accept policy, a keep policy and three
// per-host exception lists on top of the standard cookie rules, honours the web engine's
// private-browsing switch, loads lazily on the first cookie access and saves deferred.
// Keeps browsers' limits (per domain, in all, per cookie), dropping the least recently used
// first, and merges a save with what another host wrote to the file since.
class NetworkCookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    enum AcceptPolicy { AcceptFromAnySite, AcceptOnlyFromAllowedSites, AcceptOnlyFromSitesNavigatedTo };
    Q_ENUM(AcceptPolicy)

    enum KeepPolicy { KeepUntilExpire, KeepUntilQuit, KeepUntilDayLimit };
    Q_ENUM(KeepPolicy)

    explicit NetworkCookieJar(QObject *parent = nullptr);
    ~NetworkCookieJar() override;

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    // Every cookie the jar holds, for a web engine whose own store follows the jar.
    QList<QNetworkCookie> storedCookies() const;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    AcceptPolicy acceptPolicy() const;
    void setAcceptPolicy(AcceptPolicy policy);
    KeepPolicy keepPolicy() const;
    void setKeepPolicy(KeepPolicy policy);

    QStringList blockedHosts() const;
    void setBlockedHosts(const QStringList &hosts);
    QStringList allowedHosts() const;
    void setAllowedHosts(const QStringList &hosts);
    QStringList sessionAllowedHosts() const;
    void setSessionAllowedHosts(const QStringList &hosts);

    // For tests and tools: whether the file and the policies have been read, the saver, and
    // how long a save waits for another host's hold on the file (milliseconds).
    bool isLoaded() const { return m_loaded; }
    AutoSaver *saver() const { return m_saver; }
    void setLockTimeout(int milliseconds) { m_lockTimeout = milliseconds; }
    // A save that could not write the file is tried again by this single-shot timer, at most
    // NetworkConstants::SaveRetryAttempts times in a row; its interval can be changed.
    QTimer *saveRetryTimer() const { return m_saveRetryTimer; }

    // Whether the web engine browses privately: the jar then neither stores nor hands out
    // cookies. Only the browser layer knows its engine, so it sets the test; none by default.
    using PrivateBrowsingTest = bool (*)();
    static void SetPrivateBrowsingTest(PrivateBrowsingTest test);

signals:
    void cookiesChanged();
    // The accept policy or an exception list has changed.
    void policiesChanged();

public slots:
    // Empties the jar and, at once, the file (and drops a damaged copy of it).
    void clear();
    void loadSettings();

protected:
    bool insertCookie(const QNetworkCookie &cookie) override;
    bool deleteCookie(const QNetworkCookie &cookie) override;
    // Hides the base's non-virtual setter, so that a replacement of the whole list keeps the
    // jar's use index and limits too.
    void setAllCookies(const QList<QNetworkCookie> &cookieList);

private slots:
    void save();

private:
    class UseIndex;
    class Batch;

    void load() const;
    void purgeExpiredCookies();
    QString cookiesFolder() const;
    bool storeDespiteRules(QNetworkCookie cookie, const QUrl &url);
    // Replaces the list without counting it as the jar's own change; cookies already there
    // keep their last use, new ones are used now, in list order.
    void replaceAll(const QList<QNetworkCookie> &cookies);
    void enforceLimits(const QString &domain);
    void enforceAllLimits();
    // Takes the cookies a batch deleted out of Qt's list, in one pass when there are many.
    void dropStaleSlots();
    // Takes in what another host changed in the file since this jar last read or wrote it.
    bool merge(const CookieFileContents &disk);
    CookieFileContents contents(QHash<QByteArray, QByteArray> *rawForms) const;

    bool m_loaded = false;
    AutoSaver *m_saver;
    const std::unique_ptr<UseIndex> m_uses;
    // Within a batch (one answer's cookies, a purge, a merge) a deletion leaves the cookie's
    // slot in Qt's list, whose own deletion scans the whole list each time; the batch's end
    // takes them out. A live cookie's slot is its identity's last one, so the stale slots of an
    // identity are its first ones.
    int m_batchDepth = 0;
    QList<QNetworkCookie> m_stale;
    // What the file held when last read or written, as raw forms, and the raw form each
    // cookie of the jar had there: the merge tells others' changes by them.
    QSet<QByteArray> m_baseRawForms;
    QHash<QByteArray, QByteArray> m_baseRawFormOf;
    // The cookies (by identity) stored, replaced or deleted here since then.
    QSet<QByteArray> m_touched;
    bool m_cleared = false;
    bool m_exceptionsTouched = false;
    int m_changes = 0;
    int m_lockTimeout;
    bool m_saveFailed = false;
    bool m_saveFailureReported = false;
    QTimer *m_saveRetryTimer;
    int m_saveRetries = 0; // tries by the timer since the last written save
    mutable QString m_cookiesFolder;
    AcceptPolicy m_acceptPolicy = AcceptOnlyFromSitesNavigatedTo;
    KeepPolicy m_keepPolicy = KeepUntilExpire;
    QStringList m_blockedHosts;
    QStringList m_allowedHosts;
    QStringList m_sessionAllowedHosts;
};

} // namespace Hivora
