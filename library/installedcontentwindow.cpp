/*
 * Shows the installed items in a sortable, filterable table and carries out what the user picks
 * for them. Data flows one way: Refresh reads the registry in a worker job, ShowItems puts the
 * copy into the model, and the filter stands between the model and the table. Actions start from
 * SelectedItems, which turns table rows back into model items, and name an item to the registry by
 * its source, never by its row. Jobs open a registry of their own and pass back plain values, so
 * widgets, model and flags are touched only in the result callbacks. Removals and finished update
 * checks end in another Refresh instead of patching rows.
 */
#include "installedcontentwindow.h"

#include "contenttrash.h"
#include "installedcontentmodel.h"
#include "updatechecker.h"

#include "core/community.h"
#include "core/status.h"
#include "transfer/downloadmanager.h"
#include "transfer/fileworker.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace Hivora
{

namespace
{

// The site's download addresses, /downloads/<folder>/<slug>.zip: the slug names the item's page.
const char DownloadPathPattern[] = "^/downloads/(?:stamps|stencils|meshes|slow)/([A-Za-z0-9_-]+)\\.zip$";

// How a removal went: where the files went, and the registry's one write.
struct Removal {
    // Empty when none of the items was in the registry any more; ReportRemoval then says nothing.
    QStringList names; // of the items found and removed
    // Starts at the better outcome; a single item reported as Deleted turns it for the whole
    // batch.
    Disposal disposal = Disposal::Trashed;
    bool saved = true;
    QString error;
};

// An item without a name goes by its content's file name, so content ending in "set/oak.png" is
// called "oak.png". The removal question and the status message both use it, so they agree.
QString ItemName(const InstalledItem &item)
{
    return item.name.isEmpty() ? QFileInfo(item.Content()).fileName() : item.name;
}

// One line of the removal question: a name alone may be shared (one archive from several
// addresses, or several archives of one file name), so each item says what and whence it is.
QString ItemLine(const InstalledItem &item)
{
    // All four values go into one arg() call: a name that itself holds "%2" stays as it is, while
    // chained calls would replace it with the next value.
    return InstalledContentWindow::tr("%1 (%2, installed %3, from %4)")
        .arg(ItemName(item), InstalledContentModel::KindText(item.kind), InstalledContentModel::InstalledText(item),
             ContentRegistry::SourceUrl(item.Source()).toDisplayString());
}

} // namespace

// The order of the steps matters: the filter gets its model before the table gets the filter, the
// columns exist before they are sized, and the signals are connected last, so filling the widgets
// triggers no handler.
InstalledContentWindow::InstalledContentWindow(UpdateChecker *checker, QWidget *parent)
    : QDialog(parent), m_checker(checker), m_worker(new FileWorker)
{
    setWindowTitle(tr("Installed Content"));
    resize(960, 540);

    m_model = new InstalledContentModel(this);
    m_filter = new InstalledContentFilter(this);
    m_filter->setSourceModel(m_model);

    m_kindBox = new QComboBox(this);
    m_kindBox->setObjectName(QStringLiteral("kindFilter"));
    // Carries no data, unlike the entries below: the invalid QVariant is how the handler tells
    // "All" from a kind. Unknown is a real kind and has its number.
    m_kindBox->addItem(tr("All"));
    m_kindBox->addItem(tr("Stamps"), int(ContentKind::Stamp));
    m_kindBox->addItem(tr("Stencils"), int(ContentKind::Stencil));
    m_kindBox->addItem(tr("Meshes"), int(ContentKind::Mesh));
    m_kindBox->addItem(tr("Unknown"), int(ContentKind::Unknown));
    m_textEdit = new QLineEdit(this);
    m_textEdit->setObjectName(QStringLiteral("textFilter"));
    m_textEdit->setPlaceholderText(tr("Filter by name or source"));
    m_textEdit->setClearButtonEnabled(true);
    m_countLabel = new QLabel(this);
    m_countLabel->setObjectName(QStringLiteral("count"));

    auto *filters = new QHBoxLayout;
    auto *kindLabel = new QLabel(tr("&Show:"), this);
    kindLabel->setBuddy(m_kindBox);
    filters->addWidget(kindLabel);
    filters->addWidget(m_kindBox);
    filters->addWidget(m_textEdit, 1);
    filters->addWidget(m_countLabel);

    m_table = new QTableView(this);
    m_table->setModel(m_filter);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Turning sorting on sorts at once by whatever the header indicates, so the wanted order,
    // newest installation first, is set after it.
    m_table->setSortingEnabled(true);
    m_table->sortByColumn(InstalledContentModel::InstalledColumn, Qt::DescendingOrder);
    m_table->setWordWrap(false);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->hide();
    // Fixed sizes: measuring the contents would ask every row for its thumbnail.
    const QSize thumbnail = m_model->ThumbnailSize();
    m_table->setIconSize(thumbnail);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // With 48-point thumbnails a row is 54 points high, and the first column below is 60 wide.
    m_table->verticalHeader()->setDefaultSectionSize(thumbnail.height() + 6);
    QHeaderView *header = m_table->horizontalHeader();
    // This form sets the mode of every column, so the exception for the source column has to
    // follow it. That column takes the width the others leave.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(InstalledContentModel::SourceColumn, QHeaderView::Stretch);
    header->resizeSection(InstalledContentModel::ThumbnailColumn, thumbnail.width() + 12);
    header->resizeSection(InstalledContentModel::NameColumn, 200);
    header->resizeSection(InstalledContentModel::KindColumn, 80);
    header->resizeSection(InstalledContentModel::InstalledColumn, 170);
    header->resizeSection(InstalledContentModel::SizeColumn, 90);
    header->resizeSection(InstalledContentModel::UpdateColumn, 90);
    // The host and the item's name, at both ends of a long address, are what tell sources apart.
    m_table->setTextElideMode(Qt::ElideMiddle);

    m_removeButton = new QPushButton(tr("&Remove"), this);
    m_removeButton->setObjectName(QStringLiteral("remove"));
    m_folderButton = new QPushButton(tr("Show in &Folder"), this);
    m_folderButton->setObjectName(QStringLiteral("showInFolder"));
    m_pageButton = new QPushButton(tr("Open &Page"), this);
    m_pageButton->setObjectName(QStringLiteral("openPage"));
    m_updateButton = new QPushButton(tr("&Update"), this);
    m_updateButton->setObjectName(QStringLiteral("update"));
    m_updateAllButton = new QPushButton(tr("Update &All"), this);
    m_updateAllButton->setObjectName(QStringLiteral("updateAll"));
    m_checkButton = new QPushButton(tr("&Check for Updates"), this);
    m_checkButton->setObjectName(QStringLiteral("checkForUpdates"));
    // Enter in the filter must not "click" a button of the dialog.
    for (QPushButton *button :
         {m_removeButton, m_folderButton, m_pageButton, m_updateButton, m_updateAllButton, m_checkButton})
        button->setAutoDefault(false);
    auto *close = new QDialogButtonBox(QDialogButtonBox::Close, this);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_removeButton);
    buttons->addWidget(m_folderButton);
    buttons->addWidget(m_pageButton);
    buttons->addWidget(m_updateButton);
    buttons->addWidget(m_updateAllButton);
    buttons->addStretch(1);
    buttons->addWidget(m_checkButton);
    buttons->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    // Filtering can take selected rows out of the table, so the buttons are worked out again along
    // with the count.
    connect(m_kindBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] {
        const QVariant kind = m_kindBox->currentData();
        if (kind.isValid())
            m_filter->SetKind(ContentKind(kind.toInt()));
        else
            m_filter->ShowAllKinds();
        UpdateButtons();
        UpdateCount();
    });
    connect(m_textEdit, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_filter->SetText(text);
        UpdateButtons();
        UpdateCount();
    });
    // The table gets its selection model from setModel, so this can only be connected after that
    // call; setting another model later would leave the connection on the old one.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &InstalledContentWindow::UpdateButtons);
    connect(m_removeButton, &QPushButton::clicked, this, &InstalledContentWindow::Remove);
    connect(m_folderButton, &QPushButton::clicked, this, &InstalledContentWindow::ShowInFolder);
    connect(m_pageButton, &QPushButton::clicked, this, &InstalledContentWindow::OpenPage);
    connect(m_updateButton, &QPushButton::clicked, this, &InstalledContentWindow::Update);
    connect(m_updateAllButton, &QPushButton::clicked, this, &InstalledContentWindow::UpdateAll);
    connect(m_checkButton, &QPushButton::clicked, this, &InstalledContentWindow::CheckForUpdates);
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_table, &QTableView::doubleClicked, this, &InstalledContentWindow::ShowInFolder);
    auto *removeKey = new QShortcut(QKeySequence::Delete, m_table);
    // Works only while the table itself has the focus; with a wider context, Delete pressed in the
    // text filter could start a removal instead of erasing a character.
    removeKey->setContext(Qt::WidgetShortcut);
    connect(removeKey, &QShortcut::activated, this, &InstalledContentWindow::Remove);
    if (m_checker)
        connect(m_checker, &UpdateChecker::Finished, this, &InstalledContentWindow::Refresh);

    UpdateButtons();
    UpdateCount();
}

