#pragma once

#include <QByteArray>

namespace Hivora
{

// The SHA-256 a server states for the whole of what it sends, from "Repr-Digest"
// (structured-field dictionary, "sha-256=:BASE64:") or else the older "Digest"
// ("SHA-256=BASE64"). Either header may list several algorithms. Answers the 32 bytes of
// the digest, or an empty array when neither header states a well-formed SHA-256.
QByteArray StatedSha256(const QByteArray &reprDigest, const QByteArray &digest);

} // namespace Hivora
