#pragma once

// The validators of conditional requests: HTTP dates and entity tags.

#include <QDateTime>

#include <optional>
#include <string>

namespace KelvaraSite
{

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(const QDateTime &time);

// An HTTP date in any of the three forms recipients must read (IMF-fixdate, the obsolete
// RFC 850 form and asctime's); nothing when the text is none of them.
std::optional<QDateTime> ParseHttpDate(const std::string &text);

// If-None-Match: true when the list names the entity tag (weak comparison) or is "*".
bool NoneMatchHits(const std::string &list, const std::string &etag);

} // namespace KelvaraSite
