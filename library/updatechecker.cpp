#include "updatechecker.h"

#include "constants.h"

#include "core/community.h"
#include "core/logging.h"
#include "core/status.h"
#include "network/networkaccessmanager.h"
#include "network/ratewatchdog.h"
#include "transfer/contentregistry.h"
#include "transfer/fileworker.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace Hivora
{

namespace
{
// Only the headers matter; the body is never read.
constexpr qint64 HeaderOnlyBuffer = qint64{4} * 1024;

bool IsRedirect(int status)
{
    return status >= 300 && status < 400 && status != 304;
}
} // namespace

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent), m_worker(new FileWorker), m_deadline(LibraryConstants::UpdateRequestDeadline),
      m_stallWindow(LibraryConstants::UpdateStallWindow), m_stallBytes(LibraryConstants::UpdateStallBytes)
{
}

UpdateChecker::~UpdateChecker()
{
    m_worker.reset();
    const QList<QNetworkReply *> replies = m_inFlight.keys();
    m_inFlight.clear();
    for (QNetworkReply *reply : replies) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void UpdateChecker::SetStallWindow(int milliseconds, qint64 bytes)
{
    m_stallWindow = milliseconds;
    m_stallBytes = bytes;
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
                Check(CheckRequest::Scheduled);
        });
}

void UpdateChecker::Check(CheckRequest request)
{
    if (m_running)
        return;
    m_running = true;
    m_request = request;
    m_queue.clear();
    m_results.clear();
    m_asked = 0;
    m_lastFailure.clear();
    const QString path = ContentRegistry::DefaultPath();
    // Where the community is now: an item kept relative to it is asked there.
    const QString host = Community::Host();
    const QUrl home(Community::HomeUrl());
    m_worker->Run<QList<Pending>>(
        this,
        [path, host, home]() {
            ContentRegistry registry(path, host);
            registry.Load();
            QList<Pending> queue;
            for (const InstalledItem &item : registry.Items()) {
                // Without a validator the site cannot say "unchanged" cheaply: not asked.
                if (!item.etag.isEmpty() || !item.lastModified.isEmpty())
                    queue.append(
                        {item.Source(), ContentRegistry::SourceUrl(item.Source(), home), item.etag, item.lastModified});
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
        QNetworkRequest request{next.address};
        if (!next.etag.isEmpty())
            request.setRawHeader("If-None-Match", next.etag.toLatin1());
        else
            request.setRawHeader("If-Modified-Since", next.lastModified.toLatin1());
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = NetworkAccessManager::Instance()->get(request);
        reply->setReadBufferSize(HeaderOnlyBuffer);
        ++m_asked;
        Request &state = m_inFlight[reply];
        state.item = next;
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply]() { ReplyHeaders(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply]() { ReplyEnded(reply); });

        // Children of the reply: they go with it, whichever way it ends.
        auto *deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this, reply]() {
            GiveUp(reply, tr("no answer within %n second(s)", nullptr, (m_deadline + 999) / 1000));
        });
        deadline->start(m_deadline);
        // A byte now and then is no answer: what counts is how much came in the window.
        auto *watchdog = new RateWatchdog(reply);
        watchdog->SetWindow(m_stallWindow);
        watchdog->SetMinimumBytes(m_stallBytes);
        connect(reply, &QNetworkReply::downloadProgress, watchdog,
                [watchdog, last = qint64{0}](qint64 received, qint64) mutable {
                    watchdog->Count(received - last);
                    last = received;
                });
        connect(watchdog, &RateWatchdog::Stalled, this,
                [this, reply]() { GiveUp(reply, tr("the site stopped answering")); });
        watchdog->Start();
    }
}

