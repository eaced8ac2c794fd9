/*
 * Holds the one installed host as a plain pointer, without owning it.
 */
#include "widgets/ServerListHost.h"

namespace {
ServerListHost* installed = nullptr;
}

void InstallServerListHost(ServerListHost* host) {
    installed = host;
}

ServerListHost* InstalledServerListHost() {
    return installed;
}
