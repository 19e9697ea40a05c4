/*
 * Connects the hub to the mode settings page: it pairs the mode orders with the hub streams that
 * carry their values, then builds the page from that map, the hub's setting operations and the
 * message callback.
 */
#include "hub/home_page_state.h"
#include "pages/mode_setting_page.h"
#include "pages/page_factories.h"

namespace zelk {

TabPage *createModeSettingPage(const PageContext &context, QWidget *parent)
{
    HomePageState &hub = context.hub;
    const TextStreams streams{
        {order::AlarmLevel, &hub.alarmLevelStream()},
        {order::AlarmDelay, &hub.alarmDelayStream()},
        {order::SlowStart, &hub.slowStartStream()},
        {order::MotionAngle, &hub.motionAngleStream()},
        {order::StopMode, &hub.stopModeStream()},
        {order::InterpolateMode, &hub.interpolateModeStream()},
        {order::PwmMode, &hub.pwmModeStream()},
    };
    return new OutputSettingPage(settingOpsOf(hub, context.showMessage), streams, context.showMessage, parent);
}

} // namespace zelk
