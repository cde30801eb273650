// The framework's zip extraction, with an oracle: the input is written as item.zip and
// extracted into a scratch target, and then
//   - nothing appeared outside the target (each folder on the way down holds only its one
//     expected entry),
//   - there is no symbolic link anywhere in the result,
//   - a success kept to the limits: at most 1 GiB written, at most 10,000 files and as many
//     folders,
//     and the target holds the item's folder alone,
//   - a failure left the target empty or absent.
// Bytes written are counted by interposing write(2), which Qt's file engine calls through the
// PLT; the interposer checks itself at start-up, and stops a write that would pass the limit
// (with ENOSPC) so that a bomb cannot fill the disk before it is reported.
#include "fuzzing.h"

#include "archive_p.h"

#include <QDirIterator>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <unistd.h>

namespace
{

// The framework's limits, stated here again so that the oracle does not take them from the
// code it checks.
constexpr qint64 MaxWritten = qint64{1} << 30;
constexpr int MaxEntries = 10000;

std::atomic<bool> s_counting{false};
std::atomic<qint64> s_written{0};
std::atomic<bool> s_overLimit{false};

QString s_work;

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Each folder of the chain holds exactly its next step (the last may hold nothing at all).
void requireOnly(const QString &folder, const QStringList &expected, const char *when)
{
    const QStringList found = entriesOf(folder);
    if (found != expected)
        HivoraFuzz::Fail("%s: %s holds [%s], expected [%s]", when, qPrintable(folder),
                         qPrintable(found.join(QStringLiteral(", "))), qPrintable(expected.join(QStringLiteral(", "))));
}

void selfTest()
{
    const QString path = HivoraFuzz::Scratch() + QStringLiteral("/interposer-probe");
    const QByteArray probe(12345, 'x');
    s_written = 0;
    s_counting = true;
    HivoraFuzz::WriteFile(path, probe);
    s_counting = false;
    QFile::remove(path);
    if (s_written != probe.size())
        HivoraFuzz::Fail("the write() interposer counted %lld of %d bytes: it is not in the path of QFile (built "
                         "with hidden visibility, or Qt writes another way)",
                         static_cast<long long>(s_written.load()), int(probe.size()));
}

} // namespace

// Default visibility: the tree builds with hidden visibility, which would keep this out of
// the dynamic symbol table and leave Qt calling libc's write directly.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t count)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (s_counting && fd > 2) {
        if (s_written + qint64(count) > MaxWritten) {
            s_overLimit = true;
            errno = ENOSPC;
            return -1;
        }
        const ssize_t written = real(fd, buffer, count);
        if (written > 0)
            s_written += written;
        return written;
    }
    return real(fd, buffer, count);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Core);
    s_work = HivoraFuzz::Scratch() + QStringLiteral("/work");
    selfTest();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // work/in/item.zip beside work/out/parent/target: an entry that climbs out of the target
    // lands in parent, out or work.
    QDir(s_work).removeRecursively();
    const QString archive = s_work + QStringLiteral("/in/item.zip");
    const QString parent = s_work + QStringLiteral("/out/parent");
    const QString target = parent + QStringLiteral("/target");
    HivoraFuzz::WriteFile(archive, HivoraFuzz::Bytes(data, size));
    QDir().mkpath(parent);

    s_written = 0;
    s_overLimit = false;
    s_counting = true;
    QString error;
    const bool ok = kelvara::Archive::Extract(archive, target, &error);
    s_counting = false;

    const char *when = ok ? "after a success" : "after a failure";
    if (s_overLimit)
        HivoraFuzz::Fail("extraction wrote more than %lld bytes (%s: %s)", static_cast<long long>(MaxWritten),
                         ok ? "it then succeeded" : "it then failed", qPrintable(error));
    requireOnly(s_work, {QStringLiteral("in"), QStringLiteral("out")}, when);
    requireOnly(s_work + QStringLiteral("/in"), {QStringLiteral("item.zip")}, when);
    requireOnly(s_work + QStringLiteral("/out"), {QStringLiteral("parent")}, when);
    const QStringList besideTarget = entriesOf(parent);
    if (!besideTarget.isEmpty())
        requireOnly(parent, {QStringLiteral("target")}, when);

    int entries = 0;
    int folders = 0;
    QDirIterator it(target, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++entries;
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            ++folders;
        if (QFileInfo(path).isSymLink())
            HivoraFuzz::Fail("%s: %s is a symbolic link", when, qPrintable(path));
    }
    if (QFileInfo(target).isSymLink())
        HivoraFuzz::Fail("%s: the target is a symbolic link", when);

    if (ok) {
        requireOnly(target, {QStringLiteral("item")}, when);
        // The item's own folder is not the archive's.
        if (entries - folders > MaxEntries || folders - 1 > MaxEntries)
            HivoraFuzz::Fail("a success left %d files and %d folders, more than %d of either", entries - folders,
                             folders - 1, MaxEntries);
    } else if (entries != 0) {
        HivoraFuzz::Fail("a failure (%s) left %d entries in the target", qPrintable(error), entries);
    }
    return 0;
}
