#pragma once

#include <QtGlobal>

// Setting keys, folder names and fixed texts that every layer of the plug-in shares, spelled once.
namespace Hivora::Constants
{

// The plug-in's own settings live in this group of the host application's settings store.
const char SettingsGroup[] = "Hivora";
const char CommunityHostKey[] = "CommunityHost";
const char CommunitySchemeKey[] = "CommunityScheme";
const char CommunityPortKey[] = "CommunityPort";
const char DefaultCommunityHost[] = "community.kelvara.com";
// Uploads carry an Authorization header and the site's session cookies travel with every
// request, so the site is reached over https unless the setting says otherwise.
const char DefaultCommunityScheme[] = "https";

// Beta-site credentials come from the environment only; they are never written anywhere.
const char BetaSiteUserNameVariable[] = "HIVORA_BETA_SITE_USERNAME";
const char BetaSitePasswordVariable[] = "HIVORA_BETA_SITE_PASSWORD";

const char EnableVariable[] = "KELVARA_ENABLE_WEB_COMMUNITY";

const char PluginName[] = "Hivora";
const char PluginTitle[] = "Kelvara Community";
const char PluginVersion[] = "1.0";
const char Author[] = "Vantrel";
const char WebAddress[] = "https://www.kelvara.com";

const char UserAgent[] = "Hivora 2011";

// The folders of the community folder; the kind folders inside Downloaded are the content
// kinds' (ContentKindFolder).
const char CookiesFolder[] = "Cookies";
const char TempFolder[] = "Temp";
const char DownloadedFolder[] = "Downloaded";
// Below the host's data directory while the community folder preference is empty.
const char DefaultCommunityFolder[] = "/../../KelvaraCommunity";

// What is read from the network or a cache is bounded before it is read: XML documents
// (metadata, the splash description) up to 1 MiB, pictures up to 8192 pixels a side and
// 64 Mpixel (256 MiB decoded as 32-bit pixels).
const qint64 MaxDocumentSize = qint64(1) << 20;
const int MaxPictureSide = 8192;
const qint64 MaxPicturePixels = qint64(64) << 20;
// A PNG's compressed text chunk may inflate a thousandfold: 64 KiB of it is some 64 MiB.
const qint64 MaxCompressedPngText = qint64(64) << 10;

// A rename or replace that Windows refuses for a moment is tried this often, this many
// milliseconds apart: a third of a second at most in all.
const int RetryAttempts = 5;
const int RetryPause = 75;

} // namespace Hivora::Constants
