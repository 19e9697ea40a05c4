#pragma once

// Shared by the BASIC SETTING page tests: the page in a window on a hub connected to the virtual
// servo bus, redrawn from the hub the way the main window does, and what a user can see and press.

#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "overlay_dialog.h"
#include "pages/basic_setting_page.h"
#include "pages/page_factories.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "snack_bar.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

namespace zelk::test {

// A frame with its CRC-8/MAXIM, worked out here rather than by the code under test.
inline QByteArray wireFrame(std::initializer_list<int> values)
{
    QByteArray out;
    unsigned crc = 0;
    for (int v : values) {
        out.append(static_cast<char>(v));
        crc ^= static_cast<unsigned>(v & 0xFF);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x8Cu : crc >> 1;
    }
    out.append(static_cast<char>(crc));
    return out;
}

inline HubView viewOf(const HomePageState &hub) { return hubViewOf(hub); }

// What the user sees and presses on a page and in the dialogs of its window.
class PageDriver
{
public:
    QWidget window;
    TabPage *page = nullptr;
    SnackBar *snackBar = nullptr;
    // Every message shown, with its duration.
    QStringList messages;
    QList<int> durations;

    PageDriver()
    {
        window.resize(980, 740);
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, Qt::black);
        window.setPalette(palette);
        snackBar = new SnackBar(&window);
    }

    ShowMessage showMessage()
    {
        return [this](const QString &message, int durationMs) {
            messages << message;
            durations << durationMs;
            snackBar->showMessage(message, durationMs);
        };
    }

    void place(TabPage *newPage)
    {
        page = newPage;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 90, 0, 0); // where the app bar and the tab bar would be
        layout->addWidget(page);
        window.show();
        snackBar->raise();
    }

    ZelkOutlineButton *button(const char *name) const
    {
        return page->findChild<ZelkOutlineButton *>(QString::fromLatin1(name));
    }
    void press(const char *name)
    {
        ZelkOutlineButton *b = button(name);
        ASSERT_NE(b, nullptr) << name;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    QString label(const char *name) const
    {
        auto *l = page->findChild<QLabel *>(QString::fromLatin1(name));
        return l ? l->text() : QStringLiteral("<no label %1>").arg(QString::fromLatin1(name));
    }
    ZelkTextField *field(const char *name) const
    {
        return page->findChild<ZelkTextField *>(QString::fromLatin1(name));
    }
    QString fieldText(const char *name) const
    {
        ZelkTextField *f = field(name);
        return f ? f->text() : QStringLiteral("<no field>");
    }
    // Selects the field's text and types over it, key by key.
    void type(const char *name, const QString &text)
    {
        ZelkTextField *f = field(name);
        ASSERT_NE(f, nullptr) << name;
        f->lineEdit()->setFocus();
        f->lineEdit()->selectAll();
        if (text.isEmpty())
            QTest::keyClick(f->lineEdit(), Qt::Key_Backspace);
        else
            QTest::keyClicks(f->lineEdit(), text);
    }
    ZelkSelectBox *beepBox() const { return page->findChild<ZelkSelectBox *>(QStringLiteral("beepBox")); }
    QString identity() const
    {
        return label("productLine") + QStringLiteral(" | ") + label("modelLine") + QStringLiteral(" | ") + label("versionLine");
    }
    QString currentValues() const
    {
        return label("neutralCurrent") + QStringLiteral(" | ") + label("plusTravelCurrent") + QStringLiteral(" | ") + label("minusTravelCurrent");
    }

    // ---- dialogs ----
    OverlayDialog *topDialog() const
    {
        const auto open = OverlayDialog::openDialogs(const_cast<QWidget *>(&window));
        return open.isEmpty() ? nullptr : open.last();
    }
    bool waitForDialog(const QString &objectName)
    {
        return eventually([&] { return topDialog() && topDialog()->objectName() == objectName; });
    }
    bool waitForNoDialog()
    {
        return eventually([&] { return topDialog() == nullptr; });
    }
    // Title, then every other text of the card, one per line.
    QString dialogTexts() const
    {
        OverlayDialog *d = topDialog();
        if (!d)
            return QStringLiteral("<no dialog>");
        QStringList texts;
        for (auto *l : d->findChildren<QLabel *>()) {
            if (l->isVisibleTo(d) && !l->text().isEmpty())
                texts << l->text();
        }
        return texts.join(u'\n');
    }
    QStringList dialogButtons() const
    {
        QStringList texts;
        if (OverlayDialog *d = topDialog()) {
            for (auto *b : d->findChildren<QPushButton *>())
                texts << b->text();
        }
        return texts;
    }
    QString dialogLabel(const char *name) const
    {
        OverlayDialog *d = topDialog();
        auto *l = d ? d->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
        return l ? l->text() : QString();
    }
    void pressDialogButton(const QString &text)
    {
        OverlayDialog *d = topDialog();
        ASSERT_NE(d, nullptr) << "no dialog for " << text.toStdString();
        for (auto *b : d->findChildren<QPushButton *>()) {
            if (b->text() == text) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        }
        FAIL() << "no button " << text.toStdString();
    }
    // Opens the drop-down with a click, points at the row and confirms it with Return.
    static void choose(ZelkSelectBox *box, const QString &label)
    {
        ASSERT_NE(box, nullptr);
        QComboBox *combo = box->comboBox();
        QTest::mouseClick(combo, Qt::LeftButton);
        QAbstractItemView *list = combo->view();
        ASSERT_TRUE(eventually([&] { return list->isVisible(); }));
        const QModelIndex row = list->model()->index(combo->findText(label), 0);
        ASSERT_TRUE(row.isValid());
        list->setCurrentIndex(row);
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_TRUE(eventually([&] { return !list->isVisible(); }));
    }
};

// The page built by its factory on a hub connected to "VIRTUAL" (replies on the next event-loop
// turn), with the console captured.
class BasicSettingOnBus : public ::testing::Test
{
protected:
    BasicSettingOnBus()
    {
        setLogSink([this](const QString &line) { log << line; });
        bus.setZeroLatency(true);
        ui.place(createBasicSettingPage(PageContext{hub, ui.showMessage()}, &ui.window));
        page = static_cast<BasicSettingPage *>(ui.page);
        QObject::connect(&hub, &HomePageState::changed, page, [this] { page->setHubView(viewOf(hub)); });
        page->setHubView(viewOf(hub));
    }
    ~BasicSettingOnBus() override
    {
        // Dialogs a failed test left open end their waits before the hub goes.
        for (auto *d : OverlayDialog::openDialogs(&ui.window))
            d->done(-1);
        pump(5);
        setLogSink({});
    }

    void connectBus() { ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName())); }
    VirtualServo &addServo(int id, int subId, int surface = 0, int product = 0x290, int version = 0x102)
    {
        VirtualServo &servo = bus.addServo(((subId - 1) << 6) | id, product, version, false);
        servo.setSurface(surface);
        return servo;
    }
    // The frames of one order the adapter wrote, as "address:value" (the value byte of 1-byte SETs).
    QStringList setsOf(int order) const
    {
        QStringList out;
        for (const QByteArray &f : bus.writtenFrames()) {
            if (f.size() >= 8 && quint8(f[0]) == 0x20 && quint8(f[4]) == order)
                out << QStringLiteral("%1:%2").arg(quint8(f[3])).arg(quint8(f[5]));
        }
        return out;
    }

    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    PageDriver ui;
    BasicSettingPage *page = nullptr;
    QStringList log;
};

} // namespace zelk::test
