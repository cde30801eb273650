// The Kelvara host application: a main window on the stand-in framework that loads plug-ins.
#include "app/constants.h"
#include "app/hostevent.h"
#include "app/hostlook.h"
#include "app/hostoptions.h"
#include "app/hostsession.h"
#include "app/quitsignals.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    // The first paint is timed from here.
    QElapsedTimer clock;
    clock.start();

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
    // A plug-in's web engine shares the application's OpenGL contexts, which Qt can only
    // arrange before the application exists.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(qtArgc, argv);
    QApplication::setOrganizationName(QLatin1String(kelvara::app::Constants::OrganizationName));
    QApplication::setApplicationName(QLatin1String(kelvara::app::Constants::ApplicationName));
    kelvara::app::ApplyHostLook();
    // The main window's close quits, whatever plug-in windows are still open.
    QApplication::setQuitOnLastWindowClosed(false);

    // The host runs in its installation folder; plug-ins find its files (Icons/...) from the
    // program's folder, not from the working directory.
    const QString installFolder = QDir(QApplication::applicationDirPath() + QLatin1String("/..")).absolutePath();
    QDir::setCurrent(installFolder);

    kelvara::app::HostSession session(options, installFolder);
    session.SetStartClock(clock);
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
