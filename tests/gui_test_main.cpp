// main() of the GUI test programs: one QApplication for the whole run (offscreen platform). Plain
// "offscreen" gets a 1920 x 1080 screen, so the windows keep their design size; a platform string with its
// own options (a screen configuration file, say) is left as it is.
#include <QApplication>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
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
