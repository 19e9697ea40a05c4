#pragma once

#include "firmware/firmware_image.h"
#include "hub/broadcast_stream.h"
#include "hub/bus_owner.h"
#include "hub/firmware_update_types.h"
#include "hub/request_slot.h"
#include "link/frame_schedule.h"
#include "link/serial_port.h"
#include "protocol/frame_cutter.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

#include <memory>
#include <optional>
#include <utility>

namespace zelk {

// The servo an ID scan found.
struct ServoScanResult
{
    int address = 0;
    int productCode = 0;
    int version = 0;
    bool operator==(const ServoScanResult &) const = default;
};


// The hub of the main window: owns the port, the receive buffer, the request slots, the busy flags,
// the selected servo and the language flag, and offers the pages their bus operations. It never
// opens a dialog; it tells the window through signals.
class HomePageState : public QObject
{
    Q_OBJECT
public:
    explicit HomePageState(SerialPortProvider *ports, QObject *parent = nullptr);
    ~HomePageState() override;

    // ---- state the window reads ----
    bool isJapanese() const { return _isJapanese; }
    bool isConnected() const { return _isConnected; }
    std::optional<QString> connectedPortName() const { return _connectedPortName; }
    int selectedServoAddress() const { return _selectedServoAddress; }
    // The four busy flags, read from the bus's owner: a firmware update (also while an update that
    // keeps the servo's settings saves or writes them back, and while LOAD or a search asks for a
    // boot loader at 500 kbps), synchro learning, IS THIS YOU and auto travel.
    bool firmwareUpdateBusy() const;
    bool synchroBusy() const { return _holder && _holder->run == BusUse::SynchroLearning; }
    bool synchroA4Allowed() const { return _synchroA4Allowed; }
    bool isThisYouBusy() const { return _holder && _holder->run == BusUse::IsThisYou; }
    bool autoTravelBusy() const { return _holder && _holder->run == BusUse::AutoTravel; }
    int lastA4Position() const { return _lastA4Position; }
    void setLastA4Position(int position) { _lastA4Position = position & 0xFFFF; }
    int isThisYouSessionKey() const { return _isThisYouSessionKey; }
    // The open port, for the pages that write frames themselves; null while disconnected.
    SerialPort *port() const { return _port.get(); }

    // ---- the bus's one owner (the table is in bus_owner.cpp) ----
    // The run that holds the bus, and the addresses it fixed when it started (empty: the whole bus).
    std::optional<BusUse> busHolder() const;
    QList<int> busTargets() const;
    // The holder's ticket while run holds the bus, else 0. A page's operations carry it while the
    // page's own run holds the bus (synchro learning, auto travel), so the run's frames go out and
    // nobody else's do.
    BusTicket ticketOf(BusUse run) const;
    // Why use may not go ahead now, in the current language (the holder's message); none when it
    // may. Requests that carry the holder's ticket always may.
    std::optional<QString> busRefusal(BusUse use, BusTicket by = 0) const;
    // Takes the bus for a run on the addresses it works on (empty: the whole bus); none, with the
    // holder's message in refusal, when the table refuses. within: the ticket of the run this one is
    // part of: it then runs under that hold, which the outer run gives back.
    std::optional<BusHold> takeBus(BusUse run, QList<int> targets, BusTicket within = 0, QString *refusal = nullptr);
    // What the holder can be asked while it runs (cancel, what closing would leave); the run sets
    // it after taking the bus and it is forgotten when the bus is given back.
    void setBusControl(BusTicket ticket, BusRunControl *control);
    // What closing the window now would leave behind, from the run that holds the bus; empty when
    // nothing needs saying.
    QString closeWarning() const;
    // Used by BusHold.
    void _releaseBus(BusTicket ticket);

    // ---- link ----
    QStringList _getAvailableComPorts() const;
    // Opens and configures the port; on failure emits connectionFailed and leaves the state as it was.
    bool _connectToPort(const QString &name);
    // Whether the last failed _connectToPort failed because this user may not open the port.
    bool lastConnectionDenied() const { return _lastConnectionDenied; }
    void _onDataReceived(const QByteArray &chunk);
    void _disconnect();
    QByteArray rxBufferBytes() const { return _rxBuffer.pendingBytes(); }
    // Received bytes that made no frame (noise, or two servos answering at once), since the hub began.
    qint64 receivedNoiseBytes() const { return _rxBuffer.discardedBytes(); }
    // Re-applies the line settings at another rate; everything received before the change is
    // dropped. Throws SerialError ("ZELK port is not open." without an open port).
    void _setZelkBaudRate(int baudRate);

