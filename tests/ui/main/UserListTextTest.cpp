// The user-list text as the control program sends it.
#include "app/Loc.h"
#include "ui/main/MainWindowText.h"

#include <gtest/gtest.h>

using mainwindow::ParseUserList;

namespace {
// Turns a row into a list so that one comparison covers all four cells and a failure prints the
// whole row.
QStringList cells(const mainwindow::UserRow& r) {
    return {r.cells[0], r.cells[1], r.cells[2], r.cells[3]};
}
} // namespace

// Missing fields become empty cells, and fields after the fourth are ignored. An "&" that starts
// no known reference stays as text and the next ";" ends the record: "AT&T;" gives the name
// "AT&T".
TEST(UserListText, RecordsBecomeRowsWithTheirFieldsReordered) {
    struct Case {
        const char* what;
        QString raw;
        QList<QStringList> rows;
    };
    for (const Case& c : std::vector<Case>{
             {"empty", "", {}},
             {"no terminator", "1,a,B,C", {}},
             {"last record unterminated", "1,a,B,C;2,b,D,E", {{"C", "B", "1", "a"}}},
             {"two records", "1,a,B,C;2,b,D,E;", {{"C", "B", "1", "a"}, {"E", "D", "2", "b"}}},
             {"empty record", ";;", {{"", "", "", ""}, {"", "", "", ""}}},
             {"two fields", "7,x;", {{"", "", "7", "x"}}},
             {"extra fields ignored", "1,a,B,C,D,E;", {{"C", "B", "1", "a"}}},
             {"ampersand decoded", "1,a&amp;b,Tom &amp; Jerry,C;", {{"C", "Tom & Jerry", "1", "a&b"}}},
             {"encoded separators stay in the field",
              "1,id&#59;2,Na&#44;me&#x3B;,C;",
              {{"C", "Na,me;", "1", "id;2"}}},
             {"named and numeric", "1,&lt;&gt;,&auml;&#228;&#xE4;,&quot;;", {{"\"", "äää", "1", "<>"}}},
             {"stray ampersand", "1,a & b,AT&T;", {{"", "AT&T", "1", "a & b"}}},
             {"unknown reference ends at its \";\"",
              "1,&bogus;2,c;",
              {{"", "", "1", "&bogus"}, {"", "", "2", "c"}}},
         }) {
        const auto rows = ParseUserList(c.raw);
        // Stops the test on a different row count, since the loop indexes the expected rows by the
        // parsed ones.
        ASSERT_EQ(rows.size(), c.rows.size()) << c.what;
        for (qsizetype i = 0; i < rows.size(); ++i)
            EXPECT_EQ(cells(rows[i]), c.rows[i]) << c.what << " row " << i;
    }
}

// Searching for a ";" anew from each "&" would walk nearly the whole text 200000 times, about 20
// billion steps.
TEST(UserListText, DecodingStaysLinearOnLongTexts) {
    // Many stray "&" and a long text: finishes at once and keeps every character.
    const QString raw = QString("&").repeated(200000) + QStringLiteral("x,y;");
    const auto rows = ParseUserList(raw);
    ASSERT_EQ(rows.size(), 1);
    // The first field lands in column 2: 200000 "&" plus the "x".
    EXPECT_EQ(rows[0].cells[2].size(), 200001);
}

TEST(UserListText, CountLineAndQuestionFillTheirFirstPlaceholder) {
    EXPECT_EQ(mainwindow::FillUserCount("$user logged in (of $max)", 3, 25),
              QStringLiteral("3 logged in (of 25)"));
    // Only the first "$user" is filled, and -1 and 0 are written as given, without a range check.
    EXPECT_EQ(mainwindow::FillUserCount("$user/$user $max", -1, 0), QStringLiteral("-1/$user 0"));
    EXPECT_EQ(mainwindow::FillCount("$count users, $count", 1000000),
              QStringLiteral("1000000 users, $count"));
}

// The file and the reason come from outside: what they hold is never taken for a placeholder.
TEST(UserListText, UnusableFileMessageFillsEachPlaceholderOfThePatternOnly) {
    // Filling "$file" first and then searching the result for "$reason" would hit the one inside
    // the path.
    EXPECT_EQ(mainwindow::FillUnusableFile(Loc::MenuBackupRestoreUnusable(), "/tmp/a $reason $file.vbk",
                                           "the file is damaged (checksum mismatch)"),
              QStringLiteral("The file \"/tmp/a $reason $file.vbk\" cannot be restored: the file is damaged "
                             "(checksum mismatch)."));
    // The reverse order: the reason is itself "$file" and must survive, while the pattern's own
    // first "$file" becomes "f" and its second stays.
    EXPECT_EQ(mainwindow::FillUnusableFile("$reason, in $file; $file", "f", "$file"),
              QStringLiteral("$file, in f; $file"));
    EXPECT_EQ(mainwindow::FillUnusableFile("no places", "f", "r"), QStringLiteral("no places"));
}
