// `zelk-cli backup`, `diff` and `restore` in-process on the default virtual servos, with real files.
#include "cli_test_support.h"

#include "async/clock.h"

#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <string_view>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;

namespace {

QString q(const char *s) { return QString::fromUtf8(s); }

// A file that cannot be opened gives the same empty result as an empty one, so a test that cares
// about the difference must check for existence itself.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not the
// calling test. Earlier content is truncated, and the file is closed on return, so a command run
// next reads all the bytes.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The commands work on real files in a temporary folder that is removed with the fixture, and on a
// fresh bus per test. What a command did is therefore checked on three sides: its output, the
// file, and the servo's live and saved values.
class ProfileCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here keeps the test body from running, so no test goes on without a
        // usable folder.
        ASSERT_TRUE(dir.isValid());
        bus.setZeroLatency(true);
        populateDefaultServos(bus);
    }

    CliRun cmd(const char *command, QStringList args)
    {
        args << q("--port") << q("VIRTUAL");
        return run(q(command), args, &ports);
    }
    // Builds a name inside the temporary folder without creating the file, which lets a test pass
    // a file that does not exist.
    QString path(const char *name) const { return dir.filePath(q(name)); }

    QuietLog quiet;
    QTemporaryDir dir;
    VirtualServoBus bus;
    // Keeps a pointer to the bus and so must stay declared after it.
    VirtualBusPortProvider ports{&bus};
};

} // namespace

TEST_F(ProfileCommands, BackupChangeDiffRestore)
{
    const QString file = path("servo1.json");
    const CliRun backup = cmd("backup", {file});
    // Stops the test on failure, since each later step reads this file.
    ASSERT_EQ(backup.code, kExitOk) << backup.err.toStdString();
    EXPECT_EQ(backup.out, QStringLiteral("Saved 31 parameters of product 0x290 (ZHV_290), version 0x102, at address 1 to %1.\n").arg(file));
    const QJsonObject saved = QJsonDocument::fromJson(readAll(file)).object();
    EXPECT_EQ(saved.value(q("format")).toString(), q("zelk-servo-profile"));
    EXPECT_EQ(saved.value(q("productCode")).toInt(), 0x290);
    EXPECT_EQ(saved.value(q("model")).toString(), q("ZHV_290"));
    EXPECT_EQ(saved.value(q("parameters")).toArray().size(), 31);
    EXPECT_TRUE(saved.value(q("savedAt")).toString().endsWith(u'Z'));

    const CliRun same = cmd("diff", {file});
    EXPECT_EQ(same.out, q("No differences.\n"));
    EXPECT_EQ(same.code, 0); // diff's convention: 0 the same, 1 different, 2 trouble

    // A change made with set shows up in diff, and only it.
    ASSERT_EQ(cmd("set", {q("holding-gain"), q("12"), q("--save")}).code, kExitOk);
    const CliRun diff = cmd("diff", {file});
    EXPECT_EQ(diff.code, 1);
    // One line besides the row for the changed gain; a second changed parameter would make it
    // three.
    EXPECT_EQ(diff.out.split(u'\n', Qt::SkipEmptyParts).size(), 2) << diff.out.toStdString();
    // The plus signs are regular expression quantifiers for the spaces before them, not signs of
    // the numbers, so the column widths may change without breaking the test.
    EXPECT_TRUE(diff.out.contains(QRegularExpression(q("HOLDING GAIN +40 +12\n")))) << diff.out.toStdString();
    const CliRun diffJson = cmd("diff", {file, q("--json")});
    EXPECT_EQ(diffJson.json(), (QJsonObject{{q("differences"), QJsonArray{QJsonObject{{q("order"), 22},
                                                                                      {q("name"), q("HOLDING GAIN")},
                                                                                      {q("profile"), q("40")},
                                                                                      {q("servo"), q("12")}}}}}));
    EXPECT_EQ(diffJson.code, 1);
    // The port is given twice here, because cmd() adds its own as well. No servo at 9/4 must give
    // 2, as 1 would claim that a comparison was made.
    EXPECT_EQ(cmd("diff", {file, q("--port"), q("VIRTUAL"), q("--address"), q("9/4")}).code, 2) << "no servo there";

    const CliRun restore = cmd("restore", {file});
    EXPECT_EQ(restore.code, kExitOk) << restore.err.toStdString();
    // There are fewer groups than parameters because saving works by save label: parameters may
    // share one, and PWM MODE, for example, has none.
    EXPECT_TRUE(restore.out.startsWith(q("Restored 31 of 31 parameters; saved 26 groups.\n"))) << restore.out.toStdString();
    EXPECT_TRUE(restore.err.isEmpty()) << restore.err.toStdString();
    EXPECT_EQ(cmd("diff", {file}).out, q("No differences.\n"));
    EXPECT_EQ(bus.servoAt(0x01)->savedParameter(22), 40); // saved again, not only set
}

