/*
 * Keeps the list of transfers between sessions as one versioned JSON object. Write() passes the
 * rows through Kept(), which drops what is not worth keeping, and replaces the file in one step.
 * Read() treats the content as unreliable: it bounds sizes and texts, skips rows it cannot use,
 * turns unfinished ones into paused ones and applies Kept() again. The record types' own methods
 * decide which states count as finished or active and whether a part file can be continued.
 */
#include "transferhistory.h"

#include "constants.h"

#include "core/environment.h"
#include "core/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <iterator>
#include <optional>

namespace Hivora
{

namespace
{

// Written by Write() and compared by Read(), which returns no rows for another number.
constexpr int HistoryVersion = 1;
// Two hundred rows of bounded texts fit well below this; a larger file is not ours.
constexpr qint64 MaxFileSize = qint64{1} << 20;
constexpr int MaxTextLength = 2048;

// Indexed by the value of TransferState in both directions, so the order must match the enum. The
// names are stored in the file: renaming one makes Read() skip the rows that still carry the old
// name.
const char *const StateNames[] = {"waiting", "downloading", "resuming", "verifying", "installing",
                                  "done",    "failed",      "canceled", "paused"};

QString Text(const QJsonObject &object, const char *key)
{
    // A missing key or a value that is not a string gives an empty text.
    return object.value(QLatin1String(key)).toString().left(MaxTextLength);
}

qint64 Number(const QJsonObject &object, const char *key, qint64 fallback)
{
    // JSON numbers are held as doubles, which are exact for whole numbers up to 2^53, far beyond
    // any file size met here.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? qint64(value.toDouble()) : fallback;
}

std::optional<TransferState> StateFromName(const QString &name)
{
    for (size_t i = 0; i < std::size(StateNames); ++i) {
        if (name == QLatin1String(StateNames[i]))
            return TransferState(i);
    }
    return std::nullopt;
}

} // namespace

bool ResumeState::CanContinue() const
{
    // A weak ETag promises no bytes; Last-Modified then names the version, as ResumePolicy does.
    const bool strongEtag = !etag.isEmpty() && !etag.startsWith(QLatin1String("W/"));
    // With an empty part file there is nothing to continue, whatever the site said of the version.
    return acceptsRanges && size > 0 && (strongEtag || !lastModified.isEmpty());
}

bool TransferRecord::IsFinished() const
{
    return state == TransferState::Done || state == TransferState::Failed || state == TransferState::Canceled;
}

bool TransferRecord::IsActive() const
{
    return !IsFinished() && state != TransferState::Paused;
}

void TransferRecord::EndInstallation(TransferState outcome)
{
    state = outcome;
    // An unknown total is -1 and must not replace the bytes counted.
    if (state == TransferState::Done && total >= 0)
        received = total;
}

QString TransferHistory::StateName(TransferState state)
{
    return QLatin1String(StateNames[int(state)]);
}

QString TransferHistory::DefaultPath()
{
    // Without an environment or a root folder the path is empty, which Read() answers with no rows
    // and Write() with false.
    Environment *environment = Environment::Current();
    const QString root = environment ? environment->Directory(DirectoryKind::Root) : QString();
    return root.isEmpty() ? QString() : root + QLatin1Char('/') + QLatin1String(Constants::TransferHistoryFileName);
}

QList<TransferRecord> TransferHistory::Read(const QString &path, const QString &tempFolder)
{
    QList<TransferRecord> records;
    QFile file(path);
    // The size is checked before the file is opened, so an oversized one is never loaded into
    // memory.
    if (path.isEmpty() || file.size() > MaxFileSize || !file.open(QIODevice::ReadOnly))
        return records;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonObject root = document.object();
    // Text that is not valid JSON ends here too: its document yields an empty object, whose
    // version reads as 0.
    if (root.value(QLatin1String("version")).toInt() != HistoryVersion)
        return records;
    const QJsonArray rows = root.value(QLatin1String("transfers")).toArray();
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        TransferRecord record;
        record.url = QUrl(Text(row, "url"), QUrl::StrictMode);
        // Only a file name: a part file lies in Temp, whatever the file says.
        const QString name = QFileInfo(Text(row, "name")).fileName();
        const std::optional<TransferState> state = StateFromName(Text(row, "state"));
        // A name such as "../../a.zip" has become "a.zip" by now; the test for a leading dot also
        // refuses "..", which would lead out of the folder. An unknown state drops the row, not
        // the whole history.
        if (!record.url.isValid() || record.url.isRelative() || name.isEmpty() || name.startsWith(QLatin1Char('.')) ||
            !state)
            continue;
        record.name = name;
        // Without a temp folder the path stays empty; joining would give "/name", a file in the
        // root directory.
        record.savePath = tempFolder.isEmpty() ? QString() : tempFolder + QLatin1Char('/') + name;
        record.state = *state;
        // A transfer on its way when the host quit or died comes back paused, its part file kept.
        if (!record.IsFinished())
            record.state = TransferState::Paused;
        record.kind = Text(row, "kind");
        record.reason = Text(row, "reason");
        record.file = Text(row, "file");
        // Any negative total becomes -1, the one value for "unknown"; a negative byte count
        // becomes 0.
        record.total = std::max<qint64>(-1, Number(row, "total", -1));
        record.received = std::max<qint64>(0, Number(row, "received", 0));
        record.finishedAt = QDateTime::fromString(Text(row, "finishedAt"), Qt::ISODate);
        // Write() stores the part file's size under "received" for unfinished rows, so the same
        // number serves as the point to resume from.
        record.resume.total = record.total;
        record.resume.size = record.received;
        record.resume.acceptsRanges = row.value(QLatin1String("acceptsRanges")).toBool();
        record.resume.etag = Text(row, "etag");
        record.resume.lastModified = Text(row, "lastModified");
        records << record;
    }
    return Kept(records);
}