// The worker goes first, waiting for the job it is on: what is queued behind is dropped.
InstalledContentWindow::~InstalledContentWindow()
{
    // Done in the body, while the members and child widgets that the callbacks use all still
    // exist; the children are deleted only later, by the QWidget destructor.
    m_worker.reset();
}

// Builds the page address from the slug and the item's kind. A community source with the path
// /downloads/slow/oak-leaf.zip gives the home address, the kind's section, then "/oak-leaf". The
// section can't come from the folder, since "slow" names no kind.
QUrl InstalledContentWindow::PageUrl(const InstalledItem &item)
{
    static const QRegularExpression downloadPath{QLatin1String(DownloadPathPattern)};
    const QUrl source = ContentRegistry::SourceUrl(item.Source());
    const QRegularExpressionMatch match = downloadPath.match(source.path());
    const QString section = Community::SectionPath(item.kind);
    // All three must hold: the community's own host, a path of the download form, and a kind that
    // has a section. The slug is captured only on a match, so this test comes before its use.
    if (source.host().compare(Community::Host(), Qt::CaseInsensitive) != 0 || !match.hasMatch() || section.isEmpty())
        return QUrl(Community::HomeUrl());
    return QUrl(Community::HomeUrl() + section + QLatin1Char('/') + match.captured(1));
}

