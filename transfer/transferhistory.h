#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

namespace Hivora
{

// Where a transfer stands, as the Transfers window shows it.
enum class TransferState { Waiting, Downloading, Resuming, Verifying, Installing, Done, Failed, Canceled, Paused };

// What a paused transfer needs to ask for the rest: the part file's size when it stopped, the
// whole, and what the site said of the version.
struct ResumeState {
    qint64 size = 0;
    qint64 total = -1;
    bool acceptsRanges = false;
    QString etag;
    QString lastModified;

    // Whether asking again can continue the part file (ranges and a validator If-Range can
    // name); otherwise it starts over.
    bool CanContinue() const;
};

// One row of the Transfers window, and of its history.
struct TransferRecord {
    quint64 id = 0;
    QString name; // the save name
    QUrl url;     // the address it came from
    QString savePath;
    QString kind; // once installed
    TransferState state = TransferState::Waiting;
    qint64 received = 0;
    qint64 total = -1;
    double speed = 0; // bytes a second, while it runs
    QString reason;   // why it failed, or what resuming will do, in words
    QString file;     // the installed content file
    ResumeState resume;
    QDateTime finishedAt;

    bool IsFinished() const;
    bool IsActive() const; // waiting or on its way
    // The installation's outcome; a done row has all its bytes.
    void EndInstallation(TransferState outcome);
};

// The history of transfers in the community folder, "transfers.json": the last finished ones
// and those paused or still running when the host quit or died, which come back paused. Read
// defensively (a bound on the file, the rows and every text) and written atomically; both
// run on a worker, as the list grows with the user's downloads.
namespace TransferHistory
{
// The finished rows kept.
constexpr int FinishedKept = 100;
// Paused rows kept besides.
constexpr int PausedKept = 100;

QString DefaultPath();
// Save paths are kept as file names in tempFolder: a history cannot point anywhere else.
QList<TransferRecord> Read(const QString &path, const QString &tempFolder);
// The rows worth keeping, newest finished ones first, within the bounds.
QList<TransferRecord> Kept(const QList<TransferRecord> &records);
bool Write(const QString &path, const QList<TransferRecord> &records, QString *error);

QString StateName(TransferState state);
} // namespace TransferHistory

} // namespace Hivora

Q_DECLARE_METATYPE(Hivora::TransferRecord)
