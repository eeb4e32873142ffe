// CachedGroupBox and CachedRadioButton: the same picture as the plain Qt
// widget in every look, and the style asked once per look, however often
// the look comes back.

#include "window/cached_look.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// The largest difference of any colour channel between two images of one size.
int largestDifference(const QImage &a, const QImage &b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return largest;
}

QImage picture(QWidget &widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// A plain widget and a cached one, one above the other in a window of their
// own, changed alike. Each has a parent of its own, so that radio buttons do
// not take each other's selection.
template <typename Plain, typename Cached>
struct Pair {
    QWidget window;
    QWidget *plainParent = new QWidget(&window);
    QWidget *cachedParent = new QWidget(&window);
    Plain *plain;
    Cached *cached;

    explicit Pair(const QString &text) : plain(new Plain(text, plainParent)), cached(new Cached(text, cachedParent)) {
        plainParent->setGeometry(0, 0, 200, 60);
        cachedParent->setGeometry(0, 60, 200, 60);
        for (QWidget *w : {static_cast<QWidget *>(plain), static_cast<QWidget *>(cached)})
            w->setGeometry(0, 0, 161, 57);
        window.resize(200, 120);
        window.show();
    }
    void both(const std::function<void(Plain &)> &change) {
        change(*plain);
        change(*cached);
    }
    // Compares the two pictures, then checks that drawing the same look again
    // comes from the image; returns the style's drawings for the first.
    int compare() {
        const int before = cached->styleDrawings();
        const QImage a = picture(*plain), b = picture(*cached);
        EXPECT_EQ(a.size(), b.size());
        // Drawn on a transparent image and then laid over the background, an
        // antialiased edge may round a unit apart; a missing or stale frame
        // or text is many pixels tens of units apart.
        if (a.size() == b.size()) {
            EXPECT_LE(largestDifference(a, b), 2);
        }
        const int drawings = cached->styleDrawings() - before;
        const int again = cached->styleDrawings();
        picture(*cached);
        EXPECT_EQ(cached->styleDrawings(), again) << "the same look again was drawn by the style";
        return drawings;
    }
};

template <typename W>
struct Change {
    const char *name;
    std::function<void(W &)> change;
    bool newLook; // the cached widget has not had this look before
};

void setRedText(QWidget &w) {
    QPalette p = w.palette();
    p.setColor(QPalette::WindowText, Qt::red);
    p.setColor(QPalette::ButtonText, Qt::red);
    w.setPalette(p);
}

void setBold(QWidget &w) {
    QFont f = w.font();
    f.setBold(true);
    w.setFont(f);
}

} // namespace

TEST(CachedGroupBox, PaintsWhatTheStylePaintsAndAsksItOncePerLook) {
    Pair<QGroupBox, CachedGroupBox> pair(QStringLiteral("X direction setting"));
    const Change<QGroupBox> changes[] = {
        {"as made", [](QGroupBox &) {}, true},
        {"disabled", [](QGroupBox &b) { b.setEnabled(false); }, true},
        {"enabled again", [](QGroupBox &b) { b.setEnabled(true); }, false},
        {"disabled again", [](QGroupBox &b) { b.setEnabled(false); }, false},
        {"parent disabled",
         [](QGroupBox &b) {
             b.setEnabled(true);
             b.parentWidget()->setEnabled(false);
         },
         false},
        {"parent enabled", [](QGroupBox &b) { b.parentWidget()->setEnabled(true); }, false},
        {"new title", [](QGroupBox &b) { b.setTitle(QStringLiteral("Y direction setting")); }, true},
        {"wider", [](QGroupBox &b) { b.resize(181, 57); }, true},
        {"title centred", [](QGroupBox &b) { b.setAlignment(Qt::AlignHCenter); }, true},
        {"bold", [](QGroupBox &b) { setBold(b); }, true},
        {"red text", [](QGroupBox &b) { setRedText(b); }, true},
        {"flat", [](QGroupBox &b) { b.setFlat(true); }, true},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        pair.both(c.change);
        EXPECT_EQ(pair.compare(), c.newLook ? 1 : 0);
    }
}

