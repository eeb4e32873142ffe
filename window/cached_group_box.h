#pragma once
// CachedGroupBox: a QGroupBox that paints its frame and title from an image
// kept for each look it has had, instead of asking the style every time.
//
// Why: the direction groups are disabled at every Run and enabled again as
// each axis ends, and every time the style lays out the title text and
// strokes the rounded frame anew: about a quarter of a millisecond a group
// with the Fusion style, a third of the window's own CPU on a short move. A
// group box's look depends only on what the style is given (state, size,
// title, palette, font, pixel ratio, style), so an image drawn
// once for those inputs is the same picture.
//
// Keeps the images of the last kLooks looks (enabled and disabled, each in an
// active and an inactive window); any other input draws and keeps a new one.
// A checkable group box (its check box reacts to the mouse) and a
// right-to-left one are drawn by the style as usual. Children paint
// themselves, as in any group box.
//
// Thread safety: a widget; main thread only.

#include <QGroupBox>
#include <QColor>
#include <QPixmap>
#include <QStyle>

#include <array>
#include <cstdint>

class CachedGroupBox : public QGroupBox {
    Q_OBJECT

public:
    static constexpr std::size_t kLooks = 4;

    explicit CachedGroupBox(const QString &title, QWidget *parent = nullptr);

    // How often the style has drawn this group box (for tests).
    int styleDrawings() const { return styleDrawings_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Look {
        QStyle::State state{};
        QSize size;
        qreal pixelRatio = 0;
        qint64 paletteKey = 0;
        QString fontKey;
        QString title;
        Qt::Alignment titleAlignment{};
        QRgb titleColour = 0;
        int features = 0; // QStyleOptionFrame::FrameFeatures: flat or not
        int lineWidth = 0;
        int midLineWidth = 0;
        int subControls = 0;
        const QStyle *style = nullptr;
        bool operator==(const Look &other) const;
    };
    struct Image {
        Look look;
        QPixmap pixmap; // null: no image yet
    };

    std::array<Image, kLooks> images_;
    std::size_t nextImage_ = 0; // replaced next when a new look comes
    int styleDrawings_ = 0;
};
