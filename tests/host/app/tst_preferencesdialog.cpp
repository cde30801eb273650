/*
 * Checks that the preferences window and the preference nodes behind it stay in step, in both
 * directions. Tests set up the node before the PreferencesDialog, which is given no node and finds
 * the preferences by itself; widgets are looked up by category and name. Edits go in through the
 * widgets, or as text through EditFromText, and come back out as event numbers recorded by
 * TestNode, as attribute values or as greyed fields. Two tests use the plug-in's real
 * HivoraPreferences node instead, with values put into QSettings or a live cookie jar, and clean
 * up that shared state at their end.
 */
#include "app/hostlook.h"
#include "app/preferencesdialog.h"

#include "common/testhost.h"
#include "network/autosaver.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <kelvara/node.h>
#include <kelvara/preferences.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkCookie>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using kelvara::app::PreferencesDialog;
namespace P = kelvara::Preferences;

namespace
{

// A preference node like a plug-in's: it hears events and greys a field after a switch.
class TestNode : public kelvara::Node
{
public:
    // The first argument of a preference is the name and the second the category, by which
    // Editor() and Find() look it up. The third is the label, which for an action becomes the
    // button's text. The last is the default value or, for an action, the question asked first.
    TestNode()
        : kelvara::Node(QString(), QString()), m_switchWatch(this, QString()), m_typeWatch(this, QString()),
          m_portWatch(this, QString()), m_hostWatch(this, QString()), m_passwordWatch(this, QString()),
          m_forgetWatch(this, QString()), m_refreshWatch(this, QString()),
          enable(QStringLiteral("Enable"), QStringLiteral("Net"), QStringLiteral("Enable it"),
                 QStringLiteral("Network"), true),
          type(QStringLiteral("Type"), QStringLiteral("Net"), QStringLiteral("Type"), QStringLiteral("Network"), 0),
          port(QStringLiteral("Port"), QStringLiteral("Net"), QStringLiteral("Port"), QStringLiteral("Network"), 0),
          host(QStringLiteral("Host"), QStringLiteral("Net"), QStringLiteral("Host"), QStringLiteral("Network"),
               QString()),
          password(QStringLiteral("Server password"), QStringLiteral("Net"), QStringLiteral("Password"),
                   QStringLiteral("Network"), QString()),
          folder(QStringLiteral("Folder"), QStringLiteral("Paths"), QStringLiteral("Folder"), QStringLiteral("Paths"),
                 QString()),
          forget(QStringLiteral("Forget"), QStringLiteral("Net"), QStringLiteral("Forget everything"),
                 QStringLiteral("Network"), QStringLiteral("Really forget?")),
          refresh(QStringLiteral("Refresh"), QStringLiteral("Net"), QStringLiteral("Refresh"),
                  QStringLiteral("Network"), QString())
    {
        // Connecting waits for the constructor's body because the watches are constructed before
        // the preferences they follow. folder gets no watch.
        m_switchWatch.Connect(enable.Attr());
        m_typeWatch.Connect(type.Attr());
        m_portWatch.Connect(port.Attr());
        m_hostWatch.Connect(host.Attr());
        m_passwordWatch.Connect(password.Attr());
        m_forgetWatch.Connect(forget.Attr());
        m_refreshWatch.Connect(refresh.Attr());
        // The stored value is the position in this list as text: Off is "0", SOCKS5 "1", HTTP "2",
        // and 3 is out of range. Another order would break the values textForms_data expects.
        type.Attr().AddItem(QStringLiteral("Off"));
        type.Attr().AddItem(QStringLiteral("SOCKS5"));
        type.Attr().AddItem(QStringLiteral("HTTP"));
    }
    ~TestNode() override
    {
        // Detaches the attributes while the node is still whole: the members are destroyed after
        // this body, preferences first, then the watches, then events. The casts bring the
        // elements of the braced list to one type, without which the loop cannot deduce it.
        for (kelvara::Attribute *a : {&enable.Attr(), static_cast<kelvara::Attribute *>(&type.Attr()), &port.Attr(),
                                      &host.Attr(), &password.Attr(), static_cast<kelvara::Attribute *>(&forget.Attr()),
                                      static_cast<kelvara::Attribute *>(&refresh.Attr())})
            a->SetOwner(nullptr);
    }

