#pragma once

// Shared fixtures of the networking tests: a plug-in with a preference node and a community
// folder of its own, the community host setting, real proxies on the loopback, a driver for
// the authentication prompts, and a catcher for warnings.

#include "network/authenticationdialog.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

// A preference node installed in the plug-in, its community folder in a temporary folder.
struct PluginFixture {
    QTemporaryDir dir;
    Hivora::HivoraPreferences *preferences = nullptr;

    PluginFixture()
    {
        preferences = new Hivora::HivoraPreferences;
        Hivora::HivoraPlugin::Instance(); // the environment the services read
        Hivora::HivoraPlugin::SetPreferences(preferences);
        preferences->SetCommunityFolder(dir.path());
    }
    ~PluginFixture()
    {
        Hivora::HivoraPlugin::SetPreferences(nullptr);
        delete preferences;
    }
    QString cookiesFolder() const { return dir.path() + QStringLiteral("/Cookies"); }
    QString cookiesFile() const { return cookiesFolder() + QStringLiteral("/cookies.ini"); }

    void setProxy(int type, const QString &host, unsigned port, bool auth, const QString &user, const QString &password)
    {
        preferences->ProxyTypePreference().Attr().SetValue(QString::number(type), false);
        preferences->ProxyHostPreference().Attr().SetValue(host, false);
        preferences->ProxyPortPreference().Attr().SetValue(QString::number(port), false);
        preferences->ProxyAuthenticationPreference().Attr().SetValue(
            auth ? QStringLiteral("true") : QStringLiteral("false"), false);
        preferences->ProxyUserNamePreference().Attr().SetValue(user, false);
        preferences->ProxyPasswordPreference().Attr().SetValue(password, false);
    }
};

inline void setCommunityHost(const QString &host)
{
    QSettings settings;
    settings.setValue(QStringLiteral("Hivora/CommunityHost"), host);
    settings.setValue(QStringLiteral("Hivora/CommunityScheme"), QStringLiteral("http"));
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool waitForListener(quint16 port)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20); // the proxy process is starting up; nothing to drive
    }
    return false;
}

// A real proxy process on 127.0.0.1, stopped with the object.
class ProxyProcess
{
public:
    ~ProxyProcess() { stop(); }
    quint16 port() const { return m_port; }
    bool running() const { return m_process.state() == QProcess::Running; }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    // tinyproxy, an HTTP proxy; with a user, it asks for Basic proxy authentication.
    bool startTinyproxy(const QString &user = QString(), const QString &password = QString())
    {
        m_port = freePort();
        QFile config(m_dir.filePath(QStringLiteral("tinyproxy.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        QByteArray text = "Port " + QByteArray::number(m_port) +
                          "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                          "Timeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                          m_dir.filePath(QStringLiteral("tinyproxy.log")).toUtf8() + "\"\n";
        // Names go on to an upstream that is not there, so the proxy never looks one up off
        // the machine and answers with its own page; the loopback it reaches directly.
        text += "Upstream http 127.0.0.1:" + QByteArray::number(freePort()) +
                "\nUpstream none \"127.0.0.1\"\nUpstream none \"localhost\"\n";
        if (!user.isEmpty())
            text += "BasicAuth " + user.toUtf8() + ' ' + password.toUtf8() + '\n';
        config.write(text);
        config.close();
        m_process.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
        return m_process.waitForStarted(5000) && waitForListener(m_port);
    }

    // microsocks, a SOCKS5 proxy; with a user, it asks for user name and password.
    bool startMicrosocks(const QString &user = QString(), const QString &password = QString())
    {
        m_port = freePort();
        QStringList args{QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(m_port)};
        if (!user.isEmpty())
            args << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
        m_process.start(QStringLiteral("microsocks"), args);
        return m_process.waitForStarted(5000) && waitForListener(m_port);
    }

    QByteArray log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("tinyproxy.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// Answers the authentication prompts as they open, one scripted answer each: it looks for
// the active modal dialog on a short timer, as a user would find it on screen.
class DialogDriver : public QObject
{
public:
    struct Answer {
        bool accept = false;
        QString user;
        QString password;
        bool deleteParent = false; // closes the window the prompt sits on, prompt and all
    };

    explicit DialogDriver(const QList<Answer> &answers) : m_answers(answers)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    QStringList introTexts;
    QStringList titles;
    QList<Qt::WindowFlags> flags;
    QList<QWidget *> parents;
    int extraDialogs = 0; // prompts that found no scripted answer (rejected)

private:
    void poll()
    {
        auto *dialog = qobject_cast<Hivora::AuthenticationDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog == m_last)
            return;
        m_last = dialog;
        introTexts << dialog->IntroLabel()->text();
        titles << dialog->windowTitle();
        flags << dialog->windowFlags();
        parents << dialog->parentWidget();
        if (m_answers.isEmpty()) {
            ++extraDialogs;
            dialog->reject();
            return;
        }
        const Answer answer = m_answers.takeFirst();
        if (answer.deleteParent) {
            delete dialog->parentWidget();
        } else if (answer.accept) {
            dialog->UserNameField()->setText(answer.user);
            dialog->PasswordField()->setText(answer.password);
            dialog->accept();
        } else {
            dialog->reject();
        }
    }

    QList<Answer> m_answers;
    QTimer m_timer;
    QPointer<Hivora::AuthenticationDialog> m_last;
};
Q_DECLARE_METATYPE(DialogDriver::Answer)

// Collects the warnings written while it lives.
class WarningCatcher
{
public:
    WarningCatcher()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(handler);
    }
    ~WarningCatcher()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList warnings;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg && s_current)
            s_current->warnings << message;
        else if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }
    static inline WarningCatcher *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};
