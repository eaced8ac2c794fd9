#include "platform/Paths.h"

#include <gtest/gtest.h>

TEST(Paths, OnlyAbsoluteFileSystemPathsPass) {
    const struct {
        QString path;
        bool ok;
    } cases[] = {
        {QStringLiteral("/"), true},
        {QStringLiteral("/srv/vantorel/Backup"), true},
        {QStringLiteral("/home/u/Données/x y"), true},
        {QString(), false},
        {QStringLiteral("relative/dir"), false},
        {QStringLiteral("../y"), false},
        // Qt resource paths count as absolute for QDir but are no place on disk.
        {QStringLiteral(":evil"), false},
        {QStringLiteral(":/x"), false},
        {QStringLiteral(":../y"), false},
        // Control characters (C0, DEL, C1) never belong in a path that is logged or shown.
        {QStringLiteral("/tmp/a\nb"), false},
        {QStringLiteral("/tmp/a\rb"), false},
        {QStringLiteral("/tmp/\tx"), false},
        {QStringLiteral("/tmp/x") + QChar(0x7f), false},
        {QStringLiteral("/tmp/x") + QChar(0x85), false},
        {QStringLiteral("/tmp/x") + QChar(0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::IsFileSystemPath(c.path), c.ok) << c.path.toStdString();
}
