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

// FOC SETTING: the motor-control parameters of servos with field-oriented control. Numbers are
// shown with three decimals and travel as thousandths; the page follows no streams.
class FocSettingPage : public TabPage
{
    Q_OBJECT

public:
    FocSettingPage(SettingOps ops, ShowMessage showMessage, QWidget *parent = nullptr);
    ~FocSettingPage() override;

    // The field's text as a number; none for placeholders and anything that is not one.
    static std::optional<double> _parseEditableValue(const QString &text);
    // The wire value (thousandths, halves away from zero) of a value within min..max.
    static std::optional<int> _encodeX1000(const QString &text, double min, double max);
    static std::optional<int> _encodeSignedX1000(const QString &text, double min, double max);
    // The page shows HALL ADVANCE with the opposite sign of the servo's value; the same rule
    // converts both ways.
    static QString _hallTimingUiFromWire(const QString &text);
    static QString _hallTimingWireFromUi(const QString &text);
    // "Enter a value from 0.000 to 65.535."
    static QString _rangeMessage(double min, double max);
    static constexpr int kRangeMessageMs = 1200;

    QString valueText(int order) const;
    SettingBlock *block(int order) const;
    ZelkTextField *valueField(int order) const;
    ZelkSelectBox *selectBox(int order) const;

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    struct Parameter;

    Parameter *_parameterOf(int order) const;
    void _setText(int order, const QString &text);
    QCoro::Task<> _loadNumeric(int order);
    QCoro::Task<> _loadSelect(int order);
    QCoro::Task<> _setNumericAndSave(int order);
    QCoro::Task<> _setSelectAndSave(int order);
    QCoro::Task<> _setFixedNumericAndReload(int order);

    SettingOps _ops;
    ShowMessage _showMessage;
    std::vector<std::unique_ptr<Parameter>> _parameters;
};

} // namespace zelk
