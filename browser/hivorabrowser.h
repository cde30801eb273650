#pragma once

#include "browser/browserengine.h"

#include <QDialog>
#include <QKeySequence>
#include <QList>
#include <QStringList>

class QAction;
class QScreen;
class QTimer;

namespace Hivora
{

class InstalledMarks;
class WebView;

// The community window: the web view on the community site, with a local connecting page
// over it until the first load ends, and a timer that nudges the view into repainting.
// Keys: Alt+Left and Backspace (outside a field) back, Alt+Right forward, F5 and Ctrl+R reload,
// Esc stops the load (and never closes the window), Alt+Home the community home page.
// It opens where the user left it (BrowserConstants::WindowGeometryKey), or the first time over
// the host's window below its menu bar.
class HivoraBrowser : public QDialog
{
    Q_OBJECT
public:
    // Closing the window (QDialog's closeEvent) rejects it; its finished(int) lets the
    // plug-in object delete it. The services it uses are the plug-in's and outlive it.
    HivoraBrowser(QWidget *parent, const QString &title);
    ~HivoraBrowser() override;

    WebView *View() const;
    // The connecting page's view; null once the first load has ended.
    EngineView *PlaceholderView() const;
    // What the window's views share (the WebEngine back-end's profile); deleted after them.
    BrowserEngine *Engine() const;
    // The "Installed" and "Update available" marks on the view's community pages.
    InstalledMarks *Marks() const;

    // Marks a repaint for the next timer tick (a load or a network reply has finished).
    void SetRedrawPending();
    bool IsRedrawPending() const;

    // Checks the log-in and the files, then hands them to the upload manager (uploadpreparation.cpp).
    void UploadFiles(const QStringList &files, int kind);
    // Asks the site whether the user is logged in (uploadpreparation.cpp).
    static bool IsLoggedIn();

signals:
    // From the destructor, for whoever keeps a pointer to the window.
    void Destroyed(Hivora::HivoraBrowser *browser);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void loadFinished(bool ok);
    void ForceRedraw();
    void GoHome();
    void BackOutsideFields();

private:
    QAction *AddShortcut(const QList<QKeySequence> &keys);
    QWidget *HostWindow() const;
    // A place is the frame's position and the client area's size, as the settings keep it.
    void PlaceWindow();
    QRect FirstPlacement() const;
    void SaveGeometry() const;
    // The screen on which enough of the window's top edge lies; null when there is none.
    static QScreen *ScreenHoldingTitleBar(const QRect &place);

    BrowserEngine *m_engine = nullptr;
    WebView *m_view = nullptr;
    EngineView *m_placeholderView = nullptr;
    InstalledMarks *m_marks = nullptr;
    bool m_redrawPending = false;
};

} // namespace Hivora
