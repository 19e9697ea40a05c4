#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;
class QPushButton;

namespace zelk {

// A dialog drawn inside the window: a dimmed barrier over the whole window and a card in the middle
// with a title, content and text buttons. A click on the barrier closes a dismissible dialog with
// result -1 (and so does Escape). The dialog deletes itself after it has closed.
//
// While it is open the dialog is modal: everything else in the window is disabled (so neither the
// keyboard, a shortcut nor an accessibility action reaches it) and Tab cycles inside the card. On
// closing, exactly what the dialog disabled is enabled again and the focus goes back to where it
// was. A dialog opened on top of another one disables that one in turn.
class OverlayDialog : public QWidget
{
    Q_OBJECT
public:
    // A window's child with this property set to true stays usable while a dialog is open (the
    // message bar, which only shows text).
    static constexpr const char *kStaysActiveUnderDialogs = "zelkStaysActiveUnderDialogs";

    OverlayDialog(QWidget *window, const QString &title, bool barrierDismissible = true);
    ~OverlayDialog() override;

    // Content below the title; the dialog takes ownership.
    void setContent(QWidget *content);
    void setMessage(const QString &text);
    QLabel *messageLabel() const { return _message; }
    QPushButton *addButton(const QString &text, int result);
    void setTitle(const QString &title);

    void open();
    void done(int result);
    bool isDismissible() const { return _dismissible; }
    bool isFinished() const { return _done; }
    // The result it closed with; -1 while open.
    int result() const { return _result; }
    QString title() const;

    // Opens the dialog and waits until it closes; gives its result, or -1 ("no answer") when the
    // dialog is destroyed without being closed (the wait then resumes from the event loop).
    static QCoro::Task<int> execAsync(QPointer<OverlayDialog> dialog);

    // The open overlay dialogs of a window, topmost last (tests and the window use it).
    static QList<OverlayDialog *> openDialogs(const QWidget *window);

signals:
    void finished(int result);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void placeCard();
    void makeRestInert();
    void restoreRest();
    QList<QWidget *> focusChain() const;

    QWidget *_card;
    QLabel *_title;
    QLabel *_message = nullptr;
    QVBoxLayout *_cardLayout;
    QHBoxLayout *_buttons;
    bool _dismissible;
    bool _done = false;
    int _result = -1;
    // What this dialog disabled when it opened, to be enabled again when it closes.
    QList<QPointer<QWidget>> _disabled;
    QPointer<QWidget> _focusBefore;
};

} // namespace zelk