// The path is looked up here and copied into the job, which builds its own registry and shares
// nothing with the window.
void InstalledContentWindow::Refresh()
{
    const QString path = ContentRegistry::DefaultPath();
    // A count and not a flag, since readings can overlap: when a second Refresh starts before the
    // first has been shown, the window stays busy until both are.
    ++m_loads;
    m_worker->Run<QList<InstalledItem>>(
        this,
        [path]() {
            ContentRegistry registry(path);
            registry.Load();
            return registry.Items();
        },
        [this](const QList<InstalledItem> &items) {
            --m_loads;
            ShowItems(items);
        });
}

// Carries selection and current row over the change of rows by source. Row numbers would not do,
// since the new list may have items added, gone or moved by the sorting.
void InstalledContentWindow::ShowItems(const QList<InstalledItem> &items)
{
    // The selection as it is now, not as it was when the reading began.
    QSet<QString> selected;
    for (const InstalledItem &item : SelectedItems())
        selected.insert(item.Source());
    QString current;
    if (const QModelIndex index = m_filter->mapToSource(m_table->currentIndex()); index.isValid())
        current = m_model->Item(index.row()).Source();

    m_model->SetItems(items);

    QItemSelection selection;
    for (const QString &source : qAsConst(selected)) {
        // An item no longer installed has row -1, which gives an invalid index here, and so does
        // one that the filter hides; both simply drop out of the selection.
        const QModelIndex index = m_filter->mapFromSource(m_model->index(m_model->RowOf(source), 0));
        if (index.isValid())
            selection.select(index, index.siblingAtColumn(InstalledContentModel::ColumnCount - 1));
    }
    QItemSelectionModel *selectionModel = m_table->selectionModel();
    // The current row is put back without selecting it (NoUpdate), since it may be outside the
    // selection. The selection is then set in one step, which also clears it when nothing is left
    // to select.
    const QModelIndex currentIndex = m_filter->mapFromSource(m_model->index(m_model->RowOf(current), 0));
    if (currentIndex.isValid())
        selectionModel->setCurrentIndex(currentIndex, QItemSelectionModel::NoUpdate);
    selectionModel->select(selection, QItemSelectionModel::ClearAndSelect);
    // Called even if the selection is the same: an item's update mark may have changed, and a
    // model reset clears a selection without emitting selectionChanged.
    UpdateButtons();
    UpdateCount();
    emit UpdatesCounted(UpdatesWaiting());
    emit Refreshed();
}

void InstalledContentWindow::showEvent(QShowEvent *event)
{
    // Read at every showing, since the registry may have changed while the window was hidden;
    // closing the dialog by its button only hides it.
    Refresh();
    QDialog::showEvent(event);
    // Moved to a screen of another scale, the thumbnails are drawn for it.
    if (QWindow *window = windowHandle(); window && !m_followsScreen) {
        // The native window exists by now but need not in the constructor. The flag keeps later
        // showings from connecting again, which would run the handler once more for each.
        m_followsScreen = true;
        connect(window, &QWindow::screenChanged, this, [this] { m_model->SetDevicePixelRatio(devicePixelRatioF()); });
    }
    m_model->SetDevicePixelRatio(devicePixelRatioF());
}

