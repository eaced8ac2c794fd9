/*
 * Checks the question dialogs, text shortening, fonts, boolean texts, blank icons and text
 * encodings of BuilderModule. Two tests answer questions through a ScriptedPrompt that is set up
 * before AskUser runs and records what it was asked; another lets a real QMessageBox open and
 * drives it from a timer, because AskUser returns only once the dialog is done. Two of the
 * shortening tests compare the result with cutOneByOne, a slow but plain reference that gets the
 * same kind of measuring function, so a difference points at the search and not at the font.
 */
#include "app/BuilderModule.h"
#include "app/Keyword.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using platform::Answer;

namespace {

// The rule as stated: drop one character at a time from the end until text + ".." fits.
QString cutOneByOne(QString text, double maxWidth, const std::function<double(const QString&)>& measure) {
    if (text.isEmpty() || measure(text) <= maxWidth) return text;
    while (true) {
        // With ten pixels per character, "abcde" at 49 is tried at 70, 60, 50 and then 40 pixels,
        // which gives "ab..".
        if (measure(text + QStringLiteral("..")) <= maxWidth) break;
        // A low surrogate at the end belongs to a pair, so both halves go together; removing one
        // would leave half a character behind.
        text.chop(text.size() >= 2 && text.at(text.size() - 1).isLowSurrogate() ? 2 : 1);
        // Once nothing is left the loop ends without measuring, so the result is the bare dots
        // even where these are wider than maxWidth, as at -5.
        if (text.isEmpty()) break;
    }
    return text + QStringLiteral("..");
}

// Ten pixels per character (a surrogate pair counts once).
double fixedWidth(const QString& text) {
    // UCS-4 has one element per code point, so the width falls by ten for each step of
    // cutOneByOne, also when that step removes two UTF-16 units.
    return 10.0 * text.toUcs4().size();
}

} // namespace

TEST(BuilderModule, AskUserMapsEachAnswerToItsTag) {
    struct Case {
        Answer answer;
        QString tag;
    };
    for (const Case& c :
         {Case{Answer::Action, Keyword::Action}, Case{Answer::Alternate, Keyword::Alternative},
          Case{Answer::Cancel, Keyword::Cancel}, Case{Answer::Dismissed, Keyword::Cancel}}) {
        testenv::ScriptedPrompt prompt;
        prompt.answers.enqueue(c.answer);
        EXPECT_EQ(BuilderModule::AskUser({}, QStringLiteral("Stop?"), QStringLiteral("Stop"),
                                         QStringLiteral("Cancel"), QStringLiteral("Later"), false),
                  c.tag);
    }
}

TEST(BuilderModule, AskUserPassesTextsAsTheyStand) {
    testenv::ScriptedPrompt prompt;
    prompt.answers << Answer::Action << Answer::Action;
    BuilderModule::AskUser({}, QStringLiteral("genl.msg"), {}, {}, {}, true);
    BuilderModule::AskUser(QStringLiteral("T"), QStringLiteral("M"), QStringLiteral("A"), QStringLiteral("C"),
                           QStringLiteral("Alt"), false);
    ASSERT_EQ(prompt.questions.size(), 2);
    const platform::Question& lone = prompt.questions[0];
    EXPECT_EQ(lone.message, QStringLiteral("genl.msg"));
    // An empty action caption is replaced by this key, while empty cancel and alternate captions
    // stay empty, so the question keeps a single button.
    EXPECT_EQ(lone.actionCaption, QStringLiteral("genl.cont"));
    EXPECT_TRUE(lone.cancelCaption.isEmpty());
    EXPECT_TRUE(lone.alternateCaption.isEmpty());
    EXPECT_TRUE(lone.explanation.isEmpty());
    // The last argument of AskUser picks the icon: true gives Caution, false gives Question as in
    // the second call.
    EXPECT_EQ(lone.icon, platform::Icon::Caution);
    const platform::Question& full = prompt.questions[1];
    EXPECT_EQ(full.title, QStringLiteral("T"));
    EXPECT_EQ(full.actionCaption, QStringLiteral("A"));
    EXPECT_EQ(full.cancelCaption, QStringLiteral("C"));
    EXPECT_EQ(full.alternateCaption, QStringLiteral("Alt"));
    EXPECT_EQ(full.icon, platform::Icon::Question);
}

