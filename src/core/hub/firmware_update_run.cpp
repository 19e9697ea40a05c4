// The firmware update of the hub: the application restarts into its boot loader at 250 kbps, the boot
// loader erases, takes the image in numbered 230-byte blocks (stop and wait) at 500 kbps and commits.
#include "hub/firmware_update_run.h"

#include "catalog/parameter_catalog.h"
#include "hub/boot_loader_line.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "protocol/frames.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <stdexcept>

namespace zelk {

using namespace std::chrono_literals;

namespace {

// A successful update ends here: the new firmware answers at this address, and run() and
// afterUnansweredCommit() make it the selected servo.
constexpr int kFactoryAddress = 1;
constexpr int kTag = 0x01;
constexpr int kOrderRequest = 0xA0;
constexpr int kOrderBlock = 0xA1;
constexpr int kOrderCommit = 0xA2;
constexpr int kOrderStatus = 0xA3;
constexpr char kRequestLead = 0x02;
// A block's length travels in a single byte of its payload, so this must stay at 255 or below.
constexpr qsizetype kBlockSize = 230;
// Each block names its own target, this base plus its offset in the image: block 0 goes to
// 0x08004000, block 1 to 0x080040E6 (230 bytes on).
constexpr std::uint32_t kFlashStart = 0x08004000;
constexpr qsizetype kReplyLength = 26;
// With kProbeTimeout and kProbePause this gives a restarting servo up to 30 x (180 + 30) ms, about
// 6.3 s, to show up in its boot loader.
constexpr int kProbeCount = 30;

constexpr auto kBaudSettle = 5ms; // after every speed change, before the next frame
constexpr auto kBeforeStart = 30ms;
constexpr auto kAfterSwitch = 40ms;
constexpr auto kApplicationTimeout = 2000ms;
constexpr auto kProbeTimeout = 180ms;
constexpr auto kProbePause = 30ms;
constexpr auto kEraseTimeout = 8000ms;
constexpr auto kBlockTimeout = 500ms;
constexpr auto kCommitTimeout = 8000ms;
constexpr auto kRebootPause = 2300ms;
constexpr auto kRetryPause = 5ms;
// After an unanswered COMMIT, a servo that took the image is asked for this long at ID 1 / Sub ID 1.
constexpr int kRestartedAttempts = 10;
constexpr auto kRestartedPause = 100ms;

// Decodes as UTF-8 because the Japanese literals are not Latin-1. Placeholders such as %1 stay in
// the text for the caller to fill, so both languages need the same ones.
QString pick(bool japanese, const char *english, const char *japaneseText)
{
    return QString::fromUtf8(japanese ? japaneseText : english);
}

} // namespace

// ---------------------------------------------------------------- wire helpers

QByteArray HomePageState::_be16(int value)
{
    // High byte first, and only the low 16 bits survive: 0x1234 gives 12 34, while 0x11234 would
    // give the same two bytes.
    QByteArray out(2, Qt::Uninitialized);
    out[0] = static_cast<char>((value >> 8) & 0xFF);
    out[1] = static_cast<char>(value & 0xFF);
    return out;
}

QByteArray HomePageState::_be32(std::uint32_t value)
{
    QByteArray out(4, Qt::Uninitialized);
    // The shifts run 24, 16, 8, 0, so the high byte lands first: 0x08004000 becomes 08 00 40 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return out;
}

// Reads four bytes without checking the length; the caller must know that offset + 3 lies inside
// the frame. _parseFwupReply() checks the whole frame's size before it calls this.
std::uint32_t HomePageState::_getBe32(const QByteArray &frame, int offset)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(frame[offset + i]);
    // The cast to an unsigned byte above matters: where char is signed, a byte such as 0xA3 would
    // widen to a negative number and its sign bits would overwrite the bytes already gathered.
    return value;
}

