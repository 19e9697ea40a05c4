#pragma once

#include <QString>

namespace zelk {

// What a firmware update reports to the page while it runs.
struct FirmwareUpdateProgress
{
    double fraction = 0.0; // 0.0 .. 1.0
    QString message;       // in the language of the moment it was produced
};

// The outcome of a firmware update; success only when the servo confirmed the commit.
struct FirmwareUpdateResult
{
    bool success = false;
    QString message;
    // Stopped by cancelFirmwareUpdate() before the servo confirmed the new firmware.
    bool cancelled = false;
    // The servo was asked to restart into its boot loader, where it waits for the next update
    // (which finds it there and resumes).
    bool bootLoaderRequested = false;
};

} // namespace zelk
