// The SYNCHRO learning run (clear, learning flags with proof, five cycles of sweeps) and the
// read-back of the learned tables.
#include "pages/synchro_page.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"

#include <algorithm>
#include <cmath>

namespace zelk {

using namespace std::chrono_literals;

namespace {
// Written with value 1 to the master and each slave by _clearSynchroForAllServos before the first
// sweep.
constexpr int kOrderClear = 0xC0;
constexpr auto kRetryPause = 40ms;
constexpr auto kPollPause = 50ms;
constexpr auto kBeforeFirstSweep = 150ms;
constexpr auto kPause = 1000ms;
// Longest sleep of _waitCancelable between two looks at the cancel state: kPause of 1000 ms is
// slept as 20 slices, kBeforeFirstSweep of 150 ms as 3.
constexpr auto kCancelSlice = 50ms;
constexpr auto kChunkRetryPause = 20ms;
constexpr int kTableLength = 1024;
// A longer reply fails the table instead of being cut. At this size a table takes 38 reads: 37
// full ones cover 999 values, the last brings the remaining 25.
constexpr int kMaxChunkValues = 27;

QString joinNumbers(const QList<int> &numbers)
{
    QStringList parts;
    for (int n : numbers)
        parts.append(QString::number(n));
    return parts.join(QStringLiteral(", "));
}

QString loadedNote(bool japanese, const QList<int> &subIds)
{
    return japanese ? QStringLiteral("Sub ID %1から学習データをロードしました。").arg(joinNumbers(subIds))
                    : QStringLiteral("Loaded learning data from Sub ID %1.").arg(joinNumbers(subIds));
}
} // namespace

// Straight line with kSweepSteps + 1 points, both ends included. The difference may be negative,
// so the same formula serves both directions; a quarter of the way from 2000 to 1000 gives 1750.
// The product is formed as a double, so no step is lost to integer division.
QList<int> SynchroPage::sweepPositions(int from, int to)
{
    QList<int> out;
    out.reserve(kSweepSteps + 1);
    for (int i = 0; i <= kSweepSteps; ++i) {
        // Halves away from zero; the first is exactly from and the last exactly to.
        const double p = from + static_cast<double>(to - from) * i / kSweepSteps;
        out.append(static_cast<int>(std::clamp<long>(std::lround(p), 0, 0xFFFF)));
    }
    return out;
}

// Sleeps in slices and tests for a cancel before each one. True means the full time passed, the
// page still exists and nothing stopped the run; the caller may then go on using its members. A
// zero duration skips the loop and just reports the state.
QCoro::Task<bool> SynchroPage::_waitCancelable(std::chrono::milliseconds duration)
{
    QPointer<SynchroPage> self(this);
    auto remaining = duration;
    while (remaining.count() > 0) {
        if (!self || _stopped())
            co_return false;
        const auto slice = std::min(remaining, std::chrono::milliseconds(kCancelSlice));
        co_await sleepFor(slice);
        if (!self)
            co_return false;
        remaining -= slice;
    }
    co_return self && !_stopped();
}

// Opens the position gate for one movement and shuts it again whether the sweep returns or throws.
// False when the sweep did not run through, the page is gone or the run was stopped;
// _startLearning then returns without a message of its own.
QCoro::Task<bool> SynchroPage::_sweep(int from, int to)
{
    QPointer<SynchroPage> self(this);
    // Copied: the gate has to close even when the page is gone by then.
    const auto allow = _ops._setSynchroA4Allowed;
    const auto sweep = _ops.sendA4Sweep;
    if (_stopped())
        co_return false;
    allow(true);
    // The link's schedule thread sends the frames on time whatever the window does meanwhile; a
    // cancel closes the gate, which ends the sweep after the frame on its way.
    bool ranThrough = false;
    try {
        ranThrough = co_await sweep(_state.masterAddress, sweepPositions(from, to), kSweepStep);
    } catch (...) {
        allow(false);
        throw;
    }
    allow(false);
    co_return ranThrough && self && !_stopped();
}

// Gives each servo up to three tries and goes on after one that fails, so the error can name all
// of them at once. A cancel returns the list as far as it got; the caller has to test for the
// cancel before it reads the list.
QCoro::Task<QStringList> SynchroPage::_clearSynchroForAllServos()
{
    QPointer<SynchroPage> self(this);
    const auto set = _ops.sendSetCommandAndWaitAtAddress;
    QStringList failed;
    for (const auto &servo : _allServos()) {
        bool cleared = false;
        for (int attempt = 0; attempt < 3 && !cleared; ++attempt) {
            cleared = co_await set(servo.address, kOrderClear, 1);
            if (!self || _stopped())
                co_return failed;
            if (!cleared) {
                co_await sleepFor(kRetryPause);
                if (!self || _stopped())
                    co_return failed;
            }
        }
        if (!cleared)
            failed.append(servo.label);
    }
    co_return failed;
}

// Writes the flag and reads it back until it equals value. With polls = 3 a servo that keeps
// answering the other value gets two SETs and six reads, a silent one a single SET and three
// reads. Cancel passes stopOnCancel = false, because its own cancel flag would otherwise end this
// at the first test.
QCoro::Task<bool> SynchroPage::_setLearningFlagVerified(int address, int value, int polls, bool stopOnCancel)
{
    QPointer<SynchroPage> self(this);
    const auto set = _ops.sendSetCommandAndWaitAtAddress;
    const auto read = _ops.readParameterAtAddress;
    // After every wait: gone, or (for the run's own calls) cancelled, which hands the bus to Cancel.
    const auto stop = [&] { return !self || (stopOnCancel && _stopped()); };
    bool answeredOther = false;
    for (int series = 0; series < 2; ++series) {
        // The acknowledgement proves nothing; the read-back does.
        co_await set(address, order::FocLearning, value);
        if (stop())
            co_return false;
        for (int poll = 0; poll < polls; ++poll) {
            co_await sleepFor(kPollPause);
            if (stop())
                co_return false;
            const auto text = co_await read(address, order::FocLearning);
            if (stop())
                co_return false;
            if (!text || text->trimmed() == QStringLiteral("Unsupported"))
                continue;
            bool ok = false;
            const int flag = text->trimmed().toInt(&ok);
            if (!ok)
                continue;
            if (flag == value)
                co_return true;
            answeredOther = true;
        }
        // A servo that stayed silent gets no second SET: it is not there to take it.
        if (!answeredOther)
            break;
    }
    co_return false;
}

// Sets the flag servo by servo, master first, and returns those that did not confirm. It also
// keeps what Cancel relies on: learningSet holds the servos confirmed on, _learningSwitchedOn says
// that a switch-on was begun. After an early return the list is incomplete.
QCoro::Task<QList<SynchroPage::Servo>> SynchroPage::_setLearning(int value, int polls, bool stopOnCancel)
{
    QPointer<SynchroPage> self(this);
    QList<Servo> failed;
    // Set before the first SET goes out: a cancel may come before any servo has confirmed, and
    // Cancel must still switch them off.
    if (value == 1)
        _learningSwitchedOn = true;
    for (const auto &servo : _allServos()) {
        if (stopOnCancel && _stopped())
            co_return failed;
        const bool ok = co_await _setLearningFlagVerified(servo.address, value, polls, stopOnCancel);
        if (!self)
            co_return failed;
        if (stopOnCancel && _stopped())
            co_return failed;
        if (!ok) {
            failed.append(servo);
        } else if (value == 1) {
            _state.learningSet.insert(servo.address);
        } else {
            _state.learningSet.remove(servo.address);
        }
    }
    // One servo without confirmation keeps this set, so the run still counts as possibly learning.
    if (value == 0 && failed.isEmpty())
        _learningSwitchedOn = false;
    co_return failed;
}

QCoro::Task<QStringList> SynchroPage::_setLearningForAll(int value, int polls, bool stopOnCancel)
{
    const QList<Servo> failed = co_await _setLearning(value, polls, stopOnCancel);
    QStringList labels;
    for (const auto &servo : failed)
        labels.append(servo.label);
    co_return labels;
}

// Runs the learning from start to end: read the master's position, clear the servos, move to
// Lower, switch learning on, sweep Lower to Upper and back kCycles times, switch it off, load the
// tables. After each wait the page and the cancel are tested; a stopped run returns silently,
// because Cancel or _fail draws the next screen. Upper, Lower and at least one slave have to be
// set.
QCoro::Task<> SynchroPage::_startLearning()
{
    if (!_state.upper || !_state.lower || _state.slaves.isEmpty())
        co_return;
    // A second press while the run is under way does nothing.
    if (_running > 0)
        co_return;
    // Lives until the coroutine ends, through all its waits; _cancelWizard waits for _running to
    // reach 0 before it sends its own SETs.
    Running running(this);
    QPointer<SynchroPage> self(this);
    const int upper = *_state.upper;
    const int lower = *_state.lower;
    _state.step = SynchroStep::learning;
    _state.cycle = 0;
    _state.learningProgress = 0;
    _state.cancelRequested = false;
    _setStatus(_help(QStringLiteral("Reading the current start position..."), QStringLiteral("開始位置の現在値を読出しています...")));

    // The first sweep starts from where the master stands now, so it glides to Lower instead of
    // jumping there.
    const auto position = co_await _readMasterPosition();
    if (!self || _stopped())
        co_return;
    if (!position) {
        _fail(_help(QStringLiteral("Could not read the Master position."), QStringLiteral("Masterサーボの現在位置を読出せませんでした。")));
        co_return;
    }
    const int start = std::clamp(*position, 0, 0xFFFF);

    _setStatus(_help(QStringLiteral("Preparing for learning..."), QStringLiteral("学習開始の準備をしています...")));
    const QStringList notCleared = co_await _clearSynchroForAllServos();
    if (!self || _stopped())
        co_return;
    if (!notCleared.isEmpty()) {
        _fail(_help(QStringLiteral("Could not prepare %1 for learning."), QStringLiteral("%1を学習開始状態にできませんでした。"))
                  .arg(_learningFailureLabels(notCleared)));
        co_return;
    }
    if (!co_await _waitCancelable(kBeforeFirstSweep))
        co_return;
    _setStatus(_help(QStringLiteral("Moving to the Lower position..."), QStringLiteral("Lower位置へ移動しています...")));
    if (!co_await _sweep(start, lower))
        co_return;
    _setStatus(_help(QStringLiteral("Lower position reached. Please wait..."), QStringLiteral("Lower位置で一時停止しています...")));
    if (!co_await _waitCancelable(kPause))
        co_return;

    _setStatus(_help(QStringLiteral("Starting learning..."), QStringLiteral("学習を開始しています...")));
    const QStringList notOn = co_await _setLearningForAll(1, 3);
    // Cancelled meanwhile: Cancel switches every servo of the run off once this run has stopped.
    if (!self || _stopped())
        co_return;
    if (!notOn.isEmpty()) {
        // Servos that did confirm are taken out of learning again before the error shows; the
        // message still names those that did not switch on.
        co_await _setLearningForAll(0, 5);
        if (!self || _stopped())
            co_return;
        _fail(_help(QStringLiteral("Could not confirm FOC_LEARNING = 1 on %1."), QStringLiteral("%1でFOC_LEARNING = 1を確認できませんでした。"))
                  .arg(_learningFailureLabels(notOn)));
        co_return;
    }
    _setStatus(_help(QStringLiteral("Learning is about to start..."), QStringLiteral("学習開始前に一時停止しています...")));
    if (!co_await _waitCancelable(kPause))
        co_return;

    for (int n = 1; n <= kCycles; ++n) {
        const auto status = [this, n](const QString &english, const QString &japanese) {
            _setStatus(_help(english, japanese).arg(n).arg(kCycles));
        };
        _state.cycle = n;
        status(QStringLiteral("Learning cycle %1 / %2 : Lower -> Upper"), QStringLiteral("学習 %1 / %2 : Lower → Upper"));
        if (!co_await _sweep(lower, upper))
            co_return;
        status(QStringLiteral("Learning cycle %1 / %2 : Upper pause"), QStringLiteral("学習 %1 / %2 : Upperで1秒待機"));
        if (!co_await _waitCancelable(kPause))
            co_return;
        status(QStringLiteral("Learning cycle %1 / %2 : Upper -> Lower"), QStringLiteral("学習 %1 / %2 : Upper → Lower"));
        if (!co_await _sweep(upper, lower))
            co_return;
        status(QStringLiteral("Learning cycle %1 / %2 : Lower pause"), QStringLiteral("学習 %1 / %2 : Lowerで1秒待機"));
        if (!co_await _waitCancelable(kPause))
            co_return;
        _state.learningProgress = static_cast<double>(n) / kCycles;
        _redraw();
    }

    _setStatus(_help(QStringLiteral("Saving learning data..."), QStringLiteral("学習データを保存しています...")));
    const QStringList notOff = co_await _setLearningForAll(0, 5);
    if (!self || _stopped())
        co_return;
    if (!notOff.isEmpty()) {
        _fail(_help(QStringLiteral("Learning motion finished, but FOC_LEARNING = 0 could not be verified on %1."),
                    QStringLiteral("学習動作は完了しましたが、%1でFOC_LEARNING = 0を確認できませんでした。"))
                  .arg(_learningFailureLabels(notOff)));
        co_return;
    }

    // Learning itself is done here, so a failed load is no failure of the run: the complete screen
    // still comes, with the reason added to its text.
    const bool loaded = co_await _loadSynchroTables();
    if (!self || _stopped())
        co_return;
    _setBusBusy(false);
    _state.step = SynchroStep::complete;
    _state.cycle = kCycles;
    _state.learningProgress = 1.0;
    QString done = _help(QStringLiteral("Synchro learning completed."), QStringLiteral("シンクロ学習が完了しました。"));
    if (!loaded)
        done += QLatin1Char('\n') + _tableGraphNote();
    _state.statusText = done;
    _redraw();
}

// ---------------------------------------------------------------- tables

QList<std::pair<int, int>> SynchroPage::_graphServoTargets() const
{
    QList<std::pair<int, int>> out{{1, _state.masterAddress}};
    for (const auto &s : _state.slaves)
        out.append({s.subId, s.address});
    return out;
}

// Reads a table of kTableLength values from each servo in turn, chunk by chunk. True when at least
// one table arrived complete; false when none did or the run was stopped, which the caller tells
// apart with _stopped().
QCoro::Task<bool> SynchroPage::_loadSynchroTables()
{
    QPointer<SynchroPage> self(this);
    const auto readChunk = _ops.readSynchroTableChunkAtAddress;
    const auto targets = _graphServoTargets();
    _state.step = SynchroStep::loadingTable;
    _state.loadProgress = 0;
    _state.tables.clear();
    _state.visible.clear();
    _setStatus(_help(QStringLiteral("Loading learning data..."), QStringLiteral("学習データを読み込んでいます...")));

    qint64 loaded = 0;
    const qint64 total = static_cast<qint64>(targets.size()) * kTableLength;
    QList<int> failed;
    for (const auto &[subId, address] : targets) {
        if (!self || _stopped())
            co_return false;
        QList<double> values;
        bool tableFailed = false;
        while (values.size() < kTableLength) {
            const int offset = static_cast<int>(values.size());
            std::optional<QList<double>> chunk;
            for (int attempt = 0; attempt < 3 && !chunk; ++attempt) {
                if (!self || _stopped())
                    co_return false;
                chunk = co_await readChunk(address, offset);
                if (!self || _stopped())
                    co_return false;
                if (!chunk) {
                    co_await sleepFor(kChunkRetryPause);
                    if (!self || _stopped())
                        co_return false;
                }
            }
            // An empty chunk has to fail the table: values would not grow and the loop would ask
            // for the same offset forever.
            if (!chunk || chunk->isEmpty() || chunk->size() > kMaxChunkValues) {
                tableFailed = true;
                break;
            }
            // Cuts the last chunk to the table's end: at offset 999 a chunk of 27 gives 25 values.
            const int take = std::min(kTableLength - offset, static_cast<int>(chunk->size()));
            values.append(chunk->mid(0, take));
            loaded += take;
            _state.loadProgress = static_cast<double>(loaded) / static_cast<double>(total);
            _setStatus(_help(QStringLiteral("Loading learning data from Sub ID%1..."),
                             QStringLiteral("Sub ID%1から学習データを読み込んでいます..."))
                           .arg(subId));
        }
        if (!tableFailed) {
            _state.tables[subId] = values;
            _state.visible[subId] = true;
        } else {
            // The values read so far are not stored, so a partial table is not drawn. If the first
            // table fails after 270 values, loaded goes from 270 to 270 - 270 + 1024 = 1024.
            failed.append(subId);
            // The bar still moves on by one whole table.
            loaded = loaded - values.size() + kTableLength;
        }
    }
    _state.loadProgress = 1.0;
    if (!failed.isEmpty()) {
        _state.noteEnglish = QStringLiteral("Learning completed, but learning data could not be loaded from Sub ID %1.")
                                 .arg(joinNumbers(failed));
        _state.noteJapanese = QStringLiteral("シンクロ学習は完了しましたが、Sub ID %1から学習データをロードできませんでした。")
                                  .arg(joinNumbers(failed));
        _redraw();
        // A partial load counts as loaded: with Sub IDs 1 and 2 read and 3 failed this is true,
        // and the note names 3.
        co_return !_state.tables.isEmpty();
    }
    _state.noteEnglish = loadedNote(false, _state.tables.keys());
    _state.noteJapanese = loadedNote(true, _state.tables.keys());
    _redraw();
    co_return true;
}

// After a full load, recognised by the start of the English note, the text is built anew in the
// current language; otherwise the stored text of that language is used. The wording in loadedNote
// and the test here have to change together.
QString SynchroPage::_tableGraphNote() const
{
    if (!_state.tables.isEmpty() && _state.noteEnglish.startsWith(QStringLiteral("Loaded learning data from Sub ID")))
        return loadedNote(hubView().isJapanese, _state.tables.keys());
    return hubView().isJapanese ? _state.noteJapanese : _state.noteEnglish;
}

} // namespace zelk
