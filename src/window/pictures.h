// The program's built-in pictures (logo, icon), PNG files in its resources.
#pragma once

#include <QPixmap>
#include <QString>

namespace window {

// The picture at `resourcePath` (":/name.png"), read by the PNG reader
// alone: nothing probes it with other readers, so start-up loads none of
// Qt's image format plugins. A null picture when it cannot be read.
QPixmap BuiltInPicture(const QString &resourcePath);

}  // namespace window
