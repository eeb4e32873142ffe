#pragma once
// Where a window goes on the screen it opens on: at its designed place when
// all of it fits there, else moved (never resized) just so far that it does.
// At a large scale factor on a small screen a window drawn for 96 pixels
// per inch can reach past the screen's edge from its designed place; moved,
// its status display and port line stay in sight.
//
// Thread safety: a pure function of its arguments.

#include <QPoint>
#include <QRect>

// The top left of `frame` (the window's outer rectangle, its decorations
// included, at the designed place) moved the least distance that puts all
// of it inside `available` (the screen less its panels). A frame wider or
// taller than `available` keeps its left or top edge on the screen's, so
// the title bar and the menus are the part that stays reachable.
QPoint framePlaceOn(const QRect &available, const QRect &frame);
