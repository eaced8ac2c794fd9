// Pure rules: the frame codec and reader, numbers in messages, user counting, configuration
// checks, process-number reading and the netstat matcher.
#include "server/ConnectorClass.h"
#include "server/Frame.h"
#include "server/ProcessCheck.h"
#include "server/ServerClass.h"
#include "server/VVuzevav.h"

#include <gtest/gtest.h>

using namespace VVuzevav;

TEST(Frame, EncodeAndSplit) {
    // A frame is keyword, 0x01, data and a closing 0x00, and empty data still keeps the 0x01. The
    // lengths are spelled out because a QByteArray built from a plain literal ends at the first
    // 0x00 and would lose the terminator: 4 + 1 + 5 + 1 = 11 bytes for kQIT.
    EXPECT_EQ(EncodeFrame("kRIX", ""), QByteArray("kRIX\x01\x00", 6));
    EXPECT_EQ(EncodeFrame("kQIT", "short"), QByteArray("kQIT\x01short\x00", 11));

    // Frames as SplitFrame takes them, without the closing 0x00. Some literals are cut after \x01
    // because a hex escape swallows every hex digit that follows: "\x01data" in one piece would
    // read "da" as part of the escape.
    struct Case {
        QByteArray frame, keyword, data;
    } cases[] = {
        {"count", "count", ""}, // no 0x01: empty data
        {"userlist\x01"
         "a;b\x01"
         "dropped",
         "userlist", "a;b"}, // bytes after a second 0x01 dropped
        {"\x01"
         "data",
         "", "data"},                                         // empty keyword
        {"", "", ""},                                         // empty frame
        {"kRPR\x01%backup\x02rec", "kRPR", "%backup\x02rec"}, // 0x02 is data
    };
    for (const Case& c : cases) {
        const Message m = SplitFrame(c.frame);
        EXPECT_EQ(m.keyword, c.keyword) << c.frame.toStdString();
        EXPECT_EQ(m.data, c.data) << c.frame.toStdString();
    }
    // 0x00 ends a frame and 0x01 parts keyword from data, so text holding either would shift the
    // borders of the frame it is put in. 0x02, ";" and "," have no meaning at frame level and
    // pass.
    EXPECT_TRUE(FrameSafe("text\x02;,"));
    EXPECT_FALSE(FrameSafe(QByteArray("a\x00"
                                      "b",
                                      3)));
    EXPECT_FALSE(FrameSafe("a\x01"
                           "b"));
}

TEST(Frame, ReaderHandsOutFramesAcrossPiecesInOrder) {
    FrameReader reader;
    QByteArray frame;
    ASSERT_TRUE(reader.append("pi"));
    EXPECT_FALSE(reader.next(frame));
    // These 18 bytes finish the "pid" frame begun by the two before, bring a whole "count" frame
    // and an empty one, and end inside a fourth. The reader has to keep "back" until the rest of
    // it comes.
    ASSERT_TRUE(reader.append(QByteArray("d\x01"
                                         "12\x00"
                                         "count\x01"
                                         "5\x00\x00"
                                         "back",
                                         18)));
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame, QByteArray("pid\x01"
                                "12"));
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame, QByteArray("count\x01"
                                "5"));
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame, QByteArray()); // two 0x00 in a row: an empty frame
    EXPECT_FALSE(reader.next(frame));
    // A false next() consumes nothing: the 4 bytes of "back" are still held, and the next piece
    // completes them to "backup.log".
    EXPECT_EQ(reader.pending(), 4);
    ASSERT_TRUE(reader.append(QByteArray("up.log\x01"
                                         "ok\x00",
                                         10)));
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame, QByteArray("backup.log\x01"
                                "ok"));
    EXPECT_EQ(reader.pending(), 0);
}

// The limit is on bytes still waiting for a 0x00, not on the size of a piece. The first piece has
// 24 bytes, but 17 of them are a complete frame, which leaves a tail of 7. One more byte makes 8,
// which is allowed, and the ninth is refused.
TEST(Frame, ReaderLimitCountsOnlyTheUnfinishedTail) {
    FrameReader reader(8);
    EXPECT_TRUE(reader.append(QByteArray("0123456789abcdef\x00"
                                         "1234567",
                                         24))); // complete frames do not count
    EXPECT_TRUE(reader.append("8"));            // tail of 8: at the limit
    EXPECT_FALSE(reader.append("9"));           // past it
}

