// The Servos window's settings profiles on the virtual bus: save, compare, write back with rows
// left out, another product's file, broken files, runs that hold the bus, and a lost connection.
#include "catalog/parameter_catalog.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "overlay_dialog.h"
#include "pages/gain_setting_page.h"
#include "pages/servo_test_page.h"
#include "profile/servo_profile.h"
#include "servo_list/servo_list_window.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_textfield.h"

#include <QAccessible>
#include <QCoroTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QMap>
#include <QPushButton>
#include <QSet>
#include <QTabBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using namespace zelk;
using namespace zelk::test;

namespace {

// Reads the literal as UTF-8, which the Japanese texts need.
QString q(const char *s) { return QString::fromUtf8(s); }

// Stands in for a file dialog that answers at once. An empty optional is the answer of a dialog
// that was cancelled.
QCoro::Task<std::optional<QString>> answerWith(std::optional<QString> path) { co_return path; }

constexpr int kProductFrameOrder = 4; // byte 4 of a frame: the order
// First byte of the frames that change a servo. SET and PARAM_WRITE share it and are told apart by
// the order in byte 4.
constexpr std::uint8_t kSetHeader = 0x20;

// The main window on the virtual bus (ID 1 Sub ID 1 and 2: ZHV_290 with FOC; ID 3: ZS_200), the
// Servos window open, and its file dialogs answered from `nextPath`.
class ServoListProfileTest : public ::testing::Test
{
protected:
    // The servos are on the bus before the hub connects. With zero latency the replies take no
    // wire time; a test that needs a job to last switches it off again. The Servos window is
    // opened by its button, and its pointer is fetched after that.
    ServoListProfileTest()
    {
        setLogSink([](const QString &) {});
        populateDefaultServos(bus);
        bus.setZeroLatency(true);
        window.resize(980, 740);
        window.show();
        EXPECT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        QTest::mouseClick(window.servosButton(), Qt::LeftButton);
        list = window.servoList();
        answerDialogs();
    }
    ~ServoListProfileTest() override { setLogSink({}); }

    void answerDialogs()
    {
        // Checks that the dialog would belong to the Servos window and records what was asked for.
        // nextPath is read at the time of the call, so a test sets it before the press.
        list->setChooseFile([this](QWidget *parent, FileChoice choice) {
            EXPECT_EQ(parent, list.data());
            choices << choice;
            return answerWith(nextPath);
        });
    }
    QString file(const char *name) const { return dir.filePath(q(name)); }

