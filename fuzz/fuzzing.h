#pragma once

// What every fuzz target shares: a Qt application on the offscreen platform, set up once from
// LLVMFuzzerInitialize, with HOME and the XDG folders in a scratch folder of the process's own
// (so a run never reads or writes the user's settings), Qt's messages kept quiet, and a way
// to stop on a broken property so that libFuzzer keeps the input.

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QString>
#include <QTemporaryDir>

#include <sanitizer/common_interface_defs.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace HivoraFuzz
{

enum class Application { Core, Gui, Widgets };

inline QTemporaryDir &ScratchDir()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/hivora-fuzz-XXXXXX"));
    return dir;
}

// The process's scratch folder, removed when the run ends normally (a crash leaves it).
inline QString Scratch()
{
    return ScratchDir().path();
}

// A property of the code under test does not hold: report it and abort, which libFuzzer
// treats as a crash of this input. The text goes where the sanitizers report, which stays
// open when libFuzzer closes the target's stderr (-close_fd_mask=2).
[[noreturn]] inline void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void Fail(const char *format, ...)
{
    char text[4096] = "==hivora-fuzz== ";
    const size_t prefix = std::strlen(text);
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + prefix, sizeof text - prefix, format, arguments);
    va_end(arguments);
    __sanitizer_report_error_summary(text);
    std::abort();
}

inline void QuietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Thousands of inputs a second warn about what they are made of; a fatal message still
    // ends the run (Qt aborts after the handler returns).
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Creates the application once; HIVORA_FUZZ_VERBOSE=1 keeps Qt's messages, for a reproducer.
inline void Start(Application kind)
{
    if (!ScratchDir().isValid())
        Fail("cannot create a scratch folder in %s", qPrintable(QDir::tempPath()));
    const QByteArray home = Scratch().toLocal8Bit();
    for (const char *folder : {"config", "data", "cache", "runtime"})
        QDir().mkpath(Scratch() + QLatin1Char('/') + QLatin1String(folder));
    QFile::setPermissions(Scratch() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/config");
    qputenv("XDG_DATA_HOME", home + "/data");
    qputenv("XDG_CACHE_HOME", home + "/cache");
    qputenv("XDG_RUNTIME_DIR", home + "/runtime");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("HIVORA_FUZZ_VERBOSE") != "1")
        qInstallMessageHandler(QuietMessages);

    // Qt keeps references to both for the application's lifetime, which is the process's.
    static int argc = 1;
    static char name[] = "hivora-fuzz";
    static char *argv[] = {name, nullptr};
    switch (kind) {
    case Application::Core:
        new QCoreApplication(argc, argv);
        break;
    case Application::Gui:
        new QGuiApplication(argc, argv);
        break;
    case Application::Widgets:
        new QApplication(argc, argv);
        break;
    }
    // The stand-in host's settings store, as the plug-in finds it.
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
}

inline QByteArray Bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// Writes the bytes to a new file at path, creating its folder.
inline void WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        Fail("cannot write the input to %s: %s", qPrintable(path), qPrintable(file.errorString()));
}

} // namespace HivoraFuzz
