#pragma once
// The --port and --address options of the commands that talk to one servo.

#include "servo_cli.h"

#include <optional>

namespace zelk::cli {

struct ServoTarget
{
    QString port;
    int address = 1; // ID 1, Sub ID 1 unless --address says otherwise
};

// Takes --port (required) and --address; on a usage error gives its exit code after reporting it.
inline std::optional<int> takeServoTarget(CommandLine &args, const ServoCli &cli, ServoTarget *target)
{
    const auto port = args.takeOption(QStringLiteral("port"));
    const auto address = args.takeOption(QStringLiteral("address"));
    if (const QString error = args.usageError(); !error.isEmpty())
        return cli.usageError(error);
    if (!port)
        return cli.usageError(QStringLiteral("--port is required"));
    target->port = *port;
    if (address) {
        const auto parsed = parseAddressArgument(*address);
        if (!parsed)
            return cli.usageError(QStringLiteral("--address needs an address byte 1-255 or ID/SUB (ID 1-50, Sub ID 1-4)"));
        target->address = *parsed;
    }
    return std::nullopt;
}

} // namespace zelk::cli
