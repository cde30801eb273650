/*
 * Checks how a downloaded splash picture is framed: a stretched border above it, a product brand
 * near its top left and a maker brand in its bottom right corner. Small images of known flat
 * colours stand in for the installed ones, so single pixels of the composed file show which image
 * was drawn and where. Most tests go through compose(), which writes a picture, has it composed in
 * place and reads it back; others call the brightness, reading and two-path composing functions
 * directly. Each test row gets a new temporary folder, and overrides that outlive a test are
 * undone afterwards.
 */
#include "common/craftedpictures.h"
#include "common/testhost.h"
#include "core/constants.h"
#include "core/filenames.h"
#include "splash/constants.h"
#include "splash/hivorasplashscreen.h"
#include "splashimages.h"

#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Hivora::HivoraSplashScreen;
using namespace SplashImages;

// Qt Test calls the private slots itself: initTestCase() once, then init() and cleanup() around
// every test function, and around every row where a matching _data() slot supplies rows. A row can
// therefore delete or overwrite files without affecting the next one.
class tst_SplashComposition : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void geometry();
    void brandChoice_data();
    void brandChoice();
    void missingImages_data();
    void missingImages();
    void notAnImage();
    void brightness_data();
    void brightness();
    void imagesFromTheInstallation();
    void replacesTheTargetWhole_data();
    void replacesTheTargetWhole();
    void decodedAtTheSizeShown_data();
    void decodedAtTheSizeShown();
    void largePictureFramedAtTheSizeShown();

private:
    // Writes the picture where a download would land, composes it and reads the result.
    QImage compose(const QImage &picture, bool *saved = nullptr);

    // Owns the folder on disk: resetting the pointer deletes the folder with its content.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Overwritten by each compose() call, so it describes the latest composed file only.
    QByteArray m_composedFormat; // as read from the file's content
};

void tst_SplashComposition::initTestCase()
{
    initTestHost();
}

void tst_SplashComposition::init()
{
    // A new folder for every row, since missingImages() deletes icons from it and other tests
    // leave pictures behind.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeIcons(m_dir->path()));
    HivoraSplashScreen::SetIconsFolder(m_dir->filePath(QStringLiteral("Icons")));
}

void tst_SplashComposition::cleanup()
{
    // The icons folder and the retry pause are static settings that would carry over into the next
    // test. They are reset here rather than at the end of the tests that set them, because a
    // failing QVERIFY or QCOMPARE returns from its test at once. The pause function also holds
    // references to locals of replacesTheTargetWhole(), so it must not stay installed after that
    // test has ended.
    HivoraSplashScreen::SetIconsFolder(QString());
    Hivora::SetRetryPauseForTesting(nullptr);
    m_dir.reset();
}

