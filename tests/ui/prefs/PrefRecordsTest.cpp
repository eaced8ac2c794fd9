/*
 * Checks the conversions between the settings structs and the delimited text records, together
 * with the checks applied to ports and typed text. Two small helpers assemble records by hand, so
 * expected bytes do not depend on the builders under test. Reading is tested as lenient, with
 * missing, surplus or odd parts giving defined results, while writing is tested byte for byte.
 * Tests that build a record and read it back then show what survives the trip and what is dropped
 * on purpose. The tests share no mutable state, so their order does not matter.
 */
#include "ui/prefs/PrefRecords.h"

#include <gtest/gtest.h>
#include <QStringList>

using namespace PrefRecords;

namespace {

// FS separates the top-level fields of a record; SE ends each sub-field inside the body of a
// server setup record.
const QChar FS(0x1C), SE(0x1D);

// Builds "1" FS then each sub-field followed by SE.
QString setup(std::initializer_list<const char*> subs) {
    QString r = QStringLiteral("1") + FS;
    for (const char* s : subs)
        r += QString::fromUtf8(s) + SE;
    return r;
}

// Unlike setup(), the separator stands only between fields, so a single field yields a record with
// no FS in it. An hour list such as "0;12;" is one field here, and its semicolons are plain text
// at this level.
QString backup(std::initializer_list<const char*> fields) {
    QStringList parts;
    for (const char* f : fields)
        parts << QString::fromUtf8(f);
    return parts.join(FS);
}

// The state a reader gives for a record with nothing switched on. The ports are the defaults
// rather than empty because an empty or missing port sub-field reads as its default; without them
// the whole-struct comparisons would fail.
ServerSetup allOff() {
    ServerSetup s;
    s.internalPort = DefaultInternalPort;
    s.externalPort = DefaultExternalPort;
    return s;
}

} // namespace

TEST(ServerSetupRecord, WorkedExampleBuildsAndReadsBack) {
    // Sub-field order: internal access, address and port, then external access, address and port,
    // then the filter and TAN flags, and password quality last. An access that is on is written as
    // the word WG_TCP, while flags are written as "0" or "1".
    const QString example = setup({"WG_TCP", "", "7744", "WG_TCP", "192.168.1.20", "7755", "0", "0", "1"});
    ServerSetup page;
    page.internalAccess = true;
    page.internalPort = "7744";
    page.internalIP = "10.0.0.1"; // not ticked: not written
    page.externalAccess = true;
    page.externalIPFixed = true;
    page.externalIP = "192.168.1.20";
    page.externalPort = "7755";
    page.passwordQuality = true;
    EXPECT_EQ(BuildServerSetup(page), example);

    ServerSetup read = ReadServerSetup(example);
    ServerSetup expected = page;
    // The unticked address never reached the record, so it is the one value that cannot come back.
    // Everything else must compare equal, and building again from what was read must give the same
    // bytes.
    expected.internalIP.clear();
    EXPECT_EQ(read, expected);
    EXPECT_EQ(BuildServerSetup(read), example);
}