    // Clicks and waits until no job is running, which is at once when the window refuses. Not for
    // jobs that open a confirmation: they end only after an answer. A failed ASSERT leaves this
    // helper, not the test.
    void press(ZelkOutlineButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::None; }, 20000));
    }
    void saveTo(const QString &path)
    {
        nextPath = path;
        press(list->saveButton());
    }
    void compareWith(const QString &path)
    {
        nextPath = path;
        press(list->compareButton());
    }

    QString message() const { return list->messageLabel()->text(); }
    int rows() const { return list->differenceTable()->rowCount(); }
    QString cell(int row, int column) const
    {
        const QTableWidgetItem *item = list->differenceTable()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    QStringList names() const
    {
        QStringList out;
        for (int row = 0; row < rows(); ++row)
            out << cell(row, ServoListWindow::NameColumn);
        return out;
    }
    // Gives -1 when no row has that name; tests use a negative result to show that a row is gone.
    int rowOf(const QString &name) const { return int(names().indexOf(name)); }
    // Goes the way a screen reader does, through the accessible table and not the widget's items.
    // Gives null when the table offers no such interface.
    QAccessibleInterface *spokenCell(int row, int column) const
    {
        QAccessibleInterface *table = QAccessible::queryAccessibleInterface(list->differenceTable());
        QAccessibleTableInterface *cells = table ? table->tableInterface() : nullptr;
        return cells ? cells->cellAt(row, column) : nullptr;
    }
    // Frames the program sent that change something on a servo (SET, PARAM_WRITE).
    QList<QByteArray> changingFrames() const
    {
        QList<QByteArray> out;
        for (const QByteArray &frame : bus.writtenFrames())
            if (frame.size() > 5 && std::uint8_t(frame[0]) == kSetHeader)
                out << frame;
        return out;
    }
    // The labels of the PARAM_WRITE frames in the order sent, repeats included, so a group saved
    // twice shows up twice. A label is two bytes, high byte first: 0x01 and 0x2C give 256 + 44 =
    // 300. The casts keep bytes above 0x7F from becoming negative.
    QList<int> savedLabels() const
    {
        QList<int> out;
        for (const QByteArray &frame : changingFrames())
            if (frame[kProductFrameOrder] == char(order::ParamWrite))
                out << ((std::uint8_t(frame[5]) << 8) | std::uint8_t(frame[6]));
        return out;
    }
    // The last of the open dialogs, or null when there is none.
    OverlayDialog *dialog() const
    {
        const auto open = OverlayDialog::openDialogs(list);
        return open.isEmpty() ? nullptr : open.back();
    }
    // Needs an open dialog, so wait for dialog() to be non-null first. The text is compared in the
    // language now shown; null means no button has it.
    QPushButton *dialogButton(const QString &text) const
    {
        for (QPushButton *b : dialog()->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // GAIN SETTING: types a value into a gain and presses its SET, as a user does.
    void setGainOnPage(int o, const QString &value)
    {
        window.tabBar()->setCurrentIndex(1);
        auto *gain = qobject_cast<InputSettingPage *>(window.page(1));
        ASSERT_NE(gain, nullptr);
        QLineEdit *edit = gain->valueField(o)->lineEdit();
        // The old value is selected first, so that typing replaces it and does not add digits to
        // it.
        edit->selectAll();
        QTest::keyClicks(edit, value);
        ZelkOutlineButton *set = nullptr;
        // The block can hold several outline buttons, so the one wanted is picked by its label.
        for (auto *b : gain->block(o)->findChildren<ZelkOutlineButton *>())
            if (b->label() == u"SET")
                set = b;
        ASSERT_NE(set, nullptr);
        QTest::mouseClick(set, Qt::LeftButton);
        const int address = hub.selectedServoAddress();
        // Waits for the saved value, not just the one in use. The page has then finished with this
        // gain before the test sends anything else to the servo.
        ASSERT_TRUE(eventually([&] { return bus.servoAt(address)->savedParameter(o) == value.toInt(); }));
    }

    QTemporaryDir dir;
    // Each of the next members uses the one before it: provider the bus, hub the provider, window
    // the hub. Moving one changes the order of construction and destruction.
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    HomePage window{hub};
    QPointer<ServoListWindow> list;
    std::optional<QString> nextPath;
    QList<FileChoice> choices;
};

} // namespace

TEST_F(ServoListProfileTest, SaveChangeTwoGainsCompareAndWriteBackWithOneRowLeft)
{
    ASSERT_TRUE(list);
    // The servo comes from the list: ID 1 / Sub ID 2.
    press(list->scanButton());
    ASSERT_EQ(list->table()->rowCount(), 3);
    list->chooseRow(1);
    // Row 1 is ID 1 / Sub ID 2, address 0x41: the ID in the low bits and 0x40 for the second Sub
    // ID. Choosing the row also selects the servo for the whole program.
    ASSERT_EQ(hub.selectedServoAddress(), 0x41);
    VirtualServo &servo = *bus.servoAt(0x41);
    // Read before anything changes, as the values that the file and the write-back are measured
    // against.
    const int holding = *servo.parameter(order::HoldingGain);
    const int damping = *servo.parameter(order::DampingGain);

    const QString path = file("servo.json");
    saveTo(path);
    ASSERT_EQ(choices.size(), 1);
    EXPECT_EQ(choices[0].mode, FileChoice::Mode::Save);
    EXPECT_EQ(choices[0].suggestedName, u"servo-ID1-Sub2.json");
    const ServoProfile saved = loadProfileFile(path); // the file zelk-cli restore and diff read
    EXPECT_EQ(saved.productCode, 0x290);
    EXPECT_EQ(saved.address, 0x41);
    ASSERT_NE(saved.entry(order::HoldingGain), nullptr);
    EXPECT_EQ(saved.entry(order::HoldingGain)->wire, holding);
    EXPECT_TRUE(message().startsWith(QStringLiteral("Saved %1 settings of ID 1 / Sub ID 2 (ZHV_290, 0x290) to ")
                                         .arg(saved.parameters.size())))
        << message().toStdString();
    EXPECT_EQ(list->progressBar()->value(), list->progressBar()->maximum());

    // The two gains are moved by different amounts, 7 and 3, so values shown in each other's row
    // would be noticed.
    setGainOnPage(order::HoldingGain, QString::number(holding + 7));
    setGainOnPage(order::DampingGain, QString::number(damping + 3));

    compareWith(path);
    EXPECT_EQ(choices.last().mode, FileChoice::Mode::Open);
    ASSERT_EQ(names(), (QStringList{u"HOLDING GAIN"_qs, u"DAMPING GAIN"_qs}));
    const int h = rowOf(u"HOLDING GAIN"_qs);
    const int d = rowOf(u"DAMPING GAIN"_qs);
    EXPECT_EQ(cell(h, ServoListWindow::ServoValueColumn), QString::number(holding + 7));
    EXPECT_EQ(cell(h, ServoListWindow::FileValueColumn), QString::number(holding));
    EXPECT_EQ(cell(d, ServoListWindow::ServoValueColumn), QString::number(damping + 3));
    EXPECT_EQ(cell(d, ServoListWindow::FileValueColumn), QString::number(damping));
    EXPECT_EQ(list->comparisonLabel()->text(),
              u"ID 1 / Sub ID 2 compared with servo.json: 2 values differ. Ticked values are written by "
              "\"Write file to servo...\"."_qs);
    // Every cell is read out; each tick box is named by its row and says whether it is ticked.
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < ServoListWindow::DifferenceColumnCount; ++column) {
            QAccessibleInterface *spoken = spokenCell(row, column);
            ASSERT_NE(spoken, nullptr);
            EXPECT_EQ(spoken->text(QAccessible::Name), cell(row, column));
        }
        EXPECT_TRUE(spokenCell(row, 0)->state().checkable);
        EXPECT_TRUE(spokenCell(row, 0)->state().checked);
    }

    // zelk-cli diff reads the same file against the same servo: the same two differences.
    const ProfileReadResult now = runTask(readServoProfile(&hub, 0x41));
    ASSERT_TRUE(now.profile) << now.error.toStdString();
    const QList<ProfileDifference> cli = diffProfiles(loadProfileFile(path), *now.profile);
    ASSERT_EQ(cli.size(), 2);
    for (const ProfileDifference &difference : cli) {
        const int row = rowOf(difference.name);
        ASSERT_GE(row, 0) << difference.name.toStdString();
        EXPECT_EQ(cell(row, ServoListWindow::ServoValueColumn), difference.servoValue);
        EXPECT_EQ(cell(row, ServoListWindow::FileValueColumn), difference.profileValue);
    }

    // DAMPING GAIN stays as it is: Space on its row unticks it.
    list->differenceTable()->setFocus();
    // Space acts on the current cell, so the row has to be made current first.
    list->differenceTable()->setCurrentCell(d, 0);
    QTest::keyClick(list->differenceTable(), Qt::Key_Space);
    EXPECT_EQ(list->differenceTable()->item(d, 0)->checkState(), Qt::Unchecked);
    EXPECT_FALSE(spokenCell(d, 0)->state().checked);

    // The other language: headings and buttons follow, the ticks stay.
    hub._toggleLanguage();
    EXPECT_EQ(list->differenceTable()->horizontalHeaderItem(ServoListWindow::ServoValueColumn)->text(), q("サーボの値"));
    EXPECT_EQ(list->differenceTable()->horizontalHeaderItem(ServoListWindow::FileValueColumn)->text(), q("ファイルの値"));
    EXPECT_EQ(list->comparisonLabel()->text(),
              q("ID 1 / サブID 2 と servo.json の比較: 2 件の値が異なります。チェックした値を「ファイルをサーボに書き込む...」"
                "で書き込みます。"));
    EXPECT_EQ(list->comparisonLabel()->accessibleName(), list->comparisonLabel()->text());
    EXPECT_EQ(list->writeButton()->accessibleName(), q("ファイルをサーボに書き込む..."));
    // Both tick states are checked, since rebuilding the rows for the new language could easily
    // tick them all again.
    EXPECT_EQ(list->differenceTable()->item(h, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(list->differenceTable()->item(d, 0)->checkState(), Qt::Unchecked);
    hub._toggleLanguage();

    // Forgets the frames sent so far, so the counts below cover the write alone.
    bus.clearWritten();
    press(list->writeButton());
    EXPECT_EQ(message(), u"The ticked value was written, read back and saved."_qs);
    // The value in use and the saved one are checked separately: a SET without its save would pass
    // the first check and be lost when the servo is switched off.
    EXPECT_EQ(*servo.parameter(order::HoldingGain), holding);
    EXPECT_EQ(*servo.savedParameter(order::HoldingGain), holding);
    EXPECT_EQ(*servo.parameter(order::DampingGain), damping + 3);
    // One SET, its group saved once; every other frame a read.
    EXPECT_EQ(savedLabels(), QList<int>{*saveLabelOf(order::HoldingGain)});
    EXPECT_EQ(changingFrames().size(), 2);
    // The table keeps what still differs.
    EXPECT_EQ(names(), QStringList{u"DAMPING GAIN"_qs});
    EXPECT_EQ(list->differenceTable()->item(0, 0)->checkState(), Qt::Unchecked);

    // A fresh compare reads the servo again: only the row that was left.
    compareWith(path);
    EXPECT_EQ(names(), QStringList{u"DAMPING GAIN"_qs});
    // A fresh comparison ticks its rows again; the tick removed before is not remembered.
    EXPECT_EQ(list->differenceTable()->item(0, 0)->checkState(), Qt::Checked);

    // Another servo chosen: the comparison was of ID 1 / Sub ID 2 and is gone.
    list->chooseRow(2);
    // Keeping the rows would let a later write send values compared for 1/2 to the servo chosen
    // now.
    EXPECT_EQ(rows(), 0);
}

TEST_F(ServoListProfileTest, AnotherProductsFileIsWrittenOnlyAfterTheWarning)
{
    // A value of its own in the file, so that finding 77 on the other servo later proves that it
    // came from there.
    bus.servoAt(0x01)->setParameter(order::HoldingGain, 77);
    const QString path = file("foc.json");
    saveTo(path);
    ASSERT_TRUE(QFile::exists(path));

    hub._setSelectedServoAddress(0x03); // ZS_200, typed on a page
    VirtualServo &plain = *bus.servoAt(0x03);
    const int before = *plain.parameter(order::HoldingGain);
    // If the second servo already had 77, the checks for "not written" and "written" could not be
    // told apart.
    ASSERT_NE(before, 77);

    // Without a comparison, Write compares first and writes nothing yet.
    bus.clearWritten();
    // The write asks for a file here because there is no comparison yet. The next two presses use
    // the one made by this press.
    nextPath = path;
    press(list->writeButton());
    EXPECT_TRUE(changingFrames().isEmpty());
    ASSERT_GT(rows(), 1);
    EXPECT_EQ(cell(0, ServoListWindow::NameColumn), u"Product"_qs);
    EXPECT_EQ(cell(0, ServoListWindow::ServoValueColumn), u"0x200 (ZS_200)"_qs);
    EXPECT_EQ(cell(0, ServoListWindow::FileValueColumn), u"0x290 (ZHV_290)"_qs);
    // The product is shown for information and has no tick box, as it is not a value that could be
    // written.
    EXPECT_FALSE(list->differenceTable()->item(0, 0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(message().contains(u"The file holds the settings of 0x290 (ZHV_290); the servo is 0x200 (ZS_200)."_qs));
    EXPECT_TRUE(message().endsWith(u"then press \"Write file to servo...\" again."_qs));
    // The FOC values this servo lacks are shown but cannot be ticked; HOLDING GAIN can.
    EXPECT_TRUE(message().contains(u"values of the file are not on this servo and cannot be written."_qs));
    int lacking = 0;
    // Starts at 1, since row 0 is the product. A servo value of "---" marks a parameter this servo
    // lacks, and such a row must offer no tick box.
    for (int row = 1; row < rows(); ++row) {
        const bool servoLacksIt = cell(row, ServoListWindow::ServoValueColumn) == u"---";
        lacking += servoLacksIt ? 1 : 0;
        EXPECT_EQ(bool(list->differenceTable()->item(row, 0)->flags() & Qt::ItemIsUserCheckable), !servoLacksIt)
            << cell(row, 0).toStdString();
    }
    // Without at least one such row the loop above would have tested half of the rule.
    EXPECT_GT(lacking, 0);
    ASSERT_GE(rowOf(u"HOLDING GAIN"_qs), 0);

    // Refused in Japanese: the warning names both products.
    hub._toggleLanguage();
    // A plain click, as the job now waits for the dialog and press() would wait for the job.
    QTest::mouseClick(list->writeButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return dialog() != nullptr; }));
    EXPECT_TRUE(list->isBusy());
    EXPECT_FALSE(list->saveButton()->isEnabled());
    EXPECT_EQ(dialog()->title(), q("別の製品"));
    EXPECT_TRUE(dialog()->messageLabel()->text().contains(u"0x290 (ZHV_290)"_qs));
    EXPECT_TRUE(dialog()->messageLabel()->text().contains(u"0x200 (ZS_200)"_qs));
    QTest::mouseClick(dialogButton(q("キャンセル")), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return !list->isBusy(); }));
    EXPECT_EQ(message(), q("別の製品のファイルのため、何も書き込んでいません。"));
    // Nothing has been cleared since before the first press, so this covers the comparison and the
    // refused write together.
    EXPECT_TRUE(changingFrames().isEmpty());
    EXPECT_EQ(*plain.parameter(order::HoldingGain), before);

    // Accepted in English after confirming.
    hub._toggleLanguage();
    QTest::mouseClick(list->writeButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return dialog() != nullptr; }));
    EXPECT_EQ(dialog()->title(), u"Another Product"_qs);
    EXPECT_EQ(dialog()->messageLabel()->text(),
              u"This file holds the settings of 0x290 (ZHV_290), but the servo at ID 3 / Sub ID 1 is 0x200 (ZS_200). "
              "Values another product does not know may set it up wrongly. Write the file anyway?"_qs);
    QTest::mouseClick(dialogButton(u"Write Anyway"_qs), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return !list->isBusy(); }, 20000));
    // The message speaks of one value: HOLDING GAIN is the single row that differs and can be
    // ticked.
    EXPECT_EQ(message(), u"The ticked value was written, read back and saved."_qs);
    EXPECT_EQ(*plain.parameter(order::HoldingGain), 77);
    EXPECT_EQ(*plain.savedParameter(order::HoldingGain), 77);
    EXPECT_FALSE(changingFrames().isEmpty());
    // The gain now agrees with the file and its row is gone, but the products still differ, so
    // their row stays at the top.
    EXPECT_LT(rowOf(u"HOLDING GAIN"_qs), 0);
    EXPECT_EQ(rowOf(u"Product"_qs), 0);
}

