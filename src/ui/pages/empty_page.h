#pragma once

#include "pages/tab_page.h"

namespace zelk {

// A tab whose page is not built yet: black and empty.
class EmptyPage : public TabPage
{
public:
    using TabPage::TabPage;

protected:
    void hubViewChanged(const HubView &, bool) override {}
};

} // namespace zelk
