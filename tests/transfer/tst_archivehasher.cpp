// The download's SHA-256, computed off the main thread: the same digest as a plain one over
// the same bytes, whatever the pieces, and nothing of an earlier digest after a reset.
#include "transfer/archivehasher.h"

#include <QCryptographicHash>
#include <QtTest>

using Hivora::ArchiveHasher;

class tst_ArchiveHasher : public QObject
{
    Q_OBJECT

private slots:
    void digest_data();
    void digest();
    void resetForgetsTheLastDigest();
};

void tst_ArchiveHasher::digest_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    QTest::newRow("nothing") << 0 << 1;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("odd pieces") << 100000 << 777;
    // More than the queue holds: Add() has to wait for the worker.
    QTest::newRow("20 MiB in 256 KiB pieces") << 20 * 1024 * 1024 << 256 * 1024;
}

void tst_ArchiveHasher::digest()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131) ^ (i >> 7));
    ArchiveHasher hasher;
    for (int offset = 0; offset < size; offset += piece)
        hasher.Add(data.constData() + offset, qMin(piece, size - offset));
    QCOMPARE(hasher.Result(), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    // Asked again: the same answer.
    QCOMPARE(hasher.Result(), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

void tst_ArchiveHasher::resetForgetsTheLastDigest()
{
    ArchiveHasher hasher;
    const QByteArray first(3 * 1024 * 1024, 'a');
    hasher.Add(first.constData(), first.size()); // a transfer that ends without its result
    hasher.Reset();
    const QByteArray second("second");
    hasher.Add(second.constData(), second.size());
    QCOMPARE(hasher.Result(), QCryptographicHash::hash(second, QCryptographicHash::Sha256).toHex());
    hasher.Reset();
    QCOMPARE(hasher.Result(), QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex());
}

QTEST_MAIN(tst_ArchiveHasher)
#include "tst_archivehasher.moc"
