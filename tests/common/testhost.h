#pragma once

#include <QCoreApplication>

// The stand-in host's settings store is Qt's default one for this organization and application.
inline void initTestHost()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
}
