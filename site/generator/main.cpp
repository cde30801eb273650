// Makes the community site's content at build time: every picture and mesh is computed here,
// packed as the site offers it for download, and listed in catalog.json for the server.

#include "contentarchive.h"
#include "meshes.h"
#include "patterns.h"

#include <QBuffer>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <cstdio>

using namespace KelvaraSite;
using namespace KelvaraSite::Generator;

namespace
{

// A picture made from a height field serves as its own preview, so this size governs both its
// download and its preview. PreviewSize applies to mesh renders alone.
constexpr int PictureSize = 512;
constexpr int ThumbnailSize = 128;
constexpr int PreviewSize = 512;

// Archive entries carry this time, so a rebuild makes the same bytes.
const QDateTime ArchiveTime(QDate(2011, 5, 6), QTime(12, 43, 43), Qt::UTC);

// The slug is the base of every file name made for an entry. Two entries with the same slug would
// overwrite each other's preview and thumbnail even if their kinds differ, because those folders
// are shared by all kinds.
struct Item {
    QString kind; // "stamp", "stencil", "mesh"
    QString slug;
    QString title;
    QString author;
    QString description;
};

// The format is named outright because a buffer has no file extension from which Qt could choose
// one.
QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Reports the path on stderr itself, so callers need only pass the failure on. The target folder
// must exist already, since a save file does not create it.
bool write(const QString &path, const QByteArray &data)
{
    if (!WriteFileAtomically(path, data)) {
        std::fprintf(stderr, "kelvara-site-content: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Gives "meshes" for "mesh" and adds a plain "s" otherwise, as in "stamp" to "stamps". The results
// must match the folders main creates, or writing the archive fails.
QString folderOf(const QString &kind)
{
    return kind == QLatin1String("mesh") ? QStringLiteral("meshes") : kind + QLatin1Char('s');
}

// A mesh render on the site's dark card colour, as previews and thumbnails show it.
QImage onCard(const QImage &render)
{
    // A new image has undefined pixels, so the gradient must fill the whole rectangle before the
    // render is drawn over it. For a 512 pixel render the glow is centred at (256, 230.4) with
    // radius 358.4; the bottom corners lie about 381 away and so take the plain outer colour.
    QImage card(render.size(), QImage::Format_RGB32);
    QPainter painter(&card);
    QRadialGradient glow(card.width() * 0.5, card.height() * 0.45, card.width() * 0.7);
    glow.setColorAt(0.0, QColor(0x3a, 0x41, 0x4f));
    glow.setColorAt(1.0, QColor(0x1b, 0x1e, 0x25));
    painter.fillRect(card.rect(), glow);
    painter.drawImage(0, 0, render);
    return card;
}

// Paints from back to front: gradient, grid, glow, mesh, then the bar and the words. The order
// matters because the text boxes run from x 40 to 370 and overlap the mesh's square, which starts
// at 270.
QImage splashPicture(const Mesh &mesh)
{
    QImage image(600, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 600, 400);
    sky.setColorAt(0.0, QColor(0x12, 0x15, 0x1c));
    sky.setColorAt(1.0, QColor(0x24, 0x2b, 0x3a));
    painter.fillRect(image.rect(), sky);
    // White at alpha 14 of 255 is about 5 percent, a faint grid. A step of 24 gives 25 vertical
    // lines, the last at x 576, and 17 horizontal ones, the last at y 384.
    painter.setPen(QColor(255, 255, 255, 14));
    for (int x = 0; x < 600; x += 24)
        painter.drawLine(x, 0, x, 400);
    for (int y = 0; y < 400; y += 24)
        painter.drawLine(0, y, 600, y);
    // Centred on the mesh's square: 270 + 160 = 430 and 40 + 160 = 200. Move the two together.
    // Both stops share one colour and differ only in alpha, so the glow fades out without
    // darkening, and nothing is added beyond its radius.
    QRadialGradient glow(430, 200, 200);
    glow.setColorAt(0.0, QColor(0xf2, 0x9b, 0x38, 90));
    glow.setColorAt(1.0, QColor(0xf2, 0x9b, 0x38, 0));
    painter.fillRect(image.rect(), glow);
    painter.drawImage(QRect(270, 40, 320, 320), Render(mesh, 640, QColor(0xd9, 0xc8, 0xb0)));
    painter.fillRect(QRect(40, 250, 70, 4), QColor(0xf2, 0x9b, 0x38));
    // The build machine may have no fonts at all; the picture is fine without its words.
    if (!QFontDatabase().families().isEmpty()) {
        // If this family is missing but others are installed, Qt substitutes one. The two title
        // boxes end at y 245, just above the bar at 250, and the subtitle starts below it at 265.
        QFont title(QStringLiteral("DejaVu Sans"), 30, QFont::Bold);
        painter.setFont(title);
        painter.setPen(QColor(0xf3, 0xf1, 0xec));
        painter.drawText(QRect(40, 150, 330, 50), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kelvara"));
        painter.drawText(QRect(40, 195, 330, 50), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Community"));
        QFont subtitle(QStringLiteral("DejaVu Sans"), 12);
        painter.setFont(subtitle);
        painter.setPen(QColor(0xb8, 0xbe, 0xcc));
        painter.drawText(QRect(40, 265, 330, 30), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("Stamps \u00b7 Stencils \u00b7 Base meshes"));
    }
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which loads its platform plug-in while being
    // constructed. The offscreen one needs no display, so a build machine without a desktop can
    // run this; a value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // The program name counts as the first argument, so two means exactly one folder was given.
    // Wrong usage exits with 2, a failure during the work with 1.
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: kelvara-site-content OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir out(arguments.at(1));
    for (const QString &folder : {QStringLiteral("stamps"), QStringLiteral("stencils"), QStringLiteral("meshes"),
                                  QStringLiteral("previews"), QStringLiteral("thumbs"), QStringLiteral("splash")}) {
        // Creates missing parents too, the output folder included, and succeeds when the folder
        // already exists, so a repeated run into the same place works.
        if (!out.mkpath(folder)) {
            std::fprintf(stderr, "kelvara-site-content: cannot create %s\n", qPrintable(out.filePath(folder)));
            return 1;
        }
    }

    struct Picture {
        Item item;
        // Kept as a field here; the loop below turns it into pixels at PictureSize.
        HeightField field;
    };
    // Stamps pass through WithRimFalloff, while stencils are used as they are: several are
    // described as tiling, and altered edges would show at the joins. The catalogue keeps this
    // order, followed by the painted pictures and then the meshes.
    const QList<Picture> pictures = {
        {{QStringLiteral("stamp"), QStringLiteral("cracked_earth"), QStringLiteral("Cracked Earth"),
          QStringLiteral("mira.sculpts"),
          QStringLiteral("Dry mud plates with deep cracks between them. Drag it along "
                         "a terrain or a creature's hide.")},
         WithRimFalloff(CrackedEarth())},
        {{QStringLiteral("stamp"), QStringLiteral("skin_pores"), QStringLiteral("Skin Pores"), QStringLiteral("okoye"),
          QStringLiteral("Fine pores and shallow wrinkles for faces and hands; use it at a "
                         "low strength.")},
         WithRimFalloff(SkinPores())},
        {{QStringLiteral("stamp"), QStringLiteral("dragon_scales"), QStringLiteral("Dragon Scales"),
          QStringLiteral("tessellate"),
          QStringLiteral("Overlapping rounded scales, each lower row lying over the one "
                         "above.")},
         WithRimFalloff(DragonScales())},
        {{QStringLiteral("stamp"), QStringLiteral("hammered_metal"), QStringLiteral("Hammered Metal"),
          QStringLiteral("forgehand"),
          QStringLiteral("Shallow dents of a planishing hammer for armour and "
                         "copperware.")},
         WithRimFalloff(HammeredMetal())},
        {{QStringLiteral("stamp"), QStringLiteral("tree_bark"), QStringLiteral("Tree Bark"),
          QStringLiteral("mira.sculpts"),
          QStringLiteral("Long ridges of oak bark; stamp it along a trunk from the "
                         "roots up.")},
         WithRimFalloff(TreeBark())},
        {{QStringLiteral("stencil"), QStringLiteral("honeycomb"), QStringLiteral("Honeycomb"),
          QStringLiteral("tessellate"), QStringLiteral("A seamless hexagon grid for sci-fi panels and beehives.")},
         Honeycomb()},
        {{QStringLiteral("stencil"), QStringLiteral("basket_weave"), QStringLiteral("Basket Weave"),
          QStringLiteral("okoye"), QStringLiteral("Three-strand basket weave that tiles in both directions.")},
         BasketWeave()},
        {{QStringLiteral("stencil"), QStringLiteral("brick_wall"), QStringLiteral("Brick Wall"),
          QStringLiteral("forgehand"), QStringLiteral("Running-bond bricks with recessed mortar joints.")},
         BrickWall()},
        {{QStringLiteral("stencil"), QStringLiteral("chain_mail"), QStringLiteral("Chain Mail"),
          QStringLiteral("tessellate"), QStringLiteral("Interlocking rings for armour; tiles seamlessly.")},
         ChainMail()},
    };

    // Painted pictures, beside the computed ones.
    struct PaintedPicture {
        Item item;
        QImage image;
    };
    // RivetPlate returns a finished image rather than a field, so it needs the size here, and its
    // entry skips GreyImage.
    const QList<PaintedPicture> painted = {
        {{QStringLiteral("stencil"), QStringLiteral("rivet_plate"), QStringLiteral("Rivet Plate"),
          QStringLiteral("forgehand"), QStringLiteral("Riveted armour plates with recessed seams; tiles seamlessly.")},
         RivetPlate(PictureSize)},
    };

    struct MeshItem {
        Item item;
        Mesh mesh;
    };
    const QList<MeshItem> meshes = {
        {{QStringLiteral("mesh"), QStringLiteral("sculpting_sphere"), QStringLiteral("Sculpting Sphere"),
          QStringLiteral("kelvara.team"),
          QStringLiteral("An evenly divided sphere without poles: the usual start of "
                         "a head or a creature.")},
         Icosphere(3)},
        {{QStringLiteral("mesh"), QStringLiteral("torus_ring"), QStringLiteral("Torus Ring"), QStringLiteral("okoye"),
          QStringLiteral("A ring for handles, jewellery and donuts.")},
         Torus(1.0f, 0.38f, 48, 24)},
        {{QStringLiteral("mesh"), QStringLiteral("chess_pawn"), QStringLiteral("Chess Pawn"),
          QStringLiteral("forgehand"), QStringLiteral("A turned pawn with a collar and a round head.")},
         ChessPawn(40)},
        {{QStringLiteral("mesh"), QStringLiteral("boulder"), QStringLiteral("Boulder"), QStringLiteral("mira.sculpts"),
          QStringLiteral("A lumpy rock with a flat underside, ready for the Cracked Earth stamp.")},
         Boulder()},
    };

    QJsonArray catalog;
    // Packs, writes and lists one entry. The stamp cracked_earth gives stamps/cracked_earth.zip,
    // previews/cracked_earth.png and thumbs/th_cracked_earth.png; the zip holds metadata.xml,
    // cracked_earth.png and th_cracked_earth.png. The file name goes into the metadata as well as
    // the archive, so the two agree.
    auto addItem = [&](const Item &item, const QString &fileName, const QByteArray &content, const QImage &preview,
                       const QImage &thumbnail) {
        // The prefix keeps the names apart inside the flat archive, where a picture and its
        // thumbnail would otherwise both be called honeycomb.png.
        const QString thumbnailName = QStringLiteral("th_") + item.slug + QStringLiteral(".png");
        const QByteArray thumbnailBytes = png(thumbnail);
        ContentMetadata metadata{item.kind, fileName, thumbnailName, item.title, item.author};
        const QByteArray archive =
            ContentArchive(metadata, {{fileName, content}, {thumbnailName, thumbnailBytes}}, ArchiveTime);
        const QString archivePath = folderOf(item.kind) + QLatin1Char('/') + item.slug + QStringLiteral(".zip");
        const QString previewPath = QStringLiteral("previews/") + item.slug + QStringLiteral(".png");
        const QString thumbPath = QStringLiteral("thumbs/") + thumbnailName;
        // Stops at the first failure, and an empty archive means nothing is written for this
        // entry. Files already written stay, but the false makes main exit before it reaches
        // catalog.json.
        if (archive.isEmpty() || !write(out.filePath(archivePath), archive) ||
            !write(out.filePath(previewPath), png(preview)) || !write(out.filePath(thumbPath), thumbnailBytes))
            return false;
        // Reached only when all three files are written, so no entry points to a file that failed.
        // The paths are relative to the output folder and do not depend on where it was built.
        catalog.append(QJsonObject{{QStringLiteral("kind"), item.kind},
                                   {QStringLiteral("slug"), item.slug},
                                   {QStringLiteral("title"), item.title},
                                   {QStringLiteral("author"), item.author},
                                   {QStringLiteral("description"), item.description},
                                   {QStringLiteral("file"), fileName},
                                   {QStringLiteral("archive"), archivePath},
                                   {QStringLiteral("preview"), previewPath},
                                   {QStringLiteral("thumbnail"), thumbPath}});
        return true;
    };

    for (const Picture &picture : pictures) {
        // This one image is the content, the preview and the source of the thumbnail.
        const QImage image = GreyImage(PictureSize, picture.field);
        if (!addItem(picture.item, picture.item.slug + QStringLiteral(".png"), png(image), image,
                     Thumbnail(image, ThumbnailSize)))
            return 1;
    }
    for (const PaintedPicture &picture : painted) {
        if (!addItem(picture.item, picture.item.slug + QStringLiteral(".png"), png(picture.image), picture.image,
                     Thumbnail(picture.image, ThumbnailSize)))
            return 1;
    }
    const QColor clay(0xc9, 0xb8, 0xa3);
    for (const MeshItem &m : meshes) {
        // For a mesh the download is text and the preview a separate render, unlike the pictures
        // above, where both are the same image.
        const QByteArray obj = ObjText(m.mesh, m.item.slug, m.item.title);
        const QImage preview = onCard(Render(m.mesh, PreviewSize, clay));
        if (!addItem(m.item, m.item.slug + QStringLiteral(".obj"), obj, preview,
                     preview.scaled(ThumbnailSize, ThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)))
            return 1;
    }

    // The splash picture has its own pawn, built with 48 instead of the 40 of the downloadable
    // one, and gets no catalogue entry.
    if (!write(out.filePath(QStringLiteral("splash/splashScreen.png")), png(splashPicture(ChessPawn(48)))))
        return 1;
    // Written last: the build takes this file as the sign that the content is complete.
    const QJsonObject root{{QStringLiteral("items"), catalog}};
    // The exit code is 0 only if this last write succeeds too; each earlier failure has already
    // returned.
    return write(out.filePath(QStringLiteral("catalog.json")), QJsonDocument(root).toJson()) ? 0 : 1;
}
