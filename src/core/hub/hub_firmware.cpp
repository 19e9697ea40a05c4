// Firmware transfer of the hub: the application restarts into its boot loader at 250 kbps, the boot
// loader erases, takes the image in numbered 230-byte blocks (stop and wait) at 500 kbps and commits.
#include "hub/home_page_state.h"

#include "log.h"
#include "protocol/frames.h"

#include <QDateTime>
#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <stdexcept>

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr int kApplicationBaud = 250000;
constexpr int kBootLoaderBaud = 500000;
// Passed to buildEnvelopeFrame for every FWUP frame, whichever order it carries.
constexpr int kTag = 0x01;
// Sent twice in a normal run with the same payload: once to the application at 250 kbps, then to
// the boot loader at 500 kbps, where it starts the erase.
constexpr int kOrderRequest = 0xA0;
constexpr int kOrderBlock = 0xA1;
constexpr int kOrderCommit = 0xA2;
constexpr int kOrderStatus = 0xA3;
constexpr char kRequestLead = 0x02;
// A block's payload carries its data length in a single byte, so this cannot exceed 255. With the
// 13 bytes ahead of the data, a full block makes a payload of 243 bytes.
constexpr qsizetype kBlockSize = 230;
// Added to a block's offset in the image to give the address sent with that block.
constexpr std::uint32_t kFlashStart = 0x08004000;
// Length of the whole reply frame. It must stay above 24, the highest index _parseFwupReply reads.
constexpr qsizetype kReplyLength = 26;
constexpr int kProbeCount = 30;

constexpr auto kBaudSettle = 5ms; // after every speed change, before the next frame
constexpr auto kBeforeStart = 30ms;
constexpr auto kAfterSwitch = 40ms;
constexpr auto kApplicationTimeout = 2000ms;
constexpr auto kProbeTimeout = 180ms;
constexpr auto kProbePause = 30ms;
// Applies to one attempt. The erase request has one retry, so a silent boot loader can hold the
// run for about 16 seconds.
constexpr auto kEraseTimeout = 8000ms;
constexpr auto kBlockTimeout = 500ms;
constexpr auto kCommitTimeout = 8000ms;
// Added to the settle time once the line is back at 250 kbps, so the run waits 2305 ms before it
// selects the restarted servo.
constexpr auto kRebootPause = 2300ms;
constexpr auto kRetryPause = 5ms;

// Both texts are decoded as UTF-8, so the Japanese literals have to reach the program in that
// encoding.
QString pick(bool japanese, const char *english, const char *japaneseText)
{
    return QString::fromUtf8(japanese ? japaneseText : english);
}

} // namespace

// ---------------------------------------------------------------- wire helpers

QByteArray HomePageState::_be16(int value)
{
    // Keeps the low 16 bits only, high byte first: 0x1234 becomes 12 34, and 0x12345 loses its top
    // digit and becomes 23 45.
    QByteArray out(2, Qt::Uninitialized);
    out[0] = static_cast<char>((value >> 8) & 0xFF);
    out[1] = static_cast<char>(value & 0xFF);
    return out;
}

QByteArray HomePageState::_be32(std::uint32_t value)
{
    QByteArray out(4, Qt::Uninitialized);
    // The shift runs 24, 16, 8, 0, so the highest byte goes first: 0x08004000 becomes 08 00 40 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return out;
}

// Inverse of _be32. It does no length check of its own, so the caller must know that offset + 3
// lies inside the frame.
std::uint32_t HomePageState::_getBe32(const QByteArray &frame, int offset)
{
    std::uint32_t value = 0;
    // Each byte goes through an unsigned type first. A plain char of 0x80 or more could be
    // negative, and its sign bits would overwrite the bytes already gathered.
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(frame[offset + i]);
    return value;
}

