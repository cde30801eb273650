#pragma once

#include "constants.h"

#include <kelvara/hostlog.h>

#include <QJsonObject>
#include <QString>

namespace kelvara::app
{

// Records a step of the host application itself in the host-call log, beside the calls the
// plug-ins make, so that an outside observer sees both in one order.
inline void HostEvent(const QString &event, QJsonObject fields = QJsonObject())
{
    fields.insert(QStringLiteral("event"), event);
    HostLog::Write(QLatin1String(Constants::HostLogCall), fields);
}

} // namespace kelvara::app
