/*
 * Hands out random tokens at log-in and finds the user again from the cookies a request carries.
 * Both maps are keyed by the SHA-256 of a token, so the token itself exists only in the answer to
 * LogIn() and at the client. Sessions live in memory and end with the process, while remembered
 * log-ins are read from remember.json at construction and written back whenever one is added or
 * removed. One mutex guards both maps and the writing of the file.
 */
#include "sessionstore.h"

#include "contentarchive.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace KelvaraSite
{

namespace
{

// Eight 32-bit words from the system's generator make 32 random bytes, written as 64 hex digits,
// which need no quoting in a cookie.
std::string newToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex().toStdString();
}

// The hash takes no salt, because a lookup has to reach the same map key from the token alone.
std::string tokenHash(const std::string &token)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256).toHex().toStdString();
}

QString rememberFile(const QString &folder)
{
    return folder + QStringLiteral("/remember.json");
}

} // namespace

SessionStore::SessionStore(const QString &stateFolder) : m_stateFolder(stateFolder)
{
    QFile file(rememberFile(stateFolder));
    // No file is the normal first start and leaves the map empty. Text that is not JSON does the
    // same, through an empty object.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const qint64 expires = qint64(entry.value(QLatin1String("expires")).toDouble());
        const std::string user = entry.value(QLatin1String("user")).toString().toStdString();
        // Expired entries are not loaded, but they stay in the file until the next save rewrites
        // it.
        if (expires > now && !user.empty())
            m_remembered[it.key().toStdString()] = {user, expires};
    }
}

// Each log-in adds a session and leaves the user's earlier ones valid, so several browsers can be
// logged in at once.
SessionStore::Tokens SessionStore::LogIn(const std::string &user, bool remember)
{
    Tokens tokens;
    tokens.session = newToken();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[tokenHash(tokens.session)] = user;
    if (remember) {
        tokens.remember = newToken();
        m_remembered[tokenHash(tokens.remember)] = {user, QDateTime::currentSecsSinceEpoch() + RememberSeconds};
        saveRemembered();
    }
    return tokens;
}

std::optional<std::string> SessionStore::User(const std::string &cookieHeader) const
{
    const std::string session = CookieValue(cookieHeader, SessionCookie);
    const std::string remember = CookieValue(cookieHeader, RememberCookie);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The session is tried first. An unknown one, such as a cookie from before a restart, falls
    // through to the remember token.
    if (!session.empty()) {
        const auto it = m_sessions.find(tokenHash(session));
        if (it != m_sessions.end())
            return it->second;
    }
    if (!remember.empty()) {
        const auto it = m_remembered.find(tokenHash(remember));
        // Checked again here because an entry can expire while the site runs.
        if (it != m_remembered.end() && it->second.expires > QDateTime::currentSecsSinceEpoch())
            return it->second.user;
    }
    return std::nullopt;
}

void SessionStore::LogOut(const std::string &cookieHeader)
{
    const std::string session = CookieValue(cookieHeader, SessionCookie);
    const std::string remember = CookieValue(cookieHeader, RememberCookie);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!session.empty())
        m_sessions.erase(tokenHash(session));
    // The file is rewritten only when an entry was really removed.
    if (!remember.empty() && m_remembered.erase(tokenHash(remember)) > 0)
        saveRemembered();
}

// In "a=1; kvl_session=x=y" the second pair loses its leading blank and splits at its first equals
// sign, giving "x=y". The first cookie of the name wins.
std::string SessionStore::CookieValue(const std::string &cookieHeader, const std::string &name)
{
    size_t start = 0;
    while (start < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', start);
        if (end == std::string::npos)
            end = cookieHeader.size();
        std::string pair = cookieHeader.substr(start, end - start);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, name) == 0 && equals == name.size())
            return pair.substr(equals + 1);
        start = end + 1;
    }
    return std::string();
}

// Writes the whole map, replacing the old file. JSON numbers are doubles, which hold these second
// counts exactly.
void SessionStore::saveRemembered() const
{
    QJsonObject object;
    for (const auto &entry : m_remembered)
        object.insert(QString::fromStdString(entry.first),
                      QJsonObject{{QStringLiteral("user"), QString::fromStdString(entry.second.user)},
                                  {QStringLiteral("expires"), double(entry.second.expires)}});
    QDir().mkpath(m_stateFolder);
    WriteFileAtomically(rememberFile(m_stateFolder), QJsonDocument(object).toJson());
}

} // namespace KelvaraSite
