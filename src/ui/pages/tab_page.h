#pragma once

#include "hub/bus_owner.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace zelk {

class SerialPort;

// What the window hands every page whenever the hub redraws. Pages keep the previous view and react
// only to what changed.
struct HubView
{
    bool isJapanese = false;
    bool isConnected = false;
    int selectedServoAddress = 1;
    bool firmwareUpdateBusy = false;
    bool synchroBusy = false;
    bool isThisYouBusy = false;
    bool autoTravelBusy = false;
    // The run that holds the bus (any of them), and the sentence that names it in the current
    // language; a page shows it where it cannot do what it would otherwise do.
    std::optional<BusUse> busHolder;
    QString busMessage;
    // The open port, for pages that write frames themselves; null while disconnected.
    SerialPort *port = nullptr;

    bool operator==(const HubView &) const = default;
};

// One tab's page.
class TabPage : public QWidget
{
public:
    using QWidget::QWidget;

    // Called with the hub's state at creation and after every redraw of the hub.
    void setHubView(const HubView &view)
    {
        const HubView previous = _view;
        const bool first = !_hasView;
        _view = view;
        _hasView = true;
        hubViewChanged(previous, first);
    }
    const HubView &hubView() const { return _view; }

    // The window is about to close. A page whose run holds the bus ends it as its Cancel does and
    // gives true once the window may close; false keeps the window open to show what went wrong.
    virtual QCoro::Task<bool> endRunBeforeClose() { co_return true; }

    // The user left the tab and the page is destroyed on the next turn of the event loop: what it
    // sends on its own ends now, not then.
    virtual void leave() {}

    // The text of the page's current language.
    QString _help(const QString &english, const QString &japanese) const
    {
        return _view.isJapanese ? japanese : english;
    }

protected:
    // React to the new view; first is true for the first call.
    virtual void hubViewChanged(const HubView &previous, bool first) = 0;

private:
    HubView _view;
    bool _hasView = false;
};

// A short message at the bottom of the window for durationMs (4000 is the usual length); a new
// message replaces the one showing.
using ShowMessage = std::function<void(const QString &message, int durationMs)>;

} // namespace zelk
