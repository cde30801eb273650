/*
 * Holds the transfers as a table model, newest added row first, and tells views about changes at a
 * bounded pace. Callers address rows by id; a map from id to row is rebuilt whenever rows are
 * added, removed or replaced. Progress marks an id as dirty and starts a timer, and Publish() then
 * reports the dirty rows together, while a change of state is published at once. HistoryChanged
 * goes out when rows come, go or change state, not for progress.
 */
#include "transferlist.h"

#include "constants.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace Hivora
{

namespace
{

// In the progress dialog's units.
QString Scaled(double value, const char *bytes, const char *kilo, const char *mega)
{
    // Units step by 1024: 1000 is shown as whole bytes, 1536 as 1.5 of the kilo unit.
    if (value < 1024.0)
        return QStringLiteral("%1 %2").arg(value, 0, 'f', 0).arg(QLatin1String(bytes));
    if (value < 1048576.0)
        return QStringLiteral("%1 %2").arg(value / 1024.0, 0, 'f', 1).arg(QLatin1String(kilo));
    return QStringLiteral("%1 %2").arg(value / 1048576.0, 0, 'f', 1).arg(QLatin1String(mega));
}

QString Size(qint64 bytes)
{
    return Scaled(double(bytes), Constants::UnitBytes, Constants::UnitKilobytes, Constants::UnitMegabytes);
}

QString Rate(double bytesPerSecond)
{
    return Scaled(bytesPerSecond, Constants::UnitBytesPerSecond, Constants::UnitKilobytesPerSecond,
                  Constants::UnitMegabytesPerSecond);
}

} // namespace

TransferList::TransferList(QObject *parent) : QAbstractTableModel(parent)
{
    // SetProgress() measures speed on this clock, so it has to run before the first report.
    m_clock.start();
    m_publish.setSingleShot(true);
    m_publish.setInterval(UpdateInterval);
    connect(&m_publish, &QTimer::timeout, this, &TransferList::Publish);
}

int TransferList::rowCount(const QModelIndex &parent) const
{
    // A table has no children: a valid parent must give 0, or views would take the cells for a
    // tree.
    return parent.isValid() ? 0 : int(m_records.size());
}

int TransferList::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString TransferList::StateText(TransferState state)
{
    switch (state) {
    case TransferState::Waiting:
        return tr("Waiting");
    case TransferState::Downloading:
        return tr("Downloading");
    case TransferState::Resuming:
        return tr("Resuming");
    case TransferState::Verifying:
        return tr("Verifying");
    case TransferState::Installing:
        return tr("Installing");
    case TransferState::Done:
        return tr("Done");
    case TransferState::Failed:
        return tr("Failed");
    case TransferState::Canceled:
        return tr("Canceled");
    case TransferState::Paused:
        return tr("Paused");
    }
    return QString();
}

QString TransferList::TimeLeftText(qint64 seconds)
{
    // Negative stands for "not known", as SecondsLeft() returns it, and leaves the cell empty.
    if (seconds < 0)
        return QString();
    if (seconds < 60)
        return tr("%1 s").arg(seconds);
    // Minutes are rounded up, so 61 seconds read as 2 min; above an hour they are cut, so 7199
    // seconds read as 1 h 59 min.
    if (seconds < 3600)
        return tr("%1 min").arg((seconds + 59) / 60);
    return tr("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

qint64 TransferList::SecondsLeft(const TransferRecord &record) const
{
    // Without a known total or a measured speed there is no estimate, and a speed of 0 would be
    // divided by. With 600 bytes missing at 100 a second the result is 6.
    if (record.state != TransferState::Downloading || record.total <= 0 || record.speed <= 0)
        return -1;
    return std::llround(double(record.total - record.received) / record.speed);
}

QVariant TransferList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_records.size())
        return QVariant();
    const TransferRecord &record = m_records.at(index.row());
    // Row numbers shift as transfers come and go; the id is what a view can hold on to.
    if (role == IdRole)
        return record.id;
    if (role == Qt::ToolTipRole && index.column() == NameColumn)
        return record.url.toDisplayString();
    if (role != Qt::DisplayRole)
        return QVariant();
    const bool running = record.state == TransferState::Downloading;
    switch (Column(index.column())) {
    case NameColumn:
        return record.name;
    case KindColumn:
        return record.kind;
    case StateColumn:
        return StateText(record.state);
    case BytesColumn:
        // Nothing received and no total known leaves the cell empty; a known total is shown even
        // at 0 bytes.
        if (record.received <= 0 && record.total < 0)
            return QString();
        return record.total >= 0 ? tr("%1 of %2").arg(Size(record.received), Size(record.total))
                                 : Size(record.received);
    case SpeedColumn:
        return running && record.speed > 0 ? Rate(record.speed) : QString();
    case TimeLeftColumn:
        return TimeLeftText(SecondsLeft(record));
    case ReasonColumn:
        return record.reason;
    }
    return QVariant();
}

QVariant TransferList::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (Column(section)) {
    case NameColumn:
        return tr("Name");
    case KindColumn:
        return tr("Kind");
    case StateColumn:
        return tr("State");
    case BytesColumn:
        return tr("Size");
    case SpeedColumn:
        return tr("Speed");
    case TimeLeftColumn:
        return tr("Time Left");
    case ReasonColumn:
        return tr("Details");
    }
    return QVariant();
}

