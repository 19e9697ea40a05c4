#pragma once

// The accessibility tree as assistive technology walks it: from an object's interface through
// child(i), each node with its role, texts and state.

#include <QAccessible>
#include <QList>
#include <QMetaEnum>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace zelk::test {

inline QString roleName(QAccessible::Role role)
{
    return QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(role));
}

struct AccessibleNode
{
    QAccessibleInterface *iface = nullptr;
    int depth = 0;

    QString name() const { return iface->text(QAccessible::Name); }
    QString description() const { return iface->text(QAccessible::Description); }
    QString value() const { return iface->text(QAccessible::Value); }
    // The text of a text interface (labels, fields), else empty.
    QString text() const
    {
        QAccessibleTextInterface *t = iface->textInterface();
        return t ? t->text(0, t->characterCount()) : QString();
    }
    // Everything a screen reader can say of the node.
    QStringList spoken() const { return {name(), description(), value(), text()}; }
};

// Every node below (and with) root, parents before children. A node reached twice (a broken tree) is
// listed once.
inline QList<AccessibleNode> accessibleTree(QAccessibleInterface *root)
{
    QList<AccessibleNode> nodes;
    QSet<QAccessibleInterface *> seen;
    const std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *iface, int depth) {
        if (!iface || !iface->isValid() || seen.contains(iface) || depth > 64)
            return;
        seen.insert(iface);
        nodes.append({iface, depth});
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i), depth + 1);
    };
    walk(root, 0);
    return nodes;
}

inline QList<AccessibleNode> accessibleTree(QObject *root)
{
    return accessibleTree(QAccessible::queryAccessibleInterface(root));
}

// The nodes that claim the keyboard focus.
inline QList<AccessibleNode> focusedNodes(QObject *root)
{
    QList<AccessibleNode> focused;
    for (const AccessibleNode &node : accessibleTree(root))
        if (node.iface->state().focused)
            focused.append(node);
    return focused;
}

// One line per node, indented by depth: role, then name, description, value and text where set, and
// the states that matter to a reader.
inline QString describeNode(const AccessibleNode &node)
{
    QStringList parts{QString(node.depth * 2, QLatin1Char(' ')) + roleName(node.iface->role())};
    const auto add = [&](const char *what, const QString &text) {
        if (!text.isEmpty())
            parts << QStringLiteral("%1=\"%2\"").arg(QLatin1String(what), QString(text).replace(QLatin1Char('\n'), QStringLiteral("\\n")));
    };
    add("name", node.name());
    add("description", node.description());
    add("value", node.value());
    if (node.text() != node.name())
        add("text", node.text());
    const QAccessible::State s = node.iface->state();
    QStringList states;
    if (s.focused)
        states << QStringLiteral("focused");
    if (s.selected)
        states << QStringLiteral("selected");
    if (s.checked)
        states << QStringLiteral("checked");
    if (s.disabled)
        states << QStringLiteral("disabled");
    if (s.invisible)
        states << QStringLiteral("invisible");
    if (!states.isEmpty())
        parts << QLatin1Char('[') + states.join(QLatin1Char(' ')) + QLatin1Char(']');
    return parts.join(QLatin1Char(' '));
}

inline QString describeTree(const QList<AccessibleNode> &nodes)
{
    QStringList lines;
    for (const AccessibleNode &node : nodes)
        lines << describeNode(node);
    return lines.join(QLatin1Char('\n'));
}

} // namespace zelk::test
