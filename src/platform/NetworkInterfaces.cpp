/*
 * Walks the interfaces in the order Qt lists them and returns the first usable IPv4 address; an
 * interface that has only IPv6 addresses is passed over for the next one.
 */
#include "platform/NetworkInterfaces.h"

#include <QNetworkInterface>

namespace platform {

QString firstInterfaceAddress() {
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& nic : interfaces) {
        const auto flags = nic.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback()) return ip.toString();
        }
    }
    return {};
}

} // namespace platform
