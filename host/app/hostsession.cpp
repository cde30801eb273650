/*
 * Runs one session of the host application, from setting up the folders to unloading the plug-in
 * modules. Start works in a fixed order: folders and kernel values, splash, plug-ins, command-line
 * preferences, main window, then whatever the options ask to open or schedule. Later work comes
 * from timers, tray selections and an application-wide event filter; timed and tray steps all feed
 * one queue, m_steps, which a single timer works off one at a time. Stop sets m_stopped, which
 * queued callbacks check before they act, and takes things down in the order the loaded modules
 * need. Along the way HostEvent logs what happened, and Warn collects what went wrong without
 * ending the run.
 */
#include "hostsession.h"

#include "constants.h"
#include "hostevent.h"
#include "mainwindow.h"
#include "preferencesdialog.h"

#include <kelvara/kernel.h>
#include <kelvara/plugin.h>
#include <kelvara/preferences.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QSplashScreen>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace kelvara::app
{

namespace
{
// Stands in when the options name no version. The name goes to the kernel and is also part of the
// splash picture's path.
const char DefaultVersionName[] = "4R8";
// How often a step that waits for a busy window looks again.
constexpr int BusyRetryMs = 10;

// Matches anywhere in the name and in any case, so "ProxyPassword" counts. ApplyPreferences uses
// it to keep such values out of the log.
bool isSecret(const QString &name)
{
    return name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

// A button's text as the user reads it: without the mnemonic's ampersand.
QString buttonText(const QAbstractButton *button)
{
    QString text = button->text();
    // Removes an ampersand unless another one follows it: "&Save" becomes "Save", and "Cut &&
    // Paste" loses only the second of the pair and becomes "Cut & Paste".
    return text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

// The shown top-level window of that title, newest first: a closed one may linger until deleted.
QWidget *shownWindow(const QString &title)
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it)
        if ((*it)->isVisible() && (*it)->windowTitle() == title)
            return *it;
    return nullptr;
}

// Hundredths of a millisecond are plenty for the log.
double roundedMs(double milliseconds)
{
    // For example 12.3456 becomes 1234.56, rounds to 1235 and gives 12.35.
    return std::round(milliseconds * 100) / 100;
}

// What a window's table lists, for the log.
void addRows(QWidget *window, QJsonObject *fields)
{
    // Accepts a null window, and adds no "rows" field when there is no table or the table has no
    // model. With several tables the first one findChild meets is counted.
    auto *table = window ? window->findChild<QTableView *>() : nullptr;
    if (table && table->model())
        fields->insert(QStringLiteral("rows"), table->model()->rowCount());
}
} // namespace

HostSession::HostSession(const HostOptions &options, const QString &installFolder, QObject *parent)
    : QObject(parent), m_options(options), m_installFolder(installFolder)
{
    // Gives the first paint a starting point even when SetStartClock is not called; that call
    // replaces this clock.
    m_clock.start();
}

HostSession::~HostSession()
{
    // Does nothing when Start never ran or Stop has already been called.
    Stop();
}

QString HostSession::SplashPath() const
{
    // No separator is added between the parts, so the constants have to bring their own. The
    // result is only meaningful after ApplyFolders has set the folder and the version name.
    return m_writableDirectory + QLatin1String(Constants::SplashFolder) + m_versionName +
           QLatin1String(Constants::SplashFile);
}

void HostSession::Warn(const QString &message)
{
    // Start shows the warnings gathered so far in the main window once it exists. Later ones reach
    // this list and Qt's message output only.
    m_warnings.append(message);
    qWarning("kelvara: %s", qPrintable(message));
}

void HostSession::ApplyFolders()
{
    // The standard location depends on the organization and application names, so these must be
    // set on the application before Start. Both folders fall back to this same place, each on its
    // own.
    const QString standard = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    m_dataDirectory = m_options.dataDirectory.isEmpty() ? standard : m_options.dataDirectory;
    m_writableDirectory = m_options.writableDirectory.isEmpty() ? standard : m_options.writableDirectory;
    // The host owns its folders; an installed host finds them in place.
    QDir().mkpath(m_dataDirectory);
    QDir().mkpath(m_writableDirectory);
    m_versionName = m_options.versionName.isEmpty() ? QLatin1String(DefaultVersionName) : m_options.versionName;

    // The kernel gets these values before LoadPlugins runs, so a plug-in that asks for them while
    // it initializes finds them set.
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
    // Having no picture is a normal case and gives no warning; one that is too large or unreadable
    // does.
    if (!QFileInfo::exists(path))
        return;
    // Judged by its header before anything is decoded: the host starts before the plug-in
    // can check the cached picture, and a small file may declare gigabytes of pixels.
    QImageReader reader(path);
    // The picture's own bytes decide the format, not the file name's suffix.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    // The cast widens the product before it is computed: 50000 by 50000 is 2500000000, more than a
    // 32-bit int holds. An unknown size is -1 by -1, passes this test and is caught below as
    // unreadable.
    if (size.width() > Constants::SplashMaxSide || size.height() > Constants::SplashMaxSide ||
        qint64(size.width()) * size.height() > Constants::SplashMaxPixels) {
        Warn(tr("The splash picture %1 is too large to show.").arg(path));
        return;
    }
    // Decoded at most at the size of the screen it is shown on: a picture inside the limits
    // may still hold hundreds of megabytes of pixels.
    if (const QScreen *screen = QGuiApplication::primaryScreen(); screen && !size.isEmpty()) {
        // The screen's size is in device-independent pixels: 1920 by 1080 at a ratio of 2 gives
        // room for 3840 by 2160. A picture of 8000 by 4000 is then decoded at 3840 by 1920,
        // keeping its shape; a picture that fits keeps its size.
        const QSize room = screen->size() * screen->devicePixelRatio();
        if (size.width() > room.width() || size.height() > room.height())
            reader.setScaledSize(size.scaled(room, Qt::KeepAspectRatio));
    }
    // A size the reader cannot tell is no picture it could show.
    const QPixmap picture = size.isEmpty() ? QPixmap() : QPixmap::fromImage(reader.read());
    if (picture.isNull()) {
        Warn(tr("The splash picture %1 cannot be read.").arg(path));
        return;
    }
    // The splash has no parent. The timer below normally deletes it, and Stop deletes it if the
    // session ends sooner; m_splash is a QPointer, so it turns null in either case.
    m_splash = new QSplashScreen(picture, Qt::WindowStaysOnTopHint);
    m_splash->setObjectName(QStringLiteral("KelvaraSplash"));
    m_splash->show();
    HostEvent(QStringLiteral("Splash"), {{QStringLiteral("path"), path},
                                         {QStringLiteral("width"), picture.width()},
                                         {QStringLiteral("height"), picture.height()}});
    // Shown for a moment while start-up goes on, then gone by itself.
    QPointer<QSplashScreen> splash = m_splash;
    // The lambda holds a QPointer because Stop may have deleted the splash by the time the timer
    // fires.
    QTimer::singleShot(Constants::SplashMilliseconds, this, [splash]() {
        if (splash) {
            splash->close();
            splash->deleteLater();
        }
    });
}

void HostSession::LoadPlugins()
{
    // The choices exclude each other: switching plug-ins off wins over a list of paths, and a list
    // replaces the installation's plug-ins folder instead of adding to it.
    if (m_options.noPlugins) {
        HostEvent(QStringLiteral("NoPlugins"));
    } else if (m_options.plugins.isEmpty()) {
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
    // A module that fails to load costs a warning, not the run; the others are still initialized.
    for (const QString &error : m_loader.Errors())
        Warn(tr("A plug-in could not be loaded: %1").arg(error));
    // Initialization begins only after every load has been tried, so no plug-in initializes while
    // others are still waiting to be loaded.
    m_loader.InitializeAll();
    QJsonArray names;
    for (WindowPlugin *plugin : Kernel()->WindowPlugins())
        names.append(plugin->Name());
    HostEvent(QStringLiteral("Initialized"), {{QStringLiteral("plugins"), names}});
    LogModuleTimings();
}

void HostSession::LogModuleTimings()
{
    const QList<ModuleTiming> timings = m_loader.Timings();
    // Wall time far above CPU time means the module mostly waited, on the disk for instance,
    // rather than computed.
    for (const ModuleTiming &timing : timings)
        HostEvent(QStringLiteral("ModuleStartup"),
                  {{QStringLiteral("path"), timing.path},
                   {QStringLiteral("loadWallMs"), roundedMs(timing.loadWallMs)},
                   {QStringLiteral("loadCpuMs"), roundedMs(timing.loadCpuMs)},
                   {QStringLiteral("initializeWallMs"), roundedMs(timing.initializeWallMs)},
                   {QStringLiteral("initializeCpuMs"), roundedMs(timing.initializeCpuMs)}});
}

void HostSession::StartBusyLoad()
{
    QString source;
    // The command line wins: the environment is looked at only when the option's busy time is zero
    // or less.
    if (m_options.busyMs > 0) {
        if (m_busy.Start(m_options.busyMs, m_options.busyPeriodMs))
            source = QStringLiteral("option");
    } else if (m_busy.StartFromEnvironment()) {
        source = QStringLiteral("environment");
    } else if (!qEnvironmentVariableIsEmpty(Constants::BusyVariable)) {
        Warn(tr("%1=\"%2\" is no \"BUSY/PERIOD\" in milliseconds; the host runs without a load.")
                 .arg(QLatin1String(Constants::BusyVariable), qEnvironmentVariable(Constants::BusyVariable)));
    }
    // Asks the load itself, so the event appears only when one is really running, with the values
    // it runs at.
    if (m_busy.IsActive())
        HostEvent(QStringLiteral("BusyLoad"), {{QStringLiteral("busyMs"), m_busy.BusyMs()},
                                               {QStringLiteral("periodMs"), m_busy.PeriodMs()},
                                               {QStringLiteral("source"), source}});
}

void HostSession::StartStallLog()
{
    if (m_options.stallLogPath.isEmpty())
        return;
    QString error;
    const bool started = m_stalls.Start(m_options.stallLogPath, &error);
    // Logged whether or not recording began; "started" tells which. A failure adds a warning and
    // the session goes on.
    HostEvent(QStringLiteral("StallLog"), {{QStringLiteral("path"), m_options.stallLogPath},
                                           {QStringLiteral("started"), started},
                                           {QStringLiteral("tickMs"), StallRecorder::TickMs}});
    if (!started)
        Warn(tr("The GUI thread's gaps cannot be recorded in %1: %2").arg(m_options.stallLogPath, error));
}

void HostSession::ScheduleTimedSteps()
{
    for (const HostStepGroup &group : qAsConst(m_options.stepGroups)) {
        // A negative time marks a group that no timer starts; TrayItemSelected may still release
        // it by its count.
        if (group.afterMs < 0)
            continue;
        const QList<HostStep> steps = group.steps;
        const int afterMs = group.afterMs;
        // The steps are copied into the lambda and join the end of the shared queue when the time
        // comes. A group due at 600 ms therefore waits behind what is left of one due at 500 ms,
        // and the two never mix.
        QTimer::singleShot(afterMs, this, [this, steps, afterMs]() {
            if (m_stopped)
                return;
            HostEvent(QStringLiteral("After"),
                      {{QStringLiteral("milliseconds"), afterMs}, {QStringLiteral("steps"), steps.size()}});
            m_steps += steps;
            ScheduleSteps();
        });
    }
}

// Applies the assignments in order and stops at the first that fails, leaving the earlier ones in
// force. Start calls it after LoadPlugins, so preferences that plug-ins bring along can be found.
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
        // The value logged is read back from the attribute, so the log shows what the text was
        // turned into. For a secret name the event is still written, without the value.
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
        // Only a preference in the paths group that is filled and differs from its default is
        // reported. With an empty default, "/data/cache" is announced; a value equal to the
        // default is not.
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
    // Each failure in here warns and returns, so start-up continues without the community window.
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

void HostSession::OpenWindowTitled(const QString &title)
{
    WindowPlugin *plugin = nullptr;
    // The title must match exactly. The loop runs to the end, so of two plug-ins with the same
    // title the later one in the kernel's list is taken.
    for (WindowPlugin *candidate : Kernel()->WindowPlugins())
        if (candidate->Title() == title)
            plugin = candidate;
    const bool enabled = plugin && plugin->IsEnabled();
    QWidget *window = enabled ? m_window->OpenWindowPlugin(plugin) : nullptr;
    // One event covers every outcome: an empty "plugin" means no title matched, "enabled" false
    // with a name means it could not be chosen, and "shown" false after that means it gave no
    // window.
    HostEvent(QStringLiteral("OpenWindow"), {{QStringLiteral("title"), title},
                                             {QStringLiteral("plugin"), plugin ? plugin->Name() : QString()},
                                             {QStringLiteral("enabled"), enabled},
                                             {QStringLiteral("shown"), window != nullptr}});
    if (!window)
        Warn(tr("No window \"%1\" could be opened.").arg(title));
}

void HostSession::TrayItemSelected()
{
    // Counted up before comparing, so the first selection is number 1 and a group with trayItem 2
    // is released by the second. The count only grows, so a group is released at most once.
    ++m_trayItems;
    for (const HostStepGroup &group : qAsConst(m_options.stepGroups)) {
        if (group.trayItem != m_trayItems)
            continue;
        HostEvent(QStringLiteral("AfterTrayItem"),
                  {{QStringLiteral("count"), m_trayItems}, {QStringLiteral("steps"), group.steps.size()}});
        m_steps += group.steps;
    }
    ScheduleSteps();
}

void HostSession::ScheduleSteps()
{
    // One step a pass of the event loop, none while one runs (a click may wait in a dialog's
    // loop). A zero timer, so that it comes after the zero timers the last step started.
    if ((m_grabPending || !m_steps.isEmpty()) && !m_stepRunning) {
        if (!m_stepTimer) {
            m_stepTimer = new QTimer(this);
            m_stepTimer->setSingleShot(true);
            m_stepTimer->setInterval(0);
            connect(m_stepTimer, &QTimer::timeout, this, &HostSession::RunNextStep);
        }
        // The explicit 0 matters: waiting for a busy window leaves the timer's interval at
        // BusyRetryMs. Starting a timer that already runs merely restarts it, so repeated calls
        // still lead to one pass.
        m_stepTimer->start(0);
    }
}

void HostSession::RunNextStep()
{
    if (m_stopped || m_stepRunning)
        return;
    // A window that reads or writes its data on a worker says so ("busy"): as a user would,
    // the next step waits until what it shows is what it has.
    const QString target = m_grabPending ? m_grab.window : m_steps.isEmpty() ? QString() : m_steps.first().window;
    const HostStep::Action next = m_grabPending || m_steps.isEmpty() ? HostStep::Grab : m_steps.first().action;
    // Open and Answer do not act on a window that is already shown, so they never wait. A step
    // whose window is not shown does not wait either; it runs and reports that it found nothing.
    if (next != HostStep::Open && next != HostStep::Answer && !target.isEmpty()) {
        if (QWidget *window = shownWindow(target); window && window->property("busy").toBool()) {
            // The step stays at the head of the queue and is looked at again after 10 ms, for as
            // long as the window says it is busy.
            m_stepTimer->start(BusyRetryMs);
            return;
        }
    }
    // A click can open a modal dialog whose own event loop runs before RunStep returns. Steps that
    // fall due in that time are queued, but this flag keeps them from starting inside the click;
    // the ScheduleSteps below then picks them up.
    m_stepRunning = true;
    if (m_grabPending) {
        // Cleared before saving, so that the ScheduleSteps below moves on to the queue instead of
        // taking the same picture again.
        m_grabPending = false;
        SaveGrab(m_grab);
    } else if (!m_steps.isEmpty()) {
        RunStep(m_steps.takeFirst());
    }
    m_stepRunning = false;
    ScheduleSteps();
}

void HostSession::RunStep(const HostStep &step)
{
    if (step.action == HostStep::Open) {
        OpenWindowTitled(step.window);
        return;
    }
    if (step.action == HostStep::Answer) {
        // Only remembered here; the event filter uses it when a message box is shown. The Answer
        // step must therefore come before the step that brings up the box, and a second Answer
        // replaces one not yet used.
        m_answer = step.target;
        return;
    }
    QWidget *window = shownWindow(step.window);
    // "found" starts out as whether the window is shown. The cases that need a table, a button or
    // a web view overwrite it with whether they found that, and the warning at the end reads the
    // final value.
    QJsonObject fields{{QStringLiteral("window"), step.window}, {QStringLiteral("found"), window != nullptr}};
    switch (step.action) {
    case HostStep::SelectAll: {
        auto *table = window ? window->findChild<QTableView *>() : nullptr;
        fields.insert(QStringLiteral("found"), table != nullptr);
        if (table) {
            table->setFocus();
            table->selectAll();
            addRows(window, &fields);
            // selectedRows counts rows that are selected in all their columns, so a fully selected
            // table of 20 rows gives 20.
            fields.insert(QStringLiteral("selected"),
                          table->selectionModel() ? table->selectionModel()->selectedRows().size() : 0);
        }
        HostEvent(QStringLiteral("SelectAll"), fields);
        break;
    }
    case HostStep::Select: {
        auto *table = window ? window->findChild<QTableView *>() : nullptr;
        QAbstractItemModel *model = table ? table->model() : nullptr;
        // -1 stands for no match and keeps both loops going; the first hit ends them. Cells are
        // read row by row, left to right, and the whole text must match in the same case. Without
        // a model the loop does not run at all.
        int found = -1;
        for (int row = 0; model && found < 0 && row < model->rowCount(); ++row)
            for (int column = 0; found < 0 && column < model->columnCount(); ++column)
                if (model->index(row, column).data().toString() == step.target)
                    found = row;
        fields.insert(QStringLiteral("found"), found >= 0);
        fields.insert(QStringLiteral("text"), step.target);
        if (found >= 0) {
            table->setFocus();
            table->selectRow(found);
            fields.insert(QStringLiteral("row"), found);
        }
        HostEvent(QStringLiteral("Select"), fields);
        break;
    }
    case HostStep::Click: {
        QAbstractButton *button = nullptr;
        if (window) {
            // The target may be the button's object name or its text without the mnemonic. The
            // first match is kept, even if a later one would be enabled.
            for (QAbstractButton *candidate : window->findChildren<QAbstractButton *>())
                if (!button && (candidate->objectName() == step.target || buttonText(candidate) == step.target))
                    button = candidate;
        }
        // A disabled or hidden button counts as found but is not clicked, as a user could not
        // click it either. The log then has "enabled" false, and no warning follows.
        const bool enabled = button && button->isEnabled() && button->isVisible();
        fields.insert(QStringLiteral("found"), button != nullptr);
        fields.insert(QStringLiteral("button"), step.target);
        fields.insert(QStringLiteral("enabled"), enabled);
        // Logged first: what the click sets off follows it in the log.
        HostEvent(QStringLiteral("Click"), fields);
        if (enabled)
            button->click();
        break;
    }
    case HostStep::Reload: {
        // A web view of any engine: the one child with a url and a reload slot.
        QWidget *view = nullptr;
        if (window) {
            // Asking the meta-object for the slot and the property spares the host from linking to
            // any web engine. The slot lookup needs the signature with its parentheses, whereas
            // invokeMethod below takes the bare name.
            for (QWidget *candidate : window->findChildren<QWidget *>())
                if (!view && candidate->isVisible() && candidate->metaObject()->indexOfSlot("reload()") >= 0 &&
                    candidate->metaObject()->indexOfProperty("url") >= 0)
                    view = candidate;
        }
        fields.insert(QStringLiteral("found"), view != nullptr);
        if (view)
            fields.insert(QStringLiteral("url"), view->property("url").toUrl().toString());
        // Logged before the reload, like Click, so that what the reload sets off comes later in
        // the log.
        HostEvent(QStringLiteral("Reload"), fields);
        if (view)
            QMetaObject::invokeMethod(view, "reload");
        break;
    }
    case HostStep::Grab:
        // A first drawing makes what draws lazily (thumbnails, ...) ask for its data; the
        // picture is taken on the next pass, once that has come in.
        if (window)
            window->grab();
        // Returns past the warning below, since SaveGrab looks for the window again and gives its
        // own. RunNextStep calls it on a later pass, after waiting for the window if it says it is
        // busy.
        m_grab = step;
        m_grabPending = true;
        return;
    // Both were handled before the switch; they are listed so that it names these actions too.
    case HostStep::Open:
    case HostStep::Answer:
        break;
    }
    if (!fields.value(QStringLiteral("found")).toBool())
        Warn(tr("A step found nothing to act on in \"%1\".").arg(step.window));
}

void HostSession::SaveGrab(const HostStep &step)
{
    // Looked up afresh, because the window may have closed since the first drawing.
    QWidget *window = shownWindow(step.window);
    const QPixmap picture = window ? window->grab() : QPixmap();
    // Creates the missing folders of the target path, as saving a picture does not.
    QDir().mkpath(QFileInfo(step.target).absolutePath());
    // The suffix of the target's name picks the picture format. Without a window the picture is
    // null: nothing is written, "saved" is false and the size is 0 by 0.
    QJsonObject fields{{QStringLiteral("window"), step.window},
                       {QStringLiteral("found"), window != nullptr},
                       {QStringLiteral("path"), step.target},
                       {QStringLiteral("saved"), !picture.isNull() && picture.save(step.target)},
                       {QStringLiteral("width"), picture.width()},
                       {QStringLiteral("height"), picture.height()}};
    addRows(window, &fields);
    HostEvent(QStringLiteral("Grab"), fields);
    if (!window)
        Warn(tr("A step found nothing to act on in \"%1\".").arg(step.window));
}

void HostSession::AnswerBox(QWidget *widget)
{
    auto *box = qobject_cast<QMessageBox *>(widget);
    if (!box)
        return;
    QAbstractButton *button = nullptr;
    for (QAbstractButton *candidate : box->buttons())
        if (!button && buttonText(candidate).compare(m_answer, Qt::CaseInsensitive) == 0)
            button = candidate;
    HostEvent(QStringLiteral("AnswerBox"), {{QStringLiteral("title"), box->windowTitle()},
                                            {QStringLiteral("text"), box->text()},
                                            {QStringLiteral("button"), m_answer},
                                            {QStringLiteral("found"), button != nullptr}});
    if (!button) {
        // The answer is kept here, so the next message box to be shown is tried with it.
        Warn(tr("The message box \"%1\" has no button \"%2\".").arg(box->windowTitle(), m_answer));
        return;
    }
    // Cleared before the click, because the click may bring up another message box at once, which
    // must not get the same answer.
    m_answer.clear();
    button->click();
}

// Installed on the application, so it sees the events of all its widgets. It only watches: every
// path returns false and the event goes on to its receiver.
bool HostSession::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        // The first of the main window's widgets to paint starts its first frame.
        if (m_firstPaintMs < 0 && m_window && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == m_window) {
            // Nanoseconds divided by 1000000 give milliseconds with their fraction. The value
            // starts at -1 and is set once, so later paints fail the test above.
            m_firstPaintMs = double(m_clock.nsecsElapsed()) / 1000000;
            HostEvent(QStringLiteral("FirstPaint"), {{QStringLiteral("milliseconds"), roundedMs(m_firstPaintMs)}});
            // Looking at every event costs time, so the filter goes once nothing else needs it:
            // answers come only from steps, and the community window is closed only on its option.
            if (!m_options.closeCommunityOnProgress && m_options.stepGroups.isEmpty())
                qApp->removeEventFilter(this);
        }
        return false;
    }
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return false;
    if (!m_answer.isEmpty() && watched->inherits("QMessageBox")) {
        // Answered from the box's own loop, once it runs.
        QPointer<QWidget> box(static_cast<QWidget *>(watched));
        // The QPointer covers a box that is deleted before this timer fires.
        QTimer::singleShot(0, this, [this, box]() {
            if (box && !m_stopped)
                AnswerBox(box);
        });
        return false;
    }
    if (!m_closeCommunityPending || !watched->inherits("QProgressDialog"))
        return false;
    WebBrowserPlugin *community = MainWindow::CommunityPlugin();
    QWidget *window = community ? community->Window() : nullptr;
    // The request stays pending when there is no community window yet, so a later progress dialog
    // can still trigger it.
    if (!window)
        return false;
    // Cleared before the window is closed, so the closing happens once, however many progress
    // dialogs follow.
    m_closeCommunityPending = false;
    auto *dialog = static_cast<QWidget *>(watched);
    HostEvent(QStringLiteral("CloseCommunity"),
              {{QStringLiteral("dialogOverCommunityWindow"), dialog->parentWidget() == window}});
    // Where the dialog is once the window is gone (it is deleted from the event loop).
    QPointer<QWidget> guard(dialog);
    // Connected before the close below, so the window's end cannot be missed. If the dialog was
    // deleted along with the window, guard is null and the field is logged as false.
    connect(window, &QObject::destroyed, this, [this, guard]() {
        QTimer::singleShot(0, this, [this, guard]() {
            HostEvent(QStringLiteral("CommunityGone"),
                      {{QStringLiteral("dialogOverMainWindow"), guard && guard->parentWidget() == m_window}});
        });
    });
    window->close();
    return false;
}

