/*
 * Moves servo settings between a JSON file, a ServoProfile in memory and a live servo reached
 * through HomePageState. Values are reduced to a wire integer on the way in, and comparisons use
 * that integer rather than the text. File functions throw ProfileError at the first fault, while
 * the bus coroutines put failures into the result they return. Reading and restoring both go
 * through readServoParameter, and after a co_await they check that the hub still exists before
 * using it again. A restore checks the product, then writes and reads back the values, and only
 * then asks the servo to save them.
 */
#include "profile/servo_profile.h"

#include "catalog/servo_product_catalog.h"
#include "hub/home_page_state.h"
#include "protocol/address.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMap>
#include <QPointer>
#include <QSaveFile>
#include <QSet>

#include <cmath>
#include <exception>

namespace zelk {

namespace {

// A reply lost on the line should not fail a whole backup or restore: every request is asked twice
// before it counts as unanswered. Reads and writes of one value are idempotent.
constexpr int kAttempts = 2;

QString connectionClosed() { return QStringLiteral("The connection to the bus was closed."); }

QString portFailed(const std::exception &error)
{
    return QStringLiteral("The port failed: %1").arg(QString::fromLocal8Bit(error.what()));
}

[[noreturn]] void refuse(const QString &message) { throw ProfileError(message.toStdString()); }

// Pads to at least three digits and never cuts: 42 becomes 0x02A, while a four-digit code stays
// whole. The prefix is added after toUpper(), so its x stays small.
QString hexCode(int code) { return QStringLiteral("0x") + QString::number(code, 16).toUpper().rightJustified(3, u'0'); }

// The text is made anew from the wire number, so an entry from a file and one read from a servo
// spell the same value the same way.
ProfileEntry entryOf(const ParameterInfo &info, int wire)
{
    return ProfileEntry{info.order, info.name, formatParameterValue(info, readTextOfWireValue(info, wire)), wire};
}

// The order alone decides which parameter is meant. A name in the file is not looked at; the
// returned entry takes its name from the catalogue.
ProfileEntry parseEntry(const QJsonValue &item, int index)
{
    if (!item.isObject())
        refuse(QStringLiteral("Parameter %1 of the profile is not a JSON object.").arg(index + 1));
    const QJsonObject o = item.toObject();
    const auto order = jsonInteger(o.value(QStringLiteral("order")), 0, 255);
    if (!order)
        refuse(QStringLiteral("Parameter %1 of the profile has no valid order.").arg(index + 1));
    const ParameterInfo *info = findParameter(*order);
    if (!info)
        refuse(QStringLiteral("Unknown order %1 in the profile.").arg(*order));
    if (info->readOnly)
        refuse(QStringLiteral("%1 (order %2) cannot be set.").arg(info->name).arg(*order));

    const QJsonValue valueJson = o.value(QStringLiteral("value"));
    QString text;
    // An unquoted number is turned into text so that it passes the same parser as a string.
    // Seventeen significant digits are enough to keep a double exact, and 1500 still becomes
    // "1500".
    if (valueJson.isString())
        text = valueJson.toString();
    else if (valueJson.isDouble())
        text = QString::number(valueJson.toDouble(), 'g', 17);
    else
        refuse(QStringLiteral("%1 has no value in the profile.").arg(info->name));
    const ParsedValue parsed = parseParameterValue(*info, text);
    // The three texts go into one arg() call, which fills all places at once; a "%3" inside the
    // file's own value is therefore not taken for a placeholder.
    if (!parsed.ok())
        refuse(QStringLiteral("%1: the value \"%2\" is refused. %3").arg(info->name, text, parsed.error));

    // The wire value is written for reference; one that disagrees means the file was damaged or
    // half edited, and which of the two was meant cannot be told.
    const QJsonValue wireJson = o.value(QStringLiteral("wire"));
    // A missing or null wire value is accepted, so an entry written by hand needs only its order
    // and value.
    if (!wireJson.isUndefined() && !wireJson.isNull()) {
        // The range admits both signed and unsigned 16-bit numbers, but the comparison is exact:
        // 65535 does not pass for -1.
        const auto wire = jsonInteger(wireJson, -32768, 65535);
        if (!wire || *wire != parsed.wire)
            refuse(QStringLiteral("%1: the value \"%2\" does not match its wire value %3.")
                       .arg(info->name, text, wireJson.isDouble() ? QString::number(wireJson.toDouble()) : QStringLiteral("(not a number)")));
    }
    return entryOf(*info, parsed.wire);
}

} // namespace

// ---------------------------------------------------------------- the file

const ProfileEntry *ServoProfile::entry(int order) const
{
    // The pointer leads into parameters and holds only until that list changes. Null means that
    // the profile has no such entry, which diffProfiles treats as a difference if the other side
    // has one.
    for (const ProfileEntry &e : parameters) {
        if (e.order == order)
            return &e;
    }
    return nullptr;
}

QByteArray ServoProfile::toJson() const { return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Indented); }

