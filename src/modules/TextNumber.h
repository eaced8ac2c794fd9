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
    bool ok = false;       // the text is such a number with a finite value in range
    bool integral = false; // no fraction, or a fraction of zeros only
    qint64 integer = 0;    // the exact value when integral
    double value = 0;      // the value as a double
};
// allowLeadingZeros: whether "0042" counts. Integral texts are read exactly; one outside the
// 64-bit range, or a fractional one whose value is not finite, is no number.
Plain plain(QStringView text, bool allowLeadingZeros);
Plain plain(QByteArrayView utf8, bool allowLeadingZeros);

// Shortest text that reads back as the same double, without exponent ("2", "2.5", "-0.001").
QString shortest(double value);

} // namespace TextNumber