// The check macros return without a value, so they cannot be used in here; success is reported
// through the optional flag instead. A caller that passes no flag has to notice a failure from the
// image itself: a picture left unframed is 400 rows high, for instance, not 420.
QImage tst_SplashComposition::compose(const QImage &picture, bool *saved)
{
    // The name ends in .part, so the extension says nothing about the format.
    const QString path = m_dir->filePath(QStringLiteral("splashScreen.png.part"));
    // A null picture writes nothing, so without this removal an earlier call's file would be
    // composed in its place.
    QFile::remove(path);
    if (!picture.isNull())
        picture.save(path, "PNG");
    const bool ok = HivoraSplashScreen::ComposeImageFile(path);
    if (saved)
        *saved = ok;
    QImageReader reader(path);
    // Makes the reader go by the file's bytes and ignore its name, so the format recorded below is
    // the one really written.
    reader.setDecideFormatFromContent(true);
    m_composedFormat = reader.format();
    // One fixed 32-bit opaque format lets pixel() be compared directly with the qRgb() constants,
    // whatever format the file was stored in.
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

void tst_SplashComposition::geometry()
{
    // Grey 40 is dark, so the white brand versions are expected below, and it differs from every
    // border and brand colour.
    const QRgb grey = qRgb(40, 40, 40);
    bool saved = false;
    // 400 picture rows and the border's own 20 give the 420 expected below; the border is
    // stretched in width only, from 50 to 600.
    const QImage c = compose(filled(QSize(600, 400), grey), &saved);
    QVERIFY(saved);
    QCOMPARE(m_composedFormat, QByteArray("png"));
    QCOMPARE(c.size(), QSize(600, 420));

    // The border stretched over the whole width, unsmoothed: its halves meet at 300.
    QCOMPARE(c.pixel(0, 0), BorderLeft);
    QCOMPARE(c.pixel(299, 19), BorderLeft);
    QCOMPARE(c.pixel(300, 0), BorderRight);
    QCOMPARE(c.pixel(599, 19), BorderRight);

    // The picture from row 20, unscaled.
    QCOMPARE(c.pixel(0, 20), grey);
    QCOMPARE(c.pixel(300, 200), grey);
    QCOMPARE(c.pixel(0, 419), grey);

    // Product brand with its top-left corner at (10, 30).
    QCOMPARE(c.pixel(10, 30), ProductWhite);
    // The last pixel inside the 40x16 brand: columns 10 to 49 and rows 30 to 45. The four checks
    // after it lie one pixel outside each edge.
    QCOMPARE(c.pixel(49, 45), ProductWhite);
    QCOMPARE(c.pixel(9, 30), grey);
    QCOMPARE(c.pixel(10, 29), grey);
    QCOMPARE(c.pixel(50, 30), grey);
    QCOMPARE(c.pixel(10, 46), grey);

    // Maker brand flush with the bottom-right corner.
    QCOMPARE(c.pixel(599, 419), MakerWhite);
    // The 30x12 brand's first pixel: 600 - 30 = 570 and 420 - 12 = 408. The next two checks lie
    // just left of it and just above it.
    QCOMPARE(c.pixel(570, 408), MakerWhite);
    QCOMPARE(c.pixel(569, 419), grey);
    QCOMPARE(c.pixel(599, 407), grey);
}

void tst_SplashComposition::brandChoice_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<QRgb>("product");
    QTest::addColumn<QRgb>("maker");

    QTest::newRow("black picture takes both white brands")
        << filled(QSize(600, 400), qRgb(0, 0, 0)) << ProductWhite << MakerWhite;
    QTest::newRow("white picture keeps both black brands")
        << filled(QSize(600, 400), qRgb(255, 255, 255)) << ProductBlack << MakerBlack;

    // The product brand covers columns 10 to 49, in the black half, and the maker brand 570 to
    // 599, in the white half, so each must be chosen from its own background.
    QImage split = filled(QSize(600, 400), qRgb(0, 0, 0));
    {
        QPainter p(&split);
        p.fillRect(300, 0, 300, 400, Qt::white);
    }
    QTest::newRow("dark top-left, light bottom-right") << split << ProductWhite << MakerBlack;
    // This row and the next fix the threshold from both sides: 128 is the darkest grey that counts
    // as light, 127 the lightest that counts as dark.
    QTest::newRow("grey 128 keeps black") << filled(QSize(600, 400), qRgb(128, 128, 128)) << ProductBlack << MakerBlack;
    QTest::newRow("grey 127 takes white") << filled(QSize(600, 400), qRgb(127, 127, 127)) << ProductWhite << MakerWhite;
    // Bright red is dark to the eye: qGray weighs green most.
    QTest::newRow("pure red is dark") << filled(QSize(600, 400), qRgb(255, 0, 0)) << ProductWhite << MakerWhite;
    // 255 * 16 / 32 is 127 in whole numbers, just on the dark side. The 64 of blue in the next row
    // lifts it to (255 * 16 + 64 * 5) / 32 = 137, which is light.
    QTest::newRow("pure green is grey 127, dark")
        << filled(QSize(600, 400), qRgb(0, 255, 0)) << ProductWhite << MakerWhite;
    QTest::newRow("light blue-green is light")
        << filled(QSize(600, 400), qRgb(0, 255, 64)) << ProductBlack << MakerBlack;

    // Only the rectangles under the brands count: a white picture with a black square under
    // the product brand alone.
    QImage spot = filled(QSize(600, 400), qRgb(255, 255, 255));
    {
        QPainter p(&spot);
        // In the picture's own coordinates, before the border moves it down: row 10 here is row 30
        // of the composed image. Sampling at row 30 of the bare picture would find white and
        // choose the black brand.
        p.fillRect(10, 10, ProductBrandSize.width(), ProductBrandSize.height(), Qt::black);
    }
    QTest::newRow("dark only under the product brand") << spot << ProductWhite << MakerBlack;
}

