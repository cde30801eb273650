#include "cookiefile.h"

#include "constants.h"

#include "core/filenames.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include <algorithm>

namespace Hivora
{

namespace
{

const QFile::Permissions FilePermissions = QFile::ReadOwner | QFile::WriteOwner;
const QFile::Permissions FolderPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

const QLatin1String VariantPrefix("@Variant(");
const QLatin1String InvalidValue("@Invalid()");

// One "key=value" line of INI text, the value still escaped.
struct IniEntry {
    QByteArray section; // empty for [General]
    QByteArray key;
    QByteArray value;
};

bool IsHexDigit(uint ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

uint HexValue(uint ch)
{
    if (ch >= 'a')
        return ch - 'a' + 10;
    if (ch >= 'A')
        return ch - 'A' + 10;
    return ch - '0';
}

bool IsLineBreak(char ch)
{
    return ch == '\n' || ch == '\r';
}

// Splits INI text into its entries as the settings store's reader does: ';' outside quotation
// marks starts a comment, a backslash carries the line on. Unlike that reader, a line break
// always ends a line: the store never writes one inside quotation marks, and one damaged
// quotation mark would otherwise swallow every line after it. Answers false when a line is
// neither a section, an entry nor a comment.
bool SplitIni(const QByteArray &text, QList<IniEntry> *entries)
{
    bool wellFormed = true;
    QByteArray section;
    const int size = text.size();
    int pos = text.startsWith("\xef\xbb\xbf") ? 3 : 0;
    while (pos < size) {
        const char first = text.at(pos);
        if (first == ' ' || first == '\t' || IsLineBreak(first)) {
            ++pos;
            continue;
        }
        if (first == ';') {
            while (pos < size && !IsLineBreak(text.at(pos)))
                ++pos;
            continue;
        }
        const int start = pos;
        int equals = -1;
        bool inQuotes = false;
        int i = pos;
        for (; i < size; ++i) {
            const char ch = text.at(i);
            if (IsLineBreak(ch) || (ch == ';' && !inQuotes))
                break;
            if (ch == '=' && !inQuotes && equals < 0) {
                equals = i;
            } else if (ch == '"') {
                inQuotes = !inQuotes;
            } else if (ch == '\\' && i + 1 < size) {
                ++i;
                // \r\n and \n\r are one line break.
                if (IsLineBreak(text.at(i)) && i + 1 < size && IsLineBreak(text.at(i + 1)) &&
                    text.at(i + 1) != text.at(i))
                    ++i;
            }
        }
        pos = i;
        if (text.at(start) == '[') {
            // Within the line: a search to the end of the text for each '[' line that lacks
            // its ']' would read a damaged file once for each of them.
            const char *const bracket = std::find(text.constData() + start, text.constData() + i, ']');
            const int close = int(bracket - text.constData());
            if (close >= i) {
                wellFormed = false;
                section = text.mid(start + 1, i - start - 1).trimmed();
            } else {
                section = text.mid(start + 1, close - start - 1).trimmed();
            }
            if (section.compare("general", Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        if (equals < 0) {
            wellFormed = false;
            continue;
        }
        entries->append({section, text.mid(start, equals - start).trimmed(), text.mid(equals + 1, i - equals - 1)});
    }
    return wellFormed;
}

// A value unescaped by the settings store's rules: one string, or a list where commas outside
// quotation marks separate it. Answers false for a quotation mark left open.
bool UnescapeIniValue(const QByteArray &raw, QStringList *parts, bool *isList)
{
    QString current;
    *isList = false;
    bool inQuotes = false;
    bool quoted = false;
    int chopLimit = 0;
    const int size = raw.size();
    int i = 0;
    const auto skipSpaces = [&] {
        while (i < size && (raw.at(i) == ' ' || raw.at(i) == '\t'))
            ++i;
        chopLimit = current.size();
    };
    const auto chopTrailingSpaces = [&] {
        if (quoted)
            return;
        int end = current.size();
        while (end > chopLimit && (current.at(end - 1) == QLatin1Char(' ') || current.at(end - 1) == QLatin1Char('\t')))
            --end;
        current.truncate(end);
    };
    skipSpaces();
    while (i < size) {
        const char ch = raw.at(i);
        if (ch == '\\') {
            if (++i >= size)
                break;
            const char code = raw.at(i++);
            switch (code) {
            case 'a':
                current += QLatin1Char('\a');
                break;
            case 'b':
                current += QLatin1Char('\b');
                break;
            case 'f':
                current += QLatin1Char('\f');
                break;
            case 'n':
                current += QLatin1Char('\n');
                break;
            case 'r':
                current += QLatin1Char('\r');
                break;
            case 't':
                current += QLatin1Char('\t');
                break;
            case 'v':
                current += QLatin1Char('\v');
                break;
            case '"':
            case '?':
            case '\'':
            case '\\':
                current += QLatin1Char(code);
                break;
            case 'x': {
                uint value = 0;
                bool any = false;
                while (i < size && IsHexDigit(uchar(raw.at(i)))) {
                    value = (value << 4) + HexValue(uchar(raw.at(i++)));
                    any = true;
                }
                if (any)
                    current += QChar(ushort(value & 0xffff));
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                uint value = uint(code - '0');
                while (i < size && raw.at(i) >= '0' && raw.at(i) <= '7')
                    value = (value << 3) + uint(raw.at(i++) - '0');
                current += QChar(ushort(value & 0xffff));
                break;
            }
            case '\n':
            case '\r':
                if (i < size && IsLineBreak(raw.at(i)) && raw.at(i) != code)
                    ++i;
                break;
            default: // the store drops an unknown escape
                break;
            }
            chopLimit = current.size();
        } else if (ch == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipSpaces();
        } else if (ch == ',' && !inQuotes) {
            chopTrailingSpaces();
            *isList = true;
            parts->append(current);
            current.clear();
            quoted = false;
            ++i;
            skipSpaces();
            continue;
        } else {
            int end = i + 1;
            while (end < size && raw.at(end) != '\\' && raw.at(end) != '"' && raw.at(end) != ',')
                ++end;
            current += QLatin1String(raw.constData() + i, end - i);
            i = end;
        }
        chopTrailingSpaces();
    }
    parts->append(current);
    return !inQuotes;
}

// Appends a string escaped as the settings store writes it (without a text codec): quoted when
// it holds a separator or starts or ends with a space.
void AppendEscaped(QByteArray &out, const QString &text)
{
    const int start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    for (const QChar c : text) {
        const uint ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        // Keeps a digit after a numeric escape from being read as part of it.
        if (escapeNextIfDigit && IsHexDigit(ch)) {
            out += "\\x";
            out += QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfDigit = false;
        switch (ch) {
        case '\0':
            out += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(ch);
            break;
        default:
            if (ch <= 0x1f || ch >= 0x7f) {
                out += "\\x";
                out += QByteArray::number(ch, 16);
                escapeNextIfDigit = true;
            } else {
                out += char(ch);
            }
        }
    }
    if (needsQuotes || (start < out.size() && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

// A string list as the settings store writes one: the empty list as "@Invalid()", a leading
// '@' doubled.
void AppendStringList(QByteArray &out, const QStringList &list)
{
    if (list.isEmpty()) {
        out += InvalidValue.latin1();
        return;
    }
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ", ";
        const QString &item = list.at(i);
        AppendEscaped(out, item.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + item : item);
    }
}

// A host list read back. Anything the store would turn into another type is never decoded.
QStringList ReadHostList(const QStringList &parts, bool isList)
{
    QStringList hosts;
    if (!isList && parts.first() == InvalidValue)
        return hosts;
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("@@")))
            hosts << part.mid(1);
        else if (!part.isEmpty() && !part.startsWith(QLatin1Char('@')))
            hosts << part;
    }
    return hosts;
}

// The cookie list out of the store's variant text, without the store's variant decoding:
// only the jar's own type is read. Answers whether it was read whole.
bool ReadCookieVariant(const QString &text, QList<QByteArray> *cookies)
{
    if (!text.startsWith(VariantPrefix) || !text.endsWith(QLatin1Char(')')))
        return false;
    const int length = text.size() - VariantPrefix.size() - 1;
    QByteArray bytes;
    bytes.reserve(length);
    for (const QChar c : QStringView(text).mid(VariantPrefix.size(), length)) {
        if (c.unicode() > 0xff)
            return false;
        bytes += char(c.unicode());
    }
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 type = 0;
    quint32 nameLength = 0;
    stream >> type >> nameLength;
    const QByteArray expectedName(NetworkConstants::CookieListTypeName, sizeof(NetworkConstants::CookieListTypeName));
    if (stream.status() != QDataStream::Ok || type != NetworkConstants::CookieListVariantType ||
        nameLength != quint32(expectedName.size()))
        return false;
    QByteArray name(expectedName.size(), '\0');
    if (stream.readRawData(name.data(), name.size()) != name.size() || name != expectedName)
        return false;
    return CookieFile::ReadCookieList(stream, cookies) && stream.atEnd();
}

CookieFile::Status ReadFile(const QString &path, CookieFileContents *contents, QByteArray *text = nullptr)
{
    *contents = CookieFileContents();
    QFile file(path);
    if (!QFileInfo::exists(path))
        return CookieFile::Status::Missing;
    if (file.size() > NetworkConstants::MaxCookieFileSize || !file.open(QIODevice::ReadOnly))
        return CookieFile::Status::Damaged;
    // As much as the file holds (writers replace it whole): a read of the whole limit would
    // allocate all of it for every file.
    const QByteArray bytes = file.read(file.size() + 1);
    if (bytes.size() > NetworkConstants::MaxCookieFileSize || file.error() != QFileDevice::NoError)
        return CookieFile::Status::Damaged;
    if (text)
        *text = bytes;
    return CookieFile::Parse(bytes, contents);
}

bool WriteFile(const QString &path, const QByteArray &text, QString *error)
{
    QSaveFile file(path);
    // Private before the first byte: the text holds session secrets.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(FilePermissions) || file.write(text) != text.size() ||
        !file.commit()) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

bool SetAside(const QString &path, const QString &damagedPath)
{
    QFile::remove(damagedPath);
    if (!QFile::rename(path, damagedPath))
        return false;
    QFile::setPermissions(damagedPath, FilePermissions);
    return true;
}

QString LockErrorText(QLockFile::LockError error)
{
    switch (error) {
    case QLockFile::NoError:
        break;
    case QLockFile::LockFailedError:
        return QStringLiteral("held by another process");
    case QLockFile::PermissionError:
        return QStringLiteral("permission denied");
    case QLockFile::UnknownError:
        return QStringLiteral("cannot be created");
    }
    return QString();
}

} // namespace

CookieFile::CookieFile(const QString &folder, int lockTimeout) : m_folder(folder), m_lockTimeout(lockTimeout) {}

QString CookieFile::Path() const
{
    return m_folder + QLatin1Char('/') + QLatin1String(NetworkConstants::CookiesFileName);
}

QString CookieFile::BackupPath() const
{
    return m_folder + QLatin1Char('/') + QLatin1String(NetworkConstants::CookiesBackupFileName);
}

QString CookieFile::DamagedPath() const
{
    return m_folder + QLatin1Char('/') + QLatin1String(NetworkConstants::CookiesDamagedFileName);
}

CookieFile::LoadResult CookieFile::Load() const
{
    LoadResult result;
    result.status = ReadFile(Path(), &result.contents);
    if (result.status != Status::Damaged)
        return result;

    // Another host may be replacing the file at this moment: decide under its lock.
    QLockFile lock(Path() + QLatin1String(NetworkConstants::LockFileSuffix));
    const bool locked = lock.tryLock(m_lockTimeout);
    if (locked) {
        CookieFileContents again;
        const Status status = ReadFile(Path(), &again);
        if (status != Status::Damaged) {
            result.status = status;
            result.contents = again;
            return result;
        }
    }
    CookieFileContents backup;
    QByteArray backupText;
    const bool goodCopy = ReadFile(BackupPath(), &backup, &backupText) == Status::Whole;
    // Without the lock the file stays where it is; the next save sets it aside.
    if (locked)
        result.setAside = SetAside(Path(), DamagedPath());
    result.needsSave = true;
    if (goodCopy) {
        result.contents = backup;
        result.fromBackup = true;
        QString error;
        if (result.setAside && WriteFile(Path(), backupText, &error))
            result.needsSave = false;
    }
    return result;
}

CookieFile::SaveResult
CookieFile::Save(const std::function<CookieFileContents(const CookieFileContents *)> &merge) const
{
    SaveResult result;
    if (!QDir().mkpath(m_folder)) {
        result.error = m_folder + QStringLiteral(": the folder cannot be created");
        return result;
    }
    QFile::setPermissions(m_folder, FolderPermissions);
    // The settings store's own lock for the file: a host of an older version, which saves
    // through the store, waits for this one and the other way round.
    const QString lockPath = Path() + QLatin1String(NetworkConstants::LockFileSuffix);
    QLockFile lock(lockPath);
    if (!lock.tryLock(m_lockTimeout)) {
        result.error = lockPath + QStringLiteral(": ") + LockErrorText(lock.error());
        return result;
    }
    // Under the lock no other process is saving: what a killed one left goes.
    RemoveSaveLeftovers(Path());
    RemoveSaveLeftovers(BackupPath());
    CookieFileContents disk;
    const Status status = ReadFile(Path(), &disk);
    if (status == Status::Damaged)
        SetAside(Path(), DamagedPath());
    const QByteArray text = Serialize(merge(status == Status::Whole ? &disk : nullptr));
    if (!WriteFile(Path(), text, &result.error)) {
        result.writeFailed = true;
        return result;
    }
    result.written = true;
    WriteFile(BackupPath(), text, &result.error);
    return result;
}

void CookieFile::RemoveDamagedCopy() const
{
    QFile::remove(DamagedPath());
}

CookieFile::Status CookieFile::Parse(const QByteArray &text, CookieFileContents *contents)
{
    *contents = CookieFileContents();
    QList<IniEntry> entries;
    bool whole = SplitIni(text, &entries);
    bool cookiesRead = false;
    const QByteArray exceptionsGroup(NetworkConstants::ExceptionsGroup);
    for (const IniEntry &entry : qAsConst(entries)) {
        QStringList parts;
        bool isList = false;
        const bool closed = UnescapeIniValue(entry.value, &parts, &isList);
        if (entry.section.isEmpty() && entry.key == NetworkConstants::CookiesKey) {
            contents->cookies.clear();
            cookiesRead = closed && !isList && ReadCookieVariant(parts.first(), &contents->cookies);
            continue;
        }
        if (entry.section != exceptionsGroup)
            continue;
        QStringList *hosts = nullptr;
        if (entry.key == NetworkConstants::BlockKey)
            hosts = &contents->blockedHosts;
        else if (entry.key == NetworkConstants::AllowKey)
            hosts = &contents->allowedHosts;
        else if (entry.key == NetworkConstants::AllowForSessionKey)
            hosts = &contents->sessionAllowedHosts;
        if (!hosts)
            continue;
        *hosts = ReadHostList(parts, isList);
        contents->hasExceptions = true;
        whole = whole && closed;
    }
    return whole && cookiesRead ? Status::Whole : Status::Damaged;
}

QByteArray CookieFile::Serialize(const CookieFileContents &contents)
{
    QByteArray variant;
    {
        QDataStream stream(&variant, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_0);
        // What the store writes for a variant of the registered list type.
        stream << NetworkConstants::CookieListVariantType;
        stream.writeBytes(NetworkConstants::CookieListTypeName, uint(sizeof(NetworkConstants::CookieListTypeName)));
        WriteCookieList(stream, contents.cookies);
    }
    QByteArray text;
    // The exception lists first: a file cut short then loses the end of the cookie list,
    // which reading notices, rather than an exception list.
    text += '[';
    text += NetworkConstants::ExceptionsGroup;
    text += "]\n";
    const std::pair<const char *, const QStringList *> lists[] = {
        {NetworkConstants::AllowKey, &contents.allowedHosts},
        {NetworkConstants::AllowForSessionKey, &contents.sessionAllowedHosts},
        {NetworkConstants::BlockKey, &contents.blockedHosts}};
    for (const auto &list : lists) {
        text += list.first;
        text += '=';
        AppendStringList(text, *list.second);
        text += '\n';
    }
    text += "\n[General]\n";
    text += NetworkConstants::CookiesKey;
    text += '=';
    AppendEscaped(text, VariantPrefix + QString::fromLatin1(variant.constData(), variant.size()) + QLatin1Char(')'));
    text += '\n';
    return text;
}

void CookieFile::WriteCookieList(QDataStream &stream, const QList<QByteArray> &cookies)
{
    stream << NetworkConstants::CookieStreamVersion;
    stream << quint32(cookies.size());
    for (const QByteArray &cookie : cookies)
        stream << cookie;
}

bool CookieFile::ReadCookieList(QDataStream &stream, QList<QByteArray> *cookies)
{
    quint32 version = 0;
    stream >> version;
    if (stream.status() != QDataStream::Ok || version != NetworkConstants::CookieStreamVersion)
        return false;
    quint32 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return false;
    // The count comes from the file: nothing is reserved from it, and every entry read has
    // consumed bytes of the (bounded) stream, so a huge count costs nothing.
    for (quint32 i = 0; i < count; ++i) {
        if (stream.atEnd())
            return false;
        QByteArray value;
        stream >> value;
        if (stream.status() != QDataStream::Ok)
            return false;
        cookies->append(value);
    }
    return true;
}

} // namespace Hivora
