// Archive extraction and creation of the stand-in host: real zips made by the zip command,
// crafted hostile archives (bombs written byte by byte), names in UTF-8 and code page 437,
// and unzip's verdict on what CreateArchiveFile writes.
#include "common/craftedzip.h"
#include "common/testhost.h"
#include "common/zipfiles.h"

#include <kelvara/kernel.h>

#include "archive_p.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using CraftedZip::deflated;
using CraftedZip::deflatedEntry;
using CraftedZip::noise;
using CraftedZip::stored;
using CraftedZip::Utf8Flag;

namespace
{

// Every path below root (links listed, never followed), relative, sorted.
QStringList tree(const QString &root)
{
    // Sorting below makes the result independent of the order in which the file system hands out
    // entries. It goes by character code, so '.' comes before '/' and "brush.zip" stands before
    // "brush/metadata.xml"; literal lists compared with this result must be in that order.
    QStringList out;
    // Hidden and System are asked for because AllEntries alone leaves out hidden names and broken
    // links. A dot-named leftover of an extraction would otherwise escape the comparisons.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

// A failing check in here returns from this helper, not from the test that called it. That is why
// callers ask QTest::currentTestFailed() afterwards and return themselves.
void writeFile(const QString &path, const QByteArray &data)
{
    // Missing parent folders are made first, so a caller may name a file several folders deep in a
    // fresh directory.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), qint64(data.size()));
}

// A file that cannot be opened yields the text "<missing>" rather than nothing, so a comparison
// with an empty file's content cannot pass when the file is absent.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Returns the program's exit code, or -1 when it did not start, ran past a minute or crashed. A
// test comparing with 0 therefore catches all of these along with an ordinary failure.
int run(const QString &program, const QStringList &arguments, const QString &workingDirectory,
        QByteArray *output = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    // Error text joins the normal output, so a failure message built from output shows what the
    // tool complained about.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // This is false as well when the program could not be started, so that needs no check of its
    // own. In this case output is left as the caller had it.
    if (!process.waitForFinished(60000))
        return -1;
    // Assigned, not appended: a caller reusing one array for several runs sees the last run alone.
    if (output)
        *output = process.readAll();
    // After a crash the exit code means nothing, hence the look at the exit status first.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// One entry of an archive as zip tools write it: a file, or a symbolic link when link is set.
using Entry = ZipFiles::File;

// False when no archive could be made or the file was not written in full. The file closes as the
// function returns, so the archive is on disk before the caller hands its path on.
bool craft(const QString &path, const QList<Entry> &entries)
{
    const QByteArray zip = ZipFiles::write(entries);
    QFile file(path);
    return !zip.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(zip) == zip.size();
}

// Content that deflates to exactly 1/ratio of its size, about compressed bytes: noise, then
// zeros to the size that gives.
QByteArray atRatio(qint64 ratio, int compressed)
{
    // The noise hardly deflates and so sets most of the compressed length, about eight tenths of
    // what is asked. The zeros after it cost little and bring the content up to size.
    const QByteArray head = noise(compressed * 8 / 10, 1);
    qint64 size = ratio * compressed;
    // A search for a size that reproduces itself: build content of size bytes, deflate it, and
    // take ratio times the result as the next size. With ratio 200 and compressed 10000 the first
    // try is 2000000 bytes; if that deflated to 9950 bytes the next would be 1990000. A small
    // change in the count of zeros barely moves the deflated length, so the steps shrink.
    for (int i = 0; i < 50; ++i) {
        QByteArray content = head + QByteArray(int(size) - head.size(), '\0');
        const qint64 next = ratio * deflated(content).size();
        // Equal means the content is exactly ratio times its own deflated length, with no
        // rounding, which the tests one byte either side of the limit depend on.
        if (next == size)
            return content;
        size = next;
    }
    // No fixed point within 50 tries gives an empty array. Callers check the size against
    // RatioCheckedAbove, so this ends in a failed check rather than a row that tests nothing.
    return QByteArray();
}

// count empty stored entries, named f0.txt, f1.txt and so on.
QList<CraftedZip::Entry> emptyEntries(int count)
{
    // The names differ so that the refusal of duplicate names cannot come before the limit on the
    // number of entries.
    QList<CraftedZip::Entry> entries;
    for (int i = 0; i < count; ++i)
        entries.append(stored("f" + QByteArray::number(i) + ".txt", QByteArray()));
    return entries;
}

// count entries each declaring size bytes from an empty deflate stream: large declared
// sizes without the data.
QList<CraftedZip::Entry> hollowEntries(int count, qint64 size)
{
    // Big totals without big files: 1024 entries of 1048576 declared bytes add up to 1073741824,
    // while the archive holds a few bytes of data for each.
    QList<CraftedZip::Entry> entries;
    // The 8 is the zip format's number for deflate and size goes in as the declared unpacked size,
    // which the empty stream does not live up to.
    for (int i = 0; i < count; ++i)
        entries.append(
            CraftedZip::Entry{"h" + QByteArray::number(i) + ".bin", deflated(QByteArray()), 8, size, -1, 0, -1, 0, {}});
    return entries;
}

// The archive with its end record moved into zip64's: the end record says "see zip64" in every
// field, the zip64 record and its locator before it hold the real ones.
QByteArray zip64End(const QByteArray &zip)
{
    // An end record without a comment is 22 bytes long, so the archive passed in must have no
    // comment for this to hit the record's first byte.
    const int end = zip.size() - 22;
    const auto le16 = [&](int at) { return qFromLittleEndian<quint16>(zip.constData() + at); };
    const auto le32 = [&](int at) { return qFromLittleEndian<quint32>(zip.constData() + at); };
    // Entries and central directory are copied unchanged at the same offsets, so the directory
    // offset read from the old end record still holds.
    QByteArray out = zip.left(end);
    // Zip numbers are little-endian, so the low half goes first.
    const auto put64 = [&](quint64 value) {
        CraftedZip::put32(out, quint32(value));
        CraftedZip::put32(out, quint32(value >> 32));
    };
    // Noted before the signature is appended: the locator further down must point at the record's
    // first byte.
    const auto record = quint64(out.size());
    out += "PK\x06\x06";
    // The record's length counted from after this field: two 16-bit versions (4), two 32-bit disk
    // numbers (8) and four 64-bit values (32) make 44. Changing the fields below means changing
    // this number.
    put64(44);
    CraftedZip::put16(out, 45); // made by
    CraftedZip::put16(out, 45); // needed
    CraftedZip::put32(out, 0);  // disk
    CraftedZip::put32(out, 0);  // disk of the directory
    // The four values come from the old end record: entries on this disk at offset 8, entries in
    // all at 10, the directory's size at 12 and its offset at 16. Each is widened to 64 bits.
    put64(le16(end + 8));
    put64(le16(end + 10));
    put64(le32(end + 12));
    put64(le32(end + 16));
    // The locator: the disk the zip64 record is on, the record's offset, and the number of disks.
    out += "PK\x06\x07";
    CraftedZip::put32(out, 0);
    put64(record);
    CraftedZip::put32(out, 1);
    out += "PK\x05\x06";
    // Four 16-bit fields: the two disk numbers stay 0, the two entry counts become 0xFFFF. A
    // reader that does not know zip64 takes that for 65535 entries, which is the count the refusal
    // quotes.
    for (int i = 0; i < 4; ++i)
        CraftedZip::put16(out, i < 2 ? 0 : 0xFFFF);
    // The directory's size and then its offset, both with the marker value.
    CraftedZip::put32(out, 0xFFFFFFFF);
    CraftedZip::put32(out, 0xFFFFFFFF);
    // Length of the archive comment: none follows.
    CraftedZip::put16(out, 0);
    return out;
}

// Code page 437 as iconv has it (Microsoft's table: ICU's, in Qt, differs at 0xe6).
QString fromCp437(const QByteArray &bytes)
{
    // An outside program serves as the reference, so the expected names do not come from the
    // decoder under test.
    QProcess iconv;
    iconv.start(QStringLiteral("iconv"),
                {QStringLiteral("-f"), QStringLiteral("CP437"), QStringLiteral("-t"), QStringLiteral("UTF-8")});
    iconv.write(bytes);
    // iconv reads until its input ends; without closing the channel it would wait for more and the
    // call below would time out.
    iconv.closeWriteChannel();
    // The failure text becomes part of an expected file name, so the comparison fails and shows
    // the cause.
    if (!iconv.waitForFinished(60000) || iconv.exitCode() != 0)
        return QStringLiteral("<iconv failed>");
    return QString::fromUtf8(iconv.readAllStandardOutput());
}

// The name and general-purpose flags of each central record, and the flags of its local header.
struct StoredName {
    // The bytes as stored, not decoded, so that a test can compare the encoding itself.
    QByteArray name;
    // Kept apart from the local header's flags because a reader may go by either header; a test
    // can then require the two to agree.
    quint16 centralFlags;
    quint16 localFlags;
};

// Reads an archive's central directory by hand, independently of the host's own reader, and keeps
// its order. The offsets are followed as they stand, so it is meant for well-formed archives such
// as the ones CreateArchiveFile writes here.
QList<StoredName> storedNames(const QByteArray &zip)
{
    const auto le16 = [&](int at) { return qFromLittleEndian<quint16>(zip.constData() + at); };
    const auto le32 = [&](int at) { return int(qFromLittleEndian<quint32>(zip.constData() + at)); };
    QList<StoredName> names;
    // Searched from the back because the end record is the last thing in the archive. Without one
    // the list is empty, and the caller's comparison of counts fails.
    const int end = zip.lastIndexOf("PK\x05\x06");
    if (end < 0)
        return names;
    // Offset 16 of the end record holds where the central directory begins; offset 10, used by the
    // loop, holds the number of entries.
    int at = le32(end + 16);
    for (int i = 0; i < le16(end + 10); ++i) {
        // Offsets within a central record: flags at 8, name length at 28, extra length at 30,
        // comment length at 32, the local header's offset at 42 and the name at 46. In the local
        // header the flags are at 6.
        const int nameLength = le16(at + 28);
        names.append({zip.mid(at + 46, nameLength), le16(at + 8), le16(le32(at + 42) + 6)});
        // Records have no fixed length: the next one follows the 46 fixed bytes, the name, the
        // extra data and the comment. A record for "00" with neither extra data nor comment takes
        // 48 bytes.
        at += 46 + nameLength + le16(at + 30) + le16(at + 32);
    }
    return names;
}

} // namespace

// Columns of these types need a meta-type for addColumn and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace and before the first use.
Q_DECLARE_METATYPE(QList<Entry>)
Q_DECLARE_METATYPE(QList<CraftedZip::Entry>)

class tst_Archive : public QObject
{
    Q_OBJECT

private slots:
    // QtTest finds the private slots by itself and runs them in this order: initTestCase once,
    // then each test, with init before each of its rows. A slot ending in _data fills the table
    // for the slot whose name it extends.
    void initTestCase();
    void init();
    void extractZipCommand_data();
    void extractZipCommand();
    void extractAcrossChunks_data();
    void extractAcrossChunks();
    void extractDecodesNames_data();
    void extractDecodesNames();
    void extractZipCommandNames();
    void extractRefusesDecodedNames_data();
    void extractRefusesDecodedNames();
    void extractReplacesEarlierFolder();
    void extractNeverFollowsExistingLinks();
    void extractRetriesRefusedMoves_data();
    void extractRetriesRefusedMoves();
    void nameChecks_data();
    void nameChecks();
    void extractRefusesHostileArchive_data();
    void extractRefusesHostileArchive();
    void extractRefusesBrokenInput_data();
    void extractRefusesBrokenInput();
    void extractRefusesBomb_data();
    void extractRefusesBomb();
    void extractAtLimits_data();
    void extractAtLimits();
    void createPassesUnzip();
    void createWritesUtf8Names();
    void createRefuses_data();
    void createRefuses();
    void extractRefusesUnwritableTarget_data();
    void extractRefusesUnwritableTarget();
    void successClearsError();

private:
    // Owns the folder everything of a row lives in; replacing or destroying it deletes that folder
    // with its content.
    QScopedPointer<QTemporaryDir> m_dir;
    // Paths below m_dir, set anew by init. The target exists and is empty when a row starts,
    // outside holds keep.txt as a witness, and source appears with the first file a test writes
    // there.
    QString m_base, m_target, m_outside, m_source;
};

// A failed check here stops the whole run, so a missing tool is reported once by name instead of
// as a string of odd failures in the tests that call it.
void tst_Archive::initTestCase()
{
    initTestHost();
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zip")).isEmpty(), "zip is needed (scripts/install-deps)");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty(), "unzip is needed");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("iconv")).isEmpty(), "iconv is needed");
}

void tst_Archive::init()
{
    // Each row gets a folder of its own, so nothing one row extracts can reach the next. The
    // previous folder is removed here.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_base = m_dir->path();
    m_target = m_base + QStringLiteral("/target");
    m_outside = m_base + QStringLiteral("/outside");
    m_source = m_base + QStringLiteral("/source");
    QVERIFY(QDir().mkpath(m_target));
    // The witness for writes that leave the target: tests that compare the tree of m_base, or read
    // this file, notice if it changes or gains a neighbour.
    writeFile(m_outside + QStringLiteral("/keep.txt"), "keep");
}

// Layouts the zip command makes: with the archive's own top-level folder or without one.
void tst_Archive::extractZipCommand_data()
{
    QTest::addColumn<QString>("archive"); // file name of the archive
    QTest::addColumn<QString>("zipFrom"); // folder below source the zip command runs in
    QTest::addColumn<QStringList>("zipArguments");
    QTest::addColumn<QStringList>("expected"); // tree of target afterwards

    // Shared by the three rows whose archives differ in layout but must give the same tree.
    const QStringList brush{QStringLiteral("brush"), QStringLiteral("brush/metadata.xml"), QStringLiteral("brush/sub"),
                            QStringLiteral("brush/sub/th_brush.png")};
    // zip runs in source, so the stored names start with "brush/". As that equals the archive's
    // name without its suffix, the folder is not nested in a second one.
    QTest::newRow("top-level folder named like the archive is the folder itself")
        << "brush.zip"
        << "." << QStringList{QStringLiteral("-r"), QStringLiteral("../brush.zip"), QStringLiteral("brush")} << brush;
    // Run inside brush itself, zip stores names without a common folder. The extraction supplies
    // the folder, named after the archive. From there the archive's path is two levels up.
    QTest::newRow("no top-level folder") << "brush.zip"
                                         << "brush"
                                         << QStringList{QStringLiteral("-r"), QStringLiteral("../../brush.zip"),
                                                        QStringLiteral(".")}
                                         << brush;
    // The match ignores letter case, and the resulting folder is spelled as the archive is, not as
    // the entries are.
    QTest::newRow("folder named in other letter case")
        << "BRUSH.ZIP"
        << "." << QStringList{QStringLiteral("-r"), QStringLiteral("../BRUSH.ZIP"), QStringLiteral("brush")}
        << QStringList{QStringLiteral("BRUSH"), QStringLiteral("BRUSH/metadata.xml"), QStringLiteral("BRUSH/sub"),
                       QStringLiteral("BRUSH/sub/th_brush.png")};
    // A sole top-level folder is merged only if it has the archive's name; this one stays as a
    // folder inside pack.
    QTest::newRow("top-level folder of another name is kept")
        << "pack.zip"
        << "." << QStringList{QStringLiteral("-r"), QStringLiteral("../pack.zip"), QStringLiteral("brush")}
        << QStringList{QStringLiteral("pack"), QStringLiteral("pack/brush"), QStringLiteral("pack/brush/metadata.xml"),
                       QStringLiteral("pack/brush/sub"), QStringLiteral("pack/brush/sub/th_brush.png")};
    // With readme.txt at the top level, brush is no longer the archive's single root, so taking it
    // for the archive's own folder would mix its files with the loose one. Hence brush/brush.
    QTest::newRow("folder X beside a loose file is kept")
        << "brush.zip"
        << "."
        << QStringList{QStringLiteral("-r"), QStringLiteral("../brush.zip"), QStringLiteral("brush"),
                       QStringLiteral("readme.txt")}
        << QStringList{QStringLiteral("brush"),
                       QStringLiteral("brush/brush"),
                       QStringLiteral("brush/brush/metadata.xml"),
                       QStringLiteral("brush/brush/sub"),
                       QStringLiteral("brush/brush/sub/th_brush.png"),
                       QStringLiteral("brush/readme.txt")};
    // The option -D leaves out folder records, so the folders have to be derived from the files'
    // paths.
    QTest::newRow("only files, no folder entries (zip -D)")
        << "brush.zip"
        << "."
        << QStringList{QStringLiteral("-r"), QStringLiteral("-D"), QStringLiteral("../brush.zip"),
                       QStringLiteral("brush")}
        << brush;
}

// Builds one source tree, lets zip pack it the way the row says, and compares the whole target
// afterwards. The arguments name the archive relative to zipFrom, and in each row it ends up
// directly in m_base.
void tst_Archive::extractZipCommand()
{
    QFETCH(QString, archive);
    QFETCH(QString, zipFrom);
    QFETCH(QStringList, zipArguments);
    QFETCH(QStringList, expected);

    writeFile(m_source + QStringLiteral("/brush/metadata.xml"), "<item><type>stamp</type></item>");
    // The check inside writeFile ended only writeFile; going on would test an incomplete source.
    if (QTest::currentTestFailed())
        return;
    // Random bytes hold any value, including NUL and line ends, so a text conversion or a cut-off
    // string would show in the comparison at the end.
    QByteArray png(70000, Qt::Uninitialized);
    for (char &c : png)
        c = char(QRandomGenerator::global()->generate());
    writeFile(m_source + QStringLiteral("/brush/sub/th_brush.png"), png);
    if (QTest::currentTestFailed())
        return;
    writeFile(m_source + QStringLiteral("/readme.txt"), "read me");
    if (QTest::currentTestFailed())
        return;
    // Kept for the message below: if zip reports success but left no archive where expected, its
    // own words say why.
    QByteArray output;
    QCOMPARE(run(QStringLiteral("zip"), QStringList{QStringLiteral("-q")} + zipArguments,
                 m_source + QLatin1Char('/') + zipFrom, &output),
             0);
    const QString zipPath = m_base + QLatin1Char('/') + archive;
    QVERIFY2(QFile::exists(zipPath), output.constData());

    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    // The whole tree is compared, so a temporary folder left beside the result fails the row as
    // well.
    QCOMPARE(tree(m_target), expected);
    // The binary file came through whole, wherever the layout put it.
    for (const QString &path : qAsConst(expected))
        if (path.endsWith(QLatin1String("th_brush.png")))
            QCOMPARE(readFile(m_target + QLatin1Char('/') + path), png);
}

// Entries are read a chunk at a time into one buffer for the whole archive and written in
// pieces of it: sizes either side of a chunk's and a piece's, stored and deflated, each
// followed by a smaller file the buffer served last, come through byte for byte.
void tst_Archive::extractAcrossChunks_data()
{
    QTest::addColumn<QString>("level"); // of the zip command: -0 stores, -6 deflates
    QTest::newRow("stored (zip -0)") << QStringLiteral("-0");
    QTest::newRow("deflated (zip -6)") << QStringLiteral("-6");
}

void tst_Archive::extractAcrossChunks()
{
    QFETCH(QString, level);
    using kelvara::Archive::ChunkSize;
    using kelvara::Archive::WriteSize;
    // The sizes are taken from the extractor's own constants, so the boundaries move along when
    // those change. The file of 5 bytes comes last on purpose: the buffer then still holds data of
    // larger entries, none of which may reach it.
    const QList<qint64> sizes{ChunkSize - 1, ChunkSize, ChunkSize + 1, 2 * ChunkSize + ChunkSize / 2, WriteSize + 1, 5};
    QStringList names;
    QList<QByteArray> contents;
    for (int i = 0; i < sizes.size(); ++i) {
        // Half noise, half repeats: zip deflates it rather than storing it.
        QByteArray data = noise(int(sizes.at(i)) / 2, quint32(i + 1));
        // A different letter per file makes swapped contents visible. For the last size, 5, there
        // are 2 bytes of noise followed by three times 'f'.
        data += QByteArray(int(sizes.at(i)) - data.size(), char('a' + i));
        names.append(QStringLiteral("mesh/%1.bin").arg(i));
        contents.append(data);
        writeFile(m_source + QLatin1Char('/') + names.last(), data);
        if (QTest::currentTestFailed())
            return;
    }
    QByteArray output;
    // The files are named one by one instead of with -r, so zip takes them in the order of the
    // list and the small one stays last.
    QCOMPARE(run(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), level, QStringLiteral("../mesh.zip")} + names,
                 m_source, &output),
             0);
    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(m_base + QStringLiteral("/mesh.zip"), m_target));
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray written = readFile(m_target + QLatin1Char('/') + names.at(i));
        // Sizes first: on a mismatch the two numbers tell more than the bytes would. The contents
        // are then compared with a plain == so that a failure prints the file's name and not its
        // data.
        QCOMPARE(written.size(), contents.at(i).size());
        QVERIFY2(written == contents.at(i), qPrintable(names.at(i)));
    }
}

