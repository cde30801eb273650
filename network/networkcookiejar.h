#pragma once

#include <QNetworkCookieJar>
#include <QStringList>

namespace Hivora
{

class AutoSaver;

// The cookie jar of the shared network access manager. Keeps cookies across host sessions
// in cookies.ini in the Cookies folder, applies an accept policy, a keep policy and three
// per-host exception lists on top of the standard cookie rules, honours the web engine's
// private-browsing switch, loads lazily on the first cookie access and saves deferred.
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

    // For tests and tools: whether the file and the policies have been read, and the saver.
    bool isLoaded() const { return m_loaded; }
    AutoSaver *saver() const { return m_saver; }

    // Registers the stream form of the stored cookie list under its type name.
    static void registerCookieListType();

signals:
    void cookiesChanged();

public slots:
    void clear();
    void loadSettings();

private slots:
    void save();

private:
    void load() const;
    void purgeExpiredCookies();
    QString cookiesFolder() const;
    bool storeDespiteRules(QNetworkCookie cookie, const QUrl &url);

    bool m_loaded = false;
    AutoSaver *m_saver;
    mutable QString m_cookiesFolder;
    AcceptPolicy m_acceptPolicy = AcceptOnlyFromSitesNavigatedTo;
    KeepPolicy m_keepPolicy = KeepUntilExpire;
    QStringList m_blockedHosts;
    QStringList m_allowedHosts;
    QStringList m_sessionAllowedHosts;
};

} // namespace Hivora