    // Records the event, then plays a plug-in's part: with enable switched off, SetConst(true)
    // greys host, and with it on again host becomes editable. The tests meet 0 for an edit and 2
    // for a restored default. SetConst adds no entry of its own, as the count of one after a click
    // on Enable shows.
    void OnAttributeEvent(const kelvara::Attribute &attribute, int event) override
    {
        events.append({attribute.Name(), event});
        if (attribute == enable.Attr())
            host.Attr().SetConst(!enable);
    }

    QList<QPair<QString, int>> events;

private:
    // Declared before the preferences so that they outlive the attributes they are connected to;
    // the constructor's initializer list keeps the same order.
    kelvara::AttributeWatch m_switchWatch, m_typeWatch, m_portWatch, m_hostWatch, m_passwordWatch, m_forgetWatch,
        m_refreshWatch;

public:
    P::Bool enable;
    P::Enum type;
    P::Integer port;
    P::String host;
    P::String password;
    P::String folder;
    P::Action forget;
    P::Action refresh;
};

// Answers the window's question once it is up, with the button given; records its text.
void answerQuestion(QMessageBox::StandardButton answer, QString *asked)
{
    // On the heap because it has to outlive this call: the caller goes on to a click() that blocks
    // in the message box's own event loop, and the timer fires in there. So this function is
    // called before the click, and the string behind asked has to live until the box is answered.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer, asked] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        *asked = box->text();
        // The text is copied before the click, which closes the box. The box has to offer the
        // given button, since button() returns null for one it lacks.
        box->button(answer)->click();
        timer->deleteLater();
    });
    timer->start();
}

} // namespace

class tst_PreferencesDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initTestHost();
        // The host's own look: what greys and what does not is seen in its colours.
        kelvara::app::ApplyHostLook();
    }
    void editorsByType();
    void editsReportEventZeroAndRegrey();
    void proxyGreyingAtFirstOpen_data();
    void proxyGreyingAtFirstOpen();
    void greyedEmptyFieldLooksGreyed();
    void restoreDefaults();
    void textForms_data();
    void textForms();
    void actionsAskFirst();
    void clearCookies();
};

void tst_PreferencesDialog::editorsByType()
{
    TestNode node;
    // Set before the dialog exists, so the greyed state has to be picked up while the editors are
    // built.
    node.port.Attr().SetConst(true);
    PreferencesDialog dialog;
    QVERIFY(qobject_cast<QCheckBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Enable"))));
    auto *combo = qobject_cast<QComboBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Type")));
    QVERIFY(combo);
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(2), QStringLiteral("HTTP"));
    auto *spin = qobject_cast<QSpinBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Port")));
    QVERIFY(spin);
    QVERIFY(!spin->isEnabled()); // greyed as SetConst says
    auto *host = qobject_cast<QLineEdit *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Host")));
    QVERIFY(host);
    QCOMPARE(host->echoMode(), QLineEdit::Normal);
    auto *password = qobject_cast<QLineEdit *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Server password")));
    QVERIFY(password);
    // Host and Server password are both P::String and differ in name and label alone, so the
    // masking has to be decided from those.
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    auto *forget = qobject_cast<QPushButton *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Forget")));
    QVERIFY(forget);
    QCOMPARE(forget->text(), QStringLiteral("Forget everything"));
    QVERIFY(dialog.Editor(QStringLiteral("Paths"), QStringLiteral("Folder")));
    // Enable exists, but under Net: the category has to match as well as the name.
    QVERIFY(!dialog.Editor(QStringLiteral("Paths"), QStringLiteral("Enable")));
}

