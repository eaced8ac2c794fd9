#pragma once
// A readable picture of a tree for assertions: entries in order, "key=text" or "key{...}",
// separated by "|".
#include "modules/Stack.h"

inline QString shape(const Stack& s) {
    QString out;
    for (qint64 i = 1; i <= s.UpperBound(); ++i) {
        if (i > 1) out += u'|';
        const StackValue v = s.Value(i);
        out += s.Key(i);
        if (v.isStack())
            out += u'{' + shape(*v.stack()) + u'}';
        else
            out += u'=' + v.text();
    }
    return out;
}
inline QString shape(const StackPtr& s) {
    return s ? shape(*s) : QStringLiteral("<none>");
}