TEST_F(ServoListProfileTest, WhatFailsIsListed)
{
    // Four values differ; the servo stops taking one of them after the compare: it is listed as
    // failed, the others are written and read back, each with a save label saved once.
    const QString path = file("servo.json");
    saveTo(path);
    VirtualServo &servo = *bus.servoAt(0x01);
    const int orders[] = {order::HoldingGain, order::AlarmLevel, order::AlarmDelay, order::InjectionFrequency};
    QMap<int, int> before;
    for (int o : orders) {
        before[o] = *servo.parameter(o);
        // The file was saved before this, so it holds the old values and each servo value is one
        // above it: a file value of n is compared with n + 1.
        servo.setParameter(o, before[o] + 1);
    }
    compareWith(path);
    ASSERT_EQ(names(), (QStringList{u"HOLDING GAIN"_qs, u"ALARM LEVEL"_qs, u"ALARM DELAY"_qs, u"INJECTION FREQUENCY"_qs}));
    // This parameter has no save label. That is what puts it under "written but not saved" below,
    // and the test depends on it.
    ASSERT_FALSE(saveLabelOf(order::InjectionFrequency).has_value());
    // Done after the comparison on purpose. Had the servo lacked it earlier, the row would have
    // had no tick box and the write would not have tried it.
    servo.setSupported(order::AlarmLevel, false);

    bus.clearWritten();
    press(list->writeButton());
    // One failure does not stop the run: the values after ALARM LEVEL are still written. The lines
    // are compared in order, from what was written to the reason for the failure.
    EXPECT_EQ(message().split(u'\n'),
              (QStringList{u"Written and read back: HOLDING GAIN, ALARM DELAY, INJECTION FREQUENCY."_qs,
                           u"Saved: HOLDING GAIN, ALARM DELAY."_qs, u"Not written: ALARM LEVEL."_qs,
                           u"Written but not saved, kept until the servo is switched off: INJECTION FREQUENCY."_qs,
                           u"Failed:"_qs, u"ALARM LEVEL is Unsupported by this servo."_qs}));
    // Two labels for three written values, in the order of the values, as INJECTION FREQUENCY has
    // none.
    EXPECT_EQ(savedLabels(), (QList<int>{*saveLabelOf(order::HoldingGain), *saveLabelOf(order::AlarmDelay)}));
    for (int o : {int(order::HoldingGain), int(order::AlarmDelay)}) {
        EXPECT_EQ(servo.parameter(o), before[o]) << o;
        EXPECT_EQ(servo.savedParameter(o), before[o]) << o;
    }
    EXPECT_EQ(servo.parameter(order::InjectionFrequency), before[order::InjectionFrequency]);
    // The row that failed is still there to see.
    EXPECT_EQ(names(), QStringList{u"ALARM LEVEL"_qs});
}