    // ---- language and selection ----
    void _toggleLanguage();
    // Refused (false) while a run holds the bus, unless by is its ticket: every run keeps the
    // servo it started with.
    bool _setSelectedServoAddress(int address, BusTicket by = 0);

    // ---- busy flags ----
    // Each takes the bus for its run when set (nothing while another run holds it: the flag then
    // stays clear) and gives it back when cleared.
    void _setSynchroBusy(bool busy);
    void _setSynchroA4Allowed(bool allowed);
    void _setAutoTravelBusy(bool busy);
    void _setIsThisYouBusy(bool busy);
    void _setFirmwareUpdateBusy(bool busy);

    // ---- requests ----
    // Every request is refused (none, false, nothing sent) while a run holds the bus, unless it
    // carries that run's ticket (by), and without an open port.
    QCoro::Task<std::optional<QString>> readParameter(int order);
    QCoro::Task<std::optional<QString>> readParameterAtAddress(int address, int order, BusTicket by = 0);
    void _sendGetCommandToAddress(int order, int address, BusTicket by = 0);
    void sendSetCommand(int order, int value);
    QCoro::Task<bool> sendSetCommandAndWait(int order, int value);
    QCoro::Task<bool> sendSetCommandAndWaitAtAddress(int address, int order, int value, BusTicket by = 0);
    void sendParamWriteLabel(int label);
    QCoro::Task<bool> sendParamWriteLabelAndWaitAtAddress(int address, int label, BusTicket by = 0);
    void sendA4Once();
    QCoro::Task<std::optional<int>> readNeutral();
    void sendParameterResetCommand();
    // The Parameter Reset button: resets only while connected and no run holds the bus.
    bool parameterResetAvailable() const;
    void _onParameterResetPressed();
    // SET ID's frame: the servo at address takes the new ID and Sub ID (no reply is awaited).
    // Refused like the other requests. A write the port rejects throws SerialError.
    bool sendServoIdChange(int address, int newAddress, BusTicket by = 0);
    // The same, then waits until the servo answers at its new address (a product read, a few tries);
    // true once it does. Used where nobody looks at the bus: zelk-cli set-id, the runs that move a
    // servo back to its address.
    QCoro::Task<bool> moveServo(int address, int newAddress, BusTicket by = 0);

    // ---- ID tools ----
    // Probes ID 1..50, Sub ID 1..4 in order; the first servo that answers both product and version
    // becomes the selected servo (without a redraw). Holds the bus as ID SCAN.
    QCoro::Task<std::optional<ServoScanResult>> scanServoId();
    // One scan probe: the unsigned 16-bit value of the reply, none after 40 ms. Refused like a read.
    QCoro::Task<std::optional<int>> readScanOrder(int address, int order, BusTicket by = 0);
    // Probes every address (ID 1..50, Sub ID 1..4, in scanServoId's order) for its product, then asks
    // every servo that answered for its version, and gives every servo that answered both. Probes are
    // paced by the wire: each goes out once the previous probe and its reply would be off the line
    // plus perAddressWait for the servo to answer; a reply counts for the address it carries whenever
    // it arrives, since a USB adapter may hold it back for its latency timer. After the last probe of
    // each round the scan waits a grace period: at least kScanGrace, longer when replies took longer.
    // progress gets each address before its product probe. Holds the bus as a bus scan (within: the
    // run it is part of); refused (empty) while another run holds it. Never changes the selected
    // servo. A write the port rejects throws SerialError (bus_scan.cpp).
    static constexpr std::chrono::microseconds kDefaultBusScanWait{1300};
    static constexpr std::chrono::milliseconds kScanGrace{50};
    QCoro::Task<QList<ServoScanResult>> scanAllServos(std::chrono::microseconds perAddressWait,
                                                      std::function<void(int address)> progress,
                                                      BusTicket within = 0);
    // A scan of either kind holds the bus.
    bool scanInProgress() const;
    // Numbers up to four servos of one surface; gives the address byte each identified servo reported.
    QCoro::Task<QList<int>> runIsThisYouAssignmentSession(int targetId, int count, std::function<void(int)> progress);
    int _nextIsThisYouSessionKey();
    // Ends a running IS THIS YOU session as a step time-out would, without waiting out the 15.3 s;
    // the run gives the servos numbered so far (the window closing). Nothing without a session.
    void endIsThisYouSession();

