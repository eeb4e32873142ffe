// GoogleTest entry point for tests that need a QApplication (widgets,
// timers that hand ticks to the event loop).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests never need a display; test discovery runs without ctest's
    // environment, so the platform is chosen here too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
