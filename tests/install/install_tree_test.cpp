// What `cmake --install` makes of this build tree: the programs, zelk-cli's modules in the library
// folder (not beside zelk-cli), the launcher's entry and icons, the documentation; and the installed
// zelk-cli finding its modules there and nowhere else.
#include "sim/demo_firmware_server.h"
#include "support/required_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace zelk;

namespace {

// The result of one finished or failed program run. The code stays -1 if the program did not
// start, timed out or crashed, so a check for 0 or 1 fails in all these cases.
struct Outcome
{
    int code = -1;
    QString out;
    QString err;
};

// withDisplay false: no display of any kind (no X, no Wayland, no offscreen platform chosen).
Outcome run(const QString &program, const QStringList &args, const QString &workingDir = {}, bool withDisplay = true)
{
    // Each run gets an empty cache folder that is deleted on return, so no run depends on the
    // user's cache or on what an earlier run left there.
    QTemporaryDir cache;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache.path());
    if (withDisplay) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        // The environment starts as a copy of the test's own, so these must be taken out; leaving
        // them alone would pass on a display the test itself has.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(QString::fromLatin1(name));
    }
    process.setProcessEnvironment(environment);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, args);
    Outcome result;
    // Two minutes, because the same helper also runs the whole install. The wait also returns
    // false at once if the program could not be started; errorString() then tells which it was.
    if (!process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while its
        // program still runs.
        process.waitForFinished();
        result.err = QStringLiteral("(did not finish) ") + process.errorString();
        return result;
    }
    // exitCode() means something only after a normal exit; a crash is reported as -1.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The tests share one installed tree and only read it. Whatever they need to write goes to
// temporary folders of their own, so they can run in any order.
class InstallTree : public ::testing::Test
{
protected:
    // One install for the whole suite: it copies every file of the build, which is the slow part.
    static void SetUpTestSuite()
    {
        // Held by pointer so that the folder is created when the suite starts and deleted when it
        // ends, rather than living as long as the program.
        prefix = std::make_unique<QTemporaryDir>();
        // The result is only stored here; SetUp() checks it, so each test reports a failed install
        // with cmake's own output. --config picks the configuration in build trees that hold
        // several.
        installRun = run(QStringLiteral(ZELK_CMAKE_COMMAND),
                         {QStringLiteral("--install"), QStringLiteral(ZELK_BUILD_DIR), QStringLiteral("--config"),
                          QStringLiteral(ZELK_BUILD_CONFIG), QStringLiteral("--prefix"), prefix->path()});
    }
    static void TearDownTestSuite() { prefix.reset(); }

    void SetUp() override
    {
        // A failed assertion here keeps the test body from running, so no test examines a missing
        // or half-copied tree.
        ASSERT_TRUE(prefix->isValid());
        ASSERT_EQ(installRun.code, 0) << installRun.out.toStdString() << installRun.err.toStdString();
    }

    // QDir::filePath() returns an absolute argument unchanged, so the install directory macros
    // must be relative; otherwise the checks would look outside the temporary prefix.
    static QString installed(const QString &relative) { return QDir(prefix->path()).filePath(relative); }
    static QString bin(const char *name) { return installed(QStringLiteral(ZELK_INSTALL_BINDIR "/") + QLatin1String(name)); }
    static QString moduleDir() { return installed(QStringLiteral(ZELK_MODULE_INSTALL_DIR)); }
    static QString desktopEntry()
    {
        return installed(QStringLiteral(ZELK_INSTALL_DATADIR "/applications/zelk-servo-programmer.desktop"));
    }

    static inline std::unique_ptr<QTemporaryDir> prefix;
    static inline Outcome installRun;
};

TEST_F(InstallTree, HoldsTheProgramsTheModulesTheEntryTheIconsAndTheDocumentation)
{
    for (const char *program : {"zelk-servo-programmer", "zelk-cli"}) {
        const QFileInfo file(bin(program));
        EXPECT_TRUE(file.isFile() && file.isExecutable()) << program;
    }
    for (const char *module : {ZELK_CLI_FIRMWARE_MODULE, ZELK_CLI_SERVO_MODULE}) {
        EXPECT_TRUE(QFileInfo(QDir(moduleDir()).filePath(QLatin1String(module))).isFile()) << module;
        // In the library folder only, so the installed zelk-cli must find them there.
        EXPECT_FALSE(QFileInfo::exists(bin(module))) << module;
    }

    QFile entry(desktopEntry());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << entry.fileName().toStdString();
    const QString text = QString::fromUtf8(entry.readAll());
    // The newlines on both sides make this match a whole line, so a TryExec= line, a full path or
    // added arguments do not count as the expected entry.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=zelk-servo-programmer\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=zelk-servo-programmer\n")));

    for (const int size : kIconSizes) {
        // One arg() call replaces both %1 marks: 16 gives the folder 16x16.
        const QString path = installed(QStringLiteral(ZELK_INSTALL_DATADIR "/icons/hicolor/%1x%1/apps/zelk-servo-programmer.png")
                                           .arg(size));
        const QImage icon(path);
        // Compares the picture's real size with the one its folder promises. A missing or
        // unreadable file loads as a null image of size 0x0, so it fails here too.
        EXPECT_EQ(icon.size(), QSize(size, size)) << path.toStdString();
    }

    const QString doc = installed(QStringLiteral(ZELK_INSTALL_DATADIR "/doc/zelk-servo-programmer/"));
    // QFileInfo::size() is 0 for a file that does not exist, so this covers both a missing and an
    // empty file.
    for (const char *file : {"README.md", "copyright"})
        EXPECT_GT(QFileInfo(doc + QLatin1String(file)).size(), 0) << file;
}

