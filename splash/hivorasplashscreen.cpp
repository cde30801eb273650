#include "hivorasplashscreen.h"

#include "constants.h"

#include "core/community.h"
#include "core/constants.h"
#include "core/filenames.h"
#include "core/logging.h"
#include "core/metadatareader.h"
#include "core/picturelimits.h"
#include "core/status.h"
#include "network/networkaccessmanager.h"

#include <kelvara/kernel.h>

#include <QDateTime>
#include <QDir>
#include <QImageReader>
#include <QNetworkRequest>
#include <QPainter>
#include <QSaveFile>
#include <QTextStream>
#include <QUrl>

#include <cmath>

namespace Hivora
{

using namespace SplashConstants;

namespace
{

QDate parseDate(const QString &text)
{
    return QDateTime::fromString(text, QLatin1String(DateFormat)).date();
}

QString formatDate(const QDate &date)
{
    return date.toString(QLatin1String(DateFormat));
}

QString &iconsFolderForTesting()
{
    static QString folder;
    return folder;
}

QImage loadImage(const char *name)
{
    return QImage(HivoraSplashScreen::IconsFolder() + QLatin1Char('/') + QLatin1String(name));
}

// The size to decode a picture of this size at, framed by frameHeight rows: the largest that
// keeps its aspect ratio and, with the frame, stays within MaxShownPixels.
QSize shownSize(const QSize &size, int frameHeight)
{
    const double width = size.width();
    const double height = size.height();
    const double frame = qMax(0, frameHeight);
    if (width * (height + frame) <= double(MaxShownPixels))
        return size;
    // The scale s with s·width · (s·height + frame) = MaxShownPixels.
    const double scale =
        (-frame * width + std::sqrt(frame * width * frame * width + 4.0 * width * height * double(MaxShownPixels))) /
        (2.0 * width * height);
    return QSize(qMax(1, int(width * scale)), qMax(1, int(height * scale)));
}

} // namespace

QImage HivoraSplashScreen::ReadPicture(const QString &path, int frameHeight)
{
    // Decoded only when its header declares a size within the limits.
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (!PictureAllowed(reader)) {
        qCDebug(lcSplash) << "Splash picture" << path << "of size" << reader.size() << "refused";
        return QImage();
    }
    const QSize size = reader.size();
    const QSize shown = shownSize(size, frameHeight);
    if (shown != size) {
        // QImageReader scales what it has decoded whole when the format cannot decode scaled.
        if (!reader.supportsOption(QImageIOHandler::ScaledSize) &&
            qint64(size.width()) * size.height() > MaxWholeDecodePixels) {
            qCDebug(lcSplash) << "Splash picture" << path << "of size" << size << "cannot be decoded scaled: refused";
            return QImage();
        }
        reader.setScaledSize(shown);
    }
    const PictureDecodeScope decodeScope;
    const QImage picture = reader.read();
    // A decoder that read less than its header declared made no picture of the size shown.
    return picture.size() == shown ? picture : QImage();
}

HivoraSplashScreen::HivoraSplashScreen(QObject *parent)
    : QObject(parent), m_networkAccessManager(NetworkAccessManager::Instance())
{
}

HivoraSplashScreen::~HivoraSplashScreen()
{
    if (m_networkAccessManager)
        disconnect(m_networkAccessManager, nullptr, this, nullptr);
    if (m_descriptionReply) {
        disconnect(m_descriptionReply, nullptr, this, nullptr);
        m_descriptionReply->abort();
    }
    if (m_imageReply) {
        disconnect(m_imageReply, nullptr, this, nullptr);
        m_imageReply->abort();
    }
    // A download cut short, here or by the manager's deletion, leaves only its partial file.
    if (m_imageReply || m_saveFile.isOpen())
        DiscardDownload();
}

// --- Dates ---

QString HivoraSplashScreen::Today() const
{
    return formatDate(m_today.isValid() ? m_today : QDateTime::currentDateTimeUtc().date());
}

void HivoraSplashScreen::SetToday(const QDate &date)
{
    m_today = date;
}

QString HivoraSplashScreen::LastCheck() const
{
    const QString path = DescriptionPath();
    if (!QFile::exists(path))
        return QString();
    const MetadataReader description(path);
    const QDate date = parseDate(description.Value(QLatin1String(LastCheckKey)));
    return date.isValid() ? formatDate(date) : QString();
}

QString HivoraSplashScreen::NextCheck() const
{
    const QDate last = parseDate(LastCheck());
    return last.isValid() ? formatDate(last.addDays(CheckIntervalDays)) : QString();
}

bool HivoraSplashScreen::IsCheckDue() const
{
    const QDate next = parseDate(NextCheck());
    return !next.isValid() || parseDate(Today()) >= next;
}

bool HivoraSplashScreen::IsNewer(const QString &lastModified) const
{
    const QDate modified = parseDate(lastModified);
    if (!modified.isValid())
        return false;
    const QDate next = parseDate(NextCheck());
    return !next.isValid() || modified >= next;
}

// --- Files ---

QString HivoraSplashScreen::SplashFolder()
{
    return kelvara::Kernel()->SafeWritableDirectory() + QLatin1String(FolderPath) +
           kelvara::Kernel()->KelvaraVersionName();
}

QString HivoraSplashScreen::ImagePath()
{
    return SplashFolder() + QLatin1String(ImageName);
}

QString HivoraSplashScreen::OffImagePath()
{
    return SplashFolder() + QLatin1String(OffImageName);
}

QString HivoraSplashScreen::DescriptionPath()
{
    return SplashFolder() + QLatin1String(DescriptionName);
}

QString HivoraSplashScreen::DownloadPath()
{
    return SplashFolder() + QLatin1String(DownloadName);
}

void HivoraSplashScreen::RemoveImages()
{
    if (QFile::exists(ImagePath()))
        QFile::remove(ImagePath());
    if (QFile::exists(OffImagePath()))
        QFile::remove(OffImagePath());
}

bool HivoraSplashScreen::LoadsAsImage(const QString &path)
{
    return !ReadPicture(path).isNull();
}

bool HivoraSplashScreen::ImageValid()
{
    if (!QFile::exists(ImagePath()))
        return false;
    const bool valid = LoadsAsImage(ImagePath());
    if (!valid)
        RemoveImages();
    return valid;
}

bool HivoraSplashScreen::OffImageValid()
{
    if (!QFile::exists(OffImagePath()))
        return false;
    const bool valid = LoadsAsImage(OffImagePath());
    if (!valid)
        RemoveImages();
    return valid;
}

// --- Schedule ---

void HivoraSplashScreen::CheckForUpdate()
{
    if (!m_networkAccessManager || m_descriptionReply || m_imageReply)
        return;
    // Left over by a run that ended during a download.
    if (QFile::exists(DownloadPath()))
        QFile::remove(DownloadPath());

    if (!IsCheckDue() && QFile::exists(DescriptionPath())) {
        if (ImageValid() || OffImageValid())
            return;
    }

    connect(m_networkAccessManager, &QNetworkAccessManager::finished, this, &HivoraSplashScreen::XmlFinished);
    m_descriptionAnswer.clear();
    m_descriptionTooLarge = false;
    m_descriptionReply = m_networkAccessManager->get(QNetworkRequest(QUrl(Community::SplashDescriptionUrl())));
    // Read as it comes, so that an answer over the limit is ended as soon as it shows, and
    // the reply never holds much more than that.
    m_descriptionReply->setReadBufferSize(Constants::MaxDocumentSize);
    connect(m_descriptionReply, &QNetworkReply::metaDataChanged, this, &HivoraSplashScreen::DescriptionProgress);
    connect(m_descriptionReply, &QNetworkReply::readyRead, this, &HivoraSplashScreen::DescriptionProgress);
}

void HivoraSplashScreen::DescriptionProgress()
{
    QNetworkReply *reply = m_descriptionReply;
    if (!reply || m_descriptionTooLarge)
        return;
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() > Constants::MaxDocumentSize)
        m_descriptionTooLarge = true;
    if (!m_descriptionTooLarge) {
        m_descriptionAnswer += reply->read(Constants::MaxDocumentSize + 1 - m_descriptionAnswer.size());
        m_descriptionTooLarge = m_descriptionAnswer.size() > Constants::MaxDocumentSize;
    }
    if (m_descriptionTooLarge) {
        qCDebug(lcSplash) << "Splash description over" << Constants::MaxDocumentSize << "bytes: refused";
        m_descriptionAnswer.clear();
        // Finishes the reply at once, which ends the check through XmlFinished.
        reply->abort();
    }
}

