// Moving an item into a folder: files and folders keep their names, an existing name is never
// replaced (EEXIST) and the source stays, missing items and folders answer ENOENT.
#include "platform/FileMove.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

namespace {

// Each test makes its own, and the temporary folder goes with it, so tests do not see one
// another's files.
struct Folders {
    QTemporaryDir root;
    QString path(const QString& item) const { return root.filePath(item); }
    void file(const QString& item, const QByteArray& bytes) {
        // Opening a file for writing does not make its folders.
        QDir().mkpath(QFileInfo(path(item)).absolutePath());
        QFile f(path(item));
        // A failure here ends only this helper; the test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read(const QString& item) const {
        QFile f(path(item));
        // The marker keeps a missing file apart from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

} // namespace

TEST(FileMove, FileAndFolderMoveKeepingTheirNames) {
    Folders f;
    f.file("src/Contacts.json", "{}");
    // A folder may end in .json too, so the ending does not tell the kinds apart.
    f.file("src/Sub.json/inner.txt", "in");
    QDir().mkpath(f.path("dst"));
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/Contacts.json"), f.path("dst")), 0);
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/Sub.json"), f.path("dst")), 0);
    EXPECT_EQ(f.read("dst/Contacts.json"), "{}");
    EXPECT_EQ(f.read("dst/Sub.json/inner.txt"), "in");
    EXPECT_FALSE(QFileInfo::exists(f.path("src/Contacts.json")));
    EXPECT_FALSE(QFileInfo::exists(f.path("src/Sub.json")));
}

TEST(FileMove, AnExistingNameIsNeverReplaced) {
    Folders f;
    f.file("src/a.json", "new");
    f.file("dst/a.json", "old");
    f.file("src/Dir.json/x", "x");
    f.file("dst/Dir.json/y", "y");
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/a.json"), f.path("dst")), EEXIST);
    // The result is an errno value, and this pins the number that stands behind the name.
    EXPECT_EQ(EEXIST, 17);
    EXPECT_EQ(f.read("src/a.json"), "new");
    EXPECT_EQ(f.read("dst/a.json"), "old");
    // Folders of the same name are not merged: x stays in the source.
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/Dir.json"), f.path("dst")), EEXIST);
    EXPECT_EQ(f.read("src/Dir.json/x"), "x");
    // A file moved into the folder it is in meets itself.
    EXPECT_EQ(platform::moveIntoFolder(f.path("dst/a.json"), f.path("dst")), EEXIST);
    EXPECT_EQ(f.read("dst/a.json"), "old");
}

TEST(FileMove, MissingSourceOrFolder) {
    Folders f;
    f.file("src/a.json", "a");
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/none.json"), f.path("src")), ENOENT);
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/a.json"), f.path("nowhere")), ENOENT);
    // A file given as the folder answers ENOENT too, not ENOTDIR, and so does an empty source
    // path.
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/a.json"), f.path("src/a.json")), ENOENT); // no folder
    EXPECT_EQ(platform::moveIntoFolder(QString(), f.path("src")), ENOENT);
    // None of the failed moves may have touched the source.
    EXPECT_EQ(f.read("src/a.json"), "a");
}

TEST(FileMove, AcrossFileSystemsAFileIsCopiedAndTheSourceRemoved) {
    // /dev/shm is a separate file system (tmpfs) where it exists.
    if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) GTEST_SKIP() << "no /dev/shm";
    QTemporaryDir other(QStringLiteral("/dev/shm/vz-move-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    Folders f;
    f.file("src/m.json", "module");
    // A rename cannot cross file systems, so the bytes have to be copied and the source removed
    // afterwards. This is exercised only where the usual temporary folder does not itself lie on
    // /dev/shm.
    EXPECT_EQ(platform::moveIntoFolder(f.path("src/m.json"), other.path()), 0);
    QFile moved(other.filePath("m.json"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "module");
    EXPECT_FALSE(QFileInfo::exists(f.path("src/m.json")));
}