TEST_F(ProfileCommands, BrokenProfileIsRefusedBeforeTheBusIsTouched)
{
    // 656 is 0x290, the product at address 1, so the last two rows are refused for their order or
    // value and not for belonging to another product.
    struct Case
    {
        QByteArray content;
        const char *err;
    } cases[] = {
        {"{ not json", "zelk-cli restore: The profile is not JSON: "},
        {R"({"format":"other","formatVersion":1,"productCode":656,"parameters":[]})", "zelk-cli restore: The file is not a ZELK servo profile"},
        {R"({"format":"zelk-servo-profile","formatVersion":1,"productCode":656,"parameters":[{"order":99,"value":"1"}]})",
         "zelk-cli restore: Unknown order 99 in the profile.\n"},
        {R"({"format":"zelk-servo-profile","formatVersion":1,"productCode":656,"parameters":[{"order":22,"value":"200"}]})",
         "zelk-cli restore: HOLDING GAIN: the value \"200\" is refused. Enter a value from -128 to 127.\n"},
    };
    const QString file = path("broken.json");
    for (const auto &c : cases) {
        writeAll(file, c.content);
        // Both commands must reject a bad profile alike, so one table serves both.
        for (const char *command : {"restore", "diff"}) {
            const CliRun r = cmd(command, {file});
            // diff's trouble is 2 (1 says "different").
            EXPECT_EQ(r.code, std::string_view(command) == "diff" ? 2 : kExitFailed) << command << " " << c.content.constData();
            QString expected = q(c.err);
            // The table is written for restore; for diff just the command name is swapped, and for
            // restore this changes nothing.
            expected.replace(q("zelk-cli restore:"), QStringLiteral("zelk-cli %1:").arg(q(command)));
            EXPECT_TRUE(r.err.startsWith(expected)) << r.err.toStdString();
        }
    }
    const CliRun missing = cmd("restore", {path("missing.json")});
    EXPECT_EQ(missing.code, kExitFailed);
    EXPECT_TRUE(missing.err.startsWith(q("zelk-cli restore: Could not read "))) << missing.err.toStdString();
    // Covers all the runs above, the missing file included: the profile is checked before even a
    // read request is sent.
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}

