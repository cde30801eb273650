// The Installed Content window on a real registry with real files in a community folder of
// its own: the rows, the filters, removal with its question, the buttons, updates through
// the real checker and download manager, and thumbnails read only for the rows on screen.
#include "../transfer/downloadfixture.h"
#include "common/craftedpictures.h"

#include "core/community.h"
#include "library/installedcontentmodel.h"
#include "library/installedcontentwindow.h"
#include "library/updatechecker.h"
#include "transfer/contentregistry.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTableView>

using namespace Hivora;

namespace
{

// Where QDesktopServices sends file addresses during the test, instead of a file manager.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // In order of arrival with duplicates kept, so that the size tells whether a folder was opened
    // twice.
    QList<QUrl> urls;
public slots:
    // Found by its name: QDesktopServices::setUrlHandler() is given the string "open", so renaming
    // the slot would break the link without a compile error.
    void open(const QUrl &url) { urls << url; }
};

// Drives the window through its child widgets, found by type or object name, much as a user would.
// Row numbers taken by its helpers are those of the table as sorted and filtered, not those of the
// model underneath.
struct Fixture {
    // Without a checker the window can't look for updates. Tests that pass one declare it before
    // the fixture, so the window is destroyed first.
    explicit Fixture(UpdateChecker *checker = nullptr) : window(checker) {}

