#include "installedcontentmodel.h"

#include "core/community.h"
#include "core/picturelimits.h"
#include "transfer/constants.h"
#include "transfer/contentregistry.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>

namespace Hivora
{

namespace
{

// Enough to fill a screen in one pass or two without holding up its painting.
const int LoadsPerPass = 8;

// The name column, its sorting and the text filter share this fallback, so an item without a name
// is found under the file name it is shown with.
QString DisplayName(const InstalledItem &item)
{
    return item.name.isEmpty() ? QFileInfo(item.Content()).fileName() : item.name;
}

} // namespace

InstalledContentModel::InstalledContentModel(QObject *parent)
    : QAbstractTableModel(parent), m_devicePixelRatio(qApp ? qApp->devicePixelRatio() : 1.0)
{
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(0);
    connect(&m_loadTimer, &QTimer::timeout, this, &InstalledContentModel::LoadQueued);
}

void InstalledContentModel::SetItems(const QList<InstalledItem> &items)
{
    beginResetModel();
    m_items = items;
    // Addresses kept relative to the community read as where it is now.
    const QUrl home(Community::HomeUrl());
    m_sourceTexts.clear();
    m_sourceTexts.reserve(items.size());
    for (const InstalledItem &item : items) {
        QStringList addresses;
        for (const QString &source : item.sources)
            addresses << ContentRegistry::SourceUrl(source, home).toString();
        m_sourceTexts.append(addresses);
    }
    m_failed.clear();
    m_queue.clear();
    endResetModel();
}

int InstalledContentModel::RowOf(const QString &source) const
{
    for (int row = 0; row < m_items.size(); ++row) {
        if (m_items.at(row).sources.contains(source))
            return row;
    }
    return -1;
}

// 1023 stays in bytes, 1536 becomes 1536 / 1024 = 1.5 in the kilobyte unit, and 1048576 starts the
// megabyte unit at 1.0. There is no larger unit.
QString InstalledContentModel::FormatSize(qint64 bytes)
{
    // In the units of the transfer dialogs, so a size reads the same in both.
    const QLocale locale;
    if (bytes < 1024)
        return locale.toString(bytes) + QLatin1Char(' ') + QLatin1String(Constants::UnitBytes);
    if (bytes < qint64{1024} * 1024)
        return locale.toString(double(bytes) / 1024.0, 'f', 1) + QLatin1Char(' ') +
               QLatin1String(Constants::UnitKilobytes);
    return locale.toString(double(bytes) / 1048576.0, 'f', 1) + QLatin1Char(' ') +
           QLatin1String(Constants::UnitMegabytes);
}

QString InstalledContentModel::KindText(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Stamp:
        return tr("Stamp");
    case ContentKind::Stencil:
        return tr("Stencil");
    case ContentKind::Mesh:
        return tr("Mesh");
    case ContentKind::Unknown:
        break;
    }
    return tr("Unknown");
}

QString InstalledContentModel::InstalledText(const InstalledItem &item)
{
    return QLocale().toString(item.installedAt.toLocalTime(), QLocale::ShortFormat);
}

int InstalledContentModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_items.size();
}

int InstalledContentModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant InstalledContentModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return QVariant();
    const InstalledItem &item = m_items.at(index.row());
    const int column = index.column();

    if (role == Qt::DecorationRole)
        return column == ThumbnailColumn ? Thumbnail(item.files.value(1)) : QVariant();
    if (role == Qt::ToolTipRole) {
        if (column == NameColumn)
            return item.Content();
        if (column == SourceColumn)
            return m_sourceTexts.at(index.row()).join(QLatin1Char('\n'));
        return QVariant();
    }
    if (role == Qt::TextAlignmentRole && column == SizeColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);

    if (role == SortRole) {
        switch (column) {
        case InstalledColumn:
            return item.installedAt;
        case SizeColumn:
            return item.size;
        case UpdateColumn:
            return item.updateAvailable;
        case KindColumn:
            return KindText(item.kind);
        case SourceColumn:
            return SourceText(index.row());
        default:
            return DisplayName(item);
        }
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (column) {
    case NameColumn:
        return DisplayName(item);
    case KindColumn:
        return KindText(item.kind);
    case InstalledColumn:
        return InstalledText(item);
    case SizeColumn:
        return FormatSize(item.size);
    case SourceColumn:
        return SourceText(index.row());
    case UpdateColumn:
        return item.updateAvailable ? tr("Available") : QString();
    default:
        return QVariant();
    }
}

QVariant InstalledContentModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case ThumbnailColumn:
        return QString();
    case NameColumn:
        return tr("Name");
    case KindColumn:
        return tr("Kind");
    case InstalledColumn:
        return tr("Installed");
    case SizeColumn:
        return tr("Size");
    case SourceColumn:
        return tr("Source");
    case UpdateColumn:
        return tr("Update");
    default:
        return QVariant();
    }
}

