#pragma once

#include <QHash>
#include <QTimer>
#include <QUrl>
#include <QWebPage>

#include "browser/desktoplauncher.h"

class QNetworkReply;

namespace Hivora
{

// The page of the community window: the shared network access manager, the navigation
// policy and the hand-off of content the engine cannot display.
class WebPage : public QWebPage
{
    Q_OBJECT
public:
    explicit WebPage(QObject *parent = nullptr);
    ~WebPage() override;

    // Tells the network layer which requests are the engine's frames' and whether the engine
    // browses privately; every page does so on creation.
    static void InstallNetworkHooks();

    // Puts the local error page into the main frame.
    void ShowErrorPage();

    // How long a main-frame load may wait for the site's first answer before it is stopped and
    // the local error page shown (BrowserConstants::LoadTimeout unless set).
    void SetLoadTimeout(int milliseconds);

    bool supportsExtension(Extension extension) const override;
    bool extension(Extension extension, const ExtensionOption *option = nullptr,
                   ExtensionReturn *output = nullptr) override;

    // The desktop browser gets only these schemes; anything else is dropped.
    static bool MayOpenOutside(const QUrl &url);

    // Loads a request in the main frame with the plug-in's user agent instead of the engine's.
    void LoadWithUserAgent(const QNetworkRequest &request);

    // Hands an address of this page to the desktop browser, within the page's allowance
    // (DesktopLauncher): a navigation's takes a turn, given by each click or key of the user's.
    DesktopLauncher::Result OpenOutside(const QUrl &url,
                                        DesktopLauncher::Source source = DesktopLauncher::Source::Navigation);

    bool event(QEvent *event) override;

signals:
    // A reply of the shared network access manager has finished (the window repaints then).
    void NetworkReplyFinished();

protected:
    QString userAgentForUrl(const QUrl &url) const override;
    bool acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request, NavigationType type) override;

private slots:
    void UnsupportedContent(QNetworkReply *reply);
    void Finished(QNetworkReply *reply);
    void LoadTimedOut();

private:
    // Whether a navigation to url is a redirect's hop of a load that began inside the window.
    bool FollowsRedirectFromInside(QWebFrame *frame, const QUrl &url);
    // The address a load began at, through the redirects followed so far.
    QUrl FirstRequestUrl(const QUrl &url) const;

    // Runs from the start of each main-frame load until it commits or ends.
    QTimer m_loadTimer;
    QMetaObject::Connection m_managerFinished;
    bool m_pluginUserAgent = false;
    DesktopLauncher m_desktop;
    // Each followed redirect's target, and the address its chain began at.
    QHash<QUrl, QUrl> m_redirectOrigins;
};

} // namespace Hivora
