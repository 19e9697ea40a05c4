/*
 * Updates the firmware of several servos on one bus, one after another, with a journal on disk so
 * that a cut-off update can go on later. planBusUpdate turns a scan and the ticked servos into a
 * journal; start() stores it with its images, resume() loads them again, and both hand over to
 * run(), which holds the bus. runSteps works through the servos in journal order and moves the
 * servo at ID 1 / Sub ID 1 out of the way where the plan says so. The journal goes only after
 * verify() finds nothing wrong.
 */
#include "hub/whole_bus_update.h"

#include "catalog/parameter_catalog.h"
#include "catalog/parameter_table.h"
#include "hub/home_page_state.h"
#include "hub/keep_settings_run.h"
#include "log.h"
#include "profile/bus_file.h"
#include "protocol/address.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <exception>

namespace zelk {

namespace {

// ID 1 / Sub ID 1 as one address: where a servo restarts after a successful update, and so the
// place that two servos must not share during the run.
constexpr int kFactoryAddress = 1;
// Tries for each parameter that probe() reads, so that one lost reply does not make a servo look
// absent.
constexpr int kProbeAttempts = 2;

// Throws, and is marked as not returning, so callers such as loadBusUpdateJournal need no return
// value after it.
[[noreturn]] void refuse(const QString &message) { throw BusUpdateJournalError(message.toStdString()); }

// The words used in the journal file, indexed by the enum's integer value in toJson and turned
// back by position in enumOf. Both tables must stay in the order of their enumerators, or a stored
// journal would be read as a different step.
const char *const kStepNames[] = {"pending", "checking", "transfer", "writingBack", "movingBack", "done"};
const char *const kAsideNames[] = {"pending", "movingAside", "aside", "movingBack", "back"};

// The place in the table is the enum value: "writingBack" stands at index 3 of kStepNames and
// becomes the Step with value 3. An unknown name gives no value, which fromJson refuses.
template<typename E, std::size_t N>
std::optional<E> enumOf(const QString &name, const char *const (&names)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == QLatin1String(names[i]))
            return static_cast<E>(i);
    return std::nullopt;
}

// Upper-case digits padded to four: 26 becomes "1A" and then "0x001A".
QString hex4(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }

// The product and firmware version the servo at address reports; none when nobody answers.
struct Found
{
    int productCode = 0;
    int version = 0;
};
// Reads the product first and then the version, and needs both: a servo that gives only one of
// them counts as not found. The result is also empty when the hub goes away during a read, so
// callers check their own hub pointer before they take an empty result for silence on the bus.
QCoro::Task<std::optional<Found>> probe(HomePageState *hub, int address, BusTicket by)
{
    QPointer<HomePageState> self(hub);
    std::optional<int> values[2];
    const int orders[2] = {order::Product, order::Version};
    for (int i = 0; i < 2; ++i) {
        // The loop ends at the first value read; the second try is made only when the first gave
        // none.
        for (int attempt = 0; attempt < kProbeAttempts && !values[i]; ++attempt) {
            const auto text = co_await hub->readParameterAtAddress(address, orders[i], by);
            if (!self)
                co_return std::nullopt;
            if (text)
                values[i] = wireValueOfReadText(*findParameter(orders[i]), *text);
        }
        if (!values[i])
            co_return std::nullopt;
    }
    // Cut to 16 bits, the range fromJson accepts for product codes and versions, so that they
    // compare equal with the journal's numbers.
    co_return Found{*values[0] & 0xFFFF, *values[1] & 0xFFFF};
}

// Each phase of a single servo's run has its own journal step. Pending is not among them: it
// stands for a servo whose run has not begun, and is returned here only for a value outside the
// enum.
BusUpdateJournal::Step stepOf(KeepSettingsRun::Phase phase)
{
    switch (phase) {
    case KeepSettingsRun::Phase::Checking: return BusUpdateJournal::Step::Checking;
    case KeepSettingsRun::Phase::Transfer: return BusUpdateJournal::Step::Transfer;
    case KeepSettingsRun::Phase::WritingBack: return BusUpdateJournal::Step::WritingBack;
    case KeepSettingsRun::Phase::MovingBack: return BusUpdateJournal::Step::MovingBack;
    case KeepSettingsRun::Phase::Finished: return BusUpdateJournal::Step::Done;
    }
    return BusUpdateJournal::Step::Pending;
}

} // namespace

// ---------------------------------------------------------------- the journal

const BusUpdateJournal::Image *BusUpdateJournal::imageFor(int productCode) const
{
    for (const Image &image : images)
        if (image.productCode == productCode)
            return &image;
    return nullptr;
}