TEST_F(ServoListProfileTest, ABrokenOrMissingFileSendsNothing)
{
    // The profiles that get as far as a product code use 656, which is 0x290, so the product is
    // not why they fail. The huge one is a valid profile followed by 1048576 spaces; spaces are
    // harmless in JSON, so its size is the one reason left to refuse it.
    const struct
    {
        const char *name;
        QByteArray content; // empty: the file does not exist
        const char *reason;
    } cases[] = {
        {"garbage.json", "{ not json", "The profile is not JSON"},
        {"other.json", R"({"format": "something-else", "formatVersion": 1})", "is not a ZELK servo profile"},
        {"unknown.json",
         R"({"format": "zelk-servo-profile", "formatVersion": 1, "productCode": 656, "parameters": [{"order": 250, "value": 1}]})",
         "Unknown order 250"},
        {"range.json",
         R"({"format": "zelk-servo-profile", "formatVersion": 1, "productCode": 656, "parameters": [{"order": 22, "value": 500}]})",
         "HOLDING GAIN: the value \"500\" is refused."},
        {"missing.json", {}, "Could not read"},
        // A good profile padded to past 1 MiB: refused before it is read whole.
        {"huge.json",
         QByteArray(R"({"format": "zelk-servo-profile", "formatVersion": 1, "productCode": 656, "parameters": []})")
             + QByteArray(1024 * 1024, ' '),
         "more than a settings profile can be (1048576 bytes at most)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.name);
        // An empty content leaves the file out, which makes the case of a missing file.
        if (!c.content.isEmpty()) {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.content);
        }
        bus.clearWritten();
        compareWith(path);
        // No frame at all, not even a read: the file is checked before the servo is asked for
        // anything.
        EXPECT_TRUE(bus.writtenFrames().isEmpty());
        EXPECT_TRUE(message().startsWith(u"This file cannot be used; nothing was sent to the servo.\n"_qs));
        EXPECT_TRUE(message().contains(q(c.reason))) << message().toStdString();
        EXPECT_EQ(rows(), 0);
        // Write file to servo compares first: the same refusal, nothing sent.
        press(list->writeButton());
        EXPECT_TRUE(bus.writtenFrames().isEmpty());
        EXPECT_TRUE(message().contains(q(c.reason)));
    }

    // A servo that stops answering while its settings are read: the older file stays whole.
    const QString path = file("kept.json");
    saveTo(path);
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    // The whole content is kept, because a save that opened the file first and failed later would
    // leave it shortened or empty.
    const QByteArray before = old.readAll();
    old.close();
    bus.removeServo(0x01);
    saveTo(path);
    EXPECT_TRUE(message().startsWith(u"The settings could not be read; no file was written.\nNo reply from the servo"_qs))
        << message().toStdString();
    // Opened again, so that reading starts at the beginning of what is on the disk now.
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), before);

    // A place that cannot be written.
    populateDefaultServos(bus);
    // The servo is back on the bus, so its settings can be read and the failure comes from the
    // folder that does not exist.
    saveTo(file("no-such-folder/servo.json"));
    EXPECT_TRUE(message().startsWith(u"The file was not written.\nCould not write "_qs)) << message().toStdString();

    // The dialog cancelled: nothing happens.
    bus.clearWritten();
    // With no path the choosers answer as a cancelled dialog would. Both jobs have to end with
    // their own message and send nothing.
    nextPath.reset();
    press(list->saveButton());
    EXPECT_EQ(message(), u"Nothing was saved."_qs);
    press(list->compareButton());
    EXPECT_EQ(message(), u"Nothing was compared."_qs);
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}