// Turns a status frame into named numbers. A frame of the wrong shape throws instead of returning
// an empty map, so callers must run inside a try block; a missing reply has to be sorted out
// before calling.
QMap<QString, qint64> HomePageState::_parseFwupReply(const QByteArray &frame)
{
    // The size is tested first, which makes the two index reads here and all those below valid.
    // The second byte must hold 23, the frame length less 3.
    if (frame.size() != kReplyLength || static_cast<std::uint8_t>(frame[0]) != sync::Status
        || static_cast<std::uint8_t>(frame[1]) != kReplyLength - 3)
        throw std::runtime_error("Invalid FWUP STATUS frame.");
    // Goes through an unsigned type so that a byte such as 0xFF reads as 255 and not as -1.
    const auto byte = [&frame](int i) { return static_cast<qint64>(static_cast<std::uint8_t>(frame[i])); };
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
    // The position in this table is the error code, so the order must not change: 5 gives SEQUENCE
    // and 9 gives CRC. New names can only go at the end.
    static const char *const names[] = {"NONE",     "FORMAT", "PRODUCT", "SIZE", "SESSION", "SEQUENCE",
                                        "HEX",      "ADDRESS", "FLASH",  "CRC",  "STATE",   "VECTOR"};
    if (code >= 0 && code < static_cast<int>(std::size(names)))
        return QString::fromLatin1(names[code]);
    // Codes outside the table keep their number in the text, so 12 shows as UNKNOWN(12).
    return QStringLiteral("UNKNOWN(%1)").arg(code);
}

// ---------------------------------------------------------------- one frame, one reply

QCoro::Task<std::optional<QByteArray>> HomePageState::_sendFwupAndWait(int command, QByteArray payload, int o,
                                                                       std::chrono::milliseconds timeout, int retries)
{
    // The selected address is read at each call, so a changed selection would send the next frame
    // of a running update to another servo.
    co_return co_await _sendFwupAndWaitAt(_selectedServoAddress, command, std::move(payload), o, timeout, retries);
}

// Sends one frame and waits for its reply, repeating the same frame after a time-out. An empty
// result can mean a closed port, no reply, a cancel or a destroyed hub, so callers check the hub
// and the cancel flag before they treat it as a time-out. A failed write is thrown, not retried.
QCoro::Task<std::optional<QByteArray>> HomePageState::_sendFwupAndWaitAt(int address, int command, QByteArray payload,
                                                                         int o, std::chrono::milliseconds timeout,
                                                                         int retries)
{
    if (!_port || !_port->isOpen())
        co_return std::nullopt;
    // The slot is armed with this same masked value, so the frame sent and the reply expected
    // agree on the address.
    address &= 0xFF;
    // Built once outside the loop: every attempt repeats identical bytes, including the session
    // and sequence numbers in the payload.
    const QByteArray frame = buildEnvelopeFrame(static_cast<std::uint8_t>(command), kTag, address, o, payload);
    const QString prefix = command == sync::Get ? QStringLiteral("GET : ") : QStringLiteral("SET : ");
    // retries counts the repeats after the first send: 2 gives three attempts, while 0 or a
    // negative value gives one.
    const int attempts = std::max(0, retries) + 1;
    QPointer<HomePageState> self(this);
    for (int attempt = 1;; ++attempt) {
        if (!_port || !_port->isOpen())
            co_return std::nullopt; // disconnected during the pause
        // Each attempt re-arms the slot, so a late reply to an earlier copy satisfies this one.
        auto handle = _pendingFirmware.arm(address, o);
        // The write follows the arming so that even an immediate reply finds a waiting slot. If
        // the write throws, the slot is released before the error travels on.
        try {
            _writeFrame(frame, prefix);
        } catch (...) {
            _pendingFirmware.disarm(handle);
            throw;
        }
        auto reply = co_await handle.wait(timeout, this);
        // The hub can be destroyed while the coroutine is suspended. From then on no member may be
        // touched, not even to disarm the slot.
        if (!self)
            co_return std::nullopt;
        // Must come before the reply is looked at: a cancel wakes the wait with an empty byte
        // array, which would otherwise pass for a reply and make _parseFwupReply throw.
        if (_firmwareCancelRequested) {
            _pendingFirmware.disarm(handle);
            co_return std::nullopt; // given up, whatever woke the wait
        }
        // On the last attempt reply may be empty, and that is how a time-out reaches the caller.
        if (reply || attempt >= attempts) {
            _pendingFirmware.disarm(handle);
            co_return reply;
        }
        // The handle stays armed through this pause and is released just before the loop arms a
        // new one.
        co_await sleepFor(kRetryPause);
        if (!self)
            co_return std::nullopt;
        _pendingFirmware.disarm(handle);
        if (_firmwareCancelRequested)
            co_return std::nullopt;
    }
}