    InstalledContentWindow window;
    QTableView *table() const { return window.findChild<QTableView *>(); }
    // The table shows a sort and filter proxy; this is the model behind it. A table row has to go
    // through mapToSource() before it is used here.
    InstalledContentModel *model() const
    {
        return qobject_cast<InstalledContentModel *>(
            qobject_cast<QSortFilterProxyModel *>(table()->model())->sourceModel());
    }
    // Gives null for a name that no button has, so a renamed button shows as a crash in the test
    // that clicks it.
    QPushButton *button(const char *name) const { return window.findChild<QPushButton *>(QLatin1String(name)); }
    // Shown, and its rows read: the window reads the registry off the GUI thread.
    bool show()
    {
        // The spy exists before the window is shown, because the rows may be read while the test
        // still waits for the window to be exposed.
        QSignalSpy refreshed(&window, &InstalledContentWindow::Refreshed);
        window.show();
        // The list is looked at first: waiting for a signal that has already come would run into
        // the timeout.
        return QTest::qWaitForWindowExposed(&window) && (!refreshed.isEmpty() || refreshed.wait());
    }
    bool refresh()
    {
        QSignalSpy refreshed(&window, &InstalledContentWindow::Refreshed);
        window.Refresh();
        // Waits without looking at the list first, which works because the rows come back from the
        // worker through the event loop and not during Refresh() itself.
        return refreshed.wait();
    }
    QString text(int row, int column) const { return table()->model()->index(row, column).data().toString(); }
    // The names as shown, top to bottom.
    QStringList names() const
    {
        QStringList out;
        for (int row = 0; row < table()->model()->rowCount(); ++row)
            out << text(row, InstalledContentModel::NameColumn);
        return out;
    }
    // Replaces the selection. Rows that share a name are all selected, and names the filter hides
    // are passed over without an error, so a test that mistypes one gets a smaller selection.
    void select(const QStringList &which)
    {
        table()->clearSelection();
        for (int row = 0; row < table()->model()->rowCount(); ++row) {
            // One index per row is enough, as the Rows flag extends the selection to the whole
            // row.
            if (which.contains(text(row, InstalledContentModel::NameColumn)))
                table()->selectionModel()->select(table()->model()->index(row, 0),
                                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
};

} // namespace

class tst_InstalledContentWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rowsAndColumns();
    void sortsByValue();
    void filters_data();
    void filters();
    void remove_data();
    void remove();
    void removeNamesTheFirstFew();
    void removeToTheTrash_data();
    void removeToTheTrash();
    void questionTellsApartItemsOfOneName();
    void deletedWhileAsking();
    void unknownContent();
    void buttonsFollowTheSelection();
    void showInFolder();
    void showInFolderWithoutFileManager();
    void pageUrl_data();
    void pageUrl();
    void checkAndUpdate();
    void updateAll();
    void thousandItemsLoadOnlyVisibleThumbnails();
    void thumbnailsOverTheLimits();
    void thumbnailPixels_data();
    void thumbnailPixels();
    void thumbnailsFollowTheScreen();
    void screenshot();

private:
    // An item with real files in its kind's folder, in the host's tray or mesh menu as
    // installation leaves it; not yet in the registry.
    InstalledItem makeItem(const QString &name, ContentKind kind, qint64 size = 1000, bool update = false,
                           const QColor &color = Qt::gray)
    {
        const QString folder = m_fixture.downloaded() + QLatin1Char('/') + ContentKindFolder(kind);
        QDir().mkpath(folder + QStringLiteral("/Thumbnails"));
        // "Alpha Stamp" becomes "alpha-stamp", used for the file names and for the download
        // address alike. Two items of the same name and kind therefore share their files.
        const QString slug = QString(name).replace(QLatin1Char(' '), QLatin1Char('-')).toLower();
        InstalledItem item;
        item.kind = kind;
        item.name = name;
        item.size = size;
        item.sources = QStringList{
            Community::Url(QStringLiteral("/downloads/%1/%2.zip").arg(ContentKindFolder(kind).toLower(), slug))};
        // Each item is dated one hour after the one made before it: the first at 9:30, the second
        // at 10:30. Sorting by date thus gives the order of creation, whichever test runs first.
        item.installedAt = QDateTime(QDate(2026, 3, 1), QTime(9, 30), Qt::UTC).addSecs(qint64{3600} * m_made++);
        item.updateAvailable = update;
        item.etag = QStringLiteral("\"v1\"");
        const QString content = folder + QLatin1Char('/') + slug + (kind == ContentKind::Mesh ? ".obj" : ".png");
        const QString thumbnail = folder + QStringLiteral("/Thumbnails/th_") + slug + ".png";
        // Twice the 48 points a thumbnail is shown at, so it has to be scaled down on a normal
        // screen and fits exactly at scale 2.
        QImage image(96, 96, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 96, 96);
        gradient.setColorAt(0, color.lighter(160));
        gradient.setColorAt(1, color.darker(160));
        painter.fillRect(image.rect(), gradient);
        // Ended before the image is saved below, so that the drawing is finished by then.
        painter.end();
        // The content is a few bytes with the right ending, not a readable picture. The thumbnail,
        // saved next, is a real one because the window decodes it.
        writeFile(content, kind == ContentKind::Mesh ? QByteArray("v 0 0 0\n") : QByteArray("\x89PNG content"));
        image.save(thumbnail);
        // Content first, thumbnail second: the tests fetch the thumbnail with files.value(1).
        item.files = QStringList{content, thumbnail};
        // Meshes are listed in the host's mesh menu and the other known kinds in its tray. Unknown
        // content is put in neither, so removing it has nothing to tell the host.
        if (kind == ContentKind::Mesh)
            kelvara::Kernel()->AddMesh(content);
        else if (kind != ContentKind::Unknown)
            kelvara::Kernel()->TrayAccessor()->AddItem(ContentKindName(kind), content, thumbnail);
        return item;
    }
    // Read from disk on each call, so tests check what was really saved and not what the window
    // holds in memory.
    ContentRegistry registry() const
    {
        ContentRegistry registry(ContentRegistry::DefaultPath());
        registry.Load();
        return registry;
    }
    void save(const QList<InstalledItem> &items)
    {
        // Starts from a registry that has not loaded the file, unlike registry() above.
        ContentRegistry registry(ContentRegistry::DefaultPath());
        for (const InstalledItem &item : items)
            registry.Put(item);
        // A failure here returns from this helper alone; the test is marked as failed but goes on.
        QVERIFY(registry.Save());
    }
    // Stamp Alpha, Stencil Beta (update waiting), Mesh Gamma, Stamp Delta.
    QList<InstalledItem> saveFour()
    {
        // Made one hour apart in this order, so Alpha is the oldest and Delta the newest. The
        // sizes cover bytes, kilobytes and megabytes, and put the items in another order than
        // their names or dates do.
        const QList<InstalledItem> items{
            makeItem(QStringLiteral("Alpha Stamp"), ContentKind::Stamp, 1536),
            makeItem(QStringLiteral("Beta Stencil"), ContentKind::Stencil, 900, true),
            makeItem(QStringLiteral("Gamma Mesh"), ContentKind::Mesh, qint64{10} * 1048576),
            makeItem(QStringLiteral("Delta Stamp"), ContentKind::Stamp, 20000)};
        save(items);
        return items;
    }

    DownloadFixture m_fixture;
    // Counts over the whole run and is not reset by init(). That does no harm, as the tests rely
    // on the order of the dates and not on their values.
    int m_made = 0;
};

void tst_InstalledContentWindow::initTestCase()
{
    initTestHost();
    // Keeps Qt's standard paths away from the user's own folders. removeToTheTrash() switches it
    // off for its own duration.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_fixture.start());
}

void tst_InstalledContentWindow::init()
{
    m_fixture.reset();
    // The host's tray and mesh menu belong to the process, so entries of an earlier test would
    // otherwise still be counted in this one.
    kelvara::Kernel()->TrayAccessor()->Clear();
    kelvara::Kernel()->ClearMeshes();
    // Makes sure the registry lies in the fixture's own folder before a test writes to it or
    // removes files listed in it.
    QCOMPARE(ContentRegistry::DefaultPath(), m_fixture.downloaded() + QStringLiteral("/registry.json"));
}

void tst_InstalledContentWindow::cleanup()
{
    m_fixture.release();
}

void tst_InstalledContentWindow::rowsAndColumns()
{
    const QList<InstalledItem> items = saveFour();
    Fixture f;
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Installed Content"));
    QVERIFY(f.show());
    QCOMPARE(f.table()->model()->rowCount(), 4);
    // Newest first by default.
    QCOMPARE(f.names(), (QStringList{"Delta Stamp", "Gamma Mesh", "Beta Stencil", "Alpha Stamp"}));

    const QStringList kinds{"Stamp", "Stencil", "Mesh", "Stamp"};
    // Units are steps of 1024 with one decimal: 1536 / 1024 is 1.5 KB, 20000 / 1024 is 19.53 and
    // shown as 19.5 KB, and below 1024 the bytes are given as they are.
    const QStringList sizes{"1.5 KB", "900 bytes", "10.0 MB", "19.5 KB"};
    for (int i = 0; i < items.size(); ++i) {
        // The rows run from newest to oldest while the items were made from oldest to newest: item
        // 0, Alpha, is in row 3.
        const int row = 3 - i;
        QCOMPARE(f.text(row, InstalledContentModel::NameColumn), items.at(i).name);
        QCOMPARE(f.text(row, InstalledContentModel::KindColumn), kinds.at(i));
        // Formatted by the same locale and in local time, so the test holds in whatever time zone
        // and language it runs.
        QCOMPARE(f.text(row, InstalledContentModel::InstalledColumn),
                 QLocale().toString(items.at(i).installedAt.toLocalTime(), QLocale::ShortFormat));
        QCOMPARE(f.text(row, InstalledContentModel::SizeColumn), sizes.at(i));
        QCOMPARE(f.text(row, InstalledContentModel::SourceColumn), items.at(i).Source());
        QCOMPARE(f.text(row, InstalledContentModel::UpdateColumn),
                 items.at(i).updateAvailable ? QStringLiteral("Available") : QString());
    }
    QCOMPARE(f.window.findChild<QLabel *>(QStringLiteral("count"))->text(), QStringLiteral("4 items"));

    // Shown again after a download, the window reads the registry again.
    save({makeItem(QStringLiteral("Epsilon Stamp"), ContentKind::Stamp)});
    QVERIFY(f.refresh());
    QCOMPARE(f.names().first(), QStringLiteral("Epsilon Stamp"));
}

void tst_InstalledContentWindow::sortsByValue()
{
    saveFour();
    Fixture f;
    QVERIFY(f.show());
    // By bytes, not by the text ("10.0 MB" < "900 bytes" as text).
    f.table()->sortByColumn(InstalledContentModel::SizeColumn, Qt::AscendingOrder);
    // In bytes: 900, 1536, 20000 and 10485760.
    QCOMPARE(f.names(), (QStringList{"Beta Stencil", "Alpha Stamp", "Delta Stamp", "Gamma Mesh"}));
    f.table()->sortByColumn(InstalledContentModel::NameColumn, Qt::AscendingOrder);
    QCOMPARE(f.names(), (QStringList{"Alpha Stamp", "Beta Stencil", "Delta Stamp", "Gamma Mesh"}));
    // Ascending is the reverse of the order the window opens with, so this also shows that a click
    // on the header can turn it round.
    f.table()->sortByColumn(InstalledContentModel::InstalledColumn, Qt::AscendingOrder);
    QCOMPARE(f.names(), (QStringList{"Alpha Stamp", "Beta Stencil", "Gamma Mesh", "Delta Stamp"}));
}

void tst_InstalledContentWindow::filters_data()
{
    QTest::addColumn<int>("kind"); // index in the kind filter
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected"); // by name, ascending

    const QStringList all{"Alpha Stamp", "Beta Stencil", "Delta Stamp", "Gamma Mesh"};
    QTest::newRow("everything") << 0 << QString() << all;
    // Index 0 of the kind filter is everything; stamps, stencils and meshes follow in that order.
    QTest::newRow("stamps") << 1 << QString() << QStringList{"Alpha Stamp", "Delta Stamp"};
    QTest::newRow("stencils") << 2 << QString() << QStringList{"Beta Stencil"};
    QTest::newRow("meshes") << 3 << QString() << QStringList{"Gamma Mesh"};
    QTest::newRow("name, any case") << 0 << "ALPHA" << QStringList{"Alpha Stamp"};
    // No item has this in its name. It is part of the download address, which the text filter
    // searches too.
    QTest::newRow("source only") << 0 << "/downloads/meshes/" << QStringList{"Gamma Mesh"};
    // The spaces around the text are ignored. Taken literally, the two in front would match
    // nothing.
    QTest::newRow("spaces around") << 0 << "  delta " << QStringList{"Delta Stamp"};
    // The space within the text counts: "a s" is found across the words of Alpha Stamp and Delta
    // Stamp. Beta Stencil contains it as well and is kept out by its kind.
    QTest::newRow("kind and text") << 1 << "a s" << QStringList{"Alpha Stamp", "Delta Stamp"};
    QTest::newRow("kind excludes text match") << 3 << "stamp" << QStringList();
    QTest::newRow("nothing") << 0 << "zzz" << QStringList();
}

void tst_InstalledContentWindow::filters()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    saveFour();
    Fixture f;
    QVERIFY(f.show());
    // Fixes the order, so the expected lists can be given by name.
    f.table()->sortByColumn(InstalledContentModel::NameColumn, Qt::AscendingOrder);
    f.window.findChild<QComboBox *>(QStringLiteral("kindFilter"))->setCurrentIndex(kind);
    f.window.findChild<QLineEdit *>(QStringLiteral("textFilter"))->setText(text);
    QCOMPARE(f.names(), expected);
    // A refresh keeps the filters.
    QVERIFY(f.refresh());
    QCOMPARE(f.names(), expected);
}

