#include "overlay_dialog.h"

#include <QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

OverlayDialog::OverlayDialog(QWidget *window, const QString &title, bool barrierDismissible)
    : QWidget(window), _dismissible(barrierDismissible)
{
    setObjectName(QStringLiteral("overlayDialog"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);

    _card = new QWidget(this);
    _card->setObjectName(QStringLiteral("overlayCard"));
    _card->setAttribute(Qt::WA_StyledBackground, true);
    _card->setStyleSheet(QStringLiteral(
        "#overlayCard { background: #1b211b; border-radius: 24px; }"
        "#overlayCard QLabel { color: white; background: transparent; }"
        "#overlayCard QPushButton { color: #a6d3a0; background: transparent; border: none;"
        "  padding: 10px 14px; font-weight: 500; border-radius: 18px; }"
        "#overlayCard QPushButton:hover { background: rgba(166,211,160,30); }"));
    _cardLayout = new QVBoxLayout(_card);
    _cardLayout->setContentsMargins(24, 24, 24, 18);
    _cardLayout->setSpacing(16);
    _title = new QLabel(title, _card);
    QFont f = _title->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    _title->setFont(f);
    _title->setAccessibleName(title);
    _cardLayout->addWidget(_title);
    _buttons = new QHBoxLayout();
    _buttons->addStretch(1);
    _buttons->setSpacing(8);
    _cardLayout->addLayout(_buttons);
    hide();
}

void OverlayDialog::setTitle(const QString &title)
{
    _title->setText(title);
    _title->setAccessibleName(title);
}

void OverlayDialog::setContent(QWidget *content)
{
    content->setParent(_card);
    _cardLayout->insertWidget(_cardLayout->count() - 1, content);
}

void OverlayDialog::setMessage(const QString &text)
{
    if (!_message) {
        _message = new QLabel(_card);
        _message->setWordWrap(true);
        _message->setStyleSheet(QStringLiteral("color: rgba(255,255,255,210);"));
        setContent(_message);
    }
    _message->setText(text);
}

QPushButton *OverlayDialog::addButton(const QString &text, int result)
{
    auto *button = new QPushButton(text, _card);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(text);
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    _buttons->addWidget(button);
    return button;
}

void OverlayDialog::open()
{
    setGeometry(parentWidget()->rect());
    placeCard();
    show();
    raise();
    setFocus();
}

void OverlayDialog::done(int result)
{
    if (_done)
        return;
    _done = true;
    hide();
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    emit finished(result);
    deleteLater();
}

QCoro::Task<int> OverlayDialog::execAsync(QPointer<OverlayDialog> dialog)
{
    if (!dialog)
        co_return -1;
    int result = -1;
    // Record the result even when the dialog closes before the wait below starts.
    QObject::connect(dialog, &OverlayDialog::finished, dialog, [&result](int r) { result = r; });
    auto *d = dialog.data();
    if (!d->isVisible())
        d->open();
    co_await qCoro(d, &OverlayDialog::finished);
    co_return result;
}

QList<OverlayDialog *> OverlayDialog::openDialogs(const QWidget *window)
{
    QList<OverlayDialog *> open;
    for (auto *d : window->findChildren<OverlayDialog *>(Qt::FindDirectChildrenOnly))
        if (d->isVisible())
            open.append(d);
    return open;
}

void OverlayDialog::placeCard()
{
    _card->adjustSize();
    const int w = std::clamp(_card->sizeHint().width(), 280, std::max(280, width() - 80));
    _card->resize(w, _card->heightForWidth(w) > 0 ? _card->heightForWidth(w) : _card->sizeHint().height());
    _card->move((width() - _card->width()) / 2, (height() - _card->height()) / 2);
}

void OverlayDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

void OverlayDialog::mousePressEvent(QMouseEvent *event)
{
    if (!_card->geometry().contains(event->position().toPoint()) && _dismissible)
        done(-1);
    event->accept();
}

void OverlayDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        if (_dismissible)
            done(-1);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool OverlayDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeCard();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zelk
