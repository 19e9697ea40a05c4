/*
 * Runs the long bus jobs as coroutines that check their input and the connection, take the bus,
 * and pass the hold's ticket to the calls they await. The hold is a local, so each way out of a
 * job releases the bus. The hub can be destroyed while a job is suspended, so a QPointer to it is
 * tested after each wait before the raw pointer is used again. Refusals and failed steps come back
 * as text in the result, for the caller to show.
 */
#include "hub/bus_jobs.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "catalog/parameter_table.h"
#include "catalog/servo_product_catalog.h"
#include "hub/home_page_state.h"
#include "log.h"

#include <QPointer>

#include <algorithm>
#include <exception>

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr int kFactoryAddress = 1;
// A lost reply must not hide a servo: every "nobody there" is asked twice.
constexpr int kPresenceAttempts = 2;
// The scan's share of a whole-bus read's progress, in steps (one per address).
constexpr int kScanSteps = 200;

QString pick(const HomePageState *hub, const char *english, const char *japanese)
{
    return QString::fromUtf8(hub && hub->isJapanese() ? japanese : english);
}

// Needs no hub: it is used once the hub is gone and can no longer be asked for the language.
QString connectionClosed() { return QStringLiteral("The connection to the bus was closed."); }

// The product code the servo at address reports; none when nobody answers.
QCoro::Task<std::optional<int>> productAt(HomePageState *hub, int address, BusTicket by)
{
    QPointer<HomePageState> self(hub);
    for (int attempt = 0; attempt < kPresenceAttempts; ++attempt) {
        const auto text = co_await hub->readParameterAtAddress(address, order::Product, by);
        if (!self)
            co_return std::nullopt;
        if (text) {
            // Text that yields no number uses up an attempt just as silence does. The mask keeps
            // the low 16 bits, so a value of -1 comes back as 65535.
            if (const auto code = wireValueOfReadText(*findParameter(order::Product), *text))
                co_return *code & 0xFFFF;
        }
    }
    co_return std::nullopt;
}

} // namespace

bool BusWriteReport::ok() const
{
    return refused.isEmpty() && std::all_of(servos.begin(), servos.end(), [](const BusWriteOutcome &o) { return o.ok(); });
}

// Collects everything in a local file that is handed over only at the end, so the caller gets
// either a complete file or an error, not a partial one.
QCoro::Task<BusReadResult> readWholeBus(HomePageState *hub, BusUse run, BusProgress progress, BusTicket within)
{
    QPointer<HomePageState> self(hub);
    if (!hub->isConnected())
        co_return BusReadResult{std::nullopt, pick(hub, "Connect to the bus first.", "先にバスに接続してください。")};
    QString refusal;
    // No addresses are named, since the scan has yet to find them. The hold spans the scan and the
    // reads, so no other run can change a servo between the two.
    auto hold = hub->takeBus(run, {}, within, &refusal);
    if (!hold)
        co_return BusReadResult{std::nullopt, refusal};
    BusFile file;
    file.takenAt = QDateTime::currentDateTimeUtc();
    file.port = hub->connectedPortName().value_or(QString());
    try {
        const QString scanning = pick(hub, "Scanning the bus...", "バスをスキャンしています...");
        int probed = 0;
        // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
        const std::function<void(int)> onProbe = [progress, &probed, scanning](int) {
            // Calling an empty std::function throws, hence the test. The count rises by one per
            // probe whatever the address, so the first probe shows 1 of 200 and the bar moves
            // evenly in any scan order.
            if (progress)
                progress(++probed, kScanSteps, scanning);
        };
        const QList<ServoScanResult> found =
            co_await hub->scanAllServos(HomePageState::kDefaultBusScanWait, onProbe, hold->ticket());
        if (!self)
            co_return BusReadResult{std::nullopt, connectionClosed()};
        const int steps = int(found.size());
        for (int i = 0; i < steps; ++i) {
            const ServoScanResult &servo = found.at(i);
            const QString reading = pick(hub, "Reading %1 (%2 of %3)...", "%1 を読み取っています (%2 / %3)...")
                                        .arg(busServoText(servo.address))
                                        .arg(i + 1)
                                        .arg(steps);
            // The bar starts again for each servo, with that profile's own done and total; the
            // place in the whole job is only in the text, such as "2 of 3".
            const ProfileProgress onStep = [progress, reading](int done, int total) {
                if (progress)
                    progress(done, total, reading);
            };
            const ProfileReadResult read = co_await readServoProfile(hub, servo.address, onStep, hold->ticket());
            if (!self)
                co_return BusReadResult{std::nullopt, connectionClosed()};
            // One unreadable servo drops the profiles already read as well: a file without it
            // would look like a bus that never had it.
            if (!read.profile)
                co_return BusReadResult{std::nullopt, QStringLiteral("%1: %2").arg(busServoText(servo.address), read.error)};
            BusFileServo entry;
            entry.address = servo.address;
            entry.productCode = read.profile->productCode;
            entry.version = read.profile->version;
            entry.model = read.profile->model;
            entry.profile = *read.profile;
            file.servos << entry;
        }
    } catch (const std::exception &e) {
        co_return BusReadResult{std::nullopt, QStringLiteral("The port failed: %1").arg(QString::fromLocal8Bit(e.what()))};
    }
    co_return BusReadResult{std::move(file), {}};
}