void tst_InstalledContentWindow::remove_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirmed") << true;
    QTest::newRow("declined") << false;
}

void tst_InstalledContentWindow::remove()
{
    QFETCH(bool, confirm);
    const QList<InstalledItem> items = saveFour();
    QSignalSpy trayRemoved(kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemRemoved);
    QSignalSpy meshRemoved(kelvara::Kernel(), &kelvara::HostKernel::meshMenuRemoved);
    Fixture f;
    QVERIFY(f.show());
    f.select({"Alpha Stamp", "Gamma Mesh"});

    QString question;
    // Arranged before the click because the question is modal: click() does not return until the
    // box has been answered. The callback copies the texts while the box still exists.
    answerNextBox(confirm ? QMessageBox::Yes : QMessageBox::No,
                  [&](QMessageBox *box) { question = box->text() + QLatin1Char('\n') + box->informativeText(); });
    // Created before the click so that the signal can't be missed. When the answer is No nothing
    // is read again, and waiting for it would time out.
    QSignalSpy refreshed(&f.window, &InstalledContentWindow::Refreshed);
    f.button("remove")->click();
    // The files go, and the rows are read again, on the window's worker.
    if (confirm)
        QVERIFY(refreshed.wait());
    QVERIFY(question.contains(QLatin1String("Alpha Stamp")));
    QVERIFY(question.contains(QLatin1String("Gamma Mesh")));
    QVERIFY(!question.contains(QLatin1String("Beta Stencil")));
    // Two items fit in the list of names, so there is no closing line that counts the rest.
    QVERIFY(!question.contains(QLatin1String("more")));

    const QStringList removedNames = confirm ? QStringList{"Alpha Stamp", "Gamma Mesh"} : QStringList();
    QStringList left;
    const ContentRegistry after = registry();
    for (const InstalledItem &item : after.Items())
        left << item.name;
    QStringList shown = f.names();
    left.sort();
    shown.sort();
    // What the window shows must agree with the registry on disk, after a removal and after a
    // refusal alike.
    QCOMPARE(shown, left);
    for (const InstalledItem &item : items) {
        const bool gone = removedNames.contains(item.name);
        QCOMPARE(!left.contains(item.name), gone);
        // Covers the thumbnail as well as the content, since both are in the item's files.
        for (const QString &file : item.files)
            QCOMPARE(!QFileInfo::exists(file), gone);
    }
    // One stamp and one mesh were picked, so the tray and the mesh menu are told of one removal
    // apiece.
    QCOMPARE(trayRemoved.size(), confirm ? 1 : 0);
    QCOMPARE(meshRemoved.size(), confirm ? 1 : 0);
    if (confirm) {
        QCOMPARE(trayRemoved.first().at(0).toString(), items.at(0).Content());
        QCOMPARE(meshRemoved.first().at(0).toString(), items.at(2).Content());
        // Three of the four items are in the tray, as Gamma is a mesh; without Alpha, Beta and
        // Delta remain.
        QCOMPARE(kelvara::Kernel()->TrayAccessor()->Paths().size(), 2);
        // The selected rows are gone, and the selection with them, so there is nothing left to
        // remove.
        QVERIFY(!f.button("remove")->isEnabled());
    } else {
        // Declining leaves the selection as it was, ready for another try.
        QCOMPARE(f.table()->selectionModel()->selectedRows().size(), 2);
    }
}

void tst_InstalledContentWindow::removeNamesTheFirstFew()
{
    // Eight items against a limit of five names: five are listed and the last line counts the
    // other three.
    QList<InstalledItem> items;
    for (int i = 0; i < 8; ++i)
        items << makeItem(QStringLiteral("Item %1").arg(i), ContentKind::Stamp);
    save(items);
    Fixture f;
    QVERIFY(f.show());
    f.table()->sortByColumn(InstalledContentModel::NameColumn, Qt::AscendingOrder);
    // Picked out of order, named in the order shown.
    f.select({"Item 7", "Item 6", "Item 5", "Item 4", "Item 3", "Item 2", "Item 1", "Item 0"});

    QString names;
    answerNextBox(QMessageBox::No, [&](QMessageBox *box) { names = box->informativeText(); });
    f.button("remove")->click();
    QStringList leading;
    // Cuts the details in brackets off a line, leaving "Item 0". The closing line has no bracket
    // and stays whole.
    for (const QString &line : names.split(QLatin1Char('\n')))
        leading << line.section(QStringLiteral(" ("), 0, 0);
    QCOMPARE(leading, (QStringList{"Item 0", "Item 1", "Item 2", "Item 3", "Item 4", "and 3 more"}));
    QCOMPARE(registry().Items().size(), 8);
}

void tst_InstalledContentWindow::removeToTheTrash_data()
{
    QTest::addColumn<bool>("trash"); // XDG_DATA_HOME a folder, or a file no trash can be made in
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("message");

    QTest::newRow("one item to the trash") << true << QStringList{"Alpha Stamp"} << "Moved Alpha Stamp to the trash.";
    // With one item the message gives its name, with several their number.
    QTest::newRow("stamp and mesh to the trash")
        << true << QStringList{"Alpha Stamp", "Gamma Mesh"} << "Moved 2 items to the trash.";
    QTest::newRow("no trash: deleted") << false << QStringList{"Beta Stencil"} << "Removed Beta Stencil.";
    QTest::newRow("no trash: two deleted") << false << QStringList{"Beta Stencil", "Gamma Mesh"} << "Removed 2 items.";
}

