#include "transfer/uploadbody.h"

#include "common/testhost.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Hivora;

namespace
{

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

} // namespace

class tst_UploadBody : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void readsPiecesInOrder_data();
    void readsPiecesInOrder();
    void randomAccess();
    void refusesUnusableFiles();
    void shrunkFileIsAnError();
    void changedFileIsReported_data();
    void changedFileIsReported();
    void readOnly();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    QTemporaryDir m_dir;
};

void tst_UploadBody::initTestCase()
{
    initTestHost();
    QVERIFY(m_dir.isValid());
}

QString tst_UploadBody::writeFile(const QString &name, const QByteArray &content)
{
    QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// Each row: pieces as "b:<n>" (n random bytes in memory) or "f:<n>" (a file of n random bytes).
void tst_UploadBody::readsPiecesInOrder_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("chunk");

    // With full reads, the third one covers offsets 8 to 11 and crosses the join at 10.
    QTest::newRow("bytes only") << QStringList{"b:10", "b:3"} << 4;
    QTest::newRow("file between byte runs") << QStringList{"b:150", "f:70000", "b:2"} << 16384;
    QTest::newRow("two files, odd chunks") << QStringList{"b:5", "f:4097", "b:7", "f:1", "b:46"} << 333;
    // A reader that took the empty file's zero bytes for the end would lose the last four.
    QTest::newRow("empty file adds nothing") << QStringList{"b:9", "f:0", "b:4"} << 1;
    QTest::newRow("one byte at a time across a file") << QStringList{"b:2", "f:50", "b:2"} << 1;
    QTest::newRow("nothing at all") << QStringList{} << 16;
}

void tst_UploadBody::readsPiecesInOrder()
{
    QFETCH(QStringList, pieces);
    QFETCH(int, chunk);

    UploadBody body;
    QByteArray expected;
    quint32 seed = 1;
    for (const QString &piece : pieces) {
        // Each piece has its own seed, so swapped or repeated pieces would not match.
        const QByteArray bytes = randomBytes(piece.mid(2).toInt(), seed++);
        expected += bytes;
        if (piece.startsWith(QLatin1Char('b'))) {
            body.AppendBytes(bytes);
        } else {
            // The seed has already moved on, so each file of a row gets its own name; later rows
            // overwrite earlier files.
            const QString path = writeFile(QStringLiteral("piece%1").arg(seed), bytes);
            QVERIFY(!path.isEmpty());
            QVERIFY(body.AppendFile(path));
        }
    }
    QVERIFY(body.open(QIODevice::ReadOnly));
    QVERIFY(!body.isSequential());
    QCOMPARE(body.size(), qint64(expected.size()));

    QByteArray got;
    while (!body.atEnd()) {
        const QByteArray part = body.read(chunk);
        // An empty read before the end would keep this loop running for ever.
        QVERIFY(!part.isEmpty());
        got += part;
    }
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QCOMPARE(body.read(chunk), QByteArray());
}

// Qt rewinds a body when it sends a request again (an authentication round trip): any
// position must give the bytes from there.
void tst_UploadBody::randomAccess()
{
    const QByteArray head = randomBytes(100, 7);
    const QByteArray content = randomBytes(100000, 8);
    const QByteArray tail = randomBytes(50, 9);
    const QString path = writeFile(QStringLiteral("random"), content);
    UploadBody body;
    body.AppendBytes(head);
    QVERIFY(body.AppendFile(path));
    body.AppendBytes(tail);
    QVERIFY(body.open(QIODevice::ReadOnly));
    const QByteArray whole = head + content + tail;

    QRandomGenerator generator(42);
    for (int i = 0; i < 200; ++i) {
        // The upper bound is exclusive, so the + 1 lets the end itself be drawn, where both sides
        // give nothing.
        const qint64 pos = generator.bounded(whole.size() + 1);
        const int length = generator.bounded(40000);
        QVERIFY(body.seek(pos));
        QCOMPARE(body.pos(), pos);
        // mid() stops at the end just as read() must. Position 90 with length 20 takes ten bytes
        // of the head and ten of the file.
        QVERIFY2(body.read(length) == whole.mid(int(pos), length), qPrintable(QString::number(pos)));
    }
    QVERIFY(body.reset());
    QVERIFY(body.readAll() == whole);
    QVERIFY(!body.seek(whole.size() + 1));
    QVERIFY(!body.seek(-1));
}

