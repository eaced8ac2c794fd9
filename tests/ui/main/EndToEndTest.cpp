// The window driving the real control program: start a server, see it come up, stop it; tell
// apart and end the sessions of its users.
#include "MainWindowFixture.h"

#include "support/DatabaseTemplate.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

using namespace mwtest;

namespace {

// An interactive psql session of the server's initial account, open until this ends.
struct PsqlSession {
    QProcess process;
    bool open(const QString& psql, qint64 port) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), QStringLiteral("ruvik"));
        env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
        process.setProcessEnvironment(env);
        process.start(psql, {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                             QStringLiteral("-t"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                             QStringLiteral("-p"), QString::number(port), QStringLiteral("-U"),
                             QStringLiteral("vantorel"), QStringLiteral("-d"), QStringLiteral("vantorel")});
        return process.waitForStarted(10000);
    }
    // The first line psql answers to sql with ("" when it ended without one).
    QString ask(const QString& sql) {
        process.write(sql.toUtf8() + '\n');
        QByteArray out;
        testenv::waitFor(
            [&] {
                out += process.readAllStandardOutput();
                return out.contains('\n') || process.state() == QProcess::NotRunning;
            },
            60000);
        return QString::fromUtf8(out).section(QLatin1Char('\n'), 0, 0).trimmed();
    }
    ~PsqlSession() {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

TEST_F(MainWindowTest, StartAndStopWithTheRealControlProgram) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    configure(1);
    open();
    Button* start = window->StartButton();
    ASSERT_EQ(start->Caption, QStringLiteral("Start Server"));

    click(start, {10, 10});
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Starting"));
    EXPECT_TRUE(start->Disabled);
    ASSERT_TRUE(
        testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); }, 90000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();
    EXPECT_EQ(start->Caption, QStringLiteral("Stop Server"));
    EXPECT_FALSE(start->Disabled);
    const qint64 limit = server(1)->UserLimit;
    EXPECT_GT(limit, 0);
    EXPECT_TRUE(window->CountTx()->text().contains(QString::number(limit))) << window->CountTx()->text();
    EXPECT_TRUE(window->MenuBackupCreate()->isEnabled());

    click(start, {10, 10});
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Closing"));
    ASSERT_TRUE(testenv::waitFor(
        [&] { return window->ServerStatusTx()->text() == QStringLiteral("Inactive"); }, 60000))
        << window->ServerStatusTx()->text().toStdString();
    EXPECT_EQ(start->Caption, QStringLiteral("Start Server"));
    EXPECT_EQ(window->CountTx()->text(), QString());
    EXPECT_FALSE(window->MenuBackupCreate()->isEnabled());
    // The engine has ended with the stop; what it kept outside the data folder goes too.
    testenv::removeDatabaseHome(server(1)->GetDataPath());
}

// Two psql sessions of one account in one database: the user list shows them as two rows that
// differ (where each comes from, since when), and Remove user on a row ends that session only.
TEST_F(MainWindowTest, SessionsOfOneAccountShowApartAndRemoveUserEndsTheChosenOne) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    const QString psql = QStandardPaths::findExecutable(QStringLiteral("psql"));
    if (psql.isEmpty()) GTEST_SKIP() << "no psql to open sessions with";
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    configure(1);
    ASSERT_TRUE(testenv::seedDatabase(makeDataFolder(server(1)->ID)));
    open();
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); },
                                 120000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();

    PsqlSession first, second;
    ASSERT_TRUE(first.open(psql, server(1)->BasePort) && second.open(psql, server(1)->BasePort));
    const QString who = QStringLiteral("SELECT pg_backend_pid() || ' ' || inet_client_port();");
    const QStringList firstIs = first.ask(who).split(QLatin1Char(' '));
    const QStringList secondIs = second.ask(who).split(QLatin1Char(' '));
    ASSERT_EQ(firstIs.size(), 2) << first.process.readAllStandardError().toStdString();
    ASSERT_EQ(secondIs.size(), 2) << second.process.readAllStandardError().toStdString();

    MediumList* users = window->UserList();
    ASSERT_TRUE(testenv::waitFor([&] { return users->ListCount() == 2; }, 60000)) << users->ListCount();
    // Row of a session: found by the number the row carries (column 3, not shown).
    auto rowOf = [&](const QStringList& session) {
        for (qint64 r = 0; r < users->ListCount(); ++r)
            if (users->Cell(r, 3) == session[0]) return r;
        return qint64(-1);
    };
    const qint64 firstRow = rowOf(firstIs), secondRow = rowOf(secondIs);
    ASSERT_GE(firstRow, 0);
    ASSERT_GE(secondRow, 0);
    // The shown columns: the login with where from, then the database with since when; where
    // from, which tells the two apart, is in view in the window as it opens.
    const QRegularExpression from(QStringLiteral("^vantorel from 127\\.0\\.0\\.1:(\\d+)$"));
    const QRegularExpression since(QStringLiteral("^vantorel since \\d\\d:\\d\\d:\\d\\d$"));
    const QFontMetrics metrics(users->font());
    for (const auto& [row, session] : {std::pair(firstRow, firstIs), std::pair(secondRow, secondIs)}) {
        const QString text = users->Cell(row, 0);
        EXPECT_EQ(from.match(text).captured(1), session[1]) << text;
        EXPECT_LE(metrics.horizontalAdvance(text) + 8, users->columnWidth(0)) << text;
        EXPECT_TRUE(since.match(users->Cell(row, 1)).hasMatch()) << users->Cell(row, 1);
    }
    const QString firstShown = users->Cell(firstRow, 0);
    EXPECT_NE(firstShown, users->Cell(secondRow, 0));

    // Remove user on the second session's row: that session ends, the first stays and is shown as before.
    users->SetListIndex(secondRow);
    click(window->KillUserButton(), {10, 10});
    ASSERT_TRUE(testenv::waitFor([&] { return users->ListCount() == 1; }, 60000)) << users->ListCount();
    EXPECT_EQ(users->Cell(0, 3), firstIs[0]);
    EXPECT_EQ(users->Cell(0, 0), firstShown);
    EXPECT_EQ(first.ask(QStringLiteral("SELECT 1;")), QStringLiteral("1"));
    EXPECT_NE(second.ask(QStringLiteral("SELECT 1;")), QStringLiteral("1"));
}
