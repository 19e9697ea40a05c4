#pragma once

#include "pages/setting_block.h"
#include "pages/tab_page.h"

#include <QCoroTask>

#include <map>
#include <optional>
#include <vector>

namespace zelk {

class ZelkTextField;

// GAIN SETTING: the four position-control gains, each with steps that send at once, LOAD and SET.
class InputSettingPage : public TabPage
{
    Q_OBJECT

public:
    // streams: the holding, integer, damping and boost gain streams, by order. showMessage tells
    // the user about a typed value outside the gain's range.
    InputSettingPage(SettingOps ops, const TextStreams &streams, ShowMessage showMessage = {},
                     QWidget *parent = nullptr);
    ~InputSettingPage() override;

    // The field's text as a value to send; none for placeholders and non-numbers.
    static std::optional<qint64> _tryParseEditableValue(const QString &text);
    // The value a step leads to: value + step (saturating), then kept inside the block's range.
    static int _steppedValue(int order, qint64 value, int step);

    QString valueText(int order) const;
    SettingBlock *block(int order) const;
    ZelkTextField *valueField(int order) const;

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    struct Block;

    Block *_blockOf(int order) const;
    void _setText(int order, const QString &text);
    void _stepAndSet(int order, int step);
    QCoro::Task<> _saveCurrentValue(int order);
    QCoro::Task<> _load(int order);

    SettingOps _ops;
    ShowMessage _showMessage;
    std::vector<std::unique_ptr<Block>> _blocks;
    std::vector<Subscription> _subscriptions;
};

} // namespace zelk
