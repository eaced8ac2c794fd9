#pragma once
#include <QString>

namespace platform {

// The address the machine is reached by on its first network connection: the first IPv4
// address of the first interface that is up and not the loopback (Qt lists "lo" first);
// "" when there is none.
QString firstInterfaceAddress();

} // namespace platform
