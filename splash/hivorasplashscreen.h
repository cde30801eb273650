#pragma once

#include <QObject>

namespace Hivora {

// The splash picture kept on disk for the host's start-up screen.
class HivoraSplashScreen : public QObject
{
    Q_OBJECT
public:
    explicit HivoraSplashScreen(QObject *parent = nullptr);
    ~HivoraSplashScreen() override;

    // The start-up check of the 3-day schedule.
    void CheckForUpdate();
    // Switches the cached picture on or off by renaming it.
    void SetEnabled(bool enabled);
};

} // namespace Hivora