// ---------------------------------------------------------------- a boot loader waiting

QCoro::Task<bool> HomePageState::_askWaitingBootLoader(bool &fastLine)
{
    // Raises the line to 500 kbps and asks for the status. It leaves the line fast whatever the
    // outcome, with fastLine set, because a caller that finds a boot loader may go on talking to
    // it; slowing down again is the caller's task. A malformed reply throws.
    QPointer<HomePageState> self(this);
    // Marked before the change, so a change that fails half way is still undone.
    fastLine = true;
    _setZelkBaudRate(kBootLoaderBaud);
    co_await sleepFor(kBaudSettle + kAfterSwitch);
    if (!self || _firmwareCancelRequested)
        co_return false;
    const auto status = co_await _sendFwupAndWait(sync::Get, QByteArray(4, '\0'), kOrderStatus, kProbeTimeout);
    if (!self || !status)
        co_return false;
    // A reply carrying an error code counts as no boot loader waiting.
    co_return _parseFwupReply(*status).value(QStringLiteral("error")) == 0;
}

// Only looks for a boot loader and puts the bus back to 250 kbps before it answers. An update
// started on the strength of a true result has to raise the speed again, which startFirmwareUpdate
// does when bootLoaderWaiting is set.
QCoro::Task<bool> HomePageState::findWaitingBootLoader()
{
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy) || _keepSettingsRun || _scanInProgress || !_port->canChangeBaudRate())
        co_return false;
    QPointer<HomePageState> self(this);
    bool fastLine = false;
    // Clears a cancel left from before, which would otherwise make the query give up after its
    // first pause.
    _firmwareCancelRequested = false;
    // Nothing else may talk on the bus while it runs at the boot loader's speed.
    _setFirmwareUpdateBusy(true);
    // Runs on every exit, exceptions included. It holds its own copy of the guarded pointer, and
    // fastLine is declared before it so that the reference is still valid when it runs.
    const auto cleanup = qScopeGuard([this, self, &fastLine] {
        if (!self)
            return;
        _pendingFirmware.clear();
        if (fastLine && _port && _port->isOpen()) {
            try {
                // A scope guard runs during destruction, where an escaping exception would end the
                // program, so a failing speed change is swallowed here.
                _setZelkBaudRate(kApplicationBaud);
            } catch (...) {
                // The port is going away; nothing more to restore.
            }
        }
        _firmwareCancelRequested = false;
        _setFirmwareUpdateBusy(false);
    });
    bool found = false;
    try {
        found = co_await _askWaitingBootLoader(fastLine);
        if (!self)
            co_return false;
        // fastLine is cleared only after the change has succeeded. If the change throws, the flag
        // is still set and the cleanup tries once more.
        _setZelkBaudRate(kApplicationBaud);
        fastLine = false;
        co_await sleepFor(kBaudSettle);
        if (!self)
            co_return false;
    } catch (const std::exception &e) {
        // A malformed reply or a port that went away: no boot loader to report.
        logEvent(QStringLiteral("BOOT LOADER QUERY : ") + QString::fromLocal8Bit(e.what()));
        // The error may come from restoring the speed, after a boot loader had already been found,
        // so the result is reset.
        found = false;
    }
    co_return found;
}

// ---------------------------------------------------------------- the update run