TEST_F(InstallTree, DesktopEntryPassesDesktopFileValidate)
{
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ZELK_REQUIRE_TOOL(!validate.isEmpty(), "desktop-file-validate (desktop-file-utils) is not installed");
    const Outcome result = run(validate, {desktopEntry()});
    EXPECT_EQ(result.code, 0) << result.out.toStdString() << result.err.toStdString();
    // The validator can print warnings or hints and still exit with 0, so its output must be empty
    // as well.
    EXPECT_EQ(result.out + result.err, QString());
}

TEST_F(InstallTree, InstalledCommandsRunFromThere)
{
    QTemporaryDir work;
    const QString hexPath = work.filePath(QStringLiteral("servo.hex"));
    {
        // The inner block closes the file, which flushes it to disk before zelk-cli reads it.
        QFile hex(hexPath);
        ASSERT_TRUE(hex.open(QIODevice::WriteOnly));
        hex.write(DemoFirmwareServer::firmwareHex(0x0123, 0x0207, 2048).toUtf8());
    }
    // From a folder of its own, so nothing is found in the current folder by chance.
    const Outcome info = run(bin("zelk-cli"), {QStringLiteral("hexinfo"), hexPath}, work.path());
    EXPECT_EQ(info.code, 0) << info.err.toStdString();
    // The product and version are the first two numbers given to firmwareHex() above, so they must
    // have come out of the file.
    EXPECT_TRUE(info.out.contains(QStringLiteral("Product        0x0123\n"))) << info.out.toStdString();
    EXPECT_TRUE(info.out.contains(QStringLiteral("Version        0x0207\n"))) << info.out.toStdString();

    // Both modules, loaded from the library folder.
    const Outcome firmware = run(bin("zelk-cli"), {QStringLiteral("firmware"), QStringLiteral("--help")}, work.path());
    // The help text needs the module: the last test shows the same command ending with 1 when the
    // module is not there. A 0 here therefore means it was found in the library folder.
    EXPECT_EQ(firmware.code, 0) << firmware.err.toStdString();
    EXPECT_TRUE(firmware.out.startsWith(QStringLiteral("Usage: zelk-cli firmware"))) << firmware.out.toStdString();
    const Outcome scan = run(bin("zelk-cli"), {QStringLiteral("scan"), QStringLiteral("--help")}, work.path());
    EXPECT_EQ(scan.code, 0) << scan.err.toStdString();
    EXPECT_TRUE(scan.out.startsWith(QStringLiteral("Usage: zelk-cli scan"))) << scan.out.toStdString();

    // The package's version, as project() gives it.
    const Outcome version = run(bin("zelk-cli"), {QStringLiteral("--version")});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, QStringLiteral("zelk-cli " ZELK_PROJECT_VERSION "\n"));
    const Outcome window = run(bin("zelk-servo-programmer"), {QStringLiteral("--version")});
    EXPECT_EQ(window.code, 0) << window.err.toStdString();
    // Only the end is checked, as the name before the version is not fixed here. The leading space
    // matters: without it, 11.2 would pass for 1.2.
    EXPECT_TRUE(window.out.trimmed().endsWith(QStringLiteral(" " ZELK_PROJECT_VERSION))) << window.out.toStdString();
    // Both answer on a machine without a display (a terminal over SSH, a package check).
    const Outcome bare = run(bin("zelk-servo-programmer"), {QStringLiteral("--version")}, {}, false);
    EXPECT_EQ(bare.code, 0) << bare.err.toStdString();
    // The answer must be the same text with and without a display, not just a successful exit.
    EXPECT_EQ(bare.out, window.out);
    const Outcome help = run(bin("zelk-servo-programmer"), {QStringLiteral("--help")}, {}, false);
    EXPECT_EQ(help.code, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("--virtual-bus"))) << help.out.toStdString();
}

// zelk-cli away from both its build folder and an install layout finds no module: it never falls
// back to a path of the build tree or to the loader's search.
TEST_F(InstallTree, ZelkCliWithoutItsModulesSaysWhereItLooked)
{
    // Tries both the installed program and the one in the build tree, since either could carry a
    // path of its own to the modules.
    for (const QString &source : {bin("zelk-cli"), QStringLiteral(ZELK_CLI_PATH)}) {
        QTemporaryDir elsewhere;
        // QFile::copy() does not create folders, so bin has to exist first.
        ASSERT_TRUE(QDir().mkpath(elsewhere.filePath(QStringLiteral("bin"))));
        const QString lone = elsewhere.filePath(QStringLiteral("bin/zelk-cli"));
        // The copy keeps the source's permissions, so it can be run. The modules are left behind
        // on purpose.
        ASSERT_TRUE(QFile::copy(source, lone));
        const Outcome firmware = run(lone, {QStringLiteral("firmware"), QStringLiteral("--help")}, elsewhere.path());
        EXPECT_EQ(firmware.code, 1) << source.toStdString();
        EXPECT_TRUE(firmware.err.startsWith(QStringLiteral("zelk-cli firmware: cannot load " ZELK_CLI_FIRMWARE_MODULE
                                                           " (not found at ")))
            << firmware.err.toStdString();
        // The message must name the place beside the copied program, which shows that the search
        // starts from where the program is and not from where it was built.
        EXPECT_TRUE(firmware.err.contains(elsewhere.filePath(QStringLiteral("bin/" ZELK_CLI_FIRMWARE_MODULE))))
            << firmware.err.toStdString();
        // The build folder does hold the modules, so a mention of it would mean the program had
        // looked there.
        EXPECT_FALSE(firmware.err.contains(QStringLiteral(ZELK_BUILD_DIR))) << firmware.err.toStdString();
    }
}

} // namespace
