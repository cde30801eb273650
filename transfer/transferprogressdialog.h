#pragma once

#include <QProgressDialog>

namespace Hivora
{

// A progress dialog that a transfer manager keeps for its whole life. Qt 5's QProgressDialog
// shows itself the minimum duration after it is built, and again after setValue(minimum) or
// setMinimumDuration(), whether or not anything runs; this one can only appear while a
// transfer runs, and then by QProgressDialog's own rule (never shown explicitly).
//
//     dialog->SetTransferRunning(true);   // a transfer starts: the show rule starts afresh
//     ... setValue / setMaximum / setLabelText ...
//     dialog->SetTransferRunning(false);  // hidden, and it stays hidden while idle
class TransferProgressDialog : public QProgressDialog
{
    Q_OBJECT
public:
    explicit TransferProgressDialog(QWidget *parent = nullptr);

    void SetTransferRunning(bool running);
    bool IsTransferRunning() const { return m_running; }

    void setVisible(bool visible) override;

private:
    bool m_running = false;
};

} // namespace Hivora