TEST(Numbers, LeadingNumberAsPidAndCountCarryIt) {
    // Leading blanks and a sign are accepted, and reading stops at the first character that is no
    // digit, so "3.9" gives 3. Text without a number in front and a number too large for 64 bits
    // both give 0, so 0 can't be told from "no number".
    const struct {
        const char* text;
        qint64 value;
    } cases[] = {{"4321", 4321}, {"25;", 25}, {"12abc", 12},
                 {"abc12", 0},   {"", 0},     {"  7", 7},
                 {"-3", -3},     {"3.9", 3},  {"99999999999999999999", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(LeadingNumber(QString::fromLatin1(c.text)), c.value) << c.text;
}

// Records are ended by ";" in the raw text, where an encoded name carries semicolons too. The
// three-user text below has six: three close the entities &#59;, &amp; and &#x3B;, and three end
// records. Decoding before splitting would turn &#59; into a record end of its own. In the last
// text "&#;" has no digits, so its ";" counts and the sum is 3 again.
TEST(Users, CountSplitsBeforeDecodingAndRecordsDecodePerField) {
    EXPECT_EQ(UserCount(QString()), 0);
    EXPECT_EQ(UserCount(QStringLiteral("1,anna,pc1,x;2,bert,pc2,y;")), 2);
    EXPECT_EQ(UserCount(QStringLiteral("1,anna,pc1,x")), 0); // not ended by ";": no record
    // An encoded ";" (&#59;) or "&amp;" inside a name adds nobody.
    EXPECT_EQ(UserCount(QStringLiteral("1,an&#59;na,pc1,x;2,b&amp;b,pc2,y;3,&#x3B;,pc3,z;")), 3);
    // A lone "&" or a ";" that closes no entity still ends a record.
    EXPECT_EQ(UserCount(QStringLiteral("1,a & b,pc,x;2,&#;,pc,y;")), 3);

    // "rest" has no closing ";" and is dropped, in step with UserCount.
    const QList<QStringList> records = UserRecords(QStringLiteral("1,anna,pc1,x;2,bert,pc2,y;rest"));
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1], (QStringList{"2", "bert", "pc2", "y"}));
    EXPECT_TRUE(UserRecords(QString()).isEmpty());
    // The encoded ";" stays within the name, so this is one record of four fields.
    const QList<QStringList> encoded = UserRecords(QStringLiteral("1,an&#59;na,pc1,x;"));
    ASSERT_EQ(encoded.size(), 1);
    ASSERT_EQ(encoded[0].size(), 4);
}

