#pragma once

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

// The host application's command line.
struct HostOptions {
    QStringList plugins;                   // --plugin, absolute; empty: every module of the plugins folder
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
    int quitAfterMs = -1; // --quit-after; -1: run until the user quits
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
};

} // namespace kelvara::app
