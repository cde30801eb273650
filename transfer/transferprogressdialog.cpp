#include "transferprogressdialog.h"

#include "core/environment.h"

#include <QTimer>

namespace Hivora
{

namespace
{

bool IsWithin(const QWidget *widget, const QObject *ancestor)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w == ancestor)
            return true;
    }
    return false;
}

} // namespace

TransferProgressDialog::TransferProgressDialog(QWidget *parent) : QProgressDialog(parent)
{
    WatchParents();
}

void TransferProgressDialog::SetTransferRunning(bool running)
{
    m_running = running;
    // reset() stops the dialog's pending show and forgets that it was shown, so the next
    // transfer gets the full minimum duration again; with auto-close it also hides.
    reset();
    if (!running)
        hide();
}

void TransferProgressDialog::SetDialogParent(QWidget *window)
{
    // Guarded pointers still answer a window while it deletes its children: the host's
    // window going with the community window in it is still "the host's window" then.
    for (const QObject *going : qAsConst(m_goingWindows)) {
        if (IsWithin(window, going))
            window = nullptr;
    }
    if (window != parentWidget()) {
        const bool visible = isVisible();
        // Flags given: setParent(window) alone would make the dialog a child widget drawn
        // inside the window. Reparenting hides a window that was shown.
        setParent(window, (windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
        if (visible)
            show();
    }
    WatchParents();
}

void TransferProgressDialog::setVisible(bool visible)
{
    if (visible && !m_running)
        return;
    QProgressDialog::setVisible(visible);
}

// Every window up the chain: deleting one deletes the windows inside it, the dialog with them.
void TransferProgressDialog::WatchParents()
{
    for (const QMetaObject::Connection &watch : qAsConst(m_parentWatches))
        disconnect(watch);
    m_parentWatches.clear();
    for (QWidget *w = parentWidget(); w; w = w->parentWidget())
        m_parentWatches.append(connect(w, &QObject::destroyed, this, &TransferProgressDialog::ParentDestroyed));
}

// QWidget says destroyed() before it deletes its children: the dialog can still leave.
void TransferProgressDialog::ParentDestroyed(QObject *parent)
{
    if (m_goingWindows.isEmpty())
        QTimer::singleShot(0, this, [this]() { m_goingWindows.clear(); });
    m_goingWindows.append(parent);
    if (!IsWithin(parentWidget(), parent)) {
        WatchParents();
        return;
    }
    const Environment *environment = Environment::Current();
    SetDialogParent(environment ? environment->HostWindow() : nullptr);
}

} // namespace Hivora
