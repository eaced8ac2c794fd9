// Framing and dispatch of received control messages: many small frames arriving in 64 KiB
// chunks, and one large "userlist" frame arriving in 1 KiB chunks. Both must stay linear.
// Beside each, the least any framing does with the same bytes in the same pieces (…Splitter):
// each frame's end and keyword end found with memchr, a frame split over pieces carried over.
// Run: bench_framing --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//          --benchmark_report_aggregates_only=true   (a Release build: -DCMAKE_BUILD_TYPE=Release)
#include "server/ConnectorClass.h"
#include "server/ServerClass.h"
#include "server/WindowHooks.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <QCoreApplication>

namespace {

// A main window that only takes the calls, so the dispatch does its full work.
struct QuietWindow : VVuzevav::MainWindowHooks {
    qint64 counter = 0;
    void UpdateStatus() override {}
    void UpdateUserList() override {}
    void UpdateBackup() override {}
    void InvalidateServerList() override {}
    qint64 SelectedServerNum() override { return 1; }
    void SetUserCounter(const QString&, qint64 c) override { counter = c; }
};

QByteArray frame(const char* keyword, const QByteArray& data) {
    QByteArray bytes(keyword);
    bytes += '\x01';
    bytes += data;
    bytes += '\x00';
    return bytes;
}

QByteArray smallFrames(qint64 count) {
    const QByteArray mix[] = {frame("count", "25;"), frame("pid", "48213"), frame("backup.log", "Backup ok"),
                              frame("kRIX", ""), frame("userlist", "1,anna,pc1,x;")};
    QByteArray bytes;
    for (qint64 i = 0; i < count; ++i)
        bytes += mix[i % 5];
    return bytes;
}

QByteArray bigUserlist(qint64 size) {
    QByteArray data;
    data.reserve(size + 32);
    for (int i = 0; data.size() < size; ++i)
        data += "17,user" + QByteArray::number(i) + ",pc&amp;" + QByteArray::number(i % 97) + ",x;";
    return frame("userlist", data);
}

void feed(benchmark::State& state, const QByteArray& input, qsizetype chunk) {
    QuietWindow window;
    VVuzevav::InstallMainWindow(&window);
    auto server = std::make_shared<VVuzevav::ServerClass>();
    server->ID = QStringLiteral("A2C4");
    server->ServerNum = 1;
    for (auto _ : state) {
        VVuzevav::ConnectorClass connection(server, false);
        for (qsizetype at = 0; at < input.size(); at += chunk)
            connection.Receive(QByteArrayView(input).sliced(at, qMin(chunk, input.size() - at)));
        benchmark::DoNotOptimize(server->UserLimit);
    }
    state.SetBytesProcessed(state.iterations() * input.size());
    state.counters["bytes"] = double(input.size());
    state.counters["users"] = double(window.counter);
    VVuzevav::InstallMainWindow(nullptr);
}

// Splits the bytes into frames and each frame at its first 0x01; answers the keyword bytes seen.
qint64 split(const QByteArray& input, qsizetype chunk) {
    QByteArray carry; // the unfinished frame of the pieces before
    qint64 keywords = 0;
    for (qsizetype at = 0; at < input.size(); at += chunk) {
        const char* p = input.constData() + at;
        const char* const end = p + qMin(chunk, input.size() - at);
        while (p < end) {
            const char* zero = static_cast<const char*>(std::memchr(p, 0, size_t(end - p)));
            if (!zero) {
                carry.append(p, end - p);
                break;
            }
            const char* frame = p;
            qsizetype length = zero - p;
            if (!carry.isEmpty()) {
                carry.append(p, length);
                frame = carry.constData();
                length = carry.size();
            }
            const char* separator = static_cast<const char*>(std::memchr(frame, 1, size_t(length)));
            keywords += separator ? separator - frame : length;
            carry.resize(0);
            p = zero + 1;
        }
    }
    return keywords;
}

void splitter(benchmark::State& state, const QByteArray& input, qsizetype chunk) {
    for (auto _ : state)
        benchmark::DoNotOptimize(split(input, chunk));
    state.SetBytesProcessed(state.iterations() * input.size());
    state.counters["bytes"] = double(input.size());
}

void SmallFramesSplitter(benchmark::State& state) {
    splitter(state, smallFrames(state.range(0)), 64 * 1024);
}

void BigUserlistSplitter(benchmark::State& state) {
    splitter(state, bigUserlist(state.range(0)), 1024);
}

void SmallFrames(benchmark::State& state) {
    const QByteArray input = smallFrames(state.range(0));
    feed(state, input, 64 * 1024);
}

void BigUserlist(benchmark::State& state) {
    const QByteArray input = bigUserlist(state.range(0));
    feed(state, input, 1024);
}

} // namespace

// Each size's dispatch and splitter one after the other, so both meet the same load.
BENCHMARK(SmallFrames)->Arg(1'000'000)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFramesSplitter)->Arg(1'000'000)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFrames)->Arg(2'000'000)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFramesSplitter)->Arg(2'000'000)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BigUserlist)->Arg(2 << 20)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BigUserlistSplitter)->Arg(2 << 20)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BigUserlist)->Arg(8 << 20)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BigUserlistSplitter)->Arg(8 << 20)->MinTime(1.0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
