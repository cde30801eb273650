#pragma once

#include <QDialog>
#include <QHash>
#include <QList>

class QWidget;

namespace kelvara
{
class Attribute;
}

namespace kelvara::app
{

// The host's preference window: every attribute of every node, by group. Each change is
// reported to the attribute's node at once as a user edit, and the greying is read again
// afterwards because the node may have changed it. An action is a button, which asks its
// question first.
class PreferencesDialog : public QDialog
{
    Q_OBJECT
public:
    explicit PreferencesDialog(QWidget *parent = nullptr);

    // The editor widget of an attribute, or null (for tests and tools).
    QWidget *Editor(const QString &group, const QString &name) const;
    // Reads every value and greying from the attributes again.
    void Refresh();

    // Applies a value in the text form of the command line: "true"/"false" for a switch,
    // the item's number or text for an enumeration, a decimal number for an integer.
    // Answers false with a message when the value does not fit the attribute.
    static bool EditFromText(Attribute *attribute, const QString &text, QString *error);
    // The attribute of a group and name, or null.
    static Attribute *Find(const QString &group, const QString &name);

private:
    void Report(Attribute *attribute, const QString &value);
    // Carries out an action, after its question when it has one.
    void Carry(Attribute *attribute);
    void RestoreDefaults();

    struct Row {
        Attribute *attribute;
        QWidget *editor;
    };
    QList<Row> m_rows;
    bool m_refreshing = false;
};

} // namespace kelvara::app
