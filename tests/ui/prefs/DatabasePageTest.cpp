// The Database page's work: the three database commands on a real control connection (the
// import asks first), nothing for a configuration that is gone, and the tuning file with the
// two messages that follow it.
#include "PrefsFixture.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "platform/SystemInfo.h"
#include "ui/prefs/DatabasePage.h"

#include <QRegularExpression>

using platform::Answer;
using prefstest::LogMark;

namespace {

// Each test starts with a server that has a live control connection to peer and the status
// "active", so a command goes out unless the test changes one of these. The base fixture's prompt
// holds queued answers and records the questions, messages and choosers. A test therefore queues
// its answers first, calls the page function and then reads the records.
class DatabaseTest : public prefstest::PrefsTest {
protected:
    void SetUp() override {
        server = addServer();
        connect(server, peer);
        // Set by hand because a connection alone is not enough: with the status "", "pending" or
        // "closing" the same connected server gets no command.
        server->Status = QStringLiteral("active");
    }
    // (keyword, data) of every database command the peer received.
    QList<testenv::PeerFrame> commands() {
        QList<testenv::PeerFrame> out;
        // Frames are collected keyword by keyword, so the result is grouped as kDMP, kLOA, kRIX
        // and not in order of arrival. A test can rely on positions in the list, but not read from
        // them which command came first.
        for (const QByteArray& k : {QByteArray("kDMP"), QByteArray("kLOA"), QByteArray("kRIX")})
            out << framesBefore(server, peer, k);
        return out;
    }
    std::shared_ptr<VVuzevav::ServerClass> server;
    testenv::ScriptedPeer peer;
};

} // namespace

TEST_F(DatabaseTest, ExportAndRebuildSendAtOnceEachClick) {
    prefdatabase::Command(server->ID, Keyword::Dump, false);
    // The lower-case ID must find the same server. The next call repeats the rebuild, and both
    // frames are expected, so repeated clicks are not merged into one.
    prefdatabase::Command(server->ID.toLower(), Keyword::ReIndex, false);
    prefdatabase::Command(server->ID, Keyword::ReIndex, false);
    EXPECT_TRUE(prompt.questions.isEmpty());
    const QList<testenv::PeerFrame> sent = commands();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0], (testenv::PeerFrame{"kDMP", ""}));
    EXPECT_EQ(sent[1], (testenv::PeerFrame{"kRIX", ""}));
    EXPECT_EQ(sent[2], (testenv::PeerFrame{"kRIX", ""}));
    // On the wire: tag, 0x01, 0x00.
    EXPECT_EQ(testenv::peerFrame(sent[0].keyword, sent[0].data), QByteArray("kDMP\x01\x00", 6));
}

TEST_F(DatabaseTest, ImportAsksAndOnlyContinueSends) {
    struct Case {
        const char* name;
        Answer answer;
        bool sent;
    };
    for (const Case& c : {Case{"Continue", Answer::Action, true}, Case{"Cancel", Answer::Cancel, false},
                          Case{"Escape", Answer::Dismissed, false}}) {
        SCOPED_TRACE(c.name);
        // All three cases run on one fixture. Without clearing both records, the question and the
        // kLOA frame of the Continue case would be counted again in the Cancel case.
        prompt.questions.clear();
        peer.received.clear();
        // The answer has to be queued before the call, since Command asks and acts on the reply
        // before it returns.
        prompt.answers.enqueue(c.answer);
        prefdatabase::Command(server->ID, Keyword::Load, true);
        ASSERT_EQ(prompt.questions.size(), 1);
        const platform::Question& q = prompt.questions[0];
        EXPECT_EQ(q.title, "");
        EXPECT_EQ(q.message, "All exiting data will be overwritten. Do you want to continue?");
        EXPECT_EQ(q.actionCaption, "Continue");
        EXPECT_EQ(q.cancelCaption, "Cancel");
        EXPECT_EQ(q.alternateCaption, "");
        EXPECT_EQ(q.icon, platform::Icon::Question);
        const QList<testenv::PeerFrame> sent = commands();
        EXPECT_EQ(sent.size(), c.sent ? 1 : 0);
        if (c.sent) {
            EXPECT_EQ(sent[0], (testenv::PeerFrame{"kLOA", ""}));
        }
    }
}

// A command for a server that is not running is not asked about and not sent: the user is told to
// start the server (stopped, starting, stopping; or running as far as the window knows but with
// its connection gone, when the command cannot be sent).
TEST_F(DatabaseTest, AServerThatDoesNotRunGetsNoQuestionNoFrameAndTheUserIsTold) {
    struct Case {
        const char* status;
        bool connected;
    };
    // This second server never gets a connection. Giving it the status "active" separates what the
    // window believes from what can really be sent.
    const std::shared_ptr<VVuzevav::ServerClass> unconnected = addServer(QStringLiteral("B3D5"));
    for (const Case& c :
         {Case{"", true}, Case{"pending", true}, Case{"closing", true}, Case{"active", false}}) {
        for (const QString& tag : {Keyword::Dump, Keyword::Load, Keyword::ReIndex}) {
            SCOPED_TRACE(std::string(c.status) + (c.connected ? " connected " : " unconnected ") +
                         tag.toStdString());
            // Only the import passes true as the last argument, which is what makes Command ask
            // first, as the page does.
            const bool load = Keyword::is(tag, Keyword::Load);
            const std::shared_ptr<VVuzevav::ServerClass> target = c.connected ? server : unconnected;
            target->Status = QString::fromLatin1(c.status);
            prompt.messages.clear();
            prompt.questions.clear();
            // Continue is queued even where no question is expected. If Command did ask by
            // mistake, it would be told to go on, and the final check for frames would notice. The
            // unused answer is cleared at the end of each round so that it can't serve a later
            // one.
            prompt.answers.enqueue(Answer::Action);
            prefdatabase::Command(target->ID, tag, load);
            // Running as far as the window knows: the import is asked about before the send fails.
            EXPECT_EQ(prompt.questions.size(), load && !c.connected ? 1 : 0);
            EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
            prompt.answers.clear();
        }
    }
    // Checked once after all twelve rounds (four states times three commands), since not one of
    // them may leave a frame at the peer.
    EXPECT_TRUE(commands().isEmpty());
}

