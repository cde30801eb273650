// The stream form of the stored cookie list, reached as the settings reader reaches it: through
// the stream operators registered for the list's type name, on a stream of QSettings' version.
// A list the jar saved must come back the same when saved again: Qt's raw form drops what a
// parsed cookie cannot carry (a NUL byte in a value, white space at its end) on the first
// save, but a cookie that changed on every save would drift, or grow, from run to run.
#include "fuzzing.h"

#include "network/constants.h"
#include "network/networkcookiejar.h"

#include <QDataStream>
#include <QMetaType>
#include <QNetworkCookie>

namespace
{

int s_type = QMetaType::UnknownType;

QByteArray save(const QList<QNetworkCookie> &list)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    if (!QMetaType::save(stream, s_type, &list))
        HivoraFuzz::Fail("the cookie list type has no stream operators");
    return bytes;
}

QList<QNetworkCookie> load(const QByteArray &bytes)
{
    QList<QNetworkCookie> list;
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_0);
    if (!QMetaType::load(stream, s_type, &list))
        HivoraFuzz::Fail("the cookie list type has no stream operators");
    return list;
}

QByteArrayList rawForms(const QList<QNetworkCookie> &list)
{
    QByteArrayList forms;
    for (const QNetworkCookie &cookie : list)
        forms << cookie.toRawForm(QNetworkCookie::Full);
    return forms;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Core);
    Hivora::NetworkCookieJar::registerCookieListType();
    s_type = QMetaType::type(Hivora::NetworkConstants::CookieListTypeName);
    if (s_type == QMetaType::UnknownType)
        HivoraFuzz::Fail("%s is not a registered type", Hivora::NetworkConstants::CookieListTypeName);
    // Unless the jar's own operators are the registered ones, this target would fuzz Qt's
    // generic list operators: those write no version number first.
    const QByteArray probe = save({QNetworkCookie("probe", "1")});
    quint32 version = 0;
    QDataStream(probe) >> version;
    if (version != Hivora::NetworkConstants::CookieStreamVersion || load(probe).size() != 1)
        HivoraFuzz::Fail("the registered stream operators of %s are not the cookie jar's",
                         Hivora::NetworkConstants::CookieListTypeName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QNetworkCookie> stored = load(save(load(HivoraFuzz::Bytes(data, size))));
    const QByteArrayList before = rawForms(stored);
    const QByteArrayList after = rawForms(load(save(stored)));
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
