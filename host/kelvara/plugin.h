#pragma once

#include "kelvara_export.h"

#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

// windows.h names CreateWindowA or CreateWindowW with this macro: a translation unit that
// included it first would declare, override or call an operation of another name.
#ifdef CreateWindow
#undef CreateWindow
#endif

namespace kelvara
{

// The registration record a module constructs while it is loaded.
class KELVARA_EXPORT Plugin
{
public:
    using Initializer = void (*)();

    // Five texts (name, title, author, web address, build time) and the module's initializer.
    Plugin(const QString &name, const QString &title, const QString &author, const QString &webAddress,
           const QString &buildTime, Initializer initializer);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    // Records the version of a plug-in by name.
    static void SetVersion(const QString &name, const QString &version);
    // The version recorded for a name, or empty.
    static QString Version(const QString &name);

    QStringList Texts() const;
    Initializer InitializerFunction() const;

    // Records constructed and not yet destroyed, oldest first.
    static QList<Plugin *> Registered();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// A plug-in that offers a window of its own.
class KELVARA_EXPORT WindowPlugin : public QObject
{
    Q_OBJECT
public:
    WindowPlugin(const QString &name, const QString &title);
    ~WindowPlugin() override;

    // Called once after the module's initializer.
    virtual void Initialize();
    // Called once before the module is unloaded.
    virtual void Shutdown();
    // Whether the window is offered.
    virtual bool IsEnabled();
    // Creates the window, or answers null when it exists already.
    virtual QWidget *CreateWindow(QWidget *parent, const QString &title);
    // The existing window, or null.
    virtual QWidget *Window();
    // The plug-in's name, not translated.
    virtual QString Name();
    // The plug-in's title, translated.
    virtual QString Title();
    // Whether the host lists the plug-in in its Window menu.
    virtual bool AddToWindowMenu();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// A window plug-in that shows web pages and trades content with the host.
class KELVARA_EXPORT WebBrowserPlugin : public WindowPlugin
{
    Q_OBJECT
public:
    WebBrowserPlugin(const QString &name, const QString &title);

    // Loads a numbered page in the window.
    virtual void OpenPage(int page);
    // Hands files of an upload kind (0 stamp, 1 stencil, 2 mesh) to the plug-in.
    virtual void Upload(const QStringList &files, int kind);
    // Appends installed files of a content kind (0 stamps, 1 stencils, 2 meshes) to the list.
    virtual void ListContent(int kind, QList<QFileInfo> &files, const QString &nameFilter);
};

} // namespace kelvara
