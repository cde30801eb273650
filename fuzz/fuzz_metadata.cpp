// The metadata reader on a document held in memory, as content archives and the splash
// description hand it over: any bytes, read to the end, then every key the plug-in asks for.
// What it looks for: crashes, leaks, and documents (entity expansion) that take too long.
#include "fuzzing.h"

#include "core/metadatareader.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HivoraFuzz::Start(HivoraFuzz::Application::Core);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Hivora::MetadataReader reader(HivoraFuzz::Bytes(data, size));
    qsizetype total = 0;
    for (const char *key : {"type", "name", "thumbnail", "title", "author", "lastcheck", "lastmodified"})
        total += reader.Value(QLatin1String(key)).toUtf8().size();
    return total < 0 ? -1 : 0;
}
