#pragma once
// A small application image as an Intel HEX file would give it, for the update runs that go through
// a pseudo-terminal or a network port.

#include "firmware/firmware_image.h"
#include "sim/demo_firmware_server.h"

namespace zelk::simtest {

// A valid vector table (stack in RAM, reset handler in the image) and the identity block at 0x200.
inline FirmwareImage makeTestFirmwareImage(qsizetype size, int product, int version)
{
    return FirmwareImage::fromHexText(DemoFirmwareServer::firmwareHex(product, version, int(size)), QStringLiteral("app.hex"));
}

} // namespace zelk::simtest
