// A firmware update that keeps the servo's settings, and the hub's operations around it.
#include "hub/keep_settings_run.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "hub/firmware_update_run.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "profile/servo_profile.h"
#include "protocol/address.h"
#include "protocol/frames.h"
#include "shell_word.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>

#include <exception>

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Where every updated servo restarts.
constexpr int kFactoryAddress = 1;
// A lost reply must not hide a second servo at address 1.
constexpr int kClashAttempts = 2;
// After the transfer's own reboot pause the servo may still be starting: up to about 3 s more.
constexpr int kComeBackAttempts = 20;
// The pause follows each missed read, which itself takes up to its 40 ms time-out, so a silent
// servo is given about 20 x (40 + 100) ms = 2.8 s before the run gives up on it.
constexpr auto kComeBackPause = 100ms;

// Both texts are UTF-8 literals, and callers fill in the placeholders after the choice. So the two
// versions must use the same numbers with the same meaning, though their order may differ: the "no
// settings file kept" message names %1 first in English and %2 first in Japanese.
QString pick(bool japanese, const char *english, const char *japaneseText)
{
    return QString::fromUtf8(japanese ? japaneseText : english);
}

// The ID/Sub ID form in which an address is written in the zelk-cli commands shown to the user,
// both as the value of --address and as the target of set-id.
QString idArgument(int address) { return QStringLiteral("%1/%2").arg(servoIdOf(address)).arg(subIdOf(address)); }

} // namespace

// ---------------------------------------------------------------- the hub's side

QString HomePageState::keptSettingsFolder()
{
    // One folder for the window and zelk-cli, so either finds what the other left.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/zelk-servo-programmer/kept-settings");
}