void tst_SplashComposition::brandChoice()
{
    QFETCH(QImage, picture);
    QFETCH(QRgb, product);
    QFETCH(QRgb, maker);

    const QImage c = compose(picture);
    QCOMPARE(c.size(), QSize(600, 420));
    // Both points lie well inside the brands: the product covers (10, 30) to (49, 45), the maker
    // (570, 408) to (599, 419).
    QCOMPARE(c.pixel(20, 35), product);
    QCOMPARE(c.pixel(590, 415), maker);
}

void tst_SplashComposition::missingImages_data()
{
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QRgb>("pictureColour");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRgb>("product"); // at (20, border + 15)
    QTest::addColumn<QRgb>("maker");   // at the bottom-right corner

    const QRgb black = qRgb(0, 0, 0);
    const QRgb white = qRgb(255, 255, 255);
    QTest::newRow("no white brands: a dark picture keeps the black ones")
        << QStringList{QStringLiteral("kelvaraBrandWhite.png"), QStringLiteral("VNTLBrandWhite.png")} << black
        << QSize(600, 420) << ProductBlack << MakerBlack;
    QTest::newRow("no black brands: a light picture gets the white ones")
        << QStringList{QStringLiteral("kelvaraBrandBlack.png"), QStringLiteral("VNTLBrandBlack.png")} << white
        << QSize(600, 420) << ProductWhite << MakerWhite;
    QTest::newRow("no border: the picture from the top")
        << QStringList{QStringLiteral("splashTopBorder.png")} << black << QSize(600, 400) << ProductWhite << MakerWhite;
    // With no brand to draw, both sampled points show the picture's own black.
    QTest::newRow("nothing installed: the picture alone")
        << QStringList{QStringLiteral("splashTopBorder.png"), QStringLiteral("kelvaraBrandBlack.png"),
                       QStringLiteral("kelvaraBrandWhite.png"), QStringLiteral("VNTLBrandBlack.png"),
                       QStringLiteral("VNTLBrandWhite.png")}
        << black << QSize(600, 400) << black << black;
}

void tst_SplashComposition::missingImages()
{
    QFETCH(QStringList, missing);
    QFETCH(QRgb, pictureColour);
    QFETCH(QSize, size);
    QFETCH(QRgb, product);
    QFETCH(QRgb, maker);

    for (const QString &name : missing)
        QVERIFY(QFile::remove(m_dir->filePath(QStringLiteral("Icons/") + name)));
    bool saved = false;
    const QImage c = compose(filled(QSize(600, 400), pictureColour), &saved);
    QVERIFY(saved);
    QCOMPARE(c.size(), size);
    // 20 with the border and 0 without it. The brand moves up along with the picture, so the
    // sampled row is 35 or 15, inside the brand either way.
    const int borderHeight = size.height() - 400;
    QCOMPARE(c.pixel(20, borderHeight + 15), product);
    QCOMPARE(c.pixel(599, size.height() - 1), maker);
}

void tst_SplashComposition::notAnImage()
{
    // An error page saved under the picture's name must be refused and keep its bytes; a path with
    // no file must fail without creating one.
    const QString path = m_dir->filePath(QStringLiteral("splashScreen.png.part"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("<html>Not found</html>");
    file.close();

    QVERIFY(!HivoraSplashScreen::ComposeImageFile(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("<html>Not found</html>"));

    QVERIFY(!HivoraSplashScreen::ComposeImageFile(m_dir->filePath(QStringLiteral("absent.png"))));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("absent.png"))));
}