// The real dialog: pressing a button, Escape and the close box, with only the action button shown
// (where Qt on its own would let Escape press that lone button).
TEST(BuilderModule, RealQuestionDialogEscapeAndCloseNeverConsent) {
    enum class Act { PressAction, Escape, Close, PressCancel };
    struct Case {
        Act act;
        QString cancel;
        QString tag;
    };
    const Case cases[] = {
        {Act::PressAction, {}, Keyword::Action},
        {Act::Escape, {}, Keyword::Cancel},
        {Act::Close, {}, Keyword::Cancel},
        {Act::Escape, QStringLiteral("No"), Keyword::Cancel},
        {Act::PressCancel, QStringLiteral("No"), Keyword::Cancel},
    };
    for (const Case& c : cases) {
        QStringList visibleCaptions;
        bool acted = false;
        QTimer poll;
        poll.setInterval(20);
        // AskUser blocks in the dialog's own event loop, so this timer callback is what reaches
        // the dialog while the call is still running.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Ticks before the dialog is on screen are skipped, and acted keeps later ticks from
            // acting a second time.
            if (!box || acted || !box->isVisible()) return;
            acted = true;
            // Captions are collected before the act, since the dialog closes with it. Hidden
            // buttons are left out because buttons() lists them as well.
            for (QAbstractButton* b : box->buttons())
                if (b->isVisible()) visibleCaptions << b->text();
            switch (c.act) {
            case Act::PressAction:
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == QLatin1String("Go")) b->click();
                break;
            case Act::PressCancel:
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == c.cancel) b->click();
                break;
            case Act::Escape: {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(box, &press);
                break;
            }
            case Act::Close:
                box->close();
                break;
            }
        });
        poll.start();
        // A safety net, so that a dialog that ignores the act cannot hang the test.
        QTimer::singleShot(10000, [] {
            if (QWidget* w = QApplication::activeModalWidget()) w->close();
        });
        const QString tag =
            BuilderModule::AskUser({}, QStringLiteral("Proceed?"), QStringLiteral("Go"), c.cancel, {}, false);
        poll.stop();
        EXPECT_TRUE(acted);
        EXPECT_EQ(tag, c.tag) << int(c.act);
        QStringList expected{QStringLiteral("Go")};
        if (!c.cancel.isEmpty()) expected << c.cancel;
        // Button order depends on the platform style, so both lists are sorted before they are
        // compared.
        visibleCaptions.sort();
        expected.sort();
        EXPECT_EQ(visibleCaptions, expected);
    }
}

// The emoji row has five code points, 50 pixels, against a limit of 30: one emoji and two dots
// take exactly 30, and the surrogate pair stays whole.
TEST(BuilderModule, CutStringRuleWithFixedWidthMeasure) {
    struct Case {
        QString text;
        double maxWidth;
        QString expected;
    };
    const Case cases[] = {
        {QString(), 0, QString()},                              // empty stays empty, no ".."
        {QStringLiteral("abcde"), 50, QStringLiteral("abcde")}, // exactly as wide: unchanged
        {QStringLiteral("abcde"), 49, QStringLiteral("ab..")},  // one pixel too wide
        {QStringLiteral("abcdef"), 40, QStringLiteral("ab..")},
        {QStringLiteral("abcdef"), 39, QStringLiteral("a..")},
        {QStringLiteral("abc"), 0, QStringLiteral("..")}, // nothing fits
        {QStringLiteral("abc"), -5, QStringLiteral("..")},
        {QStringLiteral("a"), 5, QStringLiteral("..")}, // only the empty beginning is proper
        {QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x81xyz"), 30,
         QString::fromUtf8("\xF0\x9F\x98\x80..")},
    };
    for (const Case& c : cases) {
        const QString got = BuilderModule::CutStringMeasured(c.text, c.maxWidth, fixedWidth);
        EXPECT_EQ(got, c.expected) << c.text.toStdString() << " @" << c.maxWidth;
        EXPECT_EQ(got, cutOneByOne(c.text, c.maxWidth, fixedWidth));
    }
}

