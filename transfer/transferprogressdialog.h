#pragma once

#include <QList>
#include <QProgressDialog>

namespace Hivora
{

// A progress dialog that a transfer manager keeps for its whole life. Qt 5's QProgressDialog
// shows itself the minimum duration after it is built, and again after setValue(minimum) or
// setMinimumDuration(), whether or not anything runs; this one can only appear while a
// transfer runs, and then by QProgressDialog's own rule (never shown explicitly, only shown
// again when a move to another window has hidden it).
//
//     dialog->SetDialogParent(window);    // over the window the user works in
//     dialog->SetTransferRunning(true);   // a transfer starts: the show rule starts afresh
//     ... setValue / setMaximum / setLabelText ...
//     dialog->SetTransferRunning(false);  // hidden, and it stays hidden while idle
//
// The dialog belongs to its manager, not to the window it sits over: when that window (or
// one it lies in) is deleted, the dialog first moves to the host's window.
class TransferProgressDialog : public QProgressDialog
{
    Q_OBJECT
public:
    explicit TransferProgressDialog(QWidget *parent = nullptr);

    void SetTransferRunning(bool running);
    bool IsTransferRunning() const { return m_running; }

    // Puts the dialog over a window (null: a window of its own). It stays a dialog window,
    // shown or hidden as it was; a show still due comes when Qt's rule says.
    void SetDialogParent(QWidget *window);

    void setVisible(bool visible) override;

private:
    void WatchParents();
    void ParentDestroyed(QObject *parent);

    bool m_running = false;
    QList<QMetaObject::Connection> m_parentWatches;
    // Windows whose destroyed() came in this pass of the event loop: they are deleting their
    // children, and a dialog put over one of them would go too. Only compared, never used.
    QList<const QObject *> m_goingWindows;
};

} // namespace Hivora
