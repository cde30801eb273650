#include "updatechecker.h"

#include "core/logging.h"
#include "core/status.h"
#include "network/networkaccessmanager.h"
#include "transfer/contentregistry.h"
#include "transfer/fileworker.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace Hivora
{

namespace
{
const char SourceProperty[] = "_hivora_update_source";
const char EtagProperty[] = "_hivora_update_etag";
const char LastModifiedProperty[] = "_hivora_update_last_modified";
const char AnsweredProperty[] = "_hivora_update_answered";
// Only the headers matter; the body is never read.
constexpr qint64 HeaderOnlyBuffer = qint64{4} * 1024;
} // namespace

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent), m_worker(new FileWorker) {}

UpdateChecker::~UpdateChecker()
{
    m_worker.reset();
    for (const QPointer<QNetworkReply> &reply : qAsConst(m_inFlight)) {
        if (!reply)
            continue;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void UpdateChecker::CheckIfDue()
{
    const QString path = ContentRegistry::DefaultPath();
    m_worker->Run<bool>(
        this,
        [path]() {
            ContentRegistry registry(path);
            registry.Load();
            const QDateTime last = registry.LastUpdateCheck();
            return !last.isValid() || last.secsTo(QDateTime::currentDateTimeUtc()) >= qint64{IntervalHours} * 3600;
        },
        [this](bool due) {
            if (due)
                Check();
        });
}

void UpdateChecker::Check()
{
    if (m_running)
        return;
    m_running = true;
    m_queue.clear();
    m_results.clear();
    const QString path = ContentRegistry::DefaultPath();
    m_worker->Run<QList<Pending>>(
        this,
        [path]() {
            ContentRegistry registry(path);
            registry.Load();
            QList<Pending> queue;
            for (const InstalledItem &item : registry.Items()) {
                // Without a validator the site cannot say "unchanged" cheaply: not asked.
                if (!item.etag.isEmpty() || !item.lastModified.isEmpty())
                    queue.append({item.source, item.etag, item.lastModified});
            }
            return queue;
        },
        [this](const QList<Pending> &queue) {
            m_queue = queue;
            qCDebug(lcTransfer) << "UpdateChecker: asking about" << m_queue.size() << "items";
            if (m_queue.isEmpty())
                Complete();
            else
                StartNext();
        });
}

void UpdateChecker::StartNext()
{
    while (m_inFlight.size() < MaxInFlight && !m_queue.isEmpty()) {
        const Pending next = m_queue.takeFirst();
        QNetworkRequest request{QUrl(next.source)};
        if (!next.etag.isEmpty())
            request.setRawHeader("If-None-Match", next.etag.toLatin1());
        else
            request.setRawHeader("If-Modified-Since", next.lastModified.toLatin1());
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = NetworkAccessManager::Instance()->get(request);
        reply->setReadBufferSize(HeaderOnlyBuffer);
        reply->setProperty(SourceProperty, next.source);
        reply->setProperty(EtagProperty, next.etag);
        reply->setProperty(LastModifiedProperty, next.lastModified);
        m_inFlight.append(reply);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply]() { ReplyHeaders(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply]() { ReplyEnded(reply); });
    }
}

void UpdateChecker::ReplyHeaders(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->property(AnsweredProperty).toBool() || (status != 200 && status != 304))
        return;
    reply->setProperty(AnsweredProperty, true);
    bool changed = false;
    if (status == 200) {
        const QString etag = QString::fromLatin1(reply->rawHeader("ETag"));
        const QString lastModified = QString::fromLatin1(reply->rawHeader("Last-Modified"));
        const QString knownEtag = reply->property(EtagProperty).toString();
        // A site that ignores the condition but sends the same validators has nothing new.
        changed =
            !knownEtag.isEmpty() ? etag != knownEtag : lastModified != reply->property(LastModifiedProperty).toString();
    }
    m_results.append({reply->property(SourceProperty).toString(), changed});
    // The answer is in the headers; the body would be the whole archive.
    if (reply->isRunning())
        reply->abort();
}

void UpdateChecker::ReplyEnded(QNetworkReply *reply)
{
    if (!reply->property(AnsweredProperty).toBool())
        qCDebug(lcTransfer) << "UpdateChecker: no answer for" << reply->url() << reply->errorString();
    reply->disconnect(this);
    reply->deleteLater();
    m_inFlight.removeAll(reply);
    StartNext();
    if (m_inFlight.isEmpty() && m_queue.isEmpty() && m_running)
        Complete();
}

void UpdateChecker::Complete()
{
    const QString path = ContentRegistry::DefaultPath();
    const QList<QPair<QString, bool>> results = m_results;
    m_results.clear();
    m_worker->Run<int>(
        this,
        [path, results]() {
            // Read again: an installation may have changed the registry while the check ran.
            ContentRegistry registry(path);
            registry.Load();
            for (const auto &result : results)
                registry.SetUpdateAvailable(result.first, result.second);
            registry.SetLastUpdateCheck(QDateTime::currentDateTimeUtc());
            // Nothing installed yet: no registry to keep, and no Downloaded folder to put it in.
            if (!registry.Items().isEmpty() || QFileInfo::exists(registry.Path()))
                registry.Save();
            int updates = 0;
            for (const InstalledItem &item : registry.Items())
                updates += item.updateAvailable ? 1 : 0;
            return updates;
        },
        [this](int updates) {
            m_running = false;
            if (updates > 0)
                ReportStatus(StatusType::Notice, tr("%n update(s) available in Installed Content", nullptr, updates));
            emit Finished(updates);
        });
}

} // namespace Hivora
