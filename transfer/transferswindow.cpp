/*
 * Shows the manager's transfer list in a single-selection table and turns button clicks into
 * manager calls for the selected row. Rows are addressed by id, read from the model at the moment
 * it is needed, because row numbers shift as transfers come and go. UpdateButtons works out from
 * the selected record what can be done with it, and selection changes, data changes, resets and
 * removals all lead there. The manager is held by a guarded pointer, so each use tests it first.
 */
#include "transferswindow.h"

#include "downloadmanager.h"
#include "transferlist.h"

#include "core/status.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace Hivora
{

TransfersWindow::TransfersWindow(DownloadManager *manager, QWidget *parent)
    : QDialog(parent), m_manager(manager), m_table(new QTableView(this))
{
    setWindowTitle(tr("Transfers"));
    m_table->setObjectName(QStringLiteral("transfers"));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setWordWrap(false);
    if (manager) {
        m_table->setModel(manager->Transfers());
        // The figures are read whole: "44.3 KB of 5…" says nothing.
        for (const int column : {TransferList::NameColumn, TransferList::BytesColumn, TransferList::SpeedColumn})
            m_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        // setModel() creates the selection model, so this has to come after it; setting another
        // model later would bring a new selection model without this connection.
        connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &TransfersWindow::UpdateButtons);
        // A row's state changes under the selection: what it allows changes with it.
        connect(manager->Transfers(), &QAbstractItemModel::dataChanged, this, &TransfersWindow::UpdateButtons);
        // A reset clears the selection without emitting selectionChanged, so without this the
        // buttons would go on offering actions for a row that is gone.
        connect(manager->Transfers(), &QAbstractItemModel::modelReset, this, &TransfersWindow::UpdateButtons);
        connect(manager->Transfers(), &QAbstractItemModel::rowsRemoved, this, &TransfersWindow::UpdateButtons);
    }

    auto button = [this](const QString &text, const char *name) {
        auto *push = new QPushButton(text, this);
        push->setObjectName(QLatin1String(name));
        // Push buttons in a dialog are auto-default, so Enter pressed in the table could otherwise
        // click one of them.
        push->setAutoDefault(false);
        return push;
    };
    m_cancelButton = button(tr("Cancel"), "cancel");
    m_pauseButton = button(tr("Pause"), "pause");
    m_resumeButton = button(tr("Resume"), "resume");
    m_retryButton = button(tr("Retry"), "retry");
    m_folderButton = button(tr("Show in Folder"), "showInFolder");
    m_pageButton = button(tr("Open Page"), "openPage");
    m_clearButton = button(tr("Clear Finished"), "clearFinished");

    // Builds a click handler around a manager method that takes a transfer id. The id is looked up
    // on each click; with no selection or no manager the call is skipped, but the buttons are
    // refreshed either way.
    auto act = [this](void (DownloadManager::*action)(quint64)) {
        return [this, action]() {
            if (const quint64 id = SelectedTransfer(); id && m_manager)
                (m_manager.data()->*action)(id);
            UpdateButtons();
        };
    };
    connect(m_cancelButton, &QPushButton::clicked, this, act(&DownloadManager::CancelTransfer));
    connect(m_pauseButton, &QPushButton::clicked, this, act(&DownloadManager::PauseTransfer));
    connect(m_resumeButton, &QPushButton::clicked, this, act(&DownloadManager::ResumeTransfer));
    connect(m_retryButton, &QPushButton::clicked, this, act(&DownloadManager::RetryTransfer));
    connect(m_folderButton, &QPushButton::clicked, this, &TransfersWindow::ShowInFolder);
    connect(m_pageButton, &QPushButton::clicked, this, [this]() {
        if (const TransferRecord *record = Selected())
            emit OpenPageRequested(record->url);
    });
    connect(m_clearButton, &QPushButton::clicked, this, [this]() {
        if (m_manager)
            m_manager->ClearFinished();
    });

    auto *buttons = new QHBoxLayout;
    for (QPushButton *push :
         {m_cancelButton, m_pauseButton, m_resumeButton, m_retryButton, m_folderButton, m_pageButton})
        buttons->addWidget(push);
    buttons->addStretch();
    buttons->addWidget(m_clearButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(buttons);
    resize(860, 360);
    // Has to come last: UpdateButtons uses all seven button pointers, which hold no value until
    // the code above sets them.
    UpdateButtons();
}

// Looked up afresh on each call rather than kept, since adding or removing a row could leave a
// stored pointer dangling.
const TransferRecord *TransfersWindow::Selected() const
{
    const quint64 id = SelectedTransfer();
    return id && m_manager ? m_manager->Transfers()->Find(id) : nullptr;
}

// 0 can stand for no selection because the list's id counter starts at 1. A window built without a
// manager has no model and so no selection model, hence the second test.
quint64 TransfersWindow::SelectedTransfer() const
{
    if (!m_manager || !m_table->selectionModel())
        return 0;
    const QModelIndexList rows = m_table->selectionModel()->selectedRows();
    return rows.isEmpty() ? 0 : rows.first().data(TransferList::IdRole).toULongLong();
}

// A negative row, for an id the list does not know, leaves the current selection alone.
void TransfersWindow::Select(quint64 id)
{
    if (!m_manager)
        return;
    const int row = m_manager->Transfers()->RowOf(id);
    if (row >= 0)
        m_table->selectRow(row);
}

// For a paused row, Cancel and Resume are enabled while Pause and Retry are not. Pause also needs
// the row to be the manager's current transfer, so a row in the Downloading state that is not
// current cannot be paused.
void TransfersWindow::UpdateButtons()
{
    const TransferRecord *record = Selected();
    // Done is a filler for no selection: it matches none of the states tested below.
    const TransferState state = record ? record->state : TransferState::Done;
    const bool running = record && m_manager && m_manager->CurrentTransfer() == record->id;
    m_cancelButton->setEnabled(record && (record->IsActive() || state == TransferState::Paused));
    m_pauseButton->setEnabled(running && (state == TransferState::Downloading || state == TransferState::Resuming));
    m_resumeButton->setEnabled(record && state == TransferState::Paused);
    m_retryButton->setEnabled(record && (state == TransferState::Failed || state == TransferState::Canceled));
    m_folderButton->setEnabled(record && !record->file.isEmpty());
    m_pageButton->setEnabled(record && record->url.isValid());
    m_clearButton->setEnabled(bool(m_manager));
}

void TransfersWindow::ShowInFolder()
{
    const TransferRecord *record = Selected();
    if (!record || record->file.isEmpty())
        return;
    // For /data/in/a.zip this is /data/in. Only the folder has to exist, so this still works after
    // the file itself was moved or deleted.
    const QString folder = QFileInfo(record->file).absolutePath();
    if (!QFileInfo(folder).isDir() || !QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        ReportStatus(StatusType::Error,
                     tr("Show in Folder failed: no file manager could open %1").arg(QDir::toNativeSeparators(folder)));
}

} // namespace Hivora
