#include "app/CharacterReferences.h"
#include "server/ServerClass.h"

#include <gtest/gtest.h>

using CharacterReferences::ReferenceAt;

// Only a reference that names a character is one; the byte form and the text form agree, and so
// do the user count and the user records built on them.
TEST(CharacterReferences, WhatCountsAsAReference) {
    struct Case {
        const char* text;
        qsizetype length;
    } const cases[] = {
        {"&amp;x", 5},  {"&#59;", 5},  {"&#x3B;", 6},      {"&auml;", 6}, {"&T;", 0},
        {"&bogus;", 0}, {"&;", 0},     {"& b;", 0},        {"&#;", 0},    {"&amp", 0},
        {"&a&amp;", 0}, {"&#xZZ;", 0}, {"&#1114112;", 10},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ReferenceAt(QStringView(text), 0), c.length) << c.text;
        EXPECT_EQ(ReferenceAt(QByteArrayView(c.text), 0), c.length) << c.text;
    }
    EXPECT_EQ(ReferenceAt(QByteArrayView("&\xc3\xa4;"), 0), 0);
}

TEST(CharacterReferences, DecodeAndUserRecordsAgree) {
    EXPECT_EQ(CharacterReferences::Decode(QStringLiteral("a&lt;b&#62;c &amp;amp; AT&T;")),
              QStringLiteral("a<b>c &amp; AT&T;"));
    EXPECT_EQ(CharacterReferences::Decode(QStringLiteral("&#0;")), QString(QChar(0xFFFD)));

    const QString list = QStringLiteral("1,a & b,AT&T;2,an&#59;na,pc;tail");
    EXPECT_EQ(VVuzevav::UserCount(list), 2);
    EXPECT_EQ(VVuzevav::UserCount(QByteArrayView(list.toUtf8())), 2);
    const QList<QStringList> records = VVuzevav::UserRecords(list);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0], (QStringList{"1", "a & b", "AT&T"}));
    EXPECT_EQ(records[1][1], QStringLiteral("an&#59;na"));
}

TEST(CharacterReferences, ANulInsideAReferenceEndsItInBothReadings) {
    // The library's number reading stops at a NUL (and skips blanks), so "&#6\0" "5;" once read as
    // U+0006 while the bytes were taken for another reference. Only digits make a number.
    const QByteArray cases[] = {
        QByteArray("&#65\0;", 6),
        QByteArray("&#6\0"
                   "5;",
                   6),
        QByteArray("&#\0"
                   "65;",
                   6),
        QByteArray("&#x41\0;", 7),
        QByteArray("&amp\0;", 6),
        QByteArray("&\0amp;", 6),
        QByteArray("&# 65;"),
        QByteArray("&#+65;"),
        QByteArray("&#65 ;"),
    };
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        const QString text = QString::fromUtf8(bytes);
        EXPECT_EQ(ReferenceAt(QStringView(text), 0), 0);
        EXPECT_EQ(ReferenceAt(QByteArrayView(bytes), 0), 0);
        EXPECT_EQ(CharacterReferences::Decode(text), text);
        // The user badge (bytes) and the user list (text) count the same records.
        const QByteArray list = "1," + bytes + ";2,x;";
        EXPECT_EQ(VVuzevav::UserCount(QByteArrayView(list)), VVuzevav::UserCount(QString::fromUtf8(list)));
    }
}

// The byte count jumps from one "&" or ";" to the next; it counts what the text count counts,
// however references, stray "&" and ";" follow each other.
TEST(CharacterReferences, UserCountOfTheBytesAgreesWithTheText) {
    const struct {
        QByteArray list;
        qint64 users;
    } cases[] = {
        {"", 0},
        {";", 1},
        {";;", 2},
        {"&amp;", 0},
        {"&amp;;", 1},
        {"&a&amp;;", 1},
        {"&&amp;;", 1},
        {"&;;", 2},
        {"&am;p;", 2},
        {"&#59;;", 1},
        {"a&b;c;", 2},
        {"&&&;", 1},
        {"1,x&lt;;2,y;", 2},
        {"&amp;amp;;", 2},
        {"x;&amp", 1},
        {"&#x3B;&#59;", 0},
        {"&abcdefghijkl;;", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.toStdString());
        EXPECT_EQ(VVuzevav::UserCount(QByteArrayView(c.list)), c.users);
        EXPECT_EQ(VVuzevav::UserCount(QString::fromUtf8(c.list)), c.users);
    }
    // Lists made of the bytes that matter, in every order a small generator gives.
    const char alphabet[] = {'&', ';', 'a', 'm', 'p', '#', '5', '9', 'x', ','};
    quint32 state = 12345;
    for (int round = 0; round < 20000; ++round) {
        QByteArray list;
        state = state * 1664525u + 1013904223u;
        const int length = int(state >> 27);
        for (int i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            list += alphabet[(state >> 24) % sizeof(alphabet)];
        }
        ASSERT_EQ(VVuzevav::UserCount(QByteArrayView(list)), VVuzevav::UserCount(QString::fromUtf8(list)))
            << list.toStdString();
    }
}