// With the real font, halving finds what dropping one character at a time finds, across
// kerning pairs, combining marks, ligatures, right-to-left text and pairs beyond the BMP.
TEST(BuilderModule, CutStringWithTheSystemFontMatchesTheOneByOneRule) {
    const QStringList texts{
        QStringLiteral("Vantorel Server Alpha"),
        QStringLiteral("AVATAR To. WAV Ty.. ffi fl"),
        QString::fromUtf8("Cafe\xCC\x81 nai\xCC\x88ve Zu\xCC\x88rich"),
        QString::fromUtf8("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD8\xB9\xD9\x84\xD9\x8A\xD9\x83\xD9\x85 server"),
        QString::fromUtf8("\xF0\x9F\x98\x80 smile \xF0\x9F\x98\x81 grin"),
        QStringLiteral("iiiiiiiiiiWWWWWWWWWW...."),
    };
    for (bool bold : {false, true}) {
        // The reference has to measure with the same size and weight that CutString is given, or
        // the two would cut at different places.
        const QFontMetricsF metrics(BuilderModule::SystemFont(11, bold));
        auto measure = [&](const QString& t) { return metrics.horizontalAdvance(t); };
        for (const QString& text : texts) {
            const double full = measure(text);
            // One-pixel steps run from a negative width to just past the full text, so the bare
            // dots, the cuts in between and the uncut text all occur.
            for (double width = -1; width <= full + 2; width += 1) {
                const QString got = BuilderModule::CutString(text, qint64(width), 11, bold);
                ASSERT_EQ(got, cutOneByOne(text, qint64(width), measure))
                    << text.toStdString() << " @" << width << (bold ? " bold" : "");
                if (got != text) {
                    EXPECT_TRUE(got.endsWith(QStringLiteral("..")));
                    EXPECT_TRUE(got == QStringLiteral("..") || measure(got) <= width);
                }
            }
        }
    }
}

// Halving needs about 18 measurements for 200000 characters, as 2 to the 18th is 262144, where
// dropping one at a time would measure nearly 200000 strings.
TEST(BuilderModule, CutStringOnAHugeTextStaysQuick) {
    const QString huge = QString(200000, QLatin1Char('m'));
    QElapsedTimer timer;
    timer.start();
    const QString got = BuilderModule::CutString(huge, 120, 11, false);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(got.endsWith(QStringLiteral("..")));
    EXPECT_LT(got.size(), 60);
}

TEST(BuilderModule, SystemFontIsTheApplicationFaceAtAPixelSize) {
    const QFont f = BuilderModule::SystemFont(11, true);
    EXPECT_EQ(f.family(), QApplication::font().family());
    EXPECT_EQ(f.pixelSize(), 11);
    EXPECT_TRUE(f.bold());
    EXPECT_FALSE(BuilderModule::SystemFont(9).bold());
}

// Only "1" and "true" in any letter case count as true. Blanks are not trimmed, so " 1" is false
// just like the empty text.
TEST(BuilderModule, BooleanTexts) {
    struct Case {
        const char* text;
        bool value;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", true}, Case{"tRuE", true},
                          Case{"0", false}, Case{"false", false}, Case{" 1", false}, Case{"1 ", false},
                          Case{"", false}, Case{"yes", false}, Case{"true ", false}}) {
        EXPECT_EQ(BuilderModule::ConvertString(QString::fromLatin1(c.text)), c.value) << '"' << c.text << '"';
    }
    for (bool b : {true, false})
        EXPECT_EQ(BuilderModule::ConvertString(BuilderModule::ConvertBool(b)), b);
    EXPECT_EQ(BuilderModule::ConvertBool(true), QStringLiteral("1"));
    EXPECT_EQ(BuilderModule::ConvertBool(false), QStringLiteral("0"));
}

// The glyph number and the masked flag have no influence here: zero, a positive and a negative
// number give the same blank image in the requested size.
TEST(BuilderModule, GetIconIsFullyTransparent) {
    for (bool masked : {false, true}) {
        for (qint64 glyph : {0, 21, -3}) {
            const QImage image = BuilderModule::GetIcon(glyph, 12, masked).toImage();
            ASSERT_EQ(image.size(), QSize(12, 12));
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 12; ++x)
                    ASSERT_EQ(qAlpha(image.pixel(x, y)), 0);
        }
    }
}

TEST(BuilderModule, TextEncodingsKeepUnicodeTexts) {
    // The text holds an umlaut, a sign outside Latin-1, a tag and an entity, so a narrowing
    // conversion or any escaping would change it.
    const QString name = QString::fromUtf8("Z\xC3\xBCrich \xE2\x82\xAC <b>&amp;");
    EXPECT_EQ(BuilderModule::Conv(name), name);
    EXPECT_EQ(BuilderModule::DecodeHTML(name, false), name);
    EXPECT_EQ(BuilderModule::EncodeHTML(name), name);
    EXPECT_EQ(BuilderModule::DecodeHTML(BuilderModule::EncodeHTML(name)), name);
}
