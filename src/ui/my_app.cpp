#include "my_app.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>

namespace zelk {

namespace {
// Tones of the seed's hue, the way a seed-colour scheme derives its roles: the seed's hue and a
// chroma that suits each role, at the lightness of the role's tone.
QColor tone(const QColor &seed, double lightness, double saturationFactor = 1.0)
{
    const double h = seed.hslHueF() < 0 ? 0.35 : seed.hslHueF();
    const double s = std::min(1.0, seed.hslSaturationF() * saturationFactor);
    return QColor::fromHslF(h, s, lightness);
}
} // namespace

void applyMyAppTheme(QApplication &app)
{
    app.setApplicationName(QString::fromLatin1(kAppTitle));
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The program switches its texts itself; the only declared locale is English (United States).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    const QColor seed(0x00, 0x36, 0x07);
    const QColor primary = tone(seed, 0.72, 0.55);        // light green on dark
    const QColor surface = tone(seed, 0.07, 0.25);
    const QColor surfaceHigh = tone(seed, 0.13, 0.2);
    const QColor outline = tone(seed, 0.55, 0.15);

    QPalette p;
    p.setColor(QPalette::Window, Qt::black);
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, surfaceHigh);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, surfaceHigh);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::ToolTipBase, surfaceHigh);
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 140));
    p.setColor(QPalette::Link, primary);
    p.setColor(QPalette::Mid, outline);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 97));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 97));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 97));
    app.setPalette(p);

    // One family that has both Latin and Japanese glyphs, so mixed labels ("FOC設定") keep one
    // weight and one colour instead of falling back per script. Windows has Yu Gothic UI.
    QFont font(QString::fromLatin1(kUiFontFamily));
    font.setFamilies({QString::fromLatin1(kUiFontFamily), QStringLiteral("Yu Gothic UI"), QStringLiteral("Meiryo UI")});
    font.setPointSizeF(10);
    app.setFont(font);

    app.setStyleSheet(QStringLiteral(
        "QTabBar { background: black; }"
        "QTabBar::tab { background: black; color: rgba(255,255,255,170); padding: 0px 10px;"
        "  height: %3px; border: none; border-bottom: 2px solid transparent; font-weight: 500; }"
        "QTabBar::tab:selected { color: %1; border-bottom: 2px solid %1; }"
        "QTabBar::tab:hover { color: white; }"
        "QDialog, QMessageBox { background: %2; }")
        .arg(primary.name(), surfaceHigh.name(), QString::number(kTabHeight - 2)));
}

} // namespace zelk
