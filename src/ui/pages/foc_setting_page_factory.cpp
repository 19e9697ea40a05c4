/*
 * Builds the FOC setting page from the context's hub and its message callback.
 */
#include "pages/foc_setting_page.h"
#include "pages/page_factories.h"

namespace zelk {

TabPage *createFocSettingPage(const PageContext &context, QWidget *parent)
{
    return new FocSettingPage(settingOpsOf(context.hub, context.showMessage), context.showMessage, parent);
}

} // namespace zelk
