#pragma once

#include "kelvara_export.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kelvara
{

class Node;
class AttributeWatch;

// A value of the host's preference system, kept in the host's settings store
// under "Preferences/<group>/<name>".
class KELVARA_EXPORT Attribute
{
public:
    enum class Type { Bool, Enum, Integer, String };

    Attribute(Type type, const QString &name, const QString &group, const QString &translatedName,
              const QString &translatedGroup, const QString &defaultValue);
    virtual ~Attribute();
    Attribute(const Attribute &) = delete;
    Attribute &operator=(const Attribute &) = delete;

    // The value in text form ("true"/"false", decimal numbers, text).
    QString Value() const;
    // Sets a new text value and stores it; with notify the watches hear event 1.
    void SetValue(const QString &text, bool notify);
    // Host side: the user edited the value (event 0).
    void Edit(const QString &text);
    // Host side: back to the default value (event 2).
    void ResetToDefault();
    // Makes the attribute read-only (greyed) in the preference window.
    void SetConst(bool readOnly);
    bool IsConst() const;
    // Attaches or detaches (null) the node that owns the attribute; a detached attribute reports no events.
    void SetOwner(Node *owner);
    Node *Owner() const;
    // The same attribute, or a watch bound to it.
    bool operator==(const Attribute &other) const;

    Type ValueType() const { return m_type; }
    QString Name() const { return m_name; }
    QString Group() const { return m_group; }
    QString TranslatedName() const { return m_translatedName; }
    QString TranslatedGroup() const { return m_translatedGroup; }
    QString DefaultValue() const { return m_default; }
    // Settings key of the stored value.
    QString SettingsKey() const;

    // Sends an event to every watch's owner (while an owner is attached).
    void Notify(int event);

    // Every attribute alive, in construction order (for the preference window).
    static QList<Attribute *> All();

protected:
    virtual const Attribute *Target() const { return this; }

private:
    friend class AttributeWatch;
    Type m_type;
    QString m_name, m_group, m_translatedName, m_translatedGroup, m_default;
    QString m_value;
    bool m_const = false;
    Node *m_owner = nullptr;
    QList<AttributeWatch *> m_watches;
};

// An attribute with a list of named items; its value is the index of the chosen item.
class KELVARA_EXPORT AttributeEnumeration : public Attribute
{
public:
    using Attribute::Attribute;
    // Appends an item; items are numbered from 0 in the order they were added.
    void AddItem(const QString &item);
    QStringList Items() const { return m_items; }

private:
    QStringList m_items;
};

// Binds a node to an attribute so the node hears of the attribute's events.
class KELVARA_EXPORT AttributeWatch : public Attribute
{
public:
    AttributeWatch(Node *owner, const QString &name);
    ~AttributeWatch() override;
    // Binds the watch to an attribute (once).
    void Connect(Attribute &attribute);
    Attribute *Bound() const { return m_bound; }
    Node *WatchOwner() const { return m_watchOwner; }

protected:
    const Attribute *Target() const override;

private:
    friend class Attribute;
    Node *m_watchOwner;
    Attribute *m_bound = nullptr;
};

namespace Preferences
{

// Each preference is constructed with name, group, translated name, translated group and default.
class KELVARA_EXPORT Bool
{
public:
    Bool(const QString &name, const QString &group, const QString &trName, const QString &trGroup, bool value);
    operator bool() const;
    Attribute &Attr() { return m_attribute; }

private:
    Attribute m_attribute;
};

class KELVARA_EXPORT Enum
{
public:
    Enum(const QString &name, const QString &group, const QString &trName, const QString &trGroup, int value);
    operator int() const;
    AttributeEnumeration &Attr() { return m_attribute; }

private:
    AttributeEnumeration m_attribute;
};

class KELVARA_EXPORT Integer
{
public:
    Integer(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
            unsigned int value);
    operator unsigned int() const;
    Attribute &Attr() { return m_attribute; }

private:
    Attribute m_attribute;
};

class KELVARA_EXPORT String
{
public:
    String(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
           const QString &value);
    operator QString() const;
    Attribute &Attr() { return m_attribute; }

private:
    Attribute m_attribute;
};

} // namespace Preferences
} // namespace kelvara