// Turns a raw reply into named numbers, or throws when its size, first byte or length byte is
// wrong. Within an update that exception ends the run through the handlers of run(), so callers do
// not test for a malformed reply themselves.
QMap<QString, qint64> HomePageState::_parseFwupReply(const QByteArray &frame)
{
    // The size is tested first so that an empty or short frame is never indexed. The length byte
    // leaves three bytes of the frame uncounted: 26 - 3 = 23.
    if (frame.size() != kReplyLength || static_cast<std::uint8_t>(frame[0]) != sync::Status
        || static_cast<std::uint8_t>(frame[1]) != kReplyLength - 3)
        throw std::runtime_error("Invalid FWUP STATUS frame.");
    const auto byte = [&frame](int i) { return static_cast<qint64>(static_cast<std::uint8_t>(frame[i])); };
    // The four numbers of four bytes sit back to back at 9, 13, 17 and 21, ending with byte 24.
    // The frame's last byte, 25, is not looked at here.
    return {
        {QStringLiteral("order"), byte(4)},
        {QStringLiteral("result"), byte(5)},
        {QStringLiteral("error"), byte(6)},
        {QStringLiteral("state"), byte(7)},
        {QStringLiteral("percent"), byte(8)},
        {QStringLiteral("session"), _getBe32(frame, 9)},
        {QStringLiteral("nextSequence"), _getBe32(frame, 13)},
        {QStringLiteral("received"), _getBe32(frame, 17)},
        {QStringLiteral("size"), _getBe32(frame, 21)},
    };
}

QString HomePageState::_fwupErrorText(int code)
{
    // The position in this table is the code itself, so entries must keep their order: 5 gives
    // SEQUENCE, 9 gives CRC. A code past the end, such as 12, is shown as UNKNOWN(12).
    static const char *const names[] = {"NONE",     "FORMAT", "PRODUCT", "SIZE", "SESSION", "SEQUENCE",
                                        "HEX",      "ADDRESS", "FLASH",  "CRC",  "STATE",   "VECTOR"};
    if (code >= 0 && code < static_cast<int>(std::size(names)))
        return QString::fromLatin1(names[code]);
    return QStringLiteral("UNKNOWN(%1)").arg(code);
}

// ---------------------------------------------------------------- one frame, one reply

QCoro::Task<std::optional<QByteArray>> HomePageState::_sendFwupAndWait(int command, QByteArray payload, int o,
                                                                       std::chrono::milliseconds timeout, int retries)
{
    // Takes the address selected at the moment of the call. The update run uses
    // _sendFwupAndWaitAt() with its own fixed address instead, so that all its frames go to the
    // same servo.
    co_return co_await _sendFwupAndWaitAt(_selectedServoAddress, command, std::move(payload), o, timeout, retries);
}

// Sends one frame and waits for its reply, repeating the frame after each time-out. Gives nothing
// when the port is closed, the last attempt timed out, givenUp() became true or the hub went away;
// callers that must tell these apart check the hub and their own cancel state afterwards. An
// exception from writing the frame passes through to the caller.
QCoro::Task<std::optional<QByteArray>> HomePageState::_sendFwupAndWaitAt(int address, int command, QByteArray payload,
                                                                         int o, std::chrono::milliseconds timeout,
                                                                         int retries, std::function<bool()> givenUp)
{
    if (!_port || !_port->isOpen())
        co_return std::nullopt;
    address &= 0xFF;
    // Built once, so a repeated attempt puts exactly the same bytes on the line, with the same
    // session and sequence number.
    const QByteArray frame = buildEnvelopeFrame(static_cast<std::uint8_t>(command), kTag, address, o, payload);
    const QString prefix = command == sync::Get ? QStringLiteral("GET : ") : QStringLiteral("SET : ");
    // retries counts the repeats, not the sends: 2 means up to three frames, and 0 or a negative
    // number means one.
    const int attempts = std::max(0, retries) + 1;
    // An empty givenUp is allowed and means the exchange cannot be given up early.
    const auto stop = [&givenUp] { return givenUp && givenUp(); };
    // The hub can be destroyed while this coroutine is suspended. After every co_await this
    // pointer is tested before a member is touched.
    QPointer<HomePageState> self(this);
    for (int attempt = 1;; ++attempt) {
        if (!_port || !_port->isOpen())
            co_return std::nullopt; // disconnected during the pause
        // Each attempt re-arms the slot, so a late reply to an earlier copy satisfies this one.
        auto handle = _pendingFirmware.arm(address, o);
        // A write that throws must not leave the slot armed for a reply nobody waits for any more.
        try {
            _writeFrame(frame, prefix);
        } catch (...) {
            _pendingFirmware.disarm(handle);
            throw;
        }
        auto reply = co_await handle.wait(timeout, this);
        if (!self)
            co_return std::nullopt;
        // Has to come before the reply is looked at: cancel() wakes the wait with an empty byte
        // array, which would otherwise be returned as a reply and fail in _parseFwupReply().
        if (stop()) {
            _pendingFirmware.disarm(handle);
            co_return std::nullopt; // given up, whatever woke the wait
        }
        // On the last attempt reply may still be empty; returning it as it is tells the caller
        // about the time-out.
        if (reply || attempt >= attempts) {
            _pendingFirmware.disarm(handle);
            co_return reply;
        }
        co_await sleepFor(kRetryPause);
        if (!self)
            co_return std::nullopt;
        _pendingFirmware.disarm(handle);
        // A cancel during the pause had no wait to wake, so it is noticed here, before another
        // copy of the frame goes out.
        if (stop())
            co_return std::nullopt;
    }
}

