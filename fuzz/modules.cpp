// Module files: whatever opens can be saved, whatever is saved opens again, and a second round
// through a file changes nothing more; the writer that works straight from the tree writes the
// same text as the one that builds JSON nodes; an integer of the file (signed or unsigned 64-bit)
// is read as its exact digits and saved as the same number.
#include "FuzzInput.h"
#include "modules/StackJson.h"

#include <QBuffer>

namespace {
QByteArray save(const Stack& tree) {
    if (StackJson::isPlain(tree, 1)) {
        QBuffer direct;
        direct.open(QIODevice::WriteOnly);
        StackJson::writeFormatted(tree, direct);
        const std::optional<JSON::Node> node = tree.GetJSON();
        FUZZ_CHECK(node.has_value());
        FUZZ_CHECK(direct.data() == QByteArray::fromStdString(node->dump(4)));
        return direct.data();
    }
    const std::optional<JSON::Node> node = tree.GetJSON();
    FUZZ_CHECK(node.has_value()); // every tree read from a file can be written
    return QByteArray::fromStdString(node->dump(4));
}
// The top-level integers of the file whose name is plain (no ".", no other member of the same
// name ignoring case, none whose dotted name runs through it): read as their digits, saved as
// the same number.
void checkIntegers(const QByteArray& text, const Stack& tree, const QByteArray& saved) {
    const JSON::Node file =
        JSON::Node::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (file.is_discarded() || !file.is_object()) return;
    const JSON::Node out = JSON::Node::parse(saved.toStdString());
    for (const auto& member : file.items()) {
        const QString name = QString::fromStdString(member.key());
        if (name.isEmpty() || name.contains(u'.') || !member.value().is_number_integer()) continue;
        int same = 0;
        bool below = false; // a dotted name elsewhere that places a group here
        for (const auto& other : file.items()) {
            const QString otherName = QString::fromStdString(other.key());
            same += otherName.compare(name, Qt::CaseInsensitive) == 0;
            below = below || otherName.startsWith(name + u'.', Qt::CaseInsensitive);
        }
        if (same != 1 || below) continue;
        const QString digits = member.value().is_number_unsigned()
                                   ? QString::number(member.value().get<quint64>())
                                   : QString::number(member.value().get<qint64>());
        FUZZ_CHECK(tree.Get(name) == digits);
        FUZZ_CHECK(out.contains(member.key()) && out[member.key()] == member.value());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const StackJson::ReadResult first = StackJson::read(text);
    if (!first.tree) {
        FUZZ_CHECK(first.error >= 1);
        return 0;
    }
    const QByteArray once = save(*first.tree);
    checkIntegers(text, *first.tree, once);
    const StackJson::ReadResult second = StackJson::read(once);
    FUZZ_CHECK(second.tree != nullptr); // every saved file opens
    const QByteArray twice = save(*second.tree);
    const StackJson::ReadResult third = StackJson::read(twice);
    FUZZ_CHECK(third.tree != nullptr);
    FUZZ_CHECK(save(*third.tree) == twice);
    FUZZ_CHECK(third.tree->GetDef() == second.tree->GetDef());
    return 0;
}
