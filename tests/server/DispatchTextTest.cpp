// Received messages taken from their bytes: which keywords match ignoring case, and the texts a
// server keeps, which read as UTF-8 whatever the bytes and whatever the field held before.
#include "ServerFixture.h"

#include "server/ConnectorClass.h"

#include <functional>
#include <utility>

using namespace servertest;

namespace {

class DispatchText : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server = std::make_shared<VVuzevav::ServerClass>();
        server->ID = QStringLiteral("A2C4");
        server->ServerNum = 1;
        connection = std::make_unique<VVuzevav::ConnectorClass>(server, false);
    }
    void TearDown() override {
        connection.reset();
        server.reset();
        ServerTest::TearDown();
    }
    void receive(const QByteArray& keyword, const QByteArray& data) {
        connection->Receive(keyword + '\x01' + data + '\x00');
    }
    std::shared_ptr<VVuzevav::ServerClass> server;
    std::unique_ptr<VVuzevav::ConnectorClass> connection;
};

} // namespace

TEST_F(DispatchText, KeywordsMatchTheirLettersInEitherCaseAndNoOtherBytes) {
    const struct {
        QByteArray keyword;
        bool matches;
    } cases[] = {
        {"backup.log", true},
        {"BACKUP.LOG", true},
        {"Backup.Log", true},
        {"backup\x0elog", false}, // 0x0e differs from "." only in the bit that case changes in letters
        {"backupNlog", false},
        {"backup.lo", false},
        {"backup.logs", false},
        {"b\xc3\xa4"
         "ckup.log",
         false},
        {"\xc2\x62\x61\x63kup.lo", false},
        {"backup.lo\xc7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword.toStdString());
        server->BackupStatus = QStringLiteral("before");
        receive(c.keyword, "after");
        EXPECT_EQ(server->BackupStatus, c.matches ? QStringLiteral("after") : QStringLiteral("before"));
    }
    const struct {
        QByteArray keyword;
        bool matches;
    } pids[] = {{"pid", true}, {"PID", true}, {"pId", true}, {"p\x09\x64", false}, {"p\xc4\xb1\x64", false},
                {"pi", false}};
    for (const auto& c : pids) {
        SCOPED_TRACE(c.keyword.toStdString());
        server->VControlPID = 0;
        receive(c.keyword, "4711");
        EXPECT_EQ(server->VControlPID, c.matches ? 4711 : 0);
    }
}

TEST_F(DispatchText, KeptTextsReadAsUtf8AndNeverChangeACopyTakenBefore) {
    const QByteArray texts[] = {
        "1,anna,pc1,x;",
        "1,j\xc3\xbcrgen,pc\xe2\x82\xac,x;", // multi-byte characters
        "2,a,b,c;",                          // shorter again, after a longer one
        "\xef\xbb\xbf"
        "1,bom,x,y;",   // a byte order mark stays as it came
        "1,\xc3,\xff;", // broken sequences
        QByteArray(5000, 'a') + ';',
        "3,short;",
        "",
    };
    for (const QByteArray& keyword : {QByteArray("userlist"), QByteArray("backup.log")}) {
        QString& field = keyword == "userlist" ? server->Userlist : server->BackupStatus;
        for (const QByteArray& text : texts) {
            SCOPED_TRACE(keyword.toStdString() + " " + text.left(20).toStdString());
            const QString copy = field; // as a window keeps the text it shows
            const QString copyText = QString(copy.constData(), copy.size());
            receive(keyword, text);
            EXPECT_EQ(field, QString::fromUtf8(text));
            EXPECT_EQ(copy, copyText);
        }
    }
    // A frame without data leaves the text empty.
    connection->Receive(QByteArray("userlist\0", 9));
    EXPECT_TRUE(server->Userlist.isEmpty());
}

TEST_F(DispatchText, NumbersAreReadFromTheStartOfTheirBytes) {
    const struct {
        QByteArray data;
        qint64 number;
    } cases[] = {
        {"25", 25},
        {" \t-7x", -7},
        {"+12;9", 12},
        {"\xc3\xa9"
         "5",
         0},
        {"5\xc3\xa9", 5},
        {"\xff", 0},
        {"", 0},
        {"99999999999999999999", 0},
        {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        server->VControlPID = -1;
        receive("pid", c.data);
        EXPECT_EQ(server->VControlPID, c.number);
        server->UserLimit = -1;
        receive("count", c.data + ";1");
        EXPECT_EQ(server->UserLimit, c.number);
    }
}

// Frames are handled where they arrive; a read that a handler's nested event loop brings waits
// behind what is left of the read being handled, wherever the reads split the frames.
TEST_F(DispatchText, AReadBroughtWhileAFrameIsHandledWaitsItsTurn) {
    struct NestingWindow : RecordingWindow {
        QStringList seen;
        std::function<void()> nested; // run once, inside the first update
        QString* status = nullptr;
        void UpdateBackup() override {
            RecordingWindow::UpdateBackup();
            seen << *status;
            if (nested) std::exchange(nested, nullptr)();
        }
    };
    const auto frame = [](const char* text) { return QByteArray("backup.log\x01", 11) + text + '\0'; };
    const QByteArray A = frame("A"), B = frame("B"), C = frame("C"), D = frame("D");
    const struct {
        const char* name;
        QList<QByteArray> before; // the last of these holds the end of "A"
        QByteArray nested;        // arrives while "A" is handled
        QList<QByteArray> after;
        QStringList seen;
    } cases[] = {
        {"whole frames", {A + B}, C + D, {}, {"A", "B", "C", "D"}},
        {"the read ends in a split frame", {A + B + C.left(5)}, C.mid(5) + D, {}, {"A", "B", "C", "D"}},
        {"the nested read ends in a split frame", {A + B}, C + D.left(7), {D.mid(7)}, {"A", "B", "C", "D"}},
        {"a split frame is completed first", {A.left(3), A.mid(3) + B}, C + D, {}, {"A", "B", "C", "D"}},
        {"the completed frame ends its read", {A.left(3), A.mid(3)}, B, {C}, {"A", "B", "C"}},
        {"a frame ends as the nested read begins", {A + B.left(4)}, B.mid(4), {C}, {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NestingWindow nesting;
        nesting.selected = server->ServerNum;
        nesting.status = &server->BackupStatus;
        VVuzevav::InstallMainWindow(&nesting);
        connection = std::make_unique<VVuzevav::ConnectorClass>(server, false);
        nesting.nested = [&] { connection->Receive(c.nested); };
        for (const QByteArray& read : c.before)
            connection->Receive(read);
        EXPECT_FALSE(nesting.nested) << "the nested read did not come while \"A\" was handled";
        for (const QByteArray& read : c.after)
            connection->Receive(read);
        EXPECT_EQ(nesting.seen, c.seen);
        VVuzevav::InstallMainWindow(&window);
    }
}
