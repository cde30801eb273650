// The host-call log: one JSON object per line, "call" first, then one field per argument,
// in the names other tools read.
#include "common/testhost.h"

#include <kelvara/hostlog.h>
#include <kelvara/kernel.h>
#include <kelvara/plugin.h>

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using Call = std::function<void()>;
// addColumn and QFETCH both identify a column's type by its meta-type id, which a std::function
// lacks until it is declared here. The declaration has to come before its first use in
// lineFormat_data().
Q_DECLARE_METATYPE(Call)

class tst_HostLog : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once, before the other tests; init() and cleanup() then run around each
    // test function and each row of a data table.
    void initTestCase();
    void init();
    void cleanup();
    void lineFormat_data();
    void lineFormat();
    void archiveCallsTimed();
    void appendsAndFlushesEachCall();
    void offWithoutVariable();

private:
    QStringList lines() const;
    static QString withoutTime(const QString &line);
    QTemporaryDir m_dir;
    // The path is fixed for the whole run, but the file comes and goes: init() removes it, and the
    // first logged call makes it again.
    QString m_log;
};

void tst_HostLog::initTestCase()
{
    initTestHost();
    QVERIFY(m_dir.isValid());
    m_log = m_dir.filePath(QStringLiteral("host.log"));
}

void tst_HostLog::init()
{
    // Starts the line count at zero, which lineFormat() relies on when it expects exactly one
    // line. Where no file exists yet, remove() merely returns false.
    QFile::remove(m_log);
    // Set again for each row because cleanup() and offWithoutVariable() unset it.
    qputenv("KELVARA_HOST_LOG", m_log.toLocal8Bit());
}

void tst_HostLog::cleanup()
{
    qunsetenv("KELVARA_HOST_LOG");
}

