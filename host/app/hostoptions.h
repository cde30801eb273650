#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kelvara::app
{

// One --set-preference "GROUP/NAME=VALUE".
struct PreferenceAssignment {
    QString group;
    QString name;
    QString value;
};

// One step a test script has the host take in its own windows, as the user would.
struct HostStep {
    enum Action {
        Open,      // open:TITLE, the window plug-in of that title, as its Window menu entry would
        SelectAll, // select-all:TITLE, every row of the window's table
        Select,    // select:TITLE/TEXT, the first row of the window's table showing TEXT in a cell
        Answer,    // answer:BUTTON, given to the next message box that shows
        Click,     // click:TITLE/BUTTON, a button of the window by its text or object name
        Reload,    // reload:TITLE, the page the window's web view shows
        Grab,      // grab:TITLE=PATH, a picture of the window
    };
    Action action = Open;
    QString window; // the window's title
    QString target; // the button, the row's text, or the picture's absolute path
};

// --after-tray-item N STEP...: steps taken once plug-ins have added and selected N tray items;
// --after SECONDS STEP...: steps taken that long after the main window shows.
struct HostStepGroup {
    int trayItem = 1; // 0 for a group of --after
    int afterMs = -1; // --after's delay; -1 for a group of --after-tray-item
    QList<HostStep> steps;
};

// The host application's command line.
struct HostOptions {
    QStringList plugins;                   // --plugin, absolute; empty: every module of the plugins folder
    bool noPlugins = false;                // --no-plugins: not even those
    QString dataDirectory;                 // --data-dir, absolute
    QString writableDirectory;             // --writable-dir, absolute
    QString versionName;                   // --version-name; empty keeps the framework's
    bool beta = false;                     // --beta
    bool openCommunity = false;            // --open-community
    bool closeCommunityOnProgress = false; // --close-community-on-progress
    bool openPage = false;                 // --open-page given
    int page = 0;
    bool upload = false;     // --upload given
    int uploadKind = 0;      // 0 stamp, 1 stencil, 2 mesh, or the number given
    QStringList uploadFiles; // absolute
    QList<PreferenceAssignment> preferences;
    QStringList openWindows; // --open-window, titles
    QList<HostStepGroup> stepGroups;
    int quitAfterMs = -1; // --quit-after; -1: run until the user quits
    int busyMs = 0;       // --busy B/P; 0: none given (KELVARA_BUSY may name one)
    int busyPeriodMs = 0;
    QString stallLogPath; // --stall-log, absolute; empty: no record of the GUI thread's gaps
    bool help = false;

    // Parses the arguments (the program name first); relative paths are resolved against
    // the current directory. Answers false with a message in error on a bad command line.
    bool Parse(const QStringList &arguments, QString *error);
    // The text --help prints.
    static QString HelpText();
    // Upload kind from its word (stamp, stencil, mesh) or number.
    static bool ParseUploadKind(const QString &text, int *kind);
    // "GROUP/NAME=VALUE" split at the first slash and the first equals sign after it.
    static bool ParsePreference(const QString &text, PreferenceAssignment *out);
    // One step of --after-tray-item ("click:Installed Content/Remove", ...); a picture's path
    // is made absolute.
    static bool ParseStep(const QString &text, HostStep *out);
};

} // namespace kelvara::app
