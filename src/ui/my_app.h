#pragma once

class QApplication;

namespace zelk {

inline constexpr auto kAppTitle = "Maroden ZELK SERVO PROGRAMMER EX";

// The application's dark theme: a dark scheme from the seed colour 0xFF003607, black pages and
// app bar, white text.
void applyMyAppTheme(QApplication &app);

} // namespace zelk