// Opens the file anew on each call, so it sees what has been written so far. The newline that ends
// the last entry leaves an empty part after it, which SkipEmptyParts drops: two logged calls give
// two strings, and a log that can't be opened gives none.
QStringList tst_HostLog::lines() const
{
    QFile file(m_log);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A call's wall time varies from run to run: "milliseconds":# in its place, once checked to be a
// number of milliseconds (integer or not, never negative).
QString tst_HostLog::withoutTime(const QString &line)
{
    // Captures what follows the colon up to the next comma or closing brace: 12.5 out of
    // "milliseconds":12.5}.
    static const QRegularExpression time(QStringLiteral(R"("milliseconds":([^,}]*))"));
    const QRegularExpressionMatch match = time.match(line);
    if (!match.hasMatch())
        return line;
    bool number = false;
    const double ms = match.captured(1).toDouble(&number);
    // A value that is no number, or is below zero, stays in the line. The comparison with the
    // expected "#" then fails and shows the bad value.
    if (!number || ms < 0)
        return line;
    // Only the captured span is replaced, by its offsets, on a copy of the line:
    // "milliseconds":12.5} becomes "milliseconds":#}.
    return QString(line).replace(match.capturedStart(1), match.capturedLength(1), QStringLiteral("#"));
}

// The rows hold calls that have not been made yet. QtTest builds this table before init() runs, so
// a call made here would be logged outside the row it belongs to; lineFormat() makes it instead.
void tst_HostLog::lineFormat_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("expected");
    // The lambdas capture this pointer by value, since they run after this function has returned.
    kelvara::HostKernel *k = kelvara::Kernel();

    QTest::newRow("SetStatus") << Call([k] { k->SetStatus(0, QStringLiteral("Download completed.")); })
                               << R"({"call":"SetStatus","type":0,"text":"Download completed."})";
    QTest::newRow("AddAndSelectTrayItem") << Call([k] {
        k->TrayAccessor()->AddAndSelectTrayItem(QStringLiteral("Stamp"), QStringLiteral("/d/Stamps/1-a.png"),
                                                QStringLiteral("/d/Stamps/thumbnails/1-t.png"));
    }) << R"({"call":"AddAndSelectTrayItem","kind":"Stamp","path":"/d/Stamps/1-a.png","thumbnail":"/d/Stamps/thumbnails/1-t.png"})";
    QTest::newRow("AddToCreateMeshMenu") << Call([k] {
        k->AddToCreateMeshMenu(QFileInfo(QStringLiteral("/d/Meshes/1-m.obj")));
    }) << R"({"call":"AddToCreateMeshMenu","path":"/d/Meshes/1-m.obj"})";
    // Put there by the host itself, unlogged: the removal is the only line.
    QTest::newRow("RemoveTrayItem") << Call([k] {
        k->TrayAccessor()->AddItem(QStringLiteral("Stamp"), QStringLiteral("/d/Stamps/2-b.png"), QString());
        QVERIFY(k->TrayAccessor()->RemoveTrayItem(QStringLiteral("/d/Stamps/2-b.png")));
    }) << R"({"call":"RemoveTrayItem","path":"/d/Stamps/2-b.png"})";
    QTest::newRow("RemoveFromCreateMeshMenu") << Call([k] {
        k->AddMesh(QStringLiteral("/d/Meshes/2-n.obj"));
        QVERIFY(k->RemoveFromCreateMeshMenu(QStringLiteral("/d/Meshes/2-n.obj")));
    }) << R"({"call":"RemoveFromCreateMeshMenu","path":"/d/Meshes/2-n.obj"})";
    // An attempt that finds nothing is logged too, with the same fields as a successful removal;
    // the log does not show that it returned false.
    QTest::newRow("RemoveTrayItem of no item")
        << Call([k] { QVERIFY(!k->TrayAccessor()->RemoveTrayItem(QStringLiteral("/d/Stamps/none.png"))); })
        << R"({"call":"RemoveTrayItem","path":"/d/Stamps/none.png"})";
    QTest::newRow("Load") << Call([k] {
        k->Interface()->Load(QStringLiteral("/d/m.obj"), kelvara::Scene::LoadData::ByMerge(true));
    }) << R"({"call":"Load","path":"/d/m.obj","merge":true})";
    // The return value is left unchecked here because the log line itself must carry it, as
    // "result":false, and a failure still gets its time.
    QTest::newRow("ExtractArchiveFile failing") << Call([k] {
        k->ExtractArchiveFile(QStringLiteral("/nonexistent/a.zip"), QStringLiteral("/nonexistent/T"));
    }) << R"({"call":"ExtractArchiveFile","archive":"/nonexistent/a.zip","target":"/nonexistent/T","result":false,"milliseconds":#})";
    QTest::newRow("CreateArchiveFile failing") << Call([k] {
        k->CreateArchiveFile(QStringLiteral("/nonexistent/u.zip"), {QStringLiteral("/x/a"), QStringLiteral("/x/b")});
    }) << R"({"call":"CreateArchiveFile","archive":"/nonexistent/u.zip","files":["/x/a","/x/b"],"result":false,"milliseconds":#})";
    QTest::newRow("AddView") << Call([k] {
        k->AddView(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"), false);
    }) << R"({"call":"AddView","name":"Hivora","title":"Kelvara Community","flag":false})";
    QTest::newRow("SetVersion") << Call([] {
        kelvara::Plugin::SetVersion(QStringLiteral("Kelvara Community"), QStringLiteral("1.0"));
    }) << R"({"call":"SetVersion","name":"Kelvara Community","version":"1.0"})";
    // Constructing the record is the logged call. The five texts appear in argument order and the
    // null sixth argument does not appear. The record is destroyed when the lambda ends, and as
    // one line is expected, that must add none.
    QTest::newRow("Plugin record") << Call([] {
        kelvara::Plugin record(QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D"),
                               QStringLiteral("May  6 2011 12:43:43"), nullptr);
    }) << R"({"call":"Plugin","texts":["A","B","C","D","May  6 2011 12:43:43"]})";
    QTest::newRow("RegisterWindowPlugin") << Call([k] {
        kelvara::WindowPlugin plugin(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
        k->RegisterWindowPlugin(&plugin);
    }) << R"({"call":"RegisterWindowPlugin","name":"Hivora","title":"Kelvara Community"})";
    QTest::newRow("text needing escapes")
        << Call([k] { k->SetStatus(2, QStringLiteral("a \"b\"\n\\ \u00e9")); })
        << QString::fromUtf8(R"({"call":"SetStatus","type":2,"text":"a \"b\"\n\\ é"})");
}

void tst_HostLog::lineFormat()
{
    QFETCH(Call, call);
    QFETCH(QString, expected);
    call();
    // A QVERIFY that fails inside the lambda returns from the lambda alone, so the failure has to
    // be looked up here to stop the row.
    if (QTest::currentTestFailed())
        return;
    const QStringList written = lines();
    QCOMPARE(written.size(), 1);
    QCOMPARE(withoutTime(written.first()), expected);
    QJsonParseError error;
    // Parses the line as written, not the result of withoutTime(), whose "#" is not valid JSON.
    QJsonDocument::fromJson(written.first().toUtf8(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

// What benchmarks read to tell the host's share of an installation or an upload from the
// plug-in's: the time of calls that do the work, each success timed as a failure is.
void tst_HostLog::archiveCallsTimed()
{
    const QString file = m_dir.filePath(QStringLiteral("bench.obj"));
    const QString archive = m_dir.filePath(QStringLiteral("a.zip"));
    const QString target = m_dir.filePath(QStringLiteral("T"));
    {
        // The inner block closes the file, which flushes it to disk before it is archived.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(out.write(QByteArray(256 * 1024, 'v')) > 0);
    }
    kelvara::HostKernel *k = kelvara::Kernel();
    QVERIFY(k->CreateArchiveFile(archive, {file}));
    QVERIFY(k->ExtractArchiveFile(archive, target));
    // Extraction goes into a subfolder of the target named after the archive: a.zip into T gives
    // T/a/bench.obj.
    QVERIFY(QFile::exists(target + QStringLiteral("/a/bench.obj")));

    const QStringList written = lines();
    QCOMPARE(written.size(), 2);
    // The two-argument arg() fills both places in one pass, so a percent sign in a path would not
    // be taken for another placeholder.
    QCOMPARE(
        withoutTime(written.at(0)),
        QStringLiteral(R"({"call":"CreateArchiveFile","archive":"%1","files":["%2"],"result":true,"milliseconds":#})")
            .arg(archive, file));
    QCOMPARE(
        withoutTime(written.at(1)),
        QStringLiteral(R"({"call":"ExtractArchiveFile","archive":"%1","target":"%2","result":true,"milliseconds":#})")
            .arg(archive, target));
}

// Another tool tails the file while the host runs: every call is there the moment it returns.
void tst_HostLog::appendsAndFlushesEachCall()
{
    QFile reader(m_log);
    kelvara::Kernel()->SetStatus(0, QStringLiteral("one"));
    // Opened after the first call because init() removed the file, and a read-only open needs it
    // to exist.
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QCOMPARE(reader.readLine(), QByteArray(R"({"call":"SetStatus","type":0,"text":"one"})"
                                           "\n"));
    kelvara::Kernel()->SetStatus(0, QStringLiteral("two"));
    // The same handle continues after the first line, so the second call must have appended to
    // this very file. A truncated or replaced file would leave nothing to read here.
    QCOMPARE(reader.readLine(), QByteArray(R"({"call":"SetStatus","type":0,"text":"two"})"
                                           "\n"));
    QCOMPARE(lines().size(), 2);
}

void tst_HostLog::offWithoutVariable()
{
    // In a full run the earlier tests have already logged from this process, so the host must look
    // at the variable again and not keep its first answer.
    qunsetenv("KELVARA_HOST_LOG");
    kelvara::Kernel()->SetStatus(0, QStringLiteral("quiet"));
    QVERIFY(!QFile::exists(m_log));
}

QTEST_GUILESS_MAIN(tst_HostLog)
#include "tst_hostlog.moc"