TEST(ServerSetupRecord, ReadingTable) {
    struct Case {
        const char* name;
        QString record;
        ServerSetup expected;
    };
    // Also the result for the default record, which holds one sub-field only: the eight that are
    // missing read as if they were empty.
    ServerSetup internalOnly = allOff();
    internalOnly.internalAccess = true;
    ServerSetup lowerAccess = allOff();
    lowerAccess.externalAccess = true;
    ServerSetup options = allOff();
    options.filter = options.tan = options.passwordQuality = true;
    // No sub-field says that an address is fixed; a non-empty address implies it. Ports are kept
    // as text even when they are not numbers and their access is off, so judging them is left to
    // PortNumber and ResolvePortClash.
    ServerSetup texts = allOff();
    texts.internalIPFixed = texts.externalIPFixed = true;
    texts.internalIP = "10.1.1.1";
    texts.externalIP = "example.org";
    texts.internalPort = "port?";
    texts.externalPort = "80 80";

    // The body starts after the first FS. That is why "WG_TCP" with no FS before it switches
    // nothing on, while "9" in place of "1" makes no difference.
    const Case cases[] = {
        {"shortest written record (11 bytes)", setup({"", "", "", "", "", "", "", "", ""}), allOff()},
        {"\"1\" alone: empty body", QStringLiteral("1"), allOff()},
        {"no 0x1C at all", QStringLiteral("WG_TCP") + SE, allOff()},
        {"default record", DefaultServerSetupRecord(), internalOnly},
        {"lower-case access word, \"TCP\" and \"1\" are off",
         setup({"TCP", "", "", "wg_tcp", "", "", "", "", ""}), lowerAccess},
        {"access word \"1\" is off", setup({"1", "", "", "", "", "", "", "", ""}), allOff()},
        {"TRUE, True and 1 are on", setup({"", "", "", "", "", "", "TRUE", "True", "1"}), options},
        {"yes, 0 and empty are off", setup({"", "", "", "", "", "", "yes", "0", ""}), allOff()},
        {"texts taken verbatim", setup({"", "10.1.1.1", "port?", "", "example.org", "80 80", "", "", ""}),
         texts},
        {"surplus sub-fields and fields ignored",
         setup({"WG_TCP", "", "", "", "", "", "", "", "", "WG_TCP", "1"}) + FS + QStringLiteral("WG_TCP"),
         internalOnly},
        {"field 1 not looked at", QStringLiteral("9") + FS + QStringLiteral("WG_TCP") + SE, internalOnly},
    };
    // One character for "1", one for FS and nine SE: 1 + 1 + 9 = 11.
    EXPECT_EQ(setup({"", "", "", "", "", "", "", "", ""}).size(), 11);
    for (const Case& c : cases)
        EXPECT_EQ(ReadServerSetup(c.record), c.expected) << c.name;
}

TEST(ServerSetupRecord, WritingRules) {
    // Everything off: the 11-byte record.
    ServerSetup off = allOff();
    off.internalPort = "1234"; // access off: the port is not written
    // Access that is off leaves an empty sub-field, but a flag that is off is written as "0". Both
    // read back as off.
    EXPECT_EQ(BuildServerSetup(off), setup({"", "", "", "", "", "", "0", "0", "0"}));

    // Internal access off with the IP box still ticked: the address goes in, the port does not.
    ServerSetup ip = allOff();
    ip.internalIPFixed = true;
    ip.internalIP = "10.0.0.7";
    ip.externalIPFixed = true; // ticked with an empty address: empty sub-field
    ip.externalIP = "";
    EXPECT_EQ(BuildServerSetup(ip), setup({"", "10.0.0.7", "", "", "", "", "0", "0", "0"}));

    // Read back: the access-off port shows its default, the empty address is no fixed address.
    const ServerSetup back = ReadServerSetup(BuildServerSetup(ip));
    EXPECT_EQ(back.internalPort, "7744");
    EXPECT_TRUE(back.internalIPFixed);
    EXPECT_FALSE(back.externalIPFixed);
    EXPECT_EQ(DefaultServerSetupRecord(), QStringLiteral("1") + FS + "WG_TCP" + SE);
    // "1", FS, the six letters of WG_TCP and one SE: 1 + 1 + 6 + 1 = 9.
    EXPECT_EQ(DefaultServerSetupRecord().size(), 9);
}