void HostSession::WindowOpened(WindowPlugin *plugin, QWidget *)
{
    auto *community = qobject_cast<WebBrowserPlugin *>(plugin);
    // Windows of other plug-ins are ignored; the page and the upload belong to the community
    // window alone.
    if (!community || community != MainWindow::CommunityPlugin())
        return;
    const bool page = m_options.openPage && !m_pageDone;
    const bool upload = m_options.upload && !m_uploadDone;
    if (!page && !upload)
        return;
    // Marked done when scheduled, not when carried out, so a second opening before the timer fires
    // does not queue them twice. An option that was not asked for leaves its flag as it was.
    m_pageDone = m_pageDone || page;
    m_uploadDone = m_uploadDone || upload;
    // From the event loop: the window has only just been shown, and an upload may run
    // nested loops of its own (log-in check, message boxes).
    QPointer<WebBrowserPlugin> target(community);
    QTimer::singleShot(0, this, [this, target, page, upload]() {
        if (!target || m_stopped)
            return;
        // The page goes first, so it is opened before an upload that may run nested loops and take
        // long.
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
    // Set before anything can fail, because Stop does nothing on a session that was not started
    // and must also clean up after a failed Start.
    m_started = true;
    // ShowSplash builds its path from the folder and version name set here, so this comes first.
    ApplyFolders();
    ShowSplash();
    LoadPlugins();
    // On failure there is no main window yet; Stop allows for that.
    if (!ApplyPreferences(error))
        return false;

    // Has no parent, so the session owns it and Stop deletes it. The signals are connected before
    // any plug-in window is opened, since WindowOpened has to hear of the community window.
    m_window = new MainWindow;
    connect(m_window, &MainWindow::windowOpened, this, &HostSession::WindowOpened);
    connect(m_window, &MainWindow::closed, this, &HostSession::quitRequested);
    for (const QString &warning : qAsConst(m_warnings))
        m_window->ShowStatus(2, warning);
    m_window->ListInstalledContent();
    AnnounceFolderPreferences();
    // Before the show: a platform may paint within it.
    qApp->installEventFilter(this);
    m_window->show();
    if (m_splash)
        m_splash->raise();
    QJsonArray entries;
    // Plug-ins without an entry in the window's menu are left out of this list.
    for (WindowPlugin *plugin : Kernel()->WindowPlugins()) {
        if (QAction *action = m_window->WindowAction(plugin->Name()))
            entries.append(QJsonObject{{QStringLiteral("plugin"), plugin->Name()},
                                       {QStringLiteral("title"), action->text()},
                                       {QStringLiteral("enabled"), action->isEnabled()}});
    }
    // What the tray and the mesh menu hold at start: installed content as the plug-ins list it.
    TrayAccessor *tray = Kernel()->TrayAccessor();
    QJsonArray trayItems;
    for (const QString &path : tray->Paths())
        trayItems.append(QJsonObject{{QStringLiteral("kind"), tray->Kind(path)}, {QStringLiteral("path"), path}});
    HostEvent(QStringLiteral("MainWindowShown"),
              {{QStringLiteral("windowMenu"), entries},
               {QStringLiteral("tray"), trayItems},
               {QStringLiteral("meshes"), QJsonArray::fromStringList(Kernel()->Meshes())}});

    // Started only now, so the artificial load does not slow down loading the plug-ins or building
    // the window.
    StartBusyLoad();
    StartStallLog();

    // Set before the community window is opened, so even a progress dialog that appears during the
    // opening is caught.
    m_closeCommunityPending = m_options.closeCommunityOnProgress;
    // Connected after the installed content has been listed, so only selections from here on count
    // towards a group's number.
    connect(Kernel()->TrayAccessor(), &TrayAccessor::itemSelected, this, &HostSession::TrayItemSelected);
    if (m_options.openCommunity)
        OpenCommunity();
    for (const QString &title : qAsConst(m_options.openWindows))
        OpenWindowTitled(title);
    // The groups' times run from this point, not from the start of the process.
    ScheduleTimedSteps();
    // A negative value means no timed quit, while 0 quits as soon as the event loop runs.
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
    // A second call, such as the destructor's after an explicit Stop, ends here.
    if (m_stopped || !m_started)
        return;
    // Set before anything is taken down, so timers that fire during the shutdown find it and leave
    // the plug-ins alone.
    m_stopped = true;
    // Before the shutdown, whose time is no gap the user waits through.
    m_stalls.Stop();
    m_busy.Stop();
    // The window lets go of the plug-ins while they are still running; only then are they shut
    // down. After a failed Start there may be no window.
    if (m_window)
        m_window->DetachPlugins();
    m_loader.ShutdownAll();
    HostEvent(QStringLiteral("Shutdown"));
    // Objects the plug-ins left for deferred deletion have their code in the modules:
    // delete them, and the windows they may sit in, before the modules go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_window;
    // Window() answers null from here on, and a late callback cannot reach the deleted window.
    m_window = nullptr;
    delete m_splash.data();
    // A second pass, for objects that the two deletions above put up for deferred deletion. It has
    // to be asked for, as the application's event loop may no longer be running.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Comes last: an object from a module that outlived this call would have its code, destructor
    // included, removed from memory.
    m_loader.UnloadAll();
    HostEvent(QStringLiteral("Unloaded"));
}

} // namespace kelvara::app