TEST_F(ServoListProfileTest, RefusedWhileAnotherRunHoldsTheBusAndNeverStartedTwice)
{
    using Setter = void (HomePageState::*)(bool);
    // Each case sets one busy flag of the hub through a pointer to its setter, and clears it again
    // at the end of the pass so that the next message has a single cause.
    const struct
    {
        Setter set;
        bool japanese;
        const char *message;
    } cases[] = {
        {&HomePageState::_setFirmwareUpdateBusy, false, "The firmware update is using the bus."},
        {&HomePageState::_setSynchroBusy, false, "Synchro learning is using the bus."},
        {&HomePageState::_setIsThisYouBusy, false, "IS THIS YOU is using the bus."},
        {&HomePageState::_setAutoTravelBusy, false, "AUTO TRAVEL is using the bus."},
        {&HomePageState::_setIsThisYouBusy, true, "IS THIS YOUがバスを使用中です。"},
    };
    nextPath = file("x.json");
    for (const auto &c : cases) {
        if (hub.isJapanese() != c.japanese)
            hub._toggleLanguage();
        (hub.*c.set)(true);
        bus.clearWritten();
        for (ZelkOutlineButton *button : {list->saveButton(), list->compareButton(), list->writeButton()}) {
            // A refused job ends at once, so press() returns and the message can be read straight
            // away.
            press(button);
            EXPECT_EQ(message(), q(c.message)) << button->label().toStdString();
        }
        // The refusal comes before the file dialog: the user is not asked for a file that could
        // not be used.
        EXPECT_TRUE(choices.isEmpty());
        EXPECT_TRUE(bus.writtenFrames().isEmpty()) << c.message;
        (hub.*c.set)(false);
    }
    if (hub.isJapanese())
        hub._toggleLanguage();

    // ID SCAN holds the bus.
    auto idScan = hub.scanServoId();
    // The scan starts running when it is called and is suspended at its first wait, so it already
    // holds the bus here.
    ASSERT_TRUE(hub.scanInProgress());
    press(list->saveButton());
    EXPECT_EQ(message(), u"ID SCAN is using the bus."_qs);
    // The scan is run to its end, which gives the bus back before the next part needs it.
    ASSERT_TRUE(runTask(std::move(idScan)).has_value());

    // While the file dialog is open the window's runs cannot start again.
    bool answered = false;
    // A dialog that stays open until the test sets the flag. It waits in short sleeps, so the
    // event loop goes on and the rest of the window can be tried meanwhile.
    list->setChooseFile([&](QWidget *, FileChoice choice) -> QCoro::Task<std::optional<QString>> {
        choices << choice;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1)); // stands in for the dialog
        while (!answered)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return file("twice.json");
    });
    QTest::mouseClick(list->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(list->isBusy());
    for (ZelkOutlineButton *button : {list->scanButton(), list->saveButton(), list->compareButton(), list->writeButton()})
        EXPECT_FALSE(button->isEnabled());
    // Called directly, past the disabled buttons: the jobs themselves have to refuse a second
    // start. Each returns at once, and the number of dialogs stays at one.
    runTask(list->saveSettings());
    runTask(list->compareWithFile());
    runTask(list->scanBus());
    EXPECT_EQ(choices.size(), 1);
    // Lets the first save go on; it has to finish normally in spite of the attempts in between.
    answered = true;
    ASSERT_TRUE(eventually([this] { return !list->isBusy(); }, 20000));
    EXPECT_TRUE(QFile::exists(file("twice.json")));
    EXPECT_TRUE(list->saveButton()->isEnabled());

    hub._disconnect();
    // Without a connection the comparison is refused with its own message; the chooser set above
    // is still in place and would answer if asked.
    press(list->compareButton());
    EXPECT_EQ(message(), u"ZELK is not connected."_qs);
}

