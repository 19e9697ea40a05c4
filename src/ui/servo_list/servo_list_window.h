#pragma once

#include "file_choice.h"
#include "hub/bus_jobs.h"
#include "hub/home_page_state.h"
#include "hub/profile_job.h"
#include "hub/whole_bus_update.h"
#include "profile/bus_file.h"
#include "profile/servo_profile.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QTableWidget;

namespace zelk {

class VirtualServoBus;
class ZelkOutlineButton;

// "Servos": a window of its own beside the main window that scans the whole bus with the hub's
// full-bus scan and lists every servo that answered. Choosing a row makes that servo the selected
// one, which the pages show as their ID and Sub ID. For the selected servo it saves the settings as
// a profile file (the one zelk-cli backup writes), compares them with a file and writes a file back
// (the same code as zelk-cli restore and diff). For the whole bus it saves a bus file, compares the bus
// with one, writes it back, gives a new servo a missing servo's settings and address, and updates
// every servo with its settings kept (the jobs of zelk-cli bus). Its texts follow the hub's language
// flag.
class ServoListWindow : public QWidget
{
    Q_OBJECT
public:
    enum Column { IdColumn, SubIdColumn, AddressColumn, ProductColumn, ModelColumn, VersionColumn, FocColumn, ColumnCount };
    enum DifferenceColumn { NameColumn, ServoValueColumn, FileValueColumn, DifferenceColumnCount };
    enum BusColumn { BusServoColumn, BusStateColumn, BusDetailColumn, BusColumnCount };
    // What the window is doing; one at a time.
    enum class Run { None, Scan, Save, Compare, Write, BusSave, BusCompare, BusWrite, Replace, UpdateAll };
    // What a replacement asks when the new servo is of another product, and what starting an update
    // of every servo asks (tests answer instead of the dialogs).
    using ConfirmReplace = std::function<QCoro::Task<bool>(int target, int fileProduct, int servoProduct)>;
    // The servos to update, given the candidates with their default ticks; none: cancelled.
    using ChooseUpdateServos = std::function<QCoro::Task<std::optional<QList<int>>>(QList<BusUpdateCandidate>)>;
    // Where the firmware comes from: a HEX file, or the newest online file for each product.
    enum class FirmwareSource { None, HexFile, Online };
    using ChooseFirmwareSource = std::function<QCoro::Task<FirmwareSource>()>;

    // parent: the main window, so the list closes with it.
    explicit ServoListWindow(HomePageState &hub, QWidget *parent = nullptr);
    ~ServoListWindow() override;

    ZelkOutlineButton *scanButton() const { return _scan; }
    ZelkOutlineButton *saveButton() const { return _save; }
    ZelkOutlineButton *compareButton() const { return _compare; }
    ZelkOutlineButton *writeButton() const { return _write; }
    ZelkOutlineButton *saveBusButton() const { return _saveBus; }
    ZelkOutlineButton *compareBusButton() const { return _compareBus; }
    ZelkOutlineButton *writeBackButton() const { return _writeBack; }
    ZelkOutlineButton *replaceButton() const { return _replace; }
    ZelkOutlineButton *updateAllButton() const { return _updateAll; }
    QTableWidget *busTable() const { return _busTable; }
    QProgressBar *servoProgressBar() const { return _servoProgress; }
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
    void setConfirmReplace(ConfirmReplace confirm) { _confirmReplace = std::move(confirm); }
    void setChooseUpdateServos(ChooseUpdateServos choose) { _chooseUpdateServos = std::move(choose); }
    void setChooseFirmwareSource(ChooseFirmwareSource choose) { _chooseFirmwareSource = std::move(choose); }
    // The servos behind VIRTUAL: while it is the connected port, the window unplugs the selected
    // servo and plugs in a factory-new one (a bench to try every bus job without hardware).
    void setVirtualBench(VirtualServoBus *bench);
    ZelkOutlineButton *unplugButton() const { return _unplug; }
    ZelkOutlineButton *plugNewButton() const { return _plugNew; }
    // "Unplug servo": the selected servo leaves the virtual bus.
    void unplugSelectedServo();
    // "Plug in new servo...": a factory-new servo of a chosen product at ID 1 / Sub ID 1.
    QCoro::Task<> plugInNewServo();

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