// The id and subId entries are derived from the address for a human reader; fromJson goes by the
// address alone. The start time is written in UTC, and the aside object is written only when the
// plan moves a servo out of the way.
QByteArray BusUpdateJournal::toJson() const
{
    QJsonArray imageList;
    for (const Image &image : images)
        imageList.append(QJsonObject{{QStringLiteral("productCode"), image.productCode},
                                     {QStringLiteral("version"), image.version},
                                     {QStringLiteral("file"), image.file},
                                     {QStringLiteral("fileName"), image.fileName}});
    QJsonArray servoList;
    for (const Servo &servo : servos)
        servoList.append(QJsonObject{{QStringLiteral("address"), servo.address},
                                     {QStringLiteral("id"), servoIdOf(servo.address)},
                                     {QStringLiteral("subId"), subIdOf(servo.address)},
                                     {QStringLiteral("productCode"), servo.productCode},
                                     {QStringLiteral("oldVersion"), servo.oldVersion},
                                     {QStringLiteral("newVersion"), servo.newVersion},
                                     {QStringLiteral("step"), QLatin1String(kStepNames[int(servo.step)])},
                                     {QStringLiteral("settingsFile"), servo.settingsFile}});
    QJsonObject root{{QStringLiteral("format"), format()},
                     {QStringLiteral("formatVersion"), kFormatVersion},
                     {QStringLiteral("port"), port},
                     {QStringLiteral("startedAt"), startedAt.toUTC().toString(Qt::ISODate)},
                     {QStringLiteral("images"), imageList},
                     {QStringLiteral("servos"), servoList}};
    if (aside)
        root.insert(QStringLiteral("aside"), QJsonObject{{QStringLiteral("to"), aside->to},
                                                         {QStringLiteral("productCode"), aside->productCode},
                                                         {QStringLiteral("beforeServo"), aside->beforeServo},
                                                         {QStringLiteral("state"), QLatin1String(kAsideNames[int(aside->state)])}});
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Throws BusUpdateJournalError at the first thing that does not fit, so a journal is returned
// whole or not at all. The order of reading matters: images come first because each servo must
// have one, and servos come before the aside entry because its index is checked against their
// number.
BusUpdateJournal BusUpdateJournal::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        refuse(QStringLiteral("The journal is not a JSON object."));
    const QJsonObject root = doc.object();
    // The name and the version must both match. A journal of another format version is refused,
    // not converted.
    if (root.value(QStringLiteral("format")).toString() != format()
        || jsonInteger(root.value(QStringLiteral("formatVersion")), 0, 1 << 30) != kFormatVersion)
        refuse(QStringLiteral("The file is not a journal of this version (format \"%1\", version %2).")
                   .arg(format())
                   .arg(kFormatVersion));
    BusUpdateJournal journal;
    journal.port = root.value(QStringLiteral("port")).toString();
    journal.startedAt = QDateTime::fromString(root.value(QStringLiteral("startedAt")).toString(), Qt::ISODate);
    for (const QJsonValue &value : root.value(QStringLiteral("images")).toArray()) {
        const QJsonObject o = value.toObject();
        const auto product = jsonInteger(o.value(QStringLiteral("productCode")), 0, 0xFFFF);
        const auto version = jsonInteger(o.value(QStringLiteral("version")), 0, 0xFFFF);
        const QString file = o.value(QStringLiteral("file")).toString();
        // Only a plain name in the journal's own folder: the journal must not point anywhere else.
        if (!product || !version || file.isEmpty() || file.contains(u'/') || file.contains(u'\\') || file.startsWith(u'.'))
            refuse(QStringLiteral("An image of the journal is broken."));
        // imageFor returns the first match, so a second image for the same product could never be
        // used and would leave it unclear which one is meant.
        if (journal.imageFor(*product))
            refuse(QStringLiteral("The journal has two images of product %1.").arg(hex4(*product)));
        journal.images << Image{*product, *version, file, o.value(QStringLiteral("fileName")).toString()};
    }
    QSet<int> seen;
    for (const QJsonValue &value : root.value(QStringLiteral("servos")).toArray()) {
        const QJsonObject o = value.toObject();
        // Address 0 is refused. Together with the check for duplicates below, this lets an address
        // name exactly one servo of the journal.
        const auto address = jsonInteger(o.value(QStringLiteral("address")), 1, 255);
        const auto product = jsonInteger(o.value(QStringLiteral("productCode")), 0, 0xFFFF);
        const auto oldVersion = jsonInteger(o.value(QStringLiteral("oldVersion")), 0, 0xFFFF);
        const auto newVersion = jsonInteger(o.value(QStringLiteral("newVersion")), 0, 0xFFFF);
        const auto step = enumOf<Step>(o.value(QStringLiteral("step")).toString(), kStepNames);
        if (!address || !product || !oldVersion || !newVersion || !step)
            refuse(QStringLiteral("A servo of the journal is broken."));
        if (seen.contains(*address))
            refuse(QStringLiteral("%1 appears twice in the journal.").arg(busServoText(*address)));
        // Found out here, a missing image stops the update before the bus is touched, not halfway
        // through the servos.
        if (!journal.imageFor(*product))
            refuse(QStringLiteral("The journal has no image for %1.").arg(busServoText(*address)));
        seen.insert(*address);
        journal.servos << Servo{*address, *product, *oldVersion, *newVersion, *step,
                                o.value(QStringLiteral("settingsFile")).toString()};
    }
    // Must come before the aside entry is read: with no servos, the upper bound for beforeServo
    // would be -1.
    if (journal.servos.isEmpty())
        refuse(QStringLiteral("The journal lists no servo."));
    const QJsonValue asideJson = root.value(QStringLiteral("aside"));
    if (asideJson.isObject()) {
        const QJsonObject o = asideJson.toObject();
        // The lower bound is 2 because address 1 is the place the servo is moved away from.
        const auto to = jsonInteger(o.value(QStringLiteral("to")), 2, 255);
        const auto product = jsonInteger(o.value(QStringLiteral("productCode")), 0, 0xFFFF);
        // An index into the servos: with three of them, 0 to 2 are accepted. The move takes place
        // just before the servo at that index has its turn.
        const auto before = jsonInteger(o.value(QStringLiteral("beforeServo")), 0, journal.servos.size() - 1);
        const auto state = enumOf<AsideState>(o.value(QStringLiteral("state")).toString(), kAsideNames);
        if (!to || !product || !before || !state)
            refuse(QStringLiteral("The journal's servo moved aside is broken."));
        journal.aside = Aside{*to, *product, *before, *state};
    }
    return journal;
}

QString busUpdateFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/zelk-servo-programmer/bus-update");
}

QString busUpdateJournalPath(const QString &folder) { return QDir(folder).filePath(QStringLiteral("journal.json")); }

// An empty result means only that there is no journal file. One that cannot be opened, is too
// large or does not parse throws, so a damaged journal is never taken for an absent one.
std::optional<BusUpdateJournal> loadBusUpdateJournal(const QString &folder)
{
    QFile file(busUpdateJournalPath(folder));
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(file.fileName()), file.errorString()));
    if (file.size() > kMaxBusUpdateJournalBytes)
        refuse(QStringLiteral("%1 is larger than a journal can be.").arg(QDir::toNativeSeparators(file.fileName())));
    try {
        // One byte more than the limit at most, so the read stays bounded even if the file grows
        // after the size check.
        return BusUpdateJournal::fromJson(file.read(kMaxBusUpdateJournalBytes + 1));
    } catch (const BusUpdateJournalError &e) {
        // Thrown again with the path in front, since fromJson knows only the bytes and not where
        // they came from.
        refuse(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(file.fileName()), e.message()));
    }
}

