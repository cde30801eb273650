#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QImage>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

namespace Hivora
{

class NetworkAccessManager;

// The splash picture kept on disk for the host's start-up screen: checked for a newer one
// on the community site at most every 3 days, framed with the brand images and cached per
// host version. The on image is the product; renaming it to the off image withdraws it.
class HivoraSplashScreen : public QObject
{
    Q_OBJECT
public:
    explicit HivoraSplashScreen(QObject *parent = nullptr);
    ~HivoraSplashScreen() override;

    // The start-up check of the 3-day schedule. The site's description is read up to
    // Constants::MaxDocumentSize; a longer one is cut off at once and counts as no answer.
    void CheckForUpdate();
    // Switches the cached picture on or off by renaming it.
    void SetEnabled(bool enabled);
    // Starts a download of the picture, always from the network.
    void FetchImage();
    // Records today as the date of the last check.
    void WriteLastCheck();

    // Dates in "MM-dd-yyyy"; empty when there is none.
    QString Today() const;
    QString LastCheck() const;
    QString NextCheck() const;
    bool IsCheckDue() const;
    bool IsNewer(const QString &lastModified) const;
    // Fixes "today" (a UTC date) for tests; an invalid date returns to the clock.
    void SetToday(const QDate &date);

    // The folder of this host version's splash files, and the files in it.
    static QString SplashFolder();
    static QString ImagePath();
    static QString OffImagePath();
    static QString DescriptionPath();
    // Where the picture is received before it replaces the cached one.
    static QString DownloadPath();

    void RemoveImages();
    // Whether the on (off) image is there and loads; one that does not load, or whose size
    // is over the picture limits (checked before it is decoded), is removed, with the other
    // image, so that the next check fetches the picture again.
    bool ImageValid();
    bool OffImageValid();

    // Frames the downloaded picture with the border and brand images and puts it in the
    // cached picture's place; a download that is no picture, or whose size (or the framed
    // picture's) is over the picture limits, is thrown away undecoded.
    void ComposeImage();
    // The same for the picture at the given path; false when nothing was saved there.
    static bool ComposeImageFile(const QString &path);
    // Frames the picture at path into target, which it replaces whole or not at all.
    static bool ComposeImageFile(const QString &path, const QString &target);
    // Where the border and brand images are read from: the Icons folder beside the folder of
    // the host's program, whatever the working directory.
    static QString IconsFolder();
    // For tests: another folder to read them from; an empty one restores the installation's.
    static void SetIconsFolder(const QString &folder);
    // Decodes the picture at path at most at the size it is shown: with frameHeight rows above
    // it, within SplashConstants::MaxShownPixels, keeping its aspect ratio; a picture within
    // that is decoded as it is. Null when it does not load or is over the picture limits.
    static QImage ReadPicture(const QString &path, int frameHeight = 0);
    // Mean grey of the rectangle of the image, 0 (black) to 1 (white).
    static float Brightness(const QImage &image, int left, int top, int width, int height);

public slots:
    void XmlFinished(QNetworkReply *reply);
    // Takes in what has come of the description; ends its reply once it is over the limit.
    void DescriptionProgress();
    void SplashScreenReadyRead();
    void SplashScreenError(QNetworkReply::NetworkError code);
    void SplashScreenFinished();

private:
    static bool LoadsAsImage(const QString &path);
    void DiscardDownload();

    // Guarded: the shared manager may go first at the end, and its replies with it.
    QPointer<NetworkAccessManager> m_networkAccessManager;
    QByteArray m_descriptionAnswer;
    bool m_descriptionTooLarge = false;
    QPointer<QNetworkReply> m_descriptionReply;
    QPointer<QNetworkReply> m_imageReply;
    QFile m_saveFile;
    bool m_downloadFailed = false;
    bool m_saveFailed = false;
    QDate m_today;
};

} // namespace Hivora
