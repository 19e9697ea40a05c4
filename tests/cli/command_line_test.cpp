// The command line every servo command shares: options, addresses, usage errors and `ports`.
#include "cli_test_support.h"
#include "module_path.h"

#include "link/network_port_provider.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/fake_serial_port.h"

#include <QJsonArray>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::cli;
using namespace zelk::clitest;

namespace {

// Both ways of giving a value are mixed here, "--port VIRTUAL" and "--address=3/2", with
// positional arguments before and between them.
TEST(CommandLineTest, OptionsStandAnywhereAndLeaveThePositionalArguments)
{
    CommandLine line({QStringLiteral("profile.json"), QStringLiteral("--port"), QStringLiteral("VIRTUAL"),
                      QStringLiteral("--json"), QStringLiteral("-5"), QStringLiteral("--address=3/2")});
    // The constructor gets bare words; the take calls are what name the options and tell flags
    // from options with a value. They therefore come before positional() and usageError().
    EXPECT_TRUE(line.takeFlag(QStringLiteral("json")));
    EXPECT_EQ(line.takeOption(QStringLiteral("port")), QStringLiteral("VIRTUAL"));
    // The name may be given with its dashes or without, as in the line above.
    EXPECT_EQ(line.takeOption(QStringLiteral("--address")), QStringLiteral("3/2"));
    // Asking for something that was not given is no error: a flag is then false and an option has
    // no value.
    EXPECT_FALSE(line.takeFlag(QStringLiteral("save")));
    EXPECT_EQ(line.takeOption(QStringLiteral("wait-ms")), std::nullopt);
    // A negative number is a value, not an option.
    EXPECT_EQ(line.positional(), (QStringList{QStringLiteral("profile.json"), QStringLiteral("-5")}));
    EXPECT_EQ(line.usageError(), QString());
}

TEST(CommandLineTest, RepeatedOptionsAndTheEndMarker)
{
    // Two ports before the marker, one after it: takeOptions() returns A and B in the order given,
    // while the second "--port" and C stay plain arguments.
    CommandLine line({QStringLiteral("--port"), QStringLiteral("A"), QStringLiteral("--port=B"), QStringLiteral("--"),
                      QStringLiteral("--port"), QStringLiteral("C")});
    EXPECT_EQ(line.takeOptions(QStringLiteral("port")), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    // After "--" everything is an argument, even what looks like an option.
    EXPECT_EQ(line.positional(), (QStringList{QStringLiteral("--port"), QStringLiteral("C")}));
    EXPECT_EQ(line.usageError(), QString());

    // takeOption() returns a single value, so of 1 and 2 the later one counts.
    CommandLine lastWins({QStringLiteral("--address"), QStringLiteral("1"), QStringLiteral("--address"), QStringLiteral("2")});
    EXPECT_EQ(lastWins.takeOption(QStringLiteral("address")), QStringLiteral("2"));
}

TEST(CommandLineTest, UsageErrors)
{
    struct Case
    {
        QStringList args;
        QString expected;
    };
    // The first three rows are the ways a value can be missing: nothing follows, another option
    // follows, or nothing stands after the equals sign. In the second row --json must not be
    // swallowed as the port's name. "-x" is an unknown option, whereas "-5" in the first test is a
    // value.
    const QList<Case> cases{
        {{QStringLiteral("--port")}, QStringLiteral("--port needs a value")},
        {{QStringLiteral("--port"), QStringLiteral("--json")}, QStringLiteral("--port needs a value")},
        {{QStringLiteral("--port=")}, QStringLiteral("--port needs a value")},
        {{QStringLiteral("--port"), QStringLiteral("X"), QStringLiteral("--bogus=1")}, QStringLiteral("unknown option --bogus")},
        {{QStringLiteral("--port"), QStringLiteral("X"), QStringLiteral("-x")}, QStringLiteral("unknown option -x")},
        {{QStringLiteral("--json=yes"), QStringLiteral("--port"), QStringLiteral("X")}, QStringLiteral("--json takes no value")},
    };
    for (const Case &c : cases) {
        CommandLine line(c.args);
        // Every row takes the same flag and the same option, so whatever else begins with a dash
        // is unknown. In the last row the flag is known, and the value attached to it is the
        // mistake.
        line.takeFlag(QStringLiteral("json"));
        line.takeOption(QStringLiteral("port"));
        EXPECT_EQ(line.usageError(), c.expected) << c.args.join(u' ').toStdString();
    }
}

// zelk-cli loads its modules only from beside its own executable, by full path: a bare name would
// be searched for (on Windows the current folder and PATH), and another file of that name run.
TEST(CommandLineTest, ModulesAreLoadedByTheirFullPathBesideTheExecutable)
{
    // The paths are handled as plain text, so the Windows rows hold on every platform. The
    // separator found in the executable's path is kept, backslash or slash. An empty result means
    // there is no path to load from.
    const struct
    {
        const char *executable, *module, *expected;
    } cases[] = {
        {"/opt/zelk/bin/zelk-cli", "libzelk_cli_servo.so", "/opt/zelk/bin/libzelk_cli_servo.so"},
        {"C:\\Program Files\\ZELK\\zelk-cli.exe", "zelk_cli_servo.dll", "C:\\Program Files\\ZELK\\zelk_cli_servo.dll"},
        {"C:/tools/zelk-cli.exe", "zelk_cli_firmware.dll", "C:/tools/zelk_cli_firmware.dll"},
        {"", "libzelk_cli_servo.so", ""},         // the executable's path is unknown: nothing is loaded
        {"zelk-cli", "libzelk_cli_servo.so", ""}, // nor by a bare name
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::modulePathBeside(c.executable, c.module), c.expected) << c.executable;
}

// Installed, the modules sit in the library folder: after the executable's own folder, that folder
// relative to it is tried, and nothing that is not derived from the executable's path.
TEST(CommandLineTest, ModuleCandidatesAreBesideThenInTheInstalledFolder)
{
    using Paths = std::vector<std::string>;
    // The second candidate is the executable's folder and the relative folder simply joined: ".."
    // is not resolved, and a trailing slash is not doubled. An empty folder or "." would only
    // repeat the first candidate and adds none. An absolute folder is ignored, with a drive letter
    // too.
    const struct
    {
        const char *executable, *relative;
        Paths expected;
    } cases[] = {
        {"/usr/bin/zelk-cli", "../lib/x86_64-linux-gnu/zelk-servo-programmer",
         {"/usr/bin/libm.so", "/usr/bin/../lib/x86_64-linux-gnu/zelk-servo-programmer/libm.so"}},
        {"/opt/z/bin/zelk-cli", "../lib/zelk-servo-programmer/", {"/opt/z/bin/libm.so", "/opt/z/bin/../lib/zelk-servo-programmer/libm.so"}},
        {"/opt/z/bin/zelk-cli", "", {"/opt/z/bin/libm.so"}},         // modules beside the executable (Windows)
        {"/opt/z/bin/zelk-cli", ".", {"/opt/z/bin/libm.so"}},
        {"/opt/z/bin/zelk-cli", "/usr/lib/zelk", {"/opt/z/bin/libm.so"}}, // never a fixed folder
        {"C:\\z\\zelk-cli.exe", "C:/lib", {"C:\\z\\libm.so"}},
        {"", "../lib/zelk-servo-programmer", {}},                     // own path unknown: nothing at all
        {"zelk-cli", "../lib/zelk-servo-programmer", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::moduleCandidates(c.executable, "libm.so", c.relative), c.expected) << c.executable << " " << c.relative;
}

TEST(CommandLineTest, AddressArguments)
{
    // An address is a byte from 1 to 255, decimal or hexadecimal, or ID/SUB. For the pair it is ID
    // + 64 * (SUB - 1): 3/2 gives 3 + 64 = 67, which is 0x43, and 50/4 gives 50 + 192 = 242, which
    // is 0xF2.
    struct Case
    {
        const char *text;
        std::optional<int> address;
    };
    // Empty braces stand for "no address". The refused rows sit just outside the limits (0, 256,
    // 51/1, 1/5) or are incomplete, such as "3/"; even a plus sign is refused.
    const Case cases[] = {
        {"1", 1},         {"255", 255},  {"0x41", 0x41}, {"3/2", 0x43}, {"50/4", 0xF2}, {"1/1", 1},
        {"0", {}},        {"256", {}},   {"-1", {}},     {"51/1", {}},  {"0/1", {}},    {"1/0", {}},
        {"1/5", {}},      {"abc", {}},   {"", {}},       {"3/", {}},    {"/2", {}},     {"+3", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseAddressArgument(QString::fromLatin1(c.text)), c.address) << c.text;
}

// The bus starts without servos; a test that wants some adds them itself. It is declared before
// the provider that points to it, so it outlives that provider.
class CommandUsage : public ::testing::Test
{
protected:
    QuietLog quiet;
    VirtualServoBus bus;
    VirtualBusPortProvider ports{&bus};
};

// Each of these is refused before anything goes on the bus, with exit status 2 and the usage.
TEST_F(CommandUsage, UsageErrorsExitWithTwoAndSendNothing)
{
    // With servos present, a command that slipped through its checks would have something to talk
    // to, so an empty frame list at the end says more.
    populateDefaultServos(bus);
    struct Case
    {
        QString command;
        QStringList args;
        QString message;
    };
    const QString port = QStringLiteral("--port");
    const QString virt = QStringLiteral("VIRTUAL");
    // The messages are fragments to be found in the error output. The three --wait-ms values are
    // no number, a negative one and one that is too large. No a.hex is ever created: the arguments
    // are judged first, so a missing file is not what these rows report.
    const QList<Case> cases{
        {QStringLiteral("scan"), {}, QStringLiteral("--port is required")},
        {QStringLiteral("scan"), {port}, QStringLiteral("--port needs a value")},
        {QStringLiteral("scan"), {port, virt, QStringLiteral("--bogus")}, QStringLiteral("unknown option --bogus")},
        {QStringLiteral("scan"), {port, virt, QStringLiteral("extra")}, QStringLiteral("unexpected argument extra")},
        {QStringLiteral("scan"), {port, virt, QStringLiteral("--wait-ms"), QStringLiteral("abc")}, QStringLiteral("--wait-ms")},
        {QStringLiteral("scan"), {port, virt, QStringLiteral("--wait-ms"), QStringLiteral("-1")}, QStringLiteral("--wait-ms")},
        {QStringLiteral("scan"), {port, virt, QStringLiteral("--wait-ms=5000")}, QStringLiteral("--wait-ms")},
        {QStringLiteral("flash"), {QStringLiteral("a.hex")}, QStringLiteral("--port is required")},
        {QStringLiteral("flash"), {port, virt}, QStringLiteral("the HEX file is missing")},
        {QStringLiteral("flash"), {QStringLiteral("a.hex"), QStringLiteral("b.hex"), port, virt}, QStringLiteral("one HEX file")},
        {QStringLiteral("flash"), {QStringLiteral("a.hex"), port, virt, QStringLiteral("--address"), QStringLiteral("51/1")},
         QStringLiteral("--address needs")},
        {QStringLiteral("flash"), {QStringLiteral("a.hex"), port, virt, QStringLiteral("--address=0")}, QStringLiteral("--address needs")},
        {QStringLiteral("flash"), {QStringLiteral("a.hex"), port, virt, QStringLiteral("--address"), QStringLiteral("x")},
         QStringLiteral("--address needs")},
        {QStringLiteral("ports"), {QStringLiteral("extra")}, QStringLiteral("ports takes no arguments")},
        {QStringLiteral("ports"), {QStringLiteral("--port"), virt}, QStringLiteral("unknown option --port")},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        const QString label = c.command + u' ' + c.args.join(u' ');
        const CliRun r = run(c.command, c.args, &ports);
        EXPECT_EQ(r.code, kExitUsage) << label.toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << label.toStdString() << ": " << r.err.toStdString();
        // The usage shown must be that of the command that was called, not a general one.
        EXPECT_TRUE(r.err.contains(QStringLiteral("Usage: zelk-cli ") + c.command)) << label.toStdString();
        // Complaint and usage go to the error output; a script reading the normal output gets
        // nothing it could take for a result.
        EXPECT_TRUE(r.out.isEmpty()) << label.toStdString();
    }
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}

TEST_F(CommandUsage, JsonUsageErrorIsStillOneDocument)
{
    const CliRun r = run(QStringLiteral("scan"), {QStringLiteral("--json")}, &ports);
    EXPECT_EQ(r.code, kExitUsage);
    // json() gives an empty object unless the output is exactly one document on one line, so
    // finding the message also proves the form.
    EXPECT_EQ(r.json().value(QStringLiteral("error")).toString(), QStringLiteral("--port is required"));
}

TEST_F(CommandUsage, HelpAndUnknownCommand)
{
    // Help needs no port and is a result, not a complaint: it goes to the normal output with
    // status 0, while the same usage text after a mistake goes to the error output with status 2.
    for (const QString &command : {QStringLiteral("ports"), QStringLiteral("scan"), QStringLiteral("flash")}) {
        for (const QString &flag : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            const CliRun r = run(command, {flag}, &ports);
            EXPECT_EQ(r.code, kExitOk) << command.toStdString();
            EXPECT_TRUE(r.out.startsWith(QStringLiteral("Usage: zelk-cli ") + command)) << r.out.toStdString();
            EXPECT_TRUE(r.err.isEmpty());
        }
    }
    // The name is refused by the dispatcher that run() calls, with the same status as a wrong
    // argument.
    const CliRun unknown = run(QStringLiteral("frobnicate"), {}, &ports);
    EXPECT_EQ(unknown.code, kExitUsage);
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("unknown command 'frobnicate'")));
}

TEST_F(CommandUsage, PortsListsWhatTheWindowWouldOffer)
{
    const CliRun plain = run(QStringLiteral("ports"), {}, &ports);
    EXPECT_EQ(plain.code, kExitOk);
    // This provider has no machine ports behind it, so the virtual bus is the whole list.
    EXPECT_EQ(plain.out, QStringLiteral("VIRTUAL\n"));

    const CliRun json = run(QStringLiteral("ports"), {QStringLiteral("--json")}, &ports);
    EXPECT_EQ(json.code, kExitOk);
    EXPECT_EQ(json.json().value(QStringLiteral("ports")).toArray(), QJsonArray{QStringLiteral("VIRTUAL")});
}

// A user who may not open a port learns what to do about it: in the listing and when connecting.
TEST(PortPermissions, PortsMarksAndConnectAdvisesWhatTheUserMayNotOpen)
{
    QuietLog quiet;
    // Serves as a template: each provider below is given its own copy, so a later change here does
    // not reach a provider that already exists.
    test::FakePortProvider machine;
    machine.names = {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0")};
    machine.denied = {QStringLiteral("/dev/ttyUSB0")};
    VirtualServoBus bus;
    populateDefaultServos(bus);
    VirtualBusPortProvider ports{&bus, std::make_unique<test::FakePortProvider>(machine)};

    const CliRun plain = run(QStringLiteral("ports"), {}, &ports);
    EXPECT_EQ(plain.code, kExitOk);
    // The mark follows a tab, so the name can still be cut out of the line. The virtual port comes
    // after the machine's own.
    EXPECT_EQ(plain.out, QStringLiteral("/dev/ttyS0\n/dev/ttyUSB0\t(no permission)\nVIRTUAL\n"));
    // The advice goes to the error output and leaves the list itself undisturbed.
    EXPECT_TRUE(plain.err.contains(QStringLiteral("dialout group"))) << plain.err.toStdString();

    const CliRun json = run(QStringLiteral("ports"), {QStringLiteral("--json")}, &ports);
    EXPECT_EQ(json.code, kExitOk);
    EXPECT_EQ(json.json().value(QStringLiteral("noPermission")).toArray(), QJsonArray{QStringLiteral("/dev/ttyUSB0")});
    // Two machine ports and the virtual one: a port the user may not open is still listed and is
    // named under noPermission in addition.
    EXPECT_EQ(json.json().value(QStringLiteral("ports")).toArray().size(), 3);

    const CliRun denied = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("/dev/ttyUSB0")}, &ports);
    EXPECT_EQ(denied.code, kExitFailed);
    // The reason comes first, then the advice on a line of its own.
    EXPECT_EQ(denied.err, QStringLiteral("zelk-cli scan: Cannot open port /dev/ttyUSB0: Permission denied\n"
                                         "You may not open /dev/ttyUSB0. Add your user to the dialout group and log in again.\n"));

    // Another failure gets no such advice.
    machine.failOpen = true;
    // With nobody denied any more, failOpen alone makes the opening fail. The changed template
    // needs a new provider to take effect.
    machine.denied.clear();
    VirtualBusPortProvider failing{&bus, std::make_unique<test::FakePortProvider>(machine)};
    const CliRun other = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("/dev/ttyS0")}, &failing);
    EXPECT_EQ(other.code, kExitFailed);
    EXPECT_FALSE(other.err.contains(QStringLiteral("dialout"))) << other.err.toStdString();
    // Listing opens nothing: the same provider whose ports fail to open still lists them, now
    // without mark or advice.
    const CliRun none = run(QStringLiteral("ports"), {}, &failing);
    EXPECT_EQ(none.out, QStringLiteral("/dev/ttyS0\n/dev/ttyUSB0\nVIRTUAL\n"));
    EXPECT_TRUE(none.err.isEmpty());
}