// The whole list is checked before the bus is taken, so a wrong address at its end cannot leave
// the earlier servos already written.
QCoro::Task<BusWriteReport> writeBusBack(HomePageState *hub, BusFile file, QList<int> addresses, BusProgress progress)
{
    QPointer<HomePageState> self(hub);
    BusWriteReport report;
    // Reduced to one byte before sorting, so that 257 and 1 count as the same address and the
    // servo is written once.
    for (int &address : addresses)
        address &= 0xFF;
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(addresses.begin(), addresses.end(), busScanOrderLess);
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    for (const int address : std::as_const(addresses)) {
        if (!file.servoAt(address)) {
            report.refused = pick(hub, "The file has no servo at %1.", "ファイルに %1 のサーボはありません。")
                                 .arg(busServoText(address));
            co_return report;
        }
    }
    if (!hub->isConnected()) {
        report.refused = pick(hub, "Connect to the bus first.", "先にバスに接続してください。");
        co_return report;
    }
    auto hold = hub->takeBus(BusUse::BusRestore, addresses, 0, &report.refused);
    if (!hold)
        co_return report;

    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const int address = addresses.at(i);
        // Not null: each address was looked up in the loop above, and file is this coroutine's own
        // copy, unchanged since.
        const BusFileServo &entry = *file.servoAt(address);
        BusWriteOutcome outcome;
        outcome.address = address;
        const QString writing = pick(hub, "Writing %1 (%2 of %3)...", "%1 に書き込んでいます (%2 / %3)...")
                                    .arg(busServoText(address))
                                    .arg(i + 1)
                                    .arg(addresses.size());
        const ProfileProgress onStep = [progress, writing](int done, int total) {
            if (progress)
                progress(done, total, writing);
        };
        // The restore refuses another product itself; nothing is forced here.
        outcome.report = co_await restoreServoProfile(hub, address, entry.profile, false, onStep, hold->ticket());
        if (!self)
            co_return report;
        // A refusal concerns this servo alone and the loop goes on to the next. otherProduct lets
        // the caller tell a product mismatch from the other reasons without reading the text.
        if (!outcome.report.refused.isEmpty()) {
            outcome.skipped = outcome.report.refused;
            outcome.otherProduct = outcome.report.productMismatch;
        }
        logEvent(QStringLiteral("BUS RESTORE : %1 %2").arg(busServoText(address), outcome.ok() ? QStringLiteral("written")
                                                                                              : QStringLiteral("failed")));
        // Added before the test for a stop, so the servo at which the connection went away is
        // listed too. With five addresses and a stop at the third, the report holds three
        // outcomes.
        report.servos << outcome;
        if (outcome.report.stopped)
            break; // the connection went away: nothing after this servo was sent
    }
    co_return report;
}

