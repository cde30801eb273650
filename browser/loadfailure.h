#pragma once

#include <QNetworkReply>

class QNetworkProxy;
class QUrl;

namespace Hivora
{

// What the error page of a failed page load blames. A failed transfer of content keeps the
// page that blames the connection (LocalPages::ErrorPage()).
enum class LoadFailure {
    // The site answered (an error, or content the window could not take): the transfer's page.
    SiteAnswered,
    SiteUnreachable,
    ProxyFailure,
    SecureConnectionFailure
};

namespace LoadFailures
{

// Which of them a network error of a page load was, the load going through a proxy or not.
LoadFailure FromNetworkError(QNetworkReply::NetworkError error, bool throughProxy);

// Whether a load of url goes through proxy (a manager's; DefaultProxy stands for Qt's
// application proxy). Loopback addresses skip it when skipsLoopback is set, as WebEngine's
// own requests do.
bool GoesThroughProxy(const QNetworkProxy &proxy, const QUrl &url, bool skipsLoopback);

} // namespace LoadFailures

} // namespace Hivora
