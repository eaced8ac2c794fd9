#include "vcontrol/RightsStatements.h"

#include <QStringDecoder>

namespace VControl {
namespace {

struct Token {
    enum Type { Word, Quoted, Number, Punct } type = Word;
    QByteArray text; // a word as written, a quoted name without its quotes, a number, a sign
    int depth = 0;   // the parentheses it stands in
};

bool wordStart(uchar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool wordPart(uchar c) {
    return wordStart(c) || (c >= '0' && c <= '9') || c == '$';
}

// One statement's tokens; false at anything the dump tool does not write in rights statements.
bool tokenize(const QByteArray& s, QList<Token>& out) {
    int depth = 0;
    for (qsizetype i = 0; i < s.size();) {
        const uchar c = uchar(s[i]);
        if (c == ' ' || c == '\n' || c == '\t') {
            ++i;
        } else if (c == '"') {
            Token t{Token::Quoted, {}, depth};
            for (++i;; ++i) {
                if (i >= s.size()) return false;
                if (s[i] != '"') {
                    t.text += s[i];
                } else if (i + 1 < s.size() && s[i + 1] == '"') {
                    t.text += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
            if (t.text.isEmpty()) return false;
            out << t;
        } else if (wordStart(c)) {
            Token t{Token::Word, {}, depth};
            while (i < s.size() && wordPart(uchar(s[i])))
                t.text += s[i++];
            out << t;
        } else if (c >= '0' && c <= '9') {
            Token t{Token::Number, {}, depth};
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                t.text += s[i++];
            out << t;
        } else if (c == '(' || c == ')' || c == ',' || c == '.' || c == '[' || c == ']' || c == '*') {
            if (c == ')' && --depth < 0) return false;
            out << Token{Token::Punct, QByteArray(1, char(c)), c == '(' ? depth++ : depth};
            ++i;
        } else {
            return false; // a string, a comment, an operator, a backslash: never in these statements
        }
    }
    return depth == 0;
}

// Splits text at the semicolons outside quoted names; each statement must end with one.
bool split(const QByteArray& text, QList<QByteArray>& out) {
    bool quoted = false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] != ';' || quoted) continue;
        out << text.mid(start, i - start).trimmed();
        start = i + 1;
    }
    return !quoted && text.mid(start).trimmed().isEmpty();
}

class Reading {
public:
    Reading(const QList<Token>& t, const QString& encoding) : t_(t), encoding_(encoding) {}

    bool atEnd() const { return at_ == t_.size(); }
    bool word(const char* w) {
        if (at_ < t_.size() && t_[at_].type == Token::Word && t_[at_].text == w) {
            ++at_;
            return true;
        }
        return false;
    }
    bool words(std::initializer_list<const char*> ws) {
        const qsizetype from = at_;
        for (const char* w : ws)
            if (!word(w)) {
                at_ = from;
                return false;
            }
        return true;
    }
    // A role's name: a plain word (read as the engine reads it, in small letters) or a quoted one.
    bool name(QString& out) {
        if (at_ >= t_.size()) return false;
        const Token& t = t_[at_];
        if (t.type == Token::Quoted) {
            out = decode(t.text);
        } else if (t.type == Token::Word && t.text == ",") {
            return false;
        } else if (t.type == Token::Word) {
            out = decode(t.text == "PUBLIC" ? t.text : t.text.toLower());
        } else {
            return false;
        }
        ++at_;
        return true;
    }
    // The last keyword w outside parentheses, from here on; -1 when there is none.
    qsizetype lastTopLevel(const char* w) const {
        qsizetype found = -1;
        for (qsizetype i = at_; i < t_.size(); ++i)
            if (t_[i].depth == 0 && t_[i].type == Token::Word && t_[i].text == w) found = i;
        return found;
    }
    qsizetype position() const { return at_; }
    void moveTo(qsizetype i) { at_ = i; }

private:
    QString decode(const QByteArray& b) const {
        if (encoding_ == QLatin1String("LATIN1")) return QString::fromLatin1(b);
        return QString::fromUtf8(b);
    }

