/*
 * Merges network addresses with the ports of an optional base provider; a name's scheme alone, not
 * the stored list, decides which side handles it.
 */
#include "link/network_port_provider.h"

#include "link/network_serial_port.h"

namespace zelk {

NetworkPortProvider::NetworkPortProvider(QStringList networkPorts, std::unique_ptr<SerialPortProvider> base)
    : _networkPorts(std::move(networkPorts)), _base(std::move(base))
{
}

QStringList NetworkPortProvider::availablePorts() const
{
    QStringList names = _base ? _base->availablePorts() : QStringList{};
    for (const QString &address : _networkPorts) {
        if (!names.contains(address))
            names.append(address);
    }
    return names;
}

std::unique_ptr<SerialPort> NetworkPortProvider::createPort(const QString &name)
{
    // A malformed address still becomes a network port, whose open() says what is wrong with it.
    if (hasNetworkScheme(name))
        return std::make_unique<NetworkSerialPort>(name);
    // Null when there is no base to ask.
    return _base ? _base->createPort(name) : nullptr;
}

bool NetworkPortProvider::mayOpen(const QString &name) const
{
    // The null test must precede the call through _base.
    return hasNetworkScheme(name) || !_base || _base->mayOpen(name);
}

} // namespace zelk
