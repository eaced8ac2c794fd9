// The About box, offscreen: one box at a time, its texts, and what presses on it do.
#include "ui/dialogs/AboutDialog.h"
#include "DialogTestKit.h"
#include "support/TestEnv.h"
#include "ui/EntryPoints.h"

#include "app/Loc.h"
#include "platform/Prompt.h"
#include "support/ScriptedPrompt.h"
#include "widgets/Widgets.h"

#include <gtest/gtest.h>
#include <QFontMetrics>
#include <QImage>
#include <QPointer>

using namespace dialogtest;

TEST(AboutDialog, OneBoxShowingTheVersionWithoutBorder) {
    ui::ShowAboutBox();
    // A QPointer turns null when the box is destroyed, which lets the tests tell a destroyed box
    // from a hidden one.
    QPointer<AboutDialog> box = &ui::AboutDialog();
    ui::ShowAboutBox();
    EXPECT_EQ(&ui::AboutDialog(), box.data());
    int boxes = 0;
    // Counting top-level widgets also finds a second box that the entry point created but does not
    // return.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<AboutDialog*>(w)) ++boxes;
    EXPECT_EQ(boxes, 1);

    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(box->size(), QSize(500, 223));
    EXPECT_EQ(box->VersionTx()->text(), QStringLiteral("Vantorel Server Vuzevav 8.8.2 (300)"));
    EXPECT_EQ(box->WebTx()->text(), Loc::AboutWindowVisitWebsite());
    EXPECT_TRUE(box->WebTx()->text().startsWith(QStringLiteral("Please visit our website: ")));
    EXPECT_EQ(box->CopyRightTx()->text(), platform::shownText(Loc::AboutWindowCopyright()));
    EXPECT_EQ(box->VersionTx()->geometry(), QRect(40, 104, 420, 21));
    EXPECT_EQ(box->splashCanvas()->geometry(), QRect(145, 50, 210, 42));

    // White box, grey line, and the picture (or nothing) drawn without trouble.
    const QImage shot = box->grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(5, 5)), QColor(255, 255, 255));
    // Row 165 is grey and row 166 is white again, which pins the lower edge of the line.
    EXPECT_EQ(QColor(shot.pixel(250, 165)), QColor(170, 170, 170));
    EXPECT_EQ(QColor(shot.pixel(250, 166)), QColor(255, 255, 255));
    // The entry point reuses a living box, so this one is removed before another test asks for a
    // fresh one.
    delete box;
}

TEST(AboutDialog, VersionTextCarriesTheBuildInDecimal) {
    // The value 1000000 would expose digit grouping or an exponent; 7 would expose padding.
    const struct {
        qint64 build;
        const char* text;
    } cases[] = {{300, "Vantorel Server Vuzevav 8.8.2 (300)"},
                 {7, "Vantorel Server Vuzevav 8.8.2 (7)"},
                 {1000000, "Vantorel Server Vuzevav 8.8.2 (1000000)"}};
    for (const auto& c : cases)
        EXPECT_EQ(AboutDialog::VersionText(c.build), QString::fromLatin1(c.text));
}

TEST(AboutDialog, WebLinkOpensTheHomePageAndAPressElsewhereCloses) {
    OpenRecorder recorder;
    ui::ShowAboutBox();
    QPointer<AboutDialog> box = &ui::AboutDialog();
    SmallStatic* link = box->WebTx();

    enter(link);
    EXPECT_TRUE(link->font().underline());
    leave(link);
    EXPECT_FALSE(link->font().underline());

    press(link); // acts on the press itself
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened[0], QUrl(Loc::VantorelURL()));
    release(link);
    // Lets queued events run first, so a close that was only posted by the press or release would
    // show up in the checks below.
    QCoreApplication::processEvents();
    ASSERT_FALSE(box.isNull());
    EXPECT_TRUE(box->isVisible());

    press(box, QPoint(5, 5)); // the empty white area
    release(box, QPoint(5, 5));
    // Closing has to destroy the box, not just hide it. The wait keeps the event loop running
    // until that has happened.
    EXPECT_TRUE(testenv::waitFor([&] { return box.isNull(); }, 2000));
    // Still one entry: the press that closed the box opened nothing.
    EXPECT_EQ(recorder.opened.size(), 1);

    // The next About builds a fresh box.
    ui::ShowAboutBox();
    EXPECT_TRUE(ui::AboutDialog().isVisible());
    delete &ui::AboutDialog();
}

TEST(AboutDialog, CopyrightShowsOnTwoLines) {
    ASSERT_TRUE(Loc::AboutWindowCopyright().contains(QLatin1Char('\r'))); // as the text table holds it
    ui::ShowAboutBox();
    auto* label = ui::AboutDialog().CopyRightTx();
    EXPECT_FALSE(label->text().contains(QLatin1Char('\r')));
    // Two pieces mean exactly one line feed, so the CR became a single break.
    EXPECT_EQ(label->text().split(QLatin1Char('\n')).size(), 2);
    // Checks that the label asks for enough height to show both lines, not just that its text
    // contains a break.
    EXPECT_GE(label->sizeHint().height(), 2 * QFontMetrics(label->font()).height());
    ui::AboutDialog().close();
}

// Every message and question reaches the user with CR and CR LF shown as line breaks.
TEST(ShownText, LineBreaksOfEveryKindBecomeLineFeedsOnTheWayToThePrompt) {
    // CR LF counts as one break only in that order: "a\r\nb" gives one line feed, while "\n\r"
    // gives two. Two CRs in a row stay two breaks, so an empty line survives.
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {{"a\rb", "a\nb"},         {"a\r\nb", "a\nb"}, {"a\nb", "a\nb"},
                 {"a\r\rb\r", "a\n\nb\n"}, {"\n\r", "\n\n"},   {"plain", "plain"}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::shownText(QString::fromLatin1(c.raw)), QString::fromLatin1(c.shown)) << c.raw;

    // The scripted prompt stores text exactly as it arrives, so line feeds in its lists prove that
    // the conversion took place before its overrides were called. No answer is queued, so the
    // question is simply dismissed.
    testenv::ScriptedPrompt prompt;
    platform::prompt().message(QStringLiteral("VVuzevav.ConnectorClass.Error\r105"));
    platform::Question q;
    q.message = QStringLiteral("one\r\ntwo");
    q.explanation = QStringLiteral("three\rfour");
    platform::prompt().ask(q);
    EXPECT_EQ(prompt.messages, QStringList{QStringLiteral("VVuzevav.ConnectorClass.Error\n105")});
    ASSERT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(prompt.questions[0].message, QStringLiteral("one\ntwo"));
    EXPECT_EQ(prompt.questions[0].explanation, QStringLiteral("three\nfour"));
}
