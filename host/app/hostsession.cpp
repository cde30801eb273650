#include "hostsession.h"

#include "constants.h"
#include "hostevent.h"
#include "mainwindow.h"
#include "preferencesdialog.h"

#include <kelvara/kernel.h>
#include <kelvara/plugin.h>
#include <kelvara/preferences.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QSplashScreen>
#include <QStandardPaths>
#include <QTimer>

namespace kelvara::app
{

namespace
{
const char DefaultVersionName[] = "4R8";

bool isSecret(const QString &name)
{
    return name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}
} // namespace

HostSession::HostSession(const HostOptions &options, const QString &installFolder, QObject *parent)
    : QObject(parent), m_options(options), m_installFolder(installFolder)
{
}

HostSession::~HostSession()
{
    Stop();
}

QString HostSession::SplashPath() const
{
    return m_writableDirectory + QLatin1String(Constants::SplashFolder) + m_versionName +
           QLatin1String(Constants::SplashFile);
}

void HostSession::Warn(const QString &message)
{
    m_warnings.append(message);
    qWarning("kelvara: %s", qPrintable(message));
}

void HostSession::ApplyFolders()
{
    const QString standard = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    m_dataDirectory = m_options.dataDirectory.isEmpty() ? standard : m_options.dataDirectory;
    m_writableDirectory = m_options.writableDirectory.isEmpty() ? standard : m_options.writableDirectory;
    // The host owns its folders; an installed host finds them in place.
    QDir().mkpath(m_dataDirectory);
    QDir().mkpath(m_writableDirectory);
    m_versionName = m_options.versionName.isEmpty() ? QLatin1String(DefaultVersionName) : m_options.versionName;

    HostKernel *kernel = Kernel();
    kernel->SetDataDirectory(m_dataDirectory);
    kernel->SetSafeWritableDirectory(m_writableDirectory);
    kernel->SetVersionName(m_versionName);
    kernel->SetBetaVersion(m_options.beta);
    HostEvent(QStringLiteral("Start"), {{QStringLiteral("dataDirectory"), m_dataDirectory},
                                        {QStringLiteral("writableDirectory"), m_writableDirectory},
                                        {QStringLiteral("versionName"), m_versionName},
                                        {QStringLiteral("beta"), m_options.beta},
                                        {QStringLiteral("workingDirectory"), QDir::currentPath()}});
}

void HostSession::ShowSplash()
{
    const QString path = SplashPath();
    if (!QFileInfo::exists(path))
        return;
    const QPixmap picture(path);
    if (picture.isNull()) {
        Warn(tr("The splash picture %1 cannot be read.").arg(path));
        return;
    }
    m_splash = new QSplashScreen(picture, Qt::WindowStaysOnTopHint);
    m_splash->setObjectName(QStringLiteral("KelvaraSplash"));
    m_splash->show();
    HostEvent(QStringLiteral("Splash"), {{QStringLiteral("path"), path},
                                         {QStringLiteral("width"), picture.width()},
                                         {QStringLiteral("height"), picture.height()}});
    // Shown for a moment while start-up goes on, then gone by itself.
    QPointer<QSplashScreen> splash = m_splash;
    QTimer::singleShot(Constants::SplashMilliseconds, this, [splash]() {
        if (splash) {
            splash->close();
            splash->deleteLater();
        }
    });
}

void HostSession::LoadPlugins()
{
    if (m_options.plugins.isEmpty()) {
        const QString folder = m_installFolder + QLatin1Char('/') + QLatin1String(Constants::PluginsFolder);
        const int loaded = m_loader.LoadFolder(folder);
        HostEvent(QStringLiteral("LoadFolder"),
                  {{QStringLiteral("folder"), folder}, {QStringLiteral("loaded"), loaded}});
    } else {
        for (const QString &path : qAsConst(m_options.plugins)) {
            const bool loaded = m_loader.Load(path);
            HostEvent(QStringLiteral("Load"), {{QStringLiteral("path"), path}, {QStringLiteral("loaded"), loaded}});
        }
    }
    for (const QString &error : m_loader.Errors())
        Warn(tr("A plug-in could not be loaded: %1").arg(error));
    m_loader.InitializeAll();
    QJsonArray names;
    for (WindowPlugin *plugin : Kernel()->WindowPlugins())
        names.append(plugin->Name());
    HostEvent(QStringLiteral("Initialized"), {{QStringLiteral("plugins"), names}});
}

bool HostSession::ApplyPreferences(QString *error)
{
    for (const PreferenceAssignment &assignment : qAsConst(m_options.preferences)) {
        Attribute *attribute = PreferencesDialog::Find(assignment.group, assignment.name);
        if (!attribute) {
            *error = tr("There is no preference \"%1/%2\".").arg(assignment.group, assignment.name);
            return false;
        }
        QString message;
        if (!PreferencesDialog::EditFromText(attribute, assignment.value, &message)) {
            *error = message;
            return false;
        }
        QJsonObject fields{{QStringLiteral("group"), assignment.group}, {QStringLiteral("name"), assignment.name}};
        if (!isSecret(assignment.name))
            fields.insert(QStringLiteral("value"), attribute->Value());
        HostEvent(QStringLiteral("SetPreference"), fields);
    }
    return true;
}

void HostSession::AnnounceFolderPreferences()
{
    // A plug-in fills its folder preferences with defaults as it starts (without an event);
    // the host reports each filled one once, as a plug-in's setting (event 1), so that the
    // plug-in's node can create the folder before anything is written below it.
    for (Attribute *attribute : Attribute::All()) {
        if (attribute->Group() != QLatin1String(Constants::PathsGroup) || attribute->Value().isEmpty() ||
            attribute->Value() == attribute->DefaultValue())
            continue;
        HostEvent(QStringLiteral("AnnouncePreference"),
                  {{QStringLiteral("group"), attribute->Group()}, {QStringLiteral("name"), attribute->Name()}});
        attribute->Notify(1);
    }
}

void HostSession::OpenCommunity()
{
    WindowPlugin *plugin = MainWindow::FindPlugin(QLatin1String(Constants::CommunityPluginName));
    if (!plugin) {
        Warn(tr("--open-community: no window plug-in \"%1\" is loaded.")
                 .arg(QLatin1String(Constants::CommunityPluginName)));
        return;
    }
    // As the Window menu would: a disabled entry cannot be chosen.
    const bool enabled = plugin->IsEnabled();
    HostEvent(QStringLiteral("OpenCommunity"), {{QStringLiteral("enabled"), enabled}});
    if (!enabled) {
        Warn(tr("--open-community: the window \"%1\" is not enabled.").arg(plugin->Title()));
        return;
    }
    if (!m_window->OpenWindowPlugin(plugin))
        Warn(tr("--open-community: \"%1\" gave no window.").arg(plugin->Title()));
}

bool HostSession::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Show || !watched->inherits("QProgressDialog"))
        return false;
    WebBrowserPlugin *community = MainWindow::CommunityPlugin();
    QWidget *window = community ? community->Window() : nullptr;
    if (!window)
        return false;
    qApp->removeEventFilter(this);
    auto *dialog = static_cast<QWidget *>(watched);
    HostEvent(QStringLiteral("CloseCommunity"),
              {{QStringLiteral("dialogOverMainWindow"), dialog->parentWidget() == m_window}});
    window->close();
    return false;
}