// A usable base port runs from 1 to 65532, since BasePort + 3 is used as a port as well and 65532
// + 3 = 65535 is the highest there is. The ID becomes a folder name in DataFolderFor, so
// separators, ".." and blanks are refused.
TEST(ConfigurationRules, ProblemsThatSkipARecord) {
    const struct {
        const char* id;
        qint64 port;
        bool usable;
    } cases[] = {
        {"A2C4", 30000, true},   {"A2C4", 1, true},       {"A2C4", 65532, true},  {"", 30000, false},
        {"A/C4", 30000, false},  {"A\\C4", 30000, false}, {"..", 30000, false},   {"A C4", 30000, false},
        {"A\tC4", 30000, false}, {"A2C4", 0, false},      {"A2C4", 65533, false}, {"A2C4", -1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConfigurationProblem(QString::fromLatin1(c.id), c.port).isEmpty(), c.usable)
            << c.id << " " << c.port;
    // Other control characters are refused too; 0x01 would also split a frame.
    EXPECT_FALSE(ConfigurationProblem(QStringLiteral("A\x01"
                                                     "C"),
                                      30000)
                     .isEmpty());
}

// An empty path gives a folder named after the ID below the base. A given path is taken as it
// stands, with neither ID nor "Data" added.
TEST(ConfigurationRules, DataFolderRule) {
    EXPECT_EQ(DataFolderFor("A2C4", "", "/home/u/Documents/Vantorel"),
              "/home/u/Documents/Vantorel/A2C4/Data");
    EXPECT_EQ(DataFolderFor("A2C4", "/srv/vantorel", "/base"), "/srv/vantorel");
}

TEST(ProcessCheck, FirstLineOfTheProcessFile) {
    // The number may have blanks before it and text after it. Zero and negative values are
    // refused, because system calls such as kill() take them for groups of processes.
    const struct {
        const char* line;
        qint64 pid; // 0: cannot be checked
    } cases[] = {{"4321\n", 4321},
                 {"4321", 4321},
                 {" 88 extra", 88},
                 {"", 0},
                 {"\n", 0},
                 {"abc\n", 0},
                 {"0\n", 0},
                 {"-5\n", 0},
                 {"99999999999999999999999\n", 0},
                 // As a process number, one past INT_MAX turns negative, and 4294967295 into -1.
                 {"2147483647\n", 2147483647},
                 {"2147483648\n", 0},
                 {"4294967295\n", 0}};
    for (const auto& c : cases) {
        // An absent result is compared as 0, the table's mark for a line that yields no process
        // number.
        const auto pid = Process::PidFromFirstLine(QString::fromLatin1(c.line));
        EXPECT_EQ(pid.value_or(0), c.pid) << c.line;
    }
}

TEST(ProcessCheck, NetstatMatchesThePidColumnAsAWholeToken) {
    const QString output =
        QStringLiteral("\r\nActive Connections\r\n\r\n"
                       "  Proto  Local Address          Foreign Address        State           PID\r\n"
                       "  TCP    0.0.0.0:51234          0.0.0.0:0              LISTENING       880\r\n"
                       "  TCP    127.0.0.1:123          127.0.0.1:4321         ESTABLISHED     51234\r\n"
                       "  UDP    0.0.0.0:500            *:*                                    4321\r\n");
    // 51234 and 4321 occur both as a port and as a PID and are listed for the PID alone. 123 and
    // 500 are only ports, while 1234 and 88 are only parts of 51234 and 880. The UDP row has no
    // state, so its PID is the fourth field, where the TCP rows have it fifth.
    const struct {
        qint64 pid;
        bool listed;
    } cases[] = {{880, true},   {4321, true}, {51234, true}, {123, false},
                 {1234, false}, {88, false},  {0, false},    {500, false}};
    for (const auto& c : cases)
        EXPECT_EQ(Process::NetstatListsPid(output, c.pid), c.listed) << c.pid;
}

// The program's own file name decides, not the folders above it: row 311 has VControl only in its
// folders, so "vcontrol" finds 513, whose name may carry an extension. An empty name finds
// nothing, although every row would contain it.
TEST(ProcessList, GetPidMatchingRule) {
    const QString listing =
        QStringLiteral("  PID TTY           TIME CMD\n"
                       "  311 ??         0:01.00 /Applications/VControl.app/Contents/MacOS/other\n"
                       "  412 ??         0:02.00 /Apps/postgres/postgres -D data\n"
                       "  513 ??         0:00.10 vcontrol.debug\n");
    EXPECT_EQ(PidFromProcessList(listing, QStringLiteral("postgres")), QStringLiteral("412"));
    EXPECT_EQ(PidFromProcessList(listing, QStringLiteral("vcontrol")), QStringLiteral("513"));
    EXPECT_EQ(PidFromProcessList(listing, QStringLiteral("absent")), QString());
    EXPECT_EQ(PidFromProcessList(listing, QString()), QString());
}

TEST(ConnectorErrors, CodesAndWhichAreShown) {
    // A refused connection and one closed by the other side share code 102. IgnoredError sees only
    // the code, so the two can't be shown differently.
    const struct {
        QAbstractSocket::SocketError error;
        qint64 code;
        bool shown;
    } cases[] = {
        {QAbstractSocket::RemoteHostClosedError, 102, false},
        {QAbstractSocket::ConnectionRefusedError, 102, false},
        {QAbstractSocket::HostNotFoundError, 103, false},
        {QAbstractSocket::SocketTimeoutError, 22, false},
        {QAbstractSocket::AddressInUseError, 105, true},
        {QAbstractSocket::SocketResourceError, 108, true},
        {QAbstractSocket::UnknownSocketError, 100, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectorClass::ErrorCode(c.error), c.code) << int(c.error);
        EXPECT_EQ(!ConnectorClass::IgnoredError(c.code), c.shown) << c.code;
    }
}