// Each entry holds "x"; expected is the target's tree afterwards.
void tst_Archive::extractDecodesNames_data()
{
    QTest::addColumn<QList<CraftedZip::Entry>>("entries");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QStringList>("expected");
    // Without a second argument the UTF-8 flag stays clear and the decoder has to judge by the
    // bytes.
    const auto x = [](const QByteArray &name, quint16 flags = 0) { return stored(name, "x", flags); };
    const auto utf8 = [&](const QString &name, quint16 flags) { return x(name.toUtf8(), flags); };

    // The folder of the first entry has an accent too: decoding applies to the whole path, not
    // just to its last part.
    QTest::newRow("UTF-8 flag: accents, Greek, Cyrillic, CJK")
        << QList<CraftedZip::Entry>{utf8(QStringLiteral("Café/Crème brûlée.png"), Utf8Flag),
                                    utf8(QStringLiteral("Ελληνικά.png"), Utf8Flag),
                                    utf8(QStringLiteral("Кириллица.obj"), Utf8Flag),
                                    utf8(QStringLiteral("日本語のブラシ.txt"), Utf8Flag)}
        << "pack.zip"
        << QStringList{"pack",
                       "pack/Café",
                       "pack/Café/Crème brûlée.png",
                       "pack/Ελληνικά.png",
                       "pack/Кириллица.obj",
                       "pack/日本語のブラシ.txt"};
    // No flag, yet the bytes form valid UTF-8, and that is preferred to reading them as code page
    // 437.
    QTest::newRow("valid UTF-8 without the flag")
        << QList<CraftedZip::Entry>{utf8(QStringLiteral("Straße/Ελληνικά.png"), 0),
                                    utf8(QStringLiteral("日本語.txt"), 0)}
        << "pack.zip" << QStringList{"pack", "pack/Straße", "pack/Straße/Ελληνικά.png", "pack/日本語.txt"};
    // Bytes such as 0x82 on its own are not valid UTF-8, so these names fall back to the code
    // page, where 0x82 is "é". The last "e" of "brûlée" is written \x65 because a hex escape takes
    // in every hex digit after it: "\x82e" would be one escape.
    QTest::newRow("code page 437 without the flag")
        << QList<CraftedZip::Entry>{x("caf\x82/cr\x8ame br\x96l\x82\x65.png"), x("\xe0\xe1\xe2\xe3 \xe4\xe5.png"),
                                    x("Se\xa4or.txt")}
        << "pack.zip"
        << QStringList{"pack", "pack/café", "pack/café/crème brûlée.png", "pack/αßΓπ Σσ.png", "pack/Señor.txt"};
    // In two names: the whole upper half, three bytes a character in UTF-8, is longer than a
    // file name may be.
    QByteArray low;
    // Bytes 0x80 to 0xbf go into low, 0xc0 to 0xff into high: 64 characters each, at most 192
    // bytes in UTF-8 and 196 with ".txt", within the 255 bytes common Linux file systems allow.
    QByteArray high;
    for (int byte = 0x80; byte < 0xc0; ++byte) {
        low.append(char(byte));
        high.append(char(byte + 0x40));
    }
    QTest::newRow("every code page 437 byte above 0x7f, as iconv reads it")
        << QList<CraftedZip::Entry>{x(low + ".txt"), x(high + ".txt")} << "pack.zip"
        << QStringList{"pack", "pack/" + fromCp437(low) + ".txt", "pack/" + fromCp437(high) + ".txt"};
    // A lax UTF-8 decoder would turn 0xc0 0xaf into a slash and so make a folder "a" out of a
    // plain name. The literal is split because the "b" after \xaf would count as part of the
    // escape.
    QTest::newRow("bytes of an overlong '/' in UTF-8 are code page 437, not a folder")
        << QList<CraftedZip::Entry>{x("a\xc0\xaf"
                                      "b.txt")}
        << "pack.zip" << QStringList{"pack", "pack/a└»b.txt"};
    // A reader taking them for UTF-8 would decode both as "caf\uFFFD.png".
    QTest::newRow("code page 437 names alike in their bytes that are not UTF-8")
        << QList<CraftedZip::Entry>{x("caf\x82.png"), x("caf\x8a.png")} << "pack.zip"
        << QStringList{"pack", "pack/café.png", "pack/cafè.png"};
    // Two records of one folder are harmless and accepted, whereas two files of one name are
    // refused.
    QTest::newRow("a folder's record twice over")
        << QList<CraftedZip::Entry>{stored("d/", QByteArray()), x("d/a.txt"), stored("d/", QByteArray())} << "pack.zip"
        << QStringList{"pack", "pack/d", "pack/d/a.txt"};
    // ASCII bytes mean the same in both encodings, so the flag must make no difference to them.
    QTest::newRow("plain ASCII, flagged as UTF-8 and not")
        << QList<CraftedZip::Entry>{x("flagged.txt", Utf8Flag), x("plain/name.txt")} << "pack.zip"
        << QStringList{"pack", "pack/flagged.txt", "pack/plain", "pack/plain/name.txt"};
    // Info-ZIP's Unicode path field: the name in UTF-8 beside the stored bytes, taken when it is
    // for those very bytes (by their CRC-32).
    const auto unicodePath = [](const QByteArray &stored, const QString &name, const QByteArray &crcOf) {
        // The parameter hides the function of the same name brought in above, hence the qualified
        // call.
        CraftedZip::Entry entry = CraftedZip::stored(stored, "x");
        const QByteArray utf8 = name.toUtf8();
        // The field's header: its identifier, then the length of what follows, which is a version
        // byte, a CRC-32 of 4 bytes and the name. "Café ☕.png" is 13 bytes in UTF-8, so the length
        // is 18.
        CraftedZip::put16(entry.extra, 0x7075);
        CraftedZip::put16(entry.extra, quint32(1 + 4 + utf8.size()));
        entry.extra += char(1);
        // The checksum ties the field to the stored bytes. Each row chooses what it is computed
        // from, which decides whether the field applies.
        CraftedZip::put32(entry.extra, CraftedZip::crc32(crcOf));
        entry.extra += utf8;
        return entry;
    };
    // The checksum fits the stored name, so the field's name wins, and it can hold a character the
    // code page lacks.
    QTest::newRow("Unicode path field over a code page 437 name")
        << QList<CraftedZip::Entry>{unicodePath("caf\x82.png", QStringLiteral("Café ☕.png"), "caf\x82.png")}
        << "pack.zip" << QStringList{"pack", "pack/Café ☕.png"};
    // A tool that renames an entry without knowing the field leaves it behind with the old
    // checksum. The stored name then counts, read as code page 437.
    QTest::newRow("Unicode path field for other bytes is passed over")
        << QList<CraftedZip::Entry>{unicodePath("caf\x82.png", QStringLiteral("Café ☕.png"), "other.png")} << "pack.zip"
        << QStringList{"pack", "pack/café.png"};
    // The comparison with the archive's name uses the decoded folder name; compared as raw bytes
    // the two would differ and the result would be café/café.
    QTest::newRow("folder of the archive's name in code page 437")
        << QList<CraftedZip::Entry>{x("caf\x82/metadata.xml"), x("caf\x82/th.png")} << "café.zip"
        << QStringList{"café", "café/metadata.xml", "café/th.png"};
    // Ignoring letter case has to cover "É" and "é" too, not just ASCII letters.
    QTest::newRow("folder of the archive's name in other letter case")
        << QList<CraftedZip::Entry>{utf8(QStringLiteral("CAFÉ/metadata.xml"), Utf8Flag)} << "Café.zip"
        << QStringList{"Café", "Café/metadata.xml"};
}