// Finds the file a failed run left for exactly this ID and Sub ID; files kept for other addresses
// are not considered. Returns an empty string when the folder holds no match, which the caller
// must check before loading.
QString HomePageState::newestKeptSettingsFile(const QString &folder, int address)
{
    // The run names its files servo-ID<id>-Sub<sub>-<yyyyMMdd-HHmmss-zzz>.json, so the newest sorts last.
    const QString prefix = QStringLiteral("servo-ID%1-Sub%2-").arg(servoIdOf(address)).arg(subIdOf(address));
    // The fixed-width digits of the time stamp make the order by name also the order in time, so
    // no file dates are needed.
    QStringList names = QDir(folder).entryList({prefix + QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    // The wildcard above lets through anything with the right prefix. A renamed copy such as
    // servo-ID1-Sub1-old.json would sort behind the digits and be taken for the newest, so what
    // follows the prefix must be exactly 8, 6 and 3 digits and the extension.
    static const QRegularExpression stamp(QStringLiteral("^\\d{8}-\\d{6}-\\d{3}\\.json$"));
    names.removeIf([&prefix](const QString &name) { return !stamp.match(name.mid(prefix.size())).hasMatch(); });
    return names.isEmpty() ? QString() : QDir(folder).filePath(names.last());
}

// The text for a true answer from otherServoAtFactoryAddress(): the user has to change the wiring
// before trying again.
QString HomePageState::factoryAddressClashMessage(bool japanese)
{
    return pick(japanese,
                "Another servo answers at ID 1 / Sub ID 1, where the updated servo restarts: writing its settings "
                "back would change both servos. Connect only the servo to update, then try again.",
                "更新したサーボが再起動する ID 1 / Sub ID 1 で別のサーボが応答しています。設定を書き戻すと両方の"
                "サーボが変更されます。更新するサーボだけを接続してから、やり直してください。");
}

// The text for an empty answer from otherServoAtFactoryAddress(): nothing is known about address
// 1, so it asks for another try and not for a change of wiring.
QString HomePageState::factoryAddressUnknownMessage(bool japanese)
{
    return pick(japanese,
                "Whether another servo answers at ID 1 / Sub ID 1, where the updated servo restarts, could not be "
                "checked: the bus was busy. Nothing was sent to the servo; try again.",
                "更新したサーボが再起動する ID 1 / Sub ID 1 で別のサーボが応答するか確認できませんでした (バスが使用中)。"
                "サーボには何も送っていません。もう一度やり直してください。");
}

// The answer has three values: true when something replied at address 1, false when both reads
// stayed silent, and empty when the question could not be asked. Callers must not take empty for
// false, because the settings are later written to whatever listens at that address.
QCoro::Task<std::optional<bool>> HomePageState::otherServoAtFactoryAddress(int address, BusTicket by)
{
    // The servo to update is itself at address 1 here, so a reply there would come from it and
    // would say nothing about a second one.
    if ((address & 0xFF) == kFactoryAddress)
        co_return false;
    // Refused: nobody was asked, which says nothing about who is there.
    if (refused(by))
        co_return std::nullopt;
    // The hub can be destroyed while this coroutine is suspended, so the pointer is tested after
    // each co_await before a member is used.
    QPointer<HomePageState> self(this);
    for (int attempt = 0; attempt < kClashAttempts; ++attempt) {
        // A read slot still held by an earlier request is waited for, also for a page's check.
        const bool free = co_await _slotFree(_pendingGet, true);
        if (!self)
            co_return std::nullopt;
        // Waiting for the slot may have suspended this call, and the bus may have been taken
        // meanwhile. _readAt() does not check that itself, so it is checked again here for every
        // attempt.
        if (!free || refused(by))
            co_return std::nullopt;
        // _readAt() is called directly because readParameterAtAddress() returns empty both for a
        // refusal and for a time-out. With the refusal ruled out above, an empty result here means
        // that no reply came.
        const auto answer = co_await _readAt(kFactoryAddress, order::Product);
        if (!self)
            co_return std::nullopt;
        // One reply settles it, whatever its value; only silence is asked about a second time.
        if (answer)
            co_return true;
    }
    co_return false;
}

// The hub's frame around a KeepSettingsRun: it takes the bus, lets the run work under its ticket,
// stores the outcome and gives the bus back. A refusal before the bus is held returns at once and
// leaves the previous outcome in place.
QCoro::Task<FirmwareUpdateResult> HomePageState::startFirmwareUpdateKeepingSettings(
    FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress, QString folder,
    KeepSettingsAdvice advice)
{
    if (const auto refusal = _firmwareUpdateRefusal(0))
        co_return FirmwareUpdateResult{false, *refusal};
    // Fixed once for the whole run: the selection is a member that can change while the run is
    // suspended, and the settings must go back to the servo they were read from.
    const int address = _selectedServoAddress & 0xFF;
    QString why;
    // Both addresses are named because the servo is spoken to at its own address before the
    // transfer and at address 1 after it. When the bus is not given, the reason lands in why and
    // becomes the message.
    auto hold = takeBus(BusUse::KeepSettingsUpdate, {address, kFactoryAddress}, 0, &why);
    if (!hold)
        co_return FirmwareUpdateResult{false, why};
    QPointer<HomePageState> self(this);
    // Cleared once the bus is held, so the outcome of an earlier run cannot be taken for this one
    // while it is still going.
    _keepSettingsOutcome.reset();
    // Declared outside the block because the run object ends with it, while the result is still
    // stored and returned afterwards.
    FirmwareUpdateResult result;
    {
        KeepSettingsRun run(this, std::move(image), std::move(onProgress), std::move(folder), address, std::move(advice),
                            hold->ticket());
        setBusControl(hold->ticket(), &run);
        // run() turns every exception into a failed result, so control comes back here and the bus
        // is released below after a failure too.
        result = co_await run.run();
    }
    // With the hub gone no member may be touched any more; the caller still gets the result.
    if (!self)
        co_return result;
    // Kept before the redraw that frees the bus, so a page shown meanwhile finds it there.
    _keepSettingsOutcome = result;
    // What LOAD read may no longer be true (new firmware, the servo back at the address it was read at).
    _knownServo.reset();
    hold->release();
    co_return result;
}

// ---------------------------------------------------------------- the run

KeepSettingsRun::KeepSettingsRun(HomePageState *hub, FirmwareImage image, Progress onProgress, QString folder,
                                 int address, KeepSettingsAdvice advice, BusTicket ticket)
    : _hub(hub), _image(std::move(image)), _onProgress(std::move(onProgress)), _folder(std::move(folder)),
      _address(address & 0xFF), _advice(std::move(advice)), _ticket(ticket)
{
}

KeepSettingsRun::~KeepSettingsRun() = default;

// Chooses by the hub's current language at each call, and falls back to English once the hub is
// gone.
QString KeepSettingsRun::say(const char *english, const char *japanese) const
{
    return pick(_hub && _hub->isJapanese(), english, japanese);
}

// The progress callback is optional; without one the steps run the same and report nothing.
void KeepSettingsRun::report(double fraction, const QString &message) const
{
    if (_onProgress)
        _onProgress(FirmwareUpdateProgress{fraction, message});
}

// Stores the phase before telling the observer, so a cancel() or closeWarning() called from inside
// the observer already sees the new phase. The observer runs to its end before the next step
// starts, which is why runSteps() looks at the cancel flag again right after entering Transfer.
void KeepSettingsRun::enter(Phase phase)
{
    _phase = phase;
    if (_observer)
        _observer(phase, _path);
}

// Only asks for the stop. Before the transfer runSteps() reads the flag at its own check points,
// and during the transfer the request is passed on to it. After the commit nothing reads the flag,
// so the write-back and the move of the ID run to their end instead of leaving the servo at
// address 1 with half its settings.
void KeepSettingsRun::cancel()
{
    _cancelRequested = true;
    if (_phase == Phase::Transfer && _transfer)
        _transfer->cancel();
}

// What closing the window now would cost depends on how far the run is: nothing yet while
// checking, the transfer's own warning plus the place of the file during the transfer, and after
// that the settings that exist only in the file.
QString KeepSettingsRun::closeWarning(bool japanese) const
{
    const QString file = QDir::toNativeSeparators(_path);
    switch (_phase) {
    case Phase::Checking:
        return pick(japanese,
                    "A firmware update that keeps the servo's settings is starting. If you close the window now, "
                    "nothing on the servo has been changed yet.",
                    "設定を保持するファームウェア更新を開始しています。今ウィンドウを閉じても、サーボはまだ何も"
                    "変更されていません。");
    case Phase::Transfer: {
        QString text = _transfer ? _transfer->closeWarning(japanese) : QString();
        if (!file.isEmpty())
            text += u'\n'
                    + pick(japanese,
                           "The servo's settings are saved in %1 and are written back only if the update runs to "
                           "its end.",
                           "サーボの設定は %1 に保存されています。更新が最後まで完了した場合にのみ書き戻されます。")
                          .arg(file);
        return text;
    }
    case Phase::WritingBack:
    case Phase::MovingBack:
    case Phase::Finished:
        return pick(japanese,
                    "The servo runs the new firmware at ID 1 / Sub ID 1 and its settings are being written back. If "
                    "you close the window now, the settings not yet written back stay only in %1.",
                    "サーボは ID 1 / Sub ID 1 で新しいファームウェアを実行中で、設定を書き戻しています。今ウィンドウを"
                    "閉じると、まだ書き戻していない設定は %1 にのみ残ります。")
            .arg(file);
    }
    return {};
}

// Builds the failed result for a run that has a settings file, adding to the reason how the user
// gets the settings back. servoAddress is where the servo answers now, which after the commit
// differs from _address. Without a file the reason is returned alone, so it can also be called for
// failures before the save.
FirmwareUpdateResult KeepSettingsRun::keptFile(const QString &reason, int servoAddress, bool inBootLoader)
{
    FirmwareUpdateResult result{false, reason};
    if (_path.isEmpty())
        return result;
    const QString file = QDir::toNativeSeparators(_path);
    // Without a connected port the word PORT stands in the command for the user to replace.
    const QString portName = _hub ? _hub->connectedPortName().value_or(QStringLiteral("PORT")) : QStringLiteral("PORT");
    result.profileFile = _path;
    if (inBootLoader) {
        // A boot loader hears nothing at the bus speed: only the update run again brings the servo
        // back, and it then writes this file back itself.
        result.message += u'\n'
                          + say("The servo's settings are saved in %1. The servo is waiting in its boot loader, which "
                                "cannot take settings.",
                                "サーボの設定は %1 に保存されています。サーボはブートローダーで待機しており、"
                                "設定を受け付けられません。")
                                .arg(file);
        // An empty _advice.again means that the user works in the window, so the text names the
        // button and the tick box; otherwise it shows the given command.
        result.message += u'\n'
                          + (_advice.again.isEmpty()
                                 ? say("Press Firmware Update again with \"Keep the servo's settings\" ticked: it "
                                       "restores the firmware, writes these settings back and moves the servo back "
                                       "to %1.",
                                       "「サーボの設定を保持する」をオンにしたまま、もう一度ファームウェア更新を押してください。"
                                       "ファームウェアを復旧し、この設定を書き戻して、サーボを %1 に戻します。")
                                       .arg(busServoText(_address))
                                 : say("Run the update again; it restores the firmware, writes these settings back "
                                       "and moves the servo back to %1:\n%2",
                                       "もう一度更新を実行してください。ファームウェアを復旧し、この設定を書き戻して、"
                                       "サーボを %1 に戻します:\n%2")
                                       .arg(busServoText(_address), _advice.again));
        result.bootLoaderRequested = true;
        logEvent(QStringLiteral("KEEP SETTINGS : left ") + _path);
        return result;
    }
    // For a servo kept from another address but now at address 1, the message holds two commands:
    // this restore with --address 1/1, then the set-id below back to its old ID. When both
    // addresses are equal, only the restore is shown.
    const QString restore = QStringLiteral("zelk-cli restore %1 --port %2 --address %3")
                                .arg(shellWord(file), shellWord(portName), idArgument(servoAddress));
    result.message += u'\n'
                      + say("The servo's settings are saved in %1. Write them back with:\n%2",
                            "サーボの設定は %1 に保存されています。次のコマンドで書き戻してください:\n%2")
                            .arg(file, restore);
    // The profile holds no address: a servo left at ID 1 / Sub ID 1 is moved back as SET ID does.
    if (servoAddress != _address)
        result.message += u'\n'
                          + say("Then set it back to %1 with SET ID (BASIC SETTING), or with:\n%2",
                                "その後、SET ID (基本設定) または次のコマンドで %1 に戻してください:\n%2")
                                .arg(busServoText(_address), QStringLiteral("zelk-cli set-id %1 --port %2 --address %3")
                                                           .arg(idArgument(_address), shellWord(portName),
                                                                idArgument(servoAddress)));
    logEvent(QStringLiteral("KEEP SETTINGS : left ") + _path);
    return result;
}

// Runs the steps and lets no exception out, because the caller releases the bus only after this
// returns.
QCoro::Task<FirmwareUpdateResult> KeepSettingsRun::run()
{
    FirmwareUpdateResult result;
    try {
        result = co_await runSteps();
    } catch (...) {
        // It catches what it expects; anything else must still free the bus.
        result = FirmwareUpdateResult{false, say("Firmware update error: unknown error", "ファームウェア更新エラー: unknown error")};
    }
    // The observer hears of Finished only after a success. A failed run changes the phase
    // silently, so the last phase the observer was told is the one the run stopped in.
    if (result.success)
        enter(Phase::Finished);
    else
        _phase = Phase::Finished;
    co_return result;
}

// Takes up a run whose transfer had already committed: no clash check, no reading and no transfer,
// only the write-back from the given file to the servo at address at. The target of the ID change
// is still the _address given to the constructor. After a full success the file is removed, as in
// a normal run.
QCoro::Task<FirmwareUpdateResult> KeepSettingsRun::resumeAfterCommit(QString settingsFile, int at)
{
    FirmwareUpdateResult result;
    try {
        // Set before loading, so that finishAfterCommit() and its failure messages know which file
        // is meant.
        _path = settingsFile;
        ServoProfile saved = loadProfileFile(settingsFile);
        result = co_await finishAfterCommit(std::move(saved), at & 0xFF);
    } catch (const ProfileError &e) {
        result = FirmwareUpdateResult{false, say("The settings file %1 cannot be used: %2",
                                                 "設定ファイル %1 は使えません: %2")
                                                 .arg(QDir::toNativeSeparators(settingsFile), e.message())};
    } catch (...) {
        result = FirmwareUpdateResult{false, say("Firmware update error: unknown error", "ファームウェア更新エラー: unknown error")};
    }
    if (result.success)
        enter(Phase::Finished);
    else
        _phase = Phase::Finished;
    co_return result;
}

// The order protects the settings: address 1 is checked, the settings are read and saved to disk,
// and only then does the transfer start. A servo found waiting in its boot loader cannot be read,
// so the newest file kept for it takes the place of the fresh profile. Both ways meet before the
// transfer and end in finishAfterCommit().
QCoro::Task<FirmwareUpdateResult> KeepSettingsRun::runSteps()
{
    QPointer<HomePageState> hub = _hub;
    if (!hub)
        co_return FirmwareUpdateResult{};
    // The cancelled mark lets the caller tell a stop the user asked for from a failure.
    const auto cancelled = [this] {
        FirmwareUpdateResult result{false, say("Firmware update cancelled.", "ファームウェア更新を中止しました。")};
        result.cancelled = true;
        return result;
    };
    // Decides in the catch below where the servo is to be looked for: at address 1 once this is
    // true, otherwise at its old address.
    bool committed = false; // the servo runs the new firmware, at address 1 until its ID is set
    bool restoring = false; // the servo waits in its boot loader and gets the settings a failed run kept

    try {
        // The restore would write every servo at address 1: with a second one there, nothing starts.
        report(0.0, say("Checking that no other servo answers at ID 1 / Sub ID 1...",
                        "ID 1 / Sub ID 1 で他のサーボが応答しないか確認しています..."));
        const std::optional<bool> clash = co_await hub->otherServoAtFactoryAddress(_address, _ticket);
        if (!hub)
            co_return FirmwareUpdateResult{};
        if (!clash)
            co_return FirmwareUpdateResult{false, HomePageState::factoryAddressUnknownMessage(hub->isJapanese())};
        if (*clash)
            co_return FirmwareUpdateResult{false, HomePageState::factoryAddressClashMessage(hub->isJapanese())};

        report(0.0, say("Saving the servo's settings...", "サーボの設定を保存しています..."));
        ProfileReadResult saved = co_await readServoProfile(hub, _address, {}, _ticket);
        if (!hub)
            co_return FirmwareUpdateResult{};
        // Nothing has been saved by this run yet, so the plain cancel result is enough and no file
        // is mentioned.
        if (_cancelRequested)
            co_return cancelled();
        if (!saved.profile) {
            // A servo left in its boot loader by a failed run does not answer here: LOAD's question
            // finds it, and the settings that run kept go back after the restore.
            const bool waiting = co_await hub->findWaitingBootLoader(_address, _ticket);
            if (!hub)
                co_return FirmwareUpdateResult{};
            // Neither the application nor the boot loader answered, so there is no sign of the
            // servo, and the update ends before anything was written.
            if (!waiting)
                co_return FirmwareUpdateResult{false, say("The servo's settings could not be read, so the update was "
                                                          "not started: %1",
                                                          "サーボの設定を読み取れなかったため、更新を開始しませんでした: %1")
                                                          .arg(saved.error)};
            // The search goes by the address of this run, so the failed run must have been started
            // with the same ID and Sub ID selected. Only the newest file is tried: if it cannot be
            // read, the run ends and does not fall back to an older one.
            const QString kept = HomePageState::newestKeptSettingsFile(_folder, _address);
            if (kept.isEmpty()) {
                FirmwareUpdateResult result{
                    false, say("The servo is waiting in its boot loader, and no settings file kept for %1 was found "
                               "in %2, so its settings cannot be written back.",
                               "サーボはブートローダーで待機していますが、%2 に %1 の設定ファイルが見つからないため、"
                               "設定を書き戻せません。")
                               .arg(busServoText(_address), QDir::toNativeSeparators(_folder))};
                result.message += u'\n'
                                  + (_advice.plain.isEmpty()
                                         ? say("Untick \"Keep the servo's settings\" and press Firmware Update to "
                                               "restore its firmware; it then restarts at ID 1 / Sub ID 1 with its "
                                               "factory settings.",
                                               "「サーボの設定を保持する」をオフにしてファームウェア更新を押すと、"
                                               "ファームウェアを復旧します。サーボは ID 1 / Sub ID 1 で初期設定のまま"
                                               "再起動します。")
                                         : say("Restore its firmware without keeping the settings; it then restarts "
                                               "at ID 1 / Sub ID 1 with its factory settings:\n%1",
                                               "設定を保持せずにファームウェアを復旧してください。サーボは ID 1 / Sub ID 1 "
                                               "で初期設定のまま再起動します:\n%1")
                                               .arg(_advice.plain));
                // Tells the caller that the servo still waits in its boot loader, although this
                // run sent it no firmware.
                result.bootLoaderRequested = true;
                co_return result;
            }
            try {
                saved.profile = loadProfileFile(kept);
            } catch (const ProfileError &e) {
                co_return FirmwareUpdateResult{false, say("The servo is waiting in its boot loader, but its kept "
                                                          "settings file %1 cannot be used: %2",
                                                          "サーボはブートローダーで待機していますが、保持した設定ファイル "
                                                          "%1 は使えません: %2")
                                                          .arg(QDir::toNativeSeparators(kept), e.message())};
            }
            // The servo could not be read in this state, so the product code in the kept file is
            // what shows here which product it is. A mismatch ends the run before the transfer and
            // leaves the file where it is.
            if (saved.profile->productCode != _image.productCode())
                co_return FirmwareUpdateResult{false, say("The servo is waiting in its boot loader; its kept settings "
                                                          "%1 are for product %2, but the firmware file is for %3. "
                                                          "Choose the servo's own firmware.",
                                                          "サーボはブートローダーで待機しています。保持した設定 %1 は "
                                                          "Product %2 用ですが、ファームウェアファイルは %3 用です。"
                                                          "サーボのファームウェアを選んでください。")
                                                          .arg(QDir::toNativeSeparators(kept),
                                                               productText(saved.profile->productCode),
                                                               productText(_image.productCode()))};
            // Set together with _path only after the file was loaded and its product matched; the
            // refusals above therefore leave _path empty.
            restoring = true;
            _path = kept;
            logEvent(QStringLiteral("KEEP SETTINGS : restoring from the boot loader with ") + kept);
        } else {
            // The format must stay in step with the pattern in newestKeptSettingsFile(), or a
            // later run would not find the file. The milliseconds keep two saves within one second
            // apart.
            const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
            const QString candidate = QDir(_folder).filePath(
                QStringLiteral("servo-ID%1-Sub%2-%3.json").arg(servoIdOf(_address)).arg(subIdOf(_address)).arg(stamp));
            try {
                // mkpath() also succeeds when the folder exists already. Its failure is thrown as
                // a ProfileError so that one handler covers both the folder and the file.
                if (!QDir().mkpath(_folder))
                    throw ProfileError(
                        QStringLiteral("Could not create %1.").arg(QDir::toNativeSeparators(_folder)).toStdString());
                saveProfileFile(*saved.profile, candidate);
            } catch (const ProfileError &e) {
                co_return FirmwareUpdateResult{false, say("The servo's settings could not be saved, so the update was "
                                                          "not started: %1",
                                                          "サーボの設定を保存できなかったため、更新を開始しませんでした: %1")
                                                          .arg(e.message())};
            }
            // Set only after the save succeeded, so no message points to a file that was never
            // written.
            _path = candidate;
            logEvent(QStringLiteral("KEEP SETTINGS : saved ") + _path);
        }
        // A freshly saved file stays on disk, so the message names it and how to use it. When
        // restoring, the file is the one from the earlier run and remains for the next try, so the
        // plain cancel text is enough.
        if (_cancelRequested)
            co_return restoring ? cancelled() : keptFile(cancelled().message, _address);

        // The transfer, as a plain update runs it, to the address fixed at the start.
        enter(Phase::Transfer);
        // The observer may stop it here (its journal could not be written): nothing was sent yet.
        if (_cancelRequested)
            co_return restoring ? cancelled() : keptFile(cancelled().message, _address);
        FirmwareUpdateResult update;
        {
            // The address is passed explicitly, so the transfer works on the servo whose settings
            // were saved. The block ends the transfer's run before the write-back begins.
            FirmwareUpdateRun transfer(hub, _image, _onProgress, restoring, _address);
            // Lets cancel() and closeWarning() reach the transfer while this coroutine is
            // suspended in it.
            _transfer = &transfer;
            update = co_await transfer.run();
            _transfer = nullptr;
        }
        if (!hub)
            co_return FirmwareUpdateResult{};
        committed = update.success;
        if (!update.success) {
            // Not committed. A servo that never left its application still has its settings; one
            // that may wait in its boot loader gets them back from the next update that keeps them.
            FirmwareUpdateResult result = keptFile(update.message, _address, update.bootLoaderRequested);
            // keptFile() builds a plain failure, so the mark of a cancelled transfer has to be
            // carried over.
            result.cancelled = update.cancelled;
            result.bootLoaderRequested = update.bootLoaderRequested;
            co_return result;
        }

        co_return co_await finishAfterCommit(*saved.profile, kFactoryAddress);
    } catch (const std::exception &e) {
        if (!hub)
            co_return FirmwareUpdateResult{};
        const QString reason =
            say("Firmware update error: %1", "ファームウェア更新エラー: %1").arg(QString::fromLocal8Bit(e.what()));
        if (committed)
            co_return keptFile(reason, kFactoryAddress);
        // Before the transfer nothing changed on the servo; during it, it may wait in its boot loader.
        co_return keptFile(reason, _address, _phase == Phase::Transfer);
    }
}

// The second half of the update, shared by runSteps() and resumeAfterCommit(): wait for the servo
// at at, read what the new firmware offers, write the saved values back, then move the servo to
// _address. As long as the hub exists, each failure goes through keptFile(), so the file stays and
// the message says how to use it.
QCoro::Task<FirmwareUpdateResult> KeepSettingsRun::finishAfterCommit(ServoProfile saved, int at)
{
    QPointer<HomePageState> hub = _hub;
    if (!hub)
        co_return FirmwareUpdateResult{};
    try {
        enter(Phase::WritingBack);
        report(1.0, say("Waiting for the updated servo at %1...", "%1 で更新したサーボを待っています...").arg(busServoText(at)));
        bool back = false;
        for (int attempt = 0; attempt < kComeBackAttempts && !back; ++attempt) {
            // Any reply counts as being back; the product value is not compared. An empty result
            // can be silence or a refused request, and both simply use up one attempt.
            const auto answer = co_await hub->readParameterAtAddress(at, order::Product, _ticket);
            if (!hub)
                co_return FirmwareUpdateResult{};
            back = answer.has_value();
            if (!back) {
                co_await sleepFor(kComeBackPause);
                if (!hub)
                    co_return FirmwareUpdateResult{};
            }
        }
        const QString updated = say("The firmware was updated.", "ファームウェアは更新されました。");
        if (!back)
            co_return keptFile(updated + u' '
                                   + say("The servo did not answer at %1 afterwards, so its settings were not written "
                                         "back.",
                                         "その後 %1 でサーボが応答しなかったため、設定は書き戻されていません。")
                                         .arg(busServoText(at)),
                               at);

        // What the new firmware has: a parameter it answers "Unsupported" for is named, not forced.
        report(1.0, say("Writing the servo's settings back...", "サーボの設定を書き戻しています..."));
        const ProfileProgress none;
        // This second profile only shows which parameters the new firmware has. Its values are the
        // ones the servo came up with and are not used.
        const ProfileReadResult fresh = co_await readServoProfile(hub, at, none, _ticket);
        if (!hub)
            co_return FirmwareUpdateResult{};
        if (!fresh.profile)
            co_return keptFile(updated + u' '
                                   + say("Its settings could not be written back: %1", "設定を書き戻せませんでした: %1")
                                         .arg(fresh.error),
                               at);
        // The copy keeps everything else in the saved profile; only the parameter list is emptied
        // and filled again with what the servo supports. With 40 saved entries of which the new
        // firmware lacks 2, 38 are written in their saved order and 2 names go to notSupported.
        ServoProfile restore = saved;
        QStringList notSupported;
        restore.parameters.clear();
        for (const ProfileEntry &entry : saved.parameters) {
            if (fresh.profile->entry(entry.order))
                restore.parameters << entry;
            else
                notSupported << entry.name;
        }
        const RestoreReport written = co_await restoreServoProfile(hub, at, restore, false, none, _ticket);
        if (!hub)
            co_return FirmwareUpdateResult{};
        // The ID is not touched after an incomplete write-back, so the servo stays at at and the
        // commands in the message reach it there. A refusal is given as the reason when there is
        // one; otherwise the single failures are joined.
        if (!written.ok()) {
            const QString why = written.refused.isEmpty() ? written.failures.join(QStringLiteral(" ")) : written.refused;
            co_return keptFile(updated + u' '
                                   + say("Its settings could not all be written back: %1",
                                         "設定の一部を書き戻せませんでした: %1")
                                         .arg(why),
                               at);
        }

        // The ID change is the last write: it moves the servo away from address 1.
        enter(Phase::MovingBack);
        // When the servo was at address 1 from the start, both addresses are equal and moveServo()
        // returns true without sending anything. Otherwise it sends the ID change and reads the
        // product at the new address up to five times, each after a 50 ms pause.
        const bool moved = co_await hub->moveServo(at, _address, _ticket);
        if (!hub)
            co_return FirmwareUpdateResult{};
        if (!moved)
            co_return keptFile(updated + u' '
                                   + say("Its settings were written back, but it did not answer at %1 after its ID "
                                         "was set.",
                                         "設定は書き戻されましたが、IDの設定後 %1 で応答しませんでした。")
                                         .arg(busServoText(_address)),
                               at);

        FirmwareUpdateResult result{
            true, say("Firmware update completed successfully. The servo's settings were written back and it answers "
                      "again at %1.",
                      "ファームウェア更新が正常に完了しました。サーボの設定を書き戻し、%1 で再び応答しています。")
                      .arg(busServoText(_address))};
        if (notSupported.isEmpty()) {
            // Only now is the file no longer needed: every value it holds is in the servo.
            QFile::remove(_path);
            logEvent(QStringLiteral("KEEP SETTINGS : restored, removed ") + _path);
            // With the path empty, a later keptFile() returns only its reason and names no removed
            // file, and the observer gets an empty path with Finished.
            _path.clear();
        } else {
            // Values the new firmware lacks would be gone with the file: it stays.
            result.message += u' '
                              + say("Not supported by the new firmware, left at their defaults: %1. They stay in %2.",
                                    "新しいファームウェアが対応していないため初期値のままです: %1。これらの値は %2 に"
                                    "残してあります。")
                                    .arg(notSupported.join(QStringLiteral(", ")), QDir::toNativeSeparators(_path));
            // On a success this is set only when the file stays, so the caller can tell the two
            // endings apart by it.
            result.profileFile = _path;
            logEvent(QStringLiteral("KEEP SETTINGS : restored, kept for values left out ") + _path);
        }
        // Page requests without an address of their own go to the selected one, so the selection
        // is set to where the servo answers now.
        hub->_selectedServoAddress = _address;
        hub->_redraw();
        if (!written.unsaved.isEmpty())
            result.message += u' '
                              + say("Written back but not saved, as they have no save group (they return to their "
                                    "defaults when the servo is switched off): %1.",
                                    "保存グループがないため書き戻しのみで保存されていません (サーボの電源を切ると初期値に"
                                    "戻ります): %1。")
                                    .arg(written.unsaved.join(QStringLiteral(", ")));
        // The names are also handed over as a list, so a caller need not take them out of the
        // message.
        result.notSupported = notSupported;
        co_return result;
    } catch (const std::exception &e) {
        if (!hub)
            co_return FirmwareUpdateResult{};
        co_return keptFile(say("Firmware update error: %1", "ファームウェア更新エラー: %1").arg(QString::fromLocal8Bit(e.what())),
                           at);
    }
}

} // namespace zelk
