#include "hivorasplashscreen.h"

namespace Hivora {

HivoraSplashScreen::HivoraSplashScreen(QObject *parent) : QObject(parent) {}

HivoraSplashScreen::~HivoraSplashScreen() = default;

void HivoraSplashScreen::CheckForUpdate() {}

void HivoraSplashScreen::SetEnabled(bool) {}

} // namespace Hivora
