#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QLineEdit;
class QTableView;

namespace zelk {

class BusLogModel;
class HomePageState;
class ZelkOutlineButton;
class ZelkSelectBox;

// The bus monitor: a window of its own beside the fixed-size main window, listing every line of the
// diagnostic log with its time since connecting. Filters by kind and address, pause, clear, copy and
// save. Its texts follow the hub's language flag.
class BusMonitorWindow : public QWidget
{
    Q_OBJECT
public:
    // parent: the main window, so the monitor closes with it; it is a window of its own all the same.
    explicit BusMonitorWindow(HomePageState &hub, QWidget *parent = nullptr);
    ~BusMonitorWindow() override;

    // The kinds of the filter drop-down, in its order: a mask each ("All" first).
    static std::uint32_t kindMaskOfChoice(int choice);
    static int kindChoiceCount();

    BusLogModel *model() const { return _model; }
    QTableView *view() const { return _view; }
    ZelkSelectBox *kindFilter() const { return _kindFilter; }
    QLineEdit *addressEdit() const { return _address; }
    ZelkOutlineButton *pauseButton() const { return _pause; }
    ZelkOutlineButton *clearButton() const { return _clear; }
    ZelkOutlineButton *copyButton() const { return _copy; }
    ZelkOutlineButton *saveButton() const { return _save; }
    QLabel *countsLabel() const { return _counts; }
    QLabel *messageLabel() const { return _message; }

    bool isPaused() const { return _paused; }
    void setPaused(bool paused);
    // The view keeps the newest line in sight (not paused, not scrolled up by the user).
    bool isFollowing() const { return _following && !_paused; }
    // The selected lines as "time<TAB>line", one a line, onto the clipboard; how many were copied.
    int copySelection();
    // Saves the lines shown and tells the outcome below the list; true when saved.
    bool saveShownTo(const QString &path);
    // Replaces the save dialog (tests): gives the chosen path, or an empty text for cancel.
    void setSaveFileChooser(std::function<QString()> chooser) { _chooseSaveFile = std::move(chooser); }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void retranslate();
    void applyAddressText();
    void chooseKind(const QString &label);
    void updateCounts();
    void onSavePressed();
    QString help(const char *english, const char *japanese) const;

    HomePageState &_hub;
    bool _japanese = false;
    BusLogModel *_model;
    QTableView *_view;
    QLabel *_kindLabel;
    ZelkSelectBox *_kindFilter;
    QLabel *_addressLabel;
    QLineEdit *_address;
    ZelkOutlineButton *_pause;
    ZelkOutlineButton *_clear;
    ZelkOutlineButton *_copy;
    ZelkOutlineButton *_save;
    QLabel *_counts;
    QLabel *_message;
    int _kindChoice = 0;
    bool _addressValid = true;
    bool _paused = false;
    bool _following = true;
    bool _scrolling = false;
    std::function<QString()> _chooseSaveFile;
};

} // namespace zelk