TEST(ServerSetupRecord, PortClashTable) {
    using O = PortClash::Outcome;
    struct Case {
        bool internalOn;
        const char* internal;
        bool externalOn;
        const char* external;
        O outcome;
        const char* moved;
    };
    // Ports clash when their leading numbers are equal, not their texts: "07744" and "7744abc"
    // both count as 7744, "10,000" counts as 10, and text without a leading number counts as 0,
    // which moves to 1. The external port becomes that number plus one, fractions included, so
    // 65534 still moves to 65535 but 65535 has no successor. A clash needs both accesses on.
    const Case cases[] = {
        {true, "7744", true, "7744", O::Moved, "7745"},
        {true, "7744", true, "7744.0", O::Moved, "7745"},
        {true, "07744", true, "7744abc", O::Moved, "7745"},
        {true, "", true, "", O::Moved, "1"},
        {true, "abc", true, "x", O::Moved, "1"},
        {true, "10,000", true, "10", O::Moved, "11"},
        {true, "7744.5", true, "7744.5", O::Moved, "7745.5"},
        {true, "65534", true, "65534", O::Moved, "65535"},
        {true, "65535", true, "65535", O::OutOfRange, ""},
        {true, "1e20", true, "1e20", O::OutOfRange, ""},
        {true, "7744", true, "7745", O::None, ""},
        {true, "7745", true, "7744", O::None, ""},
        {false, "7744", true, "7744", O::None, ""},
        {true, "7744", false, "7744", O::None, ""},
    };
    for (const Case& c : cases) {
        const PortClash r = ResolvePortClash(c.internalOn, c.internal, c.externalOn, c.external);
        EXPECT_EQ(r.outcome, c.outcome) << c.internal << " / " << c.external;
        EXPECT_EQ(r.newExternalPort, QString::fromUtf8(c.moved)) << c.internal << " / " << c.external;
    }
    EXPECT_EQ(PortMovedMessage("7745"),
              QStringLiteral("Der interne und der externe Port dürfen nicht identisch sein. Der externe Port "
                             "wurde auf 7745 gesetzt."));
}

// A number whose successor is no port is refused before it is ever made an integer: "-1e30"
// would not fit one (a conversion with undefined behaviour).
TEST(ServerSetupRecord, PortClashNeverConvertsANumberThatDoesNotFit) {
    using O = PortClash::Outcome;
    // Adding one to "-1" gives 0 and to "-0.5" gives 0.5, neither of which is a port.
    // "-9223372036854775809" lies one below the smallest signed 64-bit integer, so it probes the
    // edge of the conversion.
    for (const char* port : {"-1e30", "-1", "-0.5", "-9223372036854775809", "1e30"}) {
        const PortClash r = ResolvePortClash(true, port, true, port);
        EXPECT_NE(r.outcome, O::Moved) << port;
        EXPECT_EQ(r.newExternalPort, "") << port;
    }
    EXPECT_EQ(ResolvePortClash(true, "-1e30", true, "-1e30").outcome, O::OutOfRange);
}

TEST(ServerSetupRecord, PortNumberTakesOnlyPortsThatExist) {
    struct Case {
        const char* text;
        int port; // 0: refused
    };
    // Stricter than the clash comparison, which accepts any leading number. Surrounding blanks and
    // leading zeros are tolerated, but otherwise only the digits 0 to 9 may appear: no sign,
    // exponent, fraction or digit of another script. Twenty nines must be refused rather than wrap
    // round into the valid range.
    const Case cases[] = {
        {"1", 1},
        {"65535", 65535},
        {" 7744 ", 7744},
        {"07744", 7744},
        {"0", 0},
        {"65536", 0},
        {"99999", 0},
        {"-1", 0},
        {"", 0},
        {"   ", 0},
        {"7744x", 0},
        {"1e3", 0},
        {"7744.0", 0},
        {"-1e30", 0},
        {"+80", 0},
        {"000080", 80},
        {"99999999999999999999", 0},
        {"١", 0},
    };
    for (const Case& c : cases) {
        const auto n = PortNumber(QString::fromUtf8(c.text));
        EXPECT_EQ(n.value_or(0), c.port) << c.text;
    }
}