// Writes the row's entries as an archive byte for byte, so that names and flags are exactly those
// the row gives, then compares the tree of the target and the content of the files in it.
void tst_Archive::extractDecodesNames()
{
    QFETCH(QList<CraftedZip::Entry>, entries);
    QFETCH(QString, archive);
    QFETCH(QStringList, expected);
    const QString zipPath = m_base + QLatin1Char('/') + archive;
    writeFile(zipPath, CraftedZip::zip(entries));
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target),
             qPrintable(kelvara::Kernel()->ArchiveErrorString()));
    // The rows list paths in reading order; tree() returns them sorted by character code.
    expected.sort();
    QCOMPARE(tree(m_target), expected);
    // The list holds folders as well, and these have no content to compare.
    for (const QString &path : qAsConst(expected)) {
        if (QFileInfo(m_target + QLatin1Char('/') + path).isFile())
            QCOMPARE(readFile(m_target + QLatin1Char('/') + path), QByteArray("x"));
    }
}

// The zip command stores names in the bytes they have on disk, UTF-8 here; the one Debian
// ships leaves the UTF-8 flag clear all the same, so they are read as valid UTF-8.
void tst_Archive::extractZipCommandNames()
{
    // Each file's content is its own path, so two files that changed places would be noticed even
    // if the names were right.
    const QStringList files{QStringLiteral("Café.png"), QStringLiteral("Ελληνικά/Кириллица.obj"),
                            QStringLiteral("日本語.txt")};
    for (const QString &file : files) {
        writeFile(m_source + QStringLiteral("/Pinsel/") + file, file.toUtf8());
        if (QTest::currentTestFailed())
            return;
    }
    QByteArray output;
    QCOMPARE(
        run(QStringLiteral("zip"),
            {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("../Pinsel.zip"), QStringLiteral("Pinsel")},
            m_source, &output),
        0);

    QVERIFY2(kelvara::Kernel()->ExtractArchiveFile(m_base + QStringLiteral("/Pinsel.zip"), m_target),
             qPrintable(kelvara::Kernel()->ArchiveErrorString()));
    // This list is not sorted first, so it is written in tree()'s order: Latin before Greek before
    // CJK.
    QCOMPARE(tree(m_target), (QStringList{"Pinsel", "Pinsel/Café.png", "Pinsel/Ελληνικά",
                                          "Pinsel/Ελληνικά/Кириллица.obj", "Pinsel/日本語.txt"}));
    for (const QString &file : files)
        QCOMPARE(readFile(m_target + QStringLiteral("/Pinsel/") + file), file.toUtf8());
}

