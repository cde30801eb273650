#pragma once

// Small border and brand images of known sizes and colours, written into an "Icons" folder as
// the host's installation keeps them (HivoraSplashScreen::SetIconsFolder points there), and
// pictures to frame.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>

namespace SplashImages
{

// Border: left half blue, right half green, so its stretching can be seen.
const QSize BorderSize(50, 20);
const QRgb BorderLeft = qRgb(0, 0, 255);
const QRgb BorderRight = qRgb(0, 255, 0);
const QSize ProductBrandSize(40, 16);
const QSize MakerBrandSize(30, 12);
// Each brand version has a colour of its own, so the composed image tells which was drawn.
const QRgb ProductBlack = qRgb(255, 0, 0);
const QRgb ProductWhite = qRgb(255, 255, 0);
const QRgb MakerBlack = qRgb(255, 0, 255);
const QRgb MakerWhite = qRgb(0, 255, 255);

inline QImage filled(const QSize &size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

inline bool writeIcons(const QString &installDir)
{
    const QDir dir(installDir);
    if (!dir.mkpath(QStringLiteral("Icons")))
        return false;
    QImage border(BorderSize, QImage::Format_RGB32);
    border.fill(BorderLeft);
    {
        QPainter p(&border);
        p.fillRect(BorderSize.width() / 2, 0, BorderSize.width() / 2, BorderSize.height(), QColor(BorderRight));
    }
    return border.save(dir.filePath(QStringLiteral("Icons/splashTopBorder.png"))) &&
           filled(ProductBrandSize, ProductBlack).save(dir.filePath(QStringLiteral("Icons/kelvaraBrandBlack.png"))) &&
           filled(ProductBrandSize, ProductWhite).save(dir.filePath(QStringLiteral("Icons/kelvaraBrandWhite.png"))) &&
           filled(MakerBrandSize, MakerBlack).save(dir.filePath(QStringLiteral("Icons/VNTLBrandBlack.png"))) &&
           filled(MakerBrandSize, MakerWhite).save(dir.filePath(QStringLiteral("Icons/VNTLBrandWhite.png")));
}

inline QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace SplashImages
