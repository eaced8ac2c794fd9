#include "platform/Locale.h"
#include "platform/Shell.h"
#include "platform/KnownFolders.h"
#include "platform/SystemInfo.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <unistd.h>

TEST(SystemInfo, ReportsThisMachine) {
    EXPECT_FALSE(platform::osName().isEmpty());
    EXPECT_FALSE(platform::osName().startsWith(QStringLiteral("Windows Server 2008"), Qt::CaseInsensitive));
    const qint64 memory = platform::installedMemoryBytes();
    EXPECT_GE(memory, qint64(64) << 20);
    EXPECT_EQ(memory % ::sysconf(_SC_PAGESIZE), 0);
    EXPECT_GE(platform::processorCount(), 1);
    // No Windows version here: the wide lookup with version 0.0.
    const platform::OsVersionInfo info = platform::osVersionInfo();
    EXPECT_TRUE(info.wideAvailable);
    EXPECT_EQ(info.structSize, 276u);
    EXPECT_EQ(info.major * 100 + info.minor, 0u);
}

TEST(Locale, LanguageCodeIsIsoOrEmpty) {
    const QString code = platform::userLanguageCode();
    EXPECT_TRUE(code.isEmpty() || QRegularExpression(QStringLiteral("^[a-z]{2,3}$")).match(code).hasMatch())
        << code.toStdString();
}

TEST(KnownFolders, DocumentsProgramAndCurrent) {
    EXPECT_EQ(QDir(platform::documentsFolder()).canonicalPath(), QDir(testenv::documents()).canonicalPath());
    EXPECT_EQ(QDir(platform::programFolder()).canonicalPath(), QDir(testenv::binDir()).canonicalPath());
    EXPECT_EQ(platform::currentFolder(), QDir::currentPath());
    EXPECT_TRUE(QDir::isAbsolutePath(platform::programFolder()));
}

TEST(Shell, RefusesWhatDoesNotExistOrIsNoAddress) {
    EXPECT_FALSE(platform::openWithApplication(QString()));
    EXPECT_FALSE(platform::openWithApplication(testenv::home() + QStringLiteral("/no such file.txt")));
    EXPECT_FALSE(platform::openWithApplication(QStringLiteral("https://www.example.com/")));
    EXPECT_FALSE(platform::openUrl(QString()));
    EXPECT_FALSE(platform::openUrl(QStringLiteral("no address at all")));
}