void HomePageState::cancelFirmwareUpdate()
{
    // A run keeping the settings stops before its transfer; once the transfer ran, the settings
    // are written back to the end.
    if (_keepSettingsRun)
        _keepSettingsCancelRequested = true;
    // The request to stop a run that keeps the settings is recorded above even when no transfer is
    // active yet.
    if (!_firmwareUpdateBusy)
        return;
    // Set before the wait is woken, so the resumed coroutine already sees the cancel and does not
    // take the empty array for a reply.
    _firmwareCancelRequested = true;
    // The reply being waited for (up to 8 s during an erase) is given up now.
    if (_pendingFirmware.handle)
        _pendingFirmware.handle->complete(QByteArray());
}

// Returns the reason a transfer may not start, or nothing if it may. It changes no state, and the
// first reason that applies is the one reported.
std::optional<QString> HomePageState::_firmwareUpdateRefusal() const
{
    const auto say = [this](const char *english, const char *japanese) { return pick(_isJapanese, english, japanese); };
    // A run that keeps the settings starts its own transfer; nothing else may start one meanwhile.
    if (_firmwareUpdateBusy || (_keepSettingsRun && !_keepSettingsStartsTransfer))
        return say("A firmware update is already running.", "ファームウェア更新はすでに実行中です。");
    if (_synchroBusy)
        return say("Synchro learning is currently using the ZELK.", "シンクロ学習中はFW更新を開始できません。");
    if (_isThisYouBusy)
        return say("IS THIS YOU is currently using the ZELK.", "IS THIS YOU設定中はFW更新を開始できません。");
    // Has to precede the speed test below, which uses the port without checking it.
    if (!_port || !_port->isOpen())
        return say("ZELK is not connected.", "ZELKが接続されていません。");
    if (!_port->canChangeBaudRate())
        return say("This port cannot change its speed: a firmware update needs a serial adapter or an "
                   "rfc2217:// address.",
                   "このポートは通信速度を変更できません。ファームウェア更新にはシリアルアダプタまたは rfc2217:// "
                   "アドレスが必要です。");
    return std::nullopt;
}

