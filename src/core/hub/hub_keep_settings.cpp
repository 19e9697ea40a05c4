// A firmware update that keeps the servo's settings. A successful update restarts the servo with
// factory settings at ID 1 / Sub ID 1, so its profile is saved to a file first and written back
// afterwards, with the same code as `zelk-cli backup` and `restore`; ID and Sub ID go last, since
// the servo stops answering at address 1 once they are set.
#include "hub/home_page_state.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "log.h"
#include "profile/servo_profile.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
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
constexpr auto kComeBackPause = 100ms;
// The servo answers at its new address once it took the ID change.
constexpr int kMovedAttempts = 5;
constexpr auto kMovedPause = 50ms;

QString pick(bool japanese, const char *english, const char *japaneseText)
{
    return QString::fromUtf8(japanese ? japaneseText : english);
}

// An argument as the user would type it again.
QString shellWord(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    return u'\'' + QString(text).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

QString idText(int address)
{
    return QStringLiteral("ID %1 / Sub ID %2").arg(servoIdOf(address)).arg(subIdOf(address));
}

} // namespace

QString HomePageState::keptSettingsFolder()
{
    // One folder for the window and zelk-cli, so either finds what the other left.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/zelk-servo-programmer/kept-settings");
}

QString HomePageState::factoryAddressClashMessage(bool japanese)
{
    return pick(japanese,
                "Another servo answers at ID 1 / Sub ID 1, where the updated servo restarts: writing its settings "
                "back would change both servos. Connect only the servo to update, then try again.",
                "更新したサーボが再起動する ID 1 / Sub ID 1 で別のサーボが応答しています。設定を書き戻すと両方の"
                "サーボが変更されます。更新するサーボだけを接続してから、やり直してください。");
}

QCoro::Task<bool> HomePageState::otherServoAtFactoryAddress(int address)
{
    if ((address & 0xFF) == kFactoryAddress)
        co_return false;
    QPointer<HomePageState> self(this);
    for (int attempt = 0; attempt < kClashAttempts; ++attempt) {
        const auto answer = co_await readParameterAtAddress(kFactoryAddress, order::Product);
        if (!self)
            co_return false;
        if (answer)
            co_return true;
    }
    co_return false;
}

QCoro::Task<FirmwareUpdateResult> HomePageState::startFirmwareUpdateKeepingSettings(
    FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress, QString folder)
{
    if (const auto refusal = _firmwareUpdateRefusal())
        co_return FirmwareUpdateResult{false, *refusal};
    if (_scanInProgress)
        co_return FirmwareUpdateResult{false, pick(_isJapanese, "A scan is using the bus.", "スキャン中はFW更新を開始できません。")};

    QPointer<HomePageState> self(this);
    _keepSettingsRun = true;
    _keepSettingsCancelRequested = false;
    _keepSettingsFile.clear();
    _keepSettingsOutcome.reset();
    _redraw();
    FirmwareUpdateResult result;
    try {
        result = co_await _runKeepingSettings(std::move(image), std::move(onProgress), std::move(folder));
    } catch (...) {
        // It catches what it expects; anything else must still free the bus.
        result = FirmwareUpdateResult{false, pick(_isJapanese, "Firmware update error: unknown error",
                                                  "ファームウェア更新エラー: unknown error")};
    }
    if (!self)
        co_return result;
    // Kept before the redraw that frees the bus, so a page shown meanwhile finds it there.
    _keepSettingsOutcome = result;
    // What LOAD read may no longer be true (new firmware, the servo back at the address it was read at).
    _knownServo.reset();
    _keepSettingsRun = false;
    _keepSettingsStartsTransfer = false;
    _keepSettingsCancelRequested = false;
    _keepSettingsFile.clear();
    _redraw();
    co_return result;
}

