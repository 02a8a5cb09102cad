// gtest entry point for window tests: one application object for the whole
// test program, headless.
#include <gtest/gtest.h>

#include "application.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