    // "Save bus...": every servo the full-bus scan finds, read into a chosen bus file.
    QCoro::Task<> saveBus();
    // "Compare bus with file...": one row per servo of the bus and of a chosen bus file, each servo
    // present in the file ticked to be written back.
    QCoro::Task<> compareBusWithFile();
    // "Write back...": the ticked servos of the comparison shown, each through the profile restore.
    QCoro::Task<> writeBack();
    // "Replace a servo...": the chosen row "in the file, not on the bus" (or the only one) is given to
    // the new servo at ID 1 / Sub ID 1.
    QCoro::Task<> replaceServo();
    // "Update every servo...": continues a cut-off update, or chooses the firmware and the servos and
    // updates them in turn with their settings kept; while it runs the button cancels it (between
    // servos).
    QCoro::Task<> updateEveryServo();
    // Continues the cut-off update of every servo from its journal.
    QCoro::Task<> resumeBusUpdate();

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
    enum class Purpose { Scan, Choose, Profile, Bus };

    struct BusComparison
    {
        QString path;
        BusFile file;
        QList<BusComparisonRow> rows;
    };

    void retranslate();
    void fillTable();
    void fillDifferences();
    void fillBusTable();
    QList<int> tickedBusAddresses() const;
    // Progress of a bus job into the bar and the message line, safe once the window is gone.
    BusProgress busProgress();
    void updateProgress(const BusUpdateProgress &progress);
    void showUpdateOutcome(const BusUpdateResult &result);
    QCoro::Task<bool> askReplace(int target, int fileProduct, int servoProduct);
    QCoro::Task<std::optional<QList<int>>> askUpdateServos(QList<BusUpdateCandidate> candidates);
    QCoro::Task<FirmwareSource> askFirmwareSource();
    // The images for the update: a chosen HEX file, or the newest online file of each product of servos.
    QCoro::Task<std::optional<QList<BusUpdateImage>>> firmwareFor(FirmwareSource source, QList<ServoScanResult> servos);
    KeepSettingsAdvice busUpdateAdvice() const;
    void showBenchBar();
    void markSelectedServo();
    void showMessage(const QString &text);
    void setRun(Run run);
    void progressTo(int done, int total);
    // Moves the progress bar while this window lives.
    ProfileProgress progressSink();
    // Starts a profile job on the servo and reads its settings; none when the job was refused (said).
    QCoro::Task<std::optional<ProfileReadResult>> readSettings(ProfileJob::Kind kind, int address);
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
    ZelkOutlineButton *_saveBus;
    ZelkOutlineButton *_compareBus;
    ZelkOutlineButton *_writeBack;
    ZelkOutlineButton *_replace;
    ZelkOutlineButton *_updateAll;
    ZelkOutlineButton *_unplug;
    ZelkOutlineButton *_plugNew;
    QWidget *_benchBar;
    QPointer<VirtualServoBus> _bench;
    QProgressBar *_progress;
    QProgressBar *_servoProgress;
    QTableWidget *_table;
    QLabel *_comparisonLabel;
    QTableWidget *_differences;
    QTableWidget *_busTable;
    QLabel *_message;
    QList<Found> _found;
    std::optional<Comparison> _comparison;
    QSet<int> _leave; // orders of the comparison the user unticked
    std::optional<BusComparison> _busComparison;
    QSet<int> _busToggled; // addresses of the bus comparison the user ticked or unticked
    ConfirmReplace _confirmReplace;
    ChooseUpdateServos _chooseUpdateServos;
    ChooseFirmwareSource _chooseFirmwareSource;
};

} // namespace zelk
