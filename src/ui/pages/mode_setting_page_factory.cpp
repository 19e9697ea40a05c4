#include "pages/empty_page.h"
#include "pages/page_factories.h"

namespace zelk {

TabPage *createModeSettingPage(const PageContext &, QWidget *parent)
{
    return new EmptyPage(parent);
}

} // namespace zelk
