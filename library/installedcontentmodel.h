#pragma once

#include "transfer/contentregistry.h"

#include <QAbstractTableModel>
#include <QCache>
#include <QList>
#include <QPixmap>
#include <QSet>
#include <QSize>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <optional>

namespace Hivora
{

// The installed items as table rows. Thumbnails are read only when a view asks for one (the
// rows it paints), a few per event-loop pass, scaled down and cached by path, so a long
// registry opens at once. One whose size is over the picture limits is never decoded.
class InstalledContentModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { ThumbnailColumn, NameColumn, KindColumn, InstalledColumn, SizeColumn, SourceColumn, UpdateColumn };
    static const int ColumnCount = UpdateColumn + 1;
    // Raw values to sort by: dates and sizes as such, not as their text.
    static const int SortRole = Qt::UserRole;

    explicit InstalledContentModel(QObject *parent = nullptr);

    // Replaces the rows; cached thumbnails are kept, failed ones are tried again.
    void SetItems(const QList<InstalledItem> &items);
    const QList<InstalledItem> &Items() const { return m_items; }
    const InstalledItem &Item(int row) const { return m_items.at(row); }
    // The row of the item that has this source (as kept), or -1.
    int RowOf(const QString &source) const;
    // The row's sources as addresses (the community's of now), the one shown first.
    const QStringList &SourceTexts(int row) const { return m_sourceTexts.at(row); }
    QString SourceText(int row) const { return m_sourceTexts.at(row).value(0); }

    QSize ThumbnailSize() const { return m_thumbnailSize; }
    // The screen's pixels per thumbnail point: thumbnails are read with that many pixels and
    // carry the ratio, so a screen at scale 2 draws them sharp. A change reads them again.
    void SetDevicePixelRatio(qreal ratio);
    qreal DevicePixelRatio() const { return m_devicePixelRatio; }
    // Images read (or refused by their size) since the model was made: what the laziness
    // is measured by.
    int ThumbnailLoads() const { return m_loads; }
    bool HasThumbnail(const QString &path) const { return m_thumbnails.contains(path); }

    static QString FormatSize(qint64 bytes);
    // "Stamp", "Stencil", "Mesh" or "Unknown", as the Kind column shows it.
    static QString KindText(ContentKind kind);
    // The Installed column's text: local time, the locale's short form.
    static QString InstalledText(const InstalledItem &item);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QVariant Thumbnail(const QString &path) const;
    // The picture's size in the view's points, and in pixels, for an original of this size.
    QSize ThumbnailShown(const QSize &original) const;
    QSize ThumbnailPixels(const QSize &original) const;
    void LoadQueued();

    QList<InstalledItem> m_items;
    QVector<QStringList> m_sourceTexts;
    QSize m_thumbnailSize{48, 48};
    qreal m_devicePixelRatio;
    // Mutable: asking for a thumbnail in data() is what queues it.
    mutable QCache<QString, QPixmap> m_thumbnails{512};
    mutable QSet<QString> m_failed;
    mutable QStringList m_queue;
    mutable QTimer m_loadTimer;
    int m_loads = 0;
};

// The kind and text filters of the window: a kind, or all of them, and a text found in the
// name or the source, in any letter case.
class InstalledContentFilter : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit InstalledContentFilter(QObject *parent = nullptr);

    // Only items of this kind; Unknown content has a kind, and a row of the filter, of its own.
    void SetKind(ContentKind kind);
    void ShowAllKinds();
    void SetText(const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    std::optional<ContentKind> m_kind; // none: every kind
    QString m_text;
};

} // namespace Hivora
