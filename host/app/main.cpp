// The Kelvara host application: a main window on the stand-in framework that loads plug-ins.
#include "app/constants.h"
#include "app/hostevent.h"
#include "app/hostoptions.h"
#include "app/hostsession.h"
#include "app/quitsignals.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>

#include <cstdio>

namespace
{
// Sculpting applications are dark, so the artwork stands out; so is this one.
void ApplyHostLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
    palette.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Base, QColor(0x1f, 0x21, 0x24));
    palette.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2d, 0x31));
    palette.setColor(QPalette::ToolTipBase, QColor(0x1f, 0x21, 0x24));
    palette.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Button, QColor(0x35, 0x38, 0x3d));
    palette.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Highlight, QColor(0xd9, 0x7a, 0x3b));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Link, QColor(0xf0, 0x9a, 0x50));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(palette);
}
} // namespace

int main(int argc, char **argv)
{
    // Read before the application object exists, so --help and mistakes need no display.
    // Relative paths of the command line are resolved before the working directory changes.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    kelvara::app::HostOptions options;
    QString error;
    if (!options.Parse(arguments, &error)) {
        std::fprintf(stderr, "kelvara: %s\n", qPrintable(error));
        return 2;
    }
    if (options.help) {
        std::fputs(qPrintable(kelvara::app::HostOptions::HelpText()), stdout);
        return 0;
    }

    // Qt reads options of its own from the command line, and takes "--plugin PATH" for one
    // of them; it gets the program name alone (its settings come from the environment).
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setOrganizationName(QLatin1String(kelvara::app::Constants::OrganizationName));
    QApplication::setApplicationName(QLatin1String(kelvara::app::Constants::ApplicationName));
    ApplyHostLook();
    // The main window's close quits, whatever plug-in windows are still open.
    QApplication::setQuitOnLastWindowClosed(false);

    // Plug-ins find the installation's files (Icons/...) relative to the working directory.
    const QString installFolder = QDir(QApplication::applicationDirPath() + QLatin1String("/..")).absolutePath();
    QDir::setCurrent(installFolder);

    kelvara::app::HostSession session(options, installFolder);
    QObject::connect(&session, &kelvara::app::HostSession::quitRequested, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    kelvara::app::InstallQuitSignals([]() {
        kelvara::app::HostEvent(QStringLiteral("QuitSignal"));
        QApplication::quit();
    });
    if (!session.Start(&error)) {
        std::fprintf(stderr, "kelvara: %s\n", qPrintable(error));
        session.Stop();
        return 2;
    }
    const int result = QApplication::exec();
    session.Stop();
    return result;
}
