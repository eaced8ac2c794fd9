#pragma once
// A prompt that answers from a script and records what it was asked; installed for its lifetime.
#include "platform/Prompt.h"

#include <QList>
#include <QQueue>

namespace testenv {

class ScriptedPrompt final : public platform::Prompt {
public:
    ScriptedPrompt();
    ~ScriptedPrompt() override;

    // Answers used in order; when a queue is empty: questions answer Dismissed, choosers "".
    QQueue<platform::Answer> answers;
    QQueue<QString> paths;

    // What was shown, in order.
    QStringList messages;
    QList<platform::Question> questions;
    QStringList chooserTitles;
    QStringList chooserStarts;  // the start folder or path each chooser was given
    QStringList chooserFilters; // the filter of each file chooser ("" for folder choosers)

    void message(const QString& text, platform::Icon icon) override;
    platform::Answer ask(const platform::Question& question) override;
    QString chooseFolder(const QString& title, const QString& startFolder) override;
    QString chooseOpenFile(const QString& title, const QString& startFolder, const QString& filter) override;
    QString chooseSaveFile(const QString& title, const QString& startPath, const QString& filter) override;
};

} // namespace testenv