TEST_F(DatabaseTest, AConfigurationThatIsGoneGetsNoQuestionAndNoFrame) {
    // Marks the current place in the log, so that the last check sees only what these calls add:
    // an unknown ID is passed over without even a log entry.
    LogMark mark;
    for (const QString& tag : {Keyword::Dump, Keyword::Load, Keyword::ReIndex})
        prefdatabase::Command(QStringLiteral("GONE"), tag, Keyword::is(tag, Keyword::Load));
    prefdatabase::Tuning(QStringLiteral("GONE"));
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_TRUE(prompt.chooserTitles.isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_EQ(mark.since(), "");
}

TEST_F(DatabaseTest, TuningWritesTheOneLineFileThenBothMessages) {
    const QString path = testenv::home() + QStringLiteral("/tuning/chosen.conf");
    // The folder must exist beforehand, as Tuning does not create it; a path in an absent folder
    // makes the write fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The old content is longer than the seven bytes of "Tuning\n", so a write that did not
    // truncate the file would leave a visible tail.
    prefstest::writeFile(path, "an older, longer content\nwith two lines\n"); // replaced
    prompt.paths.enqueue(path);
    prefdatabase::Tuning(server->ID);
    EXPECT_EQ(prefstest::readFile(path), "Tuning\n");
    ASSERT_EQ(prompt.chooserStarts.size(), 1);
    // Only the proposed file name is compared, not the folder in which the chooser starts.
    EXPECT_EQ(QFileInfo(prompt.chooserStarts[0]).fileName(), "postgresql_tuning.conf");
    EXPECT_EQ(prompt.chooserFilters[0], "");
    ASSERT_EQ(prompt.messages.size(), 2);
    EXPECT_EQ(prompt.messages[0], "CoreImage may be slow."); // offscreen: no hardware renderer
    EXPECT_EQ(prompt.messages[1], prefdatabase::SystemText());
    const QStringList lines = prompt.messages[1].split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    // The expected lines are built from the running machine's own values, so the test holds on any
    // host. The memory size is only matched by its form.
    const platform::VersionTriple v = platform::osVersionTriple();
    EXPECT_EQ(lines[0],
              platform::osName() + QStringLiteral(" %1.%2.%3").arg(v.major).arg(v.minor).arg(v.bugFix));
    EXPECT_EQ(lines[1], QString::number(platform::processorCount()) + " default");
    EXPECT_TRUE(QRegularExpression("^[0-9]+ MB of RAM built in\\.$").match(lines[2]).hasMatch()) << lines[2];
}

TEST_F(DatabaseTest, CancelledTuningWritesNothingAndStillShowsBothMessages) {
    prefdatabase::Tuning(server->ID); // the chooser answers ""
    EXPECT_EQ(prompt.chooserTitles.size(), 1);
    // Looks for the proposed name in the documents folder, to show that a cancelled chooser does
    // not fall back to a default file.
    EXPECT_FALSE(QFileInfo::exists(QDir(testenv::documents()).filePath("postgresql_tuning.conf")));
    EXPECT_EQ(prompt.messages, QStringList({"CoreImage may be slow.", prefdatabase::SystemText()}));
}

TEST_F(DatabaseTest, AFileThatCannotBeWrittenEndsBeforeTheMessages) {
    // The parent folders do not exist, so the file can't be opened. Unlike a cancelled choice,
    // this failure ends the action early, and guarded leaves one log line with the action's name.
    prompt.paths.enqueue(testenv::home() + QStringLiteral("/no/such/folder/t.conf"));
    LogMark mark;
    guarded("PrefPanel.Database.Tuning.Action", [&] { prefdatabase::Tuning(server->ID); });
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(mark.lines().size(), 1);
    EXPECT_TRUE(mark.since().contains("PrefPanel.Database.Tuning.Action"));
}

TEST(DatabaseText, MessagesAsWritten) {
    EXPECT_EQ(prefdatabase::AccelerationText(true), "CoreImage should be very fast.");
    EXPECT_EQ(prefdatabase::AccelerationText(false), "CoreImage may be slow.");
    // 16 GiB + 0.5 MiB rounds up, + 0.4 MiB down.
    EXPECT_EQ(prefdatabase::SystemText("Debian GNU/Linux 12 (bookworm)", 6, 1, 0, 8,
                                       (qint64(16384) << 20) + (1 << 19)),
              "Debian GNU/Linux 12 (bookworm) 6.1.0\n8 default\n16385 MB of RAM built in.");
    EXPECT_EQ(prefdatabase::SystemText("Linux", 5, 15, 153, 1, (qint64(2048) << 20) + 400 * 1024),
              "Linux 5.15.153\n1 default\n2048 MB of RAM built in.");
}
