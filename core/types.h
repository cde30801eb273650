#pragma once

// The enumerations every layer of the plug-in shares. Their numbers are the host's: they
// travel through the framework's int parameters and the stored preferences.
namespace Hivora
{

// The folders of the community data area.
enum class DirectoryKind { Root, Cookies, Temp, Downloaded, Stamps, Stencils, Meshes };

// The status line's message types.
enum class StatusType { Notice = 0, Warning = 1, Error = 2 };

// The items of the "Proxy server type" preference, in their order.
enum class ProxyType { Off = 0, Socks5 = 1, Http = 2 };

// What the host reports to a preference node about one of its attributes.
enum class PreferenceEvent { Edited = 0, SetByPlugin = 1, RestoredDefault = 2 };

} // namespace Hivora
