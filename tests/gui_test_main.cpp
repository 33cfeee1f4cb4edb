// main() of the GUI test programs: one QApplication for the whole run (offscreen platform). Plain
// "offscreen" gets a 1920 x 1080 screen, so the windows keep their design size; a platform string with its
// own options (a screen configuration file, say) is left as it is.
#include <QApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pthread.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A child run of a test that takes SIGTERM and SIGINT as the program does: both blocked before Qt starts a
    // thread, so every thread inherits the block and the test's own waiting thread takes them.
    if (std::getenv("GUI_TEST_BLOCK_STOP_SIGNALS")) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGINT);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    std::filesystem::path config;
    if (platform.isEmpty() || platform == "offscreen") {
        config = std::filesystem::temp_directory_path() / ("gui-test-screen-" + std::to_string(getpid()) + ".json");
        std::ofstream(config) << R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                                 R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.string().c_str());
    }
    int rc;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    if (!config.empty()) {
        std::error_code ec;
        std::filesystem::remove(config, ec);
    }
    return rc;
}
