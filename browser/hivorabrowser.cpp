#include "hivorabrowser.h"

#include "webview.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "transfer/downloadmanager.h"
#include "transfer/uploadmanager.h"

namespace Hivora {

HivoraBrowser::HivoraBrowser(QWidget *parent, const QString &title) : QDialog(parent)
{
    setWindowTitle(title);
    resize(1100, 800);
    m_view = new WebView(this);
}

HivoraBrowser::~HivoraBrowser()
{
    UploadManager::DestroyInstance();
    DownloadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::ForgetBrowser(this);
}

WebView *HivoraBrowser::View() const
{
    return m_view;
}

} // namespace Hivora
