#pragma once
// HTML character references ("&amp;", "&#59;", "&#x3B;") as the control program sends them inside
// user lists. Only references that name a character count as references; anything else ("AT&T;")
// is plain text.
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace CharacterReferences {

// Length of the reference that starts at text[i] ("&amp;" gives 5); 0 when none starts there.
// value, when given, receives the character it names.
qsizetype ReferenceAt(QStringView text, qsizetype i, char32_t* value = nullptr);
// The same on UTF-8 bytes (reference bodies are ASCII).
qsizetype ReferenceAt(QByteArrayView text, qsizetype i);
// The text with every reference replaced by its character.
QString Decode(const QString& text);

} // namespace CharacterReferences