// Qt's trash is the home trash of the freedesktop.org rules, $XDG_DATA_HOME/Trash, as the
// plug-in meets it outside the test mode of the standard paths.
void tst_InstalledContentWindow::removeToTheTrash()
{
    QFETCH(bool, trash);
    QFETCH(QStringList, selected);
    QFETCH(QString, message);
    const QList<InstalledItem> items = saveFour();

    QTemporaryDir data;
    QVERIFY(data.isValid());
    // A path inside the temporary folder, so the trash made during the test goes away with it.
    QString dataHome = data.filePath(QStringLiteral("share"));
    if (trash)
        QVERIFY(QDir().mkpath(dataHome));
    else
        QVERIFY(writeFile(dataHome, QByteArray("not a folder")));
    const QByteArray keptDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    // In test mode Qt uses a location of its own and ignores XDG_DATA_HOME, so the folder prepared
    // above would have no effect.
    QStandardPaths::setTestModeEnabled(false);
    // A guard and not lines at the end, because a failed check returns from the test at once. It
    // is declared before the window, so the window is destroyed before the environment changes
    // back.
    const auto restore = qScopeGuard([&keptDataHome] {
        QStandardPaths::setTestModeEnabled(true);
        qputenv("XDG_DATA_HOME", keptDataHome);
    });

    Fixture f;
    QVERIFY(f.show());
    f.select(selected);
    // Made after the items are in place, so the texts compared below come from the removal alone.
    HostSpies host;
    answerNextBox(QMessageBox::Yes);
    QSignalSpy refreshed(&f.window, &InstalledContentWindow::Refreshed);
    f.button("remove")->click();
    QVERIFY(refreshed.wait());

    // One message for the whole removal, not one for each item or file.
    QCOMPARE(host.texts(), QStringList{message});
    QCOMPARE(host.status.first().at(0).toInt(), int(StatusType::Notice));
    QCOMPARE(registry().Items().size(), items.size() - selected.size());
    const QString trashFolder = dataHome + QStringLiteral("/Trash");
    for (const InstalledItem &item : items) {
        const bool removed = selected.contains(item.name);
        for (const QString &file : item.files) {
            const QString name = QFileInfo(file).fileName();
            QCOMPARE(QFileInfo::exists(file), !removed);
            // The layout of a freedesktop.org trash: the file itself under files, and a .trashinfo
            // of the same name under info. Both are expected just for removed items, and just
            // where a trash could be made.
            QCOMPARE(QFileInfo::exists(trashFolder + QStringLiteral("/files/") + name), removed && trash);
            QCOMPARE(QFileInfo::exists(trashFolder + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo")),
                     removed && trash);
            // Qt 5.15, with no trash to be had, would "trash" into the current folder.
            QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("files/") + name)));
        }
    }
    if (trash) {
        // What the file manager needs to put it back.
        QFile info(trashFolder + QStringLiteral("/info/") + QFileInfo(items.at(0).Content()).fileName() +
                   QStringLiteral(".trashinfo"));
        QVERIFY(info.open(QIODevice::ReadOnly));
        QVERIFY(info.readAll().contains(QFile::encodeName(items.at(0).Content())));
    }
}

// One archive's file name, three items: the question tells them apart by kind, date and source.
void tst_InstalledContentWindow::questionTellsApartItemsOfOneName()
{
    // The first and the third item are both stamps and so share their file paths. That is of no
    // matter here, as the question is answered with No.
    InstalledItem stamp = makeItem(QStringLiteral("dragon_scales.png"), ContentKind::Stamp);
    InstalledItem stencil = makeItem(QStringLiteral("dragon_scales.png"), ContentKind::Stencil);
    stencil.sources = QStringList{Community::Url(QStringLiteral("/downloads/slow/dragon_scales.zip?rate=100"))};
    InstalledItem other = makeItem(QStringLiteral("dragon_scales.png"), ContentKind::Stamp);
    // Another server than the community site, so the address in the question is what sets this
    // item apart from the first besides its date.
    other.sources = QStringList{QStringLiteral("http://127.0.0.1:1/files/dragon_scales.zip")};
    save({stamp, stencil, other});
    Fixture f;
    QVERIFY(f.show());
    // Oldest first, which is the order of creation and so the order of the expected lines.
    f.table()->sortByColumn(InstalledContentModel::InstalledColumn, Qt::AscendingOrder);
    f.table()->selectAll();

    QString question;
    answerNextBox(QMessageBox::No, [&](QMessageBox *box) { question = box->informativeText(); });
    f.button("remove")->click();
    // Dates and addresses go through the same conversions as in the window, so the comparison does
    // not depend on the locale. Three items are below the limit of five, hence no line that counts
    // the rest.
    QStringList expected;
    for (const InstalledItem &item : {stamp, stencil, other})
        expected << QStringLiteral("dragon_scales.png (%1, installed %2, from %3)")
                        .arg(ContentKindName(item.kind),
                             QLocale().toString(item.installedAt.toLocalTime(), QLocale::ShortFormat),
                             ContentRegistry::SourceUrl(item.Source()).toDisplayString());
    QCOMPARE(question.split(QLatin1Char('\n')), expected);
    QCOMPARE(registry().Items().size(), 3);
}

// Closed with the question open (the host shutting down, say): nothing removed, no crash.
void tst_InstalledContentWindow::deletedWhileAsking()
{
    const QList<InstalledItem> items = saveFour();
    // Made with new and without the fixture, because the timer below deletes it in the middle of a
    // click; a fixture would destroy its window a second time.
    auto *window = new InstalledContentWindow(nullptr);
    QPointer<InstalledContentWindow> guard(window);
    QSignalSpy refreshed(window, &InstalledContentWindow::Refreshed);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(!refreshed.isEmpty() || refreshed.wait());
    window->findChild<QTableView *>()->selectAll();

    // Turns null when the box is destroyed, which shows that it went together with the window.
    QPointer<QMessageBox> asked;
    QTimer timer;
    timer.setInterval(10);
    // Fires inside the event loop that the modal question runs, the one place where the window can
    // be deleted while click() is still on the stack. It polls every 10 ms because the box appears
    // only after the click.
    connect(&timer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // Stopped before the window is deleted, so the lambda can't run again with a pointer
            // to a deleted window.
            timer.stop();
            asked = box;
            delete window;
        }
    });
    timer.start();
    // Returns once the box has gone. From here on the window pointer is dangling, so the checks go
    // through the guard.
    window->findChild<QPushButton *>(QStringLiteral("remove"))->click();
    QVERIFY(!guard);
    QVERIFY(!asked);
    QCOMPARE(registry().Items().size(), items.size());
    for (const InstalledItem &item : items)
        QVERIFY(QFileInfo::exists(item.Content()));
}

