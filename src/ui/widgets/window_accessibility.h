#pragma once

namespace zelk {

// Gives every QTabBar made afterwards an accessibility interface whose tabs claim the focus only
// while the bar has it. (Qt's own marks the current tab focused at all times, so a screen reader met
// two focused objects: the tab, and whatever really had the focus, such as an open dialog.) The
// current tab is "selected" instead. Safe to call more than once.
void installTabBarAccessibility();

} // namespace zelk
