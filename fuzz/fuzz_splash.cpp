// The splash screen's description and its "MM-dd-yyyy" dates. The site's answer reaches the
// splash screen only inside a network reply, so the input takes the two public ways there
// are to the same code: read as the answer (the reader's lastmodified, then IsNewer, as
// XmlFinished does with it) and kept as the description file on disk (LastCheck, NextCheck,
// IsCheckDue read it back). The whole input is also taken as a date by itself.
// A date the splash screen gives out must read back as the same date, within the years that
// "yyyy" can hold (the day after 12-31-9999 is written with five digits and reads back as no
// date, which makes a check due: the safe way round).
#include "fuzzing.h"

#include "core/metadatareader.h"
#include "splash/hivorasplashscreen.h"

#include <kelvara/kernel.h>

#include <QDate>
#include <QDateTime>

namespace
{

Hivora::HivoraSplashScreen *s_splash = nullptr;

QDate parse(const QString &text)
{
    return QDateTime::fromString(text, QStringLiteral("MM-dd-yyyy")).date();
}

void requireDate(const QString &text, const char *what)
{
    if (text.isEmpty())
        return;
    const QDate date = parse(text);
    if (!date.isValid() && text.size() == 11 && text.endsWith(QLatin1String("-10000")))
        return;
    if (!date.isValid() || date.toString(QStringLiteral("MM-dd-yyyy")) != text)
        HivoraFuzz::Fail("%s gave \"%s\", which does not read back as that date", what, qPrintable(text));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Widgets);
    kelvara::Kernel()->SetSafeWritableDirectory(HivoraFuzz::Scratch() + QStringLiteral("/host"));
    kelvara::Kernel()->SetVersionName(QStringLiteral("4R8"));
    s_splash = new Hivora::HivoraSplashScreen;
    s_splash->SetToday(QDate(2011, 5, 4));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = HivoraFuzz::Bytes(data, size);

    const QString lastModified = Hivora::MetadataReader(input).Value(QStringLiteral("lastmodified"));
    s_splash->IsNewer(lastModified);
    s_splash->IsNewer(QString::fromUtf8(input));

    HivoraFuzz::WriteFile(Hivora::HivoraSplashScreen::DescriptionPath(), input);
    const QString last = s_splash->LastCheck();
    const QString next = s_splash->NextCheck();
    requireDate(last, "LastCheck");
    requireDate(next, "NextCheck");
    if (!last.isEmpty() && parse(next).isValid() && parse(next) != parse(last).addDays(3))
        HivoraFuzz::Fail("NextCheck \"%s\" is not 3 days after LastCheck \"%s\"", qPrintable(next), qPrintable(last));
    if (last.isEmpty() && !s_splash->IsCheckDue())
        HivoraFuzz::Fail("no last check read, yet no check is due");
    return 0;
}