void HivoraSplashScreen::XmlFinished(QNetworkReply *reply)
{
    // The shared manager reports every reply it finishes; only the description is ours.
    if (!reply || reply != m_descriptionReply)
        return;
    m_descriptionReply = nullptr;
    if (m_networkAccessManager)
        disconnect(m_networkAccessManager, nullptr, this, nullptr);

    if (!m_descriptionTooLarge) {
        m_descriptionAnswer += reply->read(Constants::MaxDocumentSize + 1 - m_descriptionAnswer.size());
        m_descriptionTooLarge = m_descriptionAnswer.size() > Constants::MaxDocumentSize;
    }
    // A description over the limit is refused like one that did not come.
    const bool failed = reply->error() != QNetworkReply::NoError || m_descriptionTooLarge;
    if (m_descriptionTooLarge)
        m_descriptionAnswer.clear();
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();

    // A failed request says nothing about the site's picture: it must not count as a new
    // one, or an offline start on a due day would throw the cached picture away.
    QString lastModified;
    if (!failed) {
        lastModified = Today();
        if (!m_descriptionAnswer.isEmpty())
            lastModified = MetadataReader(m_descriptionAnswer).Value(QLatin1String(LastModifiedKey));
    }

    // A picture the user switched off is still the cached picture: fetching it again
    // would only bring the same one back.
    if (IsNewer(lastModified) || (!ImageValid() && !OffImageValid()))
        FetchImage();

    WriteLastCheck();
}

