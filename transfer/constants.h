#pragma once

// Fixed texts of the transfer subsystem, spelled once. Texts the user reads are translated
// where they are used (tr() with the class as context); these are the untranslated ones.
namespace Hivora::Constants
{

// Unit words of the progress text; not translated.
const char UnitBytes[] = "bytes";
const char UnitKilobytes[] = "KB";
const char UnitMegabytes[] = "MB";
const char UnitBytesPerSecond[] = "bytes/sec";
const char UnitKilobytesPerSecond[] = "KB/sec";
const char UnitMegabytesPerSecond[] = "MB/sec";

// The save name of a download whose address names no file.
const char UnnamedDownload[] = "unnamed_download";

const char MetadataFileName[] = "metadata.xml";
const char MetadataTypeKey[] = "type";
const char MetadataNameKey[] = "name";
const char MetadataThumbnailKey[] = "thumbnail";
const char ThumbnailsFolder[] = "thumbnails";
const char ArchiveSuffix[] = ".zip";
// Files being written, a download or an installation copy, until they are complete.
const char PartSuffix[] = ".part";
// Put in front of installed file names: year in two digits, then month, day, hour, minute
// and second without leading zeros.
const char DateStampFormat[] = "yyMdhms-";

} // namespace Hivora::Constants

namespace Hivora::Constants
{
// The Transfers window's history, in the community folder.
const char TransferHistoryFileName[] = "transfers.json";
} // namespace Hivora::Constants
