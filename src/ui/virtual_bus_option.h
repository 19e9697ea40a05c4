#pragma once

#include "link/serial_port.h"

#include <memory>

namespace zelk {

// The provider for --virtual-bus: the real ports, then "VIRTUAL", a simulated bus with the default
// servos that answer IS THIS YOU as if a user moved the surface.
std::unique_ptr<SerialPortProvider> withVirtualBus(std::unique_ptr<SerialPortProvider> realPorts);

} // namespace zelk