TEST_F(ServoListProfileTest, ALostConnectionDuringTheWriteStopsAndSaysWhatWasWritten)
{
    const QString path = file("servo.json");
    saveTo(path);
    VirtualServo &servo = *bus.servoAt(0x01);
    // Four values of several groups differ from the file.
    const int orders[] = {order::HoldingGain, order::DampingGain, order::AlarmLevel, order::BoostGain};
    // The values the file holds. They are used to make the same differences for each pass and to
    // tell which values arrived.
    QMap<int, int> saved;
    for (int o : orders) {
        saved[o] = *servo.parameter(o);
        servo.setParameter(o, *servo.parameter(o) + 1);
    }

    enum class Loss { Disconnect, Unplug, WindowClosed };
    // The closed window comes last, because it deletes the list that the other two passes need.
    for (Loss loss : {Loss::Disconnect, Loss::Unplug, Loss::WindowClosed}) {
        SCOPED_TRACE(int(loss));
        if (!hub.isConnected()) {
            ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        }
        // Set again on each pass, as the pass before has already written one value back and left
        // the others different.
        for (int o : orders)
            servo.setParameter(o, saved[o] + 1);
        compareWith(path);
        ASSERT_EQ(rows(), 4);
        const QStringList compared = names();

        // The connection goes away as the second SET goes out.
        int sets = 0;
        const auto cut = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
            // The counter comes last in the condition, so it goes up for SET frames alone, not for
            // reads or saves. The slot acts on the second one and ignores those after it.
            if (std::uint8_t(frame[0]) != kSetHeader || frame[kProductFrameOrder] == char(order::ParamWrite) || ++sets != 2)
                return;
            // Unplugging happens inside the signal. Disconnecting and deleting the window are put
            // off to the event loop, since the code that sent the frame is still on the stack
            // here.
            if (loss == Loss::Unplug)
                bus.unplug();
            else if (loss == Loss::Disconnect)
                QTimer::singleShot(0, &hub, [this] { hub._disconnect(); });
            else
                QTimer::singleShot(0, list.data(), [this] { delete list.data(); });
        });
        bus.clearWritten();
        QTest::mouseClick(list->writeButton(), Qt::LeftButton);
        if (loss == Loss::WindowClosed) {
            // The write goes on without its window and touches nothing of it afterwards.
            ASSERT_TRUE(eventually([&] { return !list; }));
            // Values can share a save label, and a label is saved once, so the number of saves to
            // wait for is that of different labels, not of values.
            QSet<int> labels;
            for (int o : orders)
                labels.insert(*saveLabelOf(o));
            ASSERT_TRUE(eventually([&] { return savedLabels().size() == labels.size(); }, 20000));
            for (int o : orders)
                EXPECT_EQ(servo.parameter(o), saved[o]) << o;
            // Gives whatever is left of the write time to run after its window is gone; a late
            // access to the window would show here.
            pump(100);
            QObject::disconnect(cut);
            break;
        }
        ASSERT_TRUE(eventually([this] { return !list->isBusy(); }, 30000));
        QObject::disconnect(cut);
        const QStringList lines = message().split(u'\n');
        ASSERT_GE(lines.size(), 4) << message().toStdString();
        EXPECT_EQ(lines[0], u"The write stopped: the connection to the servo was lost."_qs);
        // The first value arrived; the rest did not; nothing was saved.
        EXPECT_EQ(lines[1], u"Written and read back: %1."_qs.arg(compared[0]));
        // The second value counts as not written although its frame went out, since it was never
        // read back. With four rows compared, this line names the last three.
        EXPECT_EQ(lines[2], u"Not written: %1."_qs.arg(compared.mid(1).join(u", "_qs)));
        EXPECT_TRUE(lines.contains(u"Failed:"_qs));
        // The first row is looked up by name, as the order of the table need not be that of the
        // array above.
        const ParameterInfo *first = findParameter(compared[0]);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(servo.parameter(first->order), saved[first->order]);
        EXPECT_TRUE(savedLabels().isEmpty());
        EXPECT_TRUE(list->writeButton()->isEnabled());
        if (loss == Loss::Unplug) {
            // After an unplug the hub is disconnected here as well, so the next pass finds it
            // unconnected and connects to the bus that was plugged in again.
            hub._disconnect();
            bus.plugIn();
        }
    }
}

