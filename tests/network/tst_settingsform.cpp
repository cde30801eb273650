#include "networktest.h"

#include "network/autosaver.h"
#include "network/networkcookiejar.h"

#include "common/testhost.h"

#include <QRect>

// Files the Qt 5 build wrote (tests/network/qt5): the settings the host shares with the
// plug-in and the jar's cookies.ini. A user moves between the Qt 5 and the Qt 6 build with the
// same files, so either build reads them alike and writes back what the Qt 5 build wrote.

namespace
{
QString fixturePath(const char *name)
{
    return qEnvironmentVariable("HIVORA_SOURCE_DIR") + QStringLiteral("/tests/network/qt5/") + QLatin1String(name);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The line of an INI text that holds the stored key (its last part, as the store escapes it).
QByteArray lineOf(const QByteArray &text, const QByteArray &storedKey)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(storedKey + '='))
            return line;
    return QByteArray();
}

class Jar : public Hivora::NetworkCookieJar
{
public:
    using NetworkCookieJar::allCookies;
    void saveNow()
    {
        if (saver()->IsPending())
            saver()->flushPendingSave();
        else
            QVERIFY(QMetaObject::invokeMethod(this, "save", Qt::DirectConnection));
    }
};
} // namespace

class tst_SettingsForm : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initTestHost();
        QStandardPaths::setTestModeEnabled(true);
        // In place before anything reads the store, which caches what it read of a file.
        const QString store = QSettings().fileName();
        QVERIFY(QDir().mkpath(QFileInfo(store).path()));
        QFile::remove(store);
        QVERIFY(QFile::copy(fixturePath("settings.ini"), store));
        QVERIFY(QFile::setPermissions(store, QFile::ReadOwner | QFile::WriteOwner));
    }

    void sharedKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("storedKey");
        QTest::addColumn<bool>("ascii");

        QTest::newRow("community host") << "Hivora/CommunityHost" << QVariant(QStringLiteral("community.example.com"))
                                        << QByteArray("CommunityHost") << true;
        QTest::newRow("community port") << "Hivora/CommunityPort" << QVariant(QStringLiteral("8443"))
                                        << QByteArray("CommunityPort") << true;
        QTest::newRow("window geometry, a rectangle")
            << "Hivora/WindowGeometry" << QVariant(QRect(40, 30, 1024, 768)) << QByteArray("WindowGeometry") << true;
        QTest::newRow("cookie policy") << "cookies/acceptCookies" << QVariant(QStringLiteral("AcceptAlways"))
                                       << QByteArray("acceptCookies") << true;
        QTest::newRow("host preference, key with spaces")
            << "Preferences/Kelvara Community/Proxy server host" << QVariant(QStringLiteral("proxy.example.com"))
            << QByteArray("Kelvara%20Community\\Proxy%20server%20host") << true;
        QTest::newRow("host preference, Latin-1 path")
            << "Preferences/Paths/Kelvara Community" << QVariant(QStringLiteral("/home/j\u00fcrgen/Kelvara Community"))
            << QByteArray("Paths\\Kelvara%20Community") << false;
        QTest::newRow("host preference, beyond Latin-1 and the BMP")
            << "Preferences/Kelvara Community/Proxy server username"
            << QVariant(QString::fromUtf8("Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x98\x80"))
            << QByteArray("Kelvara%20Community\\Proxy%20server%20username") << false;
    }

    // What the Qt 5 build stored reads the same here, through the store the product uses.
    void sharedKeys()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, storedKey);
        QFETCH(bool, ascii);
        const QSettings settings;
        QCOMPARE(settings.status(), QSettings::NoError);
        QCOMPARE(settings.value(key), value);

        // Written back by this build (in a file of its own), the line is the Qt 5 build's:
        // the Qt 5 build reads it again. Qt 6 writes text beyond ASCII as UTF-8, which a Qt 5
        // store without a codec reads as Latin-1; only ASCII makes the way back intact there.
        const QString copy = m_copies.filePath(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"));
        {
            QSettings written(copy, QSettings::IniFormat);
            written.setValue(key, value);
        }
        const QByteArray expected = lineOf(readAll(fixturePath("settings.ini")), storedKey);
        QVERIFY(!expected.isEmpty());
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        if (!ascii)
            QEXPECT_FAIL("", "Qt 6 writes UTF-8 where Qt 5 escapes", Continue);
#else
        Q_UNUSED(ascii)
#endif
        QCOMPARE(lineOf(readAll(copy), storedKey), expected);
    }

    // The jar's own file loads whole, and this build writes it back to the byte.
    void cookieFile()
    {
        // Last: the plug-in's preferences set a community folder of their own.
        m_fixture.reset(new PluginFixture);
        QDir().mkpath(m_fixture->cookiesFolder());
        const QByteArray qt5 = readAll(fixturePath("cookies.ini"));
        QVERIFY(!qt5.isEmpty());
        {
            QFile file(m_fixture->cookiesFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(qt5);
        }
        {
            Jar jar;
            jar.cookiesForUrl(QUrl());
            QCOMPARE(jar.allCookies().size(), 3);
            QVERIFY(jar.blockedHosts().contains(QStringLiteral("b\u00fccher.test")));
            QCOMPARE(jar.sessionAllowedHosts(), (QStringList{QStringLiteral("s1.test"), QStringLiteral("s2.test")}));
            jar.saveNow();
        }
        QCOMPARE(readAll(m_fixture->cookiesFile()), qt5);
        m_fixture.reset();
    }

private:
    QTemporaryDir m_copies;
    std::unique_ptr<PluginFixture> m_fixture;
};

QTEST_MAIN(tst_SettingsForm)
#include "tst_settingsform.moc"
