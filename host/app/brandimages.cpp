// Draws the host installation's brand and border images: brandimages OUTPUT_FOLDER.
// The splash composer stretches the border to the picture's width and puts the product
// brand in the top-left and the maker's brand in the bottom-right corner of the picture,
// in black or white after the picture's brightness there.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace
{

QImage transparent(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A border strip: a dark band with a thin warm line at its foot.
QImage topBorder()
{
    QImage image(600, 24, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient band(0, 0, 0, image.height());
    band.setColorAt(0, QColor(0x30, 0x33, 0x39));
    band.setColorAt(1, QColor(0x16, 0x18, 0x1c));
    painter.fillRect(image.rect(), band);
    painter.fillRect(0, image.height() - 3, image.width(), 3, QColor(0xd9, 0x7a, 0x3b));
    return image;
}

// The product brand: a clay-ball mark and the word KELVARA.
QImage productBrand(const QColor &ink)
{
    QImage image = transparent(200, 56);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(QPen(ink, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(28, 28), 22, 22);
    QPainterPath cut;
    cut.moveTo(14, 36);
    cut.cubicTo(22, 18, 34, 18, 42, 36);
    painter.drawPath(cut);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(24);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRect(58, 0, 142, 56), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("KELVARA"));
    return image;
}

// The maker's brand: the word VANTREL over a rule.
QImage makerBrand(const QColor &ink)
{
    QImage image = transparent(132, 40);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRect(0, 2, 124, 26), Qt::AlignCenter, QStringLiteral("VANTREL"));
    painter.fillRect(QRect(14, 30, 96, 2), ink);
    return image;
}

bool save(const QImage &image, const QString &path)
{
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "brandimages: cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: brandimages OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir folder(arguments.at(1));
    if (!QDir().mkpath(folder.path()))
        return 1;
    const QColor black(0x14, 0x14, 0x14);
    const QColor white(0xfa, 0xfa, 0xfa);
    bool ok = save(topBorder(), folder.filePath(QStringLiteral("splashTopBorder.png")));
    ok = save(productBrand(black), folder.filePath(QStringLiteral("kelvaraBrandBlack.png"))) && ok;
    ok = save(productBrand(white), folder.filePath(QStringLiteral("kelvaraBrandWhite.png"))) && ok;
    ok = save(makerBrand(black), folder.filePath(QStringLiteral("VNTLBrandBlack.png"))) && ok;
    ok = save(makerBrand(white), folder.filePath(QStringLiteral("VNTLBrandWhite.png"))) && ok;
    return ok ? 0 : 1;
}
