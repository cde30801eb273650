#pragma once

#include <QNetworkProxy>
#include <QObject>

#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
class QWebEngineDownloadRequest;
#else
class QWebEngineDownloadItem;
#endif
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace Hivora
{

class CookieBridge;
class RequestInterceptor;
class WebView;

using EngineView = QWebEngineView;
// The engine's download under the name of its Qt major.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using EngineDownload = QWebEngineDownloadRequest;
#else
using EngineDownload = QWebEngineDownloadItem;
#endif

// The engine's side of the community window: one off-the-record profile that the window's
// views share (no cookie or cache files of its own), its cookies kept in step with the
// plug-in's jar, its downloads handed to the download manager, and Qt's application proxy set
// to the preferences' while it exists. Deleted after the views.
class BrowserEngine : public QObject
{
    Q_OBJECT
public:
    explicit BrowserEngine(QObject *parent = nullptr);
    ~BrowserEngine() override;

    // The view on the community site.
    WebView *NewView(QWidget *parent);
    // A plain view for a local page (the connecting page), on the same profile.
    EngineView *NewPlainView(QWidget *parent);

    QWebEngineProfile *Profile() const;

private slots:
    void DownloadRequested(Hivora::EngineDownload *item);

private:
    QWebEngineProfile *m_profile;
    RequestInterceptor *m_interceptor;
    CookieBridge *m_cookies = nullptr;
    QNetworkProxy m_previousProxy;
};

} // namespace Hivora
