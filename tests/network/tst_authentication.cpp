/*
 * Sends requests through the network access manager to a local HTTP server that challenges them,
 * while a dialog driver answers the prompts, and checks the credentials sent and the prompt texts
 * shown. The server accepts two name and password pairs, so the result of a request tells which
 * pair reached it. Qt Test runs initTestCase first, which starts that server and creates the
 * plug-in fixture the tests share; cleanupTestCase ends both. Two further tests skip the network
 * exchange and call the manager's slots by name with an authenticator of their own, and one looks
 * at the dialog alone.
 */
#include "common/waitfor.h"
#include "network/authenticationdialog.h"
#include "network/networkaccessmanager.h"

#include "common/testhost.h"
#include "common/testserver.h"
#include "networktest.h"

#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPushButton>
#include <QtTest>

using Hivora::AuthenticationDialog;
using Hivora::NetworkAccessManager;

class tst_Authentication : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initTestHost();
        m_fixture.reset(new PluginFixture);
        // Any path: a Basic challenge unless the credentials are the beta site's or the user's.
        m_server.server().Get(R"(/.*)", [](const httplib::Request &req, httplib::Response &res) {
            // A request without the header gives an empty string here, which decodes to nothing
            // and so ends in the 401 below. That is how the first, unauthenticated request of an
            // exchange is challenged.
            const std::string auth = req.get_header_value("Authorization");
            // The six characters of "Basic " are cut off before decoding: "Basic dXNlcjpwdw=="
            // becomes "user:pw".
            const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(auth).mid(6));
            if (decoded == "beta:betapw" || decoded == "user:pw") {
                res.set_content("welcome " + decoded.toStdString(), "text/plain");
                return;
            }
            res.status = 401;
            // Qt asks for credentials only on a 401 that names a scheme it knows. Without this
            // header no prompt would appear and the tests would see a plain failure.
            res.set_header("WWW-Authenticate", "Basic realm=\"community\"");
            res.set_content("who are you", "text/plain");
        });
        // The server picks its port here, and the tests build their URLs from m_server.port(), so
        // none of them can run if this fails.
        QVERIFY(m_server.start());
    }
    void cleanupTestCase()
    {
        m_server.stop();
        m_fixture.reset();
    }

    void dialogLayout()
    {
        AuthenticationDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Authentication Required"));
        QCOMPARE(dialog.size(), QSize(400, 150));
        auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
        QVERIFY(grid);
        QCOMPARE(grid->rowCount(), 4);
        QCOMPARE(grid->columnCount(), 2);
        // getItemPosition() returns its result through these four variables. They are reused
        // further down for the intro's layout, so each check has to follow its own call.
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(grid->indexOf(dialog.ButtonBox()), &row, &column, &rowSpan, &columnSpan);
        // Last of the four rows, first column, one row high and two columns wide: the buttons span
        // the whole grid.
        QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({3, 0, 1, 2}));
        QLayoutItem *intro = grid->itemAtPosition(0, 0);
        // The intro label is not a grid item itself. Cell (0, 0) holds a nested layout with the
        // label as its first item, so the label has to be looked up through that layout.
        QVERIFY(intro && intro->layout() && intro->layout()->indexOf(dialog.IntroLabel()) == 0);
        grid->getItemPosition(grid->indexOf(intro->layout()), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(columnSpan, 2);
        QCOMPARE(qobject_cast<QLabel *>(grid->itemAtPosition(1, 0)->widget())->text(), QStringLiteral("Username:"));
        QCOMPARE(grid->itemAtPosition(1, 1)->widget(), dialog.UserNameField());
        QCOMPARE(qobject_cast<QLabel *>(grid->itemAtPosition(2, 0)->widget())->text(), QStringLiteral("Password:"));
        QCOMPARE(grid->itemAtPosition(2, 1)->widget(), dialog.PasswordField());
        QCOMPARE(dialog.PasswordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.UserNameField()->echoMode(), QLineEdit::Normal);
        QVERIFY(dialog.IntroLabel()->wordWrap());
        QCOMPARE(dialog.IntroLabel()->sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
        QCOMPARE(dialog.IntroLabel()->sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
        QCOMPARE(dialog.ButtonBox()->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(dialog.ButtonBox()->orientation(), Qt::Horizontal);
        QVERIFY(dialog.UserName().isEmpty() && dialog.Password().isEmpty());
        dialog.UserNameField()->setText(QStringLiteral("name"));
        // The spaces around the password are deliberate: Password() has to return the text as
        // typed, as a trimmed password would be a different one.
        dialog.PasswordField()->setText(QStringLiteral(" secret "));
        QCOMPARE(dialog.UserName(), QStringLiteral("name"));
        QCOMPARE(dialog.Password(), QStringLiteral(" secret "));
        dialog.SetIntroText(QStringLiteral("<qt>intro</qt>"));
        QCOMPARE(dialog.IntroLabel()->text(), QStringLiteral("<qt>intro</qt>"));

        // The buttons end the dialog.
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.ButtonBox()->button(QDialogButtonBox::Ok)->click(); });
        // exec() blocks in an event loop of its own, and the zero timer queued above fires inside
        // it. Clicking before exec() would not end this run, and clicking after it would never be
        // reached.
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        // The same dialog object runs a second time, so this also shows that the Accepted result
        // of the first run does not stick.
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.ButtonBox()->button(QDialogButtonBox::Cancel)->click(); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    }

    void siteChallenges_data()
    {
        QTest::addColumn<QString>("communityHost");
        QTest::addColumn<QString>("betaPassword"); // beta user "beta"; null: no beta user
        QTest::addColumn<QString>("url");          // %1: the server's port
        QTest::addColumn<QList<DialogDriver::Answer>>("answers");
        QTest::addColumn<int>("expectedError");
        QTest::addColumn<int>("expectedPrompts");
        QTest::addColumn<QByteArrayList>("sentCredentials");

        const QString community = QStringLiteral("http://localhost:%1/hivora/page");
        // The query holds an ampersand so that the prompt text needs HTML escaping. The "%3C" and
        // "%3E" survive the later arg() call, because it replaces only the lowest-numbered marker,
        // here %1.
        const QString other = QStringLiteral("http://127.0.0.1:%1/protected?a=1&b=%3Cx%3E");
        const QString beta = QStringLiteral("betapw");
        const QList<DialogDriver::Answer> cancel{{false, {}, {}}};
        const int ok = QNetworkReply::NoError;
        const int denied = QNetworkReply::AuthenticationRequiredError;

        QTest::newRow("community host") << QStringLiteral("localhost") << beta << community
                                        << QList<DialogDriver::Answer>() << ok << 0 << QByteArrayList{"beta:betapw"};
        QTest::newRow("community host setting in upper case")
            << QStringLiteral("LOCALHOST") << beta << community << QList<DialogDriver::Answer>() << ok << 0
            << QByteArrayList{"beta:betapw"};
        // QUrl turns host names into lower case, so "LocalHost" arrives as "localhost". Together
        // with the row above, letter case does not matter on either side.
        QTest::newRow("community host in mixed case in the URL")
            << QStringLiteral("localhost") << beta << QStringLiteral("http://LocalHost:%1/x")
            << QList<DialogDriver::Answer>() << ok << 0 << QByteArrayList{"beta:betapw"};
        // "localhost" ends in "ocalhost", so a comparison by ending would hand the beta
        // credentials to a foreign host. The expected prompt and the empty credentials list show
        // that the whole name is compared.
        QTest::newRow("longer host name ending in the community host")
            << QStringLiteral("ocalhost") << beta << community << cancel << denied << 1 << QByteArrayList();
        // The same from the other end: "localhost" starts with "localhos", which must not count as
        // a match.
        QTest::newRow("longer host name starting with the community host")
            << QStringLiteral("localhos") << beta << community << cancel << denied << 1 << QByteArrayList();
        // The community host's name appears in the path and the query, but the host is 127.0.0.1.
        // A text search over the URL would send the beta credentials here.
        QTest::newRow("community host in path and query")
            << QStringLiteral("localhost") << beta << QStringLiteral("http://127.0.0.1:%1/localhost/x?host=localhost")
            << cancel << denied << 1 << QByteArrayList();
        QTest::newRow("other site, credentials typed")
            << QStringLiteral("localhost") << beta << other
            << QList<DialogDriver::Answer>{{true, QStringLiteral("user"), QStringLiteral("pw")}} << ok << 1
            << QByteArrayList{"user:pw"};
        QTest::newRow("other site, cancelled")
            << QStringLiteral("localhost") << beta << other << cancel << denied << 1 << QByteArrayList();
        QTest::newRow("other site, Ok with empty fields")
            << QStringLiteral("localhost") << beta << other << QList<DialogDriver::Answer>{{true, {}, {}}} << denied
            << 1 << QByteArrayList(); // Qt sends no empty credentials
        // The server answers "user:bad" with another 401, so the manager has to prompt again
        // instead of giving up or resending. Both attempts are expected on the wire, in this
        // order.
        QTest::newRow("other site, wrong then right credentials")
            << QStringLiteral("localhost") << beta << other
            << QList<DialogDriver::Answer>{{true, QStringLiteral("user"), QStringLiteral("bad")},
                                           {true, QStringLiteral("user"), QStringLiteral("pw")}}
            << ok << 2 << QByteArrayList{"user:bad", "user:pw"};
        // The null password, as opposed to an empty one, makes siteChallenges() remove both
        // environment variables, so there are no beta credentials to try.
        QTest::newRow("no beta user: the community host asks")
            << QStringLiteral("localhost") << QString() << community
            << QList<DialogDriver::Answer>{{true, QStringLiteral("user"), QStringLiteral("pw")}} << ok << 1
            << QByteArrayList{"user:pw"};
        // The site refuses the beta credentials: asked once, then the prompt.
        QTest::newRow("beta credentials refused, user answers")
            << QStringLiteral("localhost") << QStringLiteral("stale") << community
            << QList<DialogDriver::Answer>{{true, QStringLiteral("user"), QStringLiteral("pw")}} << ok << 1
            << QByteArrayList{"beta:stale", "user:pw"};
        // The refused beta credentials go out once. Offering them again on the second challenge
        // would repeat the exchange without ever asking the user.
        QTest::newRow("beta credentials refused, prompt cancelled")
            << QStringLiteral("localhost") << QStringLiteral("stale") << community << cancel << denied << 1
            << QByteArrayList{"beta:stale"};
    }
    void siteChallenges()
    {
        QFETCH(QString, communityHost);
        QFETCH(QString, betaPassword);
        QFETCH(QString, url);
        QFETCH(QList<DialogDriver::Answer>, answers);
        QFETCH(int, expectedError);
        QFETCH(int, expectedPrompts);
        QFETCH(QByteArrayList, sentCredentials);

        setCommunityHost(communityHost);
        // isNull() and not isEmpty(): a null string stands for "no beta user", while an empty one
        // would still set the variables.
        if (betaPassword.isNull()) {
            qunsetenv("HIVORA_BETA_SITE_USERNAME");
            qunsetenv("HIVORA_BETA_SITE_PASSWORD");
        } else {
            qputenv("HIVORA_BETA_SITE_USERNAME", "beta");
            qputenv("HIVORA_BETA_SITE_PASSWORD", betaPassword.toUtf8());
        }
        // The server is shared by all rows, so its record has to be emptied before the request
        // whose headers are collected below.
        m_server.clearRequests();
        const QUrl target(url.arg(m_server.port()));

        NetworkAccessManager manager;
        // get() only starts the request. The challenge arrives once the event loop runs in the
        // wait below, so the driver is in place in time to answer the dialog.
        DialogDriver driver(answers);
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(target)));
        WAIT_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QCOMPARE(int(reply->error()), expectedError);
        QCOMPARE(driver.introTexts.size(), expectedPrompts);
        QCOMPARE(driver.extraDialogs, 0);
        // The expected text is built from the escaped URL, as the intro is rich text: "a=1&b" has
        // to appear as "a=1&amp;b" in it.
        const QString shown = target.toString().toHtmlEscaped();
        for (int i = 0; i < driver.introTexts.size(); ++i) {
            QCOMPARE(driver.introTexts.at(i),
                     QStringLiteral("<qt>Enter username and password for \"%1\" at %1</qt>").arg(shown));
            QCOMPARE(driver.titles.at(i), QStringLiteral("Authentication Required"));
            QVERIFY(driver.flags.at(i).testFlag(Qt::Sheet));
            QCOMPARE(driver.parents.at(i), nullptr); // no browser window
        }
        // Requests without credentials are left out, so the list holds just the attempts, in the
        // order the server received them. A pair sent twice would show up as an extra entry.
        QByteArrayList sent;
        for (const RecordedRequest &request : m_server.requests()) {
            const QByteArray auth = request.header("Authorization");
            if (!auth.isEmpty())
                sent << QByteArray::fromBase64(auth.mid(6));
        }
        QCOMPARE(sent, sentCredentials);
        // The variables belong to the whole test process, so they are removed again for the tests
        // that follow.
        qunsetenv("HIVORA_BETA_SITE_USERNAME");
        qunsetenv("HIVORA_BETA_SITE_PASSWORD");
    }

    void promptHidesAPasswordInTheAddress()
    {
        setCommunityHost(QStringLiteral("localhost"));
        NetworkAccessManager manager;
        DialogDriver driver({{false, {}, {}}});
        QUrl target(QStringLiteral("http://127.0.0.1:%1/p").arg(m_server.port()));
        target.setUserName(QStringLiteral("someone"));
        // The server does not accept this pair, so the request still ends in a prompt. The prompt
        // shows the address, which has to keep the user name and lose the password.
        target.setPassword(QStringLiteral("hunter2"));
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(target)));
        WAIT_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QCOMPARE(driver.introTexts.size(), 1);
        QVERIFY(!driver.introTexts.first().contains(QLatin1String("hunter2")));
        QVERIFY(driver.introTexts.first().contains(QLatin1String("someone@127.0.0.1")));
    }

    void promptOverTheBrowserWindow()
    {
        // The window's own first page goes to a closed port: it fails without a challenge.
        setCommunityHost(QStringLiteral("localhost"));
        QSettings().setValue(QStringLiteral("Hivora/CommunityPort"), freePort());
        // A QPointer becomes null when the window is deleted, which is how the second part below
        // can tell that the window is gone.
        QPointer<QWidget> window =
            Hivora::HivoraPlugin::Instance()->CreateWindow(nullptr, QStringLiteral("Kelvara Community"));
        QVERIFY(window);
        const QUrl target(QStringLiteral("http://127.0.0.1:%1/protected").arg(m_server.port()));
        {
            NetworkAccessManager manager;
            DialogDriver driver({{true, QStringLiteral("user"), QStringLiteral("pw")}});
            QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(target)));
            WAIT_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            // One entry in the list means one prompt, and its parent has to be this very window.
            QCOMPARE(driver.parents, QList<QWidget *>{window.data()});
        }
        {
            // The window is closed and deleted while its prompt is open: taken as a cancel.
            NetworkAccessManager manager;
            // This part uses a manager of its own because QNetworkAccessManager remembers accepted
            // credentials: the one above would answer the challenge with "user:pw" and no dialog
            // would open.
            DialogDriver::Answer close;
            close.deleteParent = true;
            DialogDriver driver({close});
            QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(target)));
            WAIT_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
            QVERIFY(!window);
            QCOMPARE(driver.introTexts.size(), 1);
            QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
        }
        QSettings().remove(QStringLiteral("Hivora/CommunityPort"));
    }

    void sitePromptFillsTheAuthenticator_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("Ok with both fields empty") << true << QString() << QString();
        QTest::newRow("Ok with spaces kept as typed") << true << QStringLiteral(" u ") << QStringLiteral(" p ");
        QTest::newRow("cancelled") << false << QStringLiteral("x") << QStringLiteral("y");
    }
    // Calls the slot directly with a local QAuthenticator, so that its content can be inspected
    // afterwards. In a real exchange the authenticator belongs to Qt.
    void sitePromptFillsTheAuthenticator()
    {
        QFETCH(bool, accept);
        QFETCH(QString, user);
        QFETCH(QString, password);
        setCommunityHost(QStringLiteral("localhost"));
        NetworkAccessManager manager;
        // The slot needs a reply to take the URL from, but no answer from a server. A free port
        // keeps the test server and its challenge out of this test.
        QScopedPointer<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/nobody-listens").arg(freePort())))));
        QAuthenticator auth;
        // The values set beforehand tell a cancelled prompt, which leaves them alone, from an
        // accepted one with empty fields, which replaces them with empty strings.
        auth.setUser(QStringLiteral("before"));
        auth.setPassword(QStringLiteral("old"));
        DialogDriver driver({{accept, user, password}});
        // A direct call returns after the dialog has been answered, so auth can be checked at
        // once. The slot is found by name, and invokeMethod() returns false if no slot with these
        // arguments exists.
        QVERIFY(QMetaObject::invokeMethod(&manager, "AuthenticationRequired", Qt::DirectConnection,
                                          Q_ARG(QNetworkReply *, reply.data()), Q_ARG(QAuthenticator *, &auth)));
        QCOMPARE(driver.introTexts.size(), 1);
        QCOMPARE(auth.user(), accept ? user : QStringLiteral("before"));
        QCOMPARE(auth.password(), accept ? password : QStringLiteral("old"));
        reply->abort();
    }

    void proxyPrompt_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("Ok") << true;
        QTest::newRow("cancelled") << false;
    }
    void proxyPrompt()
    {
        QFETCH(bool, accept);
        NetworkAccessManager manager;
        // No connection is made to this proxy. Its host name holds characters with a meaning in
        // HTML, to show that the prompt escapes them.
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy<1>&co"), 3128);
        QAuthenticator auth;
        auth.setUser(QStringLiteral("before"));
        DialogDriver driver({{accept, QStringLiteral("typed"), QString()}});
        QVERIFY(QMetaObject::invokeMethod(&manager, "ProxyAuthenticationRequired", Qt::DirectConnection,
                                          Q_ARG(QNetworkProxy, proxy), Q_ARG(QAuthenticator *, &auth)));
        QCOMPARE(driver.introTexts,
                 QStringList{QStringLiteral("<qt>Connect to proxy \"proxy&lt;1&gt;&amp;co\" using:</qt>")});
        QVERIFY(driver.flags.first().testFlag(Qt::Sheet));
        QCOMPARE(auth.user(), accept ? QStringLiteral("typed") : QStringLiteral("before"));
        // Empty in both rows: the accepted answer has no password, and a cancelled prompt leaves
        // the one that was never set.
        QCOMPARE(auth.password(), QString());
    }

private:
    // Lives from initTestCase() to cleanupTestCase(), not per test, so settings that a test
    // changes stay until they are changed back.
    QScopedPointer<PluginFixture> m_fixture;
    TestServer m_server;
};

QTEST_MAIN(tst_Authentication)
#include "tst_authentication.moc"
