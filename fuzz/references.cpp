// Character references in user lists: the byte reading (the user badge) and the text reading
// (the user list) agree on every reference and on the number of users.
#include "FuzzInput.h"
#include "app/CharacterReferences.h"
#include "server/ServerClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);
    FUZZ_CHECK(VVuzevav::UserCount(QByteArrayView(bytes)) == VVuzevav::UserCount(text));

    bool ascii = true;
    for (const char c : bytes)
        ascii = ascii && uchar(c) < 0x80;
    if (ascii) {
        // One character per byte: the two readings can be compared place by place.
        FUZZ_CHECK(text.size() == bytes.size());
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != '&') continue;
            char32_t value = 0;
            const qsizetype asText = CharacterReferences::ReferenceAt(QStringView(text), i, &value);
            FUZZ_CHECK(asText == CharacterReferences::ReferenceAt(QByteArrayView(bytes), i));
            if (asText) FUZZ_CHECK(value != 0 && value <= 0x10FFFF);
        }
    }
    const QString decoded = CharacterReferences::Decode(text);
    FUZZ_CHECK(decoded.size() <= text.size());
    return 0;
}