void UpdateChecker::ReplyHeaders(QNetworkReply *reply)
{
    auto found = m_inFlight.find(reply);
    if (found == m_inFlight.end() || found->answered)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt follows the redirect itself; the next headers are the answer.
    if (status == 0 || IsRedirect(status))
        return;
    if (status != 200 && status != 304) {
        // The answer is in the status: its body, however long, says nothing more.
        const QString phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        GiveUp(reply, tr("the site answered %1 %2").arg(status).arg(phrase).trimmed());
        return;
    }
    found->answered = true;
    bool changed = false;
    if (status == 200) {
        const QString etag = QString::fromLatin1(reply->rawHeader("ETag"));
        const QString lastModified = QString::fromLatin1(reply->rawHeader("Last-Modified"));
        const QString &knownEtag = found->item.etag;
        // A site that ignores the condition but sends the same validators has nothing new.
        changed = !knownEtag.isEmpty() ? etag != knownEtag : lastModified != found->item.lastModified;
    }
    m_results.append({found->item.source, changed});
    // The answer is in the headers; the body would be the whole archive.
    if (reply->isRunning())
        reply->abort();
}

void UpdateChecker::GiveUp(QNetworkReply *reply, const QString &reason)
{
    auto found = m_inFlight.find(reply);
    if (found == m_inFlight.end() || found->answered)
        return;
    if (found->failure.isEmpty())
        found->failure = reason;
    // Finishes the reply at once, which ends the request through ReplyEnded.
    if (reply->isRunning())
        reply->abort();
}

void UpdateChecker::ReplyEnded(QNetworkReply *reply)
{
    const auto found = m_inFlight.find(reply);
    if (found == m_inFlight.end())
        return;
    if (!found->answered) {
        m_lastFailure = !found->failure.isEmpty() ? found->failure : reply->errorString();
        qCDebug(lcTransfer) << "UpdateChecker: no answer for" << reply->url() << m_lastFailure;
    }
    m_inFlight.erase(found);
    reply->disconnect(this);
    reply->deleteLater();
    StartNext();
    if (m_inFlight.isEmpty() && m_queue.isEmpty() && m_running)
        Complete();
}

void UpdateChecker::Complete()
{
    const QString path = ContentRegistry::DefaultPath();
    const QString host = Community::Host();
    const QList<QPair<QString, bool>> results = m_results;
    m_results.clear();
    // Nothing learnt: the check is due again, not done for a day.
    const bool failed = m_asked > 0 && results.isEmpty();
    m_worker->Run<int>(
        this,
        [path, host, results, failed]() {
            // Read again: an installation may have changed the registry while the check ran.
            ContentRegistry registry(path, host);
            registry.Load();
            if (!failed) {
                for (const auto &result : results)
                    registry.SetUpdateAvailable(result.first, result.second);
                registry.SetLastUpdateCheck(QDateTime::currentDateTimeUtc());
                // Nothing installed yet: no registry to keep, and no Downloaded folder to put it in.
                if (!registry.Items().isEmpty() || QFileInfo::exists(registry.Path()))
                    registry.Save();
            }
            int updates = 0;
            for (const InstalledItem &item : registry.Items())
                updates += item.updateAvailable ? 1 : 0;
            return updates;
        },
        [this, failed](int updates) {
            m_running = false;
            UpdateCheckResult result;
            result.updates = updates;
            if (failed) {
                result.status = UpdateCheckResult::Status::Failed;
                result.message = m_lastFailure;
            } else if (updates > 0) {
                result.status = UpdateCheckResult::Status::UpdatesAvailable;
            }
            m_lastResult = result;
            Report(result);
            emit Finished(updates);
        });
}

void UpdateChecker::Report(const UpdateCheckResult &result)
{
    using Status = UpdateCheckResult::Status;
    if (m_request == CheckRequest::Scheduled) {
        // The start-up check speaks only when there is something to do, updates it found
        // or ones an earlier check found and a failed one could not see.
        if (result.updates > 0)
            ReportStatus(StatusType::Notice,
                         tr("%n update(s) available in Installed Content", nullptr, result.updates));
        return;
    }
    switch (result.status) {
    case Status::UpToDate:
        ReportStatus(StatusType::Notice, tr("All items are up to date."));
        break;
    case Status::UpdatesAvailable:
        ReportStatus(StatusType::Notice, tr("%n update(s) available", nullptr, result.updates));
        break;
    case Status::Failed:
        ReportStatus(StatusType::Error, tr("Couldn't check for updates: %1").arg(result.message));
        break;
    }
}

} // namespace Hivora
