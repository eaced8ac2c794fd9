#include "vcontrol/DumpContents.h"

#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <climits>

namespace VControl {
namespace {

constexpr int kMagicSize = 5;
constexpr int kIntSize = 4;    // what the engine's pg_dump writes here (sizeof(int))
constexpr int kOffsetSize = 8; // sizeof(pgoff_t)
constexpr int kCustomFormat = 1;
constexpr int kFirstMinor = 12, kLastMinor = 16;
constexpr int kOwnerMaxBytes = 63;              // longer names are cut by the engine: ambiguous
constexpr qint64 kKeptTextMaxBytes = 1 << 20;   // a kind, tag, schema or name
constexpr qint64 kTableTextMaxBytes = 64 << 20; // an entry's statements
// The smallest entry: integers and empty strings, each a sign byte and four bytes, and the offset.
constexpr qint64 kSmallestEntryBytes = 16 * (1 + kIntSize) + 1 + kOffsetSize;
// Offsets of data in the custom format: not set (written while dumping to a pipe), set, none.
constexpr int kOffsetNotSet = 1, kOffsetSet = 2, kOffsetNoData = 3;

class Reader {
public:
    explicit Reader(QIODevice& in) : in_(in), size_(in.size()) {}

    bool failed() const { return failed_; }
    QString why() const { return why_; }
    qint64 size() const { return size_; }
    qint64 left() const { return size_ - in_.pos(); }

    bool fail(const QString& why) {
        if (!failed_) why_ = why;
        failed_ = true;
        return false;
    }

    quint8 byte() {
        char c = 0;
        if (failed_) return 0;
        if (!in_.getChar(&c)) {
            fail(QStringLiteral("it ends before its table of contents does"));
            return 0;
        }
        return quint8(c);
    }

    QByteArray bytes(qint64 n) {
        if (failed_) return {};
        if (n > left()) {
            fail(QStringLiteral("it ends before its table of contents does"));
            return {};
        }
        const QByteArray b = in_.read(n);
        if (b.size() != n) fail(QStringLiteral("it could not be read"));
        return b;
    }

    void skip(qint64 n) {
        if (failed_) return;
        if (n > left() || in_.skip(n) != n) fail(QStringLiteral("it ends before its table of contents does"));
    }

    // An integer as the dump writes it: a sign byte, then the value's bytes, lowest first.
    qint64 integer() {
        const quint8 sign = byte();
        quint64 value = 0;
        for (int i = 0; i < kIntSize; ++i)
            value |= quint64(byte()) << (8 * i);
        if (failed_) return 0;
        if (sign > 1 || value > quint64(INT_MAX)) {
            fail(QStringLiteral("its table of contents holds a number out of range"));
            return 0;
        }
        return sign ? -qint64(value) : qint64(value);
    }

    // A string: its length (-1 for none), then its bytes. Kept up to keepMax bytes (a longer one
    // fails); skipped when keepMax is 0.
    QByteArray text(bool* none, qint64 keepMax) {
        if (none) *none = false;
        const qint64 length = integer();
        if (failed_) return {};
        if (length == -1) {
            if (none) *none = true;
            return {};
        }
        if (length < 0) {
            fail(QStringLiteral("its table of contents holds a negative length"));
            return {};
        }
        if (keepMax == 0) {
            skip(length);
            return {};
        }
        if (length > keepMax) {
            fail(QStringLiteral("its table of contents holds a text too long for what it names"));
            return {};
        }
        const QByteArray b = bytes(length);
        if (b.contains('\0')) fail(QStringLiteral("its table of contents holds a text with a zero byte"));
        return b;
    }

    QByteArray keptText(bool* none = nullptr) { return text(none, kKeptTextMaxBytes); }
    void skipText() { text(nullptr, 0); }

