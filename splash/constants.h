#pragma once

// File names and fixed texts of the splash screen, spelled once.
namespace Hivora::SplashConstants
{

// Below the host's safe writable directory; the host version name follows.
const char FolderPath[] = "/KelvaraCommunity/splash/";
const char ImageName[] = "/splashScreen.png";
const char OffImageName[] = "/splashScreen-off.png";
const char DescriptionName[] = "/splashScreen.xml";
// The picture is received here and only replaces the cached one once it is complete
// and composed, so a failed download never costs the user the picture already on disk.
const char DownloadName[] = "/splashScreen.png.part";

const char DateFormat[] = "MM-dd-yyyy";
const int CheckIntervalDays = 3;

const char LastCheckKey[] = "lastcheck";
const char LastModifiedKey[] = "lastmodified";
const char DescriptionStart[] = "<splashscreen><lastcheck>";
const char DescriptionEnd[] = "</lastcheck></splashscreen>";

// The host's installation keeps the brand images in Icons beside the folder of its program.
const char IconsFolderPath[] = "/../Icons";
const char TopBorderName[] = "splashTopBorder.png";
const char ProductBrandBlackName[] = "kelvaraBrandBlack.png";
const char ProductBrandWhiteName[] = "kelvaraBrandWhite.png";
const char MakerBrandBlackName[] = "VNTLBrandBlack.png";
const char MakerBrandWhiteName[] = "VNTLBrandWhite.png";
// No start-up screen shows more than a 3840×2160 screen's worth, 8 Mpixel (32 MiB as 32-bit
// pixels): a larger picture is decoded scaled down to that, keeping its aspect ratio, so the
// accepted 64 Mpixel never cost their 256 MiB. A format that cannot decode scaled is decoded
// whole first, and therefore refused over 16 Mpixel.
const qint64 MaxShownPixels = qint64(8) << 20;
const qint64 MaxWholeDecodePixels = qint64(16) << 20;
const int ProductBrandMargin = 10;
const float BrandThreshold = 0.5f;

} // namespace Hivora::SplashConstants
