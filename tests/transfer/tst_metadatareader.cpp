/*
 * Pins down how the metadata reader turns a small XML document into a lookup from lower-cased
 * element name to text. Two tables supply the documents: one hands bytes straight to the
 * constructor, the other writes them to a temporary file and passes its path. Further tests cover
 * paths that cannot be read and the 1 MiB size limit on both routes. Damaged input is expected to
 * yield what was read before the damage, while refused input yields empty strings.
 */
#include <core/metadatareader.h>

#include <QTemporaryDir>
#include <QtTest>

using Hivora::MetadataReader;

// Qt Test finds the private slots by name through the meta-object. A slot ending in _data fills
// the table for its namesake, which then runs once per row; missingFile has no table and runs
// once.
class tst_MetadataReader : public QObject
{
    Q_OBJECT

private slots:
    void value_data();
    void value();
    void fromFile_data();
    void fromFile();
    void missingFile();
    void sizeLimit_data();
    void sizeLimit();
};

void tst_MetadataReader::value_data()
{
    // Documents in the rows are wrapped in QByteArray because a bare literal would be streamed as
    // a QString and not match this column's type.
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    const QByteArray metadata = "<metadata><Type>Stamp</Type><Name>a.png</Name><Thumbnail/></metadata>";
    QTest::newRow("nested element under lower-case name") << metadata << "type"
                                                          << "Stamp";
    QTest::newRow("second element") << metadata << "name"
                                    << "a.png";
    QTest::newRow("empty element") << metadata << "thumbnail"
                                   << "";
    // Only element names are lower-cased, not the key passed in, so "Type" misses the entry that
    // "type" finds.
    QTest::newRow("lookup is case-sensitive") << metadata << "Type"
                                              << "";
    QTest::newRow("absent element") << metadata << "other"
                                    << "";
    QTest::newRow("upper-case element name") << QByteArray("<TYPE>mesh</TYPE>") << "type"
                                             << "mesh";
    QTest::newRow("white space kept") << QByteArray("<r><type>\n    stamp\n  </type></r>") << "type"
                                      << "\n    stamp\n  ";
    // Each run of text replaces the one before it: "foo" is stored, the comment ends that run,
    // then "bar" overwrites it.
    QTest::newRow("comment splits text: last report wins")
        << QByteArray("<r><name>foo<!-- c -->bar</name></r>") << "name"
        << "bar";
    QTest::newRow("cdata section is a report of its own")
        << QByteArray("<r><name>foo<![CDATA[<b>]]></name></r>") << "name"
        << "<b>";
    QTest::newRow("entity replaced") << QByteArray("<r><name>a&lt;b</name></r>") << "name"
                                     << "a<b";
    // Once a child has started, later text no longer goes to the parent, so "after" does not
    // replace "before".
    QTest::newRow("text after a child is ignored")
        << QByteArray("<r><outer>before<inner>x</inner>after</outer></r>") << "outer"
        << "before";
    QTest::newRow("container keeps white space before its first child")
        << QByteArray("<r>\n  <type>stamp</type></r>") << "r"
        << "\n  ";
    QTest::newRow("same name under two parents: second wins")
        << QByteArray("<r><a><name>one</name></a><b><name>two</name></b></r>") << "name"
        << "two";
    // An element without text produces no report, so nothing overwrites "one".
    QTest::newRow("empty later occurrence does not erase")
        << QByteArray("<r><name>one</name><name/><name></name></r>") << "name"
        << "one";
    QTest::newRow("attributes ignored") << QByteArray("<r><name type=\"mesh\">x</name></r>") << "type"
                                        << "";
    QTest::newRow("prefix is part of the key")
        << QByteArray("<r xmlns:md=\"urn:m\"><md:Name>x</md:Name></r>") << "md:name"
        << "x";
    // The mismatched end tag stops parsing, but "type" was complete by then and keeps its value.
    QTest::newRow("text before a fatal error remains")
        << QByteArray("<r><type>stamp</type><name>a.png</nam></r>") << "type"
        << "stamp";
    QTest::newRow("document cut in the middle") << QByteArray("<r><type>stamp</type><name>a.p") << "type"
                                                << "stamp";
    // With no encoding declared the bytes are taken as UTF-8, where 0xFC is invalid. It becomes
    // U+FFFD, written as EF BF BD in the expected value, and parsing goes on.
    const QByteArray latin1Byte = "<r><name>Br\xfcsh.png</name><type>stamp</type></r>";
    QTest::newRow("byte that is not UTF-8: the rest is read") << latin1Byte << "type"
                                                              << "stamp";
    QTest::newRow("byte that is not UTF-8: a replacement character")
        << latin1Byte << "name" << QString::fromUtf8("Br\xef\xbf\xbdsh.png");
    QTest::newRow("declared Latin-1 read as such")
        << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><name>Br\xfcsh</name></r>") << "name"
        << QString::fromUtf8("Br\xc3\xbcsh");
    // The code units are in the host's byte order, and the leading mark tells the parser which one
    // that is. The size is doubled because it counts 16-bit units: 26 units give 52 bytes.
    const QString utf16 = QStringLiteral("\ufeff<r><type>stamp</type></r>");
    QTest::newRow("UTF-16 with a byte-order mark")
        << QByteArray(reinterpret_cast<const char *>(utf16.utf16()), utf16.size() * 2) << "type"
        << "stamp";
    // XML does not predefine eacute. Skipping it splits the text into "caf" and " noir", and the
    // later run wins.
    const QByteArray undeclared = "<r><title>caf&eacute; noir</title><type>stamp</type></r>";
    QTest::newRow("undeclared entity skipped: the text after it is a report of its own") << undeclared << "title"
                                                                                         << " noir";
    QTest::newRow("undeclared entity skipped: the rest is read") << undeclared << "type"
                                                                 << "stamp";
    // Refused whole: what entities expand to is not bounded by the document's size.
    QTest::newRow("declared entity: nothing read")
        << QByteArray("<!DOCTYPE r [<!ENTITY e \"stamp\">]><r><type>&e;</type><name>x</name></r>") << "name"
        << "";
    // The document is about 904,000 bytes, below the 1 MiB limit, yet would expand to 4000 *
    // 300000 = 1.2 billion characters. The size check therefore cannot stop it; refusing declared
    // entities has to.
    QByteArray bomb = "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]><r><type>";
    bomb += QByteArray("&e;").repeated(300000) + "</type></r>";
    QTest::newRow("entity expansion bomb") << bomb << "type"
                                           << "";
    QTest::newRow("document type without entities read")
        << QByteArray("<!DOCTYPE r><r><type>stamp</type></r>") << "type"
        << "stamp";
    QTest::newRow("line ends read as XML has them") << QByteArray("<r><name>a\r\nb\rc</name></r>") << "name"
                                                    << "a\nb\nc";
    QTest::newRow("empty bytes") << QByteArray() << "type"
                                 << "";
    QTest::newRow("not xml") << QByteArray("PK\x03\x04garbage") << "type"
                             << "";
}

