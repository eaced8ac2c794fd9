#pragma once
// The user-prompt seam: message boxes, questions and file/folder choosers. The program talks to
// the installed Prompt; the default one shows Qt dialogs, tests install a scripted one so that no
// test ever blocks on a modal dialog.
#include <QString>
#include <QStringList>

namespace platform {

enum class Icon { None, Information, Question, Caution, Stop };

struct Question {
    QString title;
    QString message;
    QString explanation;
    QString actionCaption;    // the default button; always shown
    QString cancelCaption;    // hidden when empty
    QString alternateCaption; // hidden when empty
    Icon icon = Icon::Question;
};

// Which button closed a question. Dismissed: Escape or the close box.
enum class Answer { Action, Cancel, Alternate, Dismissed };

class Prompt {
public:
    virtual ~Prompt() = default;
    // A modal message box with an OK button; returns when dismissed.
    virtual void message(const QString& text, Icon icon = Icon::None) = 0;
    virtual Answer ask(const Question& question) = 0;
    // Choosers answer the chosen absolute path, or the empty text when cancelled.
    virtual QString chooseFolder(const QString& title, const QString& startFolder) = 0;
    // filter as for QFileDialog ("Modules (*.json)"); may be empty.
    virtual QString chooseOpenFile(const QString& title, const QString& startFolder,
                                   const QString& filter) = 0;
    virtual QString chooseSaveFile(const QString& title, const QString& startPath, const QString& filter) = 0;
};

// The installed prompt (the Qt dialogs unless another is installed). Every text passes through
// shownText on its way, so a prompt receives line breaks as LF only.
Prompt& prompt();
// A text as it is shown: CR LF and a lone CR are line breaks, written as LF (a Qt label or
// message box breaks lines only at LF).
QString shownText(const QString& text);
// Installs p (not owned); nullptr restores the Qt dialogs.
void installPrompt(Prompt* p);

} // namespace platform
