/*
 * Builds a user name and password prompt in a two-column grid, with the introduction and the
 * buttons spanning both columns. The caller sets the introduction, runs the dialog and reads the
 * fields afterwards.
 */
#include "authenticationdialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace Hivora
{

AuthenticationDialog::AuthenticationDialog(QWidget *parent)
    : QDialog(parent), m_grid(new QGridLayout(this)), m_introRow(new QHBoxLayout), m_introLabel(new QLabel(this)),
      m_userNameLabel(new QLabel(tr("Username:"), this)), m_userNameField(new QLineEdit(this)),
      m_passwordLabel(new QLabel(tr("Password:"), this)), m_passwordField(new QLineEdit(this)),
      m_buttonBox(new QDialogButtonBox(Qt::Horizontal, this))
{
    QSizePolicy policy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    // A fresh QSizePolicy has no height-for-width, so the label's own flag is carried over before
    // its policy is replaced.
    policy.setHeightForWidth(m_introLabel->sizePolicy().hasHeightForWidth());
    m_introLabel->setSizePolicy(policy);
    m_introLabel->setWordWrap(true);
    m_introLabel->setTextFormat(Qt::RichText);
    m_introRow->addWidget(m_introLabel);
    m_grid->addLayout(m_introRow, 0, 0, 1, 2);

    m_grid->addWidget(m_userNameLabel, 1, 0);
    m_grid->addWidget(m_userNameField, 1, 1);
    m_grid->addWidget(m_passwordLabel, 2, 0);
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_grid->addWidget(m_passwordField, 2, 1);

    m_buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_grid->addWidget(m_buttonBox, 3, 0, 1, 2);

    setWindowTitle(tr("Authentication Required"));
    resize(400, 150);

    // Either button only closes the dialog with its result; the fields are not checked, so both
    // may be empty on OK.
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The label reads this as rich text, so literal characters such as < or & must arrive escaped.
void AuthenticationDialog::SetIntroText(const QString &text)
{
    m_introLabel->setText(text);
}

QString AuthenticationDialog::UserName() const
{
    return m_userNameField->text();
}

// Returns the real text, not the masked display, and does so after Cancel too: the dialog's result
// must be looked at first.
QString AuthenticationDialog::Password() const
{
    return m_passwordField->text();
}

} // namespace Hivora
