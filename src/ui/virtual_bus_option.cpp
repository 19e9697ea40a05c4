#include "virtual_bus_option.h"

#include "sim/virtual_serial_port.h"

namespace zelk {

std::unique_ptr<SerialPortProvider> withVirtualBus(std::unique_ptr<SerialPortProvider> realPorts)
{
    return makeInteractiveVirtualBusProvider(std::move(realPorts));
}

} // namespace zelk