void tst_UploadBody::refusesUnusableFiles()
{
    UploadBody body;
    body.AppendBytes("head");
    QVERIFY(!body.AppendFile(m_dir.filePath(QStringLiteral("missing"))));
    QVERIFY(!body.AppendFile(m_dir.path()));
#ifdef Q_OS_UNIX
    // A device has no size to declare: it would be sent as nothing or never end.
    QVERIFY(!body.AppendFile(QStringLiteral("/dev/zero")));
#endif
    // The refused files must leave nothing behind: only the four bytes of "head" count.
    QCOMPARE(body.size(), qint64(4));
}

// A file cut short after it was counted: the declared length can no longer be met, and the
// reader must hear of it rather than get a short read it would wait on.
void tst_UploadBody::shrunkFileIsAnError()
{
    const QString path = writeFile(QStringLiteral("shrinking"), randomBytes(5000, 3));
    UploadBody body;
    body.AppendBytes("head");
    QVERIFY(body.AppendFile(path));
    body.AppendBytes("tail");
    QVERIFY(body.open(QIODevice::ReadOnly));
    // The body counted 4 + 5000 + 4 bytes, but only the first 1004 can still be read in order.
    QVERIFY(QFile::resize(path, 1000));

    char buffer[8192];
    QCOMPARE(body.read(buffer, 1004), qint64(1004));
    // Neither 0 nor the bytes of "tail" may come here: the latter would slide into the place of
    // the lost file bytes.
    QCOMPARE(body.read(buffer, sizeof buffer), qint64(-1));
}

void tst_UploadBody::changedFileIsReported_data()
{
    QTest::addColumn<qint64>("newSize");
    QTest::addColumn<qint64>("readable"); // of the body, before the read that fails

    // "head", then the file of 5000 bytes, then "tail".
    QTest::newRow("cut short") << qint64(1000) << qint64(1004);
    QTest::newRow("cut to nothing") << qint64(0) << qint64(4);
    // The counted bytes are all there; the file's end tells.
    QTest::newRow("grown") << qint64(9000) << qint64(4);
    QTest::newRow("one byte more") << qint64(5001) << qint64(4);
}

// The sender hears which file changed, from the read that finds it, so that it can tell the
// user rather than report a bare read error.
void tst_UploadBody::changedFileIsReported()
{
    QFETCH(qint64, newSize);
    QFETCH(qint64, readable);
    const QString path = writeFile(QStringLiteral("changing"), randomBytes(5000, 4));
    UploadBody body;
    QSignalSpy changed(&body, &UploadBody::FileChanged);
    body.AppendBytes("head");
    QVERIFY(body.AppendFile(path));
    body.AppendBytes("tail");
    QVERIFY(body.open(QIODevice::ReadOnly));
    QVERIFY(QFile::resize(path, newSize));

    QByteArray buffer(16384, Qt::Uninitialized);
    QCOMPARE(body.read(buffer.data(), readable), readable);
    QVERIFY(changed.isEmpty());
    QCOMPARE(body.read(buffer.data(), buffer.size()), qint64(-1));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().toString(), path);
}

void tst_UploadBody::readOnly()
{
    UploadBody body;
    body.AppendBytes("x");
    // A refused mode must leave the body closed, so that the ReadOnly open below still works.
    QVERIFY(!body.open(QIODevice::ReadWrite));
    QVERIFY(!body.open(QIODevice::WriteOnly));
    QVERIFY(body.open(QIODevice::ReadOnly));
    // Pieces are fixed once open.
    body.AppendBytes("y");
    QCOMPARE(body.size(), qint64(1));
    // This must precede the write, and the test fails if the warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (Hivora::UploadBody): ReadOnly device");
    QCOMPARE(body.write("z"), qint64(-1));
}

QTEST_GUILESS_MAIN(tst_UploadBody)
#include "tst_uploadbody.moc"
