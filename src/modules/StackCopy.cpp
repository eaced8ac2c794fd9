/*
 * Makes deep copies of a tree by recursing through its child trees, so a copy shares no child tree
 * with its source. Both public methods start a private walk at depth 0: one drops whatever holds
 * no text, the other keeps each entry, and both append in source order.
 */
#include "app/HandleModule.h"
#include "modules/Stack.h"
#include "platform/Failures.h"

// nullptr when the copy would hold no text at any depth.
StackPtr Stack::copyWithoutEmpty(const Stack& tree, qint64 depth) {
    if (depth > Stack::MaxDepth)
        throw platform::StackOverflowException(QStringLiteral("tree nested too deep"));
    StackPtr copy;
    const qint64 n = tree.UpperBound();
    for (qint64 i = 1; i <= n; ++i) {
        const StackValue v = tree.Value(i);
        StackValue kept;
        if (v.isStack()) {
            StackPtr child = copyWithoutEmpty(*v.stack(), depth + 1);
            if (!child) continue;
            kept = StackValue(std::move(child));
        } else {
            if (v.isEmptyText()) continue;
            kept = StackValue::fromUtf8(v.utf8());
        }
        // Created only at the first kept entry, so a tree of nothing but empty entries returns
        // nullptr and its parent skips that child in turn.
        if (!copy) copy = Stack::create();
        copy->append(tree.Key(i), std::move(kept));
    }
    return copy;
}

StackPtr Stack::CopyWithoutEmpty() const {
    return guarded("Stack.CopyWithoutEmpty", [&]() -> StackPtr {
        StackPtr copy = copyWithoutEmpty(*this, 0);
        // The walk's nullptr for "nothing left" becomes an empty tree here.
        return copy ? copy : Stack::create();
    });
}

StackPtr Stack::copyExact(const Stack& tree, qint64 depth) {
    if (depth > Stack::MaxDepth)
        throw platform::StackOverflowException(QStringLiteral("tree nested too deep"));
    StackPtr copy = Stack::create();
    const qint64 n = tree.UpperBound();
    copy->keys_.reserve(size_t(n));
    copy->values_.reserve(size_t(n));
    for (qint64 i = 1; i <= n; ++i) {
        const StackValue v = tree.Value(i);
        copy->append(tree.Key(i), v.isStack() ? StackValue(copyExact(*v.stack(), depth + 1))
                                              : StackValue::fromUtf8(v.utf8()));
    }
    return copy;
}

StackPtr Stack::Copy() const {
    return guarded("Stack.Copy", [&]() -> StackPtr { return copyExact(*this, 0); });
}