// ---------------------------------------------------------------- planning

QList<BusUpdateCandidate> busUpdateCandidates(const QList<ServoScanResult> &bus, const QList<BusUpdateImage> &images)
{
    QList<BusUpdateCandidate> out;
    for (const ServoScanResult &servo : bus) {
        for (const BusUpdateImage &image : images) {
            if (image.image.productCode() == servo.productCode) {
                out << BusUpdateCandidate{servo.address, servo.productCode, servo.version, image.image.version()};
                // The first image for a product wins; without this break, a servo with two
                // matching images would be listed twice.
                break;
            }
        }
    }
    std::sort(out.begin(), out.end(),
              [](const BusUpdateCandidate &a, const BusUpdateCandidate &b) { return busScanOrderLess(a.address, b.address); });
    return out;
}

// Builds the journal in memory only; nothing is written and no frame is sent here. It throws
// BusUpdateJournalError when a ticked servo has no firmware, when nothing is ticked, or when a
// servo has to make room and the bus has no free address.
BusUpdateJournal planBusUpdate(const QList<ServoScanResult> &bus, const QList<BusUpdateImage> &images,
                               const QList<int> &ticked, const QString &port)
{
    BusUpdateJournal plan;
    plan.port = port;
    plan.startedAt = QDateTime::currentDateTimeUtc();
    const QList<BusUpdateCandidate> candidates = busUpdateCandidates(bus, images);
    QSet<int> wanted;
    // A set, so an address ticked twice is updated once.
    for (const int address : ticked)
        wanted.insert(address & 0xFF);
    for (const int address : std::as_const(wanted)) {
        // Checked against the candidates, not the scan: a servo that was found but has no firmware
        // for its product is refused too, instead of being dropped in silence.
        const bool known = std::any_of(candidates.begin(), candidates.end(),
                                       [address](const BusUpdateCandidate &c) { return c.address == address; });
        if (!known)
            refuse(QStringLiteral("No firmware file applies to a servo at %1.").arg(busServoText(address)));
    }
    if (wanted.isEmpty())
        refuse(QStringLiteral("No servo is ticked."));
    // The servo at ID 1 / Sub ID 1 goes first: every other update restarts its servo there.
    for (const BusUpdateCandidate &c : candidates)
        if (wanted.contains(c.address) && c.address == kFactoryAddress)
            plan.servos << BusUpdateJournal::Servo{c.address, c.productCode, c.version, c.newVersion};
    for (const BusUpdateCandidate &c : candidates)
        if (wanted.contains(c.address) && c.address != kFactoryAddress)
            plan.servos << BusUpdateJournal::Servo{c.address, c.productCode, c.version, c.newVersion};
    for (const BusUpdateImage &image : images) {
        // Only images that a planned servo needs are stored and later checked by resume(); a
        // chosen file that no servo uses cannot get in the way.
        const bool used = std::any_of(plan.servos.begin(), plan.servos.end(), [&image](const BusUpdateJournal::Servo &s) {
            return s.productCode == image.image.productCode();
        });
        if (used)
            plan.images << BusUpdateJournal::Image{image.image.productCode(), image.image.version(),
                                                   QStringLiteral("image-%1.hex").arg(image.image.productCode(), 4, 16, QLatin1Char('0')),
                                                   image.image.fileName()};
    }

    // A servo at ID 1 / Sub ID 1 that would meet a restarted servo there makes room first.
    const auto atFactory = std::find_if(bus.begin(), bus.end(), [](const ServoScanResult &s) { return s.address == kFactoryAddress; });
    // With servos 1, 5 and 7 ticked the plan is 1, 5, 7 and othersFrom is 1: servo 1 is updated in
    // place and moves aside before 5. With only 5 and 7 ticked othersFrom is 0, and servo 1 makes
    // room before anything is updated.
    const bool factoryFirst = !plan.servos.isEmpty() && plan.servos.first().address == kFactoryAddress;
    const int othersFrom = factoryFirst ? 1 : 0;
    // A servo at ID 1 / Sub ID 1 that is the only one planned has nobody to meet there, so size 1
    // is not above othersFrom 1 and no move is planned.
    if (atFactory != bus.end() && plan.servos.size() > othersFrom) {
        // The last free address in scan order, far from where servos are usually numbered.
        QSet<int> taken;
        for (const ServoScanResult &s : bus)
            taken.insert(s.address);
        // Zero stands for "none found yet" and ends both loops as soon as it changes. The search
        // starts at ID 50 / Sub ID 4; if that is taken, ID 49 / Sub ID 4 is next, and Sub ID 3
        // follows only when all fifty IDs of Sub ID 4 are in use.
        int free = 0;
        for (int sub = 4; sub >= 1 && !free; --sub)
            for (int id = 50; id >= 1 && !free; --id)
                if (!taken.contains(makeAddress(id, sub)))
                    free = makeAddress(id, sub);
        if (!free)
            refuse(QStringLiteral("The bus has no free address to move the servo at ID 1 / Sub ID 1 to."));
        plan.aside = BusUpdateJournal::Aside{free, atFactory->productCode, othersFrom, BusUpdateJournal::AsideState::Pending};
    }
    return plan;
}

// ---------------------------------------------------------------- the run

WholeBusUpdateRun::WholeBusUpdateRun(HomePageState *hub, BusUpdateJournal journal, QString folder, Progress progress,
                                     KeepSettingsAdvice advice)
    : _hub(hub), _journal(std::move(journal)), _folder(std::move(folder)), _progress(std::move(progress)),
      _advice(std::move(advice))
{
}

