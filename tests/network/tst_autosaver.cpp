#include "common/waitfor.h"
#include "network/autosaver.h"

#include "common/testhost.h"
#include "networktest.h"

#include <QtTest>

using Hivora::AutoSaver;

namespace
{
class Owner : public QObject
{
    Q_OBJECT
public:
    explicit Owner(bool flushOnDestruction = false) : saver(new AutoSaver(this)), m_flush(flushOnDestruction)
    {
        saver->SetClock([this] { return now; });
    }
    ~Owner() override
    {
        if (m_flush)
            saver->flushPendingSave();
    }
    AutoSaver *saver;
    qint64 now = 0;
    int saves = 0;
    int *savesAfterDestruction = nullptr;

private slots:
    // Private, as the cookie jar's: the saver finds it by name all the same.
    void save()
    {
        ++saves;
        if (savesAfterDestruction)
            ++*savesAfterDestruction;
    }

private:
    bool m_flush;
};

class OwnerWithoutSave : public QObject
{
    Q_OBJECT
};

// Delivers the saver's pending timer event as the event loop would.
void fireTimer(AutoSaver *saver)
{
    QTimerEvent event(saver->TimerId());
    QCoreApplication::sendEvent(saver, &event);
}
} // namespace

class tst_AutoSaver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initTestHost(); }

    void savesOnceAfterTheSettleDelay()
    {
        Owner owner;
        owner.saver->SetClock(nullptr);
        owner.saver->SetDelays(20, 15000);
        owner.saver->changeOccurred();
        QCOMPARE(owner.saves, 0); // never at once
        QVERIFY(owner.saver->IsPending());
        WAIT_COMPARE(owner.saves, 1);
        QVERIFY(!owner.saver->IsPending());
        // Nothing more is pending: a flush does not save again.
        owner.saver->flushPendingSave();
        QCOMPARE(owner.saves, 1);
    }

    void changesKeepRestartingTheSettleDelay()
    {
        Owner owner;
        for (int i = 0; i < 5; ++i) {
            owner.now += 1000;
            owner.saver->changeOccurred();
        }
        QCOMPARE(owner.saves, 0);
        fireTimer(owner.saver);
        QCOMPARE(owner.saves, 1);
        QVERIFY(!owner.saver->IsPending());
    }

    void longestWaitCutsAStreamOfChanges()
    {
        // A change every second for 20 seconds, with the default delays.
        Owner owner;
        QList<qint64> savedAt;
        for (owner.now = 0; owner.now <= 20000; owner.now += 1000) {
            const int before = owner.saves;
            owner.saver->changeOccurred();
            if (owner.saves != before)
                savedAt << owner.now;
        }
        // The first change after the 15-second mark saves at once, with everything before it.
        QCOMPARE(savedAt, QList<qint64>{16000});
        // The later changes started a new window, saved when the settle delay runs out.
        QVERIFY(owner.saver->IsPending());
        fireTimer(owner.saver);
        QCOMPARE(owner.saves, 2);
        // The new window started at 17000: another 15 seconds of changes before a cut.
        owner.saves = 0;
        for (owner.now = 21000; owner.now <= 36000; owner.now += 1000)
            owner.saver->changeOccurred();
        QCOMPARE(owner.saves, 0);
        owner.now = 36001;
        owner.saver->changeOccurred();
        QCOMPARE(owner.saves, 1);
    }

    void flushWithNothingPending()
    {
        Owner owner;
        owner.saver->flushPendingSave();
        QCOMPARE(owner.saves, 0);
        owner.saver->changeOccurred();
        owner.saver->flushPendingSave();
        QCOMPARE(owner.saves, 1);
        owner.saver->flushPendingSave();
        QCOMPARE(owner.saves, 1);
    }

    void otherTimerEventsAreNotASave()
    {
        Owner owner;
        owner.saver->changeOccurred();
        QTimerEvent other(owner.saver->TimerId() + 1000);
        QCoreApplication::sendEvent(owner.saver, &other);
        QCOMPARE(owner.saves, 0);
        QVERIFY(owner.saver->IsPending());
        owner.saver->flushPendingSave();
    }

    void ownerWithoutSaveSlot()
    {
        OwnerWithoutSave owner;
        auto *saver = new AutoSaver(&owner);
        saver->SetDelays(20, 15000);
        saver->changeOccurred();
        QTest::ignoreMessage(QtWarningMsg, "AutoSaver: error invoking slot save() on parent");
        WAIT_VERIFY(!saver->IsPending());
        // Back to idle: no timer left for a retry, so no further attempt and no warning at
        // destruction; a flush finds nothing pending.
        WarningCatcher catcher;
        saver->flushPendingSave();
        delete saver;
        QCOMPARE(catcher.warnings, QStringList());
    }

    void saverWithoutOwner()
    {
        AutoSaver saver(nullptr);
        saver.changeOccurred();
        QTest::ignoreMessage(QtWarningMsg, "AutoSaver: error invoking slot save() on parent");
        saver.flushPendingSave();
        QVERIFY(!saver.IsPending());
    }

    void ownerFlushingInItsDestructor()
    {
        int saves = 0;
        WarningCatcher catcher;
        {
            Owner owner(true);
            owner.savesAfterDestruction = &saves;
            owner.saver->changeOccurred();
        }
        QCOMPARE(saves, 1);
        QCOMPARE(catcher.warnings, QStringList());
    }

    void destroyedWhilePending()
    {
        int saves = 0;
        {
            Owner owner(false);
            owner.savesAfterDestruction = &saves;
            owner.saver->changeOccurred();
            QTest::ignoreMessage(QtWarningMsg, "AutoSaver: still active when destroyed, changes not saved.");
        }
        QCOMPARE(saves, 0);
    }
};

QTEST_MAIN(tst_AutoSaver)
#include "tst_autosaver.moc"