void tst_SplashComposition::brightness_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<int>("grey");

    QTest::newRow("black") << filled(QSize(50, 50), qRgb(0, 0, 0)) << QRect(10, 10, 20, 20) << 0;
    QTest::newRow("white") << filled(QSize(50, 50), qRgb(255, 255, 255)) << QRect(10, 10, 20, 20) << 255;
    QTest::newRow("mid grey") << filled(QSize(50, 50), qRgb(128, 128, 128)) << QRect(0, 0, 50, 50) << 128;
    // The expected value is worked out in whole numbers as qGray() does: (1100 + 3200 + 250) / 32
    // = 142.
    QTest::newRow("weights 11, 16, 5 of 32")
        << filled(QSize(8, 8), qRgb(100, 200, 50)) << QRect(0, 0, 8, 8) << (11 * 100 + 16 * 200 + 5 * 50) / 32;
    QImage halves = filled(QSize(40, 10), qRgb(0, 0, 0));
    {
        QPainter p(&halves);
        p.fillRect(20, 0, 20, 10, Qt::white);
    }
    QTest::newRow("half black, half white averages") << halves << QRect(0, 0, 40, 10) << 127;
    QTest::newRow("only the rectangle counts") << halves << QRect(20, 0, 20, 10) << 255;
    // A white image, so the 0 can only come from the empty rectangle, not from its pixels.
    QTest::newRow("empty rectangle counts as dark")
        << filled(QSize(50, 50), qRgb(255, 255, 255)) << QRect(0, 0, 0, 0) << 0;

    // Every pixel holds index 0, which the colour table maps to white. Reading the stored bytes as
    // brightness would give 0 instead of 255.
    QImage palette(20, 20, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(255, 255, 255)});
    palette.fill(0);
    QTest::newRow("picture with a palette") << palette << QRect(0, 0, 20, 20) << 255;
}

void tst_SplashComposition::brightness()
{
    QFETCH(QImage, image);
    QFETCH(QRect, rect);
    QFETCH(int, grey);

    // The result runs from 0 to 1, so it is scaled by 255 and rounded before being compared with
    // the grey level.
    const float value = HivoraSplashScreen::Brightness(image, rect.x(), rect.y(), rect.width(), rect.height());
    // Smooth scaling may round the average of mixed pixels by one step.
    const int tolerance = QByteArray(QTest::currentDataTag()).contains("averages") ? 1 : 0;
    QVERIFY2(qAbs(qRound(value * 255.0f) - grey) <= tolerance, qPrintable(QString::number(value * 255.0f)));
}

// The installation's images (test programs run from its bin folder), wherever the working
// directory is: here it holds images of other sizes.
void tst_SplashComposition::imagesFromTheInstallation()
{
    // Drops the folder set by init(), so the default beside the program's own folder is used.
    HivoraSplashScreen::SetIconsFolder(QString());
    const QString icons = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Icons"));
    QCOMPARE(HivoraSplashScreen::IconsFolder(), icons);
    const QImage border(icons + QStringLiteral("/splashTopBorder.png"));
    QVERIFY2(!border.isNull(), qPrintable(icons));
    // Unless the installed border differs in height from the temporary one, the size check below
    // could not tell which of them was drawn.
    QVERIFY(border.height() != BorderSize.height());

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const QImage c = compose(filled(QSize(600, 400), qRgb(40, 40, 40)));
    // Restored before the checks, since a failing one returns and would leave later tests running
    // in a folder that is about to be deleted.
    QDir::setCurrent(previous);
    QCOMPARE(c.size(), QSize(600, 400 + border.height()));
    QCOMPARE(c.pixel(0, 0), border.convertToFormat(QImage::Format_RGB32).pixel(0, 0));
}

// Written with a save file over the target: Windows may refuse the replace for a moment, which
// here a folder in the target's place does until the pause between tries takes it away.
void tst_SplashComposition::replacesTheTargetWhole_data()
{
    QTest::addColumn<QString>("inTheWay"); // "", "picture" or "folder"
    QTest::addColumn<int>("refusedTries"); // while a folder is in the way; -1: all of them
    QTest::addColumn<bool>("saved");

    QTest::newRow("nothing there") << "" << 0 << true;
    QTest::newRow("an earlier picture is replaced") << "picture" << 0 << true;
    QTest::newRow("refused once, then written") << "folder" << 1 << true;
    QTest::newRow("refused at every try") << "folder" << -1 << false;
}

