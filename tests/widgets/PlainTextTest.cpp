// Texts that come from users, files, the registry or a server are shown as they stand: a label or a
// message box never reads them as markup.
#include "support/TestEnv.h"
#include "widgets/Labels.h"

#include "platform/Prompt.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

namespace {

// What a label shows, as pixels.
QImage rendered(QLabel& label) {
    label.resize(400, 30);
    QImage image(label.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    label.render(&image);
    return image;
}

// The pixels of a framework label holding text, the same as those of a plain-text label.
void expectShownLiterally(QLabel& label, const QString& text) {
    label.setText(text);
    QLabel reference;
    reference.setFont(label.font());
    reference.setTextFormat(Qt::PlainText);
    reference.setText(text);
    EXPECT_EQ(label.textFormat(), Qt::PlainText) << text.toStdString();
    EXPECT_TRUE(rendered(label) == rendered(reference)) << text.toStdString();
}

} // namespace

TEST(PlainText, EveryLabelClassShowsMarkupLiterally) {
    const QString texts[] = {
        QStringLiteral("Alpha & <i>x</i>"),
        QStringLiteral("/home/u/x<b>BOLD</b>y"),
        QStringLiteral("<a href=\"file:///etc\">link</a>"),
        QStringLiteral("a &amp; b"),
    };
    widgets::Label label;
    MediumStatic medium;
    SmallStatic small;
    FieldCaptionStatic caption;
    for (QLabel* l : std::initializer_list<QLabel*>{&label, &medium, &small, &caption})
        for (const QString& text : texts)
            expectShownLiterally(*l, text);
}

TEST(PlainText, MessageBoxesShowTheirTextLiterally) {
    // The Qt prompt, not a scripted one: what a user sees.
    platform::installPrompt(nullptr);
    const QString text = QStringLiteral("Cannot save \"x<b>BOLD</b>y\": it contains control characters.");
    QList<Qt::TextFormat> formats;
    QStringList shown;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue; // the icon
            formats << label->textFormat();
            shown << label->text();
        }
        box->close();
    });
    poll.start();
    platform::prompt().message(text);
    platform::Question q;
    q.message = text;
    q.explanation = QStringLiteral("<i>folder</i>");
    q.actionCaption = QStringLiteral("Go");
    platform::prompt().ask(q);
    poll.stop();
    EXPECT_EQ(shown, QStringList({text, text, QStringLiteral("<i>folder</i>")}));
    EXPECT_EQ(formats, QList<Qt::TextFormat>({Qt::PlainText, Qt::PlainText, Qt::PlainText}));
}
