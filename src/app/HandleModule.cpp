/*
 * Turns a caught failure into one debug-log line. HandleException() passes it to report(), which
 * gets the class from ErrorType(), builds the error code from it and OSVersion, and sends the line
 * to the installed writer or else the debug log. guarded() ends here from inside its catch block,
 * so a failure of the reporting itself must not escape.
 */
#include "app/HandleModule.h"

#include "platform/DebugLog.h"

#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <QDateTime>
#include <regex>
#include <stdexcept>
#include <typeinfo>

namespace HandleModule {

qint64 OSVersion = 0;
bool SystemInfoLogged = false;
bool PrefPanelVisible = false;

namespace {

// A local static is built on first use, so a report made while other globals are being set up
// finds a usable writer.
LineWriter& lineWriter() {
    static LineWriter writer;
    return writer;
}

// failure must not be null, since rethrowing a null pointer is undefined; ErrorType() checks this
// first. platform::Failure is caught first, so a typed failure keeps its own class even if it also
// derives from a standard exception.
qint64 classify(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const platform::Failure& f) {
        return f.failureClass();
    } catch (const std::bad_optional_access&) {
        return 50; // an absent value was used
    } catch (const std::bad_function_call&) {
        return 50;
    } catch (const std::bad_weak_ptr&) {
        return 50;
    } catch (const std::out_of_range&) {
        return 51;
    } catch (const nlohmann::json::out_of_range&) {
        return 51;
    } catch (const nlohmann::json::type_error&) {
        return 59;
    } catch (const nlohmann::json::parse_error&) {
        return 60;
    } catch (const std::bad_alloc&) {
        return 55;
    } catch (const std::bad_cast&) {
        return 54;
    } catch (const std::regex_error& e) {
        // Running out of resources while matching is a general failure; the rest are bad patterns.
        return e.code() == std::regex_constants::error_complexity ||
                       e.code() == std::regex_constants::error_stack
                   ? 56
                   : 57;
    } catch (...) {
        return 70;
    }
}

void report(std::exception_ptr failure, const QString& location, const QString& message, int depth) {
    try {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const qint64 cls = failure ? ErrorType(failure) : 40;
        // Class 50 with OSVersion 3 at "App.Open" gives "App.Open.500.882.03".
        const QString head = location + QLatin1Char('.') + MakeErrorCode(cls);
        QString text;
        if (!message.isEmpty()) text = QStringLiteral("Message: ") + message + QLatin1Char('\r');
        text += QStringLiteral("Timestamp: ") + stamp + QStringLiteral("\rVantorel must quit now.");
        text.replace(QLatin1Char('\r'), QLatin1Char(' '));
        const QString line = QStringLiteral("[Vantorel Error ") + head + QStringLiteral("] ") + text;
        if (lineWriter())
            lineWriter()(line);
        else
            platform::writeDebugLog(line);
    } catch (...) {
        // A failure while reporting is itself reported once; if that fails too it is dropped,
        // which ends the recursion.
        if (depth == 0)
            report(std::current_exception(), QStringLiteral("HandleModule.HandleException"), {}, 1);
    }
}

} // namespace

void HandleException(std::exception_ptr failure, const QString& location, const QString& message) {
    report(failure, location, message, 0);
}

qint64 ErrorType(std::exception_ptr failure) {
    try {
        return failure ? classify(failure) : 40;
    } catch (...) {
        HandleException(std::current_exception(), QStringLiteral("HandleModule.ErrorType"));
        return 0;
    }
}

LineWriter SetLineWriter(LineWriter writer) {
    LineWriter previous = std::move(lineWriter());
    // The move leaves the old function in an unspecified state, so a new value, even an empty one,
    // has to be assigned here.
    lineWriter() = std::move(writer);
    return previous;
}

QString MakeErrorCode(qint64 failureClass) {
    return QStringLiteral("%1").arg(failureClass, 2, 10, QLatin1Char('0')) + QStringLiteral("0.882.") +
           QStringLiteral("%1").arg(OSVersion, 2, 10, QLatin1Char('0'));
}

} // namespace HandleModule
