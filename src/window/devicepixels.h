// What the window places in device pixels (the screen's own pixels) rather
// than in Qt's scaled ones: its outer corner, which must land on its designed
// screen pixel at any scale, and its logo, drawn at the picture's own size.
#pragma once

#include <QPixmap>
#include <QPoint>

class QFrame;
class QLabel;
class QWidget;

namespace window {

// Puts the top-level `w`'s outer corner at `devicePos` in screen pixels. A
// scaled position cannot always say this (at a scale of 1.5, pixel 250 lies
// between scaled 166 and 167); on X11 the window is then moved in screen
// pixels when it is first shown, elsewhere the nearest scaled position is
// used.
void PlaceAtDevicePixel(QWidget *w, QPoint devicePos);

// Shows `picture` in the label one picture pixel per screen pixel, however
// the screen is scaled; the label clips it to its area.
void ShowUnscaled(QLabel *label, QPixmap picture);

// Draws the frame's outline on the screen pixels at its edges. The style
// draws it in scaled pixels, and at a fractional scale (1.5: 144 dpi) its
// right and bottom lines then land beyond the widget and are lost.
void DrawFrameInDevicePixels(QFrame *frame);

}  // namespace window
