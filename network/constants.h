#pragma once

// Setting keys, file names and fixed texts of the networking subsystem, spelled once.
namespace Hivora::NetworkConstants {

} // namespace Hivora::NetworkConstants