void tst_SplashComposition::replacesTheTargetWhole()
{
    QFETCH(QString, inTheWay);
    QFETCH(int, refusedTries);
    QFETCH(bool, saved);

    const QString source = m_dir->filePath(QStringLiteral("splashScreen.png.part"));
    const QString target = m_dir->filePath(QStringLiteral("cache/splashScreen.png"));
    QVERIFY(filled(QSize(600, 400), qRgb(40, 40, 40)).save(source, "PNG"));
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    if (inTheWay == QLatin1String("picture"))
        QVERIFY(filled(QSize(30, 20), qRgb(1, 2, 3)).save(target, "PNG"));
    else if (inTheWay == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(target + QStringLiteral("/held")));
    // The pause function runs between tries and gets the number of the try just refused. With
    // refusedTries 1 it removes the folder at the first pause, so the second try succeeds after
    // one pause. With -1 no number matches and the folder stays.
    int pauses = 0;
    Hivora::SetRetryPauseForTesting([&](int tries) {
        ++pauses;
        if (tries == refusedTries)
            QVERIFY(QDir(target).removeRecursively());
    });

    QCOMPARE(HivoraSplashScreen::ComposeImageFile(source, target), saved);
    // No pause follows the last try, so refusing all of them gives one pause fewer than there are
    // tries.
    QCOMPARE(pauses, refusedTries < 0 ? Hivora::Constants::RetryAttempts - 1 : refusedTries);
    // The source as it was, and nothing but the target beside it: no save file left behind.
    QCOMPARE(QImageReader(source).size(), QSize(600, 400));
    // Hidden entries are listed too, so a leftover temporary file would show up whatever its name.
    // The refused row passes as well, because the folder in the way bears the target's name.
    QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("splashScreen.png")});
    if (saved)
        QCOMPARE(QImageReader(target).size(), QSize(600, 420));
    else
        QVERIFY(QFileInfo(target + QStringLiteral("/held")).isDir());
}

namespace
{
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage grey(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(90);
    return image;
}

// One bit per pixel keeps huge pictures small in memory: 8192x8192 takes 8 MiB. Index 1 is white
// in the default colour table of this format.
QImage mono(int width, int height)
{
    QImage image(width, height, QImage::Format_Mono);
    image.fill(1);
    return image;
}
} // namespace

void tst_SplashComposition::decodedAtTheSizeShown_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<int>("frame"); // rows drawn above it
    QTest::addColumn<QSize>("declared");
    QTest::addColumn<QString>("decoded"); // "as is", "scaled" or "refused"

    using CraftedPictures::monoPng;
    QTest::newRow("8192x8192 PNG") << monoPng(8192, 8192) << 0 << QSize(8192, 8192) << "scaled";
    QTest::newRow("8192x8192 PNG under a border") << monoPng(8192, 8192) << 20 << QSize(8192, 8192) << "scaled";
    QTest::newRow("8192x4608 PNG") << monoPng(8192, 4608) << 0 << QSize(8192, 4608) << "scaled";
    QTest::newRow("1x8192 PNG under a border") << monoPng(1, 8192) << 20 << QSize(1, 8192) << "as is";
    // This row and the next enclose the limit on shown pixels: 3840 * 2160 = 8294400 still fits,
    // while 20 more rows make 3840 * 2180 = 8371200 and force scaling.
    QTest::newRow("3840x2160 PNG: a screen's worth") << monoPng(3840, 2160) << 0 << QSize(3840, 2160) << "as is";
    QTest::newRow("3840x2160 PNG under a border") << monoPng(3840, 2160) << 20 << QSize(3840, 2160) << "scaled";
    // One long side is no reason to scale, only the area is: 8192 * (16 + 20) = 294912.
    QTest::newRow("8192x16 PNG") << monoPng(8192, 16) << 20 << QSize(8192, 16) << "as is";
    QTest::newRow("4000x3000 JPEG") << encoded(grey(4000, 3000), "JPEG") << 20 << QSize(4000, 3000) << "scaled";
    // Formats that cannot decode scaled are decoded whole, then scaled: bounded lower.
    QTest::newRow("4000x3000 BMP") << encoded(mono(4000, 3000), "BMP") << 20 << QSize(4000, 3000) << "scaled";
    QTest::newRow("5000x4000 BMP") << encoded(mono(5000, 4000), "BMP") << 20 << QSize(5000, 4000) << "refused";
    QTest::newRow("600x400 BMP") << encoded(mono(600, 400), "BMP") << 20 << QSize(600, 400) << "as is";
}

