/*
 * Frames a single child widget in a fixed-size box and marks the box when that child has keyboard
 * focus. The child sits in a layout whose margins hold it off the border, while an event filter on
 * it requests a repaint whenever its focus changes. Painting then reads the focus afresh and puts
 * the ring over the border. The static painting helpers use no instance, so other widgets can draw
 * the same look.
 */
#include "widgets/zelk_outline.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QtMath>

namespace zelk {

namespace {
// Layouts place children on whole pixels: keep them clear of the 1.5 px border.
constexpr int kLayoutSide = 10;
// This is the 1.5 border rounded up, which leaves the child 36 of the 40 pixels in height. The
// sides likewise round border plus padding, 9.5, up to 10.
constexpr int kLayoutTopBottom = 2;
} // namespace

ZelkOutline::ZelkOutline(qreal width, QWidget *child, QWidget *parent)
    : QWidget(parent)
    , _width(width)
{
    setFixedSize(qRound(width), kHeight);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(kLayoutSide, kLayoutTopBottom, kLayoutSide, kLayoutTopBottom);
    layout->setSpacing(0);
    // setChild() adds to layout(), so the layout has to be in place by now.
    if (child)
        setChild(child);
}

void ZelkOutline::setChild(QWidget *child)
{
    // Without this return, passing the current child again would delete the very widget about to
    // be installed.
    if (child == _child)
        return;
    delete _child;
    _child = child;
    if (!child)
        return;
    // The ring follows the content's keyboard focus.
    child->installEventFilter(this);
    // The policy is read only here, so a child meant to fill the box needs its expanding policy
    // before it is passed in. An empty alignment lets it take the whole cell.
    const bool fills = child->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag;
    static_cast<QHBoxLayout *>(layout())->addWidget(child, 0, fills ? Qt::Alignment() : Qt::AlignCenter);
}

void ZelkOutline::setOutlineWidth(qreal width)
{
    if (width == _width)
        return;
    _width = width;
    // Only the widget's size is rounded: 120.5 gives 121 pixels, while outlineWidth() still
    // returns 120.5.
    setFixedSize(qRound(width), kHeight);
}

void ZelkOutline::paintOutline(QPainter &painter, const QRectF &box)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(kZelkOutlineColor), kBorderWidth));
    painter.setBrush(Qt::NoBrush);
    // The stroke is centred on the path: inset by half of it to keep the whole border inside.
    const qreal inset = kBorderWidth / 2;
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), kRadius - inset, kRadius - inset);
    painter.restore();
}

QRectF ZelkOutline::contentRect(const QRectF &box)
{
    // A 100 x 40 box at the origin yields x 9.5, y 1.5, width 81 and height 37.
    return box.adjusted(kBorderWidth + kPadding, kBorderWidth, -(kBorderWidth + kPadding), -kBorderWidth);
}

void ZelkOutline::paintFocusRing(QPainter &painter, const QRectF &box)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(kFocusRingColor), kFocusRingWidth));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = kFocusRingWidth / 2;
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), kRadius - inset / 2, kRadius - inset / 2);
    painter.restore();
}

void ZelkOutline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintOutline(painter, rect());
    if (_child && _child->hasFocus())
        paintFocusRing(painter, rect());
}

bool ZelkOutline::eventFilter(QObject *watched, QEvent *event)
{
    // Only the child's own focus events count, not those of widgets inside it. The event is passed
    // on afterwards, so the child still handles it.
    if (watched == _child && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

} // namespace zelk
