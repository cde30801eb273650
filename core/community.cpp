/*
 * Builds the addresses and request values used for the community site from the stored scheme, host
 * and port, and decides whether a given address belongs to that site. The settings are read afresh
 * whenever one is needed and nothing is cached here, so a changed setting shows in the next
 * address built. Url puts the parts together, and the page, splash, login and upload addresses
 * pass through it, some by way of HomeUrl. IsCommunityUrl compares hosts alone, so neither scheme
 * nor port affects its answer.
 */
#include "community.h"

#include "constants.h"

#include <QSettings>
#include <QUrl>

#include <algorithm>

namespace Hivora::Community
{

namespace
{
// The fallback stands in only for a key that is absent. A key stored blank comes back as an empty
// string, which callers have to handle themselves.
QString setting(const char *key, const QString &fallback = QString())
{
    QSettings settings;
    settings.beginGroup(QLatin1String(Constants::SettingsGroup));
    return settings.value(QLatin1String(key), fallback).toString().trimmed();
}

QString port()
{
    const QString value = setting(Constants::CommunityPortKey);
    bool ok = false;
    // Text that is no number, and numbers outside 1 to 65535, count as no port. The parsed number
    // is printed back, so "0443" gives "443".
    const int number = value.toInt(&ok);
    return ok && number > 0 && number < 65536 ? QString::number(number) : QString();
}

QString scheme()
{
    const QString value =
        setting(Constants::CommunitySchemeKey, QLatin1String(Constants::DefaultCommunityScheme)).toLower();
    // Only the two schemes a browser window can talk to the site with.
    return value == QLatin1String("http") ? value : QStringLiteral("https");
}
} // namespace

QString Host()
{
    const QString host = setting(Constants::CommunityHostKey);
    return host.isEmpty() ? QLatin1String(Constants::DefaultCommunityHost) : host;
}

bool IsCommunityUrl(const QUrl &url)
{
    // Both as QUrl reads a host: in lower case, an IP address in its one spelling ("127.1" and
    // "0x7f.0.0.1" are 127.0.0.1, "[0:0::1]" is ::1), the setting's brackets of one gone.
    auto bare = [](QString name) {
        if (name.endsWith(QLatin1Char('.')))
            name.chop(1);
        QUrl reader;
        reader.setHost(name);
        return reader.host();
    };
    const QString community = bare(Host());
    const QString host = bare(url.host());
    // Without this test two hosts that are both empty would pass as equal below. An address such
    // as "about:blank" has no host and ends here.
    if (community.isEmpty() || host.isEmpty())
        return false;
    if (host == community)
        return true;
    // An IP address has no sub-domains, and is no sub-domain of a name.
    auto address = [](const QString &name) {
        return name.contains(QLatin1Char(':')) ||
               std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.isDigit() || c == QLatin1Char('.'); });
    };
    // The dot in front keeps the match on a label boundary: with "example.com" as the community
    // host, "a.example.com" passes and "notexample.com" does not.
    return !address(community) && !address(host) && host.endsWith(QLatin1Char('.') + community);
}

QString HostAndPort()
{
    const QString p = port();
    return p.isEmpty() ? Host() : Host() + QLatin1Char(':') + p;
}

QString Url(const QString &path)
{
    return scheme() + QLatin1String("://") + HostAndPort() + path;
}

QString SiteRootUrl()
{
    return Url();
}

QString HomeUrl()
{
    return Url(QStringLiteral("/hivora"));
}

QString PageUrl(int page)
{
    // The enum's underlying type is int, so any number may be cast; one without a case leaves the
    // switch for the home URL.
    switch (Page(page)) {
    case Page::Tutorials:
        return HomeUrl() + QStringLiteral("/tutorials_latest");
    case Page::MeshUploads:
        return HomeUrl() + SectionPath(ContentKind::Mesh) + QStringLiteral("?show_upload_box=1");
    case Page::StampUploads:
        return HomeUrl() + SectionPath(ContentKind::Stamp) + QStringLiteral("?show_upload_box=1");
    case Page::StencilUploads:
        return HomeUrl() + SectionPath(ContentKind::Stencil) + QStringLiteral("?show_upload_box=1");
    }
    return HomeUrl();
}

QString SectionPath(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Stamp:
        return QStringLiteral("/stamps");
    case ContentKind::Stencil:
        return QStringLiteral("/stencils");
    case ContentKind::Mesh:
        return QStringLiteral("/basem");
    case ContentKind::Unknown:
        break;
    }
    return QString();
}

QString CheckLoginUrl()
{
    return HomeUrl() + QStringLiteral("/checklogin");
}

QString SplashDescriptionUrl()
{
    return Url(QStringLiteral("/images/splash/splashScreen.xml"));
}

QString SplashImageUrl()
{
    return Url(QStringLiteral("/images/splash/splashScreen.png"));
}

QString UploadUrl(const QString &kindWord)
{
    return Url(QStringLiteral("/ajax/_kvlupx?") + kindWord);
}

QString UserAgent()
{
    return QLatin1String(Constants::UserAgent);
}

QString BetaSiteUserName()
{
    return qEnvironmentVariable(Constants::BetaSiteUserNameVariable);
}

QString BetaSitePassword()
{
    return qEnvironmentVariable(Constants::BetaSitePasswordVariable);
}

QByteArray AuthorizationValue()
{
    // With neither variable set this encodes a lone ":", giving "Basic Og==" and not an empty
    // value.
    return "Basic " + QString(BetaSiteUserName() + QLatin1Char(':') + BetaSitePassword()).toUtf8().toBase64();
}

} // namespace Hivora::Community
