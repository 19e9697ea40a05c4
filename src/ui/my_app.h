#pragma once

class QApplication;

namespace zelk {

inline constexpr auto kAppTitle = "Maroden ZELK SERVO PROGRAMMER EX";
// The UI font: one family for Latin and Japanese.
inline constexpr auto kUiFontFamily = "Noto Sans CJK JP";
// Height of a tab (and the tab bar) in both languages, so the page never moves on a switch.
inline constexpr int kTabHeight = 44;

// The application's dark theme: a dark scheme from the seed colour 0xFF003607, black pages and
// app bar, white text.
void applyMyAppTheme(QApplication &app);

} // namespace zelk
