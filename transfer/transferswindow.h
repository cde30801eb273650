#pragma once

#include <QDialog>
#include <QPointer>
#include <QUrl>

class QPushButton;
class QTableView;

namespace Hivora
{

class DownloadManager;
struct TransferRecord;

// The Transfers window: the download manager's rows, with cancel, pause, resume, retry, Show
// in Folder and Open Page for the selected row, and Clear Finished. It uses the manager; the
// manager may go first (at shutdown), and the window then offers nothing.
class TransfersWindow : public QDialog
{
    Q_OBJECT
public:
    explicit TransfersWindow(DownloadManager *manager, QWidget *parent = nullptr);

    // The selected row, 0 when none.
    quint64 SelectedTransfer() const;
    // Selects the row of a transfer.
    void Select(quint64 id);

signals:
    // Open Page: the address a transfer came from, for the community window.
    void OpenPageRequested(const QUrl &url);

private slots:
    void UpdateButtons();

private:
    const TransferRecord *Selected() const;
    void ShowInFolder();

    QPointer<DownloadManager> m_manager;
    QTableView *m_table;
    QPushButton *m_cancelButton;
    QPushButton *m_pauseButton;
    QPushButton *m_resumeButton;
    QPushButton *m_retryButton;
    QPushButton *m_folderButton;
    QPushButton *m_pageButton;
    QPushButton *m_clearButton;
};

} // namespace Hivora