    // A decimal number written as text (a catalog id or a dependency).
    qint64 number(bool allowNone) {
        bool none = false;
        const QByteArray digits = keptText(&none);
        if (failed_) return -1;
        if (none && allowNone) return -1;
        bool ok = !none && !digits.isEmpty() && digits.size() <= 10 &&
                  std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        const qint64 value = ok ? digits.toLongLong(&ok) : -1;
        if (!ok || value > qint64(UINT_MAX)) {
            fail(QStringLiteral("its table of contents holds an id that is no number"));
            return -1;
        }
        return value;
    }

private:
    QIODevice& in_;
    qint64 size_;
    bool failed_ = false;
    QString why_;
};

bool isAscii(const QByteArray& b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return uchar(c) < 0x80; });
}

// A name in the dump's encoding; exact is cleared when it could not be read as the engine would.
QString decodeName(const QByteArray& b, const QString& encoding, bool& exact) {
    if (isAscii(b)) return QString::fromLatin1(b);
    if (encoding == QLatin1String("LATIN1")) return QString::fromLatin1(b);
    if (encoding == QLatin1String("UTF8")) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        const QString s = utf8(b);
        if (!utf8.hasError()) return s;
    }
    exact = false;
    return QString::fromUtf8(b);
}

bool isKind(const QByteArray& b) {
    return !b.isEmpty() && b.size() <= 64 &&
           std::all_of(b.begin(), b.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
}

// "SET client_encoding = 'UTF8';\n", as the dump's "ENCODING" entry says it.
QString encodingOf(const QByteArray& statement) {
    const QByteArray head = "SET client_encoding = '", tail = "';\n";
    if (!statement.startsWith(head) || !statement.endsWith(tail)) return {};
    const QByteArray name = statement.mid(head.size(), statement.size() - head.size() - tail.size());
    const bool plain =
        !name.isEmpty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    return plain ? QString::fromLatin1(name).toUpper() : QString();
}

// The statements of an extension's entry and of a comment on an extension, as the engine's dump
// tool writes them, read byte by byte: names quoted as it quotes them, the comment's text as one
// string constant. The dump's encoding is one the engine keeps databases in, in which a quote, a
// backslash and every byte below 0x80 stand for themselves.
class Statement {
public:
    explicit Statement(const QByteArray& s) : s_(s) {}

    bool word(const char* w) {
        const qsizetype n = qsizetype(qstrlen(w));
        if (s_.mid(pos_, n) != QByteArray(w, n)) return false;
        pos_ += n;
        return true;
    }

    // A name as the dump tool writes it: plain (a small letter or "_", then small letters,
    // digits and "_"), or in double quotes with each quote inside doubled.
    bool name(QByteArray& out) {
        out.clear();
        if (pos_ < s_.size() && s_[pos_] == '"') {
            for (++pos_; pos_ < s_.size(); ++pos_) {
                if (s_[pos_] != '"') {
                    out += s_[pos_];
                } else if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
                    out += '"';
                    ++pos_;
                } else {
                    ++pos_;
                    return !out.isEmpty();
                }
            }
            return false;
        }
        auto plain = [](char c, bool first) {
            return (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
        };
        while (pos_ < s_.size() && plain(s_[pos_], out.isEmpty()))
            out += s_[pos_++];
        return !out.isEmpty();
    }

    // A string constant: '...' with each quote inside doubled, or E'...' where a backslash is
    // doubled too.
    bool text() {
        const bool escaped = word("E");
        if (!word("'")) return false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '\\' && escaped) {
                if (pos_ >= s_.size() || s_[pos_] != '\\') return false;
                ++pos_;
            } else if (c == '\'') {
                if (pos_ < s_.size() && s_[pos_] == '\'')
                    ++pos_;
                else
                    return true;
            }
        }
        return false;
    }

    bool atEnd() const { return pos_ == s_.size(); }

private:
    const QByteArray& s_;
    qsizetype pos_ = 0;
};

// "CREATE EXTENSION IF NOT EXISTS <name> WITH SCHEMA <schema>;\n": the name and the schema.
bool readExtension(const QByteArray& statement, QByteArray& name, QByteArray& schema) {
    Statement s(statement);
    return s.word("CREATE EXTENSION IF NOT EXISTS ") && s.name(name) && s.word(" WITH SCHEMA ") &&
           s.name(schema) && s.word(";\n") && s.atEnd();
}

