#pragma once

namespace zelk {

// Accessibility interfaces for Qt's own widgets where Qt's let two objects claim the keyboard focus at
// once, so that a screen reader always meets exactly one:
// - a QTabBar whose tabs claim the focus only while the bar has it (Qt's marks the current tab focused
//   at all times, beside whatever really has the focus, such as an open dialog); the current tab is
//   "selected" instead, and a disabled bar's tabs cannot be pressed;
// - the viewport of a scroll area, which takes the area's focus as its focus proxy: the area alone
//   claims it.
// Applies to the widgets made afterwards; safe to call more than once.
void installWindowAccessibility();

} // namespace zelk