// Runs the whole transfer: request to the application, switch to 500 kbps, probing, erase, blocks,
// commit, return to 250 kbps. If the application stays silent or bootLoaderWaiting is set, the
// boot loader is asked directly and the run joins the normal path at the erase. Failures come back
// as a result with a message. If the hub disappears during a wait, a default result is returned.
QCoro::Task<FirmwareUpdateResult> HomePageState::startFirmwareUpdate(
    FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress, bool bootLoaderWaiting)
{
    // Texts are chosen by the language flag at the moment they are produced.
    const auto say = [this](const char *english, const char *japanese) {
        // Reads the language flag from the hub, so it may be called only after a wait has been
        // followed by a check that the hub still exists.
        return pick(_isJapanese, english, japanese);
    };

    if (const auto refusal = _firmwareUpdateRefusal())
        co_return FirmwareUpdateResult{false, *refusal};

    QPointer<HomePageState> self(this);
    bool fastLine = false; // the port runs at the boot loader's speed
    bool bootLoaderRequested = false;
    // Cleared before the busy flag goes up: a cancel is accepted only while busy, so none meant
    // for this run can be erased here.
    _firmwareCancelRequested = false;
    _setFirmwareUpdateBusy(true);
    // On every way out: no FWUP request left waiting, the port back at the bus speed, the bus free again.
    const auto cleanup = qScopeGuard([this, self, &fastLine] {
        if (!self)
            return;
        _pendingFirmware.clear();
        if (fastLine && _port && _port->isOpen()) {
            try {
                _setZelkBaudRate(kApplicationBaud);
            } catch (...) {
                // The port is going away; nothing more to restore.
            }
        }
        _firmwareCancelRequested = false;
        _setFirmwareUpdateBusy(false);
    });

    // After every wait until the servo confirms the commit: true when the hub is gone (nothing more
    // may be touched), and a cancel request ends the run through the handler below.
    struct Cancelled
    {
    };
    // Must be called inside the try block below, since a cancel leaves it as an exception. The hub
    // is tested first because the cancel flag is one of its members.
    const auto ended = [this, &self] {
        if (!self)
            return true;
        if (_firmwareCancelRequested)
            throw Cancelled{};
        return false;
    };

    const auto report = [&onProgress](double fraction, const QString &message) {
        if (onProgress)
            onProgress(FirmwareUpdateProgress{fraction, message});
    };
    const auto fail = [](const QString &message) { return FirmwareUpdateResult{false, message}; };
    // The flag is raised before speeding up and lowered only after slowing down. Whichever change
    // throws, it stays set and the cleanup restores the speed.
    const auto switchTo = [this, &fastLine](int baud) {
        // Marked before the change, so a change that fails half way is still undone.
        if (baud == kBootLoaderBaud)
            fastLine = true;
        _setZelkBaudRate(baud);
        if (baud == kApplicationBaud)
            fastLine = false;
    };

    // The low 32 bits of the clock in milliseconds, with zero replaced by 1. The value is fixed
    // for the run and goes into the request, every block and the commit.
    std::uint32_t session = static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch() & 0xFFFFFFFF);
    if (session == 0)
        session = 1;
    const QByteArray &bytes = image.bytes();
    const qsizetype size = bytes.size();
    // 17 bytes in all: 1 lead byte, 2 for the product code, 2 for the version, then 4 each for
    // session, size and CRC.
    const QByteArray request = QByteArray(1, kRequestLead) + _be16(image.productCode()) + _be16(image.version())
                               + _be32(session) + _be32(static_cast<std::uint32_t>(size)) + _be32(image.crc32());

    QString unexpected;
    bool cancelled = false;
    try {
        co_await sleepFor(kBeforeStart);
        if (ended())
            co_return FirmwareUpdateResult{};
        switchTo(kApplicationBaud);
        co_await sleepFor(kBaudSettle);
        if (ended())
            co_return FirmwareUpdateResult{};

        // A servo found in its boot loader is not asked through its application, which is not running.
        bool recover = bootLoaderWaiting;
        if (!bootLoaderWaiting) {
            report(0.01, say("Requesting bootloader at 250 kbps...", "250 kbpsでブートローダ起動を要求しています..."));
            // From here on a servo that heard the request may be waiting in its boot loader.
            bootLoaderRequested = true;
            // Two attempts of 2 seconds each. No answer is not yet a failure, since the servo may
            // be sitting in its boot loader, deaf to this speed.
            const auto accepted = co_await _sendFwupAndWait(sync::Set, request, kOrderRequest, kApplicationTimeout, 1);
            if (ended())
                co_return FirmwareUpdateResult{};
            if (!accepted) {
                recover = true;
            } else {
                const auto reply = _parseFwupReply(*accepted);
                // The application has to answer with result 1. The boot loader's answer to the
                // same order is checked for result 2 and state 1 further down.
                if (reply.value(QStringLiteral("error")) != 0 || reply.value(QStringLiteral("result")) != 1)
                    co_return fail(say("Application rejected FWUP REQUEST: %1", "アプリケーションがFWUP REQUESTを拒否しました: %1")
                                       .arg(_fwupErrorText(static_cast<int>(reply.value(QStringLiteral("error"))))));

                report(0.02, say("Switching ZELK to 500 kbps...", "ZELKを500 kbpsへ切り替えています..."));
                switchTo(kBootLoaderBaud);
                co_await sleepFor(kBaudSettle + kAfterSwitch);
                if (ended())
                    co_return FirmwareUpdateResult{};

                bool found = false;
                // The restart takes an unknown time, so silence and error replies both lead to
                // another try. If nothing answers on an open port, the loop lasts at least 30 ×
                // (180 + 30) ms, or 6.3 seconds.
                for (int probe = 0; probe < kProbeCount && !found; ++probe) {
                    const auto status =
                        co_await _sendFwupAndWait(sync::Get, QByteArray(4, '\0'), kOrderStatus, kProbeTimeout);
                    if (ended())
                        co_return FirmwareUpdateResult{};
                    found = status && _parseFwupReply(*status).value(QStringLiteral("error")) == 0;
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
            bootLoaderRequested = true;
            const bool waiting = co_await _askWaitingBootLoader(fastLine);
            if (ended())
                co_return FirmwareUpdateResult{};
            // When a boot loader answers, the line is left at 500 kbps, which is what the erase
            // below needs. Otherwise it is slowed down before the failure is reported.
            if (!waiting) {
                switchTo(kApplicationBaud);
                co_await sleepFor(kBaudSettle);
                if (ended())
                    co_return FirmwareUpdateResult{};
                // The message depends on how this branch was reached: a caller who announced a
                // boot loader never had the application asked.
                if (bootLoaderWaiting)
                    co_return fail(say("Bootloader did not respond at 500 kbps.", "500 kbpsでブートローダから応答がありません。"));
                co_return fail(say("FWUP REQUEST timeout in application.",
                                   "アプリケーションへのFWUP REQUESTがタイムアウトしました。"));
            }
            report(0.02, say("The servo is waiting in its bootloader. Resuming the update...",
                             "サーボはブートローダで待機しています。更新を再開します..."));
        }

        report(0.03, say("Erasing application flash...", "アプリケーションFlashを消去しています..."));
        // The same request again, now heard by the boot loader. Its reply is awaited for up to 8
        // seconds per attempt because the erase has to finish first.
        const auto erased = co_await _sendFwupAndWait(sync::Set, request, kOrderRequest, kEraseTimeout, 1);
        if (ended())
            co_return FirmwareUpdateResult{};
        if (!erased)
            co_return fail(say("Bootloader erase / REQUEST timeout.", "ブートローダのFlash消去 / REQUESTがタイムアウトしました。"));
        {
            const auto reply = _parseFwupReply(*erased);
            if (reply.value(QStringLiteral("error")) != 0 || reply.value(QStringLiteral("result")) != 2
                || reply.value(QStringLiteral("state")) != 1)
                co_return fail(say("Bootloader rejected FWUP REQUEST: %1", "ブートローダがFWUP REQUESTを拒否しました: %1")
                                   .arg(_fwupErrorText(static_cast<int>(reply.value(QStringLiteral("error"))))));
        }

        // Rounds up: 1000 bytes give (1000 + 229) / 230 = 5 blocks, four full ones and a last one
        // of 80 bytes. Used only for the progress text.
        const qsizetype total = (size + kBlockSize - 1) / kBlockSize;
        qsizetype offset = 0;
        std::uint32_t sequence = 0;
        // Stays at -1 until a block has been confirmed, so an image of size zero can be told apart
        // from one whose last block is number 0.
        qint64 lastSequence = -1;
        while (offset < size) {
            const qsizetype n = std::min(kBlockSize, size - offset);
            QByteArray payload;
            // 13 is the header in front of the data: session, sequence and address at 4 bytes
            // each, plus 1 length byte.
            payload.reserve(13 + n);
            payload += _be32(session);
            payload += _be32(sequence);
            // Block 3 starts at offset 690, or 0x2B2, and so goes to 0x080042B2.
            payload += _be32(kFlashStart + static_cast<std::uint32_t>(offset));
            payload += static_cast<char>(n);
            payload.append(bytes.constData() + offset, n);
            // The next block is not sent until this one is answered. Up to three identical copies
            // may go out, each carrying the same sequence number.
            const auto written = co_await _sendFwupAndWait(sync::Set, payload, kOrderBlock, kBlockTimeout, 2);
            if (ended())
                co_return FirmwareUpdateResult{};
            const QString number = QString::number(sequence);
            if (!written)
                co_return fail(say("Binary transfer timeout at block %1.", "バイナリ転送がブロック %1 でタイムアウトしました。")
                                   .arg(number));
            const auto reply = _parseFwupReply(*written);
            const int error = static_cast<int>(reply.value(QStringLiteral("error")));
            if (error != 0)
                co_return fail(say("Binary block %1 failed: %2", "バイナリブロック %1 の転送に失敗しました: %2")
                                   .arg(number, _fwupErrorText(error)));
            const qint64 next = reply.value(QStringLiteral("nextSequence"));
            // The servo names the block it wants next: after block 4 it must ask for 5. The sum is
            // made in 64 bits so that it cannot wrap.
            if (next != qint64(sequence) + 1)
                co_return fail(say("Sequence mismatch. Servo requested %1, expected %2.",
                                   "シーケンス不一致です。サーボ要求 %1、期待値 %2 です。")
                                   .arg(QString::number(next), QString::number(qint64(sequence) + 1)));
            // Maps the transfer onto 3 to 99 percent. With 1000 bytes, the first block gives 3 +
            // 230 × 96 / 1000 = 25 and the last gives 3 + 96 = 99; 100 is left for the confirmed
            // commit.
            const qint64 percent = std::clamp<qint64>(3 + (offset + n) * 96 / size, 3, 99);
            report(double(percent) / 100.0,
                   say("Transferring firmware at FWUP mode... %1%  (%2/%3)", "FWUPモードでファームウェア転送中... %1%  (%2/%3)")
                       .arg(QString::number(percent), QString::number(qint64(sequence) + 1), QString::number(total)));
            lastSequence = sequence;
            // Advances by a full block even after a short one. With 1000 bytes the offset goes
            // from 920 to 1150, which ends the loop.
            offset += kBlockSize;
            ++sequence;
        }
        if (lastSequence < 0)
            co_return fail(say("Firmware image contains no data.", "ファームウェアイメージにデータがありません。"));

        report(0.99, say("Verifying firmware...", "ファームウェアを検証しています..."));
        // Names the last block confirmed, counted from zero: 4 for an image of five blocks.
        const auto committed = co_await _sendFwupAndWait(
            sync::Set, _be32(session) + _be32(static_cast<std::uint32_t>(lastSequence)), kOrderCommit, kCommitTimeout, 1);
        if (ended())
            co_return FirmwareUpdateResult{};
        if (!committed)
            co_return fail(say("FWUP COMMIT timeout.", "FWUP COMMITがタイムアウトしました。"));
        {
            const auto reply = _parseFwupReply(*committed);
            if (reply.value(QStringLiteral("error")) != 0 || reply.value(QStringLiteral("result")) != 4
                || reply.value(QStringLiteral("state")) != 3)
                co_return fail(say("Firmware verification failed: %1", "ファームウェア検証に失敗しました: %1")
                                   .arg(_fwupErrorText(static_cast<int>(reply.value(QStringLiteral("error"))))));
        }

        report(1.0, say("Firmware update complete. Waiting for servo reboot...",
                        "ファームウェア更新完了。サーボの再起動を待っています..."));
        switchTo(kApplicationBaud);
        co_await sleepFor(kBaudSettle + kRebootPause);
        // Only the hub is checked here. The commit is confirmed, so a cancel arriving during the
        // reboot pause no longer changes the result.
        if (!self)
            co_return FirmwareUpdateResult{};
        // The servo restarts with factory settings: ID 1, Sub ID 1.
        _selectedServoAddress = 1;
        _redraw();
        co_return FirmwareUpdateResult{
            true, say("Firmware update completed successfully. The servo rebooted at 250 kbps and its parameters "
                      "(including ID/Sub ID) were reset to defaults.",
                      "ファームウェア更新が正常に完了しました。サーボは250 kbpsで再起動し、"
                      "ID/Sub IDを含むパラメータは初期値にリセットされました。")};
    } catch (const Cancelled &) {
        cancelled = true;
    } catch (const std::exception &e) {
        unexpected = QString::fromLocal8Bit(e.what());
    } catch (...) {
        unexpected = QStringLiteral("unknown error");
    }
    if (cancelled) {
        FirmwareUpdateResult result = fail(say("Firmware update cancelled.", "ファームウェア更新を中止しました。"));
        result.cancelled = true;
        // Tells the caller whether the servo may have been left in its boot loader. It is false if
        // the cancel came before any request was sent to either program.
        result.bootLoaderRequested = bootLoaderRequested;
        co_return result;
    }
    co_return fail(say("Firmware update error: %1", "ファームウェア更新エラー: %1").arg(unexpected));
}

} // namespace zelk
