#include "widgets/zelk_selectbox.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QWheelEvent>

#include <algorithm>

namespace zelk {

namespace {

constexpr QRgb kListBackground = 0xFF2B2B2B;
// Room for the drop-down arrow at the right end of the box.
constexpr qreal kArrowBoxWidth = 18;
// Long texts ("LOAD TIMEOUT" in a narrow box) shrink down to this before they are elided.
constexpr qreal kSmallestTextPixels = 9;
constexpr int kListItemHeight = 40;

// The closed drop-down: no frame, no fill, the text centred and a small white arrow.
class SelectCombo : public QComboBox
{
public:
    using QComboBox::QComboBox;

    void setShownText(const QString &text)
    {
        if (text == _shownText)
            return;
        _shownText = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = rect();
        const QRectF arrowBox(box.right() - kArrowBoxWidth, box.top(), kArrowBoxWidth, box.height());
        const QRectF textBox = box.adjusted(0, 0, -kArrowBoxWidth, 0);

        QFont textFont = font();
        const qreal natural = QFontMetricsF(textFont).horizontalAdvance(_shownText);
        if (natural > textBox.width()) {
            const qreal pixels = QFontInfo(textFont).pixelSize() * textBox.width() / natural;
            textFont.setPixelSize(qMax(qFloor(pixels), qFloor(kSmallestTextPixels)));
        }
        painter.setFont(textFont);
        painter.setPen(Qt::white);
        const QString text = QFontMetrics(textFont).elidedText(_shownText, Qt::ElideRight, qFloor(textBox.width()));
        painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, text);

        const QPointF c = arrowBox.center();
        QPainterPath arrow;
        arrow.moveTo(c.x() - 5, c.y() - 2.5);
        arrow.lineTo(c.x() + 5, c.y() - 2.5);
        arrow.lineTo(c.x(), c.y() + 2.5);
        arrow.closeSubpath();
        painter.fillPath(arrow, Qt::white);
    }

    // The list lines up with the whole outlined box rather than with the combo inside it.
    void showPopup() override
    {
        QComboBox::showPopup();
        QWidget *popup = view()->window();
        const QWidget *box = parentWidget();
        if (!popup || popup == window() || !box)
            return;
        const QPoint boxLeft = box->mapToGlobal(QPoint(0, 0));
        QRect geometry = popup->geometry();
        geometry.setLeft(boxLeft.x());
        geometry.setWidth(std::max(geometry.width(), box->width()));
        popup->setGeometry(geometry);
    }

    // Scrolling the page over a drop-down must never change a servo setting.
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }

private:
    QString _shownText;
};

// List rows of the open drop-down: label centred in white, the row under the pointer lit.
class CentredItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->fillRect(option.rect, QColor::fromRgba(kListBackground));
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver))
            painter->fillRect(option.rect, QColor(255, 255, 255, 28));
        painter->setPen(Qt::white);
        painter->setFont(option.font);
        const QString label = index.data(Qt::DisplayRole).toString();
        painter->drawText(option.rect, Qt::AlignCenter | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(label, Qt::ElideRight, option.rect.width() - 8));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), kListItemHeight));
        return size;
    }
};

