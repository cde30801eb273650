#include "kelvara/node.h"

#include <QDataStream>

namespace kelvara
{

Node::Node(const QString &name, const QString &stringId) : m_name(name), m_stringId(stringId) {}

Node::~Node() = default;

void Node::Initialize() {}

void Node::OnAttributeEvent(const Attribute &, int) {}

void Node::OnEvent(int) {}

QString Node::Name() const
{
    return m_name;
}

void Node::SetName(const QString &name)
{
    m_name = name;
}

QString Node::StringID() const
{
    return m_stringId;
}

void Node::SetStringID(const QString &id)
{
    m_stringId = id;
}

QString Node::DisplayName() const
{
    return m_displayName;
}

void Node::SetDisplayName(const QString &name)
{
    m_displayName = name;
}

QString Node::HelpID() const
{
    return m_helpId;
}

void Node::SetHelpID(const QString &id)
{
    m_helpId = id;
}

QWidget *Node::CreatePropertiesWindow(QWidget *)
{
    return nullptr;
}

void Node::Serialize(QDataStream &stream)
{
    stream << m_name << m_stringId << m_displayName << m_helpId;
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
