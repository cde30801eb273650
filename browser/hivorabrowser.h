#pragma once

#include <QDialog>
#include <QStringList>

namespace Hivora {

class WebView;

// The community window.
class HivoraBrowser : public QDialog
{
    Q_OBJECT
public:
    HivoraBrowser(QWidget *parent, const QString &title);
    ~HivoraBrowser() override;

    WebView *View() const;
    // Checks the log-in and the files, then hands them to the upload manager (uploadpreparation.cpp).
    void UploadFiles(const QStringList &files, int kind);
    // Asks the site whether the user is logged in (uploadpreparation.cpp).
    bool IsLoggedIn();

private:
    WebView *m_view = nullptr;
};

} // namespace Hivora
