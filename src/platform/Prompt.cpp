/*
 * Hands each prompt call to the installed Prompt, or to the Qt dialogs when none is installed.
 * Callers always get the same front object, which evens out line breaks and looks up the target
 * anew on each call, so a reference kept from prompt() follows later installs. The Qt side builds
 * its dialogs per call and blocks until they close, so it needs a running QApplication and its GUI
 * thread.
 */
#include "platform/Prompt.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace platform {
namespace {

QMessageBox::Icon toQt(Icon icon) {
    switch (icon) {
    case Icon::Information:
        return QMessageBox::Information;
    case Icon::Question:
        return QMessageBox::Question;
    case Icon::Caution:
        return QMessageBox::Warning;
    case Icon::Stop:
        return QMessageBox::Critical;
    case Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// Messages carry server names, paths and records: shown as they stand, never read as markup.
void showPlain(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    // The informative text has a label of its own, which setTextFormat on the box may not reach.
    // Only labels that already exist are found, so this must run after the texts are set.
    for (QLabel* label : box.findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
}

class QtPrompt final : public Prompt {
public:
    void message(const QString& text, Icon icon) override {
        QMessageBox box(toQt(icon), QString(), text, QMessageBox::Ok);
        showPlain(box);
        box.exec();
    }

    Answer ask(const Question& q) override {
        QMessageBox box(toQt(q.icon), q.title, q.message);
        box.setInformativeText(q.explanation);
        QPushButton* action = box.addButton(q.actionCaption, QMessageBox::AcceptRole);
        QPushButton* cancel =
            q.cancelCaption.isEmpty() ? nullptr : box.addButton(q.cancelCaption, QMessageBox::RejectRole);
        QPushButton* alternate = q.alternateCaption.isEmpty()
                                     ? nullptr
                                     : box.addButton(q.alternateCaption, QMessageBox::DestructiveRole);
        // Escape and the close box press this hidden button, so that a dismissal is told apart
        // from every visible button (left alone, Qt would press a lone action button).
        QPushButton* dismiss = box.addButton(QString(), QMessageBox::RejectRole);
        dismiss->hide();
        box.setEscapeButton(dismiss);
        box.setDefaultButton(action);
        showPlain(box);
        box.exec();
        QAbstractButton* clicked = box.clickedButton();
        if (clicked == action) return Answer::Action;
        // clickedButton() can be null, and so can alternate and cancel: without these checks a
        // missing button would pass for the one clicked.
        if (alternate && clicked == alternate) return Answer::Alternate;
        if (cancel && clicked == cancel) return Answer::Cancel;
        return Answer::Dismissed;
    }

    QString chooseFolder(const QString& title, const QString& startFolder) override {
        return QFileDialog::getExistingDirectory(nullptr, title, startFolder);
    }
    QString chooseOpenFile(const QString& title, const QString& startFolder, const QString& filter) override {
        return QFileDialog::getOpenFileName(nullptr, title, startFolder, filter);
    }
    QString chooseSaveFile(const QString& title, const QString& startPath, const QString& filter) override {
        return QFileDialog::getSaveFileName(nullptr, title, startPath, filter);
    }
};

// Holds no widget, so it can be built before QApplication exists.
QtPrompt qtPrompt;
Prompt* installed = nullptr;

Prompt& target() {
    return installed ? *installed : qtPrompt;
}

// The one door to the installed prompt: texts leave it with their line breaks as LF.
class ShownTextPrompt final : public Prompt {
public:
    void message(const QString& text, Icon icon) override { target().message(shownText(text), icon); }
    Answer ask(const Question& q) override {
        // Works on a copy, leaving the caller's question as it was; captions and icon pass through
        // unchanged.
        Question shown = q;
        shown.title = shownText(q.title);
        shown.message = shownText(q.message);
        shown.explanation = shownText(q.explanation);
        return target().ask(shown);
    }
    // Only the title is rewritten. A file name may hold a CR on Linux, so changing startFolder
    // could point at another folder.
    QString chooseFolder(const QString& title, const QString& startFolder) override {
        return target().chooseFolder(shownText(title), startFolder);
    }
    QString chooseOpenFile(const QString& title, const QString& startFolder, const QString& filter) override {
        return target().chooseOpenFile(shownText(title), startFolder, filter);
    }
    QString chooseSaveFile(const QString& title, const QString& startPath, const QString& filter) override {
        return target().chooseSaveFile(shownText(title), startPath, filter);
    }
};

ShownTextPrompt front;

} // namespace

QString shownText(const QString& text) {
    if (!text.contains(QLatin1Char('\r'))) return text;
    QString out = text;
    // The pairs must go first: "a\r\nb\rc" becomes "a\nb\nc", while replacing each CR first would
    // make two line breaks of the pair.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

Prompt& prompt() {
    return front;
}
// p must stay alive until another is installed, and it must not be the object prompt() returns,
// which would then forward to itself without end.
void installPrompt(Prompt* p) {
    installed = p;
}

} // namespace platform
