#pragma once
// Typed failures. Each kind carries the two-digit class that the error report prints.
#include <QString>
#include <stdexcept>
#include <string>

namespace platform {

class Failure : public std::runtime_error {
public:
    explicit Failure(const QString& what = {}) : std::runtime_error(what.toStdString()) {}
    virtual int failureClass() const { return 70; }
};

#define VZ_FAILURE(Name, Base, Code)                                                                         \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        int failureClass() const override { return Code; }                                                   \
    };

VZ_FAILURE(NilObjectException, Failure, 50)
VZ_FAILURE(OutOfBoundsException, Failure, 51)
VZ_FAILURE(StackOverflowException, Failure, 52)
VZ_FAILURE(KeyNotFoundException, Failure, 53)
VZ_FAILURE(IllegalCastException, Failure, 54)
VZ_FAILURE(OutOfMemoryException, Failure, 55)
VZ_FAILURE(RegExException, Failure, 56)
VZ_FAILURE(RegExSearchPatternException, RegExException, 57)
VZ_FAILURE(ShellNotRunningException, Failure, 58)
VZ_FAILURE(TypeMismatchException, Failure, 59)
VZ_FAILURE(UnsupportedFormatException, Failure, 60)
VZ_FAILURE(FunctionNotFoundException, Failure, 61)
VZ_FAILURE(InvalidParentException, Failure, 62)
VZ_FAILURE(ThreadAlreadyRunningException, Failure, 63)
// A failed registry read or write: a kind of its own (class 70), so that callers can catch it alone.
VZ_FAILURE(RegistryAccessErrorException, Failure, 70)

#undef VZ_FAILURE

} // namespace platform