// A null and an empty QString compare equal, so rows expecting "" accept either and do not tell an
// absent element from an empty one.
void tst_MetadataReader::value()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    const MetadataReader reader(document);
    QCOMPARE(reader.Value(key), expected);
}

void tst_MetadataReader::fromFile_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole file") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n"
                                              "  <type>Stamp</type>\n  <name>Br\xc3\xbc"
                                              "sh.png</name>\n</metadata>\n")
                                << "name"
                                << QString::fromUtf8("Br\xc3\xbc"
                                                     "sh.png");
    QTest::newRow("file ends inside an element") << QByteArray("<metadata><type>mesh</type><name>head.o") << "type"
                                                 << "mesh";
}

void tst_MetadataReader::fromFile()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("metadata.xml"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(document);
    // Closing flushes the buffered bytes, so the reader opening the same path sees the whole
    // document.
    file.close();

    {
        // A QString argument is taken as a path, a QByteArray as the document itself. The block
        // ends the reader's life before the file is removed.
        const MetadataReader reader(path);
        QCOMPARE(reader.Value(key), expected);
    }
    // Not held open: the file can go at once.
    QVERIFY(QFile::remove(path));
}

void tst_MetadataReader::missingFile()
{
    QTemporaryDir dir;
    const MetadataReader reader(dir.filePath(QStringLiteral("none.xml")));
    QCOMPARE(reader.Value(QStringLiteral("type")), QString());
    // A directory exists but cannot be read as a file; the result must be empty, as for a missing
    // one.
    const MetadataReader folder(dir.path());
    QCOMPARE(folder.Value(QStringLiteral("type")), QString());
}

void tst_MetadataReader::sizeLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<bool>("read");

    const qint64 limit = qint64(1) << 20;
    QTest::newRow("1 MiB exactly in memory") << limit << false << true;
    QTest::newRow("1 MiB and a byte in memory") << limit + 1 << false << false;
    QTest::newRow("1 MiB exactly in a file") << limit << true << true;
    QTest::newRow("1 MiB and a byte in a file") << limit + 1 << true << false;
    // Sparse: refused by its size, as reading it would take minutes and gigabytes.
    QTest::newRow("4 GiB file") << (qint64(4) << 30) << true << false;
}

// "type" comes first and padding fills the rest, so the value is there to find whenever the
// document is accepted. Refusal must show both as an empty value and through IsTooLarge.
void tst_MetadataReader::sizeLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, fromFile);
    QFETCH(bool, read);

    const QByteArray start = "<r><type>stamp</type><pad>";
    const QByteArray end = "</pad></r>";
    if (!fromFile) {
        // The padding makes the total exact: at 1048576 bytes, 26 for the start and 10 for the end
        // leave 1048540 spaces. Narrowing to int holds because the in-memory rows stay near 1 MiB.
        QByteArray document = start + QByteArray(int(size) - start.size() - end.size(), ' ') + end;
        const MetadataReader reader(document);
        QCOMPARE(reader.Value(QStringLiteral("type")), read ? QStringLiteral("stamp") : QString());
        QCOMPARE(reader.IsTooLarge(), !read);
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("metadata.xml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(start), qint64(start.size()));
    // Growing the file leaves a gap of zero bytes instead of spaces. Those are not legal XML
    // characters, so the accepted row relies on "type" being read before the gap.
    QVERIFY(file.resize(size - end.size()));
    // Resizing does not move the write position, which is still just after the start; without the
    // seek the end would land there.
    QVERIFY(file.seek(size - end.size()));
    QCOMPARE(file.write(end), qint64(end.size()));
    file.close();
    // Confirms the file has the intended length, since a row one byte off would test the wrong
    // side of the limit.
    QCOMPARE(file.size(), size);

    const MetadataReader reader(file.fileName());
    QCOMPARE(reader.Value(QStringLiteral("type")), read ? QStringLiteral("stamp") : QString());
    QCOMPARE(reader.IsTooLarge(), !read);
}

// Runs the tests without creating an application object. The moc include below is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(tst_MetadataReader)
#include "tst_metadatareader.moc"