void HostSession::WindowOpened(WindowPlugin *plugin, QWidget *)
{
    auto *community = qobject_cast<WebBrowserPlugin *>(plugin);
    if (!community || community != MainWindow::CommunityPlugin())
        return;
    const bool page = m_options.openPage && !m_pageDone;
    const bool upload = m_options.upload && !m_uploadDone;
    if (!page && !upload)
        return;
    m_pageDone = m_pageDone || page;
    m_uploadDone = m_uploadDone || upload;
    // From the event loop: the window has only just been shown, and an upload may run
    // nested loops of its own (log-in check, message boxes).
    QPointer<WebBrowserPlugin> target(community);
    QTimer::singleShot(0, this, [this, target, page, upload]() {
        if (!target || m_stopped)
            return;
        if (page) {
            HostEvent(QStringLiteral("OpenPage"), {{QStringLiteral("page"), m_options.page}});
            target->OpenPage(m_options.page);
        }
        if (upload)
            m_window->UploadFiles(m_options.uploadFiles, m_options.uploadKind);
    });
}

bool HostSession::Start(QString *error)
{
    Q_ASSERT(!m_started);
    m_started = true;
    ApplyFolders();
    ShowSplash();
    LoadPlugins();
    if (!ApplyPreferences(error))
        return false;

    m_window = new MainWindow;
    connect(m_window, &MainWindow::windowOpened, this, &HostSession::WindowOpened);
    connect(m_window, &MainWindow::closed, this, &HostSession::quitRequested);
    for (const QString &warning : qAsConst(m_warnings))
        m_window->ShowStatus(2, warning);
    m_window->ListInstalledContent();
    AnnounceFolderPreferences();
    m_window->show();
    if (m_splash)
        m_splash->raise();
    QJsonArray entries;
    for (WindowPlugin *plugin : Kernel()->WindowPlugins()) {
        if (QAction *action = m_window->WindowAction(plugin->Name()))
            entries.append(QJsonObject{{QStringLiteral("plugin"), plugin->Name()},
                                       {QStringLiteral("title"), action->text()},
                                       {QStringLiteral("enabled"), action->isEnabled()}});
    }
    HostEvent(QStringLiteral("MainWindowShown"), {{QStringLiteral("windowMenu"), entries}});

    if (m_options.closeCommunityOnProgress)
        qApp->installEventFilter(this);
    if (m_options.openCommunity)
        OpenCommunity();
    if (m_options.quitAfterMs >= 0) {
        QTimer::singleShot(m_options.quitAfterMs, this, [this]() {
            HostEvent(QStringLiteral("QuitAfter"), {{QStringLiteral("milliseconds"), m_options.quitAfterMs}});
            emit quitRequested();
        });
    }
    return true;
}

void HostSession::Stop()
{
    if (m_stopped || !m_started)
        return;
    m_stopped = true;
    if (m_window)
        m_window->DetachPlugins();
    m_loader.ShutdownAll();
    HostEvent(QStringLiteral("Shutdown"));
    // Objects the plug-ins left for deferred deletion have their code in the modules:
    // delete them, and the windows they may sit in, before the modules go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_window;
    m_window = nullptr;
    delete m_splash.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_loader.UnloadAll();
    HostEvent(QStringLiteral("Unloaded"));
}

} // namespace kelvara::app
