#pragma once

#include "hub/home_page_state.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QTableWidget;

namespace zelk {

class ZelkOutlineButton;

// "Servos": a window of its own beside the main window that scans the whole bus with the hub's
// full-bus scan and lists every servo that answered. Choosing a row makes that servo the selected
// one, which the pages show as their ID and Sub ID. Its texts follow the hub's language flag.
class ServoListWindow : public QWidget
{
    Q_OBJECT
public:
    enum Column { IdColumn, SubIdColumn, AddressColumn, ProductColumn, ModelColumn, VersionColumn, FocColumn, ColumnCount };

    // parent: the main window, so the list closes with it.
    explicit ServoListWindow(HomePageState &hub, QWidget *parent = nullptr);
    ~ServoListWindow() override;

    ZelkOutlineButton *scanButton() const { return _scan; }
    QProgressBar *progressBar() const { return _progress; }
    QTableWidget *table() const { return _table; }
    QLabel *messageLabel() const { return _message; }
    bool isScanning() const { return _scanning; }

    // Scans the bus and fills the list; refused with a message while another run holds the bus.
    QCoro::Task<> scanBus();
    // Makes the servo of a row the selected one (refused, with a message, while a run holds the bus).
    void chooseRow(int row);

private:
    struct Found
    {
        ServoScanResult servo;
        std::optional<bool> hasFoc; // none: the servo did not answer the question
    };
    void retranslate();
    void fillTable();
    void markSelectedServo();
    void showMessage(const QString &text);
    // Why the bus cannot be scanned or a servo chosen now; empty when it can.
    QString refusal(bool forScan) const;
    QString help(const char *english, const char *japanese) const;

    HomePageState &_hub;
    bool _japanese = false;
    bool _scanning = false;
    bool _filling = false;
    ZelkOutlineButton *_scan;
    QProgressBar *_progress;
    QTableWidget *_table;
    QLabel *_message;
    QList<Found> _found;
};

} // namespace zelk
