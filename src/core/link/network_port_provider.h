#pragma once

#include "link/serial_port.h"

#include <memory>

namespace zelk {

// The base's ports, then the given network addresses (in the given order). createPort accepts any
// network address, listed or not (so --connect works); every other name goes to the base.
class NetworkPortProvider : public SerialPortProvider
{
public:
    NetworkPortProvider(QStringList networkPorts, std::unique_ptr<SerialPortProvider> base);

    QStringList availablePorts() const override;
    std::unique_ptr<SerialPort> createPort(const QString &name) override;
    bool mayOpen(const QString &name) const override;

private:
    QStringList _networkPorts;
    std::unique_ptr<SerialPortProvider> _base;
};

} // namespace zelk
