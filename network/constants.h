#pragma once

#include <QtGlobal>

// Setting keys, file names and fixed texts of the networking subsystem, spelled once.
namespace Hivora::NetworkConstants
{

// Without a bound a reply buffers whatever the network delivers faster than it is read;
// 1 MiB keeps a transfer's memory small and its disk writes large.
const qint64 ReplyReadBufferSize = qint64(1024) * 1024;

// The most a web engine's reply of the network thread posts to the GUI thread at a time.
const qint64 ThreadedChunkSize = qint64(256) * 1024;
// Qt's own words for an aborted reply, in Qt's translation context.
const char CanceledTextContext[] = "QNetworkReplyHttpImpl";
const char CanceledText[] = "Operation canceled";

// How long a reply may wait for the end of its headers (from the request, or from the end
// of its body) before it is aborted; NetworkAccessManager::SetHeaderTimeout changes it.
const int HeaderTimeout = 30000;
// A transfer that moves fewer bytes than this in one stall window has stalled: a byte now
// and then is no progress (RateWatchdog). The window is the transfer's own; this one serves
// where none is set.
const qint64 StallMinimumBytes = 1024;
const int StallWindow = 60000;
// The blocking request's window: its whole wait is bounded by its time limit (30 s) already.
const int SyncStallWindow = 15000;

// Marks a reply aborted because its headers did not complete in time.
const char HeaderTimeoutProperty[] = "_hivora_header_timeout";

// Proxy defaults when the preferences leave host or port unset.
const char DefaultProxyHost[] = "127.0.0.1";
const quint16 DefaultProxyPort = 1080;

// The cookie file in the Cookies folder, and its keys.
const char CookiesFileName[] = "cookies.ini";
const char CookiesKey[] = "cookies";
const char ExceptionsGroup[] = "Exceptions";
const char BlockKey[] = "block";
const char AllowKey[] = "allow";
const char AllowForSessionKey[] = "allowForSession";
// Set aside when it cannot be read whole, and the last good copy, kept at each save.
const char CookiesDamagedFileName[] = "cookies.ini.damaged";
const char CookiesBackupFileName[] = "cookies.ini.bak";
// The settings store locks an INI file it writes with a lock file of this suffix.
const char LockFileSuffix[] = ".lock";
const int CookieFileLockTimeout = 5000;
// Far above what the limits below let the jar write: a larger file is damage.
const qint64 MaxCookieFileSize = qint64(64) * 1024 * 1024;
// The cookie list's type name is part of the stored file; the variant form of the settings
// store (QDataStream::Qt_4_0) numbers every user type 127.
const char CookieListTypeName[] = "QList<QNetworkCookie>";
const quint32 CookieListVariantType = 127;
const quint32 CookieStreamVersion = 23;
const int DayLimit = 90;

// The limits browsers keep: least recently used cookies go first; an oversize one is refused.
const int MaxCookiesPerDomain = 180;
const int MaxCookies = 3000;
const int MaxCookieNameValueSize = 4096;
// Up to this many cookies deleted in one batch leave Qt's list one scan each, more in one pass.
const int StaleSlotsScanned = 16;

// The cookie policies in the host application's settings store.
const char CookiesGroup[] = "cookies";
const char AcceptCookiesKey[] = "acceptCookies";
const char KeepCookiesUntilKey[] = "keepCookiesUntil";

const char UnparsableCookieWarning[] = "CookieJar: Unable to parse saved cookie:";
const char DamagedCookieFileWarning[] = "CookieJar: The cookie file could not be read whole; set aside as";
const char LoadedBackupNote[] = "(the last good copy was loaded)";
const char NoBackupNote[] = "(no good copy: what could be read was loaded)";
const char SaveFailedWarning[] = "CookieJar: Unable to save cookies:";
const char SaveInvokeWarning[] = "AutoSaver: error invoking slot save() on parent";
const char SaverActiveWarning[] = "AutoSaver: still active when destroyed, changes not saved.";

// Deferred saver delays.
const int SettleDelay = 3000;
const int LongestWait = 15000;
// A save that could not write the cookie file is tried again after this many milliseconds,
// at most this many times in a row.
const int SaveRetryInterval = 1000;
const int SaveRetryAttempts = 3;

// Marks a reply that has already been answered with the beta-site credentials.
const char BetaCredentialsSentProperty[] = "_hivora_beta_credentials_sent";
// Marks a reply that has been offered the credentials typed for its realm earlier.
const char TypedCredentialsTriedProperty[] = "_hivora_typed_credentials_tried";

} // namespace Hivora::NetworkConstants