WholeBusUpdateRun::~WholeBusUpdateRun() = default;

// English when the hub is gone, since the language setting goes with it.
QString WholeBusUpdateRun::say(const char *english, const char *japanese) const
{
    return QString::fromUtf8(_hub && _hub->isJapanese() ? japanese : english);
}

// Prepares everything on disk before the first frame: the folder, the images, and last the
// journal. Until the journal is written a failure returns with journalKept false, as there is
// nothing to continue.
QCoro::Task<BusUpdateResult> WholeBusUpdateRun::start(HomePageState *hub, BusUpdateJournal plan,
                                                      QList<BusUpdateImage> images, Progress progress,
                                                      KeepSettingsAdvice advice, QString folder)
{
    if (folder.isEmpty())
        folder = busUpdateFolder();
    const auto pick = [hub](const char *english, const char *japanese) {
        return QString::fromUtf8(hub->isJapanese() ? japanese : english);
    };
    // Starting anew would overwrite the only record of where the servos of the earlier run stand,
    // so that run has to be continued first.
    if (QFile::exists(busUpdateJournalPath(folder)))
        co_return BusUpdateResult{false, false,
                                  pick("An update of every servo was cut off and has to be continued first.",
                                       "中断された全サーボの更新があります。先にそれを続行してください。"),
                                  true, busUpdateJournalPath(folder), {}};
    // Asked before anything is written, so a busy bus leaves no images or journal behind. It does
    // not reserve the bus; run() takes it later and can still be refused.
    if (const auto refusal = hub->busRefusal(BusUse::WholeBusUpdate))
        co_return BusUpdateResult{false, false, *refusal, false, {}, {}};
    // The images go beside the journal first: a servo left in its boot loader needs its image after a
    // restart.
    if (!QDir().mkpath(folder))
        co_return BusUpdateResult{false, false, pick("Could not create %1.", "%1 を作成できませんでした。").arg(QDir::toNativeSeparators(folder)),
                                  false, {}, {}};
    for (const BusUpdateJournal::Image &entry : std::as_const(plan.images)) {
        const auto it = std::find_if(images.begin(), images.end(), [&entry](const BusUpdateImage &i) {
            return i.image.productCode() == entry.productCode;
        });
        QSaveFile file(QDir(folder).filePath(entry.file));
        // An image missing from the list gives empty bytes and ends in the same error as a failed
        // write. The text is stored as it was given, and resume() parses it again from the file.
        const QByteArray bytes = it == images.end() ? QByteArray() : it->hexText.toUtf8();
        if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            co_return BusUpdateResult{false, false,
                                      pick("Could not write %1: %2", "%1 を書き込めませんでした: %2")
                                          .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()),
                                      false, {}, {}};
    }
    // The run lives in this coroutine, which waits for run() to end, so the pointer given to the
    // hub as bus control stays valid for as long as the bus is held.
    WholeBusUpdateRun run(hub, std::move(plan), folder, std::move(progress), std::move(advice));
    for (const BusUpdateJournal::Image &entry : std::as_const(run._journal.images)) {
        for (const BusUpdateImage &image : std::as_const(images))
            if (image.image.productCode() == entry.productCode)
                run._images << image.image;
    }
    QString why;
    // The journal has to be on disk before the bus is used. Without it, a cut during the first
    // servo could not be continued.
    if (!run.record(&why))
        co_return BusUpdateResult{false, false, why, false, {}, {}};
    logEvent(QStringLiteral("BUS UPDATE : started, journal ") + busUpdateJournalPath(folder));
    co_return co_await run.run();
}

// Rebuilds the run from the folder alone: the journal says where each servo stands, and the images
// come from the files beside it. Each error after the journal was found keeps it, so the user can
// try again.
QCoro::Task<BusUpdateResult> WholeBusUpdateRun::resume(HomePageState *hub, Progress progress, KeepSettingsAdvice advice,
                                                       QString folder)
{
    if (folder.isEmpty())
        folder = busUpdateFolder();
    const auto pick = [hub](const char *english, const char *japanese) {
        return QString::fromUtf8(hub->isJapanese() ? japanese : english);
    };
    std::optional<BusUpdateJournal> journal;
    try {
        journal = loadBusUpdateJournal(folder);
    } catch (const BusUpdateJournalError &e) {
        co_return BusUpdateResult{false, false, e.message(), true, busUpdateJournalPath(folder), {}};
    }
    if (!journal)
        co_return BusUpdateResult{false, false,
                                  pick("There is no cut-off update of every servo to continue.",
                                       "続行する中断された全サーボの更新はありません。"),
                                  false, {}, {}};
    WholeBusUpdateRun run(hub, std::move(*journal), folder, std::move(progress), std::move(advice));
    for (const BusUpdateJournal::Image &entry : std::as_const(run._journal.images)) {
        const QString path = QDir(folder).filePath(entry.file);
        try {
            FirmwareImage image = FirmwareImage::fromHexFile(path);
            // The file may have been replaced since the journal was written. Both product and
            // version must match, because verify() and the check after a cut compare servos with
            // the version the journal names.
            if (image.productCode() != entry.productCode || image.version() != entry.version)
                throw std::runtime_error("the image is not the one the journal names");
            run._images << image;
        } catch (const std::exception &e) {
            co_return BusUpdateResult{false, false,
                                      pick("The journal's firmware %1 cannot be used: %2", "ジャーナルのファームウェア %1 は使えません: %2")
                                          .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(e.what())),
                                      true, busUpdateJournalPath(folder), {}};
        }
    }
    logEvent(QStringLiteral("BUS UPDATE : continued from ") + busUpdateJournalPath(folder));
    co_return co_await run.run();
}

// Writes the whole journal each time. QSaveFile puts the new content in place only at commit, so a
// cut or a failed write leaves the previous journal intact. The caller decides what a failure
// means; why may be null.
bool WholeBusUpdateRun::record(QString *why)
{
    QSaveFile file(busUpdateJournalPath(_folder));
    const QByteArray bytes = _journal.toJson();
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (why)
        *why = say("Could not write the journal %1: %2", "ジャーナル %1 を書き込めませんでした: %2")
                   .arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
    return false;
}

