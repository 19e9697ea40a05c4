#pragma once
// Who may use the one half-duplex bus, and beside whom. A run (a firmware update, a scan, a wizard,
// a profile job) holds the bus from its first frame to its last; everything else that would put
// frames on the line meets the run that holds it, and one table says what then happens.

#include <QList>
#include <QPointer>
#include <QString>

namespace zelk {

class HomePageState;

// Everything that uses the bus, by kind. The first group are runs: each holds the bus while it
// lasts. The rest never hold it.
enum class BusUse : int {
    FirmwareUpdate,
    KeepSettingsUpdate, // a firmware update with the servo's settings saved and written back
    BootLoaderQuery,    // LOAD's question at 500 kbps whether a boot loader waits
    BootLoaderScan,     // the same question to a range of addresses
    BusScan,            // every address of the bus, every servo that answers
    IdScan,             // the first servo that answers
    SynchroLearning,
    IsThisYou,
    AutoTravel,
    ProfileSave,
    ProfileCompare,
    ProfileWrite,
    BusBackup,         // every servo of the bus read into a bus file
    BusCompare,        // every servo of the bus read and compared with a bus file
    BusRestore,        // a bus file written back to the ticked servos
    ReplaceServo,      // a new servo at ID 1 / Sub ID 1 given a missing servo's settings and address
    WholeBusUpdate,    // every ticked servo updated in turn with its settings kept

    PageRequest,     // one request of a page: a LOAD, a SET, a position command
    ServoTestStream, // SERVO TEST's command and polls every 14 ms
    SelectionChange, // another servo chosen: the ID fields, SET ID, a row of the Servos window
    CloseWindow,
    SelfUpdate,      // "Download & Update", which ends the program
};
constexpr int kBusRunCount = static_cast<int>(BusUse::WholeBusUpdate) + 1;
constexpr int kBusUseCount = static_cast<int>(BusUse::SelfUpdate) + 1;

// What a use meets while a run holds the bus.
enum class Beside {
    Allowed, // goes ahead beside the run
    Refused, // does not start; the holder's message says why
    Pauses,  // stops for the run's length and comes back after it
    Asks,    // closing asks first: the run changes what a servo holds
    EndsRun, // closing ends the run as its Cancel does, then closes
};

bool isBusRun(BusUse use);
// What use meets while the run holder holds the bus (the one table).
Beside besideRun(BusUse holder, BusUse use);
// The run changes what a servo holds (firmware, settings, address): closing asks first and a
// self-update is refused while it runs.
bool busRunChangesServo(BusUse run);
// One sentence naming the run that holds the bus: "The firmware update is using the bus."
QString busHolderMessage(BusUse holder, bool japanese);
// The use's name in the code ("FirmwareUpdate"), for logs and test names.
QString busUseName(BusUse use);

// What the hub may ask of the run that holds the bus.
class BusRunControl
{
public:
    virtual ~BusRunControl() = default;
    // Asks the run to stop as its Cancel would.
    virtual void cancel() {}
    // What closing the window now would leave behind, in the language asked for; empty: nothing.
    virtual QString closeWarning(bool japanese) const
    {
        (void)japanese;
        return {};
    }
    // The settings file the run keeps while it exists (an update that keeps the settings).
    virtual QString keptSettingsFile() const { return {}; }
};

// Identifies one hold on the bus. Requests made by the run that holds it carry its ticket and go
// ahead; requests without it meet the table. 0 is nobody's.
using BusTicket = int;

// A run's hold on the bus, given back when it goes (or by release()). A hold taken within another
// run's (the transfer of an update that keeps the settings) shares that run's ticket and gives
// nothing back: the outer run holds the bus until it ends.
class BusHold
{
public:
    BusHold() = default;
    BusHold(BusHold &&other) noexcept;
    BusHold &operator=(BusHold &&other) noexcept;
    BusHold(const BusHold &) = delete;
    BusHold &operator=(const BusHold &) = delete;
    ~BusHold();

    BusTicket ticket() const { return _ticket; }
    explicit operator bool() const { return _ticket != 0; }
    // Gives the bus back now (nothing for a hold within another run's, or an empty one).
    void release();

private:
    friend class HomePageState;
    BusHold(HomePageState *hub, BusTicket ticket, bool owns);

    QPointer<HomePageState> _hub;
    BusTicket _ticket = 0;
    bool _owns = false;
};

} // namespace zelk