// ---------------------------------------------------------------- starting, refusing, cancelling

std::optional<QString> HomePageState::_firmwareUpdateRefusal(BusTicket within) const
{
    // The language is read when a message is made, so the refusal comes out in the language set at
    // that moment.
    const auto say = [this](const char *english, const char *japanese) { return pick(_isJapanese, english, japanese); };
    // A caller that carries the holder's ticket is part of the run that holds the bus and goes on
    // to the port checks. Ticket 0 is nobody's and is refused whenever there is a holder.
    if (_holder && (within == 0 || within != _holder->ticket)) {
        switch (_holder->run) {
        case BusUse::FirmwareUpdate:
        case BusUse::KeepSettingsUpdate:
            return say("A firmware update is already running.", "ファームウェア更新はすでに実行中です。");
        case BusUse::SynchroLearning:
            return say("Synchro learning is currently using the ZELK.", "シンクロ学習中はFW更新を開始できません。");
        case BusUse::IsThisYou:
            return say("IS THIS YOU is currently using the ZELK.", "IS THIS YOU設定中はFW更新を開始できません。");
        default:
            return busHolderMessage(_holder->run, _isJapanese);
        }
    }
    if (!_port || !_port->isOpen())
        return say("ZELK is not connected.", "ZELKが接続されていません。");
    // The transfer needs two speeds, 250 kbps for the application and 500 kbps for the boot
    // loader, so a port with a fixed speed is turned down before anything is sent.
    if (!_port->canChangeBaudRate())
        return say("This port cannot change its speed: a firmware update needs a serial adapter or an "
                   "rfc2217:// address.",
                   "このポートは通信速度を変更できません。ファームウェア更新にはシリアルアダプタまたは rfc2217:// "
                   "アドレスが必要です。");
    return std::nullopt;
}

// Checks for a refusal, takes the bus, then runs the update inside this coroutine. A refusal comes
// back as an ordinary failed result with its message; no frame has been sent by then.
QCoro::Task<FirmwareUpdateResult> HomePageState::startFirmwareUpdate(
    FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress, bool bootLoaderWaiting,
    BusTicket within)
{
    if (const auto refusal = _firmwareUpdateRefusal(within))
        co_return FirmwareUpdateResult{false, *refusal};
    // Fixed before the bus is taken, so the hold and the run name the same servo even if the
    // selection changes later.
    const int address = _selectedServoAddress;
    QString why;
    // takeBus() can still say no after the check above; its reason in why then becomes the
    // result's message.
    auto hold = takeBus(BusUse::FirmwareUpdate, {address}, within, &why);
    if (!hold)
        co_return FirmwareUpdateResult{false, why};
    FirmwareUpdateRun run(this, std::move(image), std::move(onProgress), bootLoaderWaiting, address);
    // Only an outermost update registers itself for cancel and close warnings. Within another run
    // the ticket belongs to that run, whose own control must stay in place.
    if (!within)
        setBusControl(hold->ticket(), &run);
    // Awaited here rather than handed on as a task: run and hold live in this coroutine's frame
    // and have to outlast the whole transfer.
    co_return co_await run.run();
}

void HomePageState::cancelFirmwareUpdate()
{
    // A holder that has not registered a control has nothing to pass the cancel to.
    if (!_holder || !_holder->control)
        return;
    // Limited to the runs that update firmware, so that this call does not stop a scan or a wizard
    // that happens to hold the bus. The cancel goes to the holder's control, which for an update
    // within another run is the outer run's.
    if (_holder->run == BusUse::FirmwareUpdate || _holder->run == BusUse::KeepSettingsUpdate
        || _holder->run == BusUse::WholeBusUpdate)
        _holder->control->cancel();
}

// ---------------------------------------------------------------- the run

