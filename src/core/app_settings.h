#pragma once

#include <QSettings>

#include <memory>

namespace zelk {

// The program's remembered choices, under its vendor and a plain name: on Linux
// ~/.config/Maroden/zelk-servo-programmer.conf, on Windows the registry key
// HKEY_CURRENT_USER\Software\Maroden\zelk-servo-programmer. What an older version kept under "Unknown
// Organization" (it set no organisation) is carried over the first time, and removed there.
std::unique_ptr<QSettings> appSettings();

// Where older versions kept them (their organisation unset, the window's title as the name).
std::unique_ptr<QSettings> formerAppSettings();

} // namespace zelk