// Installed from the site, unknown content is listed, found by its own filter row (which
// "All" includes) and removed like the rest, without a word to the host.
void tst_InstalledContentWindow::unknownContent()
{
    saveFour();
    HostSpies host;
    // The metadata names a kind that is none of the known ones, which is what makes the item
    // unknown.
    const QByteArray archive =
        makeZip({{"metadata.xml", metadataXml("plugin", "payload.exe")}, {"payload.exe", QByteArray("MZ payload")}});
    Served served;
    served.body = archive;
    m_fixture.serve(QStringLiteral("plugin.zip"), served);
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("plugin.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(registry().Items().size(), 5);
    // Items are found by the address they came from. The registry is a temporary here, so the item
    // is read within the same statement, before the registry is gone.
    const QString payload = registry().Find(m_fixture.url(QStringLiteral("plugin.zip")).toString())->Content();
    QVERIFY(QFileInfo(payload).isFile());

    // Created after the installation, so they record what the removal does and nothing from before
    // it.
    QSignalSpy trayRemoved(kelvara::Kernel()->TrayAccessor(), &kelvara::TrayAccessor::itemRemoved);
    QSignalSpy meshRemoved(kelvara::Kernel(), &kelvara::HostKernel::meshMenuRemoved);
    Fixture f;
    QVERIFY(f.show());
    auto *kinds = f.window.findChild<QComboBox *>(QStringLiteral("kindFilter"));
    // The row for unknown content is the last of the filter, and is reached by the count below and
    // not by a fixed number.
    QCOMPARE(kinds->itemText(kinds->count() - 1), QStringLiteral("Unknown"));
    QCOMPARE(f.names().size(), 5);
    kinds->setCurrentIndex(kinds->count() - 1);
    QCOMPARE(f.names(), QStringList{"payload.exe"});
    QCOMPARE(f.text(0, InstalledContentModel::KindColumn), QStringLiteral("Unknown"));

    f.select({"payload.exe"});
    answerNextBox(QMessageBox::Yes);
    QSignalSpy refreshed(&f.window, &InstalledContentWindow::Refreshed);
    f.button("remove")->click();
    QVERIFY(refreshed.wait());
    // The filter is still on Unknown, so the list is empty now; the four known items come back
    // with index 0.
    QCOMPARE(f.names(), QStringList());
    QVERIFY(!QFileInfo::exists(payload));
    QCOMPARE(registry().Items().size(), 4);
    QVERIFY(trayRemoved.isEmpty() && meshRemoved.isEmpty());
    kinds->setCurrentIndex(0);
    QCOMPARE(f.names().size(), 4);
}

void tst_InstalledContentWindow::buttonsFollowTheSelection()
{
    saveFour();
    UpdateChecker checker;
    Fixture f(&checker);
    QVERIFY(f.show());
    // Lists the enabled buttons in the order of the names given here, so the expected lists must
    // keep that order as well.
    auto enabled = [&] {
        QStringList out;
        for (const char *name : {"remove", "showInFolder", "openPage", "update", "checkForUpdates"})
            if (f.button(name)->isEnabled())
                out << QLatin1String(name);
        return out;
    };
    // With nothing selected, checking for updates is all that can be done.
    QCOMPARE(enabled(), QStringList{"checkForUpdates"});
    f.select({"Alpha Stamp"});
    QCOMPARE(enabled(), (QStringList{"remove", "showInFolder", "openPage", "checkForUpdates"}));
    f.select({"Beta Stencil"});
    // Beta has an update waiting, which adds the update button to those Alpha has.
    QCOMPARE(enabled(), (QStringList{"remove", "showInFolder", "openPage", "update", "checkForUpdates"}));
    // One page at a time; any item with an update makes the selection updatable.
    f.select({"Alpha Stamp", "Beta Stencil"});
    QCOMPARE(enabled(), (QStringList{"remove", "showInFolder", "update", "checkForUpdates"}));
    // Filtered out of view, the item is out of the selection too.
    f.window.findChild<QLineEdit *>(QStringLiteral("textFilter"))->setText(QStringLiteral("alpha"));
    // Beta is hidden, so one item is left in the selection: its page can be opened again, and as
    // Alpha has no update, the update button goes.
    QCOMPARE(enabled(), (QStringList{"remove", "showInFolder", "openPage", "checkForUpdates"}));

    // A window without a checker can't look for updates, but can still fetch one that the registry
    // already records.
    Fixture without;
    QVERIFY(without.show());
    without.select({"Beta Stencil"});
    QVERIFY(!without.button("checkForUpdates")->isEnabled());
    QVERIFY(without.button("update")->isEnabled());
}

void tst_InstalledContentWindow::showInFolder()
{
    saveFour();
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    Fixture f;
    QVERIFY(f.show());
    // Three items in two folders: both stamps lie in Stamps.
    f.select({"Alpha Stamp", "Delta Stamp", "Gamma Mesh"});
    f.button("showInFolder")->click();
    // Removed before the comparisons, as a failed one returns at once and would leave Qt with a
    // handler that has been destroyed.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // Each folder once.
    QList<QUrl> expected{QUrl::fromLocalFile(m_fixture.downloaded() + QStringLiteral("/Stamps")),
                         QUrl::fromLocalFile(m_fixture.downloaded() + QStringLiteral("/Meshes"))};
    // Compared as sets because the order of the folders is left open. A set hides duplicates, so
    // the count is checked separately.
    QCOMPARE(QSet<QUrl>(recorder.urls.begin(), recorder.urls.end()), QSet<QUrl>(expected.begin(), expected.end()));
    QCOMPARE(recorder.urls.size(), 2);
}

// Nothing on the machine can open a folder (no desktop, no opener on the PATH): the status
// line says so instead of nothing happening.
void tst_InstalledContentWindow::showInFolderWithoutFileManager()
{
    saveFour();
    QTemporaryDir emptyPath;
    QVERIFY(emptyPath.isValid());
    // The places Qt looks at to find a desktop or a browser to hand the address to.
    const QByteArray names[] = {
        "PATH", "BROWSER", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION"};
    QList<QPair<QByteArray, QByteArray>> kept;
    for (const QByteArray &name : names) {
        // Remembers just the variables that were set, so that the others are unset again
        // afterwards and not left empty.
        if (qEnvironmentVariableIsSet(name.constData()))
            kept.append({name, qgetenv(name.constData())});
        qunsetenv(name.constData());
    }
    // Points at an empty folder and is not just left unset, since a program search without PATH
    // may fall back to a built-in default.
    qputenv("PATH", QFile::encodeName(emptyPath.path()));
    const auto restore = qScopeGuard([&kept] {
        // PATH was set above, so it is cleared first. If it had a value before the test, the loop
        // puts that back; if not, it stays unset.
        qunsetenv("PATH");
        for (const auto &variable : qAsConst(kept))
            qputenv(variable.first.constData(), variable.second);
    });
    Fixture f;
    QVERIFY(f.show());
    f.select({"Alpha Stamp"});
    // Created after the window has its rows, so the one message counted comes from the click.
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    f.button("showInFolder")->click();
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().at(0).toInt(), int(StatusType::Error));
    QCOMPARE(status.first().at(1).toString(),
             QStringLiteral("Show in Folder failed: no file manager could open ") +
                 QDir::toNativeSeparators(m_fixture.downloaded() + QStringLiteral("/Stamps")));
}

void tst_InstalledContentWindow::pageUrl_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    // The fallback for addresses from which no item page can be made.
    const QString home = Community::HomeUrl();
    // The page's name is the archive's file name without .zip.
    QTest::newRow("stamp") << Community::Url("/downloads/stamps/soft-clay.zip") << int(ContentKind::Stamp)
                           << home + "/stamps/soft-clay";
    QTest::newRow("stencil") << Community::Url("/downloads/stencils/scales_2.zip") << int(ContentKind::Stencil)
                             << home + "/stencils/scales_2";
    // The page's folder follows from the item's kind and is not the one in the download address: a
    // mesh from /downloads/meshes has its page under /basem.
    QTest::newRow("mesh") << Community::Url("/downloads/meshes/torso.zip") << int(ContentKind::Mesh)
                          << home + "/basem/torso";
    // The folder here names no kind and there is a query after the file name. The kind alone gives
    // /basem, and the query is dropped.
    QTest::newRow("slow download") << Community::Url("/downloads/slow/torso.zip?rate=100") << int(ContentKind::Mesh)
                                   << home + "/basem/torso";
    // The path looks right but the host is another one, so the item's page can't be assumed to
    // exist on the community site.
    QTest::newRow("another site") << "http://elsewhere.invalid/downloads/stamps/soft-clay.zip"
                                  << int(ContentKind::Stamp) << home;
    QTest::newRow("not a download address")
        << Community::Url("/files/soft-clay.zip") << int(ContentKind::Stamp) << home;
    // An encoded space is not allowed in a page name, so this goes to the home page and is not
    // decoded.
    QTest::newRow("not a slug") << Community::Url("/downloads/stamps/a%20b.zip") << int(ContentKind::Stamp) << home;
}