TEST_F(CommandUsage, PortThatDoesNotOpenIsABusFailure)
{
    const CliRun plain = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("COM99")}, &ports);
    // The command line itself was correct, so this is a failure and not a usage error.
    EXPECT_EQ(plain.code, kExitFailed);
    EXPECT_EQ(plain.err, QStringLiteral("zelk-cli scan: Cannot open port COM99.\n"));

    const CliRun json = run(QStringLiteral("scan"), {QStringLiteral("--port"), QStringLiteral("COM99"), QStringLiteral("--json")}, &ports);
    EXPECT_EQ(json.code, kExitFailed);
    // The whole object is compared: the error is its only member and lacks the "zelk-cli scan:"
    // prefix of the plain output.
    EXPECT_EQ(json.json(), (QJsonObject{{QStringLiteral("error"), QStringLiteral("Cannot open port COM99.")}}));
}

TEST_F(CommandUsage, NetworkPortThatRefusesTheConnectionIsABusFailureWithItsReason)
{
    // A loopback port nobody listens on any more.
    QTcpServer server;
    // Without a port number the system picks a free one. It has to be read before close(), after
    // which serverPort() returns 0.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    server.close();
    // The virtual bus stands behind the network provider, so a wrong turn to it would show up as
    // written frames.
    NetworkPortProvider network({}, std::make_unique<VirtualBusPortProvider>(&bus));
    const CliRun r = run(QStringLiteral("scan"), {QStringLiteral("--port"), address}, &network);
    EXPECT_EQ(r.code, kExitFailed);
    // Only the beginning is compared, because the port number differs from run to run and the rest
    // of the message is left open.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("zelk-cli scan: Could not connect to 127.0.0.1:"))) << r.err.toStdString();
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}

} // namespace