// The checks hold the decoded names, the ones written; nothing is written when one fails.
void tst_Archive::extractRefusesDecodedNames_data()
{
    QTest::addColumn<QList<CraftedZip::Entry>>("entries");
    QTest::addColumn<QString>("error"); // %1 for the archive's path
    const auto x = [](const QByteArray &name, quint16 flags = 0) { return stored(name, "x", flags); };
    const QString outside = QStringLiteral("it would land outside the target folder");
    const QString sameName = QStringLiteral("another entry has the same name");

    // The good entry comes first, so an extractor that checked each name only as it reached it
    // would have written ok.txt before refusing.
    QTest::newRow("parent step in a UTF-8 name")
        << QList<CraftedZip::Entry>{x("ok.txt"), x(QStringLiteral("../Straße.txt").toUtf8(), Utf8Flag)}
        << "Refused entry \"../Straße.txt\" of %1: " + outside;
    // The path check and the message both use the decoded name: the error says "café", not the raw
    // byte.
    QTest::newRow("parent step in a code page 437 name")
        << QList<CraftedZip::Entry>{x("../caf\x82.txt")} << "Refused entry \"../café.txt\" of %1: " + outside;
    QTest::newRow("absolute code page 437 name")
        << QList<CraftedZip::Entry>{x("/tmp/caf\x82.txt")} << "Refused entry \"/tmp/café.txt\" of %1: " + outside;
    // The stored bytes differ, two for "é" in one name and one in the other, so the clash exists
    // only after decoding. Comparing raw names would let the second file overwrite the first.
    QTest::newRow("a UTF-8 name and a code page 437 name that read alike")
        << QList<CraftedZip::Entry>{x(QStringLiteral("café.png").toUtf8(), Utf8Flag), x("caf\x82.png")}
        << "Refused entry \"café.png\" of %1: " + sameName;
    // One name cannot be a file and a folder at once, so the file's name is also compared with the
    // folders other entries imply.
    QTest::newRow("a file and a folder that read alike")
        << QList<CraftedZip::Entry>{x("caf\x82"), x(QStringLiteral("café/x.txt").toUtf8(), Utf8Flag)}
        << "Refused entry \"café\" of %1: " + sameName;
}

void tst_Archive::extractRefusesDecodedNames()
{
    QFETCH(QList<CraftedZip::Entry>, entries);
    QFETCH(QString, error);
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    writeFile(zipPath, CraftedZip::zip(entries));
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    // The message is compared in full, so its wording, the decoded name and the archive's path are
    // all fixed by the rows.
    QCOMPARE(kelvara::Kernel()->ArchiveErrorString(), error.arg(zipPath));
    // A refused name counts as an ordinary failure; LimitExceeded is the code extractRefusesBomb
    // expects.
    QCOMPARE(kelvara::Kernel()->ArchiveErrorCode(), kelvara::ArchiveError::Failed);
    QVERIFY(tree(m_target).isEmpty());
}

// The archive sits in the target, as a download in the Temp folder does.
void tst_Archive::extractReplacesEarlierFolder()
{
    // The folder is replaced as a whole and not merged, so this file must be gone afterwards.
    writeFile(m_target + QStringLiteral("/brush/stale.txt"), "from an earlier download");
    if (QTest::currentTestFailed())
        return;
    // The archive lies beside the folder it unpacks to. Replacing brush must leave brush.zip
    // alone, and the tree below still lists it.
    const QString zipPath = m_target + QStringLiteral("/brush.zip");
    QVERIFY(craft(zipPath, {{QStringLiteral("metadata.xml"), "new", {}}}));

    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    QCOMPARE(tree(m_target),
             (QStringList{QStringLiteral("brush"), QStringLiteral("brush.zip"), QStringLiteral("brush/metadata.xml")}));
    QCOMPARE(readFile(m_target + QStringLiteral("/brush/metadata.xml")), QByteArray("new"));
}

// Links left in the target (by an earlier archive or anyone else) are replaced, never written through.
void tst_Archive::extractNeverFollowsExistingLinks()
{
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    // The second entry has the same name as the witness in outside: written through the link, it
    // would turn that file's "keep" into "evil".
    QVERIFY(craft(zipPath, {{QStringLiteral("sub/evil.txt"), "evil", {}}, {QStringLiteral("keep.txt"), "evil", {}}}));

    // The folder itself is a link to outside.
    QVERIFY(QFile::link(m_outside, m_target + QStringLiteral("/brush")));
    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    // Neither a new file nor a sub folder has appeared behind the link.
    QCOMPARE(tree(m_outside), QStringList{QStringLiteral("keep.txt")});
    QCOMPARE(readFile(m_outside + QStringLiteral("/keep.txt")), QByteArray("keep"));
    // The link itself has been replaced by a real folder, not just left unused.
    QVERIFY(!QFileInfo(m_target + QStringLiteral("/brush")).isSymLink());

    // A folder on the way is a link to outside.
    QVERIFY(QFile::link(m_outside, m_target + QStringLiteral("/brush/sub.tmp")));
    // The extraction above left a real folder of this name. It has to go before the link, made
    // under another name, can take its place.
    QDir(m_target + QStringLiteral("/brush/sub")).removeRecursively();
    QVERIFY(QFile::rename(m_target + QStringLiteral("/brush/sub.tmp"), m_target + QStringLiteral("/brush/sub")));
    // Confirms the set-up: were sub still a real folder, the checks after the extraction would
    // pass without testing anything.
    QVERIFY(QFileInfo(m_target + QStringLiteral("/brush/sub")).isSymLink());
    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    QCOMPARE(tree(m_outside), QStringList{QStringLiteral("keep.txt")});
    QVERIFY(!QFileInfo(m_target + QStringLiteral("/brush/sub")).isSymLink());
    // The entry was extracted, into a folder that is now real; leaving it out would also have kept
    // outside unchanged.
    QCOMPARE(readFile(m_target + QStringLiteral("/brush/sub/evil.txt")), QByteArray("evil"));
}

// Windows refuses a rename for a moment while a virus scanner or an indexer holds the folder:
// each move into place is tried again briefly, and one that stays refused puts back what was there.
void tst_Archive::extractRetriesRefusedMoves_data()
{
    QTest::addColumn<bool>("earlier");    // an earlier extraction is in the way
    QTest::addColumn<QString>("refused"); // "aside": moving the earlier folder out; "in": the new one in
    QTest::addColumn<int>("refusals");    // before one is let through; -1: every one
    QTest::addColumn<QString>("error");   // with %1 for the folder's path; empty: extracted

    const int always = -1;
    // One refusal, one pause, then success: the test expects as many pauses as there were
    // refusals.
    QTest::newRow("moving in refused once") << false << "in" << 1 << "";
    QTest::newRow("moving aside refused twice") << true << "aside" << 2 << "";
    QTest::newRow("moving in refused at every try, nothing earlier")
        << false << "in" << always << "Cannot move the extracted files to %1";
    // By the time moving in is refused, the earlier folder has already been moved aside, so
    // failing here means undoing that first step.
    QTest::newRow("moving in refused at every try: the earlier folder is put back")
        << true << "in" << always << "Cannot move the extracted files to %1";
    // Refused at the first step: the earlier folder never left its place, and the error speaks of
    // it instead of the extracted files.
    QTest::newRow("moving aside refused at every try")
        << true << "aside" << always << "Cannot move the earlier %1 out of the way";
}