void tst_InstalledContentWindow::pageUrl()
{
    QFETCH(QString, source);
    QFETCH(int, kind);
    QFETCH(QString, expected);
    // The column holds an int, so the kind is converted back here.
    InstalledItem item = makeItem(QStringLiteral("Page Item"), ContentKind(kind));
    item.sources = QStringList{source};
    save({item});
    Fixture f;
    // The window opens no page itself; it asks for one through this signal, with the address as
    // argument.
    QSignalSpy requested(&f.window, &InstalledContentWindow::OpenPageRequested);
    QVERIFY(f.show());
    f.select({"Page Item"});
    f.button("openPage")->click();
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.first().at(0).toUrl(), QUrl(expected));
}

// The real checker asks the test server, the window shows what it found, and Update
// downloads the new archive in place of the old one.
void tst_InstalledContentWindow::checkAndUpdate()
{
    HostSpies host;
    // Builds a stamp archive whose content and thumbnail are the same bytes, so the archives of
    // the two versions differ in those bytes alone.
    const auto zip = [](const QByteArray &image) {
        return makeZip(
            {{"metadata.xml", metadataXml("Stamp", "clay.png", "th.png")}, {"clay.png", image}, {"th.png", image}});
    };
    Served first;
    first.body = zip(QByteArray("\x89PNG first"));
    first.etag = "\"v1\"";
    m_fixture.serve(QStringLiteral("clay.zip"), first);
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("clay.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(registry().Items().size(), 1);
    // Kept to show later that the update is stored under another path.
    const QString oldContent = registry().Items().first().Content();

    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    Fixture f(&checker);
    QVERIFY(f.show());
    // The item is listed under the name of its content file, not that of the archive.
    f.select({"clay.png"});
    // The installed version is still the one served, and no check has been made.
    QVERIFY(!f.button("update")->isEnabled());

    // Same address, new body and new ETag: the ETag is how the server tells the versions apart,
    // and the one recorded at installation no longer matches.
    Served second = first;
    second.body = zip(QByteArray("\x89PNG second"));
    second.etag = "\"v2\"";
    m_fixture.serve(QStringLiteral("clay.zip"), second);
    QSignalSpy refreshed(&f.window, &InstalledContentWindow::Refreshed);
    f.button("checkForUpdates")->click();
    // Holds right after the click, because the answer can arrive only once the event loop runs
    // again.
    QVERIFY(checker.IsRunning());
    QVERIFY(!f.button("checkForUpdates")->isEnabled());
    WAIT_COMPARE(finished.size(), 1);
    // The window reads its rows again on its worker, which may end before or after the checker's
    // signal has been seen.
    QVERIFY(!refreshed.isEmpty() || refreshed.wait());
    // Refreshed on the checker's word, the selection kept.
    QCOMPARE(f.text(0, InstalledContentModel::UpdateColumn), QStringLiteral("Available"));
    QVERIFY(f.button("checkForUpdates")->isEnabled());
    QVERIFY(f.button("update")->isEnabled());

    // Cleared so that the wait below is for the update; the statuses of the first download would
    // satisfy it at once.
    host.status.clear();
    f.button("update")->click();
    WAIT_VERIFY(host.ended());
    QVERIFY(f.refresh());
    const ContentRegistry after = registry();
    // The update took the place of the old entry and did not add a second one.
    QCOMPARE(after.Items().size(), 1);
    QCOMPARE(after.Items().first().etag, QStringLiteral("\"v2\""));
    QVERIFY(after.Items().first().Content() != oldContent);
    QCOMPARE(f.table()->model()->rowCount(), 1);
    // Installing the new version also clears the mark that an update is waiting.
    QCOMPARE(f.text(0, InstalledContentModel::UpdateColumn), QString());
    QVERIFY(!f.button("update")->isEnabled());
}

// Update All fetches every item the last check found outdated, whatever the filter shows,
// and nothing else; with nothing left to update it is disabled.
void tst_InstalledContentWindow::updateAll()
{
    HostSpies host;
    const auto zip = [](const char *name, const QByteArray &image) {
        return makeZip({{"metadata.xml", metadataXml("Stamp", name, "th.png")}, {name, image}, {"th.png", image}});
    };
    const QStringList names{"clay", "bark", "moss"};
    for (const QString &name : names) {
        Served served;
        served.body = zip(qPrintable(name + ".png"), "\x89PNG first " + name.toLatin1());
        served.etag = "\"v1\"";
        m_fixture.serve(name + ".zip", served);
        DownloadManager::Instance()->Download(m_fixture.url(name + ".zip"));
        // The archives are installed one after the other, and the statuses cleared after each, so
        // that the next wait does not see the end of the previous download.
        WAIT_VERIFY(host.ended());
        host.status.clear();
    }
    QCOMPARE(registry().Items().size(), 3);

    UpdateChecker checker;
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    Fixture f(&checker);
    QVERIFY(f.show());
    // Nothing is marked as outdated before the first check.
    QVERIFY(!f.button("updateAll")->isEnabled());
    // Two new on the site, the third as it was.
    for (const QString &name : {QStringLiteral("clay"), QStringLiteral("bark")}) {
        Served served;
        served.body = zip(qPrintable(name + ".png"), "\x89PNG second " + name.toLatin1());
        served.etag = "\"v2\"";
        m_fixture.serve(name + ".zip", served);
    }
    QSignalSpy refreshed(&f.window, &InstalledContentWindow::Refreshed);
    QSignalSpy counted(&f.window, &InstalledContentWindow::UpdatesCounted);
    f.button("checkForUpdates")->click();
    QVERIFY(finished.wait());
    // The signal carries the number of outdated items found: clay and bark.
    QCOMPARE(finished.first().at(0).toInt(), 2);
    QVERIFY(!refreshed.isEmpty() || refreshed.wait());
    QCOMPARE(counted.last().at(0).toInt(), 2);
    QVERIFY(f.button("updateAll")->isEnabled());
    // Hidden by the filter, and nothing selected: still updated.
    f.window.findChild<QLineEdit *>(QStringLiteral("textFilter"))->setText(QStringLiteral("moss"));
    QVERIFY(f.button("updateAll")->isEnabled());

    // Forgets the requests of the installation and the check, so what is listed below was fetched
    // by the update alone.
    m_fixture.server().clearRequests();
    host.status.clear();
    f.button("updateAll")->click();
    // Two messages of completion, and the manager idle again: the messages alone would not rule
    // out a further download still running.
    WAIT_VERIFY(host.texts().count(QStringLiteral("Download completed.")) == 2 &&
                !DownloadManager::Instance()->IsBusy());
    QVERIFY(f.refresh());
    QStringList fetched;
    for (const auto &request : m_fixture.server().requests())
        fetched << QString::fromLatin1(request.path);
    // The two downloads may reach the server in either order.
    fetched.sort();
    QCOMPARE(fetched, (QStringList{"/files/bark.zip", "/files/clay.zip"}));
    const ContentRegistry after = registry();
    QCOMPARE(after.Items().size(), 3);
    for (const InstalledItem &item : after.Items()) {
        // moss was not fetched again and keeps the ETag it was installed with.
        QCOMPARE(item.etag, item.Source().endsWith(QLatin1String("moss.zip")) ? QStringLiteral("\"v1\"")
                                                                              : QStringLiteral("\"v2\""));
        QVERIFY(!item.updateAvailable);
    }
    // The last count sent after the refresh is zero, which goes with the button being disabled.
    QCOMPARE(counted.last().at(0).toInt(), 0);
    QVERIFY(!f.button("updateAll")->isEnabled());
}

void tst_InstalledContentWindow::thousandItemsLoadOnlyVisibleThumbnails()
{
    QList<InstalledItem> items;
    // The number is padded to four digits, so that names sort as numbers do. Kinds take turns, and
    // every seventh item has an update waiting: 0, 7, 14 and so on.
    for (int i = 0; i < 1000; ++i)
        items << makeItem(QStringLiteral("Item %1").arg(i, 4, 10, QLatin1Char('0')), ContentKind(i % 3), 1000 + i,
                          i % 7 == 0, QColor::fromHsv(i * 37 % 360, 160, 200));
    save(items);

    Fixture f;
    QVERIFY(f.show());
    QCOMPARE(f.table()->model()->rowCount(), 1000);
    QTableView *table = f.table();
    InstalledContentModel *model = f.model();
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    // The thumbnail paths of the rows in the viewport at the time of the call, so it is called
    // again after scrolling.
    auto visibleRows = [&] {
        const int first = table->rowAt(0);
        int last = table->rowAt(table->viewport()->height() - 1);
        // rowAt() gives -1 when the rows end above the bottom edge; the last row is then the last
        // one visible.
        if (last < 0)
            last = table->model()->rowCount() - 1;
        QStringList paths;
        // A row of the table is not a row of the model, so each one is mapped through the proxy
        // before its item is read.
        for (int row = first; row <= last; ++row)
            paths << model->Item(proxy->mapToSource(proxy->index(row, 0)).row()).files.value(1);
        return paths;
    };
    auto allCached = [&](const QStringList &paths) {
        for (const QString &path : paths)
            if (!model->HasThumbnail(path))
                return false;
        return true;
    };
    const QStringList top = visibleRows();
    // Guards against a window too small to show anything, with which the checks below would pass
    // without proving much.
    QVERIFY(top.size() > 3);
    WAIT_VERIFY(allCached(top));
    // Were rows outside the view read as well, the count would go past the number of visible ones,
    // towards 1000.
    QVERIFY2(model->ThumbnailLoads() <= top.size(), qPrintable(QString::number(model->ThumbnailLoads())));
    // Scaled down from 96 pixels to fit a square of 48.
    const QPixmap thumbnail = table->model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>();
    QVERIFY(thumbnail.width() <= 48 && thumbnail.height() <= 48 && !thumbnail.isNull());

    // Scrolled to the end, the rows there load and nothing between.
    table->scrollToBottom();
    const QStringList bottom = visibleRows();
    WAIT_VERIFY(allCached(bottom));
    // With ten rows in view at either end, for example, at most 20 pictures may have been read.
    QVERIFY2(model->ThumbnailLoads() <= top.size() + bottom.size(),
             qPrintable(QString::number(model->ThumbnailLoads())));
}

// A thumbnail whose header declares more than the picture limits is never decoded: its row
// shows none, the others theirs.
void tst_InstalledContentWindow::thumbnailsOverTheLimits()
{
    const QList<InstalledItem> items{makeItem(QStringLiteral("Bomb Stamp"), ContentKind::Stamp),
                                     makeItem(QStringLiteral("Wide Stencil"), ContentKind::Stencil),
                                     makeItem(QStringLiteral("Fine Stamp"), ContentKind::Stamp)};
    // Replaces the real thumbnail with a header that declares 900 million pixels. Being refused by
    // the header, the picture needs no data behind it.
    QVERIFY(writeFile(items.at(0).files.value(1), CraftedPictures::pngHeader(30000, 30000)));
    // Decodable, and one pixel too wide.
    QVERIFY(writeFile(items.at(1).files.value(1), CraftedPictures::monoPng(8193, 16)));
    save(items);

    Fixture f;
    QVERIFY(f.show());
    InstalledContentModel *model = f.model();
    // A refused picture counts as a load too, so all three have been dealt with once this is
    // reached and the checks below are not made too early.
    WAIT_COMPARE(model->ThumbnailLoads(), 3);
    QVERIFY(model->HasThumbnail(items.at(2).files.value(1)));
    QVERIFY(!model->HasThumbnail(items.at(0).files.value(1)));
    QVERIFY(!model->HasThumbnail(items.at(1).files.value(1)));
    for (int row = 0; row < 3; ++row) {
        const QVariant thumbnail = f.table()->model()->index(row, 0).data(Qt::DecorationRole);
        // Goes by the name in the row and not by its number, because the order of the rows is that
        // of the dates.
        QCOMPARE(thumbnail.isValid(), f.text(row, InstalledContentModel::NameColumn) == QLatin1String("Fine Stamp"));
    }
    // Refused once, not read again on every repaint.
    f.table()->viewport()->update();
    // Gives the repaint, and a read it might start, time to happen before the count is compared
    // again.
    QVERIFY(runEventsFor(50));
    QCOMPARE(model->ThumbnailLoads(), 3);
}

void tst_InstalledContentWindow::thumbnailPixels_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("original");
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<qreal>("pixelRatio");

    // A thumbnail has a square of 48 points, which is 48 pixels at scale 1 and 96 at scale 2.
    // Pictures larger than that are scaled down to it with their proportions kept, and smaller
    // ones are not enlarged.
    QTest::newRow("scale 1, large") << 1.0 << QSize(96, 96) << QSize(48, 48) << 1.0;
    QTest::newRow("scale 2, twice the size") << 2.0 << QSize(96, 96) << QSize(96, 96) << 2.0;
    // The longer side decides: 400 x 200 is reduced to 96 x 48.
    QTest::newRow("scale 2, larger still") << 2.0 << QSize(400, 200) << QSize(96, 48) << 2.0;
    // 48 points at a scale of 1.5 are 72 pixels.
    QTest::newRow("scale 1.5") << 1.5 << QSize(400, 400) << QSize(72, 72) << 1.5;
    // Fewer pixels than the screen could show: all of them, at the size scale 1 shows.
    QTest::newRow("scale 2, between") << 2.0 << QSize(60, 60) << QSize(60, 60) << 1.25;
    // Smaller than 48 pixels, so it is shown at its own size with a ratio of 1, not at half of
    // that as a ratio of 2 would do.
    QTest::newRow("scale 2, small picture") << 2.0 << QSize(32, 16) << QSize(32, 16) << 1.0;
}

