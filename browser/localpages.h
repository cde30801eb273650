#pragma once

#include "browser/loadfailure.h"

#include <QString>

class QUrl;

// The two pages the community window shows without the site: the connecting page while the
// first page loads, and the error page when content cannot be fetched. Their links are
// absolute: any base URL they are loaded with serves.
namespace Hivora::LocalPages
{

QString PlaceholderPage();
// Its "Homepage" and "try again." links lead to the home URL.
QString ErrorPage();
// The error page of a failed page load: what failed and what to check, with "try again."
// leading to the failed address (an http or https one; the home URL otherwise). SiteAnswered
// gives ErrorPage() itself.
QString ErrorPage(LoadFailure failure, const QUrl &failed);

} // namespace Hivora::LocalPages
