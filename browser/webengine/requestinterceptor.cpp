#include "browser/webengine/requestinterceptor.h"

#include "core/community.h"

#include <QMutexLocker>

namespace Hivora
{

namespace
{
// A load that never reached the engine (stopped at once, say) must not give its agent to a
// later one of the same address for ever.
const int MaxExpectedLoads = 8;
} // namespace

RequestInterceptor::RequestInterceptor(const QByteArray &engineUserAgent, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), m_engineUserAgent(engineUserAgent)
{
}

RequestInterceptor::~RequestInterceptor() = default;

void RequestInterceptor::ExpectPluginLoad(const QUrl &url)
{
    const QMutexLocker locker(&m_mutex);
    if (m_expected.size() >= MaxExpectedLoads)
        m_expected.removeFirst();
    m_expected.append(url.adjusted(QUrl::NormalizePathSegments));
}

void RequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return;
    bool plugins = false;
    {
        const QMutexLocker locker(&m_mutex);
        plugins = m_expected.removeOne(info.requestUrl().adjusted(QUrl::NormalizePathSegments));
    }
    // Said for every main-frame load, though the engine keeps the first request's headers
    // through its redirects whatever the hops are given: the hops of the plug-in's own load
    // carry its agent too (WebKit's keep the engine's).
    info.setHttpHeader("User-Agent", plugins ? Community::UserAgent().toLatin1() : m_engineUserAgent);
}

} // namespace Hivora