TEST_F(ServoListProfileTest, TheSystemFileDialogGivesThePathOrNothing)
{
    // Dialogs are looked up among the children of the Servos window. One that was closed may not
    // be deleted yet, so hidden ones are passed over.
    const auto openDialog = [this]() -> QFileDialog * {
        for (QFileDialog *d : list->findChildren<QFileDialog *>())
            if (d->isVisible())
                return d;
        return nullptr;
    };
    FileChoice save;
    save.mode = FileChoice::Mode::Save;
    save.title = u"Save settings"_qs;
    save.nameFilter = u"ZELK servo profile (*.json)"_qs;
    save.suggestedName = u"servo-ID1-Sub1.json"_qs;
    save.defaultSuffix = u"json"_qs;
    auto saving = chooseFileWithSystemDialog(list, save);
    // The call above runs until it waits for the user, so the dialog is already open when it
    // returns.
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->windowTitle(), u"Save settings"_qs);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    dialog->setDirectory(dir.path());
    // Given without an ending: the default suffix turns "chosen" into chosen.json, which is the
    // path expected below.
    dialog->selectFile(u"chosen"_qs);
    // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the file
    // dialog's own version still runs and adds the suffix.
    static_cast<QDialog *>(dialog)->accept(); // as the dialog's own button does
    EXPECT_EQ(runTask(std::move(saving)), std::optional<QString>(file("chosen.json")));

    // The mode is left at its default, which has to be opening an existing file.
    FileChoice open;
    open.title = u"Compare with file"_qs;
    auto opening = chooseFileWithSystemDialog(list, open);
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->reject();
    EXPECT_EQ(runTask(std::move(opening)), std::nullopt);

    // The window goes away while its dialog is open: no answer, nothing touched.
    auto orphaned = chooseFileWithSystemDialog(list, open);
    ASSERT_NE(openDialog(), nullptr);
    // Deleting the window takes its dialog along. The waiting coroutine still has to finish, with
    // no path, and not wait for an answer that cannot come.
    delete list.data();
    EXPECT_EQ(runTask(std::move(orphaned)), std::nullopt);
}

