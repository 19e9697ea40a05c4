#pragma once

#include "pages/tab_page.h"

#include <memory>

namespace zelk {

class HomePageState;
struct TelemetryRecordingShelf;

// What a page's factory may use: the hub (whose operations it binds into the page's callbacks) and
// the window's message bar.
struct PageContext
{
    HomePageState &hub;
    ShowMessage showMessage;
};

// One factory per tab, each in its page's own file. The window owns the returned page.
TabPage *createBasicSettingPage(const PageContext &context, QWidget *parent);
TabPage *createGainSettingPage(const PageContext &context, QWidget *parent);
TabPage *createModeSettingPage(const PageContext &context, QWidget *parent);
TabPage *createFocSettingPage(const PageContext &context, QWidget *parent);
TabPage *createSynchroPage(const PageContext &context, QWidget *parent);
TabPage *createServoTestPage(const PageContext &context, QWidget *parent);
// Where the SERVO TEST pages of the hub's window keep their last recording.
std::shared_ptr<TelemetryRecordingShelf> servoTestRecordingShelf(HomePageState &hub);
TabPage *createFirmwareUpdatePage(const PageContext &context, QWidget *parent);

} // namespace zelk