// Kept apart from toJson because a bus file nests this object inside each of its servos;
// fromJsonObject is the matching way back.
QJsonObject ServoProfile::toJsonObject() const
{
    QJsonArray params;
    for (const ProfileEntry &e : parameters) {
        params.append(QJsonObject{{QStringLiteral("order"), e.order},
                                  {QStringLiteral("name"), e.name},
                                  {QStringLiteral("value"), e.value},
                                  {QStringLiteral("wire"), e.wire}});
    }
    const QJsonObject root{
        {QStringLiteral("format"), format()},
        {QStringLiteral("formatVersion"), kFormatVersion},
        {QStringLiteral("productCode"), productCode},
        {QStringLiteral("model"), model},
        {QStringLiteral("version"), version},
        {QStringLiteral("address"), address},
        {QStringLiteral("savedAt"), savedAt.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("parameters"), params},
    };
    return root;
}

ServoProfile ServoProfile::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        refuse(QStringLiteral("The profile is not JSON: %1 at offset %2.").arg(error.errorString()).arg(error.offset));
    if (!doc.isObject())
        refuse(QStringLiteral("The profile is not a JSON object."));
    return fromJsonObject(doc.object());
}

ServoProfile ServoProfile::fromJsonObject(const QJsonObject &root)
{
    if (root.value(QStringLiteral("format")).toString() != format())
        refuse(QStringLiteral("The file is not a ZELK servo profile (format \"%1\" expected).").arg(format()));
    const QJsonValue versionJson = root.value(QStringLiteral("formatVersion"));
    // The upper bound keeps the number within int, so a huge version is refused as unsupported
    // before it could reach the cast in jsonInteger.
    if (jsonInteger(versionJson, 0, 1 << 30) != kFormatVersion)
        refuse(QStringLiteral("Profile format version %1 is not supported (%2 expected).")
                   .arg(versionJson.isDouble() ? QString::number(versionJson.toDouble()) : QStringLiteral("(none)"))
                   .arg(kFormatVersion));

    ServoProfile p;
    const auto product = jsonInteger(root.value(QStringLiteral("productCode")), 0, 0xFFFF);
    if (!product)
        refuse(QStringLiteral("The profile has no valid productCode."));
    p.productCode = *product;
    p.model = root.value(QStringLiteral("model")).toString();
    // Of the descriptive fields only productCode is required. Version and address fall back to 0
    // and 1, and savedAt may come out invalid; a restore uses none of the three, as its target
    // address is passed separately.
    p.version = jsonInteger(root.value(QStringLiteral("version")), 0, 0xFFFF).value_or(0);
    p.address = jsonInteger(root.value(QStringLiteral("address")), 0, 255).value_or(1);
    p.savedAt = QDateTime::fromString(root.value(QStringLiteral("savedAt")).toString(), Qt::ISODate);

    const QJsonValue params = root.value(QStringLiteral("parameters"));
    if (!params.isArray())
        refuse(QStringLiteral("The profile has no parameters list."));
    QSet<int> seen;
    const QJsonArray list = params.toArray();
    // One bad entry refuses the whole profile, so a restore never starts from part of a file. An
    // empty list is valid, and restoring it does no more than check the product.
    for (qsizetype i = 0; i < list.size(); ++i) {
        ProfileEntry e = parseEntry(list.at(i), int(i));
        if (seen.contains(e.order))
            refuse(QStringLiteral("%1 appears twice in the profile.").arg(e.name));
        seen.insert(e.order);
        p.parameters.append(std::move(e));
    }
    return p;
}

