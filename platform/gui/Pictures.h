// Pictures drawn here rather than loaded: the error sign of the error pages and the 32 x 32 button images.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <vector>

namespace gui {

// A red disc with a white cross, `size` pixels square, transparent around.
QPixmap ErrorPicture(int size = 128);

// The 32 x 32 image list of the buttons: image 0 "proceed" (green disc, white arrow to the right),
// image 1 "close" (red disc, white cross).
std::vector<QIcon> ButtonImages();

// The window icon: the two colours of a tinting machine's cans.
QIcon AppIcon();

} // namespace gui
