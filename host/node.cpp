/*
 * Supplies the base behaviour of a node: four stored texts with their getters and setters, event
 * handlers that do nothing, and fixed answers for the rest. Derived classes override what they
 * need.
 */
#include "kelvara/node.h"

#include <QDataStream>

namespace kelvara
{

class Node::Private
{
public:
    QString name;
    QString stringId;
    QString displayName;
    QString helpId;
};

Node::Node(const QString &name, const QString &stringId) : d(new Private)
{
    d->name = name;
    d->stringId = stringId;
}

// Defaulted here because unique_ptr needs the complete Private to delete it.
Node::~Node() = default;

void Node::Initialize() {}

void Node::OnAttributeEvent(const Attribute &, int) {}

void Node::OnEvent(int) {}

QString Node::Name() const
{
    return d->name;
}

void Node::SetName(const QString &name)
{
    d->name = name;
}

QString Node::StringID() const
{
    return d->stringId;
}

void Node::SetStringID(const QString &id)
{
    d->stringId = id;
}

QString Node::DisplayName() const
{
    return d->displayName;
}

void Node::SetDisplayName(const QString &name)
{
    d->displayName = name;
}

QString Node::HelpID() const
{
    return d->helpId;
}

void Node::SetHelpID(const QString &id)
{
    d->helpId = id;
}

QWidget *Node::CreatePropertiesWindow(QWidget *)
{
    return nullptr;
}

void Node::Serialize(QDataStream &stream)
{
    // Writes only; a reader must take the four strings in this same order.
    stream << d->name << d->stringId << d->displayName << d->helpId;
}

bool Node::CheckValidity() const
{
    return true;
}

QString Node::RuntimeClass() const
{
    return QStringLiteral("kelvara::Node");
}

} // namespace kelvara
