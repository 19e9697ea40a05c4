#include "snack_bar.h"

#include <QEvent>

namespace zelk {

namespace {
constexpr int kShowMs = 4000;
}

SnackBar::SnackBar(QWidget *window) : QLabel(window)
{
    setObjectName(QStringLiteral("snackBar"));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setStyleSheet(QStringLiteral("#snackBar { background: #e1e5dc; color: #1a1c19; border-radius: 4px;"
                                 " padding: 14px 16px; }"));
    setAccessibleName(QStringLiteral("message"));
    _hideTimer.setSingleShot(true);
    connect(&_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    window->installEventFilter(this);
    hide();
}

void SnackBar::showMessage(const QString &message, int durationMs)
{
    setText(message);
    setAccessibleDescription(message);
    place();
    show();
    raise();
    _hideTimer.start(durationMs > 0 ? durationMs : kShowMs);
}

void SnackBar::place()
{
    auto *w = parentWidget();
    const int width = std::min(w->width() - 48, 620);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((w->width() - width) / 2, w->height() - height - 16, width, height);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QLabel::eventFilter(watched, event);
}

void SnackBar::mousePressEvent(QMouseEvent *)
{
    // A click takes the message away at once, so it never covers the controls for long.
    hide();
}

} // namespace zelk
