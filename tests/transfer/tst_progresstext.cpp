/*
 * Checks the text and numbers behind a transfer's progress display: the label, the file name taken
 * from a path, and the scaling of 64-bit byte counts into int range. Qt Test pairs each test slot
 * with the slot of the same name plus _data, which fills a table; the test then runs once per row.
 */
#include <transfer/progresstext.h>

#include <QtTest>

#include <climits>

using Hivora::ProgressText;

class tst_ProgressText : public QObject
{
    Q_OBJECT

private slots:
    void label_data();
    void label();
    void fileName_data();
    void fileName();
    void bar_data();
    void bar();
};

// The done and total amounts (%2 and %3) share one unit, %4, while the speed %5 has its own in %6,
// which includes the "/sec".
static const QString DownloadFormat = QStringLiteral("Downloading %1\n%2 of %3 %4 (%5 %6)");
static const QString UploadFormat = QStringLiteral("Uploading %1\n%2 of %3 %4 (%5 %6)");

void tst_ProgressText::label_data()
{
    // Rows must stream their values in this column order and with these exact types, hence the
    // qint64 casts on plain int literals.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<QString>("expected");

    // 1536 bytes in 500 ms is 3072 bytes per second, shown as 3.0 KB/sec.
    QTest::newRow("kilobytes") << DownloadFormat << "a.zip" << qint64(1536) << qint64(2048) << qint64(500)
                               << "Downloading a.zip\n1.5 of 2.0 KB (3.0 KB/sec)";
    QTest::newRow("megabytes") << DownloadFormat << "a.zip" << qint64(3 * 1048576) << qint64(10 * 1048576)
                               << qint64(2000) << "Downloading a.zip\n3.0 of 10.0 MB (1.5 MB/sec)";
    QTest::newRow("1023 bytes stay bytes") << DownloadFormat << "a.zip" << qint64(1023) << qint64(1023) << qint64(1000)
                                           << "Downloading a.zip\n1023.0 of 1023.0 bytes (1023.0 bytes/sec)";
    QTest::newRow("1024 bytes are a KB") << DownloadFormat << "a.zip" << qint64(1024) << qint64(1024) << qint64(1000)
                                         << "Downloading a.zip\n1.0 of 1.0 KB (1.0 KB/sec)";
    // The total picks the unit for both amounts, so zero bytes done is given in MB, while the zero
    // speed stays in bytes.
    QTest::newRow("exactly one MB") << DownloadFormat << "a.zip" << qint64(0) << qint64(1048576) << qint64(1000)
                                    << "Downloading a.zip\n0.0 of 1.0 MB (0.0 bytes/sec)";
    // 52341 bytes at 12.5 KB per second.
    QTest::newRow("unknown total") << DownloadFormat << "a.zip" << qint64(52341) << qint64(-1) << qint64(4089)
                                   << "Downloading a.zip\n52341.0 of -1.0 bytes (12.5 KB/sec)";
    QTest::newRow("zero elapsed") << DownloadFormat << "a.zip" << qint64(512) << qint64(2048) << qint64(0)
                                  << "Downloading a.zip\n0.5 of 2.0 KB (0.0 bytes/sec)";
    // Markers inside the name must come out literally; filling in the values by chained arg()
    // calls would replace them too.
    QTest::newRow("name with markers") << DownloadFormat << "%2%1.zip" << qint64(1) << qint64(2) << qint64(1000)
                                       << "Downloading %2%1.zip\n1.0 of 2.0 bytes (1.0 bytes/sec)";
    QTest::newRow("beyond 4 GiB") << DownloadFormat << "big.zip" << qint64(5) * 1073741824 << qint64(6) * 1073741824
                                  << qint64(5000) << "Downloading big.zip\n5120.0 of 6144.0 MB (1024.0 MB/sec)";
    QTest::newRow("upload") << UploadFormat << "holiday.photo.JPG" << qint64(1536) << qint64(2048) << qint64(500)
                            << "Uploading holiday.photo.JPG\n1.5 of 2.0 KB (3.0 KB/sec)";
}

void tst_ProgressText::label()
{
    QFETCH(QString, format);
    QFETCH(QString, name);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsed);
    QFETCH(QString, expected);
    QCOMPARE(ProgressText::Label(format, name, done, total, elapsed), expected);
}

void tst_ProgressText::fileName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("two dots") << "/c/Temp/Brush.Set.zip"
                              << "Brush.Set.zip";
    // The dot stays with no suffix after it, even for a bare folder.
    QTest::newRow("no suffix keeps the dot") << "/c/Temp/unnamed_download"
                                             << "unnamed_download.";
    QTest::newRow("folder only") << "/c/Temp/"
                                 << ".";
}

void tst_ProgressText::fileName()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(ProgressText::FileName(path), expected);
}

void tst_ProgressText::bar_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");
    QTest::newRow("small") << qint64(1536) << qint64(2048) << 1536 << 2048;
    QTest::newRow("largest int") << qint64(INT_MAX) << qint64(INT_MAX) << INT_MAX << INT_MAX;
    // Halving both numbers once makes them fit: 2147483648 becomes 1073741824, which INT_MAX / 2 +
    // 1 spells without overflowing.
    QTest::newRow("one past int") << qint64(INT_MAX) + 1 << qint64(INT_MAX) + 1 << (INT_MAX / 2 + 1)
                                  << (INT_MAX / 2 + 1);
    // 6 GiB halved once is 3221225472, still above INT_MAX, so a quarter is expected; both numbers
    // shrink alike to keep the ratio.
    QTest::newRow("half of 6 GiB") << qint64(3) * 1073741824 << qint64(6) * 1073741824 << 3 * 268435456
                                   << 6 * 268435456;
    // An unknown total gives 0 of 0, a range that Qt's progress bars show as busy.
    QTest::newRow("unknown total") << qint64(100) << qint64(-1) << 0 << 0;
}

void tst_ProgressText::bar()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, value);
    QFETCH(int, maximum);
    const ProgressText::BarRange range = ProgressText::Bar(done, total);
    QCOMPARE(range.value, value);
    QCOMPARE(range.maximum, maximum);
}

// No application object is created, so the functions tested must work without one.
QTEST_APPLESS_MAIN(tst_ProgressText)
#include "tst_progresstext.moc"
