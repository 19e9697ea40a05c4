#include "hub/home_page_state.h"
#include "pages/page_factories.h"
#include "pages/servo_test_page.h"

namespace zelk {

TabPage *createServoTestPage(const PageContext &context, QWidget *parent)
{
    HomePageState *hub = &context.hub;
    ServoTestOps ops;
    // The hub repeats this position when a single position command is asked for later.
    ops.updateServoPosition = [hub](int value) { hub->setLastA4Position(value); };
    ops.currentPositionStream = &hub->currentPositionStream();
    ops.currentPowerStream = &hub->currentPowerStream();
    ops.currentTemperatureStream = &hub->currentTemperatureStream();
    ops.servoVoltageStream = &hub->servoVoltageStream();
    return new CommunicationPage(std::move(ops), parent);
}

} // namespace zelk