// The pointer leads into the list itself, so it holds only until the rows next change; null for an
// unknown id.
const TransferRecord *TransferList::Find(quint64 id) const
{
    const int row = RowOf(id);
    return row < 0 ? nullptr : &m_records.at(row);
}

int TransferList::RowOf(quint64 id) const
{
    return m_rows.value(id, -1);
}

// Rebuilt as a whole because one insertion at the top or one removal shifts the rows after it.
void TransferList::Reindex()
{
    m_rows.clear();
    for (int row = 0; row < m_records.size(); ++row)
        m_rows.insert(m_records.at(row).id, row);
}

quint64 TransferList::Add(TransferRecord record)
{
    // Any id the caller set is replaced, which keeps ids unique within the list.
    record.id = m_nextId++;
    beginInsertRows(QModelIndex(), 0, 0);
    m_records.prepend(record);
    // The map has to be right before endInsertRows(), as views may call back into the model from
    // there.
    Reindex();
    endInsertRows();
    emit HistoryChanged();
    return record.id;
}

void TransferList::SetHistory(const QList<TransferRecord> &records)
{
    beginResetModel();
    QList<TransferRecord> kept;
    for (const TransferRecord &record : qAsConst(m_records)) {
        // Paused rows are not active: they give way to the loaded ones together with the finished
        // rows.
        if (record.IsActive())
            kept << record;
    }
    for (TransferRecord record : records) {
        // Loaded rows get new ids, so none can clash with a transfer still running.
        record.id = m_nextId++;
        kept << record;
    }
    m_records = kept;
    // The reset makes views read every row again, so pending changes need no signal of their own.
    m_dirty.clear();
    Reindex();
    endResetModel();
}

void TransferList::Change(quint64 id, const std::function<void(TransferRecord &)> &change)
{
    const int row = RowOf(id);
    if (row < 0)
        return;
    TransferRecord &record = m_records[row];
    // Taken before the callback runs, since comparing the two is how a change of state is noticed.
    const TransferState before = record.state;
    change(record);
    if (record.state != before) {
        // The speed belongs to the state that ended; the next progress report starts a new
        // measurement.
        m_started.remove(id);
        record.speed = 0;
        if (record.IsFinished())
            record.finishedAt = QDateTime::currentDateTimeUtc();
        emit HistoryChanged();
    }
    Changed(id);
    // A new state changes what the window allows: told at once, not with the next figures.
    if (record.state != before)
        Publish();
}

void TransferList::SetState(quint64 id, TransferState state, const QString &reason)
{
    // Going through Change() brings the speed reset, the finishing time and the signals along.
    Change(id, [state, reason](TransferRecord &record) {
        record.state = state;
        record.reason = reason;
    });
}

void TransferList::SetProgress(quint64 id, qint64 received, qint64 total)
{
    const int row = RowOf(id);
    if (row < 0)
        return;
    TransferRecord &record = m_records[row];
    const qint64 now = m_clock.elapsed();
    auto started = m_started.find(id);
    // A count below the starting one means the transfer began again, for example from 0 after 1000
    // bytes; measuring on from the old start would give a negative speed.
    if (started == m_started.end() || received < started->received)
        started = m_started.insert(id, {now, received});
    // Over the attempt so far: steadier than between two reports.
    const qint64 elapsed = now - started->atMs;
    // Under 250 ms the figure would jump about, so the former speed stays. After that, 500000
    // bytes in 2000 ms give 250000 bytes a second. Bytes present at the first report are not
    // counted.
    record.speed = elapsed >= 250 ? double(received - started->received) * 1000.0 / double(elapsed) : record.speed;
    record.received = received;
    record.total = total;
    Changed(id);
}

void TransferList::Remove(quint64 id)
{
    const int row = RowOf(id);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_records.removeAt(row);
    m_started.remove(id);
    m_dirty.remove(id);
    Reindex();
    endRemoveRows();
    emit HistoryChanged();
}

void TransferList::ClearFinished()
{
    bool any = false;
    // Runs from the end so that a removal does not shift the rows still to be visited. Each row is
    // announced by itself, as finished ones need not lie next to each other.
    for (int row = int(m_records.size()) - 1; row >= 0; --row) {
        if (!m_records.at(row).IsFinished())
            continue;
        any = true;
        beginRemoveRows(QModelIndex(), row, row);
        m_dirty.remove(m_records.at(row).id);
        m_records.removeAt(row);
        endRemoveRows();
    }
    Reindex();
    if (any)
        emit HistoryChanged();
}

void TransferList::Changed(quint64 id)
{
    m_dirty.insert(id);
    // A running timer is not started again: otherwise steady progress reports could put off the
    // update for good.
    if (!m_publish.isActive())
        m_publish.start();
}

void TransferList::Publish()
{
    int first = -1;
    int last = -1;
    for (const quint64 id : qAsConst(m_dirty)) {
        // A dirty id may have no row any more and is then passed over.
        const int row = RowOf(id);
        if (row < 0)
            continue;
        // One range covers all dirty rows: with 2 and 7 changed, rows 2 to 7 are reported, which
        // costs only some extra repainting.
        first = first < 0 ? row : std::min(first, row);
        last = std::max(last, row);
    }
    m_dirty.clear();
    // When Change() has published directly, the timer may still fire later; it then finds no dirty
    // ids and emits nothing.
    if (first >= 0)
        emit dataChanged(index(first, 0), index(last, ColumnCount - 1), {Qt::DisplayRole});
}

} // namespace Hivora
