// Which addresses the community window keeps, for community hosts of every form: the rule
// both engines' pages follow.

#include "browsertest.h"
#include "common/testhost.h"

#include "browser/navigation.h"
#include "core/community.h"

#include <QStandardPaths>
#include <QTest>

using namespace Hivora;

// Works on addresses alone, with no page, window or server: a row sets the community host, then
// puts one address to StaysInside().
class tst_Navigation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void communityHosts_data();
    void communityHosts();
};

void tst_Navigation::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
}

void tst_Navigation::communityHosts_data()
{
    QTest::addColumn<QString>("community"); // the CommunityHost setting
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("inside");

    // Inside, because the host ends in a dot and the whole community name.
    QTest::newRow("name, sub-domain") << "community.kelvara.test"
                                      << "https://files.community.kelvara.test/hivora" << true;
    // Ends in the same letters, but without a dot before them, so comparing the ends of the texts
    // is not enough.
    QTest::newRow("name, another name ending in it") << "community.kelvara.test"
                                                     << "https://evilcommunity.kelvara.test/hivora" << false;
    QTest::newRow("name, an address") << "community.kelvara.test"
                                      << "http://127.0.0.1/hivora" << false;
    // The setting names a host and no port, so the port in the address does not matter.
    QTest::newRow("address, itself with a port") << "127.0.0.1"
                                                 << "http://127.0.0.1:8080/hivora" << true;
    // A numeric address has no sub-domains, so the rule for names must not be used on it.
    QTest::newRow("address, a name ending in it") << "127.0.0.1"
                                                  << "http://x.127.0.0.1/hivora" << false;
    // In a short form the last number fills the remaining bytes: 127.1 is 127.0.0.1.
    QTest::newRow("address, written short") << "127.0.0.1"
                                            << "http://127.1/hivora" << true;
    // The setting may be the short one as well, so both sides have to be brought to one form
    // before they are compared.
    QTest::newRow("address written short, itself") << "127.1"
                                                   << "http://127.0.0.1/hivora" << true;
    QTest::newRow("address in hexadecimal, a name ending in its spelling") << "0x7f.0.0.1"
                                                                           << "http://x.0x7f.0.0.1/hivora" << false;
    // Ends as the other's text does: "0.1" is the address 0.0.0.1, not a domain of it.
    QTest::newRow("short address, an address ending in it") << "0.1"
                                                            << "http://127.0.0.1/hivora" << false;
    QTest::newRow("address's last parts, the address") << "0.0.1"
                                                       << "http://127.0.0.1/hivora" << false;
    QTest::newRow("address, with a trailing dot") << "127.0.0.1"
                                                  << "http://127.0.0.1./hivora" << true;
    QTest::newRow("IPv6 address in brackets, itself") << "[::1]"
                                                      << "http://[::1]:8080/hivora" << true;
    // Here the setting has no brackets and the address spells out its zeros, and both mean the
    // same host.
    QTest::newRow("IPv6 address, written long") << "::1"
                                                << "http://[0:0:0:0:0:0:0:1]/hivora" << true;
    QTest::newRow("IPv6 address, another") << "[::1]"
                                           << "http://[::2]/hivora" << false;
    // The right host is not enough: the forum section is outside for a numeric host as well.
    QTest::newRow("IPv6 address, an outside section") << "[::1]"
                                                      << "http://[::1]/forum/topic" << false;
}

void tst_Navigation::communityHosts()
{
    QFETCH(QString, community);
    QFETCH(QString, address);
    QFETCH(bool, inside);

    useCommunity(community);
    const QUrl url(address);
    // An invalid address could come out as outside for the wrong reason, so the row's own text is
    // checked first.
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(Navigation::StaysInside(url), inside);
}

QTEST_MAIN(tst_Navigation)
#include "tst_navigation.moc"