// One choice of the drop-down, a child of its combo box: named by its label, selected while it is the
// current choice. AT-SPI readers find the current choice through this, as the combo box's text value
// never reaches them.
class SelectItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    SelectItemAccessible(ZelkSelectBox *box, int index) : _box(box), _index(index) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }
    bool isValid() const override { return _box && _index < _box->selectItems().size(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return _box ? _box->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return _box ? QAccessible::queryAccessibleInterface(_box->comboBox()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QRect rect() const override { return {}; }
    void setText(QAccessible::Text, const QString &) override {}

    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || t != QAccessible::Name)
            return {};
        return label();
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.selected = _box->selection() == label();
        // The list shows only while the drop-down is open.
        const bool open = _box->comboBox()->view()->isVisible();
        s.invisible = !open;
        s.offscreen = !open;
        s.disabled = !_box->comboBox()->isEnabled();
        return s;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (isValid() && name == pressAction())
            _box->chooseLabel(label());
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QString label() const { return _box->selectItems().at(_index).label; }

    QPointer<ZelkSelectBox> _box;
    int _index;
};

// The closed drop-down for assistive technology: named by its label; its current choice (or the
// placeholder it shows) is its value and its description, and the selected one of its children, one
// per item; one action per item really chooses it (the list popup alone does not reach the page).
class SelectBoxAccessible : public QAccessibleWidget
{
public:
    explicit SelectBoxAccessible(QWidget *combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    ~SelectBoxAccessible() override
    {
        for (const QAccessible::Id id : std::as_const(_itemIds))
            QAccessible::deleteAccessibleInterface(id);
    }

    QString text(QAccessible::Text t) const override
    {
        ZelkSelectBox *owner = box();
        if (!owner)
            return QAccessibleWidget::text(t);
        if (t == QAccessible::Name)
            return owner->label().isEmpty() ? buddyText() : owner->label();
        if (t == QAccessible::Value || t == QAccessible::Description)
            return owner->shownText();
        return QAccessibleWidget::text(t);
    }

    int childCount() const override
    {
        const ZelkSelectBox *owner = box();
        return owner ? int(owner->selectItems().size()) : 0;
    }

    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        while (_itemIds.size() <= index) {
            auto *item = new SelectItemAccessible(box(), int(_itemIds.size()));
            _itemIds.append(QAccessible::registerAccessibleInterface(item));
        }
        return QAccessible::accessibleInterface(_itemIds.at(index));
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int i = 0; i < std::min(int(_itemIds.size()), childCount()); ++i)
            if (QAccessible::accessibleInterface(_itemIds.at(i)) == child)
                return i;
        return -1;
    }

    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (const ZelkSelectBox *owner = box()) {
            for (const ZelkSelectItem &item : owner->selectItems())
                names << item.label;
        }
        return names;
    }

    QString localizedActionDescription(const QString &name) const override
    {
        if (const ZelkSelectBox *owner = box(); owner && owner->comboBox()->findText(name) >= 0)
            return QStringLiteral("Choose ") + name;
        return QAccessibleWidget::localizedActionDescription(name);
    }

    void doAction(const QString &name) override
    {
        if (ZelkSelectBox *owner = box(); owner && owner->comboBox()->findText(name) >= 0) {
            owner->chooseLabel(name);
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    // Unlabelled, the drop-down is named by the label beside it whose buddy it is.
    QString buddyText() const
    {
        const ZelkSelectBox *owner = box();
        const QWidget *parent = owner ? owner->parentWidget() : nullptr;
        if (!parent)
            return {};
        for (const QLabel *label : parent->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
            if (label->buddy() == owner || label->buddy() == owner->comboBox())
                return label->text();
        return {};
    }

    // The box the combo sits in (asked each time: the interface may be made before the combo is placed).
    ZelkSelectBox *box() const
    {
        auto *box = qobject_cast<ZelkSelectBox *>(widget()->parentWidget());
        return box && box->comboBox() == widget() ? box : nullptr;
    }

    // The item children, made when first asked for and kept until the combo box goes.
    mutable QList<QAccessible::Id> _itemIds;
};

QAccessibleInterface *selectBoxAccessibleFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QComboBox") || !dynamic_cast<SelectCombo *>(object))
        return nullptr;
    return new SelectBoxAccessible(static_cast<QWidget *>(object));
}

// Installs the interface first, so that no event about the new combo can fetch Qt's own for it.
SelectCombo *newSelectCombo()
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(selectBoxAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    return new SelectCombo;
}

} // namespace

