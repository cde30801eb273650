#pragma once

#include <kelvara/plugin.h>

#include <QPointer>

namespace Hivora
{

class InstalledContentWindow;

// The second window the plug-in offers the host: what it installed from the community,
// with removal and updates. It lives and goes with the community plug-in object.
class InstalledContentPlugin : public kelvara::WindowPlugin
{
    Q_OBJECT
public:
    InstalledContentPlugin();
    ~InstalledContentPlugin() override;

    void Shutdown() override;
    bool IsEnabled() override;
    QWidget *CreateWindow(QWidget *parent, const QString &title) override;
    QWidget *Window() override;

    // The list again, after an installation (nothing when no window is open).
    void Refresh();

private slots:
    void Finished(int result);

private:
    QPointer<InstalledContentWindow> m_window;
};

} // namespace Hivora
