#pragma once

#include "file_choice.h"
#include "hub/home_page_state.h"
#include "profile/servo_profile.h"

#include <QCoroTask>
#include <QList>
#include <QScopeGuard>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QTableWidget;

namespace zelk {

class ZelkOutlineButton;

// "Servos": a window of its own beside the main window that scans the whole bus with the hub's
// full-bus scan and lists every servo that answered. Choosing a row makes that servo the selected
// one, which the pages show as their ID and Sub ID. For the selected servo it saves the settings as
// a profile file (the one zelk-cli backup writes), compares them with a file and writes a file back
// (the same code as zelk-cli restore and diff). Its texts follow the hub's language flag.
class ServoListWindow : public QWidget
{
    Q_OBJECT
public:
    enum Column { IdColumn, SubIdColumn, AddressColumn, ProductColumn, ModelColumn, VersionColumn, FocColumn, ColumnCount };
    enum DifferenceColumn { NameColumn, ServoValueColumn, FileValueColumn, DifferenceColumnCount };
    // What the window is doing; one at a time.
    enum class Run { None, Scan, Save, Compare, Write };

    // parent: the main window, so the list closes with it.
    explicit ServoListWindow(HomePageState &hub, QWidget *parent = nullptr);
    ~ServoListWindow() override;

    ZelkOutlineButton *scanButton() const { return _scan; }
    ZelkOutlineButton *saveButton() const { return _save; }
    ZelkOutlineButton *compareButton() const { return _compare; }
    ZelkOutlineButton *writeButton() const { return _write; }
    QProgressBar *progressBar() const { return _progress; }
    QTableWidget *table() const { return _table; }
    QTableWidget *differenceTable() const { return _differences; }
    QLabel *comparisonLabel() const { return _comparisonLabel; }
    QLabel *messageLabel() const { return _message; }
    bool isScanning() const { return _run == Run::Scan; }
    bool isBusy() const { return _run != Run::None; }
    Run run() const { return _run; }

    // The file dialogs (the system's by default; tests answer with a path).
    void setChooseFile(ChooseFile choose) { _chooseFile = std::move(choose); }

    // Scans the bus and fills the list; refused with a message while another run holds the bus.
    QCoro::Task<> scanBus();
    // Makes the servo of a row the selected one (refused, with a message, while a run holds the bus).
    void chooseRow(int row);

    // "Save settings...": reads the selected servo and writes its profile to a chosen file.
    QCoro::Task<> saveSettings();
    // "Compare with file...": reads the selected servo and lists every value that differs from a
    // chosen profile, each ticked to be written.
    QCoro::Task<> compareWithFile();
    // "Write file to servo...": writes the ticked values of the comparison shown, reads each back and
    // saves each group once. Without a comparison of the selected servo it compares first.
    QCoro::Task<> writeFileToServo();

private:
    struct Found
    {
        ServoScanResult servo;
        std::optional<bool> hasFoc; // none: the servo did not answer the question
    };
    struct Comparison
    {
        int address = 0;
        QString path;
        ServoProfile file;
        ServoProfile servo;
        QList<ProfileDifference> differences;
    };
    enum class Purpose { Scan, Choose, Profile };

    void retranslate();
    void fillTable();
    void fillDifferences();
    void markSelectedServo();
    void showMessage(const QString &text);
    void setRun(Run run);
    void progressTo(int done, int total);
    // Moves the progress bar while this window lives.
    ProfileProgress progressSink();
    // The orders ticked to be written, in the file's order.
    QList<int> tickedOrders() const;
    QCoro::Task<bool> confirmOtherProduct(int fileProduct, int servoProduct, int address);
    // Why the bus cannot be used for this now; empty when it can.
    QString refusal(Purpose purpose) const;
    // Says why the bus cannot be used for this now; true when it cannot.
    bool refused(Purpose purpose);
    // Marks the window busy with run until the returned guard goes (the window may be gone by then).
    QScopeGuard<std::function<void()>> runScope(Run run);
    QString help(const char *english, const char *japanese) const;
    QString sentenceGap() const;

    HomePageState &_hub;
    ChooseFile _chooseFile;
    bool _japanese = false;
    Run _run = Run::None;
    bool _filling = false;
    ZelkOutlineButton *_scan;
    ZelkOutlineButton *_save;
    ZelkOutlineButton *_compare;
    ZelkOutlineButton *_write;
    QProgressBar *_progress;
    QTableWidget *_table;
    QLabel *_comparisonLabel;
    QTableWidget *_differences;
    QLabel *_message;
    QList<Found> _found;
    std::optional<Comparison> _comparison;
    QSet<int> _leave; // orders of the comparison the user unticked
};

} // namespace zelk
