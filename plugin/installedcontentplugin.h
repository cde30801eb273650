#pragma once

#include <kelvara/plugin.h>

#include <QPointer>

#include <memory>

namespace Hivora
{

class FileWorker;
class InstalledContentWindow;
class UpdateChecker;

// The second window the plug-in offers the host: what it installed from the community,
// with removal and updates. It lives and goes with the community plug-in object. Its Window
// menu entry carries the number of updates waiting, "Installed Content (2)": the host asks
// for the title each time it opens the menu.
class InstalledContentPlugin : public kelvara::WindowPlugin
{
    Q_OBJECT
public:
    InstalledContentPlugin();
    ~InstalledContentPlugin() override;

    void Initialize() override;
    void Shutdown() override;
    bool IsEnabled() override;
    QWidget *CreateWindow(QWidget *parent, const QString &title) override;
    QWidget *Window() override;
    QString Title() override;

    // Follows this checker's results in the title (the community plug-in's, from Initialize).
    void SetUpdateChecker(UpdateChecker *checker);
    // Items with an update waiting, as last counted.
    int Updates() const { return m_updates; }

    // The list again, after an installation (nothing when no window is open).
    void Refresh();

signals:
    // The count of updates waiting was read again (from the registry, a check or the window).
    void UpdatesCounted(int updates);

private slots:
    void Finished(int result);

private:
    void SetUpdates(int updates);
    // Reads the registry on the worker, for when no window is open to count its rows.
    void CountUpdates();

    QPointer<InstalledContentWindow> m_window;
    QPointer<UpdateChecker> m_checker;
    int m_updates = 0;
    std::unique_ptr<FileWorker> m_worker;
};

} // namespace Hivora