void tst_PreferencesDialog::editsReportEventZeroAndRegrey()
{
    TestNode node;
    PreferencesDialog dialog;
    dialog.show();
    auto *check = qobject_cast<QCheckBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Enable")));
    auto *host = qobject_cast<QLineEdit *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Host")));
    QVERIFY(host->isEnabled());

    // Unticks the box: enable goes from true to false, OnAttributeEvent makes host constant, and
    // the dialog has to read the greying again once the event has been handled.
    check->click();
    QCOMPARE(node.enable.Attr().Value(), QStringLiteral("false"));
    QCOMPARE(node.events.size(), 1);
    QCOMPARE(node.events.last(), qMakePair(QStringLiteral("Enable"), 0));
    // The node greyed the host field while it handled the edit; the dialog shows it at once.
    QVERIFY(!host->isEnabled());

    auto *combo = qobject_cast<QComboBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Type")));
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(node.type.Attr().Value(), QStringLiteral("1"));
    QCOMPARE(node.events.last(), qMakePair(QStringLiteral("Type"), 0));

    auto *spin = qobject_cast<QSpinBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Port")));
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("8080"));
    // Counted after the typing and before Return, so the one further event has to come from
    // Return.
    const int before = node.events.size();
    QTest::keyClick(spin, Qt::Key_Return);
    // One report for the number, not one per digit.
    QCOMPARE(node.events.size(), before + 1);
    QCOMPARE(node.port.Attr().Value(), QStringLiteral("8080"));

    check->click();
    QVERIFY(host->isEnabled());
    host->setFocus();
    QTest::keyClicks(host, QStringLiteral("proxy.local"));
    QTest::keyClick(host, Qt::Key_Return);
    QCOMPARE(node.host.Attr().Value(), QStringLiteral("proxy.local"));
    QCOMPARE(node.events.last(), qMakePair(QStringLiteral("Host"), 0));
    // Leaving the field unchanged reports nothing.
    const int count = node.events.size();
    // Emits the signal as a loss of focus would, with the text still the one already reported.
    QMetaObject::invokeMethod(host, "editingFinished");
    QCOMPARE(node.events.size(), count);
}

void tst_PreferencesDialog::proxyGreyingAtFirstOpen_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("auth");
    // type, host, port, authentication, user name, password: E editable, R greyed
    QTest::addColumn<QString>("expected");

    // With Off the other fields are greyed even though authentication is set. With a proxy type
    // chosen, host and port open up, and user name and password follow the authentication switch.
    QTest::newRow("Off") << 0 << true << "ERRRRR";
    QTest::newRow("SOCKS5 without authentication") << 1 << false << "EEEERR";
    QTest::newRow("HTTP with authentication") << 2 << true << "EEEEEE";
}

// The plug-in's proxy fields as the window first shows them, from the values of an earlier
// run and before anything was changed.
void tst_PreferencesDialog::proxyGreyingAtFirstOpen()
{
    QFETCH(int, type);
    QFETCH(bool, auth);
    QFETCH(QString, expected);

    QSettings settings;
    // Cleared here as well as at the end, since a failing check returns before the last line and
    // leaves its values behind.
    settings.remove(QStringLiteral("Preferences"));
    // The key is made of Preferences, the category and the name. It is written before the node is
    // constructed, so that the node starts from these values.
    settings.setValue(QStringLiteral("Preferences/Kelvara Community/Proxy server type"), type);
    settings.setValue(QStringLiteral("Preferences/Kelvara Community/Server requires authentication"),
                      auth ? QStringLiteral("true") : QStringLiteral("false"));
    Hivora::HivoraPreferences node;
    PreferencesDialog dialog;

    QString shown;
    for (const char *name : {"Proxy server type", "Proxy server host", "Proxy server port",
                             "Server requires authentication", "Proxy server username", "Proxy server password"}) {
        QWidget *editor = dialog.Editor(QStringLiteral("Kelvara Community"), QLatin1String(name));
        QVERIFY2(editor, name);
        shown += editor->isEnabled() ? QLatin1Char('E') : QLatin1Char('R');
    }
    QCOMPARE(shown, expected);
    settings.remove(QStringLiteral("Preferences"));
}

