#pragma once

#include <QString>

// The two pages the community window shows without the site: the connecting page while the
// first page loads, and the error page when content cannot be fetched. Both are meant to be
// loaded with an empty base URL.
namespace Hivora::LocalPages
{

QString PlaceholderPage();
// Its "Homepage" and "try again." links lead to the home URL.
QString ErrorPage();

} // namespace Hivora::LocalPages
