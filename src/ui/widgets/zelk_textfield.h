#pragma once

#include "widgets/zelk_outline.h"

#include <QString>

#include <functional>
#include <optional>

class QLineEdit;

namespace zelk {

// What a ZelkTextField lets the user type.
struct ZelkTextFieldOptions
{
    // Range filter on integers; only the BASIC SETTING page sets it.
    std::optional<int> minValue;
    std::optional<int> maxValue;
    bool allowDecimal = false;
    // A leading "-" is allowed.
    bool allowSigned = false;
    // Most digits after the decimal point.
    int fractionDigits = 3;
};

// A one-line numeric input inside a ZelkOutline.
class ZelkTextField : public ZelkOutline
{
    Q_OBJECT

public:
    ZelkTextField(const QString &value, std::function<void(const QString &text)> onChanged, qreal width,
                  const ZelkTextFieldOptions &options = {}, QWidget *parent = nullptr);
    ~ZelkTextField() override;

    // The text the field holds after the user turned oldText into newText: newText, newText
    // cleaned of what may not be typed, or oldText when the edit is refused.
    static QString filterEdit(const QString &oldText, const QString &newText, const ZelkTextFieldOptions &options);
    // The on-screen keyboard to offer for these options.
    static Qt::InputMethodHints inputHintsFor(const ZelkTextFieldOptions &options);

    // QWidget::update() repaints; the overload below takes the page's new value.
    using ZelkOutline::update;
    // Called after every redraw of the page. A value that differs from the previous one and from
    // what the field shows replaces the text (cursor to the end) without calling onChanged; any
    // other call leaves the user's editing alone.
    void update(const QString &value);
    void setOnChanged(std::function<void(const QString &text)> onChanged);
    // The name assistive technology reads for the field: its row's or block's title ("Target
    // Sub ID", "HOLDING GAIN"). The text itself is the field's value, not its name.
    void setLabel(const QString &label);
    QString label() const;

    QString value() const { return _value; }
    QString text() const;
    const ZelkTextFieldOptions &options() const { return _options; }
    QLineEdit *lineEdit() const { return _edit; }

private:
    friend class ZelkEditFilter;

    void _userEdited(const QString &text);

    QString _value;
    std::function<void(const QString &)> _onChanged;
    ZelkTextFieldOptions _options;
    // The text as last accepted, i.e. before the edit being filtered.
    QString _editText;
    bool _updating = false;
    QLineEdit *_edit;
};

} // namespace zelk