QList<TransferRecord> TransferHistory::Kept(const QList<TransferRecord> &records)
{
    QList<TransferRecord> kept;
    int finished = 0;
    int paused = 0;
    for (const TransferRecord &record : records) {
        if (record.state == TransferState::Waiting)
            continue; // it never began: nothing to come back to
        // Finished and unfinished rows are counted apart, so many of one kind do not push out the
        // other. The order is kept and the first ones win: the 101st finished row is dropped,
        // which is the oldest if the caller lists the newest first.
        if (record.IsFinished() ? ++finished > FinishedKept : ++paused > PausedKept)
            continue;
        kept << record;
    }
    return kept;
}

bool TransferHistory::Write(const QString &path, const QList<TransferRecord> &records, QString *error)
{
    QJsonArray rows;
    for (const TransferRecord &record : Kept(records)) {
        QJsonObject row;
        row.insert(QLatin1String("name"), record.name);
        row.insert(QLatin1String("url"), record.url.toString());
        row.insert(QLatin1String("state"), StateName(record.state));
        // An unfinished row stores the part file's size, because the next request has to start
        // there.
        row.insert(QLatin1String("received"), double(record.IsFinished() ? record.received : record.resume.size));
        row.insert(QLatin1String("total"), double(record.total));
        if (!record.kind.isEmpty())
            row.insert(QLatin1String("kind"), record.kind);
        if (!record.reason.isEmpty())
            row.insert(QLatin1String("reason"), record.reason);
        if (!record.file.isEmpty())
            row.insert(QLatin1String("file"), record.file);
        if (record.finishedAt.isValid())
            row.insert(QLatin1String("finishedAt"), record.finishedAt.toString(Qt::ISODate));
        // Only a paused row is asked for again, so finished ones need no range support or
        // validator.
        if (!record.IsFinished()) {
            row.insert(QLatin1String("acceptsRanges"), record.resume.acceptsRanges);
            row.insert(QLatin1String("etag"), record.resume.etag);
            row.insert(QLatin1String("lastModified"), record.resume.lastModified);
        }
        rows.append(row);
    }
    QJsonObject root;
    root.insert(QLatin1String("version"), HistoryVersion);
    root.insert(QLatin1String("transfers"), rows);
    // QSaveFile writes beside the target and replaces it in commit(); when any step of the chain
    // below fails, the former history stays as it was.
    QSaveFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(root).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
        // The caller may pass null when the reason does not matter to it.
        if (error)
            *error = file.errorString();
        qCDebug(lcTransfer) << "TransferHistory: cannot write" << path << file.errorString();
        return false;
    }
    return true;
}

} // namespace Hivora
