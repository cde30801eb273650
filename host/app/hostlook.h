#pragma once

namespace kelvara::app
{

// The host's style and dark palette, for the whole application.
void ApplyHostLook();

} // namespace kelvara::app
