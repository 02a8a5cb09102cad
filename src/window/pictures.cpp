/*
 * Reads a built-in PNG picture with the PNG reader only, with format probing turned off.
 */
#include "window/pictures.h"

#include <QImageReader>

namespace window {

QPixmap BuiltInPicture(const QString &resourcePath) {
    QImageReader reader(resourcePath, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

}  // namespace window
