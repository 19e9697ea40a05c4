/*
 * Creates the firmware update page and ties it to the hub. It starts from the system defaults for
 * the catalogue, the file dialog and the HEX reader, adds the hub's operations on top, and moves
 * the finished set into the new page, which from then on reaches the hub through these callbacks.
 */
#include "hub/home_page_state.h"
#include "pages/firmware_update_page.h"
#include "pages/page_factories.h"

namespace zelk {

TabPage *createFirmwareUpdatePage(const PageContext &context, QWidget *parent)
{
    // The hub outlives the window and so every page.
    HomePageState &hub = context.hub;
    FirmwareUpdateOps ops = FirmwareUpdateOps::withSystemDefaults();
    ops.readParameter = [&hub](int order) { return hub.readParameter(order); };
    ops.startFirmwareUpdate = [&hub](FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress,
                                     bool bootLoaderWaiting) {
        return hub.startFirmwareUpdate(std::move(image), std::move(onProgress), bootLoaderWaiting);
    };
    ops.startFirmwareUpdateKeepingSettings = [&hub](FirmwareImage image,
                                                    std::function<void(const FirmwareUpdateProgress &)> onProgress) {
        return hub.startFirmwareUpdateKeepingSettings(std::move(image), std::move(onProgress),
                                                      HomePageState::keptSettingsFolder());
    };
    ops.takeKeepSettingsOutcome = [&hub] { return hub.takeKeepSettingsOutcome(); };
    // The selected address is looked up when the check runs, not when the page is built, so a
    // later change of servo is followed.
    ops.otherServoAtFactoryAddress = [&hub] { return hub.otherServoAtFactoryAddress(hub.selectedServoAddress()); };
    ops.findWaitingBootLoader = [&hub] { return hub.findWaitingBootLoader(); };
    ops.recallServo = [&hub] { return hub.knownServo(); };
    ops.rememberServo = [&hub](std::optional<KnownServo> servo) { hub._rememberServo(std::move(servo)); };
    return new InfoPage(std::move(ops), parent);
}

} // namespace zelk