void HivoraSplashScreen::FetchImage()
{
    if (!m_networkAccessManager)
        return;
    if (m_imageReply) {
        disconnect(m_imageReply, nullptr, this, nullptr);
        m_imageReply->abort();
        m_imageReply->deleteLater();
    }
    DiscardDownload();
    m_downloadFailed = false;
    m_saveFailed = false;
    QDir().mkpath(SplashFolder());

    QNetworkRequest request{QUrl(Community::SplashImageUrl())};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    m_imageReply = m_networkAccessManager->get(request);
    connect(m_imageReply, &QNetworkReply::readyRead, this, &HivoraSplashScreen::SplashScreenReadyRead);
    // errorOccurred is Qt 5.15's name for the reply's error signal.
    connect(m_imageReply, &QNetworkReply::errorOccurred, this, &HivoraSplashScreen::SplashScreenError);
    connect(m_imageReply, &QNetworkReply::finished, this, &HivoraSplashScreen::SplashScreenFinished);
    m_saveFile.setFileName(DownloadPath());
}

void HivoraSplashScreen::SplashScreenReadyRead()
{
    if (m_downloadFailed || !m_imageReply)
        return;
    if (!m_saveFile.isOpen() && !m_saveFile.open(QIODevice::WriteOnly)) {
        ReportStatus(StatusType::Error, tr("Error opening save file: %1").arg(m_saveFile.errorString()));
        return;
    }
    // Flushed at once: a full disk would otherwise only show when the file is closed.
    if (m_saveFile.write(m_imageReply->readAll()) < 0 || !m_saveFile.flush()) {
        m_saveFailed = true;
        ReportStatus(StatusType::Error, tr("Error saving: %1").arg(m_saveFile.errorString()));
    }
}

void HivoraSplashScreen::SplashScreenError(QNetworkReply::NetworkError code)
{
    if (code == QNetworkReply::NoError)
        return;
    m_downloadFailed = true;
    DiscardDownload();
}

void HivoraSplashScreen::SplashScreenFinished()
{
    QNetworkReply *reply = m_imageReply;
    m_imageReply = nullptr;
    if (!reply)
        return;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    // Bytes lost on the way to the disk make an incomplete picture: the cached one stays.
    if (m_downloadFailed || m_saveFailed || reply->error() != QNetworkReply::NoError) {
        DiscardDownload();
        return;
    }
    m_saveFile.close();
    ComposeImage();
}

void HivoraSplashScreen::DiscardDownload()
{
    m_saveFile.close();
    if (!m_saveFile.fileName().isEmpty() && QFile::exists(m_saveFile.fileName()))
        QFile::remove(m_saveFile.fileName());
}

void HivoraSplashScreen::WriteLastCheck()
{
    const QString folder = SplashFolder();
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    const QString path = DescriptionPath();
    if (QFile::exists(path))
        QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    stream << QLatin1String(DescriptionStart) << Today() << QLatin1String(DescriptionEnd);
    stream.flush();
    file.close();
}

void HivoraSplashScreen::SetEnabled(bool enabled)
{
    const QString from = enabled ? OffImagePath() : ImagePath();
    const QString to = enabled ? ImagePath() : OffImagePath();
    // A rename never replaces an existing file: with both images present nothing moves.
    if (!(enabled ? OffImageValid() : ImageValid()) || QFile::exists(to))
        return;
    QString error;
    if (!RenameIntoPlace(from, to, &error))
        qCWarning(lcSplash) << "Cannot switch the splash picture" << (enabled ? "on:" : "off:") << error;
}