FirmwareUpdateRun::FirmwareUpdateRun(HomePageState *hub, FirmwareImage image, Progress onProgress,
                                     bool bootLoaderWaiting, int address)
    : _hub(hub), _image(std::move(image)), _onProgress(std::move(onProgress)),
      _bootLoaderWaiting(bootLoaderWaiting), _address(address & 0xFF)
{
}

// Falls back to English once the hub is gone, as there is no language flag left to read.
QString FirmwareUpdateRun::say(const char *english, const char *japanese) const
{
    // Texts are chosen by the language flag at the moment they are produced.
    return pick(_hub && _hub->isJapanese(), english, japanese);
}

void FirmwareUpdateRun::report(double fraction, const QString &message) const
{
    if (_onProgress)
        _onProgress(FirmwareUpdateProgress{fraction, message});
}

// The comparison relies on the order of the phases: Starting, BootLoaderRequested, CommitSent,
// Finished. From CommitSent on a cancel request is still remembered but no longer stops anything.
bool FirmwareUpdateRun::givenUp() const { return _cancelRequested && _phase < Phase::CommitSent; }

// The check after each wait in run() until COMMIT. It has two ways to stop the run: true means the
// hub is gone and the caller must return at once, and a cancel leaves by throwing Cancelled. It
// may therefore only be called inside the try block of run(), which catches that.
bool FirmwareUpdateRun::ended() const
{
    if (!_hub)
        return true;
    if (givenUp())
        throw Cancelled{};
    return false;
}

void FirmwareUpdateRun::cancel()
{
    // Set before the wait is woken, because the resumed coroutine decides by this flag whether the
    // empty reply is a cancel. It is also set after COMMIT, where afterUnansweredCommit() uses it
    // to word its result.
    _cancelRequested = true;
    if (_phase >= Phase::CommitSent || !_hub)
        return; // the servo decides now: its answer is waited for
    // The reply being waited for (up to 8 s during an erase) is given up now.
    if (_hub->_pendingFirmware.handle)
        _hub->_pendingFirmware.handle->complete(QByteArray());
}

// Follows the phase alone. The first text can promise an unchanged servo only because run() leaves
// Starting before it sends its first request; moving that assignment after the send would make the
// promise wrong.
QString FirmwareUpdateRun::closeWarning(bool japanese) const
{
    switch (_phase) {
    case Phase::Starting:
        return pick(japanese, "A firmware update is starting. If you close the window now, the servo keeps its firmware.",
                    "ファームウェア更新を開始しています。今ウィンドウを閉じても、サーボのファームウェアは変わりません。");
    case Phase::BootLoaderRequested:
        return pick(japanese,
                    "A firmware update is running. If you close the window now, the servo is left waiting in its boot "
                    "loader; the next firmware update resumes it.",
                    "ファームウェア更新中です。今ウィンドウを閉じると、サーボはブートローダーで待機したままになります。"
                    "次回のファームウェア更新で再開できます。");
    case Phase::CommitSent:
    case Phase::Finished:
        return pick(japanese,
                    "The servo is checking its new firmware. If you close the window now, the servo either starts the "
                    "new firmware at ID 1 / Sub ID 1 or is left waiting in its boot loader.",
                    "サーボが新しいファームウェアを検証しています。今ウィンドウを閉じると、サーボは ID 1 / Sub ID 1 で"
                    "新しいファームウェアを起動するか、ブートローダーで待機したままになります。");
    }
    return {};
}

// Shared by both successful endings: a COMMIT that was confirmed, and one without a reply whose
// servo was then found running the new firmware.
FirmwareUpdateResult FirmwareUpdateRun::completed() const
{
    return FirmwareUpdateResult{
        true, say("Firmware update completed successfully. The servo rebooted at 250 kbps and its parameters "
                  "(including ID/Sub ID) were reset to defaults.",
                  "ファームウェア更新が正常に完了しました。サーボは250 kbpsで再起動し、"
                  "ID/Sub IDを含むパラメータは初期値にリセットされました。")};
}