TEST(BackupRecord, Defaults) {
    EXPECT_EQ(DefaultBackupRecord(), backup({"multi", "14", "default", "1", "0;12;"}));
    const Backup d = ReadBackup(DefaultBackupRecord());
    EXPECT_EQ(d.cycle, "multi");
    EXPECT_EQ(d.keep, "14");
    EXPECT_EQ(d.target, "default");
    EXPECT_TRUE(d.keepFirst);
    EXPECT_TRUE(d.applyHours);
    // Each box stands for three hours, so hour 0 ticks box 0 and hour 12 ticks box 12 / 3 = 4.
    EXPECT_EQ(d.hours, (std::array<bool, 8>{true, false, false, false, true, false, false, false}));
}

TEST(BackupRecord, HourPieceTable) {
    struct Case {
        const char* piece;
        std::optional<int> box;
    };
    // The box is the number divided by three, cut off towards zero: 13 gives 4, "1e1" gives 10 / 3
    // = 3, and -2 gives 0. The results for 24 (8) and -3 (-1) fall outside boxes 0 to 7, so they
    // give no box. Empty text and words count as 0 and therefore select box 0.
    const Case cases[] = {
        {"0", 0},    {"1", 0},   {"2", 0},   {"3", 1},   {"4", 1},
        {"12", 4},   {"13", 4},  {"21", 7},  {"22", 7},  {"23", 7},
        {"24", {}},  {"-1", 0},  {"-2", 0},  {"-3", {}}, {"", 0},
        {"word", 0}, {"4.5", 1}, {"2.9", 0}, {"1e1", 3}, {"99999999999999999999", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HourBox(QString::fromUtf8(c.piece)), c.box) << c.piece;
}

TEST(BackupRecord, ReadingTable) {
    struct Case {
        const char* name;
        QString record;
        bool applyHours;
        std::array<bool, 8> hours;
    };
    using H = std::array<bool, 8>;
    // An hour counts only once its ";" has been met, so "0;12" ticks box 0 alone and "12" ticks
    // nothing. In the first row 13, 22 and 4.5 tick boxes 4, 7 and 1, -1 and the word both tick
    // box 0, and 24 and -3 are skipped without ending the list.
    const Case cases[] = {
        {"hours 13 22 24 -1 -3 word 4.5", backup({"multi", "7", "default", "1", "13;22;24;-1;-3;word;4.5;"}),
         true, H{true, true, false, false, true, false, false, true}},
        {"list without its last \";\"", backup({"multi", "7", "default", "1", "0;12"}), true, H{true}},
        {"single entry without \";\"", backup({"multi", "7", "default", "1", "12"}), true, H{}},
        {"capital MULTI applies hours", backup({"MULTI", "7", "default", "1", "0;3;"}), true, H{true, true}},
        {"daily reads no hours", backup({"daily", "30", "default", "0", "0;3;"}), false, H{}},
        {"unknown interval reads no hours", backup({"hourly", "30", "default", "0", "0;3;"}), false, H{}},
        {"three fields", backup({"multi", "7", "default"}), true, H{}},
        {"sixth field ignored", backup({"multi", "7", "default", "1", "0;18;", "21;"}), true,
         H{true, false, false, false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        const Backup b = ReadBackup(c.record);
        EXPECT_EQ(b.applyHours, c.applyHours) << c.name;
        EXPECT_EQ(b.hours, c.hours) << c.name;
    }
    const Backup three = ReadBackup(backup({"multi", "7", "default"}));
    EXPECT_FALSE(three.keepFirst);
    // With no separator the whole text is the interval. The missing fields stay empty instead of
    // taking the values of the default record.
    const Backup daily = ReadBackup(QStringLiteral("daily"));
    EXPECT_EQ(daily.cycle, "daily");
    EXPECT_EQ(daily.keep, "");
    EXPECT_EQ(daily.target, "");
    EXPECT_FALSE(daily.keepFirst);
    // Keep-first: "1" or "true" in any case.
    for (const char* word : {"1", "true", "TRUE", "True"})
        EXPECT_TRUE(ReadBackup(backup({"daily", "7", "default", word})).keepFirst) << word;
    // " 1" is off because the word is compared without trimming, unlike the text given to
    // PortNumber.
    for (const char* word : {"0", "yes", "", " 1"})
        EXPECT_FALSE(ReadBackup(backup({"daily", "7", "default", word})).keepFirst) << word;
    // A target holding ";" and blanks stays whole.
    EXPECT_EQ(ReadBackup(backup({"daily", "7", "/srv/back ups;x", "1", "0;"})).target, "/srv/back ups;x");
}

TEST(BackupRecord, WritingAndRoundTrips) {
    using H = std::array<bool, 8>;
    // Box 0 is never read: hour 0 is always written.
    EXPECT_EQ(BuildBackup("multi", "14", "default", true, H{false, false, false, false, true}),
              DefaultBackupRecord());
    EXPECT_EQ(BuildBackup("none", "7", "default", true, H{}), backup({"none", "7", "default", "1", "0;"}));
    EXPECT_EQ(BuildBackup("multi", "60", "/srv/b", false, H{true, true, true, true, true, true, true, true}),
              backup({"multi", "60", "/srv/b", "0", "0;3;6;9;12;15;18;21;"}));
    // Hours stay in the record for another interval; reading ignores them.
    const QString weekly = BuildBackup("weekly", "7", "default", false, H{false, true, true});
    // Box i is written as hour 3 * i, so boxes 1 and 2 become "3;6;" after the fixed "0;".
    EXPECT_EQ(weekly, backup({"weekly", "7", "default", "0", "0;3;6;"}));
    EXPECT_FALSE(ReadBackup(weekly).applyHours);

    // Round trips for "multi": every box set written comes back (box 0 always ticked).
    for (int mask = 0; mask < 256; ++mask) {
        // Bit i of mask is box i, so the loop covers all 256 combinations. Bit 0 also serves as
        // the keep-first flag, which makes that flag alternate between passes.
        H hours{};
        for (int i = 0; i < 8; ++i)
            hours[i] = mask & (1 << i);
        const Backup back = ReadBackup(BuildBackup("multi", "3", "/x", mask & 1, hours));
        H expected = hours;
        expected[0] = true;
        ASSERT_EQ(back.hours, expected) << mask;
        ASSERT_EQ(back.keepFirst, bool(mask & 1));
        ASSERT_EQ(back.target, "/x");
        ASSERT_EQ(back.keep, "3");
    }
    // Empty text and "default" in any letter case both mean the default target; a path that merely
    // contains the word does not.
    EXPECT_TRUE(IsDefaultTarget(""));
    EXPECT_TRUE(IsDefaultTarget("DEFAULT"));
    EXPECT_FALSE(IsDefaultTarget("/default"));
}

TEST(PrefRecordChecks, ControlCharacters) {
    EXPECT_FALSE(HasControlCharacters(u"192.168.1.20"));
    EXPECT_FALSE(HasControlCharacters(u"/srv/Bäckup ü"));
    EXPECT_FALSE(HasControlCharacters(u""));
    // FS and SE are in this list because either one inside a typed value would split the record at
    // the wrong place. The character is joined on as a QChar so that the zero character stays
    // inside the text instead of ending it. The message shows "?" in its place, which keeps the
    // control character itself out of the prompt.
    for (const char16_t c : {u'\x00', u'\x01', u'\x02', u'\x1C', u'\x1D', u'\t', u'\n', u'\x7F'}) {
        const QString text = QStringLiteral("ab") + QChar(c) + QStringLiteral("c");
        EXPECT_TRUE(HasControlCharacters(text)) << int(c);
        EXPECT_EQ(ControlCharactersMessage(text),
                  QStringLiteral("Cannot save \"ab?c\": it contains control characters."));
    }
}
