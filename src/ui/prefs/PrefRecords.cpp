/*
 * Turns the text records of the server setup and the backup settings into structs and back, and
 * checks the ports, hours and texts that go into them. Reading and building rely on the same field
 * order, so a field added or moved on one side has to follow on the other. A missing piece reads
 * as empty, and an empty port then becomes its default. The functions share no state; a rejected
 * value comes back as nullopt or as an outcome, and the wording for the user is made separately.
 */
#include "ui/prefs/PrefRecords.h"

#include "app/BuilderModule.h"
#include "modules/TextNumber.h"

#include <cmath>
#include <QList>

namespace PrefRecords {

namespace {

// Piece n (from 1) of text split at separator; empty past the end.
QStringView piece(QStringView text, QChar separator, int n) {
    // For "a;b;c" and n = 2 the loop runs once and leaves start at 2, the b. The result is a view
    // into text and must not outlive it.
    qsizetype start = 0;
    for (int i = 1; i < n; ++i) {
        const qsizetype next = text.indexOf(separator, start);
        if (next < 0) return {};
        start = next + 1;
    }
    const qsizetype end = text.indexOf(separator, start);
    return end < 0 ? text.mid(start) : text.mid(start, end - start);
}

bool isAccessWord(QStringView text) {
    return text.compare(AccessWord, Qt::CaseInsensitive) == 0;
}

QString accessWord(bool on) {
    return on ? AccessWord : QString();
}

bool isControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

} // namespace

// Internal access on and nothing else: the other sub-fields read as empty, which gives the default
// ports.
QString DefaultServerSetupRecord() {
    return QStringLiteral("1") + FieldSeparator + AccessWord + SubFieldEnd;
}

ServerSetup ReadServerSetup(QStringView record) {
    // A record without 0x1C has an empty body: nine empty sub-fields.
    const QStringView body = piece(record, FieldSeparator, 2);
    // Split once: the sub-fields are looked at in order, so a linear walk suffices.
    std::array<QStringView, 9> sub{};
    qsizetype start = 0;
    // Sub-fields past the ninth are ignored. After a closing SubFieldEnd start equals body.size(),
    // and the rest is an empty sub-field.
    for (int i = 0; i < 9 && start <= body.size(); ++i) {
        const qsizetype end = body.indexOf(SubFieldEnd, start);
        if (end < 0) {
            sub[i] = body.mid(start);
            break;
        }
        sub[i] = body.mid(start, end - start);
        start = end + 1;
    }
    ServerSetup s;
    s.internalAccess = isAccessWord(sub[0]);
    // The record has no flag for this: an address that is not empty means a fixed one.
    s.internalIPFixed = !sub[1].isEmpty();
    s.internalIP = sub[1].toString();
    s.internalPort = sub[2].isEmpty() ? DefaultInternalPort : sub[2].toString();
    s.externalAccess = isAccessWord(sub[3]);
    s.externalIPFixed = !sub[4].isEmpty();
    s.externalIP = sub[4].toString();
    s.externalPort = sub[5].isEmpty() ? DefaultExternalPort : sub[5].toString();
    s.filter = BuilderModule::ConvertString(sub[6].toString());
    s.tan = BuilderModule::ConvertString(sub[7].toString());
    s.passwordQuality = BuilderModule::ConvertString(sub[8].toString());
    return s;
}

// A port is written only while its access is on, so one typed with access off reads back as the
// default. A fixed address is kept either way.
QString BuildServerSetup(const ServerSetup& page) {
    const QString fields[9] = {
        accessWord(page.internalAccess),
        page.internalIPFixed ? page.internalIP : QString(),
        page.internalAccess ? page.internalPort : QString(),
        accessWord(page.externalAccess),
        page.externalIPFixed ? page.externalIP : QString(),
        page.externalAccess ? page.externalPort : QString(),
        BuilderModule::ConvertBool(page.filter),
        BuilderModule::ConvertBool(page.tan),
        BuilderModule::ConvertBool(page.passwordQuality),
    };
    QString record = QStringLiteral("1") + FieldSeparator;
    for (const QString& field : fields)
        record += field + SubFieldEnd;
    return record;
}

// Equal ports clash only with both accesses on. 7755 twice moves the external port to 7756; 65535
// twice would need 65536 and ends as OutOfRange.
PortClash ResolvePortClash(bool internalAccess, const QString& internalPort, bool externalAccess,
                           const QString& externalPort) {
    PortClash clash;
    if (!internalAccess || !externalAccess) return clash;
    const double internal = TextNumber::leading(internalPort);
    const double external = TextNumber::leading(externalPort);
    // The negated comparison also lets a NaN leave here as no clash.
    if (!(internal == external)) return clash;
    const double moved = external + 1;
    // A port outside 1..65535 does not exist: the user must choose another one. Checked before
    // the conversion below, which is defined only for numbers that fit.
    if (!(moved >= 1 && moved <= HighestPort)) {
        clash.outcome = PortClash::Outcome::OutOfRange;
        return clash;
    }
    clash.outcome = PortClash::Outcome::Moved;
    clash.newExternalPort =
        moved == std::trunc(moved) ? QString::number(qint64(moved)) : TextNumber::shortest(moved);
    return clash;
}

// Takes plain digits with blanks around them: " 80 " gives 80, while "+80" and "0" give nothing.
std::optional<int> PortNumber(QStringView text) {
    const QStringView digits = text.trimmed();
    if (digits.isEmpty()) return std::nullopt;
    int value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        // Stops before the value could overflow.
        if (value > int(HighestPort)) return std::nullopt;
    }
    if (value < 1 || value > int(HighestPort)) return std::nullopt;
    return value;
}