// Takes the servo through request, restart, erase, blocks and COMMIT, each step starting only
// after the one before was answered. A servo already in its boot loader, or one whose application
// stays silent, joins at the erase. Expected failures return a result directly; a cancel and
// exceptions are collected by the handlers and turned into a result at the end. If the hub goes
// away, a default result is returned.
QCoro::Task<FirmwareUpdateResult> FirmwareUpdateRun::run()
{
    QPointer<HomePageState> hub = _hub;
    if (!hub)
        co_return FirmwareUpdateResult{};
    // Every failure once the servo was asked to restart into its boot loader may leave it waiting there.
    const auto fail = [this](const QString &message) {
        // The phase is read when the failure happens, not when this lambda is made, so one helper
        // serves failures before and after the restart request.
        FirmwareUpdateResult result{false, message};
        result.bootLoaderRequested = _phase >= Phase::BootLoaderRequested;
        return result;
    };
    // For endings where the servo is not taken to be in its boot loader: its application refused
    // the request, or neither the application nor a boot loader answered. It leaves
    // bootLoaderRequested unset although the phase has already moved on.
    const auto failInApplication = [](const QString &message) { return FirmwareUpdateResult{false, message}; };
    // Binds each exchange to the run's own address and to givenUp(), so a cancel can end any wait
    // before COMMIT.
    const auto send = [this, hub](int command, QByteArray payload, int o, std::chrono::milliseconds timeout, int retries) {
        return hub->_sendFwupAndWaitAt(_address, command, std::move(payload), o, timeout, retries,
                                       [this] { return givenUp(); });
    };
    // On every way out: no FWUP request left waiting, the port back at the bus speed.
    BootLoaderLine line(hub);

    // The low 32 bits of the clock in milliseconds, with 0 replaced by 1. The same number goes
    // into the request, every block and the COMMIT, so it must not change during a run.
    std::uint32_t session = static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch() & 0xFFFFFFFF);
    if (session == 0)
        session = 1;
    const QByteArray &bytes = _image.bytes();
    const qsizetype size = bytes.size();
    // 17 bytes: the lead byte, product code and version in two bytes each, then session, size and
    // CRC in four each. The application and the boot loader both get this same request.
    const QByteArray request = QByteArray(1, kRequestLead) + HomePageState::_be16(_image.productCode())
                               + HomePageState::_be16(_image.version()) + HomePageState::_be32(session)
                               + HomePageState::_be32(static_cast<std::uint32_t>(size))
                               + HomePageState::_be32(_image.crc32());
    const auto parse = [](const QByteArray &frame) { return HomePageState::_parseFwupReply(frame); };

    // The handlers below only note what happened; the result is built after them, once the hub is
    // known to exist.
    QString unexpected;
    bool cancelled = false;
    try {
        co_await sleepFor(kBeforeStart);
        if (ended())
            co_return FirmwareUpdateResult{};
        // The application listens at the bus speed, so the port is put there whatever it was set
        // to before.
        line.toBusSpeed();
        co_await sleepFor(kBaudSettle);
        if (ended())
            co_return FirmwareUpdateResult{};

        // A servo found in its boot loader is not asked through its application, which is not running.
        bool recover = _bootLoaderWaiting;
        if (!_bootLoaderWaiting) {
            report(0.01, say("Requesting bootloader at 250 kbps...", "250 kbpsでブートローダ起動を要求しています..."));
            // From here on a servo that heard the request may be waiting in its boot loader.
            _phase = Phase::BootLoaderRequested;
            // One repeat, so a silent application costs about 4 s before the boot loader is tried.
            const auto accepted = co_await send(sync::Set, request, kOrderRequest, kApplicationTimeout, 1);
            if (ended())
                co_return FirmwareUpdateResult{};
            // Silence is not yet a failure: the servo may be sitting in its boot loader, which
            // cannot hear 250 kbps.
            if (!accepted) {
                recover = true;
            } else {
                const auto reply = parse(*accepted);
                // An accepted request is recognised by a different result at each stage: 1 from
                // the application, 2 with state 1 from the boot loader, and 4 with state 3 after
                // COMMIT.
                if (reply.value(QStringLiteral("error")) != 0 || reply.value(QStringLiteral("result")) != 1)
                    co_return failInApplication(say("Application rejected FWUP REQUEST: %1", "アプリケーションがFWUP REQUESTを拒否しました: %1")
                                       .arg(HomePageState::_fwupErrorText(static_cast<int>(reply.value(QStringLiteral("error"))))));

                report(0.02, say("Switching ZELK to 500 kbps...", "ZELKを500 kbpsへ切り替えています..."));
                line.toBootLoaderSpeed();
                // 5 + 40 = 45 ms, the same wait bus_scan.cpp uses after changing to this speed.
                co_await sleepFor(kBaudSettle + kAfterSwitch);
                if (ended())
                    co_return FirmwareUpdateResult{};

                bool found = false;
                // Each probe is sent once without a repeat; the loop itself is the repeat.
                // Time-outs are expected here while the servo restarts.
                for (int probe = 0; probe < kProbeCount && !found; ++probe) {
                    const auto status = co_await send(sync::Get, QByteArray(4, '\0'), kOrderStatus, kProbeTimeout, 0);
                    if (ended())
                        co_return FirmwareUpdateResult{};
                    // A reply with an error code counts as not ready and is asked again, but a
                    // malformed one throws and ends the run.
                    found = status && parse(*status).value(QStringLiteral("error")) == 0;
                    if (!found) {
                        co_await sleepFor(kProbePause);
                        if (ended())
                            co_return FirmwareUpdateResult{};
                    }
                }
                if (!found)
                    co_return fail(say("Bootloader did not respond at 500 kbps.", "500 kbpsでブートローダから応答がありません。"));
            }
        }

        if (recover) {
            // No application answered (or none runs). A servo whose earlier update was cut off waits in
            // its boot loader at 500 kbps and can only be reached there: ask it once before giving up.
            _phase = Phase::BootLoaderRequested;
            // When this finds a boot loader, the line is left at 500 kbps and the erase below goes
            // straight out at that speed. Only the other outcome switches back.
            const bool waiting = co_await line.askWaitingBootLoader(_address, [this] { return givenUp(); });
            if (ended())
                co_return FirmwareUpdateResult{};
            if (!waiting) {
                line.toBusSpeed();
                co_await sleepFor(kBaudSettle);
                if (ended())
                    co_return FirmwareUpdateResult{};
                // The message depends on what was known at the start: a servo reported as waiting
                // has lost its boot loader's answer, while otherwise the application's silence is
                // the thing to report.
                if (_bootLoaderWaiting)
                    co_return fail(say("Bootloader did not respond at 500 kbps.", "500 kbpsでブートローダから応答がありません。"));
                co_return failInApplication(say("FWUP REQUEST timeout in application.",
                                   "アプリケーションへのFWUP REQUESTがタイムアウトしました。"));
            }
            report(0.02, say("The servo is waiting in its bootloader. Resuming the update...",
                             "サーボはブートローダで待機しています。更新を再開します..."));
        }

        report(0.03, say("Erasing application flash...", "アプリケーションFlashを消去しています..."));
        // The same request bytes as before, now answered by the boot loader once the flash is
        // erased, hence the 8 s wait and one repeat.
        const auto erased = co_await send(sync::Set, request, kOrderRequest, kEraseTimeout, 1);
        if (ended())
            co_return FirmwareUpdateResult{};
        if (!erased)
            co_return fail(say("Bootloader erase / REQUEST timeout.", "ブートローダのFlash消去 / REQUESTがタイムアウトしました。"));
        {
            const auto reply = parse(*erased);
            if (reply.value(QStringLiteral("error")) != 0 || reply.value(QStringLiteral("result")) != 2
                || reply.value(QStringLiteral("state")) != 1)
                co_return fail(say("Bootloader rejected FWUP REQUEST: %1", "ブートローダがFWUP REQUESTを拒否しました: %1")
                                   .arg(HomePageState::_fwupErrorText(static_cast<int>(reply.value(QStringLiteral("error"))))));
        }

        // Rounded up, for display only: 1000 bytes give (1000 + 229) / 230 = 5 blocks, four full
        // ones and one of 80 bytes.
        const qsizetype total = (size + kBlockSize - 1) / kBlockSize;
        qsizetype offset = 0;
        std::uint32_t sequence = 0;
        qint64 lastSequence = -1;
        // One block is in flight at a time; offset and sequence move on only after the servo
        // confirmed the block. An empty image skips the loop and leaves lastSequence at -1.
        while (offset < size) {
            const qsizetype n = std::min(kBlockSize, size - offset);
            QByteArray payload;
            // 13 bytes go before the data: session, sequence and flash address in four bytes each,
            // and one for the length.
            payload.reserve(13 + n);
            payload += HomePageState::_be32(session);
            payload += HomePageState::_be32(sequence);
            payload += HomePageState::_be32(kFlashStart + static_cast<std::uint32_t>(offset));
            payload += static_cast<char>(n);
            payload.append(bytes.constData() + offset, n);
            // Up to three sends of 500 ms each. A single lost frame or reply therefore does not
            // end the transfer.
            const auto written = co_await send(sync::Set, payload, kOrderBlock, kBlockTimeout, 2);
            if (ended())
                co_return FirmwareUpdateResult{};
            const QString number = QString::number(sequence);
            if (!written)
                co_return fail(say("Binary transfer timeout at block %1.", "バイナリ転送がブロック %1 でタイムアウトしました。")
                                   .arg(number));
            const auto reply = parse(*written);
            const int error = static_cast<int>(reply.value(QStringLiteral("error")));
            if (error != 0)
                co_return fail(say("Binary block %1 failed: %2", "バイナリブロック %1 の転送に失敗しました: %2")
                                   .arg(number, HomePageState::_fwupErrorText(error)));
            // The servo names the block it wants next: after block 0 that must be 1. Any other
            // number ends the run, as there is no step here that goes back to an earlier block.
            // The sum is done in 64 bits so that it cannot wrap.
            const qint64 next = reply.value(QStringLiteral("nextSequence"));
            if (next != qint64(sequence) + 1)
                co_return fail(say("Sequence mismatch. Servo requested %1, expected %2.",
                                   "シーケンス不一致です。サーボ要求 %1、期待値 %2 です。")
                                   .arg(QString::number(next), QString::number(qint64(sequence) + 1)));
            // Maps the bytes sent onto 3 to 99 percent. For 1000 bytes the first block gives 3 +
            // 230 * 96 / 1000 = 25 and the last 3 + 96 = 99; multiplying before dividing keeps the
            // whole-number division from giving 0 until the end.
            const qint64 percent = std::clamp<qint64>(3 + (offset + n) * 96 / size, 3, 99);
            report(double(percent) / 100.0,
                   say("Transferring firmware at FWUP mode... %1%  (%2/%3)", "FWUPモードでファームウェア転送中... %1%  (%2/%3)")
                       .arg(QString::number(percent), QString::number(qint64(sequence) + 1), QString::number(total)));
            // Kept apart from sequence, which is one too high after the loop; COMMIT has to carry
            // the number of the last block sent.
            lastSequence = sequence;
            // Steps by a full block even after a short one: for 1000 bytes the offset goes from
            // 920 to 1150, which ends the loop.
            offset += kBlockSize;
            ++sequence;
        }
        if (lastSequence < 0)
            co_return fail(say("Firmware image contains no data.", "ファームウェアイメージにデータがありません。"));

        report(0.99, say("Verifying firmware...", "ファームウェアを検証しています..."));
        // From here on the servo decides: a cancel waits for its answer instead of cutting it off.
        _phase = Phase::CommitSent;
        // givenUp() is false from this phase on, so the wait runs to its reply or time-out even if
        // a cancel arrives.
        const auto committed = co_await send(
            sync::Set, HomePageState::_be32(session) + HomePageState::_be32(static_cast<std::uint32_t>(lastSequence)),
            kOrderCommit, kCommitTimeout, 1);
        // Only the hub is checked from here on, as a cancel no longer ends the run.
        if (!hub)
            co_return FirmwareUpdateResult{};
        // No reply leaves the outcome open, since the servo may have taken the image and
        // restarted, so it is looked for before the run reports anything. Awaiting it inside the
        // try block keeps its exceptions with the handlers below.
        if (!committed)
            co_return co_await afterUnansweredCommit(line);
        {
            const auto reply = parse(*committed);
            if (reply.value(QStringLiteral("error")) != 0 || reply.value(QStringLiteral("result")) != 4
                || reply.value(QStringLiteral("state")) != 3) {
                // The boot loader refused the image and keeps waiting for a good one.
                co_return fail(say("Firmware verification failed: %1", "ファームウェア検証に失敗しました: %1")
                                   .arg(HomePageState::_fwupErrorText(static_cast<int>(reply.value(QStringLiteral("error"))))));
            }
        }

        report(1.0, say("Firmware update complete. Waiting for servo reboot...",
                        "ファームウェア更新完了。サーボの再起動を待っています..."));
        line.toBusSpeed();
        // 2305 ms in all, so the servo is back at its new address before the selection moves there
        // and the page is redrawn.
        co_await sleepFor(kBaudSettle + kRebootPause);
        if (!hub)
            co_return FirmwareUpdateResult{};
        _phase = Phase::Finished;
        // The servo restarts with factory settings: ID 1, Sub ID 1.
        hub->_selectedServoAddress = kFactoryAddress;
        hub->_redraw();
        co_return completed();
    } catch (const Cancelled &) {
        cancelled = true;
    } catch (const std::exception &e) {
        unexpected = QString::fromLocal8Bit(e.what());
    } catch (...) {
        unexpected = QStringLiteral("unknown error");
    }
    // An exception can arrive after the hub has gone, in which case there is nobody left to tell.
    if (!hub)
        co_return FirmwareUpdateResult{};
    if (cancelled) {
        // Made through fail(), so a cancel before the first request does not claim that a boot
        // loader was requested, while a later one does.
        FirmwareUpdateResult result = fail(say("Firmware update cancelled.", "ファームウェア更新を中止しました。"));
        result.cancelled = true;
        co_return result;
    }
    co_return fail(say("Firmware update error: %1", "ファームウェア更新エラー: %1").arg(unexpected));
}

