#pragma once

#include "contentkind.h"

#include <QByteArray>
#include <QString>

class QUrl;

// Every address of the community site is formed here from the settings, and nowhere else.
namespace Hivora::Community
{

// The host's numbers for the section pages of HivoraPlugin::OpenPage.
enum class Page { Tutorials = 2, MeshUploads = 3, StampUploads = 4, StencilUploads = 5 };

// The site's host name (setting CommunityHost), as host-name tests compare against it.
QString Host();
// Whether an address is on the community site: its host is the community host or a sub-domain
// of it (a host name compared whole, never as a part of the address).
bool IsCommunityUrl(const QUrl &url);
// Host, and ":port" when a port is set: the Host header of requests to the site.
QString HostAndPort();
// Site root URL + path: CommunityScheme "://" CommunityHost [":" CommunityPort] + path.
QString Url(const QString &path = QString());

QString SiteRootUrl();
// Site root + "/hivora".
QString HomeUrl();
// The section page of HivoraPlugin::OpenPage; numbers without a page give the home URL.
QString PageUrl(int page);
// The path below the home URL of a content kind's section ("/stamps", "/stencils", "/basem");
// empty for Unknown.
QString SectionPath(ContentKind kind);
// Home URL + "/checklogin".
QString CheckLoginUrl();
QString SplashDescriptionUrl();
QString SplashImageUrl();
// Site root + "/ajax/_kvlupx?" + the upload kind's word.
QString UploadUrl(const QString &kindWord);

QString UserAgent();
QString BetaSiteUserName();
QString BetaSitePassword();
// "Basic " + Base64 of user name ":" password.
QByteArray AuthorizationValue();

} // namespace Hivora::Community
