#pragma once
// Shared helpers: the question dialog, the caption shortener, the pop-up glyph picture, the
// Boolean texts and the text encodings, plus the Components folder found at start-up.
#include <functional>
#include <QFont>
#include <QPixmap>
#include <QString>

namespace BuilderModule {

// Absolute path of the "Components" folder beside the program; "" until start-up sets it
// (set also when the folder is missing).
extern QString ComponentsFolder;

// Asks a question through platform::prompt() and answers the tag of the pressed button:
// Keyword::Action, Keyword::Alternative or Keyword::Cancel. Escape or the close box answer
// Keyword::Cancel; a failure answers "". An empty action caption shows "genl.cont".
QString AskUser(const QString& title, const QString& message, const QString& actionCaption,
                const QString& cancelCaption, const QString& alternateCaption, bool warning);

// The face "System" stands for: the application's default family at a pixel size. Every
// drawing and measuring of captions uses it, so measured and drawn widths agree.
QFont SystemFont(qint64 pixelSize, bool bold = false);

// text, or its longest proper beginning followed by ".." that fits into maxWidth pixels
// (".." alone when none fits), measured in SystemFont(textSize, bold). "" stays "".
QString CutString(const QString& text, qint64 maxWidth, qint64 textSize, bool bold);

// The shortening rule itself, with the width of a text given by measure (pixels). slack bounds
// how much narrower a longer beginning can measure than a shorter one (0 for a measure that
// grows with every character).
QString CutStringMeasured(const QString& text, double maxWidth,
                          const std::function<double(const QString&)>& measure, double slack = 0);

// A fully transparent square picture of size pixels (the glyph number is not drawn).
QPixmap GetIcon(qint64 glyph, qint64 size, bool masked);

// "1" / "0".
QString ConvertBool(bool value);
// True for "1" and for "true" in any letter case; false for everything else (no trimming).
bool ConvertString(const QString& text);

// Texts are held as Unicode throughout, so these keep their argument: the stored and shown
// forms are both UTF-8 when they leave the program.
QString Conv(const QString& text);
QString DecodeHTML(const QString& text, bool flag = false);
QString EncodeHTML(const QString& text);

} // namespace BuilderModule
