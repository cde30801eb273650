#pragma once

#include "hostoptions.h"

#include <kelvara/busyload.h>
#include <kelvara/pluginloader.h>
#include <kelvara/stallrecorder.h>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <QSplashScreen>
class QTimer;
class QWidget;

namespace kelvara
{
class WindowPlugin;
}

namespace kelvara::app
{

class MainWindow;

// One run of the host application: the kernel set up from the command line, the splash,
// the plug-ins loaded and initialized, the preferences of the command line applied, the
// main window, the community window and its pending page and upload, the busy load; and at
// the end Shutdown and unload, in that order. The host-call log gets each module's load and
// Initialize times and the main window's first paint.
class HostSession : public QObject
{
    Q_OBJECT
public:
    // installFolder: the folder that holds bin/, plugins/ and Icons/.
    HostSession(const HostOptions &options, const QString &installFolder, QObject *parent = nullptr);
    ~HostSession() override;

    // The clock the first paint is timed from, started as the process began; by default the
    // session's construction starts one. Before Start.
    void SetStartClock(const QElapsedTimer &clock) { m_clock = clock; }
    // Answers false with a message on a fatal error (an unknown preference, a bad value);
    // Stop must run afterwards either way.
    bool Start(QString *error);
    // Shuts the plug-ins down, closes the windows and unloads the modules. Runs once.
    void Stop();

    MainWindow *Window() const { return m_window; }
    QSplashScreen *Splash() const { return m_splash; }
    const kelvara::PluginLoader &Loader() const { return m_loader; }
    // The load of --busy or KELVARA_BUSY, on from the main window's show to Stop.
    const kelvara::BusyLoad &Busy() const { return m_busy; }
    // The record of --stall-log, on from the main window's show to Stop.
    const kelvara::StallRecorder &Stalls() const { return m_stalls; }
    // When the main window first painted, in milliseconds on the start clock; -1 before.
    double FirstPaintMs() const { return m_firstPaintMs; }
    // Where the plug-in leaves the splash picture of the running version.
    QString SplashPath() const;
    // Messages about plug-ins that failed to load or open, for the terminal.
    QStringList Warnings() const { return m_warnings; }

signals:
    // The user closed the main window.
    void quitRequested();

private:
    void ApplyFolders();
    void ShowSplash();
    void LoadPlugins();
    void LogModuleTimings();
    void StartBusyLoad();
    void StartStallLog();
    void ScheduleTimedSteps();
    bool ApplyPreferences(QString *error);
    void AnnounceFolderPreferences();
    void OpenCommunity();
    void OpenWindowTitled(const QString &title);
    void TrayItemSelected();
    void ScheduleSteps();
    void RunNextStep();
    void RunStep(const HostStep &step);
    void SaveGrab(const HostStep &step);
    void AnswerBox(QWidget *box);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void WindowOpened(kelvara::WindowPlugin *plugin, QWidget *window);
    void Warn(const QString &message);

    HostOptions m_options;
    QString m_installFolder;
    QString m_dataDirectory;
    QString m_writableDirectory;
    QString m_versionName;
    kelvara::PluginLoader m_loader;
    kelvara::BusyLoad m_busy;
    kelvara::StallRecorder m_stalls;
    QElapsedTimer m_clock;
    double m_firstPaintMs = -1;
    MainWindow *m_window = nullptr;
    QPointer<QSplashScreen> m_splash;
    QStringList m_warnings;
    QList<HostStep> m_steps; // due, in order
    QTimer *m_stepTimer = nullptr;
    bool m_stepRunning = false;
    bool m_grabPending = false;
    HostStep m_grab;
    int m_trayItems = 0;
    QString m_answer; // for the next message box
    bool m_closeCommunityPending = false;
    bool m_pageDone = false;
    bool m_uploadDone = false;
    bool m_started = false;
    bool m_stopped = false;
};

} // namespace kelvara::app