TEST(CachedRadioButton, PaintsWhatTheStylePaintsAndAsksItOncePerLook) {
    for (const char *styleName : {"fusion", "windows"}) {
        SCOPED_TRACE(styleName);
        std::unique_ptr<QStyle> style(QStyleFactory::create(QString::fromLatin1(styleName)));
        ASSERT_TRUE(style);
        Pair<QRadioButton, CachedRadioButton> pair(QStringLiteral("X ccw"));
        pair.both([&](QRadioButton &b) { b.setStyle(style.get()); });
        const Change<QRadioButton> changes[] = {
            {"as made", [](QRadioButton &) {}, true},
            {"selected", [](QRadioButton &b) { b.setChecked(true); }, true},
            {"disabled", [](QRadioButton &b) { b.setEnabled(false); }, true},
            {"enabled again", [](QRadioButton &b) { b.setEnabled(true); }, false},
            {"disabled again", [](QRadioButton &b) { b.setEnabled(false); }, false},
            {"parent enabled, deselected",
             [](QRadioButton &b) {
                 b.setEnabled(true);
                 b.setAutoExclusive(false);
                 b.setChecked(false);
             },
             false},
            {"new text", [](QRadioButton &b) { b.setText(QStringLiteral("X cw")); }, true},
            {"narrower", [](QRadioButton &b) { b.resize(60, 17); }, true},
            {"bold", [](QRadioButton &b) { setBold(b); }, true},
            {"red text", [](QRadioButton &b) { setRedText(b); }, true},
        };
        for (const auto &c : changes) {
            SCOPED_TRACE(c.name);
            pair.both(c.change);
            EXPECT_EQ(pair.compare(), c.newLook ? 1 : 0);
        }
    }
}

// After `kind`, the cached widget is drawn by the style at every paint, and
// exactly as the plain one.
template <typename Plain, typename Cached>
void expectDrawnByTheStyleEveryTime(const QString &text, const std::function<void(Plain &)> &kind) {
    Pair<Plain, Cached> pair(text);
    pair.both(kind);
    const int before = pair.cached->styleDrawings();
    for (int i = 0; i < 3; ++i) {
        pair.both([](Plain &w) { w.setEnabled(!w.isEnabled()); });
        EXPECT_EQ(largestDifference(picture(*pair.plain), picture(*pair.cached)), 0);
    }
    EXPECT_EQ(pair.cached->styleDrawings() - before, 3);
}

// Where an image could differ from what the style draws at that moment, the
// style draws every time, as for a plain widget.
TEST(CachedLook, DrawnByTheStyleWhereAnImageCouldDiffer) {
    struct Row {
        const char *name;
        std::function<void(QGroupBox &)> group;    // null: not for group boxes
        std::function<void(QRadioButton &)> radio; // null: not for radio buttons
    };
    static QProxyStyle *animatingStyle = nullptr; // stands in for a style that may animate
    if (!animatingStyle) animatingStyle = new QProxyStyle(QStyleFactory::create(QStringLiteral("fusion")));
    const Row rows[] = {
        {"checkable group box", [](QGroupBox &b) { b.setCheckable(true); }, nullptr},
        {"right to left", [](QGroupBox &b) { b.setLayoutDirection(Qt::RightToLeft); },
         [](QRadioButton &b) { b.setLayoutDirection(Qt::RightToLeft); }},
        {"a style that may animate", nullptr, [](QRadioButton &b) { b.setStyle(animatingStyle); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.group)
            expectDrawnByTheStyleEveryTime<QGroupBox, CachedGroupBox>(QStringLiteral("X direction setting"), row.group);
        if (row.radio)
            expectDrawnByTheStyleEveryTime<QRadioButton, CachedRadioButton>(QStringLiteral("X ccw"), row.radio);
    }
}