QCoro::Task<FirmwareUpdateResult> HomePageState::_runKeepingSettings(
    FirmwareImage image, std::function<void(const FirmwareUpdateProgress &)> onProgress, QString folder)
{
    const auto say = [this](const char *english, const char *japanese) { return pick(_isJapanese, english, japanese); };
    const int address = _selectedServoAddress & 0xFF;
    const QString portName = _connectedPortName.value_or(QStringLiteral("PORT"));
    QPointer<HomePageState> self(this);

    const auto report = [&onProgress](double fraction, const QString &message) {
        if (onProgress)
            onProgress(FirmwareUpdateProgress{fraction, message});
    };
    const auto cancelled = [&say] {
        FirmwareUpdateResult result{false, say("Firmware update cancelled.", "ファームウェア更新を中止しました。")};
        result.cancelled = true;
        return result;
    };
    QString path;
    bool committed = false; // the servo runs the new firmware, at address 1 until its ID is set
    // Every failure after the file was written says where it is and how to write it back.
    const auto keptFile = [&](const QString &reason, int servoAddress) {
        FirmwareUpdateResult result{false, reason};
        if (path.isEmpty())
            return result;
        const QString command = QStringLiteral("zelk-cli restore %1 --port %2 --address %3/%4")
                                    .arg(shellWord(QDir::toNativeSeparators(path)), shellWord(portName))
                                    .arg(servoIdOf(servoAddress))
                                    .arg(subIdOf(servoAddress));
        result.message += u'\n'
                          + say("The servo's settings are saved in %1. Write them back with:\n%2",
                                "サーボの設定は %1 に保存されています。次のコマンドで書き戻してください:\n%2")
                                .arg(QDir::toNativeSeparators(path), command);
        // The profile holds no address: a servo left at ID 1 / Sub ID 1 gets its own back by hand.
        if (servoAddress != address)
            result.message += u'\n'
                              + say("Then set it back to %1 with SET ID (BASIC SETTING).",
                                    "その後、SET ID (基本設定) で %1 に戻してください。")
                                    .arg(idText(address));
        result.profileFile = path;
        logEvent(QStringLiteral("KEEP SETTINGS : left ") + path);
        return result;
    };

    try {
        // The restore would write every servo at address 1: with a second one there, nothing starts.
        report(0.0, say("Checking that no other servo answers at ID 1 / Sub ID 1...",
                        "ID 1 / Sub ID 1 で他のサーボが応答しないか確認しています..."));
        const bool clash = co_await otherServoAtFactoryAddress(address);
        if (!self)
            co_return FirmwareUpdateResult{};
        if (clash)
            co_return FirmwareUpdateResult{false, factoryAddressClashMessage(_isJapanese)};

        report(0.0, say("Saving the servo's settings...", "サーボの設定を保存しています..."));
        const ProfileReadResult saved = co_await readServoProfile(this, address);
        if (!self)
            co_return FirmwareUpdateResult{};
        if (_keepSettingsCancelRequested)
            co_return cancelled();
        if (!saved.profile)
            co_return FirmwareUpdateResult{false, say("The servo's settings could not be read, so the update was not "
                                                      "started: %1",
                                                      "サーボの設定を読み取れなかったため、更新を開始しませんでした: %1")
                                                      .arg(saved.error)};
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        const QString candidate = QDir(folder).filePath(
            QStringLiteral("servo-ID%1-Sub%2-%3.json").arg(servoIdOf(address)).arg(subIdOf(address)).arg(stamp));
        try {
            if (!QDir().mkpath(folder))
                throw ProfileError(QStringLiteral("Could not create %1.").arg(QDir::toNativeSeparators(folder)).toStdString());
            saveProfileFile(*saved.profile, candidate);
        } catch (const ProfileError &e) {
            co_return FirmwareUpdateResult{false, say("The servo's settings could not be saved, so the update was not "
                                                      "started: %1",
                                                      "サーボの設定を保存できなかったため、更新を開始しませんでした: %1")
                                                      .arg(e.message())};
        }
        path = candidate;
        _keepSettingsFile = path;
        logEvent(QStringLiteral("KEEP SETTINGS : saved ") + path);

        // The transfer, as a plain update runs it; this run holds the bus around it.
        _keepSettingsStartsTransfer = true;
        auto transfer = startFirmwareUpdate(image, onProgress, false);
        _keepSettingsStartsTransfer = false;
        FirmwareUpdateResult update = co_await std::move(transfer);
        if (!self)
            co_return FirmwareUpdateResult{};
        committed = update.success;
        if (!update.success) {
            // Not committed: the servo still has its settings, but the file stays in case it does not.
            FirmwareUpdateResult result = keptFile(update.message, address);
            result.cancelled = update.cancelled;
            result.bootLoaderRequested = update.bootLoaderRequested;
            co_return result;
        }

        report(1.0, say("Waiting for the updated servo at ID 1 / Sub ID 1...",
                        "ID 1 / Sub ID 1 で更新したサーボを待っています..."));
        bool back = false;
        for (int attempt = 0; attempt < kComeBackAttempts && !back; ++attempt) {
            const auto answer = co_await readParameterAtAddress(kFactoryAddress, order::Product);
            if (!self)
                co_return FirmwareUpdateResult{};
            back = answer.has_value();
            if (!back) {
                co_await sleepFor(kComeBackPause);
                if (!self)
                    co_return FirmwareUpdateResult{};
            }
        }
        const QString updated = say("The firmware was updated.", "ファームウェアは更新されました。");
        if (!back)
            co_return keptFile(updated + u' '
                                   + say("The servo did not answer at ID 1 / Sub ID 1 afterwards, so its settings were "
                                         "not written back.",
                                         "その後 ID 1 / Sub ID 1 でサーボが応答しなかったため、設定は書き戻されていません。"),
                               kFactoryAddress);

        // What the new firmware has: a parameter it answers "Unsupported" for is named, not forced.
        report(1.0, say("Writing the servo's settings back...", "サーボの設定を書き戻しています..."));
        const ProfileReadResult fresh = co_await readServoProfile(this, kFactoryAddress);
        if (!self)
            co_return FirmwareUpdateResult{};
        if (!fresh.profile)
            co_return keptFile(updated + u' '
                                   + say("Its settings could not be written back: %1",
                                         "設定を書き戻せませんでした: %1")
                                         .arg(fresh.error),
                               kFactoryAddress);
        ServoProfile restore = *saved.profile;
        QStringList notSupported;
        restore.parameters.clear();
        for (const ProfileEntry &entry : saved.profile->parameters) {
            if (fresh.profile->entry(entry.order))
                restore.parameters << entry;
            else
                notSupported << entry.name;
        }
        const RestoreReport written = co_await restoreServoProfile(this, kFactoryAddress, restore, false);
        if (!self)
            co_return FirmwareUpdateResult{};
        if (!written.ok()) {
            const QString why = written.refused.isEmpty() ? written.failures.join(QStringLiteral(" ")) : written.refused;
            co_return keptFile(updated + u' '
                                   + say("Its settings could not all be written back: %1",
                                         "設定の一部を書き戻せませんでした: %1")
                                         .arg(why),
                               kFactoryAddress);
        }

        if (address != kFactoryAddress) {
            // The ID change is the last write: it moves the servo away from address 1.
            _writeFrame(buildSetFrame(order::ServoId, address, kFactoryAddress), QStringLiteral("SET : "));
            bool moved = false;
            for (int attempt = 0; attempt < kMovedAttempts && !moved; ++attempt) {
                co_await sleepFor(kMovedPause);
                if (!self)
                    co_return FirmwareUpdateResult{};
                const auto answer = co_await readParameterAtAddress(address, order::Product);
                if (!self)
                    co_return FirmwareUpdateResult{};
                moved = answer.has_value();
            }
            if (!moved)
                co_return keptFile(updated + u' '
                                       + say("Its settings were written back, but it did not answer at %1 after its ID "
                                             "was set.",
                                             "設定は書き戻されましたが、IDの設定後 %1 で応答しませんでした。")
                                             .arg(idText(address)),
                                   kFactoryAddress);
        }

        // Only now is the file no longer needed.
        QFile::remove(path);
        logEvent(QStringLiteral("KEEP SETTINGS : restored, removed ") + path);
        path.clear();
        _keepSettingsFile.clear();
        _setSelectedServoAddress(address);

        FirmwareUpdateResult result{
            true, say("Firmware update completed successfully. The servo's settings were written back and it answers "
                      "again at %1.",
                      "ファームウェア更新が正常に完了しました。サーボの設定を書き戻し、%1 で再び応答しています。")
                      .arg(idText(address))};
        if (!notSupported.isEmpty())
            result.message += u' '
                              + say("Not supported by the new firmware, left at their defaults: %1.",
                                    "新しいファームウェアが対応していないため初期値のままです: %1。")
                                    .arg(notSupported.join(QStringLiteral(", ")));
        if (!written.unsaved.isEmpty())
            result.message += u' '
                              + say("Written back but not saved, as they have no save group (they return to their "
                                    "defaults when the servo is switched off): %1.",
                                    "保存グループがないため書き戻しのみで保存されていません (サーボの電源を切ると初期値に"
                                    "戻ります): %1。")
                                    .arg(written.unsaved.join(QStringLiteral(", ")));
        result.notSupported = notSupported;
        co_return result;
    } catch (const std::exception &e) {
        if (!self)
            co_return FirmwareUpdateResult{};
        co_return keptFile(say("Firmware update error: %1", "ファームウェア更新エラー: %1").arg(QString::fromLocal8Bit(e.what())),
                           committed ? kFactoryAddress : address);
    }
}

} // namespace zelk
