#pragma once

#include "transferhistory.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>

#include <QTimer>
#include <functional>

namespace Hivora
{

// The rows of the Transfers window: every transfer of this run, newest first, then the
// history's. The download manager changes them; views repaint at most UpdateInterval ms
// apart, however often progress comes, so the GUI thread stays cheap.
class TransferList : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { NameColumn, KindColumn, StateColumn, BytesColumn, SpeedColumn, TimeLeftColumn, ReasonColumn };
    static constexpr int ColumnCount = ReasonColumn + 1;
    static constexpr int UpdateInterval = 100;
    // The record behind a row, for the window's actions.
    static constexpr int IdRole = Qt::UserRole + 1;

    explicit TransferList(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const QList<TransferRecord> &Records() const { return m_records; }
    const TransferRecord *Find(quint64 id) const;
    int RowOf(quint64 id) const;

    // A new row on top; its id is given here.
    quint64 Add(TransferRecord record);
    // The history read at start, below this run's rows, in place of what was read before.
    void SetHistory(const QList<TransferRecord> &records);
    // Changes a row; the views hear of it within UpdateInterval.
    void Change(quint64 id, const std::function<void(TransferRecord &)> &change);
    void SetState(quint64 id, TransferState state, const QString &reason = QString());
    // Figures from a transfer's Progress signal; speed and time left follow from them.
    void SetProgress(quint64 id, qint64 received, qint64 total);
    void Remove(quint64 id);
    // Takes out the done, failed and canceled rows.
    void ClearFinished();

    static QString StateText(TransferState state);
    // "12 s", "3 min", "2 h 5 min"; empty when unknown.
    static QString TimeLeftText(qint64 seconds);

signals:
    // A row was added, removed or changed state: the history is worth writing.
    void HistoryChanged();

private:
    struct Sample {
        qint64 atMs = 0;
        qint64 received = 0;
    };
    void Changed(quint64 id);
    void Publish();
    void Reindex();
    qint64 SecondsLeft(const TransferRecord &record) const;

    QList<TransferRecord> m_records;
    QHash<quint64, int> m_rows;
    QHash<quint64, Sample> m_started; // the first figures of the running attempt
    QSet<quint64> m_dirty;
    QTimer m_publish;
    QElapsedTimer m_clock;
    quint64 m_nextId = 1;
};

} // namespace Hivora
