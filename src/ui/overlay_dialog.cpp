/*
 * Shows modal dialogs as child widgets that cover their window, without a nested event loop: the
 * other children of the window are disabled while a dialog is open. Opening records what was
 * disabled and where the focus was; closing hides the dialog, gives those widgets back, reports
 * the result and schedules the deletion. Stacked dialogs cooperate through these records, so that
 * a widget stays disabled until the last dialog covering it has closed. Coroutines can wait for
 * the result through an awaiter that listens for both closing and destruction. An accessibility
 * interface, installed with the first dialog, presents the widget as a modal dialog.
 */
#include "overlay_dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <coroutine>
#include <memory>
#include <utility>

namespace zelk {

namespace {

// Screen readers see a modal dialog named by its title, not a plain grouping.
class OverlayDialogAccessible : public QAccessibleWidget
{
public:
    explicit OverlayDialogAccessible(OverlayDialog *dialog) : QAccessibleWidget(dialog, QAccessible::Dialog) {}

    QString text(QAccessible::Text t) const override
    {
        // The cast holds because the factory below creates this interface for OverlayDialog
        // objects only.
        const auto *dialog = static_cast<const OverlayDialog *>(widget());
        if (t == QAccessible::Name)
            return dialog->title();
        // Without a message there is no label, and the request goes on to the base class.
        if (t == QAccessible::Description && dialog->messageLabel())
            return dialog->messageLabel()->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.modal = true;
        return s;
    }
};

// Returning null tells Qt that this factory does not handle the object, so that another one can.
// The name is compared with the meta-object's own, which includes the namespace.
QAccessibleInterface *overlayDialogAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(OverlayDialog::staticMetaObject.className()) && object
        && object->isWidgetType())
        return new OverlayDialogAccessible(static_cast<OverlayDialog *>(object));
    return nullptr;
}

