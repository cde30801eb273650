#pragma once

#include <kelvara/plugin.h>

#include <QPointer>

namespace Hivora
{

class TransfersWindow;

// The third window the plug-in offers the host, beside Installed Content: the transfers of
// this run and the last finished ones, with their actions. It lives and goes with the
// community plug-in object, and uses its download manager.
class TransfersPlugin : public kelvara::WindowPlugin
{
    Q_OBJECT
public:
    TransfersPlugin();
    ~TransfersPlugin() override;

    void Shutdown() override;
    bool IsEnabled() override;
    QWidget *CreateWindow(QWidget *parent, const QString &title) override;
    QWidget *Window() override;

private slots:
    void Finished(int result);

private:
    QPointer<TransfersWindow> m_window;
};

} // namespace Hivora
