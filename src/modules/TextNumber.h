#pragma once
// Number readings of texts shared by the tree and the module files; always the C locale.
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace TextNumber {

// The number a text begins with (leading blanks skipped; sign, digits, fraction, exponent),
// 0 when it begins with none.
double leading(QStringView text);

// leading() truncated toward zero into the 64-bit range (saturating; NaN gives 0).
qint64 truncated(double value);

// A plain decimal number: an optional "-", digits, optionally "." and digits; nothing else.
struct Plain {
    bool ok = false;       // the text is such a number with a finite value
    bool integral = false; // its value is a whole number within the 64-bit range
    qint64 integer = 0;    // that whole number when integral
    double value = 0;      // the value as a double
    // A whole number above the signed 64-bit range that fits 64 bits unsigned, read exactly
    // (not integral: it has no qint64; files hold it as an unsigned integer).
    bool isUnsigned = false;
    quint64 unsignedInteger = 0;
};
// allowLeadingZeros: whether "0042" counts. The value decides, not the spelling: a text whose
// value equals its floor is integral ("1.0000000000000000001" is 1). Whole-number texts within
// the 64-bit range are read exactly, and so are those above it up to 2^64 - 1 (isUnsigned).
// Beyond that a text is a number (a double, never
// integral) only when it is the shortest spelling of its double (shortest() below), so that it
// keeps its type through any number of saves; "123456789012345678901234567890.5" is no number.
Plain plain(QStringView text, bool allowLeadingZeros);
Plain plain(QByteArrayView utf8, bool allowLeadingZeros);

// Shortest text that reads back as the same double, without exponent ("2", "2.5", "-0.001").
QString shortest(double value);

// The text of a number that a file gives as unsigned: its exact digits, which the typing rule
// writes back as the same unsigned number.
QString unsignedText(quint64 value);

} // namespace TextNumber
