#include "window/value_display.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace {

constexpr char kTextIsValue[] = "trevaskTextIsValue";

class ValueDisplayAccessible final : public QAccessibleWidget {
public:
    explicit ValueDisplayAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return static_cast<QLabel *>(widget())->text().trimmed();
        return QAccessibleWidget::text(t);
    }
};

// Asked before Qt's own factory: it is installed later.
QAccessibleInterface *valueDisplayAccessible(const QString &className, QObject *object) {
    if (className != QLatin1String("QLabel") || !object->property(kTextIsValue).toBool()) return nullptr;
    return new ValueDisplayAccessible(static_cast<QLabel *>(object));
}

} // namespace

void exposeTextAsValue(QLabel *label) {
    static const bool installed = (QAccessible::installFactory(valueDisplayAccessible), true);
    (void)installed;
    label->setProperty(kTextIsValue, true);
    // Setting a text or a name may already have made the label's interface
    // the usual way; the next screen reader's question makes it anew.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(label))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