// Called by runSteps once verify() has found nothing wrong, also after a cancel. The images go
// with the journal, as they serve only to continue it; the servos' settings files are not touched.
void WholeBusUpdateRun::removeJournal()
{
    for (const BusUpdateJournal::Image &image : std::as_const(_journal.images))
        QFile::remove(QDir(_folder).filePath(image.file));
    QFile::remove(busUpdateJournalPath(_folder));
    logEvent(QStringLiteral("BUS UPDATE : every servo verified, journal removed"));
}

void WholeBusUpdateRun::report(int index, int address, double servoFraction, const QString &message) const
{
    if (!_progress)
        return;
    const int count = int(_journal.servos.size());
    // Each servo counts the same: the third of four (index 2) at half its own progress gives 2.5 /
    // 4 = 0.625. The steps after the last servo pass index = count, which gives 1.0 or more and is
    // clamped to 1.0.
    const double overall = count > 0 ? std::clamp((index + std::clamp(servoFraction, 0.0, 1.0)) / count, 0.0, 1.0) : 1.0;
    _progress(BusUpdateProgress{index, count, address, servoFraction, overall, message});
}

// Only sets a flag, which runSteps looks at before each servo. A servo already being updated is
// finished first, and a servo moved aside is still moved back, so a cancelled run leaves nobody at
// a foreign address.
void WholeBusUpdateRun::cancel() { _cancelRequested = true; }

QString WholeBusUpdateRun::closeWarning(bool japanese) const
{
    QString text = QString::fromUtf8(japanese ? "全サーボのファームウェア更新中です。今ウィンドウを閉じると、次回起動時にジャーナルから"
                                                "続行できます。"
                                              : "The firmware update of every servo is running. If you close the window "
                                                "now, the next start offers to continue it from its journal.");
    // Set only while updateServo is at work; between servos and during the moves there is just the
    // general text.
    if (_servoRun) {
        const QString servo = _servoRun->closeWarning(japanese);
        if (!servo.isEmpty())
            text += u'\n' + servo;
    }
    return text;
}

// The file of the servo being updated at the moment; empty between servos, when there is no such
// run.
QString WholeBusUpdateRun::keptSettingsFile() const { return _servoRun ? _servoRun->keptSettingsFile() : QString(); }

// One line for each servo, taken from the journal in memory without asking the bus. It therefore
// tells what may be the case after a failure, for example that a servo answers at either of two
// addresses.
QString WholeBusUpdateRun::stateLines() const
{
    QStringList lines;
    for (const BusUpdateJournal::Servo &servo : _journal.servos) {
        const QString file = QDir::toNativeSeparators(servo.settingsFile);
        QString state;
        switch (servo.step) {
        // Checking is told like Pending, as that phase changes nothing on the servo.
        case BusUpdateJournal::Step::Pending:
        case BusUpdateJournal::Step::Checking:
            state = say("not updated, unchanged (firmware %1)", "未更新、変更なし (ファームウェア %1)").arg(hex4(servo.oldVersion));
            break;
        case BusUpdateJournal::Step::Transfer:
            state = say("being updated: it may wait in its boot loader; its settings are in %1",
                        "更新中: ブートローダーで待機している可能性があります。設定は %1 にあります")
                        .arg(file);
            break;
        case BusUpdateJournal::Step::WritingBack:
        case BusUpdateJournal::Step::MovingBack:
            state = say("has the new firmware and may answer at ID 1 / Sub ID 1; its settings are in %1",
                        "新しいファームウェアになり、ID 1 / Sub ID 1 で応答している可能性があります。設定は %1 にあります")
                        .arg(file);
            break;
        case BusUpdateJournal::Step::Done:
            state = say("updated to %1, settings back", "%1 に更新済み、設定は書き戻し済み").arg(hex4(servo.newVersion));
            break;
        }
        // Both values go in with one call: a "%1" inside a settings path would otherwise be taken
        // for a place to fill.
        lines << QStringLiteral("%1: %2").arg(busServoText(servo.address), state);
    }
    if (_journal.aside) {
        const auto &aside = *_journal.aside;
        // The two moving states count as away, because a cut or a failure during a move leaves it
        // open which address the servo answers at. Pending and Back need no line: the servo is at
        // ID 1 / Sub ID 1.
        const bool away = aside.state == BusUpdateJournal::AsideState::Aside
                          || aside.state == BusUpdateJournal::AsideState::MovingAside
                          || aside.state == BusUpdateJournal::AsideState::MovingBack;
        if (away)
            lines << say("ID 1 / Sub ID 1: moved to %1 for the update (it may answer at either address)",
                         "ID 1 / Sub ID 1: 更新のため %1 へ移動中 (どちらかのアドレスで応答します)")
                         .arg(busServoText(aside.to));
    }
    return lines.join(u'\n');
}

// The common end of every failure after the bus was taken: the reason, the state of each servo,
// how to continue and where the journal is. It only composes the result; the journal stays on disk
// because nobody calls removeJournal on this path.
BusUpdateResult WholeBusUpdateRun::failed(const QString &reason) const
{
    BusUpdateResult result;
    result.message = reason + u'\n'
                     + say("The update of every servo stopped. Where each servo stands:",
                           "全サーボの更新を中断しました。各サーボの状態:")
                     + u'\n' + stateLines() + u'\n'
                     + (_advice.again.isEmpty()
                            ? say("Continue it from the Servos window (Update every servo..., then Continue); the "
                                  "window also offers it when it starts.",
                                  "サーボ一覧ウィンドウ (全サーボを更新...、続行) から続行してください。次回起動時にも"
                                  "続行を確認します。")
                            : say("Continue it with:\n%1", "次のコマンドで続行してください:\n%1").arg(_advice.again))
                     + u'\n'
                     + say("Its journal is %1.", "ジャーナルは %1 です。").arg(QDir::toNativeSeparators(busUpdateJournalPath(_folder)));
    result.journalKept = true;
    result.journalPath = busUpdateJournalPath(_folder);
    result.notSupported = _notSupported;
    return result;
}

