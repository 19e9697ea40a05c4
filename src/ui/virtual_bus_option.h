#pragma once

#include "link/serial_port.h"

#include <memory>

namespace zelk {

class VirtualServoBus;

// The provider for --virtual-bus: the real ports, then "VIRTUAL", a simulated bus with the default
// servos that answer IS THIS YOU as if a user moved the surface. bench, when given, gets its servos
// (the provider keeps them), so the window can plug servos in and out.
std::unique_ptr<SerialPortProvider> withVirtualBus(std::unique_ptr<SerialPortProvider> realPorts,
                                                   VirtualServoBus **bench = nullptr);

} // namespace zelk