ZelkSelectBox::ZelkSelectBox(const QString &value, std::function<void(const QString &)> onChanged, qreal width,
                             const QList<ZelkSelectItem> &selectItems, const QString &hint, QWidget *parent)
    : ZelkOutline(width, nullptr, parent)
    , _value(value)
    , _onChanged(std::move(onChanged))
    , _selectItems(selectItems)
    , _hint(hint)
    , _combo(newSelectCombo())
{
    _combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _combo->setMinimumSize(0, 0);
    _combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _combo->setMinimumContentsLength(1);
    _combo->setFocusPolicy(Qt::TabFocus);
    _combo->setCursor(Qt::PointingHandCursor);

    QPalette listPalette = _combo->palette();
    for (const auto role : {QPalette::Base, QPalette::Window, QPalette::Button, QPalette::AlternateBase})
        listPalette.setColor(role, QColor::fromRgba(kListBackground));
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
        listPalette.setColor(role, Qt::white);
    listPalette.setColor(QPalette::Highlight, QColor(255, 255, 255, 28));
    QAbstractItemView *list = _combo->view();
    _combo->setItemDelegate(new CentredItemDelegate(_combo));
    list->setPalette(listPalette);
    list->viewport()->setAutoFillBackground(true);
    // The list lives in a popup window of its own, which does not inherit palettes.
    if (QWidget *popup = list->parentWidget()) {
        popup->setPalette(listPalette);
        popup->setAutoFillBackground(true);
    }

    setChild(_combo);
    _fillCombo();
    _selection = _normalizeValue(value);
    _showSelection();
    connect(_combo, &QComboBox::activated, this, &ZelkSelectBox::_choose);
}

void ZelkSelectBox::update(const QString &value, const QList<ZelkSelectItem> &selectItems, const QString &hint)
{
    const bool valueChanged = value != _value;
    const bool listChanged = !selectItems.isSharedWith(_selectItems);
    const bool contentChanged = listChanged && selectItems != _selectItems;
    _value = value;
    _hint = hint;
    _selectItems = selectItems;
    if (contentChanged)
        _fillCombo();
    if (valueChanged || listChanged)
        _selection = _normalizeValue(value);
    _showSelection();
}

void ZelkSelectBox::update(const QString &value)
{
    update(value, _selectItems, _hint);
}

void ZelkSelectBox::setOnChanged(std::function<void(const QString &)> onChanged)
{
    _onChanged = std::move(onChanged);
}

QString ZelkSelectBox::shownText() const
{
    return _selection.value_or(_hint);
}

std::optional<QString> ZelkSelectBox::_normalizeValue(const QString &value) const
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed == _hint)
        return std::nullopt;
    const bool known = std::any_of(_selectItems.cbegin(), _selectItems.cend(),
                                   [&](const ZelkSelectItem &item) { return item.label == trimmed; });
    if (!known)
        return std::nullopt;
    return trimmed;
}

void ZelkSelectBox::_fillCombo()
{
    const QSignalBlocker blocker(_combo);
    _combo->clear();
    for (const ZelkSelectItem &item : std::as_const(_selectItems))
        _combo->addItem(item.label, item.value);
}

void ZelkSelectBox::_showSelection()
{
    {
        const QSignalBlocker blocker(_combo);
        _combo->setCurrentIndex(_selection ? _combo->findText(*_selection) : -1);
    }
    const QString shown = shownText();
    auto *combo = static_cast<SelectCombo *>(_combo);
    const bool changed = combo->property("zelkShown").toString() != shown;
    combo->setShownText(shown);
    combo->setProperty("zelkShown", shown);
    // The text is painted by hand; assistive technology hears of the change from here: the value, the
    // description and the newly selected item.
    if (changed && QAccessible::isActive()) {
        QAccessibleValueChangeEvent valueChanged(_combo, shown);
        QAccessible::updateAccessibility(&valueChanged);
        QAccessibleEvent described(_combo, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&described);
        if (_combo->currentIndex() >= 0) {
            QAccessibleEvent selected(_combo, QAccessible::Selection);
            selected.setChild(_combo->currentIndex());
            QAccessible::updateAccessibility(&selected);
        }
    }
}

void ZelkSelectBox::setLabel(const QString &label)
{
    if (label == _label)
        return;
    _label = label;
    // Also the plain name, for code that asks the widget rather than its interface (setting it tells
    // assistive technology of the new name).
    _combo->setAccessibleName(label);
}

bool ZelkSelectBox::chooseLabel(const QString &label)
{
    const int index = _combo->findText(label);
    if (index < 0 || !_combo->isEnabled())
        return false;
    _choose(index);
    return true;
}

void ZelkSelectBox::_choose(int index)
{
    if (index < 0 || index >= _combo->count())
        return;
    const QString label = _combo->itemText(index);
    _selection = label;
    _showSelection();
    // Copied: the page may replace the callback (or this box) while it runs.
    const auto onChanged = _onChanged;
    if (onChanged)
        onChanged(label);
}

} // namespace zelk