void tst_InstalledContentWindow::thumbnailPixels()
{
    QFETCH(qreal, ratio);
    QFETCH(QSize, original);
    QFETCH(QSize, pixels);
    QFETCH(qreal, pixelRatio);
    InstalledItem item = makeItem(QStringLiteral("Sized Stamp"), ContentKind::Stamp);
    QImage image(original, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // Overwrites the 96-pixel thumbnail that makeItem() saved with one of the row's size.
    QVERIFY(image.save(item.files.value(1)));

    // The model alone, without a window: the scale can then be chosen freely and does not come
    // from the screen.
    InstalledContentModel model;
    model.SetItems({item});
    model.SetDevicePixelRatio(ratio);
    // Created before the first request for the picture, since that request is what starts the
    // reading.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const QModelIndex cell = model.index(0, InstalledContentModel::ThumbnailColumn);
    // The first request returns nothing and has the file read in the background; dataChanged tells
    // when to ask again.
    QVERIFY(!cell.data(Qt::DecorationRole).isValid());
    QVERIFY(changed.wait());
    const QPixmap pixmap = cell.data(Qt::DecorationRole).value<QPixmap>();
    // The size of a pixmap is in pixels. Divided by its ratio it gives the points it covers: 96
    // pixels at a ratio of 2 cover 48.
    QCOMPARE(pixmap.size(), pixels);
    QCOMPARE(pixmap.devicePixelRatio(), pixelRatio);
    // Read again for a screen of another scale.
    model.SetDevicePixelRatio(ratio * 2);
    QVERIFY(!cell.data(Qt::DecorationRole).isValid());
}

// Run again with QT_SCALE_FACTOR=2 (its own test in CMake): the window's thumbnails carry the
// screen's ratio, and the picture of the window shows them sharp.
void tst_InstalledContentWindow::thumbnailsFollowTheScreen()
{
    const QList<InstalledItem> items{
        makeItem(QStringLiteral("Soft Clay"), ContentKind::Stamp, 48213, false, QColor(200, 120, 80)),
        makeItem(QStringLiteral("Fish Scales"), ContentKind::Stencil, 312770, true, QColor(60, 140, 170)),
        makeItem(QStringLiteral("Torso Base"), ContentKind::Mesh, 2457600, false, QColor(150, 150, 160)),
        makeItem(QStringLiteral("Head Sphere"), ContentKind::Mesh, 880640, true, QColor(170, 90, 160)),
    };
    save(items);
    UpdateChecker checker;
    Fixture f(&checker);
    QVERIFY(f.show());
    const qreal ratio = f.window.devicePixelRatioF();
    // Makes sure that the run meant for scale 2 really has it; otherwise the checks below would
    // pass at scale 1 and show nothing new.
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == QLatin1String("2"))
        QCOMPARE(ratio, 2.0);
    QCOMPARE(f.model()->DevicePixelRatio(), ratio);
    // The four rows fit in the window, so all the thumbnails are read without scrolling.
    WAIT_VERIFY(f.model()->ThumbnailLoads() == items.size());
    for (int row = 0; row < items.size(); ++row) {
        const QPixmap pixmap = f.table()->model()->index(row, 0).data(Qt::DecorationRole).value<QPixmap>();
        // The 96-pixel pictures, shown at 48 points.
        QCOMPARE(pixmap.devicePixelRatio(), ratio);
        // 48 pixels at scale 1 and 96 at scale 2, which is as many as the pictures have.
        QCOMPARE(pixmap.width(), qRound(48 * ratio));
    }
    f.select({"Fish Scales"});
    // The picture is written at a higher scale only, under a name of its own, so it does not
    // replace the one screenshot() writes.
    if (ratio > 1) {
        const QString folder = qEnvironmentVariable("HIVORA_BUILD_DIR", QDir::currentPath());
        QVERIFY(f.window.grab().save(folder + QStringLiteral("/installed-content-scale2.png")));
    }
}

