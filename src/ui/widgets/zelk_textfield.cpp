#include "widgets/zelk_textfield.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QValidator>

#include <algorithm>

namespace zelk {

namespace {

bool isAsciiDigit(QChar ch)
{
    return ch >= u'0' && ch <= u'9';
}
} // namespace

// Runs every user edit of the line edit through ZelkTextField::filterEdit. A refused edit is
// reported as Invalid, so the line edit rolls it back with its own undo (text and cursor as they
// were); a cleaned edit is rewritten in place.
class ZelkEditFilter : public QValidator
{
public:
    explicit ZelkEditFilter(ZelkTextField *field)
        : QValidator(field)
        , _field(field)
    {
    }

    State validate(QString &input, int &pos) const override
    {
        // The field's own replacements (placeholders such as "LOAD TIMEOUT" included) are not edits.
        if (_field->_updating || input == _field->_editText)
            return Acceptable;
        const QString result = ZelkTextField::filterEdit(_field->_editText, input, _field->_options);
        if (result == input)
            return Acceptable;
        if (result == _field->_editText)
            return Invalid;
        // Only the digits-only rule cleans: keep the cursor behind the same digits.
        const auto removedBeforeCursor = std::count_if(input.cbegin(), input.cbegin() + std::clamp<qsizetype>(pos, 0, input.size()),
                                                       [](QChar ch) { return !isAsciiDigit(ch); });
        pos = std::clamp<int>(pos - static_cast<int>(removedBeforeCursor), 0, static_cast<int>(result.size()));
        input = result;
        return Acceptable;
    }

private:
    ZelkTextField *_field;
};

ZelkTextField::ZelkTextField(const QString &value, std::function<void(const QString &)> onChanged, qreal width,
                             const ZelkTextFieldOptions &options, QWidget *parent)
    : ZelkOutline(width, nullptr, parent)
    , _value(value)
    , _onChanged(std::move(onChanged))
    , _options(options)
    , _editText(value)
    , _edit(new QLineEdit)
{
    _edit->setFrame(false);
    _edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _edit->setMinimumSize(0, 0);
    // A style sheet rather than a palette: the application's style sheet would override a palette.
    _edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0;"
                                        " color: white; selection-color: white;"
                                        " selection-background-color: rgba(40, 180, 185, 102); }"));
    _edit->setInputMethodHints(inputHintsFor(options));
    _edit->setText(value);
    _edit->setValidator(new ZelkEditFilter(this));
    setChild(_edit);

    connect(_edit, &QLineEdit::textEdited, this, &ZelkTextField::_userEdited);
}

ZelkTextField::~ZelkTextField()
{
    // The line edit outlives this part of the object (the base class deletes it) and, if it has
    // the focus, validates once more on its way out: it must not call back into a dead field.
    _edit->setValidator(nullptr);
    disconnect(_edit, nullptr, this, nullptr);
}

QString ZelkTextField::filterEdit(const QString &oldText, const QString &newText, const ZelkTextFieldOptions &options)
{
    QString text = newText;
    if (options.allowDecimal) {
        const QString pattern = (options.allowSigned ? QStringLiteral("-?") : QString())
                                % QStringLiteral("\\d*(?:\\.\\d{0,")
                                % QString::number(std::max(0, options.fractionDigits)) % QStringLiteral("})?");
        if (!QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch())
            return oldText;
    } else if (options.allowSigned) {
        static const QRegularExpression signedInteger(QRegularExpression::anchoredPattern(QStringLiteral("-?\\d*")));
        if (!signedInteger.match(text).hasMatch())
            return oldText;
    } else {
        text.removeIf([](QChar ch) { return !isAsciiDigit(ch); });
    }

    if (options.minValue || options.maxValue) {
        if (text.isEmpty())
            return text;
        bool isInteger = false;
        const qlonglong number = text.toLongLong(&isInteger);
        if (!isInteger)
            return oldText;
        if (options.minValue && number < *options.minValue)
            return oldText;
        if (options.maxValue && number > *options.maxValue)
            return oldText;
    }
    return text;
}

Qt::InputMethodHints ZelkTextField::inputHintsFor(const ZelkTextFieldOptions &options)
{
    // Qt has one hint for "number with point and sign"; plain digits get the narrower one.
    if (options.allowDecimal || options.allowSigned)
        return Qt::ImhFormattedNumbersOnly;
    return Qt::ImhDigitsOnly;
}

void ZelkTextField::update(const QString &value)
{
    const QString previous = _value;
    _value = value;
    if (value == previous || value == _edit->text())
        return;
    _updating = true;
    _editText = value;
    _edit->setText(value);
    _edit->setCursorPosition(static_cast<int>(value.size()));
    _updating = false;
}

void ZelkTextField::setOnChanged(std::function<void(const QString &)> onChanged)
{
    _onChanged = std::move(onChanged);
}

void ZelkTextField::setLabel(const QString &label)
{
    _edit->setAccessibleName(label);
}

QString ZelkTextField::label() const
{
    return _edit->accessibleName();
}

QString ZelkTextField::text() const
{
    return _edit->text();
}

void ZelkTextField::_userEdited(const QString &text)
{
    if (_updating || text == _editText)
        return;
    _editText = text;
    // Copied: the page may replace the callback (or this field) while it runs.
    const auto onChanged = _onChanged;
    if (onChanged)
        onChanged(text);
}

} // namespace zelk