// Puts a scripted rename and a counting pause in place of the real ones, extracts, and checks four
// things: the result, the message, the number of pauses and what is left in the target.
void tst_Archive::extractRetriesRefusedMoves()
{
    QFETCH(bool, earlier);
    QFETCH(QString, refused);
    QFETCH(int, refusals);
    QFETCH(QString, error);
    const QString destination = m_target + QStringLiteral("/brush");
    if (earlier)
        writeFile(destination + QStringLiteral("/stale.txt"), "from an earlier download");
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    QVERIFY(craft(zipPath, {{QStringLiteral("metadata.xml"), "new", {}}}));

    // Counts down to 0, the value that lets moves through. Starting from -1 it only moves further
    // from 0, so each matching move is refused.
    int left = refusals;
    int pauses = 0;
    // Both hooks use local variables by reference, so they must be gone before this function's
    // variables are.
    kelvara::Archive::SetRenameHooks(
        [&](const QString &from, const QString &to) {
            // The two steps are told apart by their paths: a move from the destination takes the
            // earlier folder out, a move to it brings the new one in.
            const bool aside = from == destination;
            // Not the earlier folder put back, which is moved aside as <extraction folder>.old.
            const bool in = to == destination && !from.endsWith(QLatin1String(".old"));
            // Moves other than the one the row names are carried out for real, so the files on
            // disk end up as they would in use.
            if (left != 0 && ((refused == QLatin1String("aside") && aside) || (refused == QLatin1String("in") && in))) {
                --left;
                return false;
            }
            return QFile::rename(from, to);
        },
        [&](int) { ++pauses; });
    // Runs on each way out, a failed check included, and, being declared after the variables the
    // hooks refer to, before those are destroyed. Later tests then get the normal rename back.
    const auto restore = qScopeGuard([] { kelvara::Archive::SetRenameHooks(nullptr, nullptr); });

    QString reason;
    // Calls the extractor directly instead of going through the kernel; its reason must stay empty
    // on success.
    QCOMPARE(kelvara::Archive::Extract(zipPath, m_target, &reason), error.isEmpty());
    QCOMPARE(reason, error.isEmpty() ? QString() : error.arg(QDir::toNativeSeparators(destination)));
    // A pause lies between two tries and none follows the last, so a move refused each time gives
    // RenameAttempts - 1 pauses. Two refusals followed by success give 2.
    QCOMPARE(pauses, refusals < 0 ? kelvara::Archive::RenameAttempts - 1 : refusals);
    // Nothing of the attempt stays beside it: no extraction folder, no earlier one moved aside.
    if (error.isEmpty()) {
        QCOMPARE(tree(m_target), (QStringList{QStringLiteral("brush"), QStringLiteral("brush/metadata.xml")}));
    } else if (earlier) {
        // The earlier folder is back with its old content, and metadata.xml has not been mixed
        // into it.
        QCOMPARE(tree(m_target), (QStringList{QStringLiteral("brush"), QStringLiteral("brush/stale.txt")}));
    } else {
        QCOMPARE(tree(m_target), QStringList());
    }
}

// The checks themselves, apart from what the file system would refuse anyway.
void tst_Archive::nameChecks_data()
{
    // Each name goes through two checks: one for a whole stored path, where '/' separates folders,
    // and one for a single part of a path, where a '/' is itself a reason to refuse.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safeStored");
    QTest::addColumn<bool>("safeComponent");

    QTest::newRow("plain name") << QStringLiteral("a.txt") << true << true;
    QTest::newRow("name in a folder") << QStringLiteral("a/b.txt") << true << false;
    // Dots are harmful only when they make up a whole part of the path; within a longer name they
    // are ordinary characters.
    QTest::newRow("dots inside a name") << QStringLiteral("a..b/c...txt") << true << false;
    QTest::newRow("empty") << QString() << false << false;
    QTest::newRow("parent") << QStringLiteral("..") << false << false;
    QTest::newRow("parent first") << QStringLiteral("../x.txt") << false << false;
    QTest::newRow("parent inside") << QStringLiteral("a/../../x.txt") << false << false;
    QTest::newRow("parent last") << QStringLiteral("a/..") << false << false;
    QTest::newRow("current") << QStringLiteral(".") << false << false;
    QTest::newRow("current first") << QStringLiteral("./x.txt") << false << false;
    QTest::newRow("current inside") << QStringLiteral("a/./x.txt") << false << false;
    QTest::newRow("absolute") << QStringLiteral("/etc/x.txt") << false << false;
    QTest::newRow("absolute, doubled slash") << QStringLiteral("//server/x.txt") << false << false;
    QTest::newRow("drive letter") << QStringLiteral("C:/x.txt") << false << false;
    // The one row accepted as a part but not as a stored name: on Windows "c:" at the start of a
    // path selects a drive, though the text holds no separator.
    QTest::newRow("drive-relative") << QStringLiteral("c:x.txt") << false << true;
    // Windows takes a backslash for a separator, so it is refused in both forms instead of being
    // kept as a character of the name.
    QTest::newRow("backslash") << QStringLiteral("a\\x.txt") << false << false;
    // C functions stop at a NUL, so the name checked and the name created could differ.
    QTest::newRow("NUL") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false << false;
}

// Calls the two checks without touching the disk, so a name the file system would reject anyway
// cannot hide a check that lets it through.
void tst_Archive::nameChecks()
{
    QFETCH(QString, name);
    QFETCH(bool, safeStored);
    QFETCH(bool, safeComponent);
    QCOMPARE(kelvara::Archive::IsSafeStoredName(name), safeStored);
    QCOMPARE(kelvara::Archive::IsSafeComponent(name), safeComponent);
}

void tst_Archive::extractRefusesHostileArchive_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    // Names zip tools will not write as they stand are written under a stand-in and patched in
    // the file (same length, so the archive stays well formed).
    QTest::addColumn<QByteArray>("standIn");
    // Replaces standIn wherever it occurs; both stay empty in rows whose names can be written
    // directly.
    QTest::addColumn<QByteArray>("patched");
    QTest::addColumn<QString>("error"); // how the error begins, with %1 for the archive's path
    QTest::addColumn<QString>("reason");
    // A harmless entry that leads most rows, so that refusing the archive as a whole can be told
    // from merely skipping the bad entry.
    const Entry ok{QStringLiteral("metadata.xml"), "fine", {}};
    const QByteArray evil("evil");
    const QString outside = QStringLiteral("it would land outside the target folder");
    const QString link = QStringLiteral("it is a symbolic link");

    QTest::newRow("parent step") << QList<Entry>{ok, {QStringLiteral("../x.txt"), evil, {}}} << QByteArray()
                                 << QByteArray() << "Refused entry \"../x.txt\" of %1: " << outside;
    QTest::newRow("parent steps out of the target")
        << QList<Entry>{ok, {QStringLiteral("../../x.txt"), evil, {}}} << QByteArray() << QByteArray()
        << "Refused entry \"../../x.txt\" of %1: " << outside;
    // The path begins inside the archive's folder and climbs out from there, so looking at the
    // start of the name is not enough.
    QTest::newRow("parent steps inside a name")
        << QList<Entry>{ok, {QStringLiteral("a/../../x.txt"), evil, {}}} << QByteArray() << QByteArray()
        << "Refused entry \"a/../../x.txt\" of %1: " << outside;
    QTest::newRow("absolute name") << QList<Entry>{ok, {m_outside + QStringLiteral("/abs.txt"), evil, {}}}
                                   << QByteArray() << QByteArray()
                                   << "Refused entry \"" + m_outside + "/abs.txt\" of %1: " << outside;
    QTest::newRow("drive letter") << QList<Entry>{ok, {QStringLiteral("C:/x.txt"), evil, {}}} << QByteArray()
                                  << QByteArray() << "Refused entry \"C:/x.txt\" of %1: " << outside;
    // To a Linux file system this is one odd file name without any folder. It is refused all the
    // same, as on Windows it would climb out.
    QTest::newRow("backslashes") << QList<Entry>{ok, {QStringLiteral("a\\..\\..\\x.txt"), evil, {}}} << QByteArray()
                                 << QByteArray() << "Refused entry \"a\\..\\..\\x.txt\" of %1: " << outside;
    // The length 6 is given because the constructor would otherwise stop at the NUL and leave just
    // "a". It matches the six bytes of "a~/../". The message quotes the name up to the NUL.
    QTest::newRow("NUL byte") << QList<Entry>{ok, {QStringLiteral("a~/../x.txt"), evil, {}}} << QByteArray("a~/../")
                              << QByteArray("a\0/../", 6) << "Refused entry \"a\" of %1: "
                              << "its stored name holds a NUL byte";
    QTest::newRow("symbolic link entry") << QList<Entry>{ok, {QStringLiteral("link"), {}, m_outside}} << QByteArray()
                                         << QByteArray() << "Refused entry \"link\" of %1: " << link;
    // The second entry would be written through the link the first one makes. It is crafted as
    // "lin0/" and patched to "link/", and the refusal names the link, before anything could pass
    // through it.
    QTest::newRow("file through its own link")
        << QList<Entry>{{QStringLiteral("link"), {}, m_outside}, {QStringLiteral("lin0/evil.txt"), evil, {}}}
        << QByteArray("lin0/") << QByteArray("link/") << "Refused entry \"link\" of %1: " << link;
    QTest::newRow("hostile entry after good ones")
        << QList<Entry>{ok, {QStringLiteral("a/b.txt"), "b", {}}, {QStringLiteral("../../x.txt"), evil, {}}}
        << QByteArray() << QByteArray() << "Refused entry \"../../x.txt\" of %1: " << outside;
}

