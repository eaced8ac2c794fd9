// Start-up and re-reading of the configurations at scale. Both sides in one run: the way from a
// changed registry file to the main window's first paint with 500 and 2000 configurations (the
// first connection attempts included, as the program makes them), against a bare Qt window that
// lists as many rows; and re-reading 250 to 2000 configurations after the file changed, which
// must grow linearly. The summary at the end gives the medians of 5 runs.
#include "app/App.h"
#include "platform/Registry.h"
#include "server/VVuzevav.h"
#include "ui/main/MainWindow.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QListWidget>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <vector>

namespace {

QString registryFile() {
    return qEnvironmentVariable("VUZEVAV_REGISTRY_FILE");
}

// Processor time of the process, for figures that a busy machine does not distort.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// n configurations written as one new file (as another program would replace it). With
// earlierRun the file also holds what the monitor keeps of its last run (the selected server
// and the window's place), as at every start but the first.
void writeConfigurations(int n, bool earlierRun = true) {
    QByteArray json = "{\"HKEY_CURRENT_USER\":{\"Software\":{\"Vantorel\":{";
    if (earlierRun)
        json += "\"Preferences\":{\"Vuzevav\":{\"MainWindow\":{\"LastSelectedServer\":\"K0000\",\"Left\":40,"
                "\"Top\":40,\"Width\":770,\"Height\":500}}},";
    json += "\"Configurations\":{";
    for (int i = 0; i < n; ++i) {
        const QByteArray id = "K" + QByteArray::number(i).rightJustified(4, '0');
        if (i) json += ',';
        json += '"' + id + "\":{\"\":\"" + id + "\",\"Name\":\"Server " + QByteArray::number(i) +
                "\",\"BasePort\":" + QByteArray::number(10000 + 4 * i) + ",\"DataPath\":\"\"}";
    }
    json += "}}}}}";
    QDir().mkpath(QFileInfo(registryFile()).absolutePath());
    QSaveFile f(registryFile());
    f.open(QIODevice::WriteOnly);
    f.write(json);
    f.commit();
    // Let the file's time settle, as it has at a real start-up.
    QThread::msleep(60);
}

struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return false;
    }
};

void untilPainted(PaintWatch& watch) {
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

double bareWindowOnce(int rows, double* cpu = nullptr) {
    QElapsedTimer t;
    const double c0 = cpuSeconds();
    t.start();
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* list = new QListWidget(&window);
        layout->addWidget(list);
        for (int i = 0; i < rows; ++i)
            list->addItem(QStringLiteral("Server %1").arg(i));
        window.resize(770, 500);
        PaintWatch watch;
        window.installEventFilter(&watch);
        window.show();
        untilPainted(watch);
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (cpu) *cpu = cpuSeconds() - c0;
        window.removeEventFilter(&watch);
        settle();
        return s;
    }
}