void installAccessibleFactory()
{
    // A local static is initialised once, so the factory is installed by the first dialog and
    // later dialogs skip it.
    static const bool installed = [] {
        QAccessible::installFactory(overlayDialogAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// Resumes the waiting coroutine when the dialog finishes (at once, with its result) or, when it is
// destroyed without finishing, from the event loop with "no answer".
class DialogResultAwaiter
{
public:
    explicit DialogResultAwaiter(OverlayDialog *dialog) : _dialog(dialog) {}

    // A dialog that has already finished will not emit finished again, so waiting for it would
    // never end; its result is taken without suspending.
    bool await_ready() const { return !_dialog || _dialog->isFinished(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        // The handlers share the result by pointer instead of reaching into the awaiter, which
        // lives in the coroutine's frame and can vanish once the coroutine runs on.
        auto result = _result;
        // A closed dialog is destroyed later, so both signals can arrive. The shared flag lets
        // only the first one resume the coroutine; resuming it twice would be undefined behaviour.
        auto resumed = std::make_shared<bool>(false);
        // Allocated before the connections are made, because the handler that drops them has to be
        // written first.
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
        auto resumeOnce = [waiter, resumed, connections] {
            if (*resumed)
                return;
            *resumed = true;
            QObject::disconnect(connections->at(0));
            QObject::disconnect(connections->at(1));
            waiter.resume();
        };
        (*connections)[0] = QObject::connect(_dialog, &OverlayDialog::finished, _dialog, [result, resumeOnce](int r) {
            *result = r;
            // The result is stored before this call, since the coroutine may continue inside it.
            resumeOnce();
        });
        (*connections)[1] = QObject::connect(_dialog, &QObject::destroyed, qApp, [resumeOnce] {
            // Not from inside the destructor: the coroutine may touch what is being torn down.
            QMetaObject::invokeMethod(qApp, resumeOnce, Qt::QueuedConnection);
        });
    }

    // Closing with 1 resumes while the dialog still exists, and 1 is read from it. If it was
    // destroyed without closing, the guarded pointer is null and the initial -1 is returned.
    int await_resume() const { return _dialog && _dialog->isFinished() ? _dialog->result() : *_result; }

private:
    QPointer<OverlayDialog> _dialog;
    std::shared_ptr<int> _result = std::make_shared<int>(-1);
};

} // namespace

// Builds the card with a title and an empty button row, and leaves it hidden until open(). The
// window must not be null: its size is read and its events are watched.
OverlayDialog::OverlayDialog(QWidget *window, const QString &title, bool barrierDismissible)
    : QWidget(window), _dismissible(barrierDismissible)
{
    installAccessibleFactory();
    setObjectName(QStringLiteral("overlayDialog"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
    // Lets eventFilter() see the window's size changes, so that the barrier keeps covering all of
    // it.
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
    _title = new QLabel(_card);
    _title->setTextFormat(Qt::PlainText); // titles and messages may carry server text
    _title->setText(title);
    QFont f = _title->font();
    // A 10 point font gives a 16 point title.
    f.setPointSizeF(f.pointSizeF() * 1.6);
    _title->setFont(f);
    _title->setAccessibleName(title);
    _cardLayout->addWidget(_title);
    _buttons = new QHBoxLayout();
    // The stretch comes first and takes the spare width, which pushes the buttons to the right.
    _buttons->addStretch(1);
    _buttons->setSpacing(8);
    _cardLayout->addLayout(_buttons);
    // Hidden explicitly, because otherwise the dialog would appear together with a window that is
    // shown later.
    hide();
}

OverlayDialog::~OverlayDialog()
{
    // Destroyed while open (its window went away, or a caller deleted it): never leave the rest of
    // the window disabled.
    if (!_done)
        restoreRest();
}

void OverlayDialog::setTitle(const QString &title)
{
    _title->setText(title);
    _title->setAccessibleName(title);
    // Tells screen readers that the name they may have read out has changed.
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

QString OverlayDialog::title() const { return _title->text(); }

void OverlayDialog::setContent(QWidget *content)
{
    content->setParent(_card);
    // The button row is the last item, and content goes just above it. With only title and buttons
    // the count is 2 and the index 1; a second content widget gets index 2, below the first.
    _cardLayout->insertWidget(_cardLayout->count() - 1, content);
}

void OverlayDialog::setMessage(const QString &text)
{
    // The label is made on the first call and takes its place in the card then; later calls only
    // replace its text.
    if (!_message) {
        _message = new QLabel(_card);
        _message->setTextFormat(Qt::PlainText);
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
    // A finished dialog is waiting for its deletion and cannot be opened again.
    if (_done)
        return;
    setGeometry(parentWidget()->rect());
    placeCard();
    // A repeated open() only brings the dialog to the front. Recording again would replace the
    // remembered focus with a widget of the dialog.
    if (!isVisible()) {
        // Has to come before the disabling, which takes the focus away from the widget that has
        // it.
        _focusBefore = parentWidget()->window()->focusWidget();
        makeRestInert();
    }
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    QAccessibleEvent started(this, QAccessible::DialogStart);
    QAccessible::updateAccessibility(&started);
}

void OverlayDialog::done(int result)
{
    // The first result counts; later calls change nothing and emit nothing.
    if (_done)
        return;
    _done = true;
    _result = result;
    if (isVisible()) {
        QAccessibleEvent ended(this, QAccessible::DialogEnd);
        QAccessible::updateAccessibility(&ended);
    }
    // Hidden before the rest is restored, so that this dialog no longer counts among the open
    // ones.
    hide();
    restoreRest();
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    // Emitted when the window is usable again, so a receiver or a resumed coroutine can open the
    // next dialog at once.
    emit finished(result);
    // Deferred, because this call often comes from a button of the dialog whose click is still
    // being handled.
    deleteLater();
}

QCoro::Task<int> OverlayDialog::execAsync(QPointer<OverlayDialog> dialog)
{
    if (!dialog)
        co_return -1;
    // A dialog that is already open is only waited for, and a finished one just gives its result.
    if (!dialog->isVisible() && !dialog->isFinished())
        dialog->open();
    co_return co_await DialogResultAwaiter(dialog.data());
}

QList<OverlayDialog *> OverlayDialog::openDialogs(const QWidget *window)
{
    // raise() moves a widget to the end of its parent's children, so the order found here is the
    // stacking order.
    QList<OverlayDialog *> open;
    for (auto *d : window->findChildren<OverlayDialog *>(Qt::FindDirectChildrenOnly))
        if (d->isVisible())
            open.append(d);
    return open;
}

void OverlayDialog::makeRestInert()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    for (QObject *child : window->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        // WA_ForceDisabled marks a widget that was disabled in its own right. It is skipped and
        // not recorded, so closing the dialog does not enable something that others had switched
        // off.
        if (!widget || widget == this || widget->testAttribute(Qt::WA_ForceDisabled))
            continue;
        // Dialogs not opened yet stay as they are; open ones below this one go inert too.
        if (qobject_cast<OverlayDialog *>(widget) && !widget->isVisible())
            continue;
        if (widget->property(kStaysActiveUnderDialogs).toBool())
            continue;
        widget->setEnabled(false);
        _disabled.append(widget);
    }
}

void OverlayDialog::restoreRest()
{
    // Emptying the list first makes a second call find nothing to restore.
    const QList<QPointer<QWidget>> disabled = std::exchange(_disabled, {});
    QWidget *window = parentWidget();
    OverlayDialog *top = nullptr;
    if (window) {
        const QList<OverlayDialog *> open = openDialogs(window);
        // Searched from the end, so the first match is the topmost other dialog still open.
        for (auto it = open.crbegin(); it != open.crend(); ++it) {
            if (*it != this && !(*it)->isFinished()) {
                top = *it;
                break;
            }
        }
    }
    for (const QPointer<QWidget> &widget : disabled) {
        if (!widget)
            continue;
        // Say A disabled the page and B, opened above it, disabled A. If B closes first, A is the
        // top one and is enabled, while the page stays in A's list. If A closes first, the page
        // moves to B's list and is enabled when B closes.
        if (top && widget != top) {
            // Still covered by another open dialog: that one gives it back when it closes.
            if (!top->_disabled.contains(widget))
                top->_disabled.append(widget);
            continue;
        }
        widget->setEnabled(true);
    }
    if (top) {
        top->setFocus(Qt::OtherFocusReason);
    } else if (_focusBefore && _focusBefore->isEnabled() && _focusBefore->isVisible()) {
        _focusBefore->setFocus(Qt::OtherFocusReason);
    }
}

QList<QWidget *> OverlayDialog::focusChain() const
{
    QList<QWidget *> chain;
    // Walks the window's focus chain, which follows the order the controls were added in.
    for (QWidget *w = _card->nextInFocusChain(); w && w != _card; w = w->nextInFocusChain()) {
        if (!_card->isAncestorOf(w))
            continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(_card)
            && !chain.contains(w))
            chain.append(w);
    }
    return chain;
}

bool OverlayDialog::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab stay inside the card.
    const QList<QWidget *> chain = focusChain();
    // With nothing to focus in the card the dialog takes the focus itself. Returning true keeps Qt
    // from moving it elsewhere.
    if (chain.isEmpty()) {
        setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    // Gives -1 right after opening, when the dialog itself has the focus: Tab then goes to the
    // first control and Shift+Tab to the last.
    const qsizetype at = chain.indexOf(window()->focusWidget());
    // A step back is made by adding size - 1, which keeps the index from going negative. With
    // three controls, Shift+Tab on index 0 gives (0 + 2) % 3 = 2.
    qsizetype target = 0;
    if (at < 0)
        target = next ? 0 : chain.size() - 1;
    else
        target = (at + (next ? 1 : chain.size() - 1)) % chain.size();
    chain[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void OverlayDialog::placeCard()
{
    _card->adjustSize();
    // In a window 980 wide the card gets between 280 and 900. In one 300 wide the upper limit
    // would be 220; the inner max raises it to 280, because clamp needs its bounds in order.
    const int w = std::clamp(_card->sizeHint().width(), 280, std::max(280, width() - 80));
    // Wrapped text makes the height depend on the width chosen above. A layout without such a
    // dependence reports no positive height, and the size hint is used.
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
    // Presses on an empty part of the card are passed up to the dialog too, so the position has to
    // be checked.
    if (!_card->geometry().contains(event->position().toPoint()) && _dismissible)
        done(-1);
    event->accept();
}

void OverlayDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        if (_dismissible)
            done(-1);
        // Accepted even if the dialog may not be dismissed, so that Escape does not travel on to
        // the window.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool OverlayDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Only the size is followed; the event itself is not consumed and reaches the window as usual.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeCard();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zelk