    const QList<Token>& t_;
    const QString& encoding_;
    qsizetype at_ = 0;
};

// "... ON <kind> <object> TO|FROM <grantees> [WITH GRANT OPTION]": what follows the verb (and
// after "REVOKE GRANT OPTION FOR"); the kinds are those of a database's objects, or in a change of
// default privileges the kinds it names.
bool readGrant(Reading& r, bool grant, bool defaults, QStringList& grantees) {
    using Words = std::initializer_list<const char*>;
    static const Words objectKinds[] = {{"TABLE"},
                                        {"SEQUENCE"},
                                        {"FUNCTION"},
                                        {"PROCEDURE"},
                                        {"SCHEMA"},
                                        {"LANGUAGE"},
                                        {"TYPE"},
                                        {"DOMAIN"},
                                        {"LARGE", "OBJECT"},
                                        {"FOREIGN", "DATA", "WRAPPER"},
                                        {"FOREIGN", "SERVER"}};
    static const Words defaultKinds[] = {{"TABLES"},   {"SEQUENCES"}, {"FUNCTIONS"},
                                         {"ROUTINES"}, {"TYPES"},     {"SCHEMAS"}};
    const qsizetype on = r.lastTopLevel("ON"), towards = r.lastTopLevel(grant ? "TO" : "FROM");
    if (on <= r.position() || towards < on) return false;
    r.moveTo(on + 1);
    bool known = false;
    if (defaults) {
        for (const Words& k : defaultKinds)
            known = known || r.words(k);
        // Nothing between the kind and the grantees.
        known = known && r.position() == towards;
    } else {
        for (const Words& k : objectKinds)
            known = known || r.words(k);
        // The object's name between them.
        known = known && r.position() < towards;
    }
    if (!known) return false;
    r.moveTo(towards + 1);
    do {
        QString role;
        if (!r.name(role)) return false;
        grantees << role;
    } while (r.word(","));
    if (grant) r.words({"WITH", "GRANT", "OPTION"});
    return r.atEnd();
}

} // namespace

bool ReadRightsStatements(const QByteArray& text, const QString& encoding, bool defaultRights,
                          QList<RightsStatement>& out, QString& why) {
    out.clear();
    auto refuse = [&](const QString& reason) {
        why = reason;
        out.clear();
        return false;
    };
    QList<QByteArray> statements;
    if (!split(text, statements)) return refuse(QStringLiteral("its statements do not end as statements do"));
    for (const QByteArray& s : statements) {
        QList<Token> tokens;
        if (s.isEmpty() || !tokenize(s, tokens))
            return refuse(
                QStringLiteral("it holds a statement that is not a grant or a revocation of rights"));
        // A comma is read as a word of its own for the list of grantees.
        for (Token& t : tokens)
            if (t.type == Token::Punct && t.text == ",") t.type = Token::Word;
        Reading r(tokens, encoding);
        RightsStatement st;
        st.text = s;
        bool ok = false;
        QString role;
        if (r.words({"SET", "SESSION", "AUTHORIZATION"})) {
            st.kind = RightsStatement::Kind::SetSessionUser;
            ok = r.name(role) && role != QLatin1String("PUBLIC") && r.atEnd();
        } else if (r.words({"RESET", "SESSION", "AUTHORIZATION"})) {
            st.kind = RightsStatement::Kind::ResetSessionUser;
            ok = r.atEnd();
        } else if (defaultRights && r.words({"ALTER", "DEFAULT", "PRIVILEGES", "FOR", "ROLE"})) {
            st.kind = RightsStatement::Kind::DefaultPrivileges;
            ok = r.name(role) && (!r.words({"IN", "SCHEMA"}) || r.name(role));
            const bool grant = ok && r.word("GRANT");
            ok = ok && (grant || r.word("REVOKE")) && readGrant(r, grant, true, st.grantees);
        } else if (!defaultRights && r.word("GRANT")) {
            st.kind = RightsStatement::Kind::Grant;
            ok = readGrant(r, true, false, st.grantees);
        } else if (!defaultRights && r.word("REVOKE")) {
            st.kind = RightsStatement::Kind::Revoke;
            ok = readGrant(r, false, false, st.grantees);
        }
        if (!ok)
            return refuse(
                QStringLiteral("it holds a statement that is not a grant or a revocation of rights"));
        out << st;
    }
    return true;
}

} // namespace VControl