void InstalledContentModel::SetDevicePixelRatio(qreal ratio)
{
    if (ratio <= 0 || qFuzzyCompare(ratio, m_devicePixelRatio))
        return;
    m_devicePixelRatio = ratio;
    // Drawn for the other screen again, as the rows are painted.
    m_thumbnails.clear();
    m_queue.clear();
    if (!m_items.isEmpty())
        emit dataChanged(index(0, ThumbnailColumn), index(m_items.size() - 1, ThumbnailColumn), {Qt::DecorationRole});
}

// Never enlarged: a small picture keeps its own size.
QSize InstalledContentModel::ThumbnailShown(const QSize &original) const
{
    if (original.width() > m_thumbnailSize.width() || original.height() > m_thumbnailSize.height())
        return original.scaled(m_thumbnailSize, Qt::KeepAspectRatio);
    return original;
}

QSize InstalledContentModel::ThumbnailPixels(const QSize &original) const
{
    const QSize pixels = (QSizeF(ThumbnailShown(original)) * m_devicePixelRatio).toSize();
    if (pixels.width() >= original.width() || pixels.height() >= original.height())
        return original;
    return pixels.expandedTo(QSize(1, 1));
}

QVariant InstalledContentModel::Thumbnail(const QString &path) const
{
    if (path.isEmpty() || m_failed.contains(path))
        return QVariant();
    if (const QPixmap *pixmap = m_thumbnails.object(path))
        return *pixmap;
    // Several rows or repaints may ask for a path before it is read; it is queued once.
    if (!m_queue.contains(path)) {
        m_queue.append(path);
        m_loadTimer.start();
    }
    return QVariant();
}

void InstalledContentModel::LoadQueued()
{
    QSet<QString> loaded;
    for (int i = 0; i < LoadsPerPass && !m_queue.isEmpty(); ++i) {
        const QString path = m_queue.takeFirst();
        if (m_thumbnails.contains(path))
            continue;
        QImageReader reader(path);
        const QSize size = reader.size();
        ++m_loads;
        // Checked before anything is decoded: a few hundred bytes may declare a gigapixel.
        if (!PictureAllowed(reader)) {
            m_failed.insert(path);
            continue;
        }
        // Read scaled where the format can (the image is never held at full size), else scaled after.
        if (size.isValid()) {
            const QSize pixels = ThumbnailPixels(size);
            if (pixels != size)
                reader.setScaledSize(pixels);
        }
        QImage image;
        {
            const PictureDecodeScope decodeScope;
            image = reader.read();
        }
        if (image.isNull()) {
            m_failed.insert(path);
            continue;
        }
        const QSize original = size.isValid() ? size : image.size();
        const QSize pixels = ThumbnailPixels(original);
        if (image.width() > pixels.width() || image.height() > pixels.height())
            image = image.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        auto *pixmap = new QPixmap(QPixmap::fromImage(image));
        // Shown at the size it has at scale 1, with as many of the screen's pixels as it has.
        const QSize shown = ThumbnailShown(original);
        if (shown.width() > 0)
            pixmap->setDevicePixelRatio(qreal(pixmap->width()) / shown.width());
        m_thumbnails.insert(path, pixmap);
        loaded.insert(path);
    }
    if (!m_queue.isEmpty())
        m_loadTimer.start();

    for (int row = 0; row < m_items.size() && !loaded.isEmpty(); ++row) {
        if (loaded.contains(m_items.at(row).files.value(1))) {
            const QModelIndex cell = index(row, ThumbnailColumn);
            emit dataChanged(cell, cell, {Qt::DecorationRole});
        }
    }
}

InstalledContentFilter::InstalledContentFilter(QObject *parent) : QSortFilterProxyModel(parent)
{
    // Letter case and locale matter to the text columns; dates and sizes compare as values.
    setSortRole(InstalledContentModel::SortRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    setSortLocaleAware(true);
}

void InstalledContentFilter::SetKind(ContentKind kind)
{
    if (m_kind == kind)
        return;
    m_kind = kind;
    invalidateFilter();
}

void InstalledContentFilter::ShowAllKinds()
{
    if (!m_kind)
        return;
    m_kind.reset();
    invalidateFilter();
}

void InstalledContentFilter::SetText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == m_text)
        return;
    m_text = trimmed;
    invalidateFilter();
}

bool InstalledContentFilter::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    const auto *model = qobject_cast<const InstalledContentModel *>(sourceModel());
    if (!model || sourceRow >= model->rowCount())
        return false;
    const InstalledItem &item = model->Item(sourceRow);
    if (m_kind && item.kind != *m_kind)
        return false;
    if (m_text.isEmpty() || DisplayName(item).contains(m_text, Qt::CaseInsensitive))
        return true;
    for (const QString &source : model->SourceTexts(sourceRow)) {
        if (source.contains(m_text, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace Hivora