// The order of the stages is what makes a retry possible: the settings go to the servo while it is
// still at the factory address, and only when all are written does it move. A failure before the
// move therefore leaves it where the next attempt looks for it.
QCoro::Task<ReplaceResult> replaceServo(HomePageState *hub, BusFile file, int target, ConfirmOtherProduct confirm,
                                        BusProgress progress)
{
    QPointer<HomePageState> self(hub);
    target &= 0xFF;
    // Leaves ok and cancelled false and both lists empty, so a failure is described by its message
    // alone.
    const auto fail = [](const QString &message) { return ReplaceResult{false, false, message, {}}; };
    const BusFileServo *found = file.servoAt(target);
    if (!found)
        co_return fail(pick(hub, "The file has no servo at %1.", "ファイルに %1 のサーボはありません。").arg(busServoText(target)));
    const BusFileServo entry = *found;
    if (!hub->isConnected())
        co_return fail(pick(hub, "Connect to the bus first.", "先にバスに接続してください。"));
    QString refusal;
    // Both addresses are named because the servo is written at the first and ends up at the
    // second.
    auto hold = hub->takeBus(BusUse::ReplaceServo, {kFactoryAddress, target}, 0, &refusal);
    if (!hold)
        co_return fail(refusal);
    const BusTicket ticket = hold->ticket();
    // Called as a stage begins, so done counts the finished stages: 2 of 5 while the settings are
    // being written. The last call passes 5 with an empty text.
    const auto step = [progress](int done, const QString &what) {
        if (progress)
            progress(done, 5, what);
    };

    try {
        // Checks first: nothing is written until each holds.
        step(0, pick(hub, "Checking the bus...", "バスを確認しています..."));
        // When the target is the factory address itself, the new servo is expected to answer
        // there, so an answer would not show that the old one is still connected.
        if (target != kFactoryAddress) {
            const auto there = co_await productAt(hub, target, ticket);
            if (!self)
                co_return fail(connectionClosed());
            // Going on would put two servos at one address, where neither could be reached alone.
            if (there)
                co_return fail(pick(hub,
                                    "A servo still answers at %1. Unplug the servo being replaced, connect the new one "
                                    "and try again.",
                                    "%1 でまだサーボが応答しています。交換するサーボを外し、新しいサーボを接続してから"
                                    "やり直してください。")
                                   .arg(busServoText(target)));
        }
        // Has to be taken before the query. Only a rise during these attempts counts, such as 40
        // before and 52 after; noise from earlier traffic says nothing about this address.
        const qint64 noiseBefore = hub->receivedNoiseBytes();
        const auto product = co_await productAt(hub, kFactoryAddress, ticket);
        if (!self)
            co_return fail(connectionClosed());
        if (!product) {
            // Two servos at one address answer together and their replies garble each other.
            if (hub->receivedNoiseBytes() > noiseBefore)
                co_return fail(pick(hub,
                                    "More than one servo seems to answer at ID 1 / Sub ID 1: their replies collide. "
                                    "Connect only the new servo there and try again.",
                                    "ID 1 / Sub ID 1 で複数のサーボが応答しているようです (応答が衝突しています)。"
                                    "新しいサーボだけを接続してからやり直してください。"));
            co_return fail(pick(hub,
                                "No servo answers at ID 1 / Sub ID 1, where a new servo starts. Connect the new servo "
                                "and try again.",
                                "新しいサーボが起動する ID 1 / Sub ID 1 でサーボが応答しません。新しいサーボを接続して"
                                "からやり直してください。"));
        }
        bool force = false;
        if (*product != entry.productCode) {
            bool goOn = false;
            // Without a confirm function goOn stays false, so another product is never written
            // unasked.
            if (confirm)
                goOn = co_await confirm(entry.productCode, *product);
            if (!self)
                co_return fail(connectionClosed());
            if (!goOn) {
                ReplaceResult result = fail(pick(hub,
                                                 "Nothing was written: the new servo is %1, the file's servo at %2 was %3.",
                                                 "何も書き込んでいません: 新しいサーボは %1、ファイルの %2 のサーボは %3 です。")
                                                .arg(productText(*product), busServoText(target),
                                                     productText(entry.productCode)));
                // Set on top of the failure result, so the caller can tell a declined question
                // from an error; ok stays false.
                result.cancelled = true;
                co_return result;
            }
            // The restore refuses another product by itself, so the confirmed answer has to be
            // passed on. With matching products force stays false and that check remains in
            // effect.
            force = true;
        }

        // What the new servo has: a parameter it answers "Unsupported" for is named, not forced (a
        // newer firmware, or a confirmed other product).
        step(1, pick(hub, "Reading the new servo...", "新しいサーボを読み取っています..."));
        // Left empty so that the profile calls report nothing of their own and the bar moves only
        // through step().
        const ProfileProgress none;
        const ProfileReadResult fresh = co_await readServoProfile(hub, kFactoryAddress, none, ticket);
        if (!self)
            co_return fail(connectionClosed());
        if (!fresh.profile)
            co_return fail(pick(hub, "The new servo could not be read at ID 1 / Sub ID 1: %1",
                                "ID 1 / Sub ID 1 で新しいサーボを読み取れませんでした: %1")
                               .arg(fresh.error));
        // Copies the whole profile and then refills only the parameter list, keeping the file's
        // product code and other fields. If the file has 30 parameters and the new servo lacks 2,
        // settings ends up with 28 and notSupported with 2 names.
        ServoProfile settings = entry.profile;
        settings.parameters.clear();
        QStringList notSupported;
        for (const ProfileEntry &value : entry.profile.parameters) {
            if (fresh.profile->entry(value.order))
                settings.parameters << value;
            else
                notSupported << value.name;
        }

        step(2, pick(hub, "Writing the settings of %1...", "%1 の設定を書き込んでいます...").arg(busServoText(target)));
        logEvent(QStringLiteral("REPLACE : settings of %1 to the servo at ID 1 / Sub ID 1").arg(busServoText(target)));
        const RestoreReport written = co_await restoreServoProfile(hub, kFactoryAddress, settings, force, none, ticket);
        if (!self)
            co_return fail(connectionClosed());
        // Stops before the ID change, so a servo with incomplete settings does not take the
        // target's place on the bus.
        if (!written.ok()) {
            // A refusal explains the whole restore; without one, the individual failures are
            // joined into the text.
            const QString why = written.refused.isEmpty() ? written.failures.join(u' ') : written.refused;
            co_return fail(pick(hub,
                                "The settings could not all be written; the new servo stays at ID 1 / Sub ID 1: %1 "
                                "Try again.",
                                "設定をすべて書き込めませんでした。新しいサーボは ID 1 / Sub ID 1 のままです: %1 "
                                "やり直してください。")
                               .arg(why));
        }

        // The ID change is the last write: the servo stops answering at address 1 once it is set.
        step(3, pick(hub, "Setting %1...", "%1 を設定しています...").arg(busServoText(target)));
        // With the factory address as target the servo is already where it belongs.
        if (target != kFactoryAddress) {
            const bool moved = co_await hub->moveServo(kFactoryAddress, target, ticket);
            if (!self)
                co_return fail(connectionClosed());
            if (!moved)
                co_return fail(pick(hub,
                                    "The settings were written, but the servo did not answer at %1 after its ID was "
                                    "set.",
                                    "設定は書き込みましたが、ID の設定後 %1 でサーボが応答しませんでした。")
                                   .arg(busServoText(target)));
        }

        step(4, pick(hub, "Checking %1 against the file...", "%1 をファイルと照合しています...").arg(busServoText(target)));
        // Read from the servo at its new address, so one read tests both the move and the values
        // it now holds.
        const ProfileReadResult check = co_await readServoProfile(hub, target, none, ticket);
        if (!self)
            co_return fail(connectionClosed());
        if (!check.profile)
            co_return fail(pick(hub, "The servo could not be read back at %1: %2", "%1 でサーボを読み戻せませんでした: %2")
                               .arg(busServoText(target), check.error));
        // Compared with the filtered settings, not the file's full profile: parameters the servo
        // lacks would otherwise be reported as differences every time.
        ServoProfile expected = settings;
        expected.productCode = check.profile->productCode; // a confirmed other product is not a difference
        ReplaceResult result;
        result.notSupported = notSupported;
        result.differences = diffProfiles(expected, *check.profile);
        step(5, {});
        // ok stays false here although the servo has already moved to the target; the caller finds
        // the details in differences.
        if (!result.differences.isEmpty()) {
            QStringList names;
            for (const ProfileDifference &d : std::as_const(result.differences))
                names << d.name;
            result.message = pick(hub, "The servo answers at %1, but it differs from the file in: %2.",
                                  "サーボは %1 で応答していますが、ファイルと異なります: %2。")
                                 .arg(busServoText(target), names.join(QStringLiteral(", ")));
            co_return result;
        }
        result.ok = true;
        result.message = pick(hub, "The new servo answers at %1 with the file's settings.",
                              "新しいサーボは %1 でファイルの設定で応答しています。")
                             .arg(busServoText(target));
        // Unsupported parameters do not turn the result into a failure; they are only added to the
        // message.
        if (!notSupported.isEmpty())
            result.message += u' '
                              + pick(hub, "Not supported by it, left at their defaults: %1.",
                                     "このサーボが対応していないため初期値のままです: %1。")
                                    .arg(notSupported.join(QStringLiteral(", ")));
        logEvent(QStringLiteral("REPLACE : %1 done").arg(busServoText(target)));
        co_return result;
    } catch (const std::exception &e) {
        // The port can fail at any stage, so this result does not mean that nothing was written.
        co_return fail(QStringLiteral("The port failed: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

} // namespace zelk
