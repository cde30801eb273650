#include "transferprogressdialog.h"

#include "core/environment.h"

namespace Hivora
{

TransferProgressDialog::TransferProgressDialog(QWidget *parent) : QProgressDialog(parent) {}

void TransferProgressDialog::SetTransferRunning(bool running)
{
    m_running = running;
    // A dialog built before any window existed goes to the host's window, which outlives the
    // community window the transfer may have started in.
    if (running && !parentWidget()) {
        const Environment *environment = Environment::Current();
        if (QWidget *host = environment ? environment->HostWindow() : nullptr)
            setParent(host, windowFlags());
    }
    // reset() stops the dialog's pending show and forgets that it was shown, so the next
    // transfer gets the full minimum duration again; with auto-close it also hides.
    reset();
    if (!running)
        hide();
}

void TransferProgressDialog::setVisible(bool visible)
{
    if (visible && !m_running)
        return;
    QProgressDialog::setVisible(visible);
}

} // namespace Hivora
