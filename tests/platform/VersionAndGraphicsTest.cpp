// The operating system's version triple (the kernel's release on Linux) and the answer to
// whether image processing is hardware-accelerated.
#include "platform/Graphics.h"
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QSysInfo>

TEST(SystemInfo, VersionTripleReadsTheLeadingNumbersOfARelease) {
    struct Case {
        const char* release;
        platform::VersionTriple expected;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", {6, 1, 0}}, {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153}},
        {"4.19", {4, 19, 0}},          {"12", {12, 0, 0}},
        {"6.8.0rc3", {6, 8, 0}},       {"", {0, 0, 0}},
        {"unknown", {0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::parseVersionTriple(QString::fromLatin1(c.release)), c.expected) << c.release;
}

TEST(SystemInfo, VersionTripleIsTheRunningKernels) {
    const platform::VersionTriple v = platform::osVersionTriple();
    // Both sides use the same parser, so this line checks only where the release text comes from.
    EXPECT_EQ(v, platform::parseVersionTriple(QSysInfo::kernelVersion()));
    EXPECT_GE(v.major, 2); // every kernel this program runs on
}

TEST(SystemInfo, SoftwareRenderersAndOffscreenCountAsNotAccelerated) {
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa softpipe", "Software Rasterizer",
                             "SwiftShader Device", "swrast", ""})
        EXPECT_TRUE(platform::isSoftwareRenderer(QString::fromLatin1(name))) << name;
    // The AMD name contains "LLVM" too, so that word alone must not mark a renderer as software.
    for (const char* name : {"NVIDIA GeForce RTX 3060/PCIe/SSE2", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
                             "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)"})
        EXPECT_FALSE(platform::isSoftwareRenderer(QString::fromLatin1(name))) << name;
    // The next expectation holds for the offscreen platform, so another platform ends the test
    // here.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_FALSE(platform::imageProcessingAccelerated());
}
