#pragma once

#include <QtGlobal>

// Setting keys, file names and fixed texts of the networking subsystem, spelled once.
namespace Hivora::NetworkConstants
{

// Without a bound a reply buffers whatever the network delivers faster than it is read;
// 1 MiB keeps a transfer's memory small and its disk writes large.
const qint64 ReplyReadBufferSize = qint64(1024) * 1024;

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
// The cookie list's type name is part of the stored file.
const char CookieListTypeName[] = "QList<QNetworkCookie>";
const quint32 CookieStreamVersion = 23;
const int DayLimit = 90;

// The cookie policies in the host application's settings store.
const char CookiesGroup[] = "cookies";
const char AcceptCookiesKey[] = "acceptCookies";
const char KeepCookiesUntilKey[] = "keepCookiesUntil";

const char UnparsableCookieWarning[] = "CookieJar: Unable to parse saved cookie:";
const char SaveInvokeWarning[] = "AutoSaver: error invoking slot save() on parent";
const char SaverActiveWarning[] = "AutoSaver: still active when destroyed, changes not saved.";

// Deferred saver delays.
const int SettleDelay = 3000;
const int LongestWait = 15000;

// Marks a reply that has already been answered with the beta-site credentials.
const char BetaCredentialsSentProperty[] = "_hivora_beta_credentials_sent";

} // namespace Hivora::NetworkConstants
