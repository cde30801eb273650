/*
 * Preferences are held as text: an attribute takes its stored value from QSettings when it is
 * made, and SetValue() writes changes back for names that may be stored. A named attribute enters
 * a process-wide list, while a watch stays nameless and passes reads and writes to the attribute
 * it is connected to, found through Target(). A change is stored first and then announced through
 * Notify() to the nodes behind the connected watches. Attribute and watch hold plain pointers to
 * one another and each destructor clears the other side, so either may go first.
 */
#include "kelvara/preferences.h"

#include "kelvara/node.h"
#include "ownedtext_p.h"

#include <QSettings>

namespace kelvara
{

namespace
{
// Built on first use, so attributes of static storage can register whatever the initialisation
// order between source files. A named attribute calls this in its constructor, so the list also
// outlives it at exit.
QList<Attribute *> &allAttributes()
{
    static QList<Attribute *> list;
    return list;
}

// Secrets are kept for the session only: the settings store is a plain text file.
bool isStored(const QString &name)
{
    // Watches have an empty name and nothing to store. A name such as "ProxyPassword" matches in
    // any letter case, so its value stays in memory.
    return !name.isEmpty() && !name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}
} // namespace

class AttributeWatch::Private
{
public:
    Node *watchOwner = nullptr;
    Attribute *bound = nullptr;
};

class Attribute::Private
{
public:
    Type type = Type::String;
    QString name, group, translatedName, translatedGroup, defaultValue;
    QString value;
    bool readOnly = false;
    Node *owner = nullptr;
    QList<AttributeWatch *> watches;
};

Attribute::Attribute(Type type, const QString &name, const QString &group, const QString &translatedName,
                     const QString &translatedGroup, const QString &defaultValue)
    : d(new Private)
{
    d->type = type;
    d->name = OwnedText(name);
    d->group = OwnedText(group);
    d->translatedName = OwnedText(translatedName);
    d->translatedGroup = OwnedText(translatedGroup);
    d->defaultValue = OwnedText(defaultValue);
    d->value = d->defaultValue;
    // The key is built from group and name, so both are set before this. QSettings finds its store
    // by the organization and application names in QCoreApplication, which have to be set by now
    // for a stored value to replace the default.
    if (type != Type::Action && isStored(d->name)) {
        const QSettings settings;
        d->value = settings.value(SettingsKey(), defaultValue).toString();
    }
    if (!d->name.isEmpty())
        allAttributes().append(this);
}

Attribute::~Attribute()
{
    // watch->d is the watch's own Private, not the one of its Attribute base. Without this, a
    // watch that outlives the attribute would follow a dangling pointer in Target().
    for (AttributeWatch *watch : qAsConst(d->watches))
        watch->d->bound = nullptr;
    allAttributes().removeAll(this);
}

QString Attribute::Value() const
{
    return Target()->d->value;
}

void Attribute::SetValue(const QString &text, bool notify)
{
    // For a watch this is the bound attribute, which then stores, saves and notifies by itself;
    // the watch's own value is left alone.
    Attribute *target = const_cast<Attribute *>(Target());
    if (target != this) {
        target->SetValue(text, notify);
        return;
    }
    d->value = OwnedText(text); // it also goes into the settings store's process-wide cache
    if (d->type != Type::Action && isStored(d->name)) {
        QSettings settings;
        settings.setValue(SettingsKey(), d->value);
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
    // The default is the target's: a watch's own default is empty and would blank the preference.
    target->SetValue(target->d->defaultValue, false);
    target->Notify(2);
}

void Attribute::SetConst(bool readOnly)
{
    Attribute *target = const_cast<Attribute *>(Target());
    if (target != this) {
        target->SetConst(readOnly);
        return;
    }
    d->readOnly = readOnly;
}

bool Attribute::IsConst() const
{
    return Target()->d->readOnly;
}

void Attribute::SetOwner(Node *owner)
{
    d->owner = owner;
}

Node *Attribute::Owner() const
{
    return d->owner;
}

// Compares identity, not values: two watches on one attribute are equal, so a node can match the
// attribute it gets in OnAttributeEvent() against its watches.
bool Attribute::operator==(const Attribute &other) const
{
    return Target() == other.Target();
}

Attribute::Type Attribute::ValueType() const
{
    return d->type;
}

QString Attribute::Name() const
{
    return d->name;
}

QString Attribute::Group() const
{
    return d->group;
}

QString Attribute::TranslatedName() const
{
    return d->translatedName;
}

QString Attribute::TranslatedGroup() const
{
    return d->translatedGroup;
}

QString Attribute::DefaultValue() const
{
    return d->defaultValue;
}

// Group "View" and name "Grid" give "Preferences/View/Grid". Attributes with the same group and
// name share one stored value.
QString Attribute::SettingsKey() const
{
    return QStringLiteral("Preferences/") + d->group + QLatin1Char('/') + d->name;
}

void Attribute::Notify(int event)
{
    // A copy: a node may connect or drop watches while it handles the event.
    const QList<AttributeWatch *> watches = d->watches;
    for (AttributeWatch *watch : watches) {
        // A handler may have destroyed this watch, so its address is looked up before the pointer
        // is followed. A watch added meanwhile is not in the copy and misses this event.
        if (!d->watches.contains(watch))
            continue;
        Node *node = watch->d->watchOwner;
        // An attribute without an owner tells no node, even with watches connected. SetOwner()
        // with null has this effect until an owner is set again, by hand or by the next Connect().
        if (node && d->owner)
            node->OnAttributeEvent(*this, event);
    }
}

QList<Attribute *> Attribute::All()
{
    return allAttributes();
}

class AttributeEnumeration::Private
{
public:
    QStringList items;
};

AttributeEnumeration::AttributeEnumeration(Type type, const QString &name, const QString &group,
                                           const QString &translatedName, const QString &translatedGroup,
                                           const QString &defaultValue)
    : Attribute(type, name, group, translatedName, translatedGroup, defaultValue), d(new Private)
{
}

AttributeEnumeration::~AttributeEnumeration() = default;

void AttributeEnumeration::AddItem(const QString &item)
{
    d->items.append(item);
}

QStringList AttributeEnumeration::Items() const
{
    return d->items;
}

class AttributeAction::Private
{
public:
    QString question;
};

AttributeAction::AttributeAction(const QString &name, const QString &group, const QString &translatedName,
                                 const QString &translatedGroup, const QString &translatedQuestion)
    : Attribute(Type::Action, name, group, translatedName, translatedGroup, QString()), d(new Private)
{
    d->question = OwnedText(translatedQuestion);
}

AttributeAction::~AttributeAction() = default;

QString AttributeAction::Question() const
{
    return d->question;
}

void AttributeAction::Trigger()
{
    Notify(0);
}

AttributeWatch::AttributeWatch(Node *owner, const QString &name)
    : Attribute(Type::String, QString(), QString(), QString(), QString(), QString()), d(new Private)
{
    Q_UNUSED(name)
    d->watchOwner = owner;
}

AttributeWatch::~AttributeWatch()
{
    if (d->bound)
        d->bound->d->watches.removeAll(this);
}

void AttributeWatch::Connect(Attribute &attribute)
{
    // Leaving the old list first also keeps a repeated Connect() to the same attribute from
    // listing the watch twice, which would deliver its events twice.
    if (d->bound)
        d->bound->d->watches.removeAll(this);
    d->bound = &attribute;
    attribute.d->watches.append(this);
    // The node that declares the preference is its owner until it detaches itself.
    if (!attribute.Owner())
        attribute.SetOwner(d->watchOwner);
}

Attribute *AttributeWatch::Bound() const
{
    return d->bound;
}

Node *AttributeWatch::WatchOwner() const
{
    return d->watchOwner;
}

const Attribute *AttributeWatch::Target() const
{
    return d->bound ? d->bound : this;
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

// Each preference owns its attribute.
class Bool::Private
{
public:
    Attribute attribute;
};

class Enum::Private
{
public:
    AttributeEnumeration attribute;
};

class Integer::Private
{
public:
    Attribute attribute;
};

class String::Private
{
public:
    Attribute attribute;
};

class Action::Private
{
public:
    AttributeAction attribute;
};

// The attribute is built in place inside Private, by C++17 rules without a copy. That matters
// because its constructor lists its own address.
Bool::Bool(const QString &name, const QString &group, const QString &trName, const QString &trGroup, bool value)
    : d(new Private{Attribute(Attribute::Type::Bool, name, group, trName, trGroup, boolText(value))})
{
}

Bool::~Bool() = default;

Bool::operator bool() const
{
    // Text other than "true" or "1" reads as false, once outer blanks and letter case are evened
    // out: " TRUE " is true.
    const QString v = d->attribute.Value().trimmed().toLower();
    return v == QLatin1String("true") || v == QLatin1String("1");
}

Attribute &Bool::Attr()
{
    return d->attribute;
}

Enum::Enum(const QString &name, const QString &group, const QString &trName, const QString &trGroup, int value)
    : d(new Private{AttributeEnumeration(Attribute::Type::Enum, name, group, trName, trGroup, QString::number(value))})
{
}

Enum::~Enum() = default;

Enum::operator int() const
{
    // toInt() gives 0 for text that is no number, so such a stored value reads as 0, not as the
    // default.
    return d->attribute.Value().toInt();
}

AttributeEnumeration &Enum::Attr()
{
    return d->attribute;
}

Integer::Integer(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
                 unsigned int value)
    : d(new Private{Attribute(Attribute::Type::Integer, name, group, trName, trGroup, QString::number(value))})
{
}

Integer::~Integer() = default;

Integer::operator unsigned int() const
{
    return d->attribute.Value().toUInt();
}

Attribute &Integer::Attr()
{
    return d->attribute;
}

String::String(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
               const QString &value)
    : d(new Private{Attribute(Attribute::Type::String, name, group, trName, trGroup, value)})
{
}

String::~String() = default;

String::operator QString() const
{
    return d->attribute.Value();
}

Attribute &String::Attr()
{
    return d->attribute;
}

Action::Action(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
               const QString &trQuestion)
    : d(new Private{AttributeAction(name, group, trName, trGroup, trQuestion)})
{
}

Action::~Action() = default;

AttributeAction &Action::Attr()
{
    return d->attribute;
}

} // namespace Preferences
} // namespace kelvara
