#pragma once

#include <QString>
#include <QStringList>

#include <optional>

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
    // An update with the servo's settings kept: the profile file that was left on disk because
    // something failed (empty when none remains), and the parameters the new firmware does not have.
    QString profileFile;
    QStringList notSupported;
};

// How the user runs an update that keeps the settings again: the window (both empty) says it in
// its own words; zelk-cli gives its commands, which the advice after a failure quotes.
struct KeepSettingsAdvice
{
    QString again; // the same update again, with the settings kept
    QString plain; // the update without keeping the settings
};

// What LOAD last learned about one servo, kept by the hub while the connection lasts so the FW UPDATE
// page finds it again after a look at another tab (the page itself is rebuilt each time).
struct KnownServo
{
    int address = 0;
    std::optional<int> productCode;
    std::optional<int> version;
    // No application answered at 250 kbps, but its boot loader did at 500 kbps.
    bool bootLoaderWaiting = false;
    bool operator==(const KnownServo &) const = default;
};

} // namespace zelk
