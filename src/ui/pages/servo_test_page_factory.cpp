#include "hub/home_page_state.h"
#include "pages/page_factories.h"
#include "pages/servo_test_page.h"

namespace zelk {

namespace {

// Keeps the SERVO TEST recording for as long as the hub lives: the page itself is rebuilt every
// time its tab is opened.
class RecordingShelfHolder : public QObject
{
public:
    explicit RecordingShelfHolder(QObject *hub) : QObject(hub)
    {
        setObjectName(QStringLiteral("servoTestRecordingShelf"));
    }
    std::shared_ptr<TelemetryRecordingShelf> shelf = std::make_shared<TelemetryRecordingShelf>();
};

} // namespace

std::shared_ptr<TelemetryRecordingShelf> servoTestRecordingShelf(HomePageState &hub)
{
    for (QObject *child : hub.children()) {
        if (auto *holder = dynamic_cast<RecordingShelfHolder *>(child))
            return holder->shelf;
    }
    return (new RecordingShelfHolder(&hub))->shelf;
}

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
    ops.showMessage = context.showMessage;
    ops.recordings = servoTestRecordingShelf(context.hub);
    return new CommunicationPage(std::move(ops), parent);
}

} // namespace zelk
