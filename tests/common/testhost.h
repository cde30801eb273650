#pragma once

#include <QApplication>
#include <QtTest>

// The stand-in host's settings store is Qt's default one for this organization and application.
inline void initTestHost()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vantrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvara"));
}

// QTEST_MAIN for a test that opens the community window: the web engine shares the
// application's OpenGL contexts, which Qt arranges only before the application exists.
#define HIVORA_WINDOW_TEST_MAIN(TestObject)                                                                            \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                        \
        QApplication app(argc, argv);                                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
