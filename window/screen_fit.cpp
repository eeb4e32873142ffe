#include "window/screen_fit.h"

#include <algorithm>

namespace {
// One direction: the frame's start moved inside [first, first + room).
int within(int first, int room, int start, int length) {
    if (length >= room) return first;
    return std::clamp(start, first, first + room - length);
}
} // namespace

QPoint framePlaceOn(const QRect &available, const QRect &frame) {
    return {within(available.left(), available.width(), frame.left(), frame.width()),
            within(available.top(), available.height(), frame.top(), frame.height())};
}
