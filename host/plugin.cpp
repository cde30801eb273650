/*
 * Keeps the process-wide list of registration records and the table of versions, and holds the
 * default behaviour of window plug-ins. A record enters the list when constructed and leaves it
 * when destroyed, so the loader can compare the list before and after a load to find what a module
 * brought.
 */
#include "kelvara/plugin.h"

#include "kelvara/hostlog.h"
#include "ownedtext_p.h"

#include <QHash>
#include <QJsonArray>

namespace kelvara
{

namespace
{
QList<Plugin *> &records()
{
    // A local static exists from the first call on, so a record constructed during static
    // initialization finds a usable list.
    static QList<Plugin *> list;
    return list;
}
QHash<QString, QString> &versions()
{
    static QHash<QString, QString> table;
    return table;
}
} // namespace

class Plugin::Private
{
public:
    QStringList texts;
    Initializer initializer = nullptr;
};

Plugin::Plugin(const QString &name, const QString &title, const QString &author, const QString &webAddress,
               const QString &buildTime, Initializer initializer)
    : d(new Private)
{
    // Copied because literals of the module would vanish with it, while Texts() may be asked
    // later.
    d->texts = OwnedTexts({name, title, author, webAddress, buildTime});
    d->initializer = initializer;
    HostLog::Write(QStringLiteral("Plugin"), {{QStringLiteral("texts"), QJsonArray::fromStringList(d->texts)}});
    records().append(this);
}

Plugin::~Plugin()
{
    records().removeAll(this);
}

void Plugin::SetVersion(const QString &name, const QString &version)
{
    HostLog::Write(QStringLiteral("SetVersion"),
                   {{QStringLiteral("name"), name}, {QStringLiteral("version"), version}});
    // A later version for the same name replaces the earlier one.
    versions().insert(OwnedText(name), OwnedText(version));
}

QString Plugin::Version(const QString &name)
{
    return versions().value(name);
}

QStringList Plugin::Texts() const
{
    return d->texts;
}

Plugin::Initializer Plugin::InitializerFunction() const
{
    return d->initializer;
}

QList<Plugin *> Plugin::Registered()
{
    // Returns a copy, so a caller's snapshot does not change as records come and go.
    return records();
}

class WindowPlugin::Private
{
public:
    QString name;
    QString title;
};

WindowPlugin::WindowPlugin(const QString &name, const QString &title) : d(new Private)
{
    d->name = OwnedText(name);
    d->title = OwnedText(title);
}

WindowPlugin::~WindowPlugin() = default;

void WindowPlugin::Initialize() {}

void WindowPlugin::Shutdown() {}

bool WindowPlugin::IsEnabled()
{
    return true;
}

QWidget *WindowPlugin::CreateWindow(QWidget *, const QString &)
{
    return nullptr;
}

QWidget *WindowPlugin::Window()
{
    return nullptr;
}

QString WindowPlugin::Name()
{
    return d->name;
}

QString WindowPlugin::Title()
{
    return d->title;
}

bool WindowPlugin::AddToWindowMenu()
{
    return true;
}

WebBrowserPlugin::WebBrowserPlugin(const QString &name, const QString &title) : WindowPlugin(name, title) {}

void WebBrowserPlugin::OpenPage(int) {}

void WebBrowserPlugin::Upload(const QStringList &, int) {}

void WebBrowserPlugin::ListContent(int, QList<QFileInfo> &, const QString &) {}

} // namespace kelvara