    // ---- synchro (hub_synchro.cpp) ----
    // One position command to every servo of the address's ID, unlogged. While the synchro wizard
    // holds the bus it passes only during a sweep; while another run holds it, never. Throws
    // SerialError when the port refuses it.
    void sendA4PositionRaw(int address, int position);
    // A learning sweep: one position command per position, step apart, to every servo of the
    // address's ID, unlogged, sent by the link's schedule thread. Each frame passes the same gate as
    // sendA4PositionRaw at its due time. True when it ran through; false when it was stopped (the
    // gate closing: _setSynchroA4Allowed(false)). A write the port refuses ends it with SerialError.
    QCoro::Task<bool> sendA4Sweep(int address, QList<int> positions, std::chrono::milliseconds step);
    // Up to 27 values of a learned table from entry offset (0..1023) on; none after 180 ms.
    QCoro::Task<std::optional<QList<double>>> readSynchroTableChunkAtAddress(int address, int offset, BusTicket by = 0);

    // ---- firmware transfer (firmware_update_run.cpp) ----
    // Writes the image into the selected servo through its boot loader; the servo is the one
    // selected when it starts, and every frame goes to it whatever is selected meanwhile. Holds the
    // bus as a firmware update (within: the run it is part of). Never throws; every failure ends in
    // a result with its message.
    // With bootLoaderWaiting (the servo was found in its boot loader) the run skips the request to the
    // application and goes on as its own recovery does: one status query at 500 kbps, then the erase.
    QCoro::Task<FirmwareUpdateResult> startFirmwareUpdate(FirmwareImage image,
                                                          std::function<void(const FirmwareUpdateProgress &)> onProgress,
                                                          bool bootLoaderWaiting = false, BusTicket within = 0);
    // After a LOAD that no application answered: one status query at 500 kbps at the selected
    // address (or at address), the port back at 250 kbps afterwards. True when a boot loader
    // answered. Refused (false, no frame) while another run holds the bus, and on a port that cannot
    // change its speed (boot_loader_search.cpp).
    QCoro::Task<bool> findWaitingBootLoader(std::optional<int> address = std::nullopt, BusTicket within = 0);
    // One status query at 500 kbps to each address from first to last (address bytes, in order),
    // paced like the full-bus scan; gives the addresses whose boot loader answered. Refused (empty)
    // like findWaitingBootLoader. progress gets each address before its query.
    QCoro::Task<QList<int>> scanWaitingBootLoaders(int firstAddress, int lastAddress,
                                                   std::function<void(int address)> progress = {});
    // What LOAD learned about a servo during this connection; none after a connect or disconnect.
    std::optional<KnownServo> knownServo() const { return _knownServo; }
    void _rememberServo(std::optional<KnownServo> servo) { _knownServo = std::move(servo); }
    // Asks a running firmware update to stop. Until COMMIT goes out it ends at once (a reply it waits
    // for is given up) with a cancelled result, through its usual clean-up, which puts the port back
    // at 250 kbps and frees the bus. Once COMMIT is on the wire the run waits for its answer and
    // reports what the servo then answers. An update that keeps the settings stops before its
    // transfer; once the transfer ran it writes them back to the end. An update of every servo stops
    // after the servo it is updating. Nothing happens while no update runs.
    void cancelFirmwareUpdate();

