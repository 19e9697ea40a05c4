#pragma once
// What the FW UPDATE page's files share: its constants, small helpers and the guard of its busy mark.

#include "pages/firmware_update_page.h"
#include "widgets/zelk_outline.h"

#include <QColor>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <exception>
#include <optional>

namespace zelk::fwpage {

using namespace std::chrono_literals;

inline constexpr auto kReReadDelay = 100ms;
inline constexpr int kLabelColumnWidth = 170;
inline constexpr int kDialogTextWidth = 460;
inline constexpr QRgb kWarningRed = 0xFFFF5252;
inline constexpr QRgb kWarningAmber = 0xFFFFC107;
inline const char kKeepSettingsKey[] = "firmwareUpdate/keepSettings";

inline QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

inline std::optional<int> integerOf(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    if (!ok || value < 0 || value > 0xFFFF)
        return std::nullopt;
    return int(value);
}

inline QWidget *thinLine(QWidget *parent = nullptr)
{
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(kZelkOutlineColor));
    line->setPalette(pal);
    return line;
}

} // namespace zelk::fwpage

namespace zelk {

// Sets busy for one operation and clears it on every way out (early with release()).
class InfoPage::BusyGuard
{
public:
    explicit BusyGuard(InfoPage *page) : _page(page) { page->_state.busy = true; }
    ~BusyGuard() { release(); }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

    void release()
    {
        if (_released)
            return;
        _released = true;
        if (_page) {
            _page->_state.busy = false;
            _page->_redraw();
        }
    }

private:
    QPointer<InfoPage> _page;
    bool _released = false;
};

} // namespace zelk