// Refused as a whole: nothing appears anywhere, not even the good entries.
void tst_Archive::extractRefusesHostileArchive()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QByteArray, standIn);
    QFETCH(QByteArray, patched);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    QVERIFY(craft(zipPath, entries));
    if (!standIn.isEmpty()) {
        QByteArray bytes = readFile(zipPath);
        // Any other count would mean the patch misses a header or also changes data.
        QCOMPARE(bytes.count(standIn), 2); // local and central header
        // Replaces both occurrences at equal length, so the offsets recorded in the archive still
        // fit.
        writeFile(zipPath, bytes.replace(standIn, patched));
        if (QTest::currentTestFailed())
            return;
    }
    // Taken once the archive is in place, and over the whole base folder: the comparison then
    // covers outside, target and any stray file between them.
    const QStringList before = tree(m_base);

    QVERIFY(!kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    QCOMPARE(tree(m_base), before);
    QVERIFY(tree(m_target).isEmpty());
    // Not a refusal by the limits.
    QCOMPARE(kelvara::Kernel()->ArchiveErrorCode(), kelvara::ArchiveError::Failed);
    const QString said = kelvara::Kernel()->ArchiveErrorString();
    // The fixed beginning is compared exactly, while the reason may stand anywhere in the rest.
    QVERIFY2(said.startsWith(error.arg(zipPath)), qPrintable(said));
    QVERIFY2(said.mid(error.arg(zipPath).size()).contains(reason), qPrintable(said));
}

void tst_Archive::extractRefusesBrokenInput_data()
{
    // Left empty in the row with damaged data, whose content the test builds itself.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("corrupt");  // a real archive with its compressed data damaged
    QTest::addColumn<QString>("error"); // how the error begins; the archive's path follows
    QTest::newRow("not an archive") << QByteArray("just text\n") << false << "Cannot open archive ";
    QTest::newRow("empty file") << QByteArray() << false << "Cannot open archive ";
    QTest::newRow("damaged compressed data") << QByteArray() << true << "Cannot read entry \"metadata.xml\" of ";
}

void tst_Archive::extractRefusesBrokenInput()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, corrupt);
    QFETCH(QString, error);
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    if (corrupt) {
        QByteArray text;
        // Varied lines, so that the deflated stream is long enough to damage in the middle. Since
        // 7919 has no factor in common with 1000, the numbers pass through all values below 1000
        // in a scattered order: 0, 919, 838 and so on.
        for (int i = 0; i < 4000; ++i)
            text += "line " + QByteArray::number(i * 7919 % 1000) + '\n';
        QVERIFY(craft(zipPath, {{QStringLiteral("metadata.xml"), text, {}}}));
        content = readFile(zipPath);
        // The local header takes 30 bytes and the name "metadata.xml" another 12, so without extra
        // data the stream begins at 42. Xor with a value other than 0 changes every byte it
        // touches.
        for (int i = 60; i < 200; ++i) // inside the deflate stream, past the local header
            content[i] = char(content[i] ^ 0x5a);
    }
    writeFile(zipPath, content);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    QVERIFY(tree(m_target).isEmpty());
    // Past the name libzip's own reason follows, whatever its wording.
    const QString reason = kelvara::Kernel()->ArchiveErrorString();
    QVERIFY2(reason.startsWith(error + zipPath + QStringLiteral(": ")), qPrintable(reason));
    // The 2 stands for the ": " after the path; a message that ended there would give no reason.
    QVERIFY2(reason.size() > error.size() + zipPath.size() + 2, qPrintable(reason));

    // An archive that does not exist gets the same opening words as one that cannot be read.
    const QString missing = m_base + QStringLiteral("/missing.zip");
    QVERIFY(!kelvara::Kernel()->ExtractArchiveFile(missing, m_target));
    QVERIFY2(kelvara::Kernel()->ArchiveErrorString().startsWith(QStringLiteral("Cannot open archive ") + missing),
             qPrintable(kelvara::Kernel()->ArchiveErrorString()));
}

void tst_Archive::extractRefusesBomb_data()
{
    using kelvara::Archive::MaxEntries;
    using kelvara::Archive::MaxRatio;
    using kelvara::Archive::MaxTotalSize;
    using kelvara::Archive::RatioCheckedAbove;
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("reason"); // what the error says after "Refused archive <path>: "
    const QByteArray metadata("<metadata/>");

    // Small files can unpack to a lot when several entries point at the same data, so overlapping
    // data is refused whatever the sizes add up to.
    QTest::newRow("entries share one local header and its data")
        << CraftedZip::zip(CraftedZip::sharingData(stored("a.bin", QByteArray(4000, 'a')), "copy", 3))
        << "the data of entries \"a.bin\" and \"copy";

    // The first entry's data takes in the second's local header and data, as quoting bombs do.
    const CraftedZip::Entry inner = stored("inner.bin", QByteArray(3000, 'i'));
    CraftedZip::Entry outer = stored("outer.bin", QByteArray(1000, 'o'));
    // The claimed range covers the 1000 bytes of its own, the next local header (30 bytes and the
    // 9 of its name) and that entry's 3000 bytes: 4039 in all. Both sizes get this value so that
    // the refusal for differing sizes of a stored entry does not apply.
    outer.size = outer.compressedSize = 1000 + 30 + inner.name.size() + inner.data.size();
    QTest::newRow("one entry's data holds the next entry")
        << CraftedZip::zip({outer, inner}) << "the data of entries \"outer.bin\" and \"inner.bin\" overlap";

    CraftedZip::Entry overrun = deflatedEntry("long.bin", noise(5000, 2));
    // This entry is the last, so the central directory starts right behind its data and any excess
    // reaches into it.
    overrun.compressedSize = overrun.data.size() + 47; // into the central directory
    QTest::newRow("data runs into the central directory")
        << CraftedZip::zip({stored("metadata.xml", metadata), overrun})
        << "entry \"long.bin\" runs past the central directory";

    CraftedZip::Entry beyond = stored("far.bin", "far");
    beyond.size = beyond.compressedSize = 1 << 20; // past the file's end
    QTest::newRow("data runs past the end of the file") << CraftedZip::zip({beyond}) << "entry \"far.bin\" runs past";

    // 4 << 20 is 4194304, the size quoted in the message; so many zeros deflate to a few thousand
    // bytes, far beyond the ratio of 200.
    QTest::newRow("zeros far over the ratio")
        << CraftedZip::zip({stored("metadata.xml", metadata), deflatedEntry("zeros.bin", QByteArray(4 << 20, '\0'))})
        << "entry \"zeros.bin\" unpacks to 4194304 bytes from";
    // The ratio counts for sizes above 1048576 bytes. The same zeros one byte shorter are accepted
    // in extractAtLimits.
    QTest::newRow("one byte over the size the ratio applies from")
        << CraftedZip::zip({deflatedEntry("zeros.bin", QByteArray(int(RatioCheckedAbove) + 1, '\0'))})
        << "entry \"zeros.bin\" unpacks to 1048577 bytes from";
    CraftedZip::Entry overRatio = deflatedEntry("mixed.bin", atRatio(MaxRatio, 10000));
    // Below that size the ratio is not looked at and the row would prove nothing. It also catches
    // the empty result atRatio gives when it finds no size.
    QVERIFY(overRatio.size > RatioCheckedAbove);
    // Only the declared size grows; the data stays as it is. With 10000 compressed bytes, 2000000
    // would still pass and 2000001 is refused.
    overRatio.size += 1;
    QTest::newRow("one byte over the ratio")
        << CraftedZip::zip({overRatio})
        << QStringLiteral("entry \"mixed.bin\" unpacks to %1 bytes from %2, more than 200 times as many")
               .arg(overRatio.size)
               .arg(overRatio.data.size());

    QTest::newRow("one entry more than the limit")
        << CraftedZip::zip(emptyEntries(MaxEntries + 1)) << QStringLiteral("it holds 10001 entries, more than 10000");
    // Folders are made for every path, declared or not: deep or wide, few entries make many.
    QTest::newRow("one deep path, one folder more than the limit")
        << CraftedZip::zip({stored(QByteArray("d/").repeated(MaxEntries + 1) + "f.txt", "f")})
        << QStringLiteral("its names make more than 10000 folders");
    QList<CraftedZip::Entry> wide;
    // Each entry brings two folders of its own, a<i> and a<i>/b. The loop runs from 0 to 5000, so
    // 5001 entries, well below the limit for entries, make 10002 folders.
    for (int i = 0; i <= MaxEntries / 2; ++i)
        wide.append(stored("a" + QByteArray::number(i) + "/b/f.txt", "f"));
    QTest::newRow("half as many entries, two folders each")
        << CraftedZip::zip(wide) << QStringLiteral("its names make more than 10000 folders");
    // Each entry declares exactly the size up to which no ratio is checked, so its empty data does
    // not get it refused first. The 1024 of them reach the total exactly, and the one byte added
    // next goes over.
    QList<CraftedZip::Entry> overTotal = hollowEntries(int(MaxTotalSize / RatioCheckedAbove), RatioCheckedAbove);
    overTotal.append(stored("one.bin", "1"));
    QTest::newRow("entries declare one byte over the total")
        << CraftedZip::zip(overTotal) << QStringLiteral("its entries unpack to more than 1073741824 bytes in all");

    // Declared small, stored (deflated) a little larger: caught while writing.
    CraftedZip::Entry understated = deflatedEntry("big.bin", noise(3000, 3));
    // The data unpacks to 3000 bytes. Checks that rely on the declared size let it pass, so the
    // writer has to count what it really unpacks.
    understated.size = 1000;
    QTest::newRow("header understates its size") << CraftedZip::zip({stored("metadata.xml", metadata), understated})
                                                 << "entry \"big.bin\" unpacks to more than the 1000 bytes it declares";

    // libzip refuses a name whose flag says UTF-8 when it is not.
    QTest::newRow("UTF-8 flag on bytes that are not UTF-8")
        << CraftedZip::zip({stored("caf\x82.png", "x", Utf8Flag)}) << QStringLiteral("it is damaged");

    // A spliced or damaged entry: its data read whole, the CRC-32 does not match. The entry
    // before it is written by then, and goes with the rest.
    CraftedZip::Entry badStored = stored("b.bin", noise(3000, 5));
    // One flipped bit in the recorded checksum; the data itself is unchanged and readable to its
    // end.
    badStored.crc ^= 1;
    QTest::newRow("bad CRC-32 in one stored entry")
        << CraftedZip::zip({stored("metadata.xml", metadata), badStored, stored("c.bin", "c")})
        << "entry \"b.bin\" is damaged: its data does not match its CRC-32";
    // Across reads, its CRC-32 taken beside the writes.
    CraftedZip::Entry badLarge = stored("large.bin", noise(int(kelvara::Archive::ChunkSize) * 2 + 4096, 6));
    // At two chunks and 4096 bytes this entry takes at least three reads, so the checksum must be
    // carried from one read to the next.
    badLarge.crc ^= 0x80000000u;
    QTest::newRow("bad CRC-32 in one stored entry of several reads")
        << CraftedZip::zip({stored("metadata.xml", metadata), badLarge})
        << "entry \"large.bin\" is damaged: its data does not match its CRC-32";
    CraftedZip::Entry badDeflated = deflatedEntry("d.bin", QByteArray("line\n").repeated(5000));
    // The checksum of a text of equal length that differs in one letter. The stream unpacks
    // without error and to the declared size, so nothing but the checksum gives it away.
    badDeflated.crc = CraftedZip::crc32(QByteArray("line\n").repeated(4999) + "lime\n");
    QTest::newRow("bad CRC-32 in one deflated entry")
        << CraftedZip::zip({stored("metadata.xml", metadata), badDeflated})
        << "entry \"d.bin\" is damaged: its data does not match its CRC-32";

    // Zip64 is not read: its sizes and counts stand for more than any limit allows.
    CraftedZip::Entry zip64Sizes = stored("big.bin", "big");
    // The value that means "see the zip64 field". Taken as a plain number it is 4294967295, more
    // than the total allowed, which is the reason the message gives.
    zip64Sizes.size = zip64Sizes.compressedSize = 0xFFFFFFFF;
    CraftedZip::put16(zip64Sizes.extra, 0x0001);
    // Sixteen bytes follow: two 64-bit sizes, each written as a low half of 3, the length of
    // "big", and a high half of 0. The field is correct, so the refusal is not for a malformed
    // one.
    CraftedZip::put16(zip64Sizes.extra, 16);
    for (int i = 0; i < 2; ++i) {
        CraftedZip::put32(zip64Sizes.extra, 3);
        CraftedZip::put32(zip64Sizes.extra, 0);
    }
    QTest::newRow("zip64 sizes of an entry")
        << CraftedZip::zip({zip64Sizes}) << QStringLiteral("its entries unpack to more than 1073741824 bytes in all");
    QTest::newRow("zip64 end of the central directory") << zip64End(CraftedZip::zip({stored("metadata.xml", metadata)}))
                                                        << QStringLiteral("it holds 65535 entries, more than 10000");

    CraftedZip::Entry twoSizes = stored("two.bin", QByteArray(100, 't'));
    // Stored data is not compressed, so both sizes must be equal. Here 100 bytes claim to unpack
    // to 200.
    twoSizes.size = 200;
    QTest::newRow("stored entry under two sizes")
        << CraftedZip::zip({twoSizes}) << "entry \"two.bin\" is stored under two sizes";
}

