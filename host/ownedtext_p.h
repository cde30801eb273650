#pragma once

#include <QString>
#include <QStringList>

namespace kelvara
{

// A copy with storage of its own. Texts a module hands over may be string literals of that
// module, which vanish when it is unloaded; whatever the host keeps or passes on outlives it.
inline QString OwnedText(const QString &text)
{
    return text.isNull() ? QString() : QString(text.unicode(), text.size());
}

inline QStringList OwnedTexts(const QStringList &texts)
{
    QStringList out;
    out.reserve(texts.size());
    for (const QString &text : texts)
        out.append(OwnedText(text));
    return out;
}

} // namespace kelvara
