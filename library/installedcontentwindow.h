#pragma once

#include "transfer/contentregistry.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTableView;

namespace Hivora
{

class FileWorker;
class InstalledContentFilter;
class InstalledContentModel;
class UpdateChecker;
enum class Disposal;

// What the plug-in installed, from the registry: filter, sort, remove, show on disk, open
// on the site, update. Not modal; only the removal asks first. The registry is read and
// written, and removed files deleted, on a worker: the rows come when the reading is done.
class InstalledContentWindow : public QDialog
{
    Q_OBJECT
    // Reading or writing on its worker: what it shows may not be what the registry holds yet.
    // A scripted host waits for it, as a user waits for the rows.
    Q_PROPERTY(bool busy READ IsBusy)
public:
    // The checker may be null: then there is no checking from here.
    explicit InstalledContentWindow(UpdateChecker *checker, QWidget *parent = nullptr);
    ~InstalledContentWindow() override;

    // The item's page on the community site when its source is one of the site's download
    // addresses, else the community's home page.
    static QUrl PageUrl(const InstalledItem &item);
    bool IsBusy() const { return m_loads > 0 || m_removing; }
    // How many of the rows shown have an update waiting, as the last check found.
    int UpdatesWaiting() const;

    // How many names the removal question lists before "and N more".
    static const int NamesListed = 5;

public slots:
    // Reads the registry again, keeping the selection where the items are still there.
    // Refreshed follows once the rows show what was read.
    void Refresh();

signals:
    // Open page: the plug-in shows the address in the community window.
    void OpenPageRequested(const QUrl &url);
    void Refreshed();
    // The rows were read again, `updates` of them with an update waiting (just before Refreshed).
    void UpdatesCounted(int updates);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QList<InstalledItem> SelectedItems() const;
    void UpdateButtons();
    void UpdateCount();
    void Remove();
    void ReportRemoval(const QStringList &names, Disposal disposal);
    void ShowItems(const QList<InstalledItem> &items);
    void ShowInFolder();
    void OpenPage();
    void Update();
    void UpdateAll();
    void UpdateItems(const QList<InstalledItem> &items);
    void CheckForUpdates();

    QPointer<UpdateChecker> m_checker;
    InstalledContentModel *m_model = nullptr;
    InstalledContentFilter *m_filter = nullptr;
    QTableView *m_table = nullptr;
    QComboBox *m_kindBox = nullptr;
    QLineEdit *m_textEdit = nullptr;
    QLabel *m_countLabel = nullptr;
    QPushButton *m_removeButton = nullptr;
    QPushButton *m_folderButton = nullptr;
    QPushButton *m_pageButton = nullptr;
    QPushButton *m_updateButton = nullptr;
    QPushButton *m_updateAllButton = nullptr;
    QPushButton *m_checkButton = nullptr;
    QPointer<QMessageBox> m_confirmation;
    bool m_removing = false;
    bool m_followsScreen = false;
    int m_loads = 0; // registry reads on the worker, not yet shown
    // Declared last, so destroyed first: no job outlives the window's state.
    std::unique_ptr<FileWorker> m_worker;
};

} // namespace Hivora