// Refused as a whole: the target keeps what an earlier extraction left, nothing else appears.
void tst_Archive::extractRefusesBomb()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, reason);
    // An earlier result at the very place the archive would unpack to. If it were moved aside or
    // deleted before the refusal, the comparisons at the end would show it.
    writeFile(m_target + QStringLiteral("/brush/earlier.txt"), "earlier");
    if (QTest::currentTestFailed())
        return;
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    writeFile(zipPath, archive);
    if (QTest::currentTestFailed())
        return;
    const QStringList before = tree(m_base);

    kelvara::HostKernel *kernel = kelvara::Kernel();
    QVERIFY(!kernel->ExtractArchiveFile(zipPath, m_target));
    // Overlaps, bad checksums and the like share this code with the plain limits, which sets them
    // apart from the refused names and unreadable files of the tests above.
    QCOMPARE(kernel->ArchiveErrorCode(), kelvara::ArchiveError::LimitExceeded);
    const QString said = kernel->ArchiveErrorString();
    const QString prefix = QStringLiteral("Refused archive %1: ").arg(zipPath);
    // Rows may stop short of figures that depend on the compressor, so only the beginning is
    // compared.
    QVERIFY2(said.startsWith(prefix + reason), qPrintable(said));
    QCOMPARE(tree(m_base), before);
    QCOMPARE(readFile(m_target + QStringLiteral("/brush/earlier.txt")), QByteArray("earlier"));
}

void tst_Archive::extractAtLimits_data()
{
    using kelvara::Archive::MaxEntries;
    using kelvara::Archive::MaxRatio;
    using kelvara::Archive::MaxTotalSize;
    using kelvara::Archive::RatioCheckedAbove;
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("files");    // extracted; 0: the extraction fails past the limits
    QTest::addColumn<qint64>("bytes"); // in all

    QTest::newRow("exactly the most entries") << CraftedZip::zip(emptyEntries(MaxEntries)) << MaxEntries << qint64(0);
    // Zeros deflate far beyond the ratio of 200, but at 1048576 bytes the ratio does not apply
    // yet.
    QTest::newRow("an entry of exactly the size the ratio applies from, at any ratio")
        << CraftedZip::zip({deflatedEntry("zeros.bin", QByteArray(int(RatioCheckedAbove), '\0'))}) << 1
        << RatioCheckedAbove;
    const QByteArray mixed = atRatio(MaxRatio, 10000);
    // As in extractRefusesBomb_data: the size must lie where the ratio counts, and must not be 0
    // for want of a result.
    QVERIFY(mixed.size() > RatioCheckedAbove);
    QTest::newRow("exactly the highest ratio")
        << CraftedZip::zip({deflatedEntry("mixed.bin", mixed)}) << 1 << qint64(mixed.size());
    // Past every limit; the data is not there, so the writing stops at the first entry.
    QTest::newRow("entries declare exactly the total")
        << CraftedZip::zip(hollowEntries(int(MaxTotalSize / RatioCheckedAbove), RatioCheckedAbove)) << 0 << qint64(0);
}

void tst_Archive::extractAtLimits()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, files);
    QFETCH(qint64, bytes);
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    writeFile(zipPath, archive);
    if (QTest::currentTestFailed())
        return;
    // With less room than the entries declare, the extraction could fail for that reason, and the
    // check for damaged data below would blame the wrong thing.
    if (files == 0 && QStorageInfo(m_base).bytesAvailable() < kelvara::Archive::MaxTotalSize)
        QSKIP("less free space than the archive declares");

    kelvara::HostKernel *kernel = kelvara::Kernel();
    const bool extracted = kernel->ExtractArchiveFile(zipPath, m_target);
    // Passing the limits is proved by how it fails: the code is Failed and the message speaks of
    // the data, where a refusal would have given LimitExceeded.
    if (files == 0) {
        QVERIFY(!extracted);
        QCOMPARE(kernel->ArchiveErrorCode(), kelvara::ArchiveError::Failed);
        QVERIFY2(kernel->ArchiveErrorString().contains(QStringLiteral("damaged data")),
                 qPrintable(kernel->ArchiveErrorString()));
        QVERIFY(tree(m_target).isEmpty());
        return;
    }
    QVERIFY2(extracted, qPrintable(kernel->ArchiveErrorString()));
    QCOMPARE(kernel->ArchiveErrorCode(), kelvara::ArchiveError::None);
    // Folders are not searched, which is enough because the archives of these rows hold top-level
    // files.
    const QFileInfoList written = QDir(m_target + QStringLiteral("/brush")).entryInfoList(QDir::Files);
    QCOMPARE(written.size(), files);
    qint64 total = 0;
    for (const QFileInfo &file : written)
        total += file.size();
    QCOMPARE(total, bytes);
}

// Has a separate program judge the archive, so an error that the host's writer and reader share
// cannot go unnoticed.
void tst_Archive::createPassesUnzip()
{
    QByteArray binary(300000, Qt::Uninitialized);
    for (char &c : binary)
        c = char(QRandomGenerator::global()->generate());
    writeFile(m_source + QStringLiteral("/mesh.obj"), "v 0 0 0\n");
    if (QTest::currentTestFailed())
        return;
    // Lies two folders deep, to show that the archive gets the bare file name and not the path.
    writeFile(m_source + QStringLiteral("/deep/er/texture.bin"), binary);
    if (QTest::currentTestFailed())
        return;
    // A file without content has nothing to compress, a case of its own for a writer; its name
    // must still be listed.
    writeFile(m_source + QStringLiteral("/empty.txt"), QByteArray());
    if (QTest::currentTestFailed())
        return;
    const QString zipPath = m_base + QStringLiteral("/upload.zip");

    const QStringList files{m_source + QStringLiteral("/mesh.obj"), m_source + QStringLiteral("/deep/er/texture.bin"),
                            m_source + QStringLiteral("/empty.txt")};
    QVERIFY(kelvara::Kernel()->CreateArchiveFile(zipPath, files));
    QByteArray output;
    // With -t unzip unpacks each entry in memory and checks its CRC-32; with -Z1 it lists the
    // names, one to a line.
    QCOMPARE(run(QStringLiteral("unzip"), QStringList{QStringLiteral("-t"), zipPath}, m_base, &output), 0);
    QCOMPARE(run(QStringLiteral("unzip"), QStringList{QStringLiteral("-Z1"), zipPath}, m_base, &output), 0);
    // The entries are in the order the files were passed in.
    QCOMPARE(output, QByteArray("mesh.obj\ntexture.bin\nempty.txt\n"));
    const QStringList unpack{QStringLiteral("-q"), zipPath, QStringLiteral("-d"), QStringLiteral("out")};
    QCOMPARE(run(QStringLiteral("unzip"), unpack, m_base), 0);
    QCOMPARE(readFile(m_base + QStringLiteral("/out/texture.bin")), binary);
    QCOMPARE(readFile(m_base + QStringLiteral("/out/mesh.obj")), QByteArray("v 0 0 0\n"));
}

