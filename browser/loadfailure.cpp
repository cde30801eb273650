#include "browser/loadfailure.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QUrl>

namespace Hivora::LoadFailures
{

LoadFailure FromNetworkError(QNetworkReply::NetworkError error, bool throughProxy)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return LoadFailure::SecureConnectionFailure;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return LoadFailure::ProxyFailure;
    // Through a proxy these are the proxy's connection failing: Qt reports an HTTP proxy that
    // refuses as a refused connection, and a SOCKS5 one as an unknown error. A name the proxy
    // could not resolve is the site's.
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return throughProxy ? LoadFailure::ProxyFailure : LoadFailure::SiteUnreachable;
    default:
        break;
    }
    // Content and server errors are answers of the site.
    if ((error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
        (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError))
        return LoadFailure::SiteAnswered;
    return LoadFailure::SiteUnreachable;
}

bool GoesThroughProxy(const QNetworkProxy &proxy, const QUrl &url, bool skipsLoopback)
{
    const QNetworkProxy used = proxy.type() == QNetworkProxy::DefaultProxy ? QNetworkProxy::applicationProxy() : proxy;
    if (used.type() == QNetworkProxy::NoProxy || used.type() == QNetworkProxy::DefaultProxy)
        return false;
    if (!skipsLoopback)
        return true;
    const QString host = url.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0 && !QHostAddress(host).isLoopback();
}

} // namespace Hivora::LoadFailures