QString PortRangeMessage(const QString& text) {
    return QStringLiteral("The port \"") + text +
           QStringLiteral("\" cannot be used: a port is a number from 1 to 65535.");
}

QString PortMovedMessage(const QString& newExternalPort) {
    return QStringLiteral("Der interne und der externe Port dürfen nicht identisch sein. Der externe "
                          "Port wurde auf ") +
           newExternalPort + QStringLiteral(" gesetzt.");
}

QString DefaultBackupRecord() {
    return MultiTag + FieldSeparator + QStringLiteral("14") + FieldSeparator + DefaultTarget +
           FieldSeparator + QStringLiteral("1") + FieldSeparator + QStringLiteral("0;12;");
}

// An hour counts for the box it falls into: 14 / 3 is cut to box 4, the one for 12.
std::optional<int> HourBox(QStringView piece) {
    const double index = std::trunc(TextNumber::leading(piece) / 3.0);
    if (!(index >= 0 && index < HourBoxes)) return std::nullopt;
    return int(index);
}

Backup ReadBackup(QStringView record) {
    Backup b;
    b.cycle = piece(record, FieldSeparator, 1).toString();
    b.keep = piece(record, FieldSeparator, 2).toString();
    b.target = piece(record, FieldSeparator, 3).toString();
    b.keepFirst = BuilderModule::ConvertString(piece(record, FieldSeparator, 4).toString());
    // The hour list is read for the MultiTag cycle alone.
    b.applyHours = b.cycle.compare(MultiTag, Qt::CaseInsensitive) == 0;
    if (!b.applyHours) return b;
    // Every piece but the last: a well-formed list ends with ";", whose empty last piece is
    // thereby skipped.
    const QStringView hours = piece(record, FieldSeparator, 5);
    qsizetype start = 0;
    for (qsizetype end = hours.indexOf(u';'); end >= 0; end = hours.indexOf(u';', start)) {
        // "0;12;" sets boxes 0 and 4. A piece without a box is skipped, and a repeated hour sets
        // the same flag again.
        if (const auto box = HourBox(hours.mid(start, end - start))) b.hours[*box] = true;
        start = end + 1;
    }
    return b;
}

QString BuildBackup(const QString& cycleTag, const QString& keepTag, const QString& target, bool keepFirst,
                    const std::array<bool, HourBoxes>& hours) {
    QString record = cycleTag + FieldSeparator + keepTag + FieldSeparator + target + FieldSeparator +
                     BuilderModule::ConvertBool(keepFirst) + FieldSeparator + QStringLiteral("0;");
    // Starts at 1 because "0;" is already written, whatever hours[0] says.
    for (int i = 1; i < HourBoxes; ++i)
        if (hours[i]) record += QString::number(HoursPerBox * i) + u';';
    return record;
}

bool IsDefaultTarget(const QString& target) {
    return target.isEmpty() || target.compare(DefaultTarget, Qt::CaseInsensitive) == 0;
}

// The field separator 0x1C is itself a control character, so a text containing it would split into
// two fields on reading.
bool HasControlCharacters(QStringView text) {
    for (const QChar c : text)
        if (isControl(c)) return true;
    return false;
}

QString ControlCharactersMessage(const QString& text) {
    // Works on a copy, and one ? for each control character keeps the length of the text.
    QString shown = text;
    for (QChar& c : shown)
        if (isControl(c)) c = u'?';
    return QStringLiteral("Cannot save \"") + shown + QStringLiteral("\": it contains control characters.");
}

} // namespace PrefRecords
