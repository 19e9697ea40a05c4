#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace zelk {

// The one accent of the settings pages: thin teal outlines on black.
inline constexpr QRgb kZelkOutlineColor = 0xFF0A6063;

// A fixed box 40 high with a thin rounded teal border and no fill; its content sits centred
// inside 8 px of horizontal padding. A content widget that grows (size policy with the expand
// flag) fills the inner area instead.
class ZelkOutline : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kHeight = 40;
    static constexpr qreal kPadding = 8;
    static constexpr qreal kBorderWidth = 1.5;
    static constexpr qreal kRadius = 6;

    explicit ZelkOutline(qreal width, QWidget *child = nullptr, QWidget *parent = nullptr);

    QWidget *child() const { return _child; }
    // Replaces the content; the previous content is deleted.
    void setChild(QWidget *child);

    qreal outlineWidth() const { return _width; }
    void setOutlineWidth(qreal width);

    // The border of a box of this look, for controls that paint their content themselves.
    static void paintOutline(QPainter &painter, const QRectF &box);
    // Inside the border and the horizontal padding.
    static QRectF contentRect(const QRectF &box);
    // The keyboard focus mark of every Zelk control: a bright ring over the border, unlike the
    // hover fill, so a keyboard user always sees where the focus is.
    static void paintFocusRing(QPainter &painter, const QRectF &box);
    static constexpr QRgb kFocusRingColor = 0xFFFFD54F;
    static constexpr qreal kFocusRingWidth = 2.5;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    qreal _width;
    QWidget *_child = nullptr;
};

} // namespace zelk
