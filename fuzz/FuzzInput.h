#pragma once
// What every fuzz target shares: the entry point libFuzzer calls, a small reader that takes
// choices off the front of the input, and a check that stops the process on a broken rule (so
// that libFuzzer keeps the input and the corpus replay fails on it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : bytes_(reinterpret_cast<const char*>(data), qsizetype(size)) {}
    // One byte off the front (0 when the input is used up).
    quint8 byte() { return pos_ < bytes_.size() ? quint8(bytes_[pos_++]) : 0; }
    // Everything not taken yet.
    QByteArray rest() const { return bytes_.mid(pos_); }

private:
    QByteArray bytes_;
    qsizetype pos_ = 0;
};

[[noreturn]] inline void fail(const char* rule, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: rule broken: %s\n", file, line, rule);
    std::abort();
}

} // namespace fuzz

#define FUZZ_CHECK(rule)                                                                                               \
    do {                                                                                                               \
        if (!(rule)) fuzz::fail(#rule, __FILE__, __LINE__);                                                            \
    } while (0)
