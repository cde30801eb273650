#pragma once

#include <QDialog>

class QDialogButtonBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;

namespace Hivora
{

// The small prompt for a user name and password that site and proxy challenges show.
class AuthenticationDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AuthenticationDialog(QWidget *parent = nullptr);

    void SetIntroText(const QString &text);
    QString UserName() const;
    QString Password() const;

    // For tests and tools: the widgets.
    QLabel *IntroLabel() const { return m_introLabel; }
    QLineEdit *UserNameField() const { return m_userNameField; }
    QLineEdit *PasswordField() const { return m_passwordField; }
    QDialogButtonBox *ButtonBox() const { return m_buttonBox; }

private:
    QGridLayout *m_grid;
    QHBoxLayout *m_introRow;
    QLabel *m_introLabel;
    QLabel *m_userNameLabel;
    QLineEdit *m_userNameField;
    QLabel *m_passwordLabel;
    QLineEdit *m_passwordField;
    QDialogButtonBox *m_buttonBox;
};

} // namespace Hivora
