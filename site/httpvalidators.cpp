/*
 * Formats and reads HTTP dates and tests an entity tag against an If-None-Match list. A received
 * date is split at blanks, its word count and punctuation pick one of three layouts, and the
 * pieces pass through small parsers that answer -1 or nothing for bad input. Those failures flow
 * unchecked into QTime and QDate, whose validity tests turn them into an empty result, so a
 * malformed header gives no date rather than a wrong one. The tag test is a separate scan that
 * works directly on the header text.
 */
#include "httpvalidators.h"

#include <QLocale>

#include <cctype>
#include <vector>

namespace KelvaraSite
{

namespace
{

// Runs of spaces and tabs count as one separator, so the padded day in "Nov  6" still gives two
// words. Blank text gives an empty list.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Digits only, between the given counts; -1 otherwise.
int number(const std::string &text, size_t minDigits, size_t maxDigits)
{
    if (text.size() < minDigits || text.size() > maxDigits)
        return -1;
    // The callers ask for at most four digits, so the sum cannot overflow an int.
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Month names match in either case and count from 1, as QDate does. The -1 for an unknown name
// makes the date invalid in utc().
int month(const std::string &name)
{
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3)
        return -1;
    std::string lower = name;
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < 12; ++i)
        if (lower == names[i])
            return i + 1;
    return -1;
}

std::optional<QTime> clock(const std::string &text)
{
    if (text.size() != 8 || text[2] != ':' || text[5] != ':')
        return std::nullopt;
    // A part that is not two digits arrives as -1 and makes the time invalid, as does 24:00:00 or
    // a seconds value of 60.
    const QTime time(number(text.substr(0, 2), 2, 2), number(text.substr(3, 2), 2, 2), number(text.substr(6, 2), 2, 2));
    return time.isValid() ? std::optional<QTime>(time) : std::nullopt;
}

std::optional<QDateTime> utc(int year, int monthNumber, int day, const std::optional<QTime> &time)
{
    const QDate date(year, monthNumber, day);
    // QDate accepts negative years, so the -1 of a failed year would pass isValid() and needs its
    // own test.
    if (year < 0 || !date.isValid() || !time)
        return std::nullopt;
    return QDateTime(date, *time, Qt::UTC);
}

} // namespace

std::string HttpDate(const QDateTime &time)
{
    // The C locale keeps day and month names English whatever the system language, and the quotes
    // make GMT literal text.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toStdString();
}

std::optional<QDateTime> ParseHttpDate(const std::string &text)
{
    const std::vector<std::string> w = words(text);
    // The weekday is used only to recognise the layout; it is not compared with the date.
    if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") // Sun, 06 Nov 1994 08:49:37 GMT
        return utc(number(w[3], 4, 4), month(w[2]), number(w[1], 2, 2), clock(w[4]));
    if (w.size() == 4 && w[0].back() == ',' && w[3] == "GMT" && w[1].size() == 9 && w[1][2] == '-' &&
        w[1][6] == '-') { // Sunday, 06-Nov-94 08:49:37 GMT
        const int twoDigits = number(w[1].substr(7), 2, 2);
        // Tested before the century is added, because -1 would otherwise turn into a plausible
        // year.
        if (twoDigits < 0)
            return std::nullopt;
        // A two-digit year more than 50 years ahead means the century before.
        const int now = QDate::currentDate().year();
        // With 2030 as the current year, 94 first gives 2094, which is past 2080 and becomes 1994,
        // while 75 stays 2075.
        int year = now / 100 * 100 + twoDigits;
        if (year > now + 50)
            year -= 100;
        return utc(year, month(w[1].substr(3, 3)), number(w[1].substr(0, 2), 2, 2), clock(w[2]));
    }
    if (w.size() == 5 && w[0].size() == 3) // Sun Nov  6 08:49:37 1994
        return utc(number(w[4], 4, 4), month(w[1]), number(w[2], 1, 2), clock(w[3]));
    return std::nullopt;
}

bool NoneMatchHits(const std::string &list, const std::string &etag)
{
    // Weak comparison ignores the W/ mark on either side. The quotes stay part of the compared
    // text.
    const std::string opaque = etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
    size_t i = 0;
    while (i < list.size()) {
        const char c = list[i];
        if (c == ' ' || c == '\t' || c == ',') {
            ++i;
            continue;
        }
        if (c == '*')
            return true;
        if (list.compare(i, 2, "W/") == 0)
            i += 2;
        if (i < list.size() && list[i] == '"') {
            // The closing quote is searched for, not the next comma, because a tag may contain
            // commas. An unclosed tag ends the scan without a match.
            const size_t end = list.find('"', i + 1);
            if (end == std::string::npos)
                return false;
            // For the list W/"a", "b" and the tag "b", the first pass compares "a" and moves past
            // its closing quote; the second compares "b" and hits.
            if (list.compare(i, end + 1 - i, opaque) == 0)
                return true;
            i = end + 1;
        } else {
            // Not an entity tag: nothing in it can match.
            const size_t comma = list.find(',', i);
            i = comma == std::string::npos ? list.size() : comma + 1;
        }
    }
    return false;
}

} // namespace KelvaraSite
