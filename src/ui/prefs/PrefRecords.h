#pragma once
// The two preference records that the Server and Backup pages edit, as texts: reading them into
// page values and building them from page values, plus the checks the pages make before saving.
// Pure functions; the page controllers move the values between these and the controls.
//
// "%serversetup": "1", 0x1C, then nine sub-fields each followed by 0x1D: internal access
// ("WG_TCP" or ""), internal IP, internal port, the same three external, then filter, TAN and
// password quality ("1"/"0").
// "%backup": five fields joined by 0x1C: interval tag, copies tag, target ("default" or an
// absolute path), keep-first ("1"/"0"), hours ("0;" then 3*i";" for each ticked box i = 1..7).
#include <array>
#include <optional>
#include <QString>
#include <QStringView>

namespace PrefRecords {

inline constexpr QChar FieldSeparator(0x1C);
inline constexpr QChar SubFieldEnd(0x1D);

// --- "%serversetup" -----------------------------------------------------------------------

inline const QString ServerSetupKey = QStringLiteral("%serversetup");
inline const QString AccessWord = QStringLiteral("WG_TCP");
inline const QString DefaultInternalPort = QStringLiteral("7744");
inline const QString DefaultExternalPort = QStringLiteral("7755");

// What the Server page shows of the record (and what it writes back).
struct ServerSetup {
    bool internalAccess = false;
    bool internalIPFixed = false; // the IP box: read as "an address is given"
    QString internalIP;           // the record's address ("" when none is fixed)
    QString internalPort;         // read: "7744" when the record gives none
    bool externalAccess = false;
    bool externalIPFixed = false;
    QString externalIP;
    QString externalPort; // read: "7755" when the record gives none
    bool filter = false;
    bool tan = false;
    bool passwordQuality = false;

    bool operator==(const ServerSetup&) const = default;
};

// The state Cancel returns to after the server answered with no record: internal access only.
QString DefaultServerSetupRecord(); // "1", 0x1C, "WG_TCP", 0x1D

// Reads a non-empty record (the empty record is the page's own case). The body is field 2;
// missing sub-fields read as empty; surplus fields and sub-fields are ignored.
ServerSetup ReadServerSetup(QStringView record);
// Builds the record: an address only when its IP box is ticked, a port only when its access is
// on. Texts go in as they stand.
QString BuildServerSetup(const ServerSetup& page);

// The port clash rule: with both accesses on, equal leading numbers move the external port to
// that number plus one. A number whose successor is no port (outside 1..65535, or no number at
// all) gives OutOfRange; nothing outside that range is ever converted to an integer.
struct PortClash {
    enum class Outcome { None, Moved, OutOfRange };
    Outcome outcome = Outcome::None;
    QString newExternalPort; // for Moved: the number plus one, whole numbers in plain digits
};
inline constexpr double HighestPort = 65535;
// A port as typed: plain digits (blanks around them allowed) for a number 1..65535; nullopt for
// anything else. Checked on the text itself, before any conversion.
std::optional<int> PortNumber(QStringView text);
// The notice for a port that PortNumber refuses.
QString PortRangeMessage(const QString& text);
PortClash ResolvePortClash(bool internalAccess, const QString& internalPort, bool externalAccess,
                           const QString& externalPort);
// The notice shown after a moved port (the same in every language).
QString PortMovedMessage(const QString& newExternalPort);

// --- "%backup" ----------------------------------------------------------------------------

inline const QString BackupKey = QStringLiteral("%backup");
inline const QString MultiTag = QStringLiteral("multi");
inline const QString DefaultTarget = QStringLiteral("default");
inline constexpr int HourBoxes = 8; // BackupTime(0..7) stand for the hours 0, 3, .., 21
inline constexpr int HoursPerBox = 3;

// The record the empty record stands for.
QString DefaultBackupRecord(); // multi 0x1C 14 0x1C default 0x1C 1 0x1C 0;12;

struct Backup {
    QString cycle;  // field 1 as read (selects its pop-up row by tag, ignoring case)
    QString keep;   // field 2 as read
    QString target; // field 3 as read ("" and "default" in any case mean the default folder)
    bool keepFirst = false;
    bool applyHours = false;             // field 1 is "multi" (ignoring case)
    std::array<bool, HourBoxes> hours{}; // boxes the hour list ticks (only when applyHours)
};

// Reads a non-empty record. Missing fields read as empty; the hour list is read only for
// "multi", every piece but the last one.
Backup ReadBackup(QStringView record);
// The box an hour piece ticks: its leading number / 3 truncated toward zero; nullopt outside 0..7.
std::optional<int> HourBox(QStringView piece);
// Builds the record. hours[0] is never read: hour 0 is always written.
QString BuildBackup(const QString& cycleTag, const QString& keepTag, const QString& target, bool keepFirst,
                    const std::array<bool, HourBoxes>& hours);
// Field 3 names the default folder: empty or "default" in any letter case.
bool IsDefaultTarget(const QString& target);

// --- Checks before saving -----------------------------------------------------------------

// A character below 0x20 or 0x7F: such a text cannot travel inside a record.
bool HasControlCharacters(QStringView text);
// `Cannot save "<text>": it contains control characters.` with each such character as "?".
QString ControlCharactersMessage(const QString& text);

} // namespace PrefRecords