void tst_InstalledContentWindow::screenshot()
{
    // A mix of kinds, sizes and update marks, so that the picture shows the columns in their
    // various states.
    const QList<InstalledItem> items{
        makeItem(QStringLiteral("Soft Clay"), ContentKind::Stamp, 48213, false, QColor(200, 120, 80)),
        makeItem(QStringLiteral("Fish Scales"), ContentKind::Stencil, 312770, true, QColor(60, 140, 170)),
        makeItem(QStringLiteral("Torso Base"), ContentKind::Mesh, 2457600, false, QColor(150, 150, 160)),
        makeItem(QStringLiteral("Tree Bark"), ContentKind::Stamp, 96011, false, QColor(110, 80, 50)),
        makeItem(QStringLiteral("Hex Grid"), ContentKind::Stencil, 20480, false, QColor(90, 170, 90)),
        makeItem(QStringLiteral("Head Sphere"), ContentKind::Mesh, 880640, true, QColor(170, 90, 160)),
    };
    save(items);
    UpdateChecker checker;
    Fixture f(&checker);
    QVERIFY(f.show());
    // A selected row with an update waiting, so the picture has the buttons for one item enabled.
    f.select({"Fish Scales"});
    QTableView *table = f.table();
    // Waited for before the window is grabbed, as the thumbnails are read in the background and
    // the cells would still be empty.
    WAIT_VERIFY(f.model()->ThumbnailLoads() == items.size());
    // The build folder where the environment names one, else the current folder.
    const QString folder = qEnvironmentVariable("HIVORA_BUILD_DIR", QDir::currentPath());
    QVERIFY(f.window.grab().save(folder + QStringLiteral("/installed-content.png")));
    QVERIFY(table->isVisible());
}

// Real windows are shown, so this needs the full application object.
QTEST_MAIN(tst_InstalledContentWindow)
#include "tst_installedcontentwindow.moc"
