/*
 * Builds the gain page and links its blocks to the hub's gain streams.
 */
#include "hub/home_page_state.h"
#include "pages/gain_setting_page.h"
#include "pages/page_factories.h"

namespace zelk {

TabPage *createGainSettingPage(const PageContext &context, QWidget *parent)
{
    HomePageState &hub = context.hub;
    // Keyed by order, which the page uses to find the block a stream feeds.
    const TextStreams streams{
        {order::HoldingGain, &hub.holdingGainStream()},
        {order::IntegerGain, &hub.integerGainStream()},
        {order::DampingGain, &hub.dampingGainStream()},
        {order::BoostGain, &hub.boostGainStream()},
    };
    return new InputSettingPage(settingOpsOf(hub, context.showMessage), streams, context.showMessage, parent);
}

} // namespace zelk
