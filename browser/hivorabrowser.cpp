#include "hivorabrowser.h"

#include "browser/constants.h"
#include "browser/installedmarks.h"
#include "browser/localpages.h"
#include "browser/webpage.h"
#include "browser/webview.h"

#include "core/community.h"
#include "core/constants.h"
#include "core/environment.h"
#include "transfer/uploadmanager.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>
#include <QTimer>

namespace Hivora
{

namespace
{
QString GeometryKey()
{
    return QLatin1String(Constants::SettingsGroup) + QLatin1Char('/') +
           QLatin1String(BrowserConstants::WindowGeometryKey);
}

// The host's window decorations, taken for this window's too: one window manager draws both.
QMargins FrameMargins(const QWidget *window)
{
    if (!window)
        return {};
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}
} // namespace

HivoraBrowser::HivoraBrowser(QWidget *parent, const QString &title) : QDialog(parent)
{
    resize(BrowserConstants::WindowWidth, BrowserConstants::WindowHeight);
    PlaceWindow();

    m_engine = new BrowserEngine(this);

    setWindowTitle(title);

    m_view = m_engine->NewView(this);
    m_view->hide();
    connect(m_view, &WebView::loadFinished, this, &HivoraBrowser::loadFinished);
    connect(m_view->Page(), &WebPage::NetworkReplyFinished, this, &HivoraBrowser::SetRedrawPending);
    // The page the site answers an upload with opens here, while the window is open.
    connect(UploadManager::Instance(), &UploadManager::AnswerReceived, m_view, &WebView::LoadWithUserAgent);
    m_marks = new InstalledMarks(m_view, this);

    m_placeholderView = m_engine->NewPlainView(this);
    m_placeholderView->setHtml(LocalPages::PlaceholderPage(), QUrl());
    m_placeholderView->setGeometry(0, 0, width(), height());

    m_view->LoadWithUserAgent(QUrl(Community::HomeUrl()));

    // On the window, so that they work while the connecting page has the focus too.
    connect(AddShortcut({QKeySequence(Qt::ALT + Qt::Key_Left)}), &QAction::triggered, m_view, &WebView::back);
    connect(AddShortcut({QKeySequence(Qt::Key_Backspace)}), &QAction::triggered, this,
            &HivoraBrowser::BackOutsideFields);
    connect(AddShortcut({QKeySequence(Qt::ALT + Qt::Key_Right)}), &QAction::triggered, m_view, &WebView::forward);
    connect(AddShortcut({QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL + Qt::Key_R)}), &QAction::triggered, m_view,
            &WebView::reload);
    connect(AddShortcut({QKeySequence(Qt::Key_Escape)}), &QAction::triggered, m_view, &WebView::stop);
    connect(AddShortcut({QKeySequence(Qt::ALT + Qt::Key_Home)}), &QAction::triggered, this, &HivoraBrowser::GoHome);

    auto *timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("redrawTimer"));
    connect(timer, &QTimer::timeout, this, &HivoraBrowser::ForceRedraw);
    timer->start(BrowserConstants::RedrawInterval);
}

HivoraBrowser::~HivoraBrowser()
{
    // Deleted while open (the plug-in shutting down, the host closing): no hide event comes.
    if (isVisible())
        SaveGeometry();
    // Before the view: a script's answer that comes while the page goes finds no one to mark.
    delete m_marks;
    m_marks = nullptr;
    // Before the rest of the dialog: the page's teardown still reaches its view.
    delete m_view;
    m_view = nullptr;
    delete m_placeholderView;
    m_placeholderView = nullptr;
    delete m_engine;
    m_engine = nullptr;
    emit Destroyed(this);
}

WebView *HivoraBrowser::View() const
{
    return m_view;
}

EngineView *HivoraBrowser::PlaceholderView() const
{
    return m_placeholderView;
}

BrowserEngine *HivoraBrowser::Engine() const
{
    return m_engine;
}

InstalledMarks *HivoraBrowser::Marks() const
{
    return m_marks;
}

void HivoraBrowser::SetRedrawPending()
{
    m_redrawPending = true;
}

bool HivoraBrowser::IsRedrawPending() const
{
    return m_redrawPending;
}

void HivoraBrowser::loadFinished(bool)
{
    if (m_placeholderView) {
        delete m_placeholderView;
        m_placeholderView = nullptr;
    }
    if (!m_view->isVisible()) {
        m_view->setVisible(true);
        // The connecting page had the focus; the keys are for the page now.
        m_view->setFocus();
    }
    m_redrawPending = true;
}

void HivoraBrowser::ForceRedraw()
{
    // The engine sometimes leaves stale areas after a load; a one-pixel resize and back
    // makes it paint the whole view again.
    if (isVisible() && m_redrawPending) {
        m_view->setGeometry(0, 0, width(), height() - 1);
        m_view->setGeometry(0, 0, width(), height());
    }
    m_redrawPending = false;
}

