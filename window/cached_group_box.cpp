/*
 * Paints a group box by copying a stored pixmap, and has the style draw only when no stored image
 * fits. Each paint gathers the style's inputs into a Look and searches the images for an equal
 * one; a miss draws into the next slot first. A style change empties every slot, because a Look
 * knows its style only by address.
 */
#include "window/cached_group_box.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionGroupBox>

bool CachedGroupBox::Look::operator==(const Look &other) const {
    return state == other.state && size == other.size && pixelRatio == other.pixelRatio &&
           paletteKey == other.paletteKey && fontKey == other.fontKey && title == other.title &&
           titleAlignment == other.titleAlignment && titleColour == other.titleColour &&
           features == other.features && lineWidth == other.lineWidth && midLineWidth == other.midLineWidth &&
           subControls == other.subControls && style == other.style;
}

CachedGroupBox::CachedGroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent) {}

void CachedGroupBox::changeEvent(QEvent *event) {
    // A new style may live where the old one did: never match its images.
    if (event->type() == QEvent::StyleChange)
        images_ = {};
    QGroupBox::changeEvent(event);
}

void CachedGroupBox::paintEvent(QPaintEvent *event) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    // A checkable box's check box follows the mouse; right-to-left titles
    // come out a pixel apart from an image. The style draws both directly.
    if (isCheckable() || option.direction != Qt::LeftToRight) {
        QGroupBox::paintEvent(event);
        ++styleDrawings_;
        return;
    }
    // The palette is compared by its cache key, not its colours: an equal palette with another key
    // costs a redraw, never a wrong picture.
    const Look look{option.state,
                    option.rect.size(),
                    devicePixelRatio(),
                    option.palette.cacheKey(),
                    font().key(),
                    option.text,
                    option.textAlignment,
                    option.textColor.rgba(),
                    static_cast<int>(option.features),
                    option.lineWidth,
                    option.midLineWidth,
                    static_cast<int>(option.subControls),
                    style()};
    const Image *found = nullptr;
    // The loop needs no early exit: an image is added only after this search fails, so at most one
    // can match.
    for (const Image &image : images_)
        if (!image.pixmap.isNull() && image.look == look)
            found = &image;
    if (!found) {
        Image &image = images_[nextImage_];
        // Slots are replaced in the order they were filled, not by last use: after four looks, a
        // fifth overwrites slot 0 even if that one was shown a moment ago.
        nextImage_ = (nextImage_ + 1) % kLooks;
        image.look = look;
        image.pixmap = QPixmap(option.rect.size() * look.pixelRatio);
        image.pixmap.setDevicePixelRatio(look.pixelRatio);
        // A new pixmap starts with undefined contents; clearing it lets the widget's background
        // show through wherever the style draws nothing.
        image.pixmap.fill(Qt::transparent);
        {
            // As a painter on the widget starts: its font, text colour and background.
            QPainter painter(&image.pixmap);
            painter.setFont(font());
            painter.setPen(palette().color(foregroundRole()));
            painter.setBrush(palette().brush(backgroundRole()));
            painter.setLayoutDirection(layoutDirection());
            // Moves the option's rectangle to the image's corner; the final copy puts it back at
            // its own place.
            painter.translate(-option.rect.topLeft());
            style()->drawComplexControl(QStyle::CC_GroupBox, &option, &painter, this);
        }
        ++styleDrawings_;
        found = &image;
    }
    QPainter painter(this);
    painter.drawPixmap(option.rect.topLeft(), found->pixmap);
}
