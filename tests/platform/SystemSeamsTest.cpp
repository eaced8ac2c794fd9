/*
 * Asks the platform layer about the machine, the user's folders, the desktop and the network. The
 * answers differ from one machine to the next, so they are held against bounds, a format or a
 * second source such as Qt, sysconf or the test environment. For opening files and addresses only
 * refusals are tested, so nothing is launched.
 */
#include "platform/KnownFolders.h"
#include "platform/Locale.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Shell.h"
#include "platform/SystemInfo.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <unistd.h>

TEST(SystemInfo, ReportsThisMachine) {
    EXPECT_FALSE(platform::osName().isEmpty());
    EXPECT_FALSE(platform::osName().startsWith(QStringLiteral("Windows Server 2008"), Qt::CaseInsensitive));
    const qint64 memory = platform::installedMemoryBytes();
    // 64 MiB is a low bar, but it catches a wrong unit: 8 GiB given in KiB would be 8388608, well
    // below 67108864.
    EXPECT_GE(memory, qint64(64) << 20);
    // Memory is handed out in pages, so a byte count that is no multiple of the page size was
    // rounded or miscalculated.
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
    // The bare language only: a locale name with a region, such as "en_US", does not match.
    EXPECT_TRUE(code.isEmpty() || QRegularExpression(QStringLiteral("^[a-z]{2,3}$")).match(code).hasMatch())
        << code.toStdString();
}

TEST(KnownFolders, DocumentsProgramAndCurrent) {
    // Both sides are resolved, so a symbolic link in either path does not make equal folders
    // differ.
    EXPECT_EQ(QDir(platform::documentsFolder()).canonicalPath(), QDir(testenv::documents()).canonicalPath());
    EXPECT_EQ(QDir(platform::programFolder()).canonicalPath(), QDir(testenv::binDir()).canonicalPath());
    EXPECT_EQ(platform::currentFolder(), QDir::currentPath());
    EXPECT_TRUE(QDir::isAbsolutePath(platform::programFolder()));
}

TEST(Shell, RefusesWhatDoesNotExistOrIsNoAddress) {
    EXPECT_FALSE(platform::openWithApplication(QString()));
    EXPECT_FALSE(platform::openWithApplication(testenv::home() + QStringLiteral("/no such file.txt")));
    // A web address is no existing file; such addresses belong to openUrl.
    EXPECT_FALSE(platform::openWithApplication(QStringLiteral("https://www.example.com/")));
    EXPECT_FALSE(platform::openUrl(QString()));
    EXPECT_FALSE(platform::openUrl(QStringLiteral("no address at all")));
}

// An existing file on a machine where nothing opens files (no desktop offscreen, no file opener on
// the PATH): the call answers that it did not open it.
TEST(Shell, AnExistingFileWithNothingToOpenItIsReportedNotOpened) {
    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    // An empty folder as the whole PATH hides any opener installed here. The old value is put back
    // at the end, as the variable is shared by the whole process.
    qputenv("PATH", empty.path().toLocal8Bit());
    const QString file = testenv::home() + QStringLiteral("/a log.txt");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_FALSE(platform::openWithApplication(file));
    EXPECT_FALSE(platform::openWithApplication(testenv::home()));
    qputenv("PATH", path);
}

TEST(NetworkInterfaces, FirstAddressIsAnUpNonLoopbackIPv4) {
    const QString address = platform::firstInterfaceAddress();
    // An empty answer is legitimate on a machine with only the loopback, so the test is skipped
    // instead of failed.
    if (address.isEmpty()) GTEST_SKIP() << "no network connection besides the loopback";
    const QHostAddress ip(address);
    EXPECT_EQ(ip.protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_FALSE(ip.isLoopback());
    // It belongs to an interface that is up.
    bool found = false;
    // The address is traced back to the interface that carries it, since the text alone does not
    // tell whether that one is up.
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry& e : nic.addressEntries())
            if (e.ip() == ip) found = nic.flags().testFlag(QNetworkInterface::IsUp);
    EXPECT_TRUE(found);
}