void HivoraBrowser::resizeEvent(QResizeEvent *)
{
    // No layout: these are the only sizes the two views get.
    if (m_view)
        m_view->setGeometry(0, 0, width(), height());
    if (m_placeholderView)
        m_placeholderView->setGeometry(0, 0, width(), height());
}

QAction *HivoraBrowser::AddShortcut(const QList<QKeySequence> &keys)
{
    auto *action = new QAction(this);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(action);
    return action;
}

void HivoraBrowser::GoHome()
{
    m_view->LoadWithUserAgent(QUrl(Community::HomeUrl()));
}

void HivoraBrowser::BackOutsideFields()
{
    // In a field the page claims the key before it becomes a shortcut; this covers the fields
    // where typing does nothing (read-only ones), which must not lose their page either.
    m_view->BackUnlessEditing();
}

void HivoraBrowser::keyPressEvent(QKeyEvent *event)
{
    // QDialog rejects on Escape. Here the key stops a load; when the page claimed it and then
    // left it unhandled it comes on to the window, which must stay open all the same.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void HivoraBrowser::hideEvent(QHideEvent *event)
{
    // A spontaneous hide is the window system's (minimising); closing is not.
    if (!event->spontaneous())
        SaveGeometry();
    QDialog::hideEvent(event);
}

QWidget *HivoraBrowser::HostWindow() const
{
    if (parentWidget())
        return parentWidget()->window();
    Environment *environment = Environment::Current();
    return environment ? environment->HostWindow() : nullptr;
}

void HivoraBrowser::PlaceWindow()
{
    const QVariant saved = QSettings().value(GeometryKey());
    QRect place = saved.userType() == QMetaType::QRect ? saved.toRect() : QRect();
    QScreen *screen = place.isValid() ? ScreenHoldingTitleBar(place) : nullptr;
    if (screen) {
        // The screen may have become smaller since.
        const QMargins frame = FrameMargins(HostWindow());
        place.setSize(place.size().boundedTo(screen->availableGeometry().size().shrunkBy(frame)));
    } else {
        place = FirstPlacement();
    }
    // Without a host window Qt places the dialog.
    if (!place.isValid())
        return;
    resize(place.size());
    // Before the first show move() places the frame, whose size Qt learns only then.
    move(place.topLeft());
}

QRect HivoraBrowser::FirstPlacement() const
{
    const QWidget *host = HostWindow();
    QScreen *screen = host ? host->screen() : nullptr;
    if (!screen)
        return {};
    const QRect available = screen->availableGeometry();
    const QRect hostFrame = host->frameGeometry();
    const QMargins frame = FrameMargins(host);

    // Over the host's window, its menu bar left in reach; without one, below its title bar.
    int top = host->geometry().top();
    const auto *mainWindow = qobject_cast<const QMainWindow *>(host);
    const QWidget *menu = mainWindow ? mainWindow->menuWidget() : nullptr;
    if (menu && menu->isVisible())
        top = menu->mapToGlobal(QPoint(0, menu->height())).y();
    top = qBound(available.top(), top, available.bottom());

    const int width = qMin(BrowserConstants::WindowWidth, available.width() - frame.left() - frame.right());
    int height = qMin(BrowserConstants::WindowHeight, available.bottom() + 1 - top - frame.top() - frame.bottom());
    if (height < BrowserConstants::MinimumPlacedHeight) {
        top = available.top();
        height = qMin(BrowserConstants::WindowHeight, available.height() - frame.top() - frame.bottom());
    }
    // Centred on the host, inside the screen.
    const int frameWidth = width + frame.left() + frame.right();
    const int left =
        qBound(available.left(), hostFrame.center().x() - frameWidth / 2, available.right() + 1 - frameWidth);
    return {left, top, width, height};
}

void HivoraBrowser::SaveGeometry() const
{
    // The normal geometry, should the window be maximised; the frame's offset is the current one.
    const QPoint frameOffset = frameGeometry().topLeft() - geometry().topLeft();
    const QRect normal = normalGeometry();
    QSettings().setValue(GeometryKey(), QRect(normal.topLeft() + frameOffset, normal.size()));
}

QScreen *HivoraBrowser::ScreenHoldingTitleBar(const QRect &place)
{
    const QRect titleBar(place.left(), place.top(), place.width(), BrowserConstants::TitleBarGrabHeight);
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        const QRect reachable = titleBar.intersected(screen->availableGeometry());
        if (reachable.width() >= BrowserConstants::TitleBarGrabWidth &&
            reachable.height() == BrowserConstants::TitleBarGrabHeight)
            return screen;
    }
    return nullptr;
}

} // namespace Hivora
