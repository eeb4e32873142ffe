/*
 * Paints a group box and a radio button through a small image cache. A widget's paintEvent() fills
 * its style option, turns it into a Look, and gives paint() a callback that draws only when no
 * kept image has that Look. Cases the cache does not cover go straight to the base class and are
 * reported through drewDirectly(). Change events reach the cache before the base class, so a style
 * change drops the old images first.
 */
#include "window/cached_look.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>

// The callback runs at most once and before paint() returns, so it may capture the caller's locals
// by reference. The look must cover everything the callback draws from: an input left out would
// keep showing the image made for its old value.
void LookCache::paint(QWidget &widget, const Look &look, const std::function<void(QPainter &)> &draw) {
    const Image *found = nullptr;
    for (const Image &image : images_)
        if (!image.pixmap.isNull() && image.look == look) found = &image;
    if (!found) {
        Image &image = images_[next_];
        next_ = (next_ + 1) % kLooks;
        image.look = look;
        // Sized in device pixels, rounded to whole ones: a widget 101 wide at ratio 1.5 gets 152.
        // The ratio set next lets the drawing go on in widget coordinates.
        image.pixmap = QPixmap(look.size * look.pixelRatio);
        image.pixmap.setDevicePixelRatio(look.pixelRatio);
        image.pixmap.fill(Qt::transparent);
        {
            // As a painter on the widget starts: its font, text colour and background.
            QPainter painter(&image.pixmap);
            painter.setFont(widget.font());
            painter.setPen(widget.palette().color(widget.foregroundRole()));
            painter.setBrush(widget.palette().brush(widget.backgroundRole()));
            painter.setLayoutDirection(widget.layoutDirection());
            draw(painter);
        }
        ++drawings_;
        found = &image;
    }
    QPainter painter(&widget);
    painter.drawPixmap(0, 0, found->pixmap);
}

void LookCache::widgetChanged(const QEvent &event) {
    if (event.type() == QEvent::StyleChange) images_ = {};
}

namespace {

// Gathers the inputs both widgets share. The text comes separately because a plain QStyleOption
// has none; the caller adds what only its own option type holds as settings.
LookCache::Look lookOf(const QWidget &widget, const QStyleOption &option, const QString &text) {
    LookCache::Look look;
    look.state = option.state;
    look.size = option.rect.size();
    look.pixelRatio = widget.devicePixelRatio();
    look.paletteKey = option.palette.cacheKey();
    look.font = widget.font();
    look.text = text;
    look.style = widget.style();
    return look;
}

// Styles known to draw a radio button from its option alone, never animating it.
bool drawsRadioButtonsStill(const QStyle *style) {
    // Case is ignored, so "Fusion" matches too. Any other name sends the button to direct drawing,
    // which costs time but leaves an animating style free to draw each frame.
    const QString name = style->name();
    return name.compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0;
}

} // namespace

CachedGroupBox::CachedGroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent) {}

void CachedGroupBox::changeEvent(QEvent *event) {
    cache_.widgetChanged(*event);
    QGroupBox::changeEvent(event);
}

void CachedGroupBox::paintEvent(QPaintEvent *event) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    // The image is drawn and copied at (0, 0) with no translation, so an option that starts
    // elsewhere cannot use it.
    if (isCheckable() || option.direction != Qt::LeftToRight || option.rect.topLeft() != QPoint(0, 0)) {
        QGroupBox::paintEvent(event);
        cache_.drewDirectly();
        return;
    }
    LookCache::Look look = lookOf(*this, option, option.text);
    look.settings = {static_cast<qint64>(option.textAlignment),
                     static_cast<qint64>(option.textColor.rgba()),
                     static_cast<qint64>(option.features),
                     option.lineWidth,
                     option.midLineWidth,
                     static_cast<qint64>(option.subControls)};
    cache_.paint(*this, look,
                 [&](QPainter &painter) { style()->drawComplexControl(QStyle::CC_GroupBox, &option, &painter, this); });
}

CachedRadioButton::CachedRadioButton(const QString &text, QWidget *parent) : QRadioButton(text, parent) {}

void CachedRadioButton::changeEvent(QEvent *event) {
    cache_.widgetChanged(*event);
    QRadioButton::changeEvent(event);
}

void CachedRadioButton::paintEvent(QPaintEvent *event) {
    QStyleOptionButton option;
    initStyleOption(&option);
    if (option.direction != Qt::LeftToRight || option.rect.topLeft() != QPoint(0, 0) ||
        !drawsRadioButtonsStill(style())) {
        QRadioButton::paintEvent(event);
        cache_.drewDirectly();
        return;
    }
    LookCache::Look look = lookOf(*this, option, option.text);
    // The icon's cache key stands for its picture, so another icon leads to a new image. The
    // closing zeros fill the places a group box uses for its further values.
    look.settings = {option.icon.cacheKey(),
                     option.iconSize.width(),
                     option.iconSize.height(),
                     static_cast<qint64>(option.features),
                     0,
                     0};
    cache_.paint(*this, look,
                 [&](QPainter &painter) { style()->drawControl(QStyle::CE_RadioButton, &option, &painter, this); });
}
