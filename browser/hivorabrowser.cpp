#include "hivorabrowser.h"

#include "constants.h"
#include "localpages.h"
#include "webpage.h"
#include "webview.h"

#include "core/community.h"
#include "transfer/uploadmanager.h"

#include <QTimer>
#include <QWebSettings>

namespace Hivora
{

HivoraBrowser::HivoraBrowser(QWidget *parent, const QString &title) : QDialog(parent)
{
    resize(BrowserConstants::WindowWidth, BrowserConstants::WindowHeight);

    QWebSettings *settings = QWebSettings::globalSettings();
    settings->setAttribute(QWebSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebSettings::PluginsEnabled, true);

    setWindowTitle(title);

    m_view = new WebView(this);
    m_view->hide();
    connect(m_view, &QWebView::loadFinished, this, &HivoraBrowser::loadFinished);
    connect(m_view->Page(), &WebPage::NetworkReplyFinished, this, &HivoraBrowser::SetRedrawPending);
    // The page the site answers an upload with opens here, while the window is open.
    connect(UploadManager::Instance(), &UploadManager::AnswerReceived, m_view, &WebView::LoadWithUserAgent);

    m_placeholderView = new QWebView(this);
    m_placeholderView->setHtml(LocalPages::PlaceholderPage(), QUrl());
    m_placeholderView->setGeometry(0, 0, width(), height());

    m_view->LoadWithUserAgent(QUrl(Community::HomeUrl()));

    auto *timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("redrawTimer"));
    connect(timer, &QTimer::timeout, this, &HivoraBrowser::ForceRedraw);
    timer->start(BrowserConstants::RedrawInterval);
}

HivoraBrowser::~HivoraBrowser()
{
    // Before the rest of the dialog: the page's teardown still reaches its view.
    delete m_view;
    m_view = nullptr;
    emit Destroyed(this);
}

WebView *HivoraBrowser::View() const
{
    return m_view;
}

QWebView *HivoraBrowser::PlaceholderView() const
{
    return m_placeholderView;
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
    if (!m_view->isVisible())
        m_view->setVisible(true);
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

} // namespace Hivora
