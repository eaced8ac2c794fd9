// The tree's text forms: a tree built through its path writes gives a definition that reads back
// as the same tree (less its empty texts and empty child trees); reading any text in any mode, in the character
// form or the older byte-length form, ends without fault, and so does the byte form of the result.
#include "FuzzInput.h"
#include "modules/Stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const quint8 choice = in.byte();
    const QByteArray bytes = in.rest();

    // Any text read as a definition.
    const StackPtr parsed = Stack::create();
    if (choice & 0x80)
        parsed->ParseOld(bytes, qint32(choice % 3));
    else
        parsed->Parse(QString::fromUtf8(bytes), qint64(choice % 3));
    (void)parsed->GetDef();
    (void)parsed->GetTreeSource();

    // A tree written through paths: one "path<TAB>value" per line, "path<TAB>{}" for a new child.
    // Keys holding "=" or "(" are left out: the form cannot carry them (the copy of a module item
    // does not go through this text for that reason).
    const StackPtr tree = Stack::create();
    for (const QByteArray& line : bytes.split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        const QString path = QString::fromUtf8(tab < 0 ? line : line.left(tab));
        if (path.contains(u'=') || path.contains(u'(')) continue;
        const QString value = tab < 0 ? QString() : QString::fromUtf8(line.mid(tab + 1));
        if (value == QLatin1String("{}"))
            tree->AddStack(path, 0, Stack::create());
        else
            tree->Set(path, value);
    }
    // Empty texts and empty child trees are not written; when they stand last, their tree's text
    // ends in "," and the copy lacks them, so its own text is the fixed point.
    const QString definition = tree->GetDef();
    const QString copied = Stack::create(definition)->GetDef();
    if (!definition.endsWith(u',') && !definition.contains(QLatin1String(",)"))) FUZZ_CHECK(copied == definition);
    FUZZ_CHECK(Stack::create(copied)->GetDef() == copied);
    (void)tree->GetTreeSource();
    return 0;
}
