/*
 * Builds the basic setting page on top of the hub. Each hub operation becomes a callable in
 * BasicSettingOps, so the page's requests go through the callable to the hub, and a coroutine
 * result comes back through the returned task. The neutral stream and the message function are
 * passed beside the struct.
 */
#include "hub/home_page_state.h"
#include "pages/basic_setting_page.h"
#include "pages/page_factories.h"

namespace zelk {

TabPage *createBasicSettingPage(const PageContext &context, QWidget *parent)
{
    // The callables outlive this function, so they capture the hub pointer by value and not the
    // context reference. The hub must outlive the page.
    HomePageState *hub = &context.hub;
    BasicSettingOps ops;
    ops.readNeutral = [hub] { return hub->readNeutral(); };
    ops.readParameter = [hub](int order) { return hub->readParameter(order); };
    ops.sendSetCommand = [hub](int order, int value) { hub->sendSetCommand(order, value); };
    ops.sendSetCommandAndWait = [hub](int order, int value) { return hub->sendSetCommandAndWait(order, value); };
    // The page's addressed requests belong to its auto travel run while that holds the bus.
    ops.sendSetCommandAndWaitAtAddress = [hub](int address, int order, int value) {
        // The ticket is looked up at each call, so it is the one in force when the request is
        // sent.
        return hub->sendSetCommandAndWaitAtAddress(address, order, value, hub->ticketOf(BusUse::AutoTravel));
    };
    ops.readParameterAtAddress = [hub](int address, int order) {
        return hub->readParameterAtAddress(address, order, hub->ticketOf(BusUse::AutoTravel));
    };
    ops.sendParamWriteLabel = [hub](int label) { hub->sendParamWriteLabel(label); };
    ops.sendA4Once = [hub] { hub->sendA4Once(); };
    ops.scanServoId = [hub] { return hub->scanServoId(); };
    ops.runIsThisYouAssignmentSession = [hub](int targetId, int count, std::function<void(int)> progress) {
        return hub->runIsThisYouAssignmentSession(targetId, count, std::move(progress));
    };
    ops._setSelectedServoAddress = [hub](int address) { hub->_setSelectedServoAddress(address); };
    ops._setAutoTravelBusy = [hub](bool busy) { hub->_setAutoTravelBusy(busy); };
    return new BasicSettingPage(std::move(ops), &hub->neutralStream(), context.showMessage, parent);
}

} // namespace zelk
