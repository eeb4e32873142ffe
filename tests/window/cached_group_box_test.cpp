// CachedGroupBox: the same picture as a plain QGroupBox in every look, and
// the style asked once per look, however often the look comes back.

#include "window/cached_group_box.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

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

// A plain group box and a cached one side by side, changed alike.
struct Pair {
    QWidget window;
    QGroupBox *plain = new QGroupBox(QStringLiteral("X direction setting"), &window);
    CachedGroupBox *cached = new CachedGroupBox(QStringLiteral("X direction setting"), &window);

    Pair() {
        for (QGroupBox *box : {plain, static_cast<QGroupBox *>(cached)})
            box->setGeometry(0, 0, 161, 57);
        cached->move(0, 60);
        window.resize(170, 120);
        window.show();
    }
    void both(const std::function<void(QGroupBox &)> &change) {
        change(*plain);
        change(*cached);
    }
};

struct LookChange {
    const char *name;
    std::function<void(QGroupBox &)> change;
    bool newLook; // the cached box has not had this look before
};

} // namespace

TEST(CachedGroupBox, PaintsWhatTheStylePaintsAndAsksItOncePerLook) {
    Pair pair;
    const LookChange changes[] = {
        {"as made", [](QGroupBox &) {}, true},
        {"disabled", [](QGroupBox &b) { b.setEnabled(false); }, true},
        {"enabled again", [](QGroupBox &b) { b.setEnabled(true); }, false},
        {"disabled again", [](QGroupBox &b) { b.setEnabled(false); }, false},
        {"parent disabled", [](QGroupBox &b) { b.setEnabled(true); b.parentWidget()->setEnabled(false); }, false},
        {"parent enabled", [](QGroupBox &b) { b.parentWidget()->setEnabled(true); }, false},
        {"new title", [](QGroupBox &b) { b.setTitle(QStringLiteral("Y direction setting")); }, true},
        {"wider", [](QGroupBox &b) { b.resize(181, 57); }, true},
        {"title centred", [](QGroupBox &b) { b.setAlignment(Qt::AlignHCenter); }, true},
        {"bold", [](QGroupBox &b) { QFont f = b.font(); f.setBold(true); b.setFont(f); }, true},
        {"red text",
         [](QGroupBox &b) {
             QPalette p = b.palette();
             p.setColor(QPalette::WindowText, Qt::red);
             b.setPalette(p);
         },
         true},
        {"flat", [](QGroupBox &b) { b.setFlat(true); }, true},
    };
    for (const LookChange &c : changes) {
        SCOPED_TRACE(c.name);
        pair.both(c.change);
        const int drawingsBefore = pair.cached->styleDrawings();
        const QImage plain = picture(*pair.plain), cached = picture(*pair.cached);
        ASSERT_EQ(plain.size(), cached.size());
        // Drawn on a transparent image and then laid over the background,
        // an antialiased edge may round a unit apart; a missing or stale
        // frame or title is hundreds of pixels tens of units apart.
        EXPECT_LE(largestDifference(plain, cached), 2);
        EXPECT_EQ(pair.cached->styleDrawings() - drawingsBefore, c.newLook ? 1 : 0);
        // The same look again, as at every later repaint: from the image.
        const int drawingsAfter = pair.cached->styleDrawings();
        picture(*pair.cached);
        EXPECT_EQ(pair.cached->styleDrawings(), drawingsAfter);
    }
}

TEST(CachedGroupBox, CheckableOrRightToLeftBoxesAreDrawnByTheStyleEveryTime) {
    const LookChange kinds[] = {
        {"checkable", [](QGroupBox &b) { b.setCheckable(true); }, true},
        {"right to left", [](QGroupBox &b) { b.setLayoutDirection(Qt::RightToLeft); }, true},
    };
    for (const LookChange &kind : kinds) {
        SCOPED_TRACE(kind.name);
        Pair pair;
        pair.both(kind.change);
        const int before = pair.cached->styleDrawings();
        for (int i = 0; i < 3; ++i) {
            pair.both([](QGroupBox &b) { b.setEnabled(!b.isEnabled()); });
            EXPECT_EQ(largestDifference(picture(*pair.plain), picture(*pair.cached)), 0);
        }
        EXPECT_EQ(pair.cached->styleDrawings() - before, 3);
    }
}