// Every name in UTF-8, whatever the system's code page, flagged so where it is not plain ASCII
// (which reads alike in every encoding). "é" is two bytes, as the file "00" is: the archive
// holds each under its own name.
void tst_Archive::createWritesUtf8Names()
{
    const QStringList names{
        QStringLiteral("Café.png"), QStringLiteral("Ελληνικά.obj"), QStringLiteral("日本語のテクスチャ.txt"),
        QStringLiteral("é"),        QStringLiteral("00"),           QStringLiteral("plain.txt")};
    QStringList files;
    for (const QString &name : names) {
        files.append(m_source + QLatin1Char('/') + name);
        // The name doubles as the content, so the comparisons at the end show whether each name
        // leads to its own file.
        writeFile(files.last(), name.toUtf8());
        if (QTest::currentTestFailed())
            return;
    }
    const QString zipPath = m_base + QStringLiteral("/upload.zip");
    QVERIFY(kelvara::Kernel()->CreateArchiveFile(zipPath, files));

    // Looks at the stored bytes and flags directly. Going by extracted names would not do, as a
    // reader may guess the encoding right without the flag.
    const QList<StoredName> stored = storedNames(readFile(zipPath));
    QCOMPARE(stored.size(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(stored.at(i).name, names.at(i).toUtf8());
        // The flag is expected exactly when a character lies outside ASCII, in the central and in
        // the local header alike.
        const bool ascii =
            std::all_of(names.at(i).cbegin(), names.at(i).cend(), [](QChar c) { return c.unicode() < 0x80; });
        QCOMPARE(bool(stored.at(i).centralFlags & Utf8Flag), !ascii);
        QCOMPARE(bool(stored.at(i).localFlags & Utf8Flag), !ascii);
    }
    QByteArray output;
    QCOMPARE(run(QStringLiteral("unzip"), {QStringLiteral("-t"), zipPath}, m_base, &output), 0);
    QCOMPARE(run(QStringLiteral("unzip"), {QStringLiteral("-q"), zipPath, QStringLiteral("-d"), QStringLiteral("out")},
                 m_base, &output),
             0);
    // The archive has no top folder, so the host's own extraction puts the files in one named
    // after it, upload, while unzip puts them straight into out.
    QVERIFY(kelvara::Kernel()->ExtractArchiveFile(zipPath, m_target));
    for (const QString &name : names) {
        QCOMPARE(readFile(m_base + QStringLiteral("/out/") + name), name.toUtf8());
        QCOMPARE(readFile(m_target + QStringLiteral("/upload/") + name), name.toUtf8());
    }
}

void tst_Archive::createRefuses_data()
{
    QTest::addColumn<QStringList>("files"); // relative to source
    QTest::addColumn<QString>("archive");   // relative to base
    QTest::addColumn<QString>("error");     // with %1 for the archive's path and %2 for source
    // The good file is listed first: the failure comes after something could already have been
    // added, and still no part of a new archive may remain.
    QTest::newRow("missing file") << QStringList{QStringLiteral("a.txt"), QStringLiteral("missing.txt")} << "upload.zip"
                                  << "Cannot read %2/missing.txt: no such file";
    QTest::newRow("folder") << QStringList{QStringLiteral("a.txt"), QStringLiteral("sub")} << "upload.zip"
                            << "Cannot read %2/sub: not a file";
    // Files are stored by bare name, so two from different folders collide. The message names the
    // second, the one that could not be added.
    QTest::newRow("two files of one name")
        << QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/a.txt")} << "upload.zip"
        << "Cannot add %2/sub/a.txt to %1: it holds a file named a.txt already";
    QTest::newRow("no files") << QStringList() << "upload.zip"
                              << "Cannot write %1: no files to put in it";
    // A pattern ending in ": " is a beginning only; the system's own reason follows and may vary.
    QTest::newRow("archive folder missing") << QStringList{QStringLiteral("a.txt")} << "nowhere/upload.zip"
                                            << "Cannot write %1: ";
    // The folder source/sub is made by the test itself, so the archive cannot be moved to that
    // name.
    QTest::newRow("archive's name taken by a folder") << QStringList{QStringLiteral("a.txt")} << "source/sub"
                                                      << "Cannot write %1: ";
}

// A failure leaves an earlier archive of that name as it was.
void tst_Archive::createRefuses()
{
    QFETCH(QStringList, files);
    QFETCH(QString, archive);
    // Its markers are filled with replace further down, not arg: arg gives its first value to the
    // lowest marker present, which in a row with %2 alone would be the archive's path.
    QFETCH(QString, error);
    writeFile(m_source + QStringLiteral("/a.txt"), "a");
    if (QTest::currentTestFailed())
        return;
    writeFile(m_source + QStringLiteral("/sub/a.txt"), "other a");
    if (QTest::currentTestFailed())
        return;
    // Stands in the way of the rows that write upload.zip. If the new archive were written over it
    // directly, a failure halfway would destroy it.
    writeFile(m_base + QStringLiteral("/upload.zip"), "earlier");
    if (QTest::currentTestFailed())
        return;
    QStringList paths;
    for (const QString &f : qAsConst(files))
        paths.append(m_source + QLatin1Char('/') + f);

    const QString archivePath = m_base + QLatin1Char('/') + archive;
    QVERIFY(!kelvara::Kernel()->CreateArchiveFile(archivePath, paths));
    QCOMPARE(readFile(m_base + QStringLiteral("/upload.zip")), QByteArray("earlier"));
    // The folder missing in one row is not created on the way to failing.
    QVERIFY(!QFileInfo::exists(m_base + QStringLiteral("/nowhere")));
    // The source files are unchanged in number and place, and nothing has been left in the folder
    // that one row names as the archive.
    QCOMPARE(tree(m_source),
             (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub"), QStringLiteral("sub/a.txt")}));
    // A reason follows where the system gives it.
    const QString expected =
        QString(error).replace(QLatin1String("%1"), archivePath).replace(QLatin1String("%2"), m_source);
    const QString reason = kelvara::Kernel()->ArchiveErrorString();
    // Rows with an open end must have a reason after the colon, so a message equal to the pattern
    // fails; the others must match to the last character.
    QVERIFY2(expected.endsWith(QLatin1String(": ")) ? reason.startsWith(expected) && reason.size() > expected.size()
                                                    : reason == expected,
             qPrintable(reason));
}

// The target cannot be made a folder: nothing is written and the error names it.
void tst_Archive::extractRefusesUnwritableTarget_data()
{
    QTest::addColumn<QString>("target"); // relative to base; "file" is a plain file
    QTest::addColumn<QString>("error");  // with %1 for the target's path
    QTest::newRow("target is a file") << "file"
                                      << "Cannot create the target folder %1";
    // A path through a plain file can never become a folder, so making the missing parents fails
    // too.
    QTest::newRow("target below a file") << "file/target"
                                         << "Cannot create the target folder %1";
}

void tst_Archive::extractRefusesUnwritableTarget()
{
    QFETCH(QString, target);
    QFETCH(QString, error);
    // Must stay a file with this content: clearing the way for the target folder by deleting it
    // would count as a failure.
    writeFile(m_base + QStringLiteral("/file"), "plain");
    if (QTest::currentTestFailed())
        return;
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    QVERIFY(craft(zipPath, {{QStringLiteral("metadata.xml"), "new", {}}}));
    const QString path = m_base + QLatin1Char('/') + target;
    // Includes the plain file and the archive, so a folder made elsewhere before the failure would
    // be noticed.
    const QStringList before = tree(m_base);

    QVERIFY(!kelvara::Kernel()->ExtractArchiveFile(zipPath, path));
    QCOMPARE(tree(m_base), before);
    QCOMPARE(readFile(m_base + QStringLiteral("/file")), QByteArray("plain"));
    QCOMPARE(kelvara::Kernel()->ArchiveErrorString(), error.arg(path));
}

// The error is of the most recent operation, of either kind: a success clears it.
void tst_Archive::successClearsError()
{
    kelvara::HostKernel *kernel = kelvara::Kernel();
    const QString zipPath = m_base + QStringLiteral("/brush.zip");
    writeFile(m_source + QStringLiteral("/a.txt"), "a");
    if (QTest::currentTestFailed())
        return;

    // The archive does not exist yet, so this fails and leaves an error for the creation below to
    // clear.
    QVERIFY(!kernel->ExtractArchiveFile(zipPath, m_target));
    QVERIFY(!kernel->ArchiveErrorString().isEmpty());
    QCOMPARE(kernel->ArchiveErrorCode(), kelvara::ArchiveError::Failed);
    // Creates the archive at the path that was missing a moment ago; the extraction at the end
    // depends on it.
    QVERIFY(kernel->CreateArchiveFile(zipPath, {m_source + QStringLiteral("/a.txt")}));
    QCOMPARE(kernel->ArchiveErrorString(), QString());
    QCOMPARE(kernel->ArchiveErrorCode(), kelvara::ArchiveError::None);

    // Now the other way round: a failed creation, cleared by an extraction. As the failure leaves
    // the earlier archive untouched, it can still be extracted.
    QVERIFY(!kernel->CreateArchiveFile(zipPath, {m_source + QStringLiteral("/missing.txt")}));
    QVERIFY(kernel->ArchiveErrorString().contains(QStringLiteral("missing.txt")));
    QVERIFY(kernel->ExtractArchiveFile(zipPath, m_target));
    QCOMPARE(kernel->ArchiveErrorString(), QString());
    QCOMPARE(readFile(m_target + QStringLiteral("/brush/a.txt")), QByteArray("a"));
}

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_Archive)
#include "tst_archive.moc"
