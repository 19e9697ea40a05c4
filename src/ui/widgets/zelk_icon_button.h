#pragma once

#include "widgets/zelk_icons.h"

#include <QAbstractButton>
#include <QTimer>

namespace zelk {

// A button with a line icon before its label, for the actions that can be unavailable (unlike
// ZelkOutlineButton it has a disabled look). Outlined like the shared controls, or filled for the
// main action of a page. While spinning, a turning arc takes the icon's place.
class ZelkIconButton : public QAbstractButton
{
    Q_OBJECT

public:
    enum class Style { Outlined, Filled };

    static constexpr int kHeight = 40;
    static constexpr int kIconSize = 18;
    static constexpr QRgb kFillColor = 0xFF0A6063;
    static constexpr QRgb kHoverFill = 0x6A28B4B9;

    ZelkIconButton(ZelkIcon icon, const QString &label, Style style = Style::Outlined, QWidget *parent = nullptr);

    QString label() const { return text(); }
    void setLabel(const QString &label);
    ZelkIcon icon() const { return _icon; }
    void setIcon(ZelkIcon icon);
    bool isSpinning() const { return _spinTimer.isActive(); }
    void setSpinning(bool spinning);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    ZelkIcon _icon;
    Style _style;
    bool _hovered = false;
    int _spinAngle = 0;
    QTimer _spinTimer;
};

} // namespace zelk
