#pragma once

// Pictures the tests take on a real display, kept for people to look at: set
// HIVORA_SCREENSHOT_DIR to a folder and each is saved there under its name.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QString>

inline QString screenshotFolder()
{
    return qEnvironmentVariable("HIVORA_SCREENSHOT_DIR");
}

inline void keepScreenshot(const QImage &image, const QString &name)
{
    if (!screenshotFolder().isEmpty())
        image.save(QDir(screenshotFolder()).filePath(name));
}

inline void keepScreenshotFile(const QString &path, const QString &name)
{
    if (screenshotFolder().isEmpty())
        return;
    const QString target = QDir(screenshotFolder()).filePath(name);
    QFile::remove(target);
    QFile::copy(path, target);
}

// How many pixels of the area are within a small distance of the colour.
inline int pixelsLike(const QImage &image, const QRect &area, QRgb colour)
{
    int count = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAbs(qRed(p) - qRed(colour)) < 24 && qAbs(qGreen(p) - qGreen(colour)) < 24 &&
                qAbs(qBlue(p) - qBlue(colour)) < 24)
                ++count;
        }
    }
    return count;
}