// --- Composition ---

QString HivoraSplashScreen::IconsFolder()
{
    if (!iconsFolderForTesting().isEmpty())
        return iconsFolderForTesting();
    // Not the working directory: the host happens to run in its installation folder, but
    // nothing promises that to a plug-in.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1String(IconsFolderPath));
}

void HivoraSplashScreen::SetIconsFolder(const QString &folder)
{
    iconsFolderForTesting() = folder;
}

void HivoraSplashScreen::ComposeImage()
{
    // Framed straight into the cached picture's place, which it replaces whole or not at all;
    // a picture the user has switched off stays off.
    const bool off = !QFile::exists(ImagePath()) && OffImageValid();
    if (ComposeImageFile(m_saveFile.fileName(), off ? OffImagePath() : ImagePath()))
        QFile::remove(off ? ImagePath() : OffImagePath());
    DiscardDownload();
}

bool HivoraSplashScreen::ComposeImageFile(const QString &path)
{
    return ComposeImageFile(path, path);
}

bool HivoraSplashScreen::ComposeImageFile(const QString &path, const QString &target)
{
    const QImage border = loadImage(TopBorderName);
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    // The composed picture is what the cache holds and checks at every start: framed at the
    // size it is shown, it must pass the same check, or the next start would throw it away
    // and fetch it again.
    const QSize shown = shownSize(size, border.height());
    if (!PictureAllowed(reader) || !PictureSizeAllowed(QSize(shown.width(), border.height() + shown.height()))) {
        qCDebug(lcSplash) << "Fetched splash picture of size" << size << "refused";
        return false;
    }
    // Framed at the size it is shown: the brands keep their size, the picture is made to fit.
    const QImage picture = ReadPicture(path, border.height());
    if (picture.isNull())
        return false;
    QImage productBrand = loadImage(ProductBrandBlackName);
    QImage makerBrand = loadImage(MakerBrandBlackName);

    QImage composed(picture.width(), border.height() + picture.height(), QImage::Format_ARGB32_Premultiplied);
    if (composed.isNull())
        return false;
    composed.fill(Qt::white);

    QPainter painter(&composed);
    if (!border.isNull())
        painter.drawImage(
            0, 0, border.scaled(composed.width(), border.height(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
    painter.drawImage(0, border.height(), picture);

    if (Brightness(picture, ProductBrandMargin, ProductBrandMargin, productBrand.width(), productBrand.height()) <
        BrandThreshold) {
        const QImage white = loadImage(ProductBrandWhiteName);
        if (!white.isNull())
            productBrand = white;
    }
    if (Brightness(picture, picture.width() - makerBrand.width(), picture.height() - makerBrand.height(),
                   makerBrand.width(), makerBrand.height()) < BrandThreshold) {
        const QImage white = loadImage(MakerBrandWhiteName);
        if (!white.isNull())
            makerBrand = white;
    }

    if (!productBrand.isNull())
        painter.drawImage(ProductBrandMargin, border.height() + ProductBrandMargin, productBrand);
    if (!makerBrand.isNull())
        painter.drawImage(composed.width() - makerBrand.width(), composed.height() - makerBrand.height(), makerBrand);
    painter.end();

    // The product is always a PNG; the download's own name does not end in ".png". Written
    // whole or not at all over a picture the host may be showing; Windows refuses the replace
    // for a moment while a virus scanner or an indexer holds the file.
    return RetryBriefly([&]() {
        QSaveFile file(target);
        return file.open(QIODevice::WriteOnly) && composed.save(&file, "PNG") && file.commit();
    });
}

float HivoraSplashScreen::Brightness(const QImage &image, int left, int top, int width, int height)
{
    // An empty sample (a brand that could not be loaded) counts as dark.
    if (width <= 0 || height <= 0 || image.isNull())
        return 0.0f;
    // Painted onto white, as the brand's place in the composed image is: a sample reaching
    // outside the picture, or a picture with a palette, then still has a settled value.
    QImage sample(width, height, QImage::Format_ARGB32_Premultiplied);
    if (sample.isNull())
        return 0.0f;
    sample.fill(Qt::white);
    QPainter painter(&sample);
    painter.drawImage(QPoint(0, 0), image, QRect(left, top, width, height));
    painter.end();
    const QRgb mean = sample.scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixel(0, 0);
    return float(qGray(mean) / 255.0);
}

} // namespace Hivora