    // ---- settings kept across a firmware update (keep_settings_run.cpp) ----
    // Whether another servo answers at ID 1 / Sub ID 1, where the servo at address comes back after
    // an update (false for address 1 itself). Two product reads; a read slot still busy with an
    // earlier request is waited for. None when it could not be asked (another run holds the bus, no
    // port): the caller must not take that for "nobody there".
    QCoro::Task<std::optional<bool>> otherServoAtFactoryAddress(int address, BusTicket by = 0);
    // The update of startFirmwareUpdate with the selected servo's settings kept: refused without a
    // frame to the servo while another servo answers at ID 1 / Sub ID 1; the servo's profile is
    // saved to a timestamped file in folder first; after the update the profile is written back to
    // the restarted servo at address 1 (parameters the new firmware lacks are left out and named),
    // every value read back, each group saved, then its old ID and Sub ID set, and the servo is
    // selected again there. The file is removed only after all that succeeded and every value of it
    // went back; otherwise it names it and how to write it back (result's profileFile). A servo found
    // waiting in its boot loader instead of answering is restored with the image and then given the
    // settings of the newest file a failed run kept for its address. Never throws.
    QCoro::Task<FirmwareUpdateResult> startFirmwareUpdateKeepingSettings(
        FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress, QString folder,
        KeepSettingsAdvice advice = {});
    // Why such an update is refused while another servo answers at ID 1 / Sub ID 1.
    static QString factoryAddressClashMessage(bool japanese);
    // Why it is refused when that could not be asked.
    static QString factoryAddressUnknownMessage(bool japanese);
    // The folder the window and zelk-cli keep those profiles in: the user's data folder.
    static QString keptSettingsFolder();
    // The newest profile a run that keeps settings left in folder for the servo at address; empty
    // when there is none.
    static QString newestKeptSettingsFile(const QString &folder, int address);
    // The profile file of the run that keeps settings, while it exists; empty otherwise.
    QString keptSettingsFile() const;
    // The outcome of the last such run, once: the FW UPDATE page that started it takes it, or the
    // page shown after it when the user looked at another tab meanwhile (a failure names the file).
    std::optional<FirmwareUpdateResult> takeKeepSettingsOutcome() { return std::exchange(_keepSettingsOutcome, std::nullopt); }
    void _setKeepSettingsOutcome(FirmwareUpdateResult result) { _keepSettingsOutcome = std::move(result); }
    // Sends one FWUP frame (command = sync byte 0x20 or 0x21) to the selected servo, up to retries + 1
    // times; gives the whole reply frame, or none when no attempt was answered or no port is open.
    QCoro::Task<std::optional<QByteArray>> _sendFwupAndWait(int command, QByteArray payload, int order,
                                                            std::chrono::milliseconds timeout, int retries = 0);
    // The same to another address than the selected one. givenUp is asked after every wait: true
    // ends the exchange at once with none.
    QCoro::Task<std::optional<QByteArray>> _sendFwupAndWaitAt(int address, int command, QByteArray payload, int order,
                                                              std::chrono::milliseconds timeout, int retries = 0,
                                                              std::function<bool()> givenUp = {});
    // The named fields of a 26-byte FWUP STATUS reply; throws std::runtime_error
    // "Invalid FWUP STATUS frame." for anything else.
    static QMap<QString, qint64> _parseFwupReply(const QByteArray &frame);
    // The boot loader's name of an error code, "UNKNOWN(code)" outside its table.
    static QString _fwupErrorText(int code);
    static QByteArray _be16(int value);
    static QByteArray _be32(std::uint32_t value);
    static std::uint32_t _getBe32(const QByteArray &frame, int offset);

    // ---- dispatcher ----
    void _processPacket(const QByteArray &frame);
    void _broadcastParameterValue(int order, const QString &text);

    // ---- streams ----
    BroadcastStream<int> &neutralStream() { return _neutralStream; }
    BroadcastStream<int> &currentPositionStream() { return _currentPositionStream; }
    BroadcastStream<int> &currentPowerStream() { return _currentPowerStream; }
    BroadcastStream<int> &currentTemperatureStream() { return _currentTemperatureStream; }
    BroadcastStream<int> &servoVoltageStream() { return _servoVoltageStream; }
    BroadcastStream<QString> &holdingGainStream() { return _holdingGainStream; }
    BroadcastStream<QString> &integerGainStream() { return _integerGainStream; }
    BroadcastStream<QString> &dampingGainStream() { return _dampingGainStream; }
    BroadcastStream<QString> &boostGainStream() { return _boostGainStream; }
    BroadcastStream<QString> &alarmLevelStream() { return _alarmLevelStream; }
    BroadcastStream<QString> &alarmDelayStream() { return _alarmDelayStream; }
    BroadcastStream<QString> &motionAngleStream() { return _motionAngleStream; }
    BroadcastStream<QString> &slowStartStream() { return _slowStartStream; }
    BroadcastStream<QString> &stopModeStream() { return _stopModeStream; }
    BroadcastStream<QString> &pwmModeStream() { return _pwmModeStream; }
    BroadcastStream<QString> &interpolateModeStream() { return _interpolateModeStream; }
    // The text stream of an order, or null for orders without one.
    BroadcastStream<QString> *textStreamOf(int order);

signals:
    // The window redraws from the hub's state.
    void changed();
    // Opening a port failed; the window shows "Connection Error".
    void connectionFailed(const QString &portName);

protected:
    // Whether a request may go out now: no run holds the bus, or by is the holder's ticket; and a
    // port is open.
    bool refused(BusTicket by) const;
    // Waits (a little, when mayWait) for a slot that an earlier request still holds; false when it
    // stays taken. A run's own requests wait; a page's request finds the slot taken and is refused.
    template<typename T>
    QCoro::Task<bool> _slotFree(RequestSlot<T> &slot, bool mayWait);
    // Writes a frame and logs it; a write the port rejects throws SerialError.
    void _writeFrame(const QByteArray &frame, const QString &logPrefix);
    void _sendA4OnceNow();
    void _redraw();
    // What a sweep frame meets at the gate now; the running sweep is told whenever it changes.
    StreamGate _sweepGate() const;
    void _updateSweepGate();
    void _stopSweep();

