// gtest entry point for window tests: one application object for the whole
// test program, headless, and one scratch folder.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "support/window_fixture.h"
#include "window/application.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Made before the application object and removed after it is gone.
    testsupport::ScratchFolder scratch;
    // As the program does: the screen's scale applied as it is.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
