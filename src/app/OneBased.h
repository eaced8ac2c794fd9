#pragma once
// A list numbered from 1 whose element 0 stays empty, as the server list and the list of its
// entries are. at() checks the number and raises an out-of-bounds failure.
#include "platform/Failures.h"

#include <QString>
#include <vector>

template <class T> class OneBased {
public:
    OneBased() : items_(1) {}

    // Highest number in use (0 when empty).
    qint64 upperBound() const { return qint64(items_.size()) - 1; }
    bool isEmpty() const { return items_.size() == 1; }
    bool contains(qint64 n) const { return n >= 1 && n <= upperBound(); }

    T& at(qint64 n) {
        check(n);
        return items_[size_t(n)];
    }
    const T& at(qint64 n) const {
        check(n);
        return items_[size_t(n)];
    }
    T& operator[](qint64 n) { return at(n); }
    const T& operator[](qint64 n) const { return at(n); }

    void append(T value) { items_.push_back(std::move(value)); }
    void clear() {
        items_.resize(1);
        items_[0] = T{};
    }
    void removeAt(qint64 n) {
        check(n);
        items_.erase(items_.begin() + n);
    }

    // Iterates numbers 1..upperBound.
    auto begin() { return items_.begin() + 1; }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin() + 1; }
    auto end() const { return items_.end(); }

private:
    void check(qint64 n) const {
        if (n < 1 || n > upperBound())
            throw platform::OutOfBoundsException(
                QStringLiteral("index %1 outside 1..%2").arg(n).arg(upperBound()));
    }
    std::vector<T> items_;
};
