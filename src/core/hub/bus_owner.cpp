#include "hub/bus_owner.h"

#include "hub/home_page_state.h"

#include <array>
#include <utility>

namespace zelk {

namespace {

constexpr Beside A = Beside::Allowed;
constexpr Beside R = Beside::Refused;
constexpr Beside P = Beside::Pauses;
constexpr Beside K = Beside::Asks;
constexpr Beside E = Beside::EndsRun;

// The one table: what each use meets while the run of the row holds the bus. No two runs share the
// line; a page's request never goes between a run's frames; SERVO TEST's stream stops for the run;
// the selection stays where the run found it. Closing asks while a servo is being changed, except
// where the run's own Cancel ends it cleanly (synchro learning, IS THIS YOU); a self-update ends the
// program and waits for every run that changes a servo.
//
// Columns: FirmwareUpdate KeepSettingsUpdate BootLoaderQuery BootLoaderScan BusScan IdScan
//          SynchroLearning IsThisYou AutoTravel ProfileSave ProfileCompare ProfileWrite
//          BusBackup BusCompare BusRestore ReplaceServo WholeBusUpdate |
//          PageRequest ServoTestStream SelectionChange CloseWindow SelfUpdate
constexpr std::array<std::array<Beside, kBusUseCount>, kBusRunCount> kTable{{
    /* FirmwareUpdate     */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
    /* KeepSettingsUpdate */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
    /* BootLoaderQuery    */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* BootLoaderScan     */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* BusScan            */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* IdScan             */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* SynchroLearning    */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, E, R},
    /* IsThisYou          */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, E, R},
    /* AutoTravel         */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
    /* ProfileSave        */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* ProfileCompare     */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* ProfileWrite       */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
    /* BusBackup          */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* BusCompare         */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, A, A},
    /* BusRestore         */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
    /* ReplaceServo       */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
    /* WholeBusUpdate     */ {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, P, R, K, R},
}};

struct Names
{
    const char *code;
    const char *english;
    const char *japanese;
};

constexpr std::array<Names, kBusUseCount> kNames{{
    {"FirmwareUpdate", "The firmware update is using the bus.", "ファームウェア更新がバスを使用中です。"},
    {"KeepSettingsUpdate", "The firmware update that keeps the servo's settings is using the bus.",
     "設定を保持するファームウェア更新がバスを使用中です。"},
    {"BootLoaderQuery", "LOAD is asking the servo's boot loader at 500 kbps and is using the bus.",
     "LOADが500 kbpsでブートローダを確認中で、バスを使用しています。"},
    {"BootLoaderScan", "The search for servos waiting in their boot loader is using the bus.",
     "ブートローダで待機中のサーボの検索がバスを使用中です。"},
    {"BusScan", "The bus scan is using the bus.", "バスのスキャンがバスを使用中です。"},
    {"IdScan", "ID SCAN is using the bus.", "ID SCANがバスを使用中です。"},
    {"SynchroLearning", "Synchro learning is using the bus.", "シンクロ学習がバスを使用中です。"},
    {"IsThisYou", "IS THIS YOU is using the bus.", "IS THIS YOUがバスを使用中です。"},
    {"AutoTravel", "AUTO TRAVEL is using the bus.", "自動設定 (AUTO TRAVEL) がバスを使用中です。"},
    {"ProfileSave", "Saving a servo's settings to a file is using the bus.",
     "サーボの設定のファイルへの保存がバスを使用中です。"},
    {"ProfileCompare", "Comparing a servo's settings with a file is using the bus.",
     "サーボの設定とファイルの比較がバスを使用中です。"},
    {"ProfileWrite", "Writing a file to a servo is using the bus.", "ファイルのサーボへの書き込みがバスを使用中です。"},
    {"BusBackup", "Saving the bus to a file is using the bus.", "バスのファイルへの保存がバスを使用中です。"},
    {"BusCompare", "Comparing the bus with a file is using the bus.", "バスとファイルの比較がバスを使用中です。"},
    {"BusRestore", "Writing a bus file back to the servos is using the bus.",
     "バスファイルのサーボへの書き戻しがバスを使用中です。"},
    {"ReplaceServo", "Replacing a servo is using the bus.", "サーボの交換がバスを使用中です。"},
    {"WholeBusUpdate", "The firmware update of every servo is using the bus.",
     "全サーボのファームウェア更新がバスを使用中です。"},
    {"PageRequest", "", ""},
    {"ServoTestStream", "", ""},
    {"SelectionChange", "", ""},
    {"CloseWindow", "", ""},
    {"SelfUpdate", "", ""},
}};

int indexOf(BusUse use) { return static_cast<int>(use); }

} // namespace

bool isBusRun(BusUse use) { return indexOf(use) >= 0 && indexOf(use) < kBusRunCount; }

Beside besideRun(BusUse holder, BusUse use)
{
    if (!isBusRun(holder) || indexOf(use) < 0 || indexOf(use) >= kBusUseCount)
        return Beside::Allowed;
    return kTable[static_cast<std::size_t>(indexOf(holder))][static_cast<std::size_t>(indexOf(use))];
}

bool busRunChangesServo(BusUse run) { return besideRun(run, BusUse::SelfUpdate) == Beside::Refused; }

QString busHolderMessage(BusUse holder, bool japanese)
{
    if (!isBusRun(holder))
        return {};
    const Names &n = kNames[static_cast<std::size_t>(indexOf(holder))];
    return QString::fromUtf8(japanese ? n.japanese : n.english);
}

QString busUseName(BusUse use)
{
    if (indexOf(use) < 0 || indexOf(use) >= kBusUseCount)
        return QStringLiteral("Unknown");
    return QString::fromLatin1(kNames[static_cast<std::size_t>(indexOf(use))].code);
}

// ---------------------------------------------------------------- BusHold

BusHold::BusHold(HomePageState *hub, BusTicket ticket, bool owns) : _hub(hub), _ticket(ticket), _owns(owns) {}

BusHold::BusHold(BusHold &&other) noexcept
    : _hub(std::exchange(other._hub, nullptr)), _ticket(std::exchange(other._ticket, 0)),
      _owns(std::exchange(other._owns, false))
{
}

BusHold &BusHold::operator=(BusHold &&other) noexcept
{
    if (this != &other) {
        release();
        _hub = std::exchange(other._hub, nullptr);
        _ticket = std::exchange(other._ticket, 0);
        _owns = std::exchange(other._owns, false);
    }
    return *this;
}

BusHold::~BusHold() { release(); }

void BusHold::release()
{
    const bool owns = std::exchange(_owns, false);
    const BusTicket ticket = std::exchange(_ticket, 0);
    if (owns && ticket && _hub)
        _hub->_releaseBus(ticket);
    _hub = nullptr;
}

} // namespace zelk
