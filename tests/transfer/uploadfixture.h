#pragma once

// Shared pieces of the upload tests: the plug-in pointed at a loopback community site, the
// beta-site credentials, the expected multipart body written out independently of the
// product's code, the host's status line recorded, and modal boxes answered from a timer.

#include "common/testhost.h"

#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <kelvara/kernel.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>
#include <QWindow>

// 29 hyphens, then the digits: the boundary line; the boundary itself has 27.
inline const QByteArray BoundaryLine = "-----------------------------13966343031107";

const char BetaUser[] = "beta tester";
const char BetaPassword[] = "s3cret:with colon";

inline void useLoopbackSite(int port)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("CommunityScheme"), QStringLiteral("http"));
    settings.setValue(QStringLiteral("CommunityPort"), port);
}

inline void useBetaCredentials()
{
    qputenv("HIVORA_BETA_SITE_USERNAME", BetaUser);
    qputenv("HIVORA_BETA_SITE_PASSWORD", BetaPassword);
}

inline QByteArray expectedAuthorization()
{
    return "Basic " + (QByteArray(BetaUser) + ':' + BetaPassword).toBase64();
}

struct Part {
    QByteArray name; // f or g
    QByteArray fileName;
    QByteArray type;
    QByteArray content;
};

inline QByteArray expectedBody(const QList<Part> &parts)
{
    QByteArray body;
    for (const Part &part : parts) {
        body += BoundaryLine + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"; filename=\"" + part.fileName + "\"\r\n";
        body += "Content-Type: " + part.type + "\r\n\r\n";
        body += part.content + "\r\n";
    }
    body += BoundaryLine + "--\r\n";
    return body;
}

// Binary content with line breaks, NULs and hyphen runs, but never the boundary.
inline QByteArray sampleContent(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    const QByteArray tricky = QByteArray("\r\n--\r\n\0\r\n----", 14);
    for (int at = 0; at + tricky.size() < size; at += 997)
        bytes.replace(at, tricky.size(), tricky);
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Everything the host's status line is given, in order.
class StatusRecorder : public QObject
{
public:
    StatusRecorder()
    {
        connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, this, [this](int type, const QString &text) {
            entries.append({type, text});
        });
    }
    bool contains(int type, const QString &text) const { return entries.contains({type, text}); }
    bool containsText(const QString &text) const
    {
        for (const auto &e : entries)
            if (e.second == text)
                return true;
        return false;
    }
    QList<QPair<int, QString>> entries;
};

// Answers the modal message boxes that come up while it lives: records each one and
// presses its OK (or its only) button.
class BoxAnswerer : public QObject
{
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        int buttonCount;
    };

    BoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Pressed once the box is on screen: focus moves to it as it maps.
            if (!box || box == m_last || !box->windowHandle() || !box->windowHandle()->isExposed())
                return;
            m_last = box;
            boxes.append({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        m_timer.start(5);
    }

    QList<Box> boxes;

private:
    QTimer m_timer;
    QPointer<QMessageBox> m_last;
};
