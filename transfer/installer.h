#pragma once

#include "archivehasher.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace Hivora
{

class FileWorker;

// How an installation ended.
enum class InstallStatus {
    Installed,        // a new item, or an update that replaced the old one
    AlreadyInstalled, // the same archive (digest and kind) from any address: the item there is handed over
    Damaged,          // the body is not the one the site's digest names
    CannotSave,       // the finished download could not take its name
    UnpackFailed,     // the host's extraction failed
    NoMetadata,       // the archive holds no metadata.xml
    NoContent,        // metadata.xml names no installable file of the archive
    CannotPlace,      // a file could not be moved or copied into its kind folder
    UnknownKind,      // kept in the Unknown folder and registered; the host has no place for it
    Canceled,         // stopped before anything was installed
};

struct InstallResult {
    InstallStatus status = InstallStatus::Installed;
    QString message;       // why, in words, for the failures
    QString item;          // what the status line calls the item
    QString registryError; // installed, but the registry could not be saved: why
};

// A finished transfer, as the download manager hands it over.
struct CompletedDownload {
    QString partPath; // the body as written
    QString savePath; // the name it takes once verified
    QString source;   // the absolute address it came from; the registry decides how to keep it
    std::shared_ptr<ArchiveHasher> hasher;
    QByteArray statedSha256; // the digest the site stated, raw; empty when none
    qint64 size = 0;
    QString etag;
    QString lastModified;
};

// Installs finished downloads into the host. The host's calls (its extraction, the tray, the
// mesh menu, the scene load, the removal of an update's old item) run on the GUI thread, one
// per event; everything else (the digest, the download's rename, metadata, placing the files,
// the registry, emptying Temp) runs on one worker thread, so that the host never waits for
// more than its own call.
class Installer : public QObject
{
    Q_OBJECT
public:
    explicit Installer(QObject *parent = nullptr);
    // Cancels what runs (see Cancel) and waits for the worker to finish the step it is on.
    ~Installer() override;

    // Starts installing; Committed, then Finished, follow. One installation at a time.
    void Install(const CompletedDownload &download);
    bool IsRunning() const { return bool(m_job); }
    // Stops the installation at its next step. False when it can no longer be stopped: its
    // files and registry entry are in place and only the host's hand-over remains, which
    // then still happens.
    bool Cancel();

    // Removes what a run that ended abruptly left: Temp's content and installation files that
    // never took their name. On the worker, after what is queued there; done runs here after.
    void RemoveLeftovers(std::function<void()> done);

    // One installation's state, shared by its steps on both threads (never at once).
    struct Job;

signals:
    // The download is verified and has its name; installation goes on.
    void Committed();
    void Finished(const Hivora::InstallResult &result);
    // The registry of installed content changed (an installation or an update).
    void InstalledContentChanged();

private:
    void Extract();
    void HandOver();
    void CleanUp();
    void End();
    // The next step runs in an event of its own.
    void Next(void (Installer::*step)());

    std::shared_ptr<Job> m_job;
    std::unique_ptr<FileWorker> m_worker;
};

} // namespace Hivora

Q_DECLARE_METATYPE(Hivora::InstallResult)
