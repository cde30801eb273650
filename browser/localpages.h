#pragma once

#include <QString>

// The two pages the community window shows without the site: the connecting page while the
// first page loads, and the error page when content cannot be fetched. Their links are
// absolute: any base URL they are loaded with serves.
namespace Hivora::LocalPages
{

QString PlaceholderPage();
// Its "Homepage" and "try again." links lead to the home URL.
QString ErrorPage();

} // namespace Hivora::LocalPages
