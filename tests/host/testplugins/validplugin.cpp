// A minimal well-formed module: a registration record whose initializer registers a window
// plug-in that reports each step of its life through the host's status line.
#include <kelvara/kernel.h>
#include <kelvara/plugin.h>

#include <QDataStream>
#include <QSettings>

#include <time.h>

// A type of the module's own, kept in the settings store the way a cookie list is: Qt holds its
// meta-type and the stored value for the rest of the process.
struct ValidValue {
    QString text;
};
Q_DECLARE_METATYPE(ValidValue)

QDataStream &operator<<(QDataStream &stream, const ValidValue &value)
{
    return stream << value.text;
}

QDataStream &operator>>(QDataStream &stream, ValidValue &value)
{
    return stream >> value.text;
}

namespace
{

// Left for deferred deletion at shutdown, as windows often are: its code lives here.
class Leftover : public QObject
{
public:
    ~Leftover() override { kelvara::Kernel()->SetStatus(0, QStringLiteral("Valid: leftover deleted")); }
};

class ValidWindowPlugin : public kelvara::WindowPlugin
{
public:
    ValidWindowPlugin() : kelvara::WindowPlugin(QStringLiteral("Valid"), QStringLiteral("Valid Plug-in")) {}
    ~ValidWindowPlugin() override { kelvara::Kernel()->SetStatus(0, QStringLiteral("Valid: destroyed")); }
    void Initialize() override
    {
        // Computes for 20 ms of this thread's CPU time, so that the loader's figures (wall and
        // process CPU time) have at least that to see, whatever other threads do.
        const auto threadNs = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
        };
        const qint64 start = threadNs();
        volatile unsigned sink = 0;
        while (threadNs() - start < 20000000)
            sink = sink + 1;
        kelvara::Kernel()->SetStatus(0, QStringLiteral("Valid: Initialize"));
    }
    void Shutdown() override
    {
        kelvara::Kernel()->SetStatus(0, QStringLiteral("Valid: Shutdown"));
        (new Leftover)->deleteLater();
    }
};

void initialize()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 registers the stream operators with the type.
    qRegisterMetaType<ValidValue>("ValidValue");
#else
    qRegisterMetaTypeStreamOperators<ValidValue>("ValidValue");
#endif
    QSettings().setValue(QStringLiteral("Valid/value"), QVariant::fromValue(ValidValue{QStringLiteral("kept")}));
    kelvara::Kernel()->RegisterWindowPlugin(new ValidWindowPlugin);
}

const kelvara::Plugin s_record(QStringLiteral("Valid"), QStringLiteral("Valid Plug-in"), QStringLiteral("Tests"),
                               QStringLiteral("https://example.invalid"), QStringLiteral(__DATE__ " " __TIME__),
                               &initialize);

} // namespace
