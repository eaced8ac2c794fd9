#pragma once
// The program's one error report, and the helper every reporting handler runs its body through.
#include "platform/Failures.h"

#include <exception>
#include <functional>
#include <QString>
#include <type_traits>
#include <utility>

namespace HandleModule {

using namespace platform; // the failure kinds: NilObjectException, OutOfBoundsException, ...

// Windows version code carried by error codes (0 until start-up sets it).
extern qint64 OSVersion;
// Set by the first per-server log write of the run.
extern bool SystemInfoLogged;
// True while the preferences window is open.
extern bool PrefPanelVisible;

// Writes one debug-log line for the failure (none: class 40). Lets no failure out.
void HandleException(std::exception_ptr failure, const QString& location, const QString& message = {});
// The failure class: 50..63 for the typed kinds and their standard equivalents, 70 for anything else.
qint64 ErrorType(std::exception_ptr failure);
QString MakeErrorCode(qint64 failureClass);

// Where report lines go: platform::writeDebugLog unless another writer is installed (tests use
// this to see a failing channel). Returns the writer it replaces; an empty one restores the default.
using LineWriter = std::function<void(const QString&)>;
LineWriter SetLineWriter(LineWriter writer);

} // namespace HandleModule

// Runs body; on any failure reports it under location and returns the empty value of the
// result type. No exception leaves it.
template <class F> auto guarded(const char* location, F&& body) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    try {
        return std::forward<F>(body)();
    } catch (...) {
        HandleModule::HandleException(std::current_exception(), QString::fromLatin1(location));
        if constexpr (!std::is_void_v<R>) return R{};
    }
}