// Returns copies, which stay good when the rows are replaced, as can happen while the removal
// question is open. selectedRows() counts only rows selected in all columns, which is why
// ShowItems selects from the first column to the last.
QList<InstalledItem> InstalledContentWindow::SelectedItems() const
{
    QList<InstalledItem> items;
    // In the order shown, not the order of selecting: the question names the first few.
    QModelIndexList rows = m_table->selectionModel()->selectedRows();
    // Sorted before mapping, while the row numbers are still those of the table; after mapping
    // they would give the model's order.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const QModelIndex &index : qAsConst(rows)) {
        // Sorting and filtering make the table's rows differ from the model's: the top row may be
        // the model's row 7.
        const QModelIndex source = m_filter->mapToSource(index);
        if (source.isValid())
            items.append(m_model->Item(source.row()));
    }
    return items;
}

// Must run after any change to the selection, the rows, m_removing or the checker's state, since
// nothing else enables or disables these buttons.
void InstalledContentWindow::UpdateButtons()
{
    const QList<InstalledItem> items = SelectedItems();
    bool updates = false;
    for (const InstalledItem &item : items)
        updates = updates || item.updateAvailable;
    m_removeButton->setEnabled(!items.isEmpty() && !m_removing);
    m_folderButton->setEnabled(!items.isEmpty());
    m_pageButton->setEnabled(items.size() == 1);
    // One outdated item in the selection is enough; UpdateItems passes over the others.
    m_updateButton->setEnabled(updates);
    // Goes by all the model's rows, so it can be enabled while the filter hides every outdated
    // item.
    m_updateAllButton->setEnabled(UpdatesWaiting() > 0);
    m_checkButton->setEnabled(m_checker && !m_checker->IsRunning() && m_model->rowCount() > 0);
}

// With 12 items, 3 of them shown, the label reads "3 of 12 items"; with all 12 shown it reads "12
// items", even if a filter is set.
void InstalledContentWindow::UpdateCount()
{
    const int total = m_model->rowCount();
    const int shown = m_filter->rowCount();
    // No translator supplies plural forms: the two English ones are spelled out.
    if (shown != total)
        m_countLabel->setText(tr("%1 of %2 items").arg(shown).arg(total));
    else
        m_countLabel->setText(total == 1 ? tr("1 item") : tr("%1 items").arg(total));
}

