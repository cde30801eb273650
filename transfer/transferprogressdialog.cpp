#include "transferprogressdialog.h"

namespace Hivora
{

TransferProgressDialog::TransferProgressDialog(QWidget *parent) : QProgressDialog(parent) {}

void TransferProgressDialog::SetTransferRunning(bool running)
{
    m_running = running;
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
