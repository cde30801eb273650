// Peak memory of the splash picture's two decodes: the check of a cached picture at start
// (ImageValid) and the framing of a fetched one (ComposeImageFile). One step per process,
// so that each peak is its own: "make FOLDER" writes an 8192×8172 32-bit PNG (the largest
// whose framing under a 20-row border the limits accept whole), "cached FOLDER" and
// "fetched FOLDER" read it and print VmHWM.
#include "../benchsupport.h"

#include "splash/hivorasplashscreen.h"

#include <kelvara/kernel.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextStream>

using Hivora::HivoraSplashScreen;

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    if (argc != 3) {
        out << "usage: splashbench make|cached|fetched FOLDER\n";
        return 2;
    }
    const QString step = QString::fromLocal8Bit(argv[1]);
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    const QString picture = folder.filePath(QStringLiteral("picture.png"));
    const QString icons = folder.filePath(QStringLiteral("Icons"));
    if (step == QLatin1String("make")) {
        // Stripes, so that the file is small but every row decodes to real pixels.
        QImage image(8192, 8172, QImage::Format_RGB32);
        image.fill(qRgb(20, 40, 60));
        QPainter painter(&image);
        for (int y = 0; y < image.height(); y += 64)
            painter.fillRect(0, y, image.width(), 8, QColor(200, 120, 40));
        painter.end();
        QDir().mkpath(icons);
        QImage border(64, 20, QImage::Format_RGB32);
        border.fill(Qt::blue);
        QImage brand(40, 16, QImage::Format_RGB32);
        brand.fill(Qt::red);
        const bool ok = image.save(picture, "PNG") && border.save(icons + QLatin1String("/splashTopBorder.png")) &&
                        brand.save(icons + QLatin1String("/kelvaraBrandBlack.png")) &&
                        brand.save(icons + QLatin1String("/VNTLBrandBlack.png"));
        return ok ? 0 : 1;
    }
    HivoraSplashScreen::SetIconsFolder(icons);
    kelvara::Kernel()->SetSafeWritableDirectory(folder.filePath(QStringLiteral("data")));
    kelvara::Kernel()->SetVersionName(QStringLiteral("bench"));
    const double before = HivoraBench::ResidentMegabytes("VmHWM:");
    bool ok = false;
    if (step == QLatin1String("cached")) {
        QDir().mkpath(HivoraSplashScreen::SplashFolder());
        QFile::remove(HivoraSplashScreen::ImagePath());
        ok = QFile::copy(picture, HivoraSplashScreen::ImagePath());
        HivoraSplashScreen splash;
        ok = ok && splash.ImageValid();
    } else if (step == QLatin1String("fetched")) {
        ok = HivoraSplashScreen::ComposeImageFile(picture, folder.filePath(QStringLiteral("composed.png")));
    } else {
        out << "unknown step " << step << "\n";
        return 2;
    }
    out << step << ": " << (ok ? "accepted" : "refused") << ", peak " << HivoraBench::ResidentMegabytes("VmHWM:")
        << " MiB (" << before << " MiB before the picture)\n";
    return ok ? 0 : 1;
}