// However large the accepted picture, it is decoded at most at the size it is shown, its
// aspect ratio kept and the frame above it counted.
void tst_SplashComposition::decodedAtTheSizeShown()
{
    QFETCH(QByteArray, picture);
    QFETCH(int, frame);
    QFETCH(QSize, declared);
    QFETCH(QString, decoded);
    const QString path = m_dir->filePath(QStringLiteral("picture"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(picture), qint64(picture.size()));
    file.close();
    // Confirms from the header alone that the written bytes hold the picture the row describes,
    // before the result is judged.
    QCOMPARE(QImageReader(path).size(), declared);

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6's decode limit is the host's too: raised for the read only, never left raised.
    const int allocationLimit = QImageReader::allocationLimit();
    // The limit is one static setting for the whole process, so it is compared before and after
    // the read, including for pictures that are refused.
    const QImage image = HivoraSplashScreen::ReadPicture(path, frame);
    QCOMPARE(QImageReader::allocationLimit(), allocationLimit);
#else
    const QImage image = HivoraSplashScreen::ReadPicture(path, frame);
#endif
    if (decoded == QLatin1String("refused")) {
        QVERIFY(image.isNull());
        return;
    }
    QVERIFY(!image.isNull());
    if (decoded == QLatin1String("as is")) {
        QCOMPARE(image.size(), declared);
        return;
    }
    // The frame's rows count at the scaled width. The sum is done in 64 bits so that a result far
    // too large could not overflow and pass.
    const qint64 shown = qint64(image.width()) * (image.height() + frame);
    QVERIFY2(shown <= Hivora::SplashConstants::MaxShownPixels, qPrintable(QString::number(shown)));
    // As large as allowed, not a thumbnail.
    QVERIFY2(shown > Hivora::SplashConstants::MaxShownPixels * 99 / 100, qPrintable(QString::number(shown)));
    // The same shape, to a pixel.
    const qint64 skew = qAbs(qint64(image.width()) * declared.height() - qint64(image.height()) * declared.width());
    QVERIFY2(skew <= qMax(declared.width(), declared.height()), qPrintable(QString::number(skew)));
}

// The framing of a picture larger than shown: the picture fits, the border and the brands
// keep their sizes and places.
void tst_SplashComposition::largePictureFramedAtTheSizeShown()
{
    bool saved = false;
    const QImage c = compose(mono(8192, 8192), &saved);
    QVERIFY(saved);
    QVERIFY(qint64(c.width()) * c.height() <= Hivora::SplashConstants::MaxShownPixels);
    // A square picture stays square, so the composed image is higher than wide by exactly the
    // border's 20 rows.
    QCOMPARE(c.height() - BorderSize.height(), c.width());
    QCOMPARE(c.pixel(0, 0), BorderLeft);
    QCOMPARE(c.pixel(c.width() - 1, BorderSize.height() - 1), BorderRight);
    const QRgb white = qRgb(255, 255, 255);
    QCOMPARE(c.pixel(0, BorderSize.height()), white);
    // A white picture keeps the black brands, at their own sizes.
    QCOMPARE(c.pixel(10, 30), ProductBlack);
    QCOMPARE(c.pixel(49, 45), ProductBlack);
    QCOMPARE(c.pixel(50, 30), white);
    QCOMPARE(c.pixel(10, 46), white);
    QCOMPARE(c.pixel(c.width() - 1, c.height() - 1), MakerBlack);
    QCOMPARE(c.pixel(c.width() - 30, c.height() - 12), MakerBlack);
    // One column left of the 30 pixel wide brand, and in the next check one row above its 12 rows:
    // the brand was not scaled along with the picture.
    QCOMPARE(c.pixel(c.width() - 31, c.height() - 1), white);
    QCOMPARE(c.pixel(c.width() - 1, c.height() - 13), white);
}

// Supplies main() with the application object that applicationDirPath() relies on. The moc file is
// included below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(tst_SplashComposition)
#include "tst_splashcomposition.moc"
