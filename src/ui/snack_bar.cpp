#include "snack_bar.h"

#include "overlay_dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>

namespace zelk {

namespace {
constexpr int kShowMs = 4000;

// The message bar is an alert to assistive technology, named by the message it shows.
class SnackBarAccessible : public QAccessibleWidget
{
public:
    explicit SnackBarAccessible(QWidget *bar) : QAccessibleWidget(bar, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const SnackBar *>(widget())->currentMessage();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *snackBarAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(SnackBar::staticMetaObject.className()) && object && object->isWidgetType())
        return new SnackBarAccessible(static_cast<QWidget *>(object));
    return nullptr;
}
} // namespace

SnackBar::SnackBar(QWidget *window) : QLabel(window)
{
    setObjectName(QStringLiteral("snackBar"));
    setTextFormat(Qt::PlainText); // messages may carry server text
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setStyleSheet(QStringLiteral("#snackBar { background: #e1e5dc; color: #1a1c19; border-radius: 4px;"
                                 " padding: 14px 16px; }"));
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(snackBarAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // It only shows text: a dialog opening over the window leaves it readable and clickable.
    setProperty(OverlayDialog::kStaysActiveUnderDialogs, true);
    _hideTimer.setSingleShot(true);
    connect(&_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    window->installEventFilter(this);
    hide();
}

void SnackBar::showMessage(const QString &message, int durationMs)
{
    setText(message);
    place();
    show();
    raise();
    _hideTimer.start(durationMs > 0 ? durationMs : kShowMs);
    // Announced as it appears, also when the same text is shown again.
    QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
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
