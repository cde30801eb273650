#pragma once

#include "types.h"

#include <QString>

class QWidget;

namespace Hivora
{

// The proxy the preferences ask for.
struct ProxySettings {
    ProxyType type = ProxyType::Off;
    QString host;
    unsigned int port = 0;
    bool requiresAuthentication = false;
    QString userName;
    QString password;
};

// What the subsystems need to know of the plug-in around them. The plug-in object provides
// it, so that nothing below the plug-in reaches up for the plug-in itself.
class Environment
{
public:
    virtual ~Environment();

    // The path of a community folder; empty while the plug-in has no preferences.
    virtual QString Directory(DirectoryKind kind) = 0;
    virtual ProxySettings Proxy() const = 0;
    // The window a prompt goes over: the community window while it is open, else the host's.
    virtual QWidget *DialogParent() const = 0;
    // The host's window, which outlives the community window: a transfer's dialog goes there
    // when the community window is not open, or is going.
    virtual QWidget *HostWindow() const = 0;

    // The environment in force, or null (no plug-in object: defaults apply).
    static Environment *Current();
    static void SetCurrent(Environment *environment);
};

} // namespace Hivora
