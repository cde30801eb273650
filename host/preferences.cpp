#include "kelvara/preferences.h"

#include "kelvara/node.h"
#include "ownedtext_p.h"

#include <QSettings>

namespace kelvara
{

namespace
{
QList<Attribute *> &allAttributes()
{
    static QList<Attribute *> list;
    return list;
}

// Secrets are kept for the session only: the settings store is a plain text file.
bool isStored(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}
} // namespace

Attribute::Attribute(Type type, const QString &name, const QString &group, const QString &translatedName,
                     const QString &translatedGroup, const QString &defaultValue)
    : m_type(type), m_name(OwnedText(name)), m_group(OwnedText(group)), m_translatedName(OwnedText(translatedName)),
      m_translatedGroup(OwnedText(translatedGroup)), m_default(OwnedText(defaultValue)), m_value(m_default)
{
    if (isStored(m_name)) {
        const QSettings settings;
        m_value = settings.value(SettingsKey(), defaultValue).toString();
    }
    if (!m_name.isEmpty())
        allAttributes().append(this);
}

Attribute::~Attribute()
{
    for (AttributeWatch *watch : qAsConst(m_watches))
        watch->m_bound = nullptr;
    allAttributes().removeAll(this);
}

QString Attribute::Value() const
{
    return Target()->m_value;
}

void Attribute::SetValue(const QString &text, bool notify)
{
    Attribute *target = const_cast<Attribute *>(Target());
    if (target != this) {
        target->SetValue(text, notify);
        return;
    }
    m_value = OwnedText(text); // it also goes into the settings store's process-wide cache
    if (isStored(m_name)) {
        QSettings settings;
        settings.setValue(SettingsKey(), m_value);
    }
    if (notify)
        Notify(1);
}

void Attribute::Edit(const QString &text)
{
    SetValue(text, false);
    const_cast<Attribute *>(Target())->Notify(0);
}

void Attribute::ResetToDefault()
{
    Attribute *target = const_cast<Attribute *>(Target());
    target->SetValue(target->m_default, false);
    target->Notify(2);
}

void Attribute::SetConst(bool readOnly)
{
    Attribute *target = const_cast<Attribute *>(Target());
    if (target != this) {
        target->SetConst(readOnly);
        return;
    }
    m_const = readOnly;
}

bool Attribute::IsConst() const
{
    return Target()->m_const;
}

void Attribute::SetOwner(Node *owner)
{
    m_owner = owner;
}

Node *Attribute::Owner() const
{
    return m_owner;
}

bool Attribute::operator==(const Attribute &other) const
{
    return Target() == other.Target();
}

QString Attribute::SettingsKey() const
{
    return QStringLiteral("Preferences/") + m_group + QLatin1Char('/') + m_name;
}

void Attribute::Notify(int event)
{
    // A copy: a node may connect or drop watches while it handles the event.
    const QList<AttributeWatch *> watches = m_watches;
    for (AttributeWatch *watch : watches) {
        if (!m_watches.contains(watch))
            continue;
        Node *node = watch->m_watchOwner;
        if (node && m_owner)
            node->OnAttributeEvent(*this, event);
    }
}

QList<Attribute *> Attribute::All()
{
    return allAttributes();
}

void AttributeEnumeration::AddItem(const QString &item)
{
    m_items.append(item);
}

AttributeWatch::AttributeWatch(Node *owner, const QString &name)
    : Attribute(Type::String, QString(), QString(), QString(), QString(), QString()), m_watchOwner(owner)
{
    Q_UNUSED(name)
}

AttributeWatch::~AttributeWatch()
{
    if (m_bound)
        m_bound->m_watches.removeAll(this);
}

void AttributeWatch::Connect(Attribute &attribute)
{
    if (m_bound)
        m_bound->m_watches.removeAll(this);
    m_bound = &attribute;
    attribute.m_watches.append(this);
    // The node that declares the preference is its owner until it detaches itself.
    if (!attribute.Owner())
        attribute.SetOwner(m_watchOwner);
}

const Attribute *AttributeWatch::Target() const
{
    return m_bound ? m_bound : this;
}

namespace Preferences
{

namespace
{
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

Bool::Bool(const QString &name, const QString &group, const QString &trName, const QString &trGroup, bool value)
    : m_attribute(Attribute::Type::Bool, name, group, trName, trGroup, boolText(value))
{
}

Bool::operator bool() const
{
    const QString v = m_attribute.Value().trimmed().toLower();
    return v == QLatin1String("true") || v == QLatin1String("1");
}

Enum::Enum(const QString &name, const QString &group, const QString &trName, const QString &trGroup, int value)
    : m_attribute(Attribute::Type::Enum, name, group, trName, trGroup, QString::number(value))
{
}

Enum::operator int() const
{
    return m_attribute.Value().toInt();
}

Integer::Integer(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
                 unsigned int value)
    : m_attribute(Attribute::Type::Integer, name, group, trName, trGroup, QString::number(value))
{
}

Integer::operator unsigned int() const
{
    return m_attribute.Value().toUInt();
}

String::String(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
               const QString &value)
    : m_attribute(Attribute::Type::String, name, group, trName, trGroup, value)
{
}

String::operator QString() const
{
    return m_attribute.Value();
}

} // namespace Preferences
} // namespace kelvara
