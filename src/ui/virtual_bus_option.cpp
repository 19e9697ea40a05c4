/*
 * Wraps the real ports in the interactive virtual bus provider and lends its bus to callers who
 * ask.
 */
#include "virtual_bus_option.h"

#include "sim/virtual_serial_port.h"

namespace zelk {

std::unique_ptr<SerialPortProvider> withVirtualBus(std::unique_ptr<SerialPortProvider> realPorts, VirtualServoBus **bench)
{
    auto provider = makeInteractiveVirtualBusProvider(std::move(realPorts));
    if (bench)
        *bench = provider->bus();
    return provider;
}

} // namespace zelk
