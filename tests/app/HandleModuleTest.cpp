/*
 * Checks how failures become numbered classes and report lines. ErrorType turns an exception
 * pointer into a class, MakeErrorCode joins a class with HandleModule::OSVersion, and
 * HandleException builds a line from the code, the location, an optional message and the time and
 * hands it to the current line writer; guarded reports for a callable that throws and returns an
 * empty value in its place. The line writer and OSVersion are shared across tests, so a test that
 * changes them puts the old value back, mostly through the scope types below.
 */
#include "app/HandleModule.h"
#include "support/TestEnv.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <QRegularExpression>
#include <regex>
#include <typeinfo>

namespace {

// Captures report lines instead of the debug log, for the length of a test.
struct CapturedLines {
    QStringList lines;
    HandleModule::LineWriter previous;
    // The writer lambda keeps this object's address, so an instance must stay where it was created
    // until the destructor has put the previous writer back.
    CapturedLines() {
        previous = HandleModule::SetLineWriter([this](const QString& line) { lines << line; });
    }
    ~CapturedLines() { HandleModule::SetLineWriter(previous); }
};

struct OSVersionScope {
    // Member initialisers run before the constructor body, so the old value is saved before it is
    // overwritten.
    qint64 saved = HandleModule::OSVersion;
    explicit OSVersionScope(qint64 code) { HandleModule::OSVersion = code; }
    ~OSVersionScope() { HandleModule::OSVersion = saved; }
};

// The value is taken as its own type E, which keeps the concrete class for ErrorType and also
// allows something that is no exception, such as 42.
template <class E> std::exception_ptr make(E e) {
    return std::make_exception_ptr(std::move(e));
}

// Runs real library code to get the exception it throws; null means that nothing was thrown.
std::exception_ptr thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

const QString kStamp = QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");

} // namespace

TEST(HandleModule, ClassifiesFailureKindsAndLibraryFailures) {
    using namespace platform;
    struct Case {
        const char* name;
        std::exception_ptr failure;
        qint64 cls;
    };
    // The order of checks matters to a classifier: std::regex_error derives from
    // std::runtime_error, yet only the plain runtime_error may end in 70. The json range failure
    // does not derive from std::out_of_range, so it needs handling of its own to reach 51.
    const Case cases[] = {
        {"nil object", make(NilObjectException()), 50},
        {"out of bounds", make(OutOfBoundsException()), 51},
        {"stack overflow", make(StackOverflowException()), 52},
        {"key not found", make(KeyNotFoundException()), 53},
        {"illegal cast", make(IllegalCastException()), 54},
        {"out of memory", make(OutOfMemoryException()), 55},
        {"regex", make(RegExException()), 56},
        {"regex pattern", make(RegExSearchPatternException()), 57},
        {"shell", make(ShellNotRunningException()), 58},
        {"type mismatch", make(TypeMismatchException()), 59},
        {"format", make(UnsupportedFormatException()), 60},
        {"function", make(FunctionNotFoundException()), 61},
        {"parent", make(InvalidParentException()), 62},
        {"thread", make(ThreadAlreadyRunningException()), 63},
        {"registry", make(RegistryAccessErrorException()), 70},
        {"std::out_of_range", thrownBy([] { (void)std::string().at(3); }), 51},
        {"std::bad_alloc", make(std::bad_alloc()), 55},
        {"std::bad_cast", make(std::bad_cast()), 54},
        {"empty optional", thrownBy([] { (void)std::optional<int>().value(); }), 50},
        {"empty function", thrownBy([] { std::function<void()>()(); }), 50},
        {"bad regex pattern", thrownBy([] { std::regex r("(unclosed"); }), 57},
        {"regex complexity", make(std::regex_error(std::regex_constants::error_complexity)), 56},
        {"json type", thrownBy([] { (void)nlohmann::json("text").get<int>(); }), 59},
        {"json range", thrownBy([] { (void)nlohmann::json::array().at(2); }), 51},
        {"json parse", thrownBy([] { auto j = nlohmann::json::parse("{"); }), 60},
        {"std::runtime_error", make(std::runtime_error("x")), 70},
        {"not an exception", make(42), 70},
        {"none", nullptr, 40},
    };
    for (const Case& c : cases) {
        // A thrownBy row whose code did not throw would be null and pass for "no failure"; this
        // stops the test instead.
        ASSERT_TRUE(c.failure || c.cls == 40) << c.name;
        EXPECT_EQ(HandleModule::ErrorType(c.failure), c.cls) << c.name;
    }
}

// The class is followed by a zero and padded to three digits, the OS number to two: class 5 with
// OS number 3 gives 050.882.03.
TEST(HandleModule, ErrorCodeCarriesClassVersionAndWindowsCode) {
    struct Case {
        qint64 cls, os;
        const char* code;
    };
    for (const Case& c : {Case{50, 4, "500.882.04"}, Case{40, 0, "400.882.00"}, Case{70, 1, "700.882.01"},
                          Case{5, 3, "050.882.03"}, Case{63, 12, "630.882.12"}}) {
        OSVersionScope os(c.os);
        EXPECT_EQ(HandleModule::MakeErrorCode(c.cls), QLatin1String(c.code));
    }
}