QByteArray readSettingsFile(const QString &path, qint64 maxBytes, const QString &kind)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    // Anything far larger than the file can be is not one, and is not read whole.
    if (file.size() > maxBytes)
        refuse(QStringLiteral("%1 is %2 bytes, more than a %3 can be (%4 bytes at most).")
                   .arg(path)
                   .arg(file.size())
                   .arg(kind)
                   .arg(maxBytes));
    // The read has its own limit as well: a file that grows after the size check still brings in
    // at most maxBytes + 1 bytes.
    return file.read(maxBytes + 1);
}

void writeSettingsFile(const QByteArray &bytes, const QString &path)
{
    // Written beside the target and renamed over it: an old file stays whole if anything fails.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        refuse(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    // A short write and a failed commit end the same way. If refuse() throws before commit(), the
    // QSaveFile is destroyed uncommitted, which discards the temporary file and leaves the target
    // as it was.
    if (file.write(bytes) != bytes.size() || !file.commit())
        refuse(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

ServoProfile loadProfileFile(const QString &path)
{
    return ServoProfile::fromJson(readSettingsFile(path, kMaxProfileFileBytes, QStringLiteral("settings profile")));
}

void saveProfileFile(const ServoProfile &profile, const QString &path)
{
    writeSettingsFile(profile.toJson(), path);
}

// ---------------------------------------------------------------- on the bus

QString servoAddressText(int address)
{
    const int a = address & 0xFF;
    return QStringLiteral("address %1 (ID %2, Sub ID %3)").arg(a).arg(servoIdOf(a)).arg(subIdOf(a));
}

// An integer JSON value within the bounds, or none.
std::optional<int> jsonInteger(const QJsonValue &value, qint64 min, qint64 max)
{
    // A quoted number such as "5" is a JSON string and is refused here, not converted.
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // The bounds are tested on the double because casting one that does not fit into int is
    // undefined. 1500.0 passes and 1500.5 does not. Callers must choose min and max within int.
    if (d != std::floor(d) || d < double(min) || d > double(max))
        return std::nullopt;
    return static_cast<int>(d);
}

// Unlike servoAddressText this does not mask its argument, so it has to be given a plain address
// byte.
QString busServoText(int address)
{
    return QStringLiteral("ID %1 / Sub ID %2").arg(servoIdOf(address)).arg(subIdOf(address));
}

QString noReplyMessage(int address) { return QStringLiteral("No reply from the servo at %1.").arg(servoAddressText(address)); }

QString productText(int productCode)
{
    const auto model = servoModelName(productCode);
    return model ? QStringLiteral("%1 (%2)").arg(hexCode(productCode), *model) : hexCode(productCode);
}

// Asks for the decoded text first and, for forms where that text is not enough, reads the raw
// number as well. Silence and a destroyed hub give the same empty result, so callers must test
// their own QPointer before they judge the status.
QCoro::Task<ParameterRead> readServoParameter(HomePageState *hub, int address, const ParameterInfo &info, BusTicket by)
{
    // The hub may be destroyed while this coroutine is suspended. The QPointer then turns null,
    // and it is tested after each wait, before the loop could call the hub again.
    QPointer<HomePageState> self(hub);
    std::optional<QString> text;
    for (int attempt = 0; attempt < kAttempts && !text; ++attempt) {
        text = co_await hub->readParameterAtAddress(address, info.order, by);
        if (!self)
            co_return ParameterRead{};
    }
    if (!text)
        co_return ParameterRead{};
    // This is an answer, not silence, so it is not asked for again. It has its own status because
    // readServoProfile skips such a parameter, while silence ends the whole read.
    if (*text == QStringLiteral("Unsupported"))
        co_return ParameterRead{ParameterRead::Status::Unsupported, *text};
    if (info.readForm == ReadForm::Decoded)
        co_return ParameterRead{ParameterRead::Status::Value, *text};

    // The catalogue's decoding drops a byte of these; the scan read gives both.
    std::optional<int> wide;
    for (int attempt = 0; attempt < kAttempts && !wide; ++attempt) {
        wide = co_await hub->readScanOrder(address, info.order, by);
        if (!self)
            co_return ParameterRead{};
    }
    // The decoded text did arrive, but for these forms it lacks a byte, so it is not offered as a
    // substitute.
    if (!wide)
        co_return ParameterRead{};
    // For a raw 0x1234, LowByte keeps 0x34 and returns "52", Flag returns "1", and a form named in
    // neither branch keeps the full number, "4660".
    int value = *wide;
    if (info.readForm == ReadForm::LowByte)
        value &= 0xFF;
    else if (info.readForm == ReadForm::Flag)
        value = value != 0 ? 1 : 0;
    co_return ParameterRead{ParameterRead::Status::Value, QString::number(value)};
}

// Gives a complete profile or an error, never a partial profile: one silent or unreadable
// parameter ends the read. Only parameters the servo calls Unsupported are left out.
QCoro::Task<ProfileReadResult> readServoProfile(HomePageState *hub, int address, ProfileProgress progress, BusTicket by)
{
    QPointer<HomePageState> self(hub);
    ProfileReadResult result;
    const QList<ParameterInfo> settable = settableParameters();
    // The 2 stands for the product and version reads. With 30 settable parameters there are 32
    // steps, and the callback counts from 1 to 32.
    const int steps = 2 + int(settable.size());
    int done = 0;
    const auto step = [&] {
        if (progress)
            progress(++done, steps);
    };
    try {
        ServoProfile p;
        p.address = address & 0xFF;
        // These come first so that an absent servo is noticed before the long list is started; the
        // product code is also needed to look up the model.
        for (int o : {order::Product, order::Version}) {
            const ParameterRead read = co_await readServoParameter(hub, address, *findParameter(o), by);
            if (!self)
                co_return ProfileReadResult{std::nullopt, connectionClosed()};
            const auto number = read.hasValue() ? wireValueOfReadText(*findParameter(o), read.text) : std::nullopt;
            if (!number) {
                result.error = read.status == ParameterRead::Status::NoReply
                                   ? noReplyMessage(address)
                                   : QStringLiteral("The servo at address %1 did not report its %2.")
                                         .arg(address & 0xFF)
                                         .arg(o == order::Product ? QStringLiteral("product code") : QStringLiteral("version"));
                co_return result;
            }
            (o == order::Product ? p.productCode : p.version) = *number & 0xFFFF;
            step();
        }
        p.model = servoModelName(p.productCode).value_or(QString());

        for (const ParameterInfo &info : settable) {
            const ParameterRead read = co_await readServoParameter(hub, address, info, by);
            if (!self)
                co_return ProfileReadResult{std::nullopt, connectionClosed()};
            // Counted before the status is examined, so that a skipped parameter still moves the
            // progress on and the count can reach steps.
            step();
            if (read.status == ParameterRead::Status::Unsupported)
                continue;
            if (read.status == ParameterRead::Status::NoReply) {
                QString message = noReplyMessage(address);
                // Removes the full stop at the end of noReplyMessage so that the sentence can go
                // on; this relies on the message ending in exactly one such character.
                message.chop(1);
                result.error = message + QStringLiteral(" while reading %1.").arg(info.name);
                co_return result;
            }
            const auto wire = wireValueOfReadText(info, read.text);
            if (!wire) {
                result.error = QStringLiteral("The servo answered \"%1\" for %2.").arg(read.text, info.name);
                co_return result;
            }
            p.parameters.append(entryOf(info, *wire));
        }
        p.savedAt = QDateTime::currentDateTimeUtc();
        // The profile is handed over only here, after the last read. An exception on the way
        // leaves result.profile empty and sets only the error.
        result.profile = std::move(p);
    } catch (const std::exception &error) {
        result.error = portFailed(error);
    }
    co_return result;
}

// Runs in three stages: check the product, set and read back each value, then save by group. A
// report with refused set means that no value was sent; once sending has begun, problems go to
// failures, and stopped marks an early end. The profile is taken by value, so the coroutine owns
// it while it is suspended.
QCoro::Task<RestoreReport> restoreServoProfile(HomePageState *hub, int address, ServoProfile profile, bool force,
                                               ProfileProgress progress, BusTicket by)
{
    QPointer<HomePageState> self(hub);
    RestoreReport report;
    bool sent = false;
    // Once the connection is gone every further request would be refused at once: stop there and
    // say so rather than list each remaining value as unconfirmed.
    const auto lost = [&] {
        // self is tested first because a destroyed hub may not be asked whether it is connected. A
        // true result has already been recorded in the report, so the caller only has to return.
        if (self && hub->isConnected())
            return false;
        report.failures << connectionClosed();
        report.stopped = true;
        return true;
    };
    const int steps = int(profile.parameters.size());
    int done = 0;
    try {
        const ParameterRead product = co_await readServoParameter(hub, address, *findParameter(order::Product), by);
        if (!self) {
            report.refused = connectionClosed();
            co_return report;
        }
        // Silence refuses the restore even with force.
        if (product.status == ParameterRead::Status::NoReply) {
            report.refused = noReplyMessage(address);
            co_return report;
        }
        const auto code = product.hasValue() ? wireValueOfReadText(*findParameter(order::Product), product.text) : std::nullopt;
        // force overrides a product that differs or could not be determined. Without it, an
        // unreadable product code counts as a mismatch.
        if ((!code || *code != profile.productCode) && !force) {
            report.productMismatch = true;
            report.refused = QStringLiteral("The profile is for product %1, the servo at address %2 is %3.")
                                 .arg(productText(profile.productCode))
                                 .arg(address & 0xFF)
                                 .arg(code ? productText(*code) : QStringLiteral("of an unknown product"));
            co_return report;
        }

        // Names the values the servo may not hold as asked; the saving stage looks here before it
        // makes a group permanent.
        QSet<QString> failedNames;
        for (const ProfileEntry &e : profile.parameters) {
            // Reports the entries finished so far, before this one is started: with three entries
            // the callback gets 0, 1 and 2, and the call after the loop gives 3 of 3.
            if (progress)
                progress(done++, steps);
            const ParameterInfo *info = findParameter(e.order);
            // fromJson already refuses such entries, so this concerns a profile that was put
            // together in memory.
            if (!info || info->readOnly) {
                report.failures << QStringLiteral("Order %1 cannot be set.").arg(e.order);
                continue;
            }
            bool confirmed = false;
            for (int attempt = 0; attempt < kAttempts && !confirmed; ++attempt) {
                // Set before the wait, because an exception may come after the request has left.
                // From here on the servo may have changed, and the report can no longer claim that
                // nothing was sent.
                sent = true;
                confirmed = co_await hub->sendSetCommandAndWaitAtAddress(address, e.order, e.wire, by);
                if (lost())
                    co_return report;
            }
            if (!confirmed) {
                // A servo without the parameter answers the SET with "Unsupported"; say so.
                const ParameterRead why = co_await readServoParameter(hub, address, *info, by);
                if (lost())
                    co_return report;
                report.failures << (why.status == ParameterRead::Status::Unsupported
                                        ? QStringLiteral("%1 is Unsupported by this servo.").arg(info->name)
                                        : QStringLiteral("%1: the servo did not confirm the value.").arg(info->name));
                failedNames.insert(info->name);
                continue;
            }
            // A confirmed SET is not taken as proof: the value counts as restored only when the
            // servo also reports it.
            const ParameterRead back = co_await readServoParameter(hub, address, *info, by);
            if (lost())
                co_return report;
            const auto wire = back.hasValue() ? wireValueOfReadText(*info, back.text) : std::nullopt;
            if (!wire) {
                report.failures << (back.status == ParameterRead::Status::NoReply
                                        ? QStringLiteral("%1: no reply when reading the value back.").arg(info->name)
                                        : QStringLiteral("%1: the servo answered \"%2\" when reading the value back.")
                                              .arg(info->name, back.text));
                failedNames.insert(info->name);
                continue;
            }
            // One-byte orders come back as the byte: compare within the width that was sent.
            const int mask = info->width == 1 ? 0xFF : 0xFFFF;
            // With width 1, a sent -1 and a read-back 255 both become 0xFF and match. At other
            // widths -1 and 65535 match in the same way, as 0xFFFF.
            if ((*wire & mask) != (e.wire & mask)) {
                report.failures << QStringLiteral("%1: wrote %2, the servo holds %3.")
                                       .arg(info->name, e.value, formatParameterValue(*info, back.text));
                failedNames.insert(info->name);
                continue;
            }
            // restored means that the servo holds the value now, not that it is saved. Names
            // without a save label also go to unsaved, because the stage below has no request to
            // send for them.
            report.restored << info->name;
            if (!info->saveLabel)
                report.unsaved << info->name;
        }

        if (progress)
            progress(steps, steps);

        // Each group once, after all its values; a group with a value that did not arrive is not
        // made permanent, so the servo keeps what it had saved.
        QList<int> labels;
        // labels keeps the groups in the order in which the profile first mentions them; walking
        // the map itself would go by label number.
        QMap<int, QStringList> members;
        // Goes through the whole profile again, not just the restored values, so that a failed
        // value is listed in its group and can hold back the save.
        for (const ProfileEntry &e : profile.parameters) {
            const ParameterInfo *info = findParameter(e.order);
            if (!info || !info->saveLabel)
                continue;
            if (!labels.contains(*info->saveLabel))
                labels << *info->saveLabel;
            members[*info->saveLabel] << info->name;
        }
        for (int label : labels) {
            const QStringList names = members.value(label);
            bool groupFailed = false;
            for (const QString &n : names)
                groupFailed = groupFailed || failedNames.contains(n);
            if (groupFailed)
                continue; // its failure is reported above
            bool confirmed = false;
            for (int attempt = 0; attempt < kAttempts && !confirmed; ++attempt) {
                confirmed = co_await hub->sendParamWriteLabelAndWaitAtAddress(address, label, by);
                if (lost())
                    co_return report;
            }
            // A save that is not confirmed is noted and the remaining groups are still tried; only
            // a lost connection or an exception ends the loop early.
            if (confirmed)
                report.savedLabels << label;
            else
                report.failures << QStringLiteral("%1: the servo did not confirm saving (label %2).")
                                       .arg(names.join(QStringLiteral(", ")))
                                       .arg(label);
        }
    } catch (const std::exception &error) {
        // The same exception is reported in two ways: before the first SET as a refusal, and
        // afterwards as a failure that stopped a restore already under way.
        if (sent) {
            report.failures << portFailed(error);
            report.stopped = true;
        } else {
            report.refused = portFailed(error);
        }
    }
    co_return report;
}

// Walks the catalogue's settable parameters rather than either profile, so the rows come in
// catalogue order whatever the order of the entries. A differing product adds a row in front but
// does not stop the comparison of values.
QList<ProfileDifference> diffProfiles(const ServoProfile &profile, const ServoProfile &servo)
{
    const QString none = QStringLiteral("---");
    QList<ProfileDifference> out;
    if (profile.productCode != servo.productCode)
        out << ProfileDifference{order::Product, QStringLiteral("Product"), productText(profile.productCode),
                                 productText(servo.productCode)};
    for (const ParameterInfo &info : settableParameters()) {
        const ProfileEntry *p = profile.entry(info.order);
        const ProfileEntry *s = servo.entry(info.order);
        // A parameter missing on both sides is no difference; one missing on a single side is, and
        // is shown as "---" there.
        if (!p && !s)
            continue;
        if (p && s && p->wire == s->wire)
            continue;
        out << ProfileDifference{info.order, info.name, p ? p->value : none, s ? s->value : none};
    }
    return out;
}

} // namespace zelk