// Holds the bus from before the first step until after the last, and turns an exception into a
// failed result with the journal kept. The hub can go away during any wait, so it is watched
// through a QPointer and checked after each one.
QCoro::Task<BusUpdateResult> WholeBusUpdateRun::run()
{
    QPointer<HomePageState> hub = _hub;
    QList<int> targets;
    for (const BusUpdateJournal::Servo &servo : std::as_const(_journal.servos))
        targets << servo.address;
    QString refusal;
    auto hold = hub->takeBus(BusUse::WholeBusUpdate, targets, 0, &refusal);
    // Nothing has been sent yet, but the journal is already on disk, from start() or an earlier
    // run, so the result says it was kept and the user can continue later.
    if (!hold) {
        BusUpdateResult result;
        result.message = refusal;
        result.journalKept = true;
        result.journalPath = busUpdateJournalPath(_folder);
        co_return result;
    }
    // From here on the hub reaches cancel() and closeWarning() through this object.
    hub->setBusControl(hold->ticket(), this);
    // Read before the first servo, since the updates change the selection.
    const int selected = hub->selectedServoAddress();
    BusUpdateResult result;
    try {
        result = co_await runSteps(hold->ticket());
    } catch (const std::exception &e) {
        result = failed(say("Firmware update error: %1", "ファームウェア更新エラー: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    // Without a hub there is neither a selection to restore nor a bus to give back by hand.
    if (!hub)
        co_return result;
    // Each servo's update selects it at the end; the user's choice comes back.
    hub->_setSelectedServoAddress(selected, hold->ticket());
    // Only after the selection is restored, as that call passes the ticket of this hold.
    hold->release();
    co_return result;
}

// Goes through the servos in journal order, then brings the servo moved aside home, checks the
// whole bus and drops the journal. A failure returns at once and leaves the later steps to a
// continued run. A cancel only ends the loop, so the steps after it still take place.
QCoro::Task<BusUpdateResult> WholeBusUpdateRun::runSteps(BusTicket ticket)
{
    QPointer<HomePageState> hub = _hub;
    const int count = int(_journal.servos.size());
    bool cancelled = false;
    for (int i = 0; i < count; ++i) {
        // MovingAside is found here when an earlier run was cut off during the move; moveAside
        // then finds out whether it took effect. In the state Aside the servo is already out of
        // the way.
        if (_journal.aside && _journal.aside->beforeServo == i
            && (_journal.aside->state == BusUpdateJournal::AsideState::Pending
                || _journal.aside->state == BusUpdateJournal::AsideState::MovingAside)) {
            QString why;
            const bool moved = co_await moveAside(ticket, &why);
            if (!hub)
                co_return BusUpdateResult{};
            // Going on would let a restarted servo meet the one still at ID 1 / Sub ID 1, so the
            // run stops before the update.
            if (!moved)
                co_return failed(why);
        }
        // Finished in an earlier run of the same journal. Updating it again would only risk its
        // settings once more.
        if (_journal.servos[i].step == BusUpdateJournal::Step::Done)
            continue;
        // Looked at only when a servo is still to be updated. A cancel that comes during the last
        // one finds nothing to leave out, and the run ends as a success.
        if (_cancelRequested) {
            cancelled = true;
            break;
        }
        _current = i;
        const FirmwareUpdateResult servo = co_await updateServo(i, ticket);
        _current = -1;
        // The hub is checked before the result: when the window closes during an update, there is
        // nobody left to give a failure text to.
        if (!hub)
            co_return BusUpdateResult{};
        // Its reason; where the servo and its settings are, and how to go on, is for the whole bus.
        if (!servo.success)
            co_return failed(servo.message.section(u'\n', 0, 0));
    }
    // Still Pending after a cancel that came before the move, and Back when a continued run had
    // already returned it; in both cases there is nothing to do.
    if (_journal.aside
        && (_journal.aside->state == BusUpdateJournal::AsideState::Aside
            || _journal.aside->state == BusUpdateJournal::AsideState::MovingBack)) {
        QString why;
        const bool moved = co_await moveBack(ticket, &why);
        if (!hub)
            co_return BusUpdateResult{};
        if (!moved)
            co_return failed(why);
    }
    // Saying that an update went through is not enough: the bus is asked again before the journal,
    // the only means to continue, is given up.
    report(count, 0, 1.0, say("Checking every servo...", "全サーボを確認しています..."));
    const QString wrong = co_await verify(ticket);
    if (!hub)
        co_return BusUpdateResult{};
    if (!wrong.isEmpty())
        co_return failed(wrong);
    // Every servo is where it belongs: nothing is left to continue.
    removeJournal();
    BusUpdateResult result;
    result.notSupported = _notSupported;
    // Counts by the journal, so servos finished before a cut are included: two from the earlier
    // run and one from this one give 3.
    int updated = 0;
    for (const BusUpdateJournal::Servo &servo : std::as_const(_journal.servos))
        updated += servo.step == BusUpdateJournal::Step::Done ? 1 : 0;
    if (cancelled) {
        result.cancelled = true;
        result.message = say("Cancelled after %1 of %2 servos; every servo answers at its own address (the rest kept "
                             "their firmware).",
                             "%2 台中 %1 台で中止しました。全サーボが自分のアドレスで応答しています (残りはファームウェア"
                             "そのまま)。")
                             .arg(updated)
                             .arg(count);
    } else {
        result.success = true;
        result.message = say("Every servo was updated: %1 servos answer at their own addresses with their settings "
                             "and the new firmware.",
                             "全サーボを更新しました: %1 台が新しいファームウェアと自分の設定で、自分のアドレスで応答しています。")
                             .arg(updated);
    }
    if (!_notSupported.isEmpty())
        result.message += u'\n'
                          + say("Not supported by the new firmware, left at their defaults: %1.",
                                "新しいファームウェアが対応していないため初期値のままです: %1。")
                                .arg(_notSupported.join(QStringLiteral("; ")));
    co_return result;
}

// Writes the intention to the journal, moves the servo and then writes the outcome. A cut at any
// point thus leaves either MovingAside, which makes the next run look first, or Aside. A false
// result without a text means the hub is gone, which runSteps checks first.
QCoro::Task<bool> WholeBusUpdateRun::moveAside(BusTicket ticket, QString *why)
{
    QPointer<HomePageState> hub = _hub;
    auto &aside = *_journal.aside;
    // Has to be read before the state is set below, which would make every move look like a
    // continued one.
    const bool resuming = aside.state == BusUpdateJournal::AsideState::MovingAside;
    report(aside.beforeServo, kFactoryAddress, 0.0,
           say("Moving the servo at ID 1 / Sub ID 1 to %1 for the update...",
               "ID 1 / Sub ID 1 のサーボを更新のため %1 へ移動しています...")
               .arg(busServoText(aside.to)));
    aside.state = BusUpdateJournal::AsideState::MovingAside;
    // Must succeed before the move: a servo sent away without a record could not be found again
    // after a cut.
    if (!record(why))
        co_return false;
    if (resuming) {
        // The move may have gone out before the cut.
        const auto there = co_await probe(hub, aside.to, ticket);
        if (!hub)
            co_return false;
        // The product has to match as well, so that a different servo at that address is not taken
        // for the moved one. If it matches, the move is done and only the record is made up for;
        // otherwise the servo is moved now.
        if (there && there->productCode == aside.productCode) {
            aside.state = BusUpdateJournal::AsideState::Aside;
            co_return record(why);
        }
    }
    const bool moved = co_await hub->moveServo(kFactoryAddress, aside.to, ticket);
    if (!hub)
        co_return false;
    if (!moved) {
        *why = say("The servo at ID 1 / Sub ID 1 did not answer at %1 after it was moved there to make room.",
                   "ID 1 / Sub ID 1 のサーボは、場所を空けるため %1 へ移動した後に応答しませんでした。")
                   .arg(busServoText(aside.to));
        co_return false;
    }
    logEvent(QStringLiteral("BUS UPDATE : ID 1 / Sub ID 1 moved aside to ") + busServoText(aside.to));
    aside.state = BusUpdateJournal::AsideState::Aside;
    // If this write fails the servo has moved, yet the file still says MovingAside; the run stops,
    // and the next one finds the servo at its new address through the probe.
    co_return record(why);
}

// The same order as in moveAside, the other way round: record, move, record. It runs after the
// loop, when no updated servo is left at ID 1 / Sub ID 1, since a servo whose update failed ends
// the run before this point.
QCoro::Task<bool> WholeBusUpdateRun::moveBack(BusTicket ticket, QString *why)
{
    QPointer<HomePageState> hub = _hub;
    auto &aside = *_journal.aside;
    // As in moveAside, taken before the state changes.
    const bool resuming = aside.state == BusUpdateJournal::AsideState::MovingBack;
    report(int(_journal.servos.size()), aside.to, 0.0,
           say("Moving the servo at %1 back to ID 1 / Sub ID 1...", "%1 のサーボを ID 1 / Sub ID 1 へ戻しています...")
               .arg(busServoText(aside.to)));
    aside.state = BusUpdateJournal::AsideState::MovingBack;
    if (!record(why))
        co_return false;
    if (resuming) {
        const auto home = co_await probe(hub, kFactoryAddress, ticket);
        if (!hub)
            co_return false;
        // The servo is home already: the cut came after the move and before it was recorded.
        // Sending the move again would address a place where it no longer answers.
        if (home && home->productCode == aside.productCode) {
            aside.state = BusUpdateJournal::AsideState::Back;
            co_return record(why);
        }
    }
    const bool moved = co_await hub->moveServo(aside.to, kFactoryAddress, ticket);
    if (!hub)
        co_return false;
    if (!moved) {
        *why = say("The servo moved aside to %1 did not answer at ID 1 / Sub ID 1 after it was moved back.",
                   "%1 へ移動したサーボは、ID 1 / Sub ID 1 へ戻した後に応答しませんでした。")
                   .arg(busServoText(aside.to));
        co_return false;
    }
    logEvent(QStringLiteral("BUS UPDATE : moved back to ID 1 / Sub ID 1 from ") + busServoText(aside.to));
    aside.state = BusUpdateJournal::AsideState::Back;
    co_return record(why);
}

// Updates one servo through a KeepSettingsRun and carries its phases into the journal. After a cut
// it first finds out whether the servo already took the new firmware; if so, only the settings and
// the address are still to be written, otherwise the update runs from the start.
QCoro::Task<FirmwareUpdateResult> WholeBusUpdateRun::updateServo(int index, BusTicket ticket)
{
    QPointer<HomePageState> hub = _hub;
    BusUpdateJournal::Servo &servo = _journal.servos[index];
    const auto image = std::find_if(_images.begin(), _images.end(),
                                    [&servo](const FirmwareImage &i) { return i.productCode() == servo.productCode; });
    if (image == _images.end())
        co_return FirmwareUpdateResult{false, say("No firmware for %1.", "%1 のファームウェアがありません。").arg(busServoText(servo.address))};
    const int address = servo.address;
    const KeepSettingsRun::Progress onProgress = [this, index, address](const FirmwareUpdateProgress &p) {
        // The fraction covers one servo only; report() turns it into the share of the whole bus.
        report(index, address, p.fraction, QStringLiteral("%1: %2").arg(busServoText(address), p.message));
    };
    KeepSettingsRun run(hub, *image, onProgress, HomePageState::keptSettingsFolder(), address, _advice, ticket);
    // Each phase is in the journal before the run enters it; a journal that cannot be written stops
    // the servo's update before its transfer.
    run.setPhaseObserver([this, index, &run](KeepSettingsRun::Phase phase, const QString &file) {
        // Looked up by index at each call, and changed in memory before it is written, so a failed
        // write is made up for by the next record() that succeeds.
        BusUpdateJournal::Servo &entry = _journal.servos[index];
        // A second attempt saved the settings again (the servo still had them): the first file goes.
        if (!file.isEmpty() && !entry.settingsFile.isEmpty() && file != entry.settingsFile
            && phase == KeepSettingsRun::Phase::Transfer)
            QFile::remove(entry.settingsFile);
        // An empty name keeps the earlier one: while no new file exists, the journal must go on
        // pointing to the settings saved before the cut.
        if (!file.isEmpty())
            entry.settingsFile = file;
        entry.step = stepOf(phase);
        // Only the transfer can still be stopped without harm. In the later phases the servo
        // already has the new firmware, and its settings are written back to the end even if the
        // journal cannot be updated.
        if (!record() && phase == KeepSettingsRun::Phase::Transfer)
            run.cancel();
    });
    _servoRun = &run;
    // Declared after the run, so it acts first when the coroutine ends: the pointer is cleared
    // before the object it names is destroyed.
    const auto cleared = qScopeGuard([this] { _servoRun = nullptr; });

    // Where a cut left it: a servo that went through its transfer may already run the new firmware,
    // at ID 1 / Sub ID 1 or at its own address, and gets the settings of its file back from there.
    std::optional<int> afterCommitAt;
    // Pending and Checking are left out, because the servo was not yet changed then and an
    // ordinary run is right.
    const bool transferred = servo.step == BusUpdateJournal::Step::Transfer
                             || servo.step == BusUpdateJournal::Step::WritingBack
                             || servo.step == BusUpdateJournal::Step::MovingBack;
    // Without the file there is nothing to write back, so the servo goes through a full run, which
    // reads its settings itself.
    if (transferred && !servo.settingsFile.isEmpty() && QFile::exists(servo.settingsFile)) {
        const auto here = co_await probe(hub, address, ticket);
        if (!hub)
            co_return FirmwareUpdateResult{};
        // New firmware at its own address: the cut came after the ID change, or the servo lives at
        // ID 1 / Sub ID 1. If it still reports the old version, the new firmware was not taken and
        // the update starts over.
        if (here && here->productCode == servo.productCode && here->version == servo.newVersion)
            afterCommitAt = address;
        else if (!here && address != kFactoryAddress) {
            // Silence at its own address, say 5, can mean that it restarted at 1 and was cut off
            // before it moved back. A servo whose own address is 1 was already asked there.
            const auto factory = co_await probe(hub, kFactoryAddress, ticket);
            if (!hub)
                co_return FirmwareUpdateResult{};
            // With a match, resumeAfterCommit writes the settings to it there and then sets its
            // old address. If nobody answers at either place, the full run is started.
            if (factory && factory->productCode == servo.productCode)
                afterCommitAt = kFactoryAddress;
        }
    }
    report(index, address, 0.0, QStringLiteral("%1: %2").arg(busServoText(address), say("Starting...", "開始しています...")));
    FirmwareUpdateResult result;
    if (afterCommitAt) {
        logEvent(QStringLiteral("BUS UPDATE : %1 continues after its transfer").arg(busServoText(address)));
        // The servo must not be read afresh here: at ID 1 / Sub ID 1 it may hold factory settings,
        // and the file is the only copy of its old ones.
        result = co_await run.resumeAfterCommit(servo.settingsFile, *afterCommitAt);
    } else {
        result = co_await run.run();
    }
    if (!hub)
        co_return result;
    BusUpdateJournal::Servo &entry = _journal.servos[index];
    if (result.success) {
        entry.step = BusUpdateJournal::Step::Done;
        // The address goes in front, since the final message lists the names of several servos
        // together.
        for (const QString &name : std::as_const(result.notSupported))
            _notSupported << QStringLiteral("%1: %2").arg(busServoText(address), name);
        QString why;
        // The servo itself is done, but the file would still show an earlier step, so the run
        // stops instead of starting the next servo with a journal that is behind.
        if (!record(&why))
            co_return FirmwareUpdateResult{false, why};
    }
    co_return result;
}

// Asks every servo of the journal and gathers all that is wrong, not just the first. An empty text
// means all is well, but it is also returned when the hub is gone, so the caller checks the hub
// before it trusts the result.
QCoro::Task<QString> WholeBusUpdateRun::verify(BusTicket ticket)
{
    QPointer<HomePageState> hub = _hub;
    QStringList wrong;
    for (const BusUpdateJournal::Servo &servo : std::as_const(_journal.servos)) {
        const auto found = co_await probe(hub, servo.address, ticket);
        if (!hub)
            co_return QString();
        // After a cancel the servos that were left out must still report their old version; after
        // a full run each one is Done and must report the new one.
        const int expected = servo.step == BusUpdateJournal::Step::Done ? servo.newVersion : servo.oldVersion;
        if (!found || found->productCode != servo.productCode || found->version != expected)
            wrong << say("%1 does not answer as it should (product %2, firmware %3).",
                         "%1 が想定どおりに応答しません (製品 %2、ファームウェア %3)。")
                         .arg(busServoText(servo.address), productText(servo.productCode), hex4(expected));
    }
    // Only the product is compared, as the journal keeps no version for the servo moved aside. If
    // it was updated as well, it is also among the servos checked above, with its version.
    if (_journal.aside) {
        const auto home = co_await probe(hub, kFactoryAddress, ticket);
        if (!hub)
            co_return QString();
        if (!home || home->productCode != _journal.aside->productCode)
            wrong << say("The servo moved aside does not answer at ID 1 / Sub ID 1 again.",
                         "移動したサーボが ID 1 / Sub ID 1 で再び応答しません。");
    }
    // Joined with spaces into one line, because it is put in front of the servo list as the
    // reason.
    co_return wrong.join(u' ');
}

} // namespace zelk
