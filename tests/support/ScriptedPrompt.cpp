/*
 * Takes the user's place at the program's prompts: a call first records what it was given, then
 * returns at once, with the next scripted reply where one is due. All choosers draw from the one
 * queue of paths, so a test queues them in the order the choosers will open.
 */
#include "support/ScriptedPrompt.h"

namespace testenv {

ScriptedPrompt::ScriptedPrompt() {
    platform::installPrompt(this);
}
ScriptedPrompt::~ScriptedPrompt() {
    // Passes null instead of an earlier prompt, so nested instances would not hand back to the
    // outer one.
    platform::installPrompt(nullptr);
}

void ScriptedPrompt::message(const QString& text, platform::Icon) {
    messages << text;
}

platform::Answer ScriptedPrompt::ask(const platform::Question& question) {
    questions << question;
    return answers.isEmpty() ? platform::Answer::Dismissed : answers.dequeue();
}

QString ScriptedPrompt::chooseFolder(const QString& title, const QString& startFolder) {
    chooserTitles << title;
    chooserStarts << startFolder;
    chooserFilters << QString();
    return paths.isEmpty() ? QString() : paths.dequeue();
}

QString ScriptedPrompt::chooseOpenFile(const QString& title, const QString& startFolder,
                                       const QString& filter) {
    chooserTitles << title;
    chooserStarts << startFolder;
    chooserFilters << filter;
    return paths.isEmpty() ? QString() : paths.dequeue();
}

QString ScriptedPrompt::chooseSaveFile(const QString& title, const QString& startPath,
                                       const QString& filter) {
    chooserTitles << title;
    chooserStarts << startPath;
    chooserFilters << filter;
    return paths.isEmpty() ? QString() : paths.dequeue();
}

} // namespace testenv