// The password is never kept between runs, so its field is empty whenever the window opens:
// greyed, it must look greyed without any text to show it.
void tst_PreferencesDialog::greyedEmptyFieldLooksGreyed()
{
    TestNode node;
    node.password.Attr().SetConst(true);
    PreferencesDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QWidget *password = dialog.Editor(QStringLiteral("Net"), QStringLiteral("Server password"));
    QVERIFY(password);
    QVERIFY(!password->isEnabled());
    // The middle of an empty field shows its background, so the colour there comes from the look
    // and not from text.
    const QPoint middle(password->width() / 2, password->height() / 2);
    const QColor greyed = password->grab().toImage().pixelColor(middle);

    node.password.Attr().SetConst(false);
    dialog.Refresh();
    QVERIFY(password->isEnabled());
    const QColor editable = password->grab().toImage().pixelColor(middle);
    const int difference = qAbs(greyed.red() - editable.red()) + qAbs(greyed.green() - editable.green()) +
                           qAbs(greyed.blue() - editable.blue());
    // The sum of the three channel differences, from 0 to 765. For greys 24 means 8 steps a
    // channel: 240 against 255 gives 45 and passes, 250 against 255 gives 15 and fails.
    QVERIFY2(difference >= 24,
             qPrintable(QStringLiteral("greyed %1, editable %2").arg(greyed.name(), editable.name())));
}

void tst_PreferencesDialog::restoreDefaults()
{
    TestNode node;
    node.port.Attr().Edit(QStringLiteral("99"));
    node.events.clear();
    PreferencesDialog dialog;
    auto *buttons = dialog.findChild<QDialogButtonBox *>();
    buttons->button(QDialogButtonBox::RestoreDefaults)->click();
    QCOMPARE(node.port.Attr().Value(), QStringLiteral("0"));
    QVERIFY(node.events.contains(qMakePair(QStringLiteral("Port"), 2)));
    // An action has no default: restoring carries none out.
    QVERIFY(!node.events.contains(qMakePair(QStringLiteral("Forget"), 2)));
    QVERIFY(!node.events.contains(qMakePair(QStringLiteral("Forget"), 0)));
    // The open editor has to follow the restored value too, not just the attribute.
    QCOMPARE(qobject_cast<QSpinBox *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Port")))->value(), 0);
}

void tst_PreferencesDialog::textForms_data()
{
    // stored is compared where ok is true. Refused rows leave it empty, and textForms checks
    // instead that the value stays as it was.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("stored");
    QTest::newRow("switch false") << QStringLiteral("Enable") << QStringLiteral("false") << true
                                  << QStringLiteral("false");
    QTest::newRow("switch TRUE") << QStringLiteral("Enable") << QStringLiteral("TRUE") << true
                                 << QStringLiteral("true");
    QTest::newRow("switch 0") << QStringLiteral("Enable") << QStringLiteral("0") << true << QStringLiteral("false");
    QTest::newRow("switch yes") << QStringLiteral("Enable") << QStringLiteral("yes") << false << QString();
    QTest::newRow("choice by number") << QStringLiteral("Type") << QStringLiteral("2") << true << QStringLiteral("2");
    // Matched without regard to letter case against the item SOCKS5, at position 1.
    QTest::newRow("choice by text") << QStringLiteral("Type") << QStringLiteral("socks5") << true
                                    << QStringLiteral("1");
    QTest::newRow("choice out of range") << QStringLiteral("Type") << QStringLiteral("3") << false << QString();
    QTest::newRow("choice unknown") << QStringLiteral("Type") << QStringLiteral("FTP") << false << QString();
    QTest::newRow("integer") << QStringLiteral("Port") << QStringLiteral("3128") << true << QStringLiteral("3128");
    QTest::newRow("negative integer") << QStringLiteral("Port") << QStringLiteral("-1") << false << QString();
    QTest::newRow("integer with text") << QStringLiteral("Port") << QStringLiteral("80a") << false << QString();
    QTest::newRow("text as given") << QStringLiteral("Host") << QStringLiteral(" a b ") << true
                                   << QStringLiteral(" a b ");
    QTest::newRow("action") << QStringLiteral("Forget") << QStringLiteral("true") << false << QString();
}

void tst_PreferencesDialog::textForms()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, stored);
    TestNode node;
    kelvara::Attribute *attribute = PreferencesDialog::Find(QStringLiteral("Net"), name);
    QVERIFY(attribute);
    const QString before = attribute->Value();
    QString error;
    QCOMPARE(PreferencesDialog::EditFromText(attribute, text, &error), ok);
    if (ok) {
        QCOMPARE(attribute->Value(), stored);
        // value(0) gives an empty pair when nothing was recorded, so a missing event fails the
        // comparison instead of reading past the list.
        QCOMPARE(node.events.value(0), qMakePair(name, 0));
    } else {
        QVERIFY(!error.isEmpty());
        QCOMPARE(attribute->Value(), before);
        QVERIFY(node.events.isEmpty());
    }
}