TEST(HandleModule, LineWithoutMessage) {
    OSVersionScope os(3);
    CapturedLines captured;
    // No failure gives class 40, so the code starts with 400, and without a text the Message part
    // is left out altogether.
    HandleModule::HandleException(nullptr, QStringLiteral("App.Open"));
    ASSERT_EQ(captured.lines.size(), 1);
    const QRegularExpression expected(
        QStringLiteral("^\\[Vantorel Error App\\.Open\\.400\\.882\\.03\\] Timestamp: ") + kStamp +
        QStringLiteral(" Vantorel must quit now\\.$"));
    EXPECT_TRUE(expected.match(captured.lines[0]).hasMatch()) << captured.lines[0].toStdString();
}

TEST(HandleModule, MessageCarriageReturnsBecomeBlanksLineFeedsStay) {
    OSVersionScope os(0);
    CapturedLines captured;
    HandleModule::HandleException(make(platform::NilObjectException()), QStringLiteral("Loc\rX"),
                                  QStringLiteral("one\rtwo\nthree"));
    ASSERT_EQ(captured.lines.size(), 1);
    // The location is written as it stands; the carriage returns of the text part become blanks.
    const QRegularExpression expected(
        QStringLiteral("^\\[Vantorel Error Loc\rX\\.500\\.882\\.00\\] Message: one two\nthree Timestamp: ") +
        kStamp + QStringLiteral(" Vantorel must quit now\\.$"));
    EXPECT_TRUE(expected.match(captured.lines[0]).hasMatch()) << captured.lines[0].toStdString();
}

TEST(HandleModule, ReportGoesToTheDebugLogFile) {
    // There is no CapturedLines here, so the line takes its normal way to the log file. The
    // multiline option lets ^ and $ match at line ends, as the log may hold other lines.
    HandleModule::HandleException(make(std::runtime_error("boom")), QStringLiteral("Test.Member"));
    const QRegularExpression line(
        QStringLiteral("^\\[Vantorel Error Test\\.Member\\.700\\.882\\.\\d\\d\\] Timestamp: ") + kStamp +
            QStringLiteral(" Vantorel must quit now\\.$"),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(line.match(testenv::debugLog()).hasMatch()) << testenv::debugLog().toStdString();
}

TEST(HandleModule, FailingChannelIsReportedOnceAndNeverEscapes) {
    // First write fails, the nested report of that failure goes through.
    {
        QStringList lines;
        int calls = 0;
        auto previous = HandleModule::SetLineWriter([&](const QString& line) {
            // bad_alloc is class 55, which is why the nested report carries 550; the first report
            // is not tried again.
            if (++calls == 1) throw std::bad_alloc();
            lines << line;
        });
        EXPECT_NO_THROW(HandleModule::HandleException(nullptr, QStringLiteral("App.Open")));
        // The writer refers to locals of this block, so it is replaced before ASSERT_EQ can leave
        // the test early.
        HandleModule::SetLineWriter(previous);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(
            lines[0].startsWith(QStringLiteral("[Vantorel Error HandleModule.HandleException.550.882.")));
    }
    // A channel that always fails: one nested attempt, then silence.
    {
        int calls = 0;
        auto previous = HandleModule::SetLineWriter([&](const QString&) {
            ++calls;
            throw std::runtime_error("channel down");
        });
        EXPECT_NO_THROW(HandleModule::HandleException(nullptr, QStringLiteral("App.Open")));
        HandleModule::SetLineWriter(previous);
        EXPECT_EQ(calls, 2);
    }
}

TEST(HandleModule, GuardedReportsAndReturnsTheEmptyValue) {
    CapturedLines captured;
    // The lambdas state their return type because one that only throws would be deduced as void,
    // and guarded needs a type for its empty value.
    EXPECT_EQ(guarded("X.Text", []() -> QString { throw platform::KeyNotFoundException(); }), QString());
    EXPECT_EQ(guarded("X.Number", []() -> qint64 { throw std::out_of_range("i"); }), 0);
    EXPECT_FALSE(guarded("X.Flag", []() -> bool { throw 1; }));
    EXPECT_EQ(guarded("X.Fine", [] { return 7; }), 7);
    ASSERT_EQ(captured.lines.size(), 3);
    EXPECT_TRUE(captured.lines[0].startsWith(QStringLiteral("[Vantorel Error X.Text.530.882.")));
    EXPECT_TRUE(captured.lines[1].startsWith(QStringLiteral("[Vantorel Error X.Number.510.882.")));
    EXPECT_TRUE(captured.lines[2].startsWith(QStringLiteral("[Vantorel Error X.Flag.700.882.")));
}