TEST_F(ProfileCommands, ProfileOfAnotherProductNeedsForce)
{
    // A profile from the 0x200 servo at address 3. The gain of the 0x290 servo is then moved to
    // -20, away from the 40 in the profile, so that both a wrongly applied restore and the forced
    // one would show.
    const QString plain = path("servo3.json");
    ASSERT_EQ(cmd("backup", {plain, q("--address"), q("3")}).code, kExitOk);
    ASSERT_EQ(cmd("set", {q("holding-gain"), q("-20"), q("--save")}).code, kExitOk);

    // The set just above sent write frames of its own, which the loop below would otherwise count
    // against the refused restore.
    bus.clearWritten();
    const CliRun refused = cmd("restore", {plain});
    EXPECT_EQ(refused.code, kExitFailed);
    EXPECT_EQ(refused.err, q("zelk-cli restore: The profile is for product 0x200 (ZS_200), the servo at address 1 is "
                             "0x290 (ZHV_290). Use --force to restore it anyway.\n"));
    // Reads are allowed, since the product code has to be asked for; 0x20 as the first byte marks
    // a write.
    for (const QByteArray &frame : bus.writtenFrames())
        EXPECT_NE(static_cast<unsigned char>(frame.at(0)), 0x20) << "a write was sent";
    // Still -20, as 256 - 20 = 0xEC.
    EXPECT_EQ(bus.servoAt(0x01)->parameter(22), 0xEC);

    const CliRun forced = cmd("restore", {plain, q("--force"), q("--json")});
    EXPECT_EQ(forced.code, kExitOk) << forced.out.toStdString();
    const QJsonObject report = forced.json();
    EXPECT_EQ(report.value(q("restored")).toArray().size(), 16);
    EXPECT_EQ(report.value(q("failures")).toArray(), QJsonArray{});
    // These two have no save label, so they are written and reported as unsaved without turning
    // the run into a failure.
    EXPECT_EQ(report.value(q("unsaved")).toArray(), (QJsonArray{q("PWM MODE"), q("INTERPOLATE MODE")}));
    EXPECT_EQ(bus.servoAt(0x01)->parameter(22), 40);
    EXPECT_EQ(bus.servoAt(0x01)->savedParameter(22), 40);
}

TEST_F(ProfileCommands, ServoThatStopsAnsweringLeavesNoFile)
{
    ScopedTimeScale fast(0.25); // once silent, every request waits out its time-out
    const QString fresh = path("fresh.json");
    const QString old = path("old.json");
    writeAll(old, "the previous backup\n");
    // Two starting points: no file under that name, and an older backup that must survive.
    for (const QString &file : {fresh, old}) {
        int frames = 0;
        // Cuts the servo off part way through the reading, at the 20th frame, when some values
        // have already arrived. The equality test makes it act once per run.
        const auto silence = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &) {
            if (++frames == 20)
                bus.servoAt(0x01)->setFailureMode(FailureMode::NoReply);
        });
        const CliRun r = cmd("backup", {file});
        // The lambda refers to the frame counter of this pass, so it must be disconnected before
        // the counter goes out of scope. The servo then answers again, so the second file also
        // starts with a working backup.
        QObject::disconnect(silence);
        bus.servoAt(0x01)->setFailureMode(FailureMode::None);
        EXPECT_EQ(r.code, kExitFailed);
        EXPECT_TRUE(r.err.startsWith(q("zelk-cli backup: No reply from the servo at address 1 (ID 1, Sub ID 1) while reading ")))
            << r.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_EQ(readAll(old), QByteArray("the previous backup\n"));
    // Nothing half-written is left beside them either.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{q("old.json")});
}

TEST_F(ProfileCommands, UsageErrors)
{
    // None of the named files exists, yet the expected errors are about the arguments: the command
    // line is judged before a file is opened. The shortened --forc is rejected rather than taken
    // for --force.
    struct Case
    {
        const char *command;
        QStringList args;
        const char *err;
    } cases[] = {
        {"backup", {}, "zelk-cli backup: give the profile FILE"},
        {"restore", {q("a.json"), q("b.json")}, "zelk-cli restore: unexpected argument b.json"},
        {"diff", {q("a.json"), q("--address"), q("0")}, "zelk-cli diff: --address needs"},
        {"restore", {q("a.json"), q("--forc")}, "zelk-cli restore: unknown option --forc"},
    };
    for (const auto &c : cases) {
        const CliRun r = cmd(c.command, c.args);
        EXPECT_EQ(r.code, kExitUsage) << c.command;
        EXPECT_TRUE(r.err.startsWith(q(c.err))) << r.err.toStdString();
    }
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}
