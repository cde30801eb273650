#pragma once

#include "kelvara_export.h"

#include <QString>

#include <memory>

class QWidget;
class QDataStream;

namespace kelvara
{

class Attribute;

// A node of the host's object tree; preference nodes hear of their attributes' events.
//
// Event codes passed to OnAttributeEvent by this host:
//   0  the user edited the value (preference window, or --set-preference on the command line)
//   1  a plug-in set the value with Attribute::SetValue(text, true)
//   2  the value was reset to its default (Restore Defaults in the preference window)
class KELVARA_EXPORT Node
{
public:
    Node(const QString &name, const QString &stringId);
    virtual ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Set-up after construction.
    virtual void Initialize();
    // Reports an event of an attribute that a watch of this node is bound to.
    virtual void OnAttributeEvent(const Attribute &attribute, int event);
    // Generic node event.
    virtual void OnEvent(int event);
    virtual QString Name() const;
    virtual void SetName(const QString &name);
    virtual QString StringID() const;
    virtual void SetStringID(const QString &id);
    virtual QString DisplayName() const;
    virtual void SetDisplayName(const QString &name);
    virtual QString HelpID() const;
    virtual void SetHelpID(const QString &id);
    // A properties window of the node; this host has none.
    virtual QWidget *CreatePropertiesWindow(QWidget *parent);
    virtual void Serialize(QDataStream &stream);
    virtual bool CheckValidity() const;
    virtual QString RuntimeClass() const;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace kelvara
