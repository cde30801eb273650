#pragma once

#include <QList>
#include <QMutex>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace Hivora
{

// Gives the plug-in's own loads (WebPage::LoadWithUserAgent) the plug-in's user agent; every
// other request of the profile keeps the engine's.
class RequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    // The engine's own agent is the profile's.
    explicit RequestInterceptor(const QByteArray &engineUserAgent, QObject *parent = nullptr);
    ~RequestInterceptor() override;

    // The next main-frame request for url is the plug-in's.
    void ExpectPluginLoad(const QUrl &url);

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    // The engine calls in on the GUI thread since Qt 5.13; the lock costs nothing there and
    // keeps an older one's IO thread safe.
    QMutex m_mutex;
    QList<QUrl> m_expected;
    const QByteArray m_engineUserAgent;
};

} // namespace Hivora
