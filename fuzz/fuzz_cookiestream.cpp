// The stream form of the stored cookie list, as cookies.ini holds it inside the settings
// store's variant: read and written by CookieFile::ReadCookieList and WriteCookieList on a
// stream of the store's version, each entry parsed into cookies as the jar parses it.
// A list the jar saved must read back whole, and come back the same when saved again: Qt's
// raw form drops what a parsed cookie cannot carry (a NUL byte in a value, white space at its
// end) on the first save, but a cookie that changed on every save would drift, or grow, from
// run to run.
#include "fuzzing.h"

#include "network/cookiefile.h"

#include <QDataStream>
#include <QNetworkCookie>

namespace
{

QByteArray save(const QList<QNetworkCookie> &list)
{
    QList<QByteArray> rawForms;
    rawForms.reserve(list.size());
    for (const QNetworkCookie &cookie : list)
        rawForms << cookie.toRawForm(QNetworkCookie::Full);
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    Hivora::CookieFile::WriteCookieList(stream, rawForms);
    return bytes;
}

// What could be read, as the jar takes it from a damaged file too.
QList<QNetworkCookie> load(const QByteArray &bytes, bool *whole = nullptr)
{
    QList<QByteArray> rawForms;
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_0);
    const bool read = Hivora::CookieFile::ReadCookieList(stream, &rawForms);
    if (whole)
        *whole = read && stream.atEnd();
    QList<QNetworkCookie> list;
    for (const QByteArray &rawForm : qAsConst(rawForms))
        list += QNetworkCookie::parseCookies(rawForm);
    return list;
}

QByteArrayList rawForms(const QList<QNetworkCookie> &list)
{
    QByteArrayList forms;
    for (const QNetworkCookie &cookie : list)
        forms << cookie.toRawForm(QNetworkCookie::Full);
    return forms;
}

QList<QNetworkCookie> loadSaved(const QList<QNetworkCookie> &list)
{
    bool whole = false;
    const QList<QNetworkCookie> loaded = load(save(list), &whole);
    if (!whole)
        HivoraFuzz::Fail("a list of %d cookies, once saved, does not read back whole", int(list.size()));
    return loaded;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Core);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QNetworkCookie> stored = loadSaved(load(HivoraFuzz::Bytes(data, size)));
    const QByteArrayList before = rawForms(stored);
    const QByteArrayList after = rawForms(loadSaved(stored));
    if (after != before) {
        int i = 0;
        while (i < before.size() && i < after.size() && before.at(i) == after.at(i))
            ++i;
        HivoraFuzz::Fail("%d cookies saved, %d after saving them again; the first that differs:\n"
                         "  saved: %s\n  again: %s",
                         int(before.size()), int(after.size()), i < before.size() ? before.at(i).constData() : "-",
                         i < after.size() ? after.at(i).constData() : "-");
    }
    return 0;
}