// Runs in three steps after the question: a job looks the items up, the callback takes them out of
// the host, and a second job disposes of the files and saves the registry. The host step lies
// between the jobs because it belongs to the window's thread.
void InstalledContentWindow::Remove()
{
    const QList<InstalledItem> items = SelectedItems();
    // The Delete key gets here with nothing selected too, when the button would be disabled.
    if (items.isEmpty())
        return;
    QStringList names;
    for (int i = 0; i < items.size() && i < NamesListed; ++i)
        names << ItemLine(items.at(i));
    // With 7 items selected, five are listed and the last line reads "and 2 more".
    if (items.size() > NamesListed)
        names << tr("and %1 more").arg(items.size() - NamesListed);

    // The window may be closed and deleted while the question waits; the box goes with it.
    QPointer<InstalledContentWindow> self(this);
    QPointer<QMessageBox> box = new QMessageBox(
        QMessageBox::Question, tr("Remove Installed Content"),
        items.size() == 1
            ? tr("Remove this item from Kelvara? Its files go to the trash, or are deleted where there is none.")
            : tr("Remove these %1 items from Kelvara? Their files go to the trash, or are deleted where there is "
                 "none.")
                  .arg(items.size()),
        QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setInformativeText(names.join(QLatin1Char('\n')));
    const int answer = box->exec();
    if (!self)
        return;
    // If the box is already gone the pointer is null, and deleting null does nothing.
    delete box.data();
    if (answer != QMessageBox::Yes)
        return;

    QStringList sources;
    for (const InstalledItem &item : items)
        sources << item.Source();
    // Set before the job is queued, so the window counts as busy from here until the last
    // callback; the button is disabled by the call below.
    m_removing = true;
    UpdateButtons();
    const QString path = ContentRegistry::DefaultPath();
    // Read afresh: a download may have changed the registry while the question was open.
    m_worker->Run<QList<InstalledItem>>(
        this,
        [path, sources]() {
            ContentRegistry registry(path);
            registry.Load();
            QList<InstalledItem> found;
            for (const QString &source : sources) {
                if (const InstalledItem *installed = registry.Find(source))
                    found << *installed;
            }
            return found;
        },
        [this, path](const QList<InstalledItem> &found) {
            // Out of the host before the files go: Windows keeps a file the host has open.
            for (const InstalledItem &item : found)
                ContentRegistry::RemoveFromHost(item);
            m_worker->Run<Removal>(
                this,
                [path, found]() {
                    // Loaded once more, since the registry may have changed since the first job.
                    // An item that has gone meanwhile is skipped, and the files disposed of are
                    // those of the entry as it is now.
                    ContentRegistry registry(path);
                    registry.Load();
                    Removal removal;
                    for (const InstalledItem &item : found) {
                        if (const InstalledItem *installed = registry.Find(item.Source())) {
                            if (DisposeOfFiles(registry.Folder(), *installed) == Disposal::Deleted)
                                removal.disposal = Disposal::Deleted;
                            // Taken before the entry is removed, while the pointer that Find
                            // returned still has an entry behind it.
                            removal.names << ItemName(*installed);
                            registry.Remove(item.Source());
                        }
                    }
                    // One write for the whole selection.
                    removal.saved = registry.Save();
                    removal.error = registry.ErrorString();
                    return removal;
                },
                [this](const Removal &removal) {
                    // Cleared before Refresh, whose ShowItems calls UpdateButtons: that is where
                    // the Remove button comes back.
                    m_removing = false;
                    ReportRemoval(removal.names, removal.disposal);
                    if (!removal.saved)
                        ReportStatus(StatusType::Error,
                                     tr("The list of installed content could not be saved: %1").arg(removal.error));
                    Refresh();
                });
        });
}

// Takes the outcome for the batch as a whole: with two items trashed and one deleted it says
// "Removed 3 items.", so the trash is not named as holding all of them.
void InstalledContentWindow::ReportRemoval(const QStringList &names, Disposal disposal)
{
    if (names.isEmpty())
        return;
    const QString what = names.size() == 1 ? names.first() : tr("%1 items").arg(names.size());
    // Said apart, since only the trash can give the files back.
    ReportStatus(StatusType::Notice,
                 disposal == Disposal::Trashed ? tr("Moved %1 to the trash.").arg(what) : tr("Removed %1.").arg(what));
}

// Opens each folder once, however many selected items lie in it, in the order of the table. A
// folder that fails is reported and the rest are still tried.
void InstalledContentWindow::ShowInFolder()
{
    QStringList folders;
    for (const InstalledItem &item : SelectedItems()) {
        const QString folder = QFileInfo(item.Content()).absolutePath();
        if (!folders.contains(folder))
            folders << folder;
    }
    for (const QString &folder : qAsConst(folders)) {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            ReportStatus(
                StatusType::Error,
                tr("Show in Folder failed: no file manager could open %1").arg(QDir::toNativeSeparators(folder)));
    }
}

void InstalledContentWindow::OpenPage()
{
    const QList<InstalledItem> items = SelectedItems();
    // A page belongs to one item, so any other number selected does nothing.
    if (items.size() == 1)
        emit OpenPageRequested(PageUrl(items.first()));
}

// Counts in the model and not in the filter, so the number doesn't change with what the user
// filters.
int InstalledContentWindow::UpdatesWaiting() const
{
    const QList<InstalledItem> &items = m_model->Items();
    return int(
        std::count_if(items.cbegin(), items.cend(), [](const InstalledItem &item) { return item.updateAvailable; }));
}

void InstalledContentWindow::Update()
{
    UpdateItems(SelectedItems());
}

// Every item the last check found outdated, filtered out of view or not.
void InstalledContentWindow::UpdateAll()
{
    UpdateItems(m_model->Items());
}

void InstalledContentWindow::UpdateItems(const QList<InstalledItem> &items)
{
    // UpdateAll hands over the whole list, so the test for an update has to be here and not with
    // the callers.
    for (const InstalledItem &item : items) {
        if (item.updateAvailable)
            DownloadManager::Instance()->Download(ContentRegistry::SourceUrl(item.Source()));
    }
}

void InstalledContentWindow::CheckForUpdates()
{
    // Tested again although the button is disabled during a check: a scheduled check may have
    // started since the buttons were last worked out.
    if (!m_checker || m_checker->IsRunning())
        return;
    m_checker->Check(UpdateChecker::CheckRequest::User);
    // Check marks itself as running before it returns, so this disables the button at once. The
    // Finished signal leads through Refresh to ShowItems, which enables it again.
    UpdateButtons();
}

} // namespace Hivora
