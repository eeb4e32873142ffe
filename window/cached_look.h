#pragma once
// Widgets that paint themselves from an image kept for each look they have
// had, instead of asking the style every time: CachedGroupBox (its frame and
// title) and CachedRadioButton (indicator, text and focus frame).
//
// Why: the direction groups and their buttons are disabled at every Run and
// enabled again as each axis ends, and every time the style laid out their
// texts and drew their frames and indicators anew: about a millisecond a
// short move, as much as all of its ticks. What a style draws for one of
// these depends only on what it is given (state, size, text, palette, font,
// pixel ratio, style and a few settings), so an image drawn once for those
// inputs is the same picture.
//
// Each widget keeps the images of its last kLooks looks; any other input
// draws and keeps a new one. The style draws directly, as a plain widget,
// where an image could differ: a checkable group box (its check box follows
// the mouse), a right-to-left widget (its text comes out a pixel apart), and
// radio buttons under a style other than Fusion or Windows, which may animate
// them between looks. Children paint themselves, as always.
//
// Thread safety: widgets; main thread only.

#include <QColor>
#include <QFont>
#include <QGroupBox>
#include <QPixmap>
#include <QRadioButton>
#include <QStyle>

#include <array>
#include <cstddef>
#include <functional>

class QEvent;
class QPainter;

// The images of one widget, by look. Not a widget itself.
class LookCache {
public:
    static constexpr std::size_t kLooks = 8;

    // Everything a style's drawing of the widget depends on.
    struct Look {
        QStyle::State state{};
        QSize size;
        qreal pixelRatio = 0;
        qint64 paletteKey = 0;
        QFont font; // compared by value: cheaper than its key, which is built as text
        QString text;
        const QStyle *style = nullptr;
        std::array<qint64, 6> settings{}; // per kind of widget: alignment, features, ...
        bool operator==(const Look &other) const = default;
    };

    // Paints `widget` from the image of `look`, drawing it first with `draw`
    // (given a painter set up as one on the widget) if there is none.
    void paint(QWidget &widget, const Look &look, const std::function<void(QPainter &)> &draw);
    // The widget had the style draw it directly, as a plain one.
    void drewDirectly() { ++drawings_; }
    // For the widget's changeEvent: a new style may live where the old one
    // did, so its images are dropped.
    void widgetChanged(const QEvent &event);
    // How often the style has drawn the widget, into an image or directly.
    int drawings() const { return drawings_; }

private:
    struct Image {
        Look look;
        QPixmap pixmap; // null: no image yet
    };
    std::array<Image, kLooks> images_;
    std::size_t next_ = 0; // replaced next when a new look comes
    int drawings_ = 0;
};

class CachedGroupBox : public QGroupBox {
    Q_OBJECT

public:
    explicit CachedGroupBox(const QString &title, QWidget *parent = nullptr);

    // How often the style has drawn this group box (for tests).
    int styleDrawings() const { return cache_.drawings(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    LookCache cache_;
};

class CachedRadioButton : public QRadioButton {
    Q_OBJECT

public:
    explicit CachedRadioButton(const QString &text, QWidget *parent = nullptr);

    // How often the style has drawn this button (for tests).
    int styleDrawings() const { return cache_.drawings(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    LookCache cache_;
};
