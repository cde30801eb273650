/*
 * Builds a preference window from the registered attributes, one box per group and one editor per
 * attribute, and turns command-line text into attribute values without needing a window. An
 * editor's change goes through Report to the attribute, and Refresh then reads every attribute
 * back into its editor, so the window shows what the attributes hold and not what was typed.
 * Actions take their own way through Carry. While Refresh writes to the editors, their signals
 * must not count as edits by the user.
 */
#include "preferencesdialog.h"

#include <kelvara/preferences.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace kelvara::app
{

namespace
{
// Matches the word anywhere in the name and in any case, so "ProxyPassword" gets a masked field.
bool isPasswordName(const QString &name)
{
    return name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

QString label(const Attribute *attribute)
{
    return attribute->TranslatedName().isEmpty() ? attribute->Name() : attribute->TranslatedName();
}
} // namespace

PreferencesDialog::PreferencesDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr("Preferences"));
    setObjectName(QStringLiteral("PreferencesDialog"));

    auto *content = new QWidget;
    auto *contentLayout = new QVBoxLayout(content);

    // Groups in the order their first attribute was declared.
    QList<QString> groups;
    // A hash keeps no order, so the list above remembers the order of the groups and this only
    // gathers their members.
    QHash<QString, QList<Attribute *>> byGroup;
    for (Attribute *attribute : Attribute::All()) {
        if (!byGroup.contains(attribute->Group()))
            groups.append(attribute->Group());
        byGroup[attribute->Group()].append(attribute);
    }

    for (const QString &group : qAsConst(groups)) {
        const QList<Attribute *> attributes = byGroup.value(group);
        const QString title =
            attributes.first()->TranslatedGroup().isEmpty() ? group : attributes.first()->TranslatedGroup();
        auto *box = new QGroupBox(title);
        auto *form = new QFormLayout(box);
        for (Attribute *attribute : attributes) {
            QWidget *editor = nullptr;
            switch (attribute->ValueType()) {
            case Attribute::Type::Bool: {
                auto *check = new QCheckBox;
                connect(check, &QCheckBox::toggled, this, [this, attribute](bool on) {
                    Report(attribute, on ? QStringLiteral("true") : QStringLiteral("false"));
                });
                editor = check;
                break;
            }
            case Attribute::Type::Enum: {
                auto *combo = new QComboBox;
                if (auto *enumeration = dynamic_cast<AttributeEnumeration *>(attribute))
                    combo->addItems(enumeration->Items());
                // Sent only when the user picks an item, not when Refresh sets the index. Picking
                // the present item again is sent too, and Report drops it.
                connect(combo, QOverload<int>::of(&QComboBox::activated), this,
                        [this, attribute](int index) { Report(attribute, QString::number(index)); });
                editor = combo;
                break;
            }
            case Attribute::Type::Integer: {
                auto *spin = new QSpinBox;
                // A spin box stops at 99 by default and would cut larger values down as soon as
                // Refresh showed them.
                spin->setRange(0, INT_MAX);
                // One report per finished entry, not one per digit typed.
                spin->setKeyboardTracking(false);
                connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this,
                        [this, attribute](int value) { Report(attribute, QString::number(value)); });
                editor = spin;
                break;
            }
            case Attribute::Type::Action: {
                auto *button = new QPushButton(label(attribute));
                // Return in a field must not carry out an action.
                button->setAutoDefault(false);
                connect(button, &QPushButton::clicked, this, [this, attribute]() { Carry(attribute); });
                editor = button;
                break;
            }
            case Attribute::Type::String: {
                auto *line = new QLineEdit;
                if (isPasswordName(attribute->Name()))
                    line->setEchoMode(QLineEdit::Password);
                // Comes on Return and again when the field loses focus; the second time the value
                // is unchanged and Report ignores it.
                connect(line, &QLineEdit::editingFinished, this,
                        [this, attribute, line]() { Report(attribute, line->text()); });
                editor = line;
                break;
            }
            }
            // The name has the form "Group/Name", so one editor can be found among the window's
            // children.
            editor->setObjectName(attribute->Group() + QLatin1Char('/') + attribute->Name());
            // A button carries its own label.
            form->addRow(attribute->ValueType() == Attribute::Type::Action ? QString() : label(attribute), editor);
            m_rows.append({attribute, editor});
        }
        contentLayout->addWidget(box);
    }
    contentLayout->addStretch();

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close | QDialogButtonBox::RestoreDefaults);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this,
            &PreferencesDialog::RestoreDefaults);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(scroll);
    layout->addWidget(buttons);
    resize(520, 480);
    Refresh();
}

QWidget *PreferencesDialog::Editor(const QString &group, const QString &name) const
{
    for (const Row &row : m_rows)
        if (row.attribute->Group() == group && row.attribute->Name() == name)
            return row.editor;
    return nullptr;
}

