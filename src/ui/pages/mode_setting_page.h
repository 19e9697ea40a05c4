#pragma once

#include "pages/setting_block.h"
#include "pages/tab_page.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace zelk {

class ZelkSelectBox;
class ZelkTextField;

// MODE SETTING: alarm level and delay, slow start, motion angle, stop mode, interpolate and PWM
// modes, each with LOAD and SET.
class OutputSettingPage : public TabPage
{
    Q_OBJECT

public:
    // streams: the seven mode streams, by order.
    // showMessage tells the user about a typed value outside the parameter's range.
    OutputSettingPage(SettingOps ops, const TextStreams &streams, ShowMessage showMessage = {},
                      QWidget *parent = nullptr);
    ~OutputSettingPage() override;

    // A read value as the order's drop-down shows it (orders without choices keep the text).
    static QString _displayForSelect(int order, const QString &text);
    // The wire value of the page's text for an order; none when there is nothing to send.
    static std::optional<qint64> _rawValueFromText(int order, const QString &text);

    QString valueText(int order) const;
    // The block that holds the order's row.
    SettingBlock *block(int order) const;
    ZelkTextField *valueField(int order) const;
    ZelkSelectBox *selectBox(int order) const;
    // The order's LOAD or SET button.
    ZelkOutlineButton *button(int order, const QString &label) const;

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    struct Value;

    Value *_valueOf(int order) const;
    void _setText(int order, const QString &text);
    QCoro::Task<> _load(int order);
    QCoro::Task<> _setAndSave(int order);

    SettingOps _ops;
    ShowMessage _showMessage;
    std::vector<SettingBlock *> _blocks;
    std::vector<std::unique_ptr<Value>> _values;
    std::vector<Subscription> _subscriptions;
};

} // namespace zelk
