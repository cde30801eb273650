#pragma once

// Log-ins of the site. A log-in gets a session cookie, and with "remember me" also a
// persistent cookie whose token survives a restart of the site (kept under the root folder,
// hashed, never in the clear).

#include <QString>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace KelvaraSite
{

class SessionStore
{
public:
    static constexpr const char *SessionCookie = "kvl_session";
    static constexpr const char *RememberCookie = "kvl_remember";
    static constexpr int RememberSeconds = 30 * 24 * 3600;

    // stateFolder holds remember.json; it is created when needed.
    explicit SessionStore(const QString &stateFolder);

    struct Tokens {
        std::string session;
        std::string remember; // empty without "remember me"
    };
    Tokens LogIn(const std::string &user, bool remember);
    // The user whose session or remember token the Cookie header carries.
    std::optional<std::string> User(const std::string &cookieHeader) const;
    void LogOut(const std::string &cookieHeader);

    // The value of one cookie in a Cookie header, empty when absent.
    static std::string CookieValue(const std::string &cookieHeader, const std::string &name);

private:
    struct Remembered {
        std::string user;
        qint64 expires; // seconds since the epoch, UTC
    };
    void saveRemembered() const; // with m_mutex held

    QString m_stateFolder;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_sessions;  // token hash to user
    std::map<std::string, Remembered> m_remembered; // token hash to user and expiry
};

} // namespace KelvaraSite
