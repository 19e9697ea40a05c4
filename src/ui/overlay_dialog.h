#pragma once

#include <QCoroTask>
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
class OverlayDialog : public QWidget
{
    Q_OBJECT
public:
    OverlayDialog(QWidget *window, const QString &title, bool barrierDismissible = true);

    // Content below the title; the dialog takes ownership.
    void setContent(QWidget *content);
    void setMessage(const QString &text);
    QLabel *messageLabel() const { return _message; }
    QPushButton *addButton(const QString &text, int result);
    void setTitle(const QString &title);

    void open();
    void done(int result);
    bool isDismissible() const { return _dismissible; }

    // Opens the dialog and waits until it closes; gives its result.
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

private:
    void placeCard();

    QWidget *_card;
    QLabel *_title;
    QLabel *_message = nullptr;
    QVBoxLayout *_cardLayout;
    QHBoxLayout *_buttons;
    bool _dismissible;
    bool _done = false;
};

} // namespace zelk