// SERVO TEST streams to ID 1 / Sub ID 1 while the Servos window writes a file to ID 1 / Sub ID 2: no
// position command goes between the write's first and last frame, the page says why, choosing
// another row meanwhile is refused (the stream would follow it), and the stream comes back after.
TEST_F(ServoListProfileTest, ServoTestsStreamGivesWayToAWriteAndComesBack)
{
    press(list->scanButton());
    ASSERT_EQ(list->table()->rowCount(), 3);
    list->chooseRow(1);
    ASSERT_EQ(hub.selectedServoAddress(), 0x41);
    const QString path = file("servo.json");
    saveTo(path);
    VirtualServo &servo = *bus.servoAt(0x41);
    // Sets both the value in use and the saved one to 3 after the file was made. The check below
    // makes sure that the file holds another value and that this is the one difference.
    servo.restoreParameter(order::HoldingGain, 3, 3);
    compareWith(path);
    ASSERT_EQ(names(), QStringList{u"HOLDING GAIN"_qs});

    bus.setZeroLatency(false); // wire times: the write lasts long enough for the stream to try
    window.tabBar()->setCurrentIndex(5);
    auto *test = qobject_cast<CommunicationPage *>(window.page(5));
    ASSERT_NE(test, nullptr);
    QTest::mouseClick(test->button(QStringLiteral("STOP")), Qt::LeftButton); // streaming starts
    // Counts the frames that start with 0xA4, the position commands. The comparison adds 1 or 0
    // for each frame.
    const auto positionCommands = [this] {
        int n = 0;
        for (const QByteArray &frame : bus.writtenFrames())
            n += std::uint8_t(frame[0]) == 0xA4;
        return n;
    };
    // The stream has to be running before the write starts, otherwise its absence during the write
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return positionCommands() > 3; }));

    bool pausedShown = false;
    bool rowRefused = false;
    // The first changing frame marks the moment when the write holds the bus. The checks run from
    // a timer, outside the signal but still during the write, and once only.
    const auto hook = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
        if (std::uint8_t(frame[0]) == kSetHeader && !pausedShown) {
            pausedShown = true;
            QTimer::singleShot(0, list, [&] {
                EXPECT_TRUE(test->busPausedLabel()->isVisible());
                EXPECT_EQ(test->busPausedLabel()->text(),
                          u"Paused: Writing a file to a servo is using the bus. The stream goes on when it ends."_qs);
                list->chooseRow(0);
                // Refused means both: the selected address is still 0x41 and the window tells the
                // reason.
                rowRefused = hub.selectedServoAddress() == 0x41
                             && message() == u"Writing a file to a servo is using the bus."_qs;
            });
        }
    });
    // Cleared before the press, so the frames looked at below begin with this write.
    bus.clearWritten();
    press(list->writeButton());
    QObject::disconnect(hook);
    // Both flags start as false, so the checks inside the timer cannot be skipped without failing
    // the test.
    EXPECT_TRUE(pausedShown);
    EXPECT_TRUE(rowRefused);
    EXPECT_EQ(servo.parameter(order::HoldingGain), loadProfileFile(path).entry(order::HoldingGain)->wire);

    // A copy, since the stream goes on adding frames to the bus record while the test counts.
    const QList<QByteArray> frames = bus.writtenFrames();
    qsizetype first = -1, last = -1;
    // Finds the first and the last changing frame; the stretch between them is where no position
    // command may appear. Position commands before or after it are allowed.
    for (qsizetype i = 0; i < frames.size(); ++i) {
        if (std::uint8_t(frames[i][0]) == kSetHeader) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    ASSERT_GE(first, 0);
    for (qsizetype i = first; i <= last; ++i)
        EXPECT_NE(std::uint8_t(frames[i][0]), 0xA4) << "a position command inside the write, frame " << i;
    // The write's own reads and writes are all to the servo it started with.
    for (qsizetype i = first; i <= last; ++i) {
        // Looks at the frames starting with 0x20 or 0x21, whose byte 3 is the address. One to
        // another servo would mean that the write had followed the attempted change of row.
        if (std::uint8_t(frames[i][0]) == kSetHeader || std::uint8_t(frames[i][0]) == 0x21) {
            EXPECT_EQ(std::uint8_t(frames[i][3]), 0x41) << i;
        }
    }
    // The stream is back.
    const int before = positionCommands();
    // Measured from a fresh count, because position commands sent before the write took the bus
    // may already be in the record.
    ASSERT_TRUE(eventually([&] { return positionCommands() > before + 3; }));
    EXPECT_FALSE(test->busPausedLabel()->isVisible());
}
