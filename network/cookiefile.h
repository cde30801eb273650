#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QDataStream;

namespace Hivora
{

// What cookies.ini holds.
struct CookieFileContents {
    // The persistent cookies' raw forms, least recently used first.
    QList<QByteArray> cookies;
    QStringList blockedHosts;
    QStringList allowedHosts;
    QStringList sessionAllowedHosts;
    // A damaged file may have lost its exception lists: whether they were there.
    bool hasExceptions = false;
};

// cookies.ini in the Cookies folder, in the host settings store's INI form: the cookie list as
// the store wrote a variant of the list type with the stream form below (earlier versions
// registered it with the store, and still read what is written here), the exception lists as
// it writes string lists. Read and written here, not through the store, which would turn every
// "@Variant(...)" of a section into whatever type it names before anyone could look at it.
// A file that cannot be read whole is set aside, and each save keeps a last good copy.
class CookieFile
{
public:
    enum class Status { Missing, Whole, Damaged };

    struct LoadResult {
        Status status = Status::Missing; // of the file itself
        CookieFileContents contents;
        bool fromBackup = false; // the contents are the last good copy's
        bool setAside = false;   // the file is now cookies.ini.damaged
        bool needsSave = false;  // the file does not hold the contents: write them back
    };

    struct SaveResult {
        bool written = false; // cookies.ini holds what the merge returned
        // Under the lock, writing or replacing cookies.ini failed: what Windows refuses for a
        // moment while a virus scanner or an indexer holds the file.
        bool writeFailed = false;
        QString error; // empty when the file and its copy were both written
    };

    // lockTimeout: how long to wait for another host's hold on the file, in milliseconds.
    explicit CookieFile(const QString &folder, int lockTimeout);

    QString Path() const;
    QString BackupPath() const;
    QString DamagedPath() const;

    // Reads the file. One that cannot be read whole is set aside and the last good copy is
    // put in its place and read instead; without a good copy, what could be read is returned.
    LoadResult Load() const;

    // Under the lock the settings store takes for the file: reads it, hands what it holds to
    // merge (null when it is missing or damaged) and writes what merge returns, then the same
    // as the last good copy. File and folder are the user's alone.
    SaveResult Save(const std::function<CookieFileContents(const CookieFileContents *disk)> &merge) const;

    // Deletes the damaged copy (it may hold session secrets).
    void RemoveDamagedCopy() const;

    // The file's text and back. Parse fills contents as far as the text can be read.
    static Status Parse(const QByteArray &text, CookieFileContents *contents);
    static QByteArray Serialize(const CookieFileContents &contents);

    // The stream form of the stored list: version, count, and each cookie's raw form.
    // ReadCookieList answers whether the list was read whole; what it read is kept either way.
    static void WriteCookieList(QDataStream &stream, const QList<QByteArray> &cookies);
    static bool ReadCookieList(QDataStream &stream, QList<QByteArray> *cookies);

private:
    QString m_folder;
    int m_lockTimeout;
};

} // namespace Hivora