// Updates all rows, not just the edited one, since an edit or action may change other attributes
// as well. Text that is not a number reads as 0 for lists and number fields.
void PreferencesDialog::Refresh()
{
    m_refreshing = true;
    for (const Row &row : qAsConst(m_rows)) {
        // Holds back this editor's signals until the end of the round; otherwise setting a value
        // would come back as an edit. The m_refreshing flag makes Report refuse any that arrive by
        // another way.
        const QSignalBlocker blocker(row.editor);
        const QString value = row.attribute->Value();
        if (auto *check = qobject_cast<QCheckBox *>(row.editor))
            check->setChecked(value.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                              value.trimmed() == QLatin1String("1"));
        else if (auto *combo = qobject_cast<QComboBox *>(row.editor))
            combo->setCurrentIndex(value.toInt());
        else if (auto *spin = qobject_cast<QSpinBox *>(row.editor))
            spin->setValue(value.toInt());
        else if (auto *line = qobject_cast<QLineEdit *>(row.editor)) {
            // Setting the text moves the cursor to the end, so a field that already shows the
            // value is left alone.
            if (line->text() != value)
                line->setText(value);
        }
        row.editor->setEnabled(!row.attribute->IsConst());
    }
    m_refreshing = false;
}

// Equal values stop here, so an attribute hears only of real changes. The refresh afterwards shows
// the value the attribute holds now, even if it differs from the one passed in.
void PreferencesDialog::Report(Attribute *attribute, const QString &value)
{
    if (m_refreshing || attribute->Value() == value)
        return;
    attribute->Edit(value);
    Refresh();
}

void PreferencesDialog::Carry(Attribute *attribute)
{
    auto *action = dynamic_cast<AttributeAction *>(attribute);
    if (!action)
        return;
    if (!action->Question().isEmpty()) {
        QMessageBox box(QMessageBox::Question, windowTitle(), action->Question(), QMessageBox::Yes | QMessageBox::No,
                        this);
        box.setObjectName(QStringLiteral("PreferencesQuestion"));
        // Return in the question means No; the action runs only after an explicit Yes.
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    action->Trigger();
    Refresh();
}

void PreferencesDialog::RestoreDefaults()
{
    // A copy: a node may add or drop attributes while it hears of the reset.
    const QList<Row> rows = m_rows;
    // The order of the tests matters: the pointer is looked up in the current list before it is
    // used, because resetting an earlier attribute may have removed this one. Actions have no
    // value to reset.
    for (const Row &row : rows)
        if (Attribute::All().contains(row.attribute) && row.attribute->ValueType() != Attribute::Type::Action)
            row.attribute->ResetToDefault();
    Refresh();
}

// Searches the registered attributes themselves, not the rows, so it works without a dialog. An
// unknown pair gives null.
Attribute *PreferencesDialog::Find(const QString &group, const QString &name)
{
    for (Attribute *attribute : Attribute::All())
        if (attribute->Group() == group && attribute->Name() == name)
            return attribute;
    return nullptr;
}

// Brings the text into the form the editors also report: "true" or "false", a list index, or a
// plain number. On failure it writes the message, answers false and leaves the attribute
// untouched; error must not be null.
bool PreferencesDialog::EditFromText(Attribute *attribute, const QString &text, QString *error)
{
    QString value;
    switch (attribute->ValueType()) {
    case Attribute::Type::Bool: {
        // Case and surrounding spaces do not matter: " TRUE " and "1" both give "true".
        const QString word = text.trimmed().toLower();
        if (word == QLatin1String("true") || word == QLatin1String("1"))
            value = QStringLiteral("true");
        else if (word == QLatin1String("false") || word == QLatin1String("0"))
            value = QStringLiteral("false");
        else {
            *error = tr("%1 is a switch: give true or false, not \"%2\"").arg(attribute->Name(), text);
            return false;
        }
        break;
    }
    case Attribute::Type::Enum: {
        const auto *enumeration = dynamic_cast<const AttributeEnumeration *>(attribute);
        const QStringList items = enumeration ? enumeration->Items() : QStringList();
        bool ok = false;
        // A number within range is taken as the index before names are tried. With three items "2"
        // selects the last, while "3" is compared with the item names and refused if none matches.
        const int number = text.trimmed().toInt(&ok);
        if (ok && number >= 0 && number < items.size()) {
            value = QString::number(number);
        } else {
            int index = -1;
            for (int i = 0; i < items.size() && index < 0; ++i)
                if (items.at(i).compare(text.trimmed(), Qt::CaseInsensitive) == 0)
                    index = i;
            if (index < 0) {
                *error =
                    tr("%1 is one of %2, not \"%3\"").arg(attribute->Name(), items.join(QLatin1String(", ")), text);
                return false;
            }
            value = QString::number(index);
        }
        break;
    }
    case Attribute::Type::Integer: {
        bool ok = false;
        // Negative numbers are refused by the unsigned conversion, and leading zeros go: "007" is
        // stored as "7".
        const uint number = text.trimmed().toUInt(&ok);
        if (!ok) {
            *error = tr("%1 is a number, not \"%2\"").arg(attribute->Name(), text);
            return false;
        }
        value = QString::number(number);
        break;
    }
    case Attribute::Type::String:
        // Taken as it is, with its spaces, unlike the other types.
        value = text;
        break;
    case Attribute::Type::Action:
        *error = tr("%1 is an action of the preference window, not a value").arg(attribute->Name());
        return false;
    }
    // Called even when the value equals the present one, which Report would have skipped.
    attribute->Edit(value);
    return true;
}

} // namespace kelvara::app