// The program's start-up as main() runs it: the changed file read into the server list, the
// main window opened, and the first connection attempts to every server (nothing listens on
// their ports) begun after its first paint. Answers the time to the first paint; *settled the
// time until every attempt has ended.
double mainWindowOnce(int configurations, double* cpu = nullptr, bool earlierRun = true,
                      double* settled = nullptr) {
    writeConfigurations(configurations, earlierRun);
    QElapsedTimer t;
    const double c0 = cpuSeconds();
    t.start();
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    MainWindow* window = MainWindow::Instance();
    PaintWatch watch;
    window->installEventFilter(&watch);
    VVuzevav::TryVControlConnectionAfterFirstPaint(window);
    untilPainted(watch);
    const double s = double(t.nsecsElapsed()) / 1e9;
    if (cpu) *cpu = cpuSeconds() - c0;
    while (!VVuzevav::ConnectionAttemptsSettled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (settled) *settled = double(t.nsecsElapsed()) / 1e9;
    window->removeEventFilter(&watch);
    MainWindow::ApplicationQuitting = true; // closing must not end the program
    window->close();
    settle();
    MainWindow::ApplicationQuitting = false;
    for (auto& server : VVuzevav::Server)
        if (server) server->Release();
    VVuzevav::Server.clear();
    settle();
    return s;
}

// A re-read after the file changed: parse and rebuild the list of n servers.
double rereadOnce(int n, double* cpu = nullptr) {
    writeConfigurations(n);
    QElapsedTimer t;
    const double c0 = cpuSeconds();
    t.start();
    VVuzevav::ReadConfigurations(true);
    if (cpu) *cpu = cpuSeconds() - c0;
    return double(t.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_BareWindow500(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(bareWindowOnce(500));
}
BENCHMARK(BM_BareWindow500)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_MainWindowStartup500(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(mainWindowOnce(500));
}
BENCHMARK(BM_MainWindowStartup500)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ReRead(benchmark::State& state) {
    const int n = int(state.range(0));
    VVuzevav::ReadConfigurations(false);
    for (auto _ : state)
        state.SetIterationTime(rereadOnce(n));
    state.SetComplexityN(n);
    for (auto& server : VVuzevav::Server)
        if (server) server->Release();
    VVuzevav::Server.clear();
}
BENCHMARK(BM_ReRead)
    ->RangeMultiplier(2)
    ->Range(250, 2000)
    ->UseManualTime()
    ->Iterations(5)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vuzevav-bench-XXXXXX"));
    QDir().mkpath(home.path() + QStringLiteral("/Documents"));
    QDir().mkpath(home.path() + QStringLiteral("/.config"));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toLocal8Bit());
    qputenv("VUZEVAV_REGISTRY_FILE",
            (home.path() + QStringLiteral("/.config/Vantorel/registry.json")).toLocal8Bit());
    qputenv("VUZEVAV_DEBUG_LOG", (home.path() + QStringLiteral("/debug.log")).toLocal8Bit());
    App app(argc, argv);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Summary: medians of 5 alternating runs in this process, with the connection attempts.
    double b = 0;
    for (int n : {500, 2000}) {
        std::vector<double> bare, main, bareCpu, mainCpu, settled;
        for (int i = 0; i < 5; ++i) {
            double c = 0, done = 0;
            bare.push_back(bareWindowOnce(n, &c));
            bareCpu.push_back(c);
            main.push_back(mainWindowOnce(n, &c, true, &done));
            mainCpu.push_back(c);
            settled.push_back(done);
        }
        const double m = median(main), bc = median(bareCpu), mc = median(mainCpu);
        b = median(bare);
        std::printf(
            "\nfirst paint with %d configurations: main window %.1f ms, bare Qt window with a %d-row "
            "list %.1f ms, ratio %.2f (target <= 1.5); processor time %.1f ms vs %.1f ms, ratio %.2f; "
            "every connection attempt ended after %.1f ms\n",
            n, m * 1e3, n, b * 1e3, m / b, mc * 1e3, bc * 1e3, mc / bc, median(settled) * 1e3);
    }
    b = median({bareWindowOnce(500), bareWindowOnce(500), bareWindowOnce(500), bareWindowOnce(500),
                bareWindowOnce(500)});
    // The very first start also stores the selected server: one write of the whole file.
    std::vector<double> first;
    for (int i = 0; i < 5; ++i)
        first.push_back(mainWindowOnce(500, nullptr, false));
    std::printf("the same at the very first start (nothing stored yet): %.1f ms, ratio %.2f\n",
                median(first) * 1e3, median(first) / b);

    const int sizes[] = {250, 500, 1000, 2000};
    std::vector<double> reread, rereadCpu;
    VVuzevav::ReadConfigurations(false);
    for (int n : sizes) {
        std::vector<double> runs, cpus;
        for (int i = 0; i < 5; ++i) {
            double c = 0;
            runs.push_back(rereadOnce(n, &c));
            cpus.push_back(c);
        }
        reread.push_back(median(runs));
        rereadCpu.push_back(median(cpus));
    }
    std::printf("re-read after a change:");
    for (size_t i = 0; i < reread.size(); ++i)
        std::printf(" %d: %.1f ms%s", sizes[i], reread[i] * 1e3, i + 1 < reread.size() ? "," : "\n");
    std::printf("growth per doubling:");
    for (size_t i = 1; i < reread.size(); ++i)
        std::printf(" %d->%d %.2fx", sizes[i - 1], sizes[i], reread[i] / reread[i - 1]);
    std::printf(" (target <= 2.2x each)\nre-read processor time:");
    for (size_t i = 0; i < rereadCpu.size(); ++i)
        std::printf(" %d: %.1f ms%s", sizes[i], rereadCpu[i] * 1e3, i + 1 < rereadCpu.size() ? "," : "\n");
    std::printf("growth per doubling (processor time):");
    for (size_t i = 1; i < rereadCpu.size(); ++i)
        std::printf(" %d->%d %.2fx", sizes[i - 1], sizes[i], rereadCpu[i] / rereadCpu[i - 1]);
    std::printf("\n");
    for (auto& server : VVuzevav::Server)
        if (server) server->Release();
    VVuzevav::Server.clear();
    return 0;
}
