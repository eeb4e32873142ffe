// GoogleTest entry point for tests that need a QApplication (widgets,
// timers that hand ticks to the event loop).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests never need a display; test discovery runs without ctest's
    // environment, so the platform is chosen here too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nor the host's system bus: a RealtimeKit there would give a real-time
    // timer SCHED_RR on one machine and not on the next. The rtkit test
    // brings up a bus of its own and says so.
    if (qEnvironmentVariableIsEmpty("TREVASK_TEST_SYSTEM_BUS"))
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/trevask-test/system_bus_socket");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