// Settles a COMMIT without a reply by looking for the servo in both places it can be: first in the
// boot loader at 500 kbps, then restarted at 250 kbps. The order saves a speed change, as the line
// is still at 500 kbps. Success is reported only if the new firmware itself answers.
QCoro::Task<FirmwareUpdateResult> FirmwareUpdateRun::afterUnansweredCommit(BootLoaderLine &line)
{
    QPointer<HomePageState> hub = _hub;
    const QString lost = say("FWUP COMMIT timeout.", "FWUP COMMITがタイムアウトしました。");
    // Still at 500 kbps: a boot loader that did not take the image keeps waiting there.
    const bool waiting = co_await line.askWaitingBootLoader(_address);
    if (!hub)
        co_return FirmwareUpdateResult{};
    if (waiting) {
        // A cancel that came too late to stop COMMIT is honoured in the wording here, because the
        // new firmware was not taken after all.
        FirmwareUpdateResult result{false, (_cancelRequested ? say("Firmware update cancelled.", "ファームウェア更新を中止しました。")
                                                             : lost)
                                               + u' '
                                               + say("The servo did not take the new firmware and is waiting in its "
                                                     "boot loader; the next firmware update resumes it.",
                                                     "サーボは新しいファームウェアを受け付けず、ブートローダーで待機しています。"
                                                     "次回のファームウェア更新で再開できます。")};
        result.cancelled = _cancelRequested;
        result.bootLoaderRequested = true;
        co_return result;
    }
    // A servo that took the image restarts with factory settings at ID 1 / Sub ID 1 and 250 kbps.
    line.toBusSpeed();
    co_await sleepFor(kBaudSettle + kRebootPause);
    if (!hub)
        co_return FirmwareUpdateResult{};
    // Up to ten rounds with 100 ms between them, for a servo that needs longer than the reboot
    // pause.
    bool restarted = false;
    for (int attempt = 0; attempt < kRestartedAttempts && !restarted; ++attempt) {
        const auto product = co_await hub->_probeScanOrder(kFactoryAddress, order::Product, 40ms);
        if (!hub)
            co_return FirmwareUpdateResult{};
        // The version is asked only after the product code came back; a silent servo leaves both
        // values empty.
        const auto version = product ? co_await hub->_probeScanOrder(kFactoryAddress, order::Version, 40ms)
                                     : std::optional<int>{};
        if (!hub)
            co_return FirmwareUpdateResult{};
        // Both must equal the image's values. An empty answer equals no number, so silence never
        // passes, and neither does a servo at this address with another product or version.
        restarted = product == _image.productCode() && version == _image.version();
        if (!restarted) {
            co_await sleepFor(kRestartedPause);
            if (!hub)
                co_return FirmwareUpdateResult{};
        }
    }
    if (restarted) {
        _phase = Phase::Finished;
        // The selection moves only once the servo has been seen there; in the two other outcomes
        // it stays as it was.
        hub->_selectedServoAddress = kFactoryAddress;
        hub->_redraw();
        logLine(QStringLiteral("FWUP COMMIT : no reply, but the servo answers at ID 1 / Sub ID 1 with the new version"));
        co_return completed();
    }
    FirmwareUpdateResult result{false, lost + u' '
                                           + say("The servo answered neither in its boot loader nor at ID 1 / Sub ID 1 "
                                                 "with the new firmware. Check its power and cable, then run the "
                                                 "firmware update again.",
                                                 "サーボはブートローダーでも ID 1 / Sub ID 1 の新しいファームウェアでも"
                                                 "応答しませんでした。電源とケーブルを確認してから、もう一度ファームウェア"
                                                 "更新を実行してください。")};
    // Where the servo is remains unknown, and it may still be in its boot loader, so the result
    // keeps that possibility open for the caller.
    result.bootLoaderRequested = true;
    co_return result;
}

} // namespace zelk