void tst_PreferencesDialog::actionsAskFirst()
{
    TestNode node;
    PreferencesDialog dialog;
    dialog.show();
    auto *forget = qobject_cast<QPushButton *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Forget")));
    QString asked;
    answerQuestion(QMessageBox::No, &asked);
    forget->click();
    QCOMPARE(asked, QStringLiteral("Really forget?"));
    QVERIFY(node.events.isEmpty());

    asked.clear();
    answerQuestion(QMessageBox::Yes, &asked);
    forget->click();
    QCOMPARE(asked, QStringLiteral("Really forget?"));
    // The whole list is compared: one event for Yes and still none for the earlier No.
    QCOMPARE(node.events, (QList<QPair<QString, int>>{{QStringLiteral("Forget"), 0}}));
    // Nothing is kept of an action.
    QVERIFY(!QSettings().contains(node.forget.Attr().SettingsKey()));

    // Without a question it is carried out at once.
    qobject_cast<QPushButton *>(dialog.Editor(QStringLiteral("Net"), QStringLiteral("Refresh")))->click();
    QCOMPARE(node.events.last(), qMakePair(QStringLiteral("Refresh"), 0));
}

// Window > Preferences > Kelvara Community > "Clear cookies": asked, then the shared
// manager's jar and the cookie file are empty.
void tst_PreferencesDialog::clearCookies()
{
    QTemporaryDir community;
    Hivora::HivoraPreferences node;
    Hivora::HivoraPlugin::Instance(); // the environment the services read
    Hivora::HivoraPlugin::SetPreferences(&node);
    // The folder is set before this test asks for the network manager, since the jar's file lies
    // below it.
    node.SetCommunityFolder(community.path());
    auto *jar = qobject_cast<Hivora::NetworkCookieJar *>(Hivora::NetworkAccessManager::Instance()->cookieJar());
    QVERIFY(jar);
    QNetworkCookie login("login", "secret-value");
    // Without an expiry date this would be a session cookie, which has no place in a file kept
    // between runs.
    login.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(10));
    const QUrl site(QStringLiteral("http://www.example.com/"));
    QVERIFY(jar->setCookiesFromUrl({login}, site));
    jar->saver()->flushPendingSave();
    const auto fileText = [&community] {
        QFile file(community.filePath(QStringLiteral("Cookies/cookies.ini")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QVERIFY(fileText().contains("secret-value"));

    {
        // The inner scope closes the window before the manager and the preferences are taken down.
        PreferencesDialog dialog;
        dialog.show();
        auto *button = qobject_cast<QPushButton *>(
            dialog.Editor(QStringLiteral("Kelvara Community"), QStringLiteral("Clear cookies")));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Clear cookies"));
        QString asked;
        answerQuestion(QMessageBox::No, &asked);
        button->click();
        QVERIFY(!asked.isEmpty());
        QCOMPARE(jar->cookiesForUrl(site).size(), 1);
        QVERIFY(fileText().contains("secret-value"));

        answerQuestion(QMessageBox::Yes, &asked);
        button->click();
        QCOMPARE(jar->cookiesForUrl(site).size(), 0);
        QVERIFY(!fileText().contains("secret-value"));
        // An unreadable file would pass the check above as well, since fileText gives nothing for
        // it. This one shows that the file is there and has been written.
        QVERIFY(fileText().contains("cookies="));
    }
    // The manager and the plug-in are shared by the whole process while node is a local, so the
    // plug-in's pointer to it is cleared before the function ends.
    Hivora::NetworkAccessManager::DestroyInstance();
    Hivora::HivoraPlugin::SetPreferences(nullptr);
}

QTEST_MAIN(tst_PreferencesDialog)
#include "tst_preferencesdialog.moc"
