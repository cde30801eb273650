#pragma once

#include "kelvara_export.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace kelvara
{

class Node;
class AttributeWatch;

// A value of the host's preference system, kept in the host's settings store
// under "Preferences/<group>/<name>".
class KELVARA_EXPORT Attribute
{
public:
    // Action: a command (a button in the preference window) that keeps no value.
    enum class Type { Bool, Enum, Integer, String, Action };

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

    Type ValueType() const;
    QString Name() const;
    QString Group() const;
    QString TranslatedName() const;
    QString TranslatedGroup() const;
    QString DefaultValue() const;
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
    class Private;
    std::unique_ptr<Private> const d;
};

// An attribute with a list of named items; its value is the index of the chosen item.
class KELVARA_EXPORT AttributeEnumeration : public Attribute
{
public:
    AttributeEnumeration(Type type, const QString &name, const QString &group, const QString &translatedName,
                         const QString &translatedGroup, const QString &defaultValue);
    ~AttributeEnumeration() override;

    // Appends an item; items are numbered from 0 in the order they were added.
    void AddItem(const QString &item);
    QStringList Items() const;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// An attribute that is a command rather than a value; it is never stored.
class KELVARA_EXPORT AttributeAction : public Attribute
{
public:
    AttributeAction(const QString &name, const QString &group, const QString &translatedName,
                    const QString &translatedGroup, const QString &translatedQuestion);
    ~AttributeAction() override;

    // The question the preference window asks before it carries the action out (empty: none).
    QString Question() const;
    // Host side: the user chose the action, and confirmed it (event 0).
    void Trigger();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// Binds a node to an attribute so the node hears of the attribute's events.
class KELVARA_EXPORT AttributeWatch : public Attribute
{
public:
    AttributeWatch(Node *owner, const QString &name);
    ~AttributeWatch() override;
    // Binds the watch to an attribute (once).
    void Connect(Attribute &attribute);
    Attribute *Bound() const;
    Node *WatchOwner() const;

protected:
    const Attribute *Target() const override;

private:
    friend class Attribute;
    class Private;
    std::unique_ptr<Private> const d;
};

namespace Preferences
{

// Each preference is constructed with name, group, translated name, translated group and default.
class KELVARA_EXPORT Bool
{
public:
    Bool(const QString &name, const QString &group, const QString &trName, const QString &trGroup, bool value);
    ~Bool();
    Bool(const Bool &) = delete;
    Bool &operator=(const Bool &) = delete;

    operator bool() const;
    Attribute &Attr();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

class KELVARA_EXPORT Enum
{
public:
    Enum(const QString &name, const QString &group, const QString &trName, const QString &trGroup, int value);
    ~Enum();
    Enum(const Enum &) = delete;
    Enum &operator=(const Enum &) = delete;

    operator int() const;
    AttributeEnumeration &Attr();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

class KELVARA_EXPORT Integer
{
public:
    Integer(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
            unsigned int value);
    ~Integer();
    Integer(const Integer &) = delete;
    Integer &operator=(const Integer &) = delete;

    operator unsigned int() const;
    Attribute &Attr();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

class KELVARA_EXPORT String
{
public:
    String(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
           const QString &value);
    ~String();
    String(const String &) = delete;
    String &operator=(const String &) = delete;

    operator QString() const;
    Attribute &Attr();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// A command; constructed with the question to confirm it by in place of a default value.
class KELVARA_EXPORT Action
{
public:
    Action(const QString &name, const QString &group, const QString &trName, const QString &trGroup,
           const QString &trQuestion);
    ~Action();
    Action(const Action &) = delete;
    Action &operator=(const Action &) = delete;

    AttributeAction &Attr();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace Preferences
} // namespace kelvara
