#pragma once

// Shared fixtures of the browser tests: pointing the plug-in at a community site, and
// catching what would go to the desktop browser.

#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QUrl>

#include <condition_variable>
#include <mutex>

inline void useCommunity(const QString &host, const QString &scheme = QString(), int port = 0)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), host);
    if (scheme.isEmpty())
        settings.remove(QStringLiteral("CommunityScheme"));
    else
        settings.setValue(QStringLiteral("CommunityScheme"), scheme);
    if (port)
        settings.setValue(QStringLiteral("CommunityPort"), port);
    else
        settings.remove(QStringLiteral("CommunityPort"));
}

// Gives the plug-in a preference node whose community folder is the given one, so that
// downloads land there and nowhere else.
inline void useCommunityFolder(const QString &folder)
{
    Hivora::HivoraPlugin::Instance(); // the environment the services read
    if (!Hivora::HivoraPlugin::Preferences())
        Hivora::HivoraPlugin::SetPreferences(new Hivora::HivoraPreferences);
    Hivora::HivoraPlugin::Preferences()->SetCommunityFolder(folder);
}

// Stands in for the desktop browser: every address QDesktopServices::openUrl would hand to
// the system for one of the schemes arrives here instead.
class DesktopCapture : public QObject
{
    Q_OBJECT
public:
    explicit DesktopCapture(const QStringList &schemes) : m_schemes(schemes)
    {
        for (const QString &scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~DesktopCapture() override
    {
        for (const QString &scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }

private:
    QStringList m_schemes;
};

// Holds a server's answer back until the test opens it, so a page stays "loading".
class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
};