    SerialPortProvider *_ports;
    std::unique_ptr<SerialPort> _port;
    FrameCutter _rxBuffer;
    bool _isConnected = false;
    std::optional<QString> _connectedPortName;
    bool _lastConnectionDenied = false;

    bool _isJapanese = false;
    int _selectedServoAddress = 1;
    int _lastA4Position = 32767;
    int _isThisYouSessionKey = 1;

    // The one row of the owner table in use: the run that holds the bus.
    struct BusHolder
    {
        BusUse run = BusUse::FirmwareUpdate;
        BusTicket ticket = 0;
        QList<int> targets;
        BusRunControl *control = nullptr;
    };
    std::optional<BusHolder> _holder;
    BusTicket _lastTicket = 0;
    // The hold behind a busy flag that a page sets (synchro learning, auto travel) or a test sets.
    std::optional<BusHold> _flagHold;
    std::optional<FirmwareUpdateResult> _keepSettingsOutcome;
    bool _synchroA4Allowed = false;

    RequestSlot<QString> _pendingGet;
    RequestSlot<bool> _pendingSet;
    RequestSlot<int> _pendingNeutral;
    RequestSlot<int> _pendingScan;
    RequestSlot<QList<double>> _pendingTableChunk; // order = offset key (offset | 0x8000)
    RequestSlot<int> _pendingIsThisYou;            // address = key, order = byte 5, expectedValue = byte 6
    RequestSlot<QByteArray> _pendingFirmware;

    BroadcastStream<int> _neutralStream;
    BroadcastStream<int> _currentPositionStream;
    BroadcastStream<int> _currentPowerStream;
    BroadcastStream<int> _currentTemperatureStream;
    BroadcastStream<int> _servoVoltageStream;
    BroadcastStream<QString> _holdingGainStream;
    BroadcastStream<QString> _integerGainStream;
    BroadcastStream<QString> _dampingGainStream;
    BroadcastStream<QString> _boostGainStream;
    BroadcastStream<QString> _alarmLevelStream;
    BroadcastStream<QString> _alarmDelayStream;
    BroadcastStream<QString> _motionAngleStream;
    BroadcastStream<QString> _slowStartStream;
    BroadcastStream<QString> _stopModeStream;
    BroadcastStream<QString> _pwmModeStream;
    BroadcastStream<QString> _interpolateModeStream;

private:
    // The runs work the bus through the hub's slots and writes.
    friend class FirmwareUpdateRun;
    friend class KeepSettingsRun;
    friend class BootLoaderLine;
    friend class PacedScan;

    void _setFlagHold(BusUse run, bool busy);
    void _handleSynchroTableChunk(const QByteArray &frame);
    // The same as the public read, with the slot and the refusal already checked by the caller.
    QCoro::Task<std::optional<QString>> _readAt(int address, int order);
    QCoro::Task<std::optional<int>> _probeScanOrder(int address, int order, std::chrono::milliseconds timeout);
    // Why a firmware update may not start now (in the current language); none when it may.
    std::optional<QString> _firmwareUpdateRefusal(BusTicket within) const;

    std::weak_ptr<FrameSchedule> _sweepSchedule;
    int _sweepStreamId = 0;
    int _stoppedSweepStreamId = 0; // the last sweep that the gate ended

    std::optional<KnownServo> _knownServo;

    // Replies of a paced scan round, kept by the address they carry whenever they arrive.
    struct ScanCollector
    {
        int order = 0;
        bool firmware = false;       // FWUP STATUS replies (value = their error code) instead of plain ones
        QMap<int, int> values;       // address -> value of its first reply
        QMap<int, double> sentAtMs;  // address -> when its probe was written
        double longestDelayMs = 0.0; // the slowest reply seen, from its probe's write
    };
    std::optional<ScanCollector> _scanCollector;
    void _collectScanReply(int address, int order, int value, bool firmware);
};

} // namespace zelk
