#pragma once

#include "widgets/painted_text.h"

#include <QAbstractButton>

#include <functional>

class QVariantAnimation;

namespace zelk {

// The outlined text button of every page: a ZelkOutline look whose inner box lights up in teal
// while the pointer is over it. There is no disabled look: a page that wants a button to do
// nothing hands it an action that does nothing.
class ZelkOutlineButton : public QAbstractButton, public PaintedText
{
    Q_OBJECT

public:
    static constexpr QRgb kHoverFill = 0x6A28B4B9;
    static constexpr qreal kHoverLetterSpacing = 0.5;
    static constexpr int kHoverAnimationMs = 120;

    ZelkOutlineButton(const QString &label, std::function<void()> onPressed, qreal width,
                      QWidget *parent = nullptr);

    QString label() const { return _label; }
    QStringList paintedTexts() const override { return {_label}; }
    void setLabel(const QString &label);
    void setOnPressed(std::function<void()> onPressed);
    qreal buttonWidth() const { return _width; }
    void setButtonWidth(qreal width);

    // The pointer is over the button.
    bool isHovered() const { return _hovered; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void _setHovered(bool hovered);
    void _animateTowardsHighlight();

    QString _label;
    std::function<void()> _onPressed;
    qreal _width;
    bool _hovered = false;
    // 0 = plain, 1 = fully highlighted; drives fill alpha and letter spacing together.
    qreal _highlight = 0;
    QVariantAnimation *_animation;
};

} // namespace zelk