// "COMMENT ON EXTENSION <name> IS '<text>';\n": the name.
bool readExtensionComment(const QByteArray& statement, QByteArray& name) {
    Statement s(statement);
    return s.word("COMMENT ON EXTENSION ") && s.name(name) && s.word(" IS ") && s.text() && s.word(";\n") &&
           s.atEnd();
}

} // namespace

QString DumpContents::databaseOwner() const {
    for (const DumpEntry& e : entries)
        if (e.kind == QLatin1String("DATABASE")) return e.owner;
    return {};
}

QStringList DumpContents::owners() const {
    QSet<QString> seen;
    for (const DumpEntry& e : entries)
        if (!e.owner.isEmpty()) seen.insert(e.owner);
    QStringList out(seen.begin(), seen.end());
    out.sort();
    return out;
}

bool ReadDumpContents(const QString& path, DumpContents& out, QString& error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the dump could not be read: %1").arg(f.errorString());
        return false;
    }
    return ReadDumpContents(f, out, error);
}

bool ReadDumpContents(QIODevice& in, DumpContents& out, QString& error) {
    out = {};
    if (in.isSequential() || !in.isReadable()) {
        error = QStringLiteral("the dump could not be read");
        return false;
    }
    in.seek(0);
    Reader r(in);
    auto refuse = [&](const QString& why) {
        error = QStringLiteral("the dump is not one this program reads: ") + why;
        return false;
    };
    if (r.bytes(kMagicSize) != "PGDMP")
        return refuse(QStringLiteral("it is not in the engine's custom format"));
    const int major = r.byte(), minor = r.byte(), revision = r.byte();
    if (r.failed()) return refuse(r.why());
    if (major != 1 || minor < kFirstMinor || minor > kLastMinor || revision != 0)
        return refuse(
            QStringLiteral("its format version %1.%2.%3 is unknown").arg(major).arg(minor).arg(revision));
    out.versionMajor = major;
    out.versionMinor = minor;
    const int intSize = r.byte(), offsetSize = r.byte(), format = r.byte();
    if (r.failed()) return refuse(r.why());
    if (intSize != kIntSize || offsetSize != kOffsetSize)
        return refuse(QStringLiteral("it was made with %1-byte integers and %2-byte offsets")
                          .arg(intSize)
                          .arg(offsetSize));
    if (format != kCustomFormat) return refuse(QStringLiteral("it is not in the engine's custom format"));
    if (minor >= 15) {
        // The compression's method: none, gzip, lz4, zstd.
        if (r.byte() > 3 && !r.failed()) return refuse(QStringLiteral("its compression is unknown"));
    } else {
        const qint64 level = r.integer();
        if (!r.failed() && (level < -1 || level > 9))
            return refuse(QStringLiteral("its compression is unknown"));
    }
    for (int i = 0; i < 7; ++i) // when it was made: second, minute, hour, day, month, year, summer time
        r.integer();
    bool none = false;
    const QByteArray database = r.keptText(&none);
    if (!r.failed() && none) return refuse(QStringLiteral("it names no database"));
    out.database = QString::fromUtf8(database);
    r.skipText(); // the versions of the engine it was dumped from, and of pg_dump
    r.skipText();
    const qint64 count = r.integer();
    if (r.failed()) return refuse(r.why());
    if (count < 0 || count > r.left() / kSmallestEntryBytes)
        return refuse(QStringLiteral("its table of contents claims more entries than it holds"));

    QSet<int> ids;
    for (qint64 i = 0; i < count && !r.failed(); ++i) {
        DumpEntry e;
        const qint64 id = r.integer();
        const qint64 hasData = r.integer();
        if (r.failed()) break;
        if (id <= 0 || ids.contains(int(id))) return refuse(QStringLiteral("its entries' ids are damaged"));
        if (hasData != 0 && hasData != 1) return refuse(QStringLiteral("an entry's data flag is damaged"));
        ids.insert(int(id));
        e.id = int(id);
        // The catalog of the object, then its own id.
        e.catalogTable = quint32(r.number(false));
        e.catalogObject = quint32(r.number(false));
        const QByteArray tag = r.keptText(&none);
        const QByteArray kind = r.keptText();
        if (r.failed()) break;
        if (none || !isKind(kind)) return refuse(QStringLiteral("an entry's kind is damaged"));
        e.kind = QString::fromLatin1(kind);
        const qint64 section = r.integer();
        if (!r.failed() && (section < kSectionNone || section > kSectionPostData))
            return refuse(QStringLiteral("an entry's section is damaged"));
        e.section = int(section);
        // A foreign table may be a partition too: its bound comes in its own entry likewise.
        const bool table = e.kind == QLatin1String("TABLE") || e.kind == QLatin1String("FOREIGN TABLE");
        const bool encoding = e.kind == QLatin1String("ENCODING");
        const bool extension = e.kind == QLatin1String("EXTENSION");
        const bool extensionComment = e.kind == QLatin1String("COMMENT") && tag.startsWith("EXTENSION ");
        const bool routine = e.kind == QLatin1String("FUNCTION") || e.kind == QLatin1String("PROCEDURE");
        e.statement = r.text(nullptr, kTableTextMaxBytes);
        const QByteArray& statement = e.statement;
        e.runsAsOwner = routine && statement.contains("SECURITY DEFINER");
        if (table)
            e.attachesPartition =
                statement.contains("ATTACH PARTITION") || statement.contains(" PARTITION OF ");
        if (encoding && !r.failed()) {
            out.encoding = encodingOf(statement);
            if (out.encoding.isEmpty()) return refuse(QStringLiteral("its encoding entry is damaged"));
        }
        r.skipText(); // the statement that drops it
        r.skipText(); // the statement that copies its data
        const QByteArray schema = r.keptText();
        r.skipText();                  // tablespace
        if (minor >= 14) r.skipText(); // table access method
        if (minor >= 16) r.integer();  // relation kind
        bool noOwner = false;
        const QByteArray owner = r.keptText(&noOwner);
        const QByteArray withOids = r.keptText(&none);
        if (r.failed()) break;
        if (none || withOids != "false")
            return refuse(
                QStringLiteral("an entry holds a table with oids, which the engine no longer loads"));
        if (!noOwner && !owner.isEmpty()) {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
            e.owner = utf8(owner);
            if (utf8.hasError() || owner.size() > kOwnerMaxBytes)
                return refuse(QStringLiteral("an owner's name is not a role's name"));
        }
        e.tag = decodeName(tag, out.encoding, e.exactNames);
        e.schema = decodeName(schema, out.encoding, e.exactNames);
        QByteArray named, in;
        if (extension && readExtension(statement, named, in) && named == tag) {
            e.extension = decodeName(named, out.encoding, e.exactNames);
            e.extensionSchema = decodeName(in, out.encoding, e.exactNames);
        } else if (extensionComment && readExtensionComment(statement, named)) {
            e.extension = decodeName(named, out.encoding, e.exactNames);
        }
        for (;;) {
            const qint64 dependency = r.number(true);
            if (r.failed() || dependency < 0) break;
            if (dependency == 0 || dependency > INT_MAX)
                return refuse(QStringLiteral("an entry's dependencies are damaged"));
            e.dependencies << int(dependency);
        }
        // Where the entry's data is in the file.
        const int flag = r.byte();
        quint64 offset = 0;
        for (int b = 0; b < kOffsetSize; ++b)
            offset |= quint64(r.byte()) << (8 * b);
        if (r.failed()) break;
        if (flag != kOffsetNotSet && flag != kOffsetSet && flag != kOffsetNoData)
            return refuse(QStringLiteral("an entry's data offset is damaged"));
        if (flag == kOffsetSet && offset >= quint64(r.size()))
            return refuse(QStringLiteral("an entry's data lies past the end of the file"));
        out.entries.append(e);
    }
    if (r.failed()) return refuse(r.why());
    return true;
}

} // namespace VControl
