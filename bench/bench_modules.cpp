// Module tree and module files: key lookup, definition writer and reader, and reading then
// saving a large generated module file against the JSON library's own parse and dump(4).
// The summary at the end gives the time ratio and the peak heap use of one read and save.
#include "modules/DataModule.h"
#include "modules/Stack.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

// --- heap accounting: every allocation of the process passes through here -----------------
extern "C" {
// These are glibc's own entry points. The replacements below call them because a call to plain
// malloc or free from inside would come back to the replacement and recurse without end.
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Usable bytes of the blocks now allocated. Both counters are constant-initialised, so they are
// ready for allocations made before other static constructors run.
std::atomic<long long> gLive{0};
// The highest gLive since the last reset; moduleOnce sets it back to the current level before each
// measurement.
std::atomic<long long> gPeak{0};
// Runs inside malloc and free, so it must not allocate. fetch_add returns the total before the
// change, hence the second "+ delta". With 100 live, a peak of 120 and a delta of 30, now is 130
// and becomes the peak; a later -30 leaves the peak alone. A failed exchange reloads peak, so the
// loop ends as soon as another thread has stored a value at least as high.
void account(long long delta) {
    const long long now = gLive.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
} // namespace

extern "C" {
// Counts the usable size and not n, because free gets only the pointer and must subtract the same
// figure that was added here.
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    if (p) account((long long)malloc_usable_size(p));
    return p;
}
void free(void* p) {
    // The size has to be read before the block is released; afterwards the pointer may no longer
    // be queried.
    if (p) account(-(long long)malloc_usable_size(p));
    __libc_free(p);
}
void* calloc(size_t a, size_t b) {
    void* p = __libc_calloc(a, b);
    if (p) account((long long)malloc_usable_size(p));
    return p;
}
void* realloc(void* p, size_t n) {
    // Taken before the call, since p may be gone after it. On success only the difference is
    // booked. A null result with n == 0 means glibc freed the block, so its size is subtracted; a
    // null result with another n leaves the old block alive and the total unchanged.
    const long long old = p ? (long long)malloc_usable_size(p) : 0;
    void* q = __libc_realloc(p, n);
    if (q)
        account((long long)malloc_usable_size(q) - old);
    else if (n == 0)
        account(-old);
    return q;
}
// aligned_alloc and posix_memalign both go through here, so an aligned block is counted once.
void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    if (p) account((long long)malloc_usable_size(p));
    return p;
}
void* aligned_alloc(size_t alignment, size_t n) {
    return memalign(alignment, n);
}
// Reports failure by its return value and leaves *out untouched in that case.
int posix_memalign(void** out, size_t alignment, size_t n) {
    void* p = memalign(alignment, n);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
}

namespace {

// --- the generated module ----------------------------------------------------------------------
// 14 groups of items; each item holds 15 entries down to 6 levels below the root.
struct Generated {
    // Removes the folder and the module file in it when the object is destroyed, so the object
    // must outlive every run.
    QTemporaryDir dir;
    QString folder;
    QByteArray text;
    long long entries = 0;
};

// Built on the first call and then shared. Besides the text it leaves big.json on disk and
// installs the folder provider, so it has to run before any module is read by name. The timed
// functions call it before starting their clocks.
Generated& generated() {
    static Generated g = [] {
        Generated r;
        r.folder = r.dir.path() + "/Modules";
        QDir().mkpath(r.folder);
        const char* groups[] = {"field", "list",    "vlist", "count", "navigation", "app",   "minfo",
                                "text",  "graphic", "color", "doc",   "report",     "style", "print"};
        JSON::Node root = JSON::Node::object();
        // Integer division gives 6666 items, so entries ends at 6666 * 15 + 14 = 100004.
        const int items = 100000 / 15;
        for (int i = 0; i < items; ++i) {
            JSON::Node item = JSON::Node::object();
            item["name"] = "item_" + std::to_string(i);
            item["caption"] = "Caption of the item number " + std::to_string(i) +
                              " – Größe, shown beside the field in every form of the module";
            item["type"] = i % 7;
            item["width"] = 120.5 + i % 10;
            item["visible"] = "true";
            item["help"] = "A helpful paragraph for the user of entry " + std::to_string(i) +
                           ": what the field holds, where its value comes from, which forms show it, "
                           "how it is checked before a record is saved, and whom to ask when in doubt. "
                           "Fields like this one are read often and changed rarely. The text goes on "
                           "for a while, as help texts do: it names the default value, the range of "
                           "accepted values, the lists that offer them, the reports that print them, "
                           "and the counters that number them, so that nobody has to guess.";
            item["layout"]["pos"]["x"] = i % 800;
            item["layout"]["pos"]["y"] = i % 600;
            item["layout"]["pos"]["font"]["name"] = "System font of the platform";
            item["layout"]["pos"]["font"]["size"]["pt"] = 11;
            item["layout"]["pos"]["font"]["size"]["px"] = 14;
            // Items are dealt out in turn: item 15 lands in "list" as "i15". The first two groups
            // get 477 items, the others 476.
            root[groups[i % 14]]["i" + std::to_string(i)] = std::move(item);
            r.entries += 15;
        }
        r.entries += 14;
        const std::string text = root.dump(4);
        r.text = QByteArray::fromStdString(text);
        QFile f(r.folder + "/big.json");
        f.open(QIODevice::WriteOnly);
        f.write(r.text);
        f.close();
        // A copy of its own for the provider, which outlives the local r and must not refer to it.
        const QString folder = r.folder;
        DataModule::SetModulesFolderProvider([folder] { return folder; });
        return r;
    }();
    return g;
}

// Works from the text in memory, without file access. The time is taken before node and out are
// destroyed, so releasing them is not part of it.
double libraryOnce() {
    const Generated& g = generated();
    const auto t0 = std::chrono::steady_clock::now();
    const auto node = JSON::Node::parse(g.text.constData(), g.text.constData() + g.text.size());
    const std::string out = node.dump(4);
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double moduleOnce(long long* peakBytes = nullptr) {
    generated();
    // What is already allocated, the generated text included, is taken off the peak: 30 MB live
    // before and 70 MB at the top give 40 MB.
    const long long base = gLive.load();
    gPeak.store(base);
    const auto t0 = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the tree before the clock is read, so its release is timed. A
        // failed read or save only prints a message; the time is still returned.
        qint32 error = 0;
        const StackPtr tree = DataModule::ReadJSONModule("big.json", error);
        if (!tree || !DataModule::SaveModule("big.json", tree)) std::fprintf(stderr, "read or save failed\n");
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (peakBytes) *peakBytes = gPeak.load() - base;
    return s;
}

void BM_LibraryParseDump4(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(libraryOnce());
    state.counters["bytes"] = double(generated().text.size());
}
BENCHMARK(BM_LibraryParseDump4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ModuleReadSave(benchmark::State& state) {
    // Each iteration overwrites this, so the counter shows the peak of the last one, in units of
    // 1,000,000 bytes.
    long long peak = 0;
    for (auto _ : state)
        state.SetIterationTime(moduleOnce(&peak));
    state.counters["entries"] = double(generated().entries);
    state.counters["peakHeapMB"] = double(peak) / 1e6;
}
BENCHMARK(BM_ModuleReadSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Lookup by key: the time of one lookup must not grow with the entries of the tree.
void BM_VNum(benchmark::State& state) {
    const StackPtr s = Stack::create();
    const int n = int(state.range(0));
    for (int i = 0; i < n; ++i)
        s->Set(QString("Key%1").arg(i), "v");
    std::vector<QString> probes;
    // The probes are upper case while the stored keys are "Key…", so a hit needs a match that
    // ignores case. 7919 shares no factor with the powers of ten used for n, which scatters the
    // probes: with n = 1000, i = 1 asks for KEY919.
    for (int i = 0; i < 1024; ++i)
        probes.push_back(QString("KEY%1").arg((i * 7919) % n));
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(s->VNum(probes[k++ & 1023]));
    // The mask wraps k around the 1024 probes and works only while their number is a power of two
    // matching it.
    state.SetComplexityN(n);
}
BENCHMARK(BM_VNum)->RangeMultiplier(10)->Range(100, 1000000)->Complexity(benchmark::o1);

StackPtr wideAndDeep(int n) {
    // n texts spread over nested child trees, 10 per tree level.
    const StackPtr s = Stack::create();
    // i = 1234 becomes "g4.s23.k1234". There are at most 10 * 100 innermost groups, so a larger n
    // makes them fuller, not more numerous.
    for (int i = 0; i < n; ++i)
        s->Set(QString("g%1.s%2.k%3").arg(i % 10).arg((i / 10) % 100).arg(i),
               QString::fromUtf8("wert Größe %1").arg(i));
    return s;
}

void BM_GetDef(benchmark::State& state) {
    const StackPtr s = wideAndDeep(int(state.range(0)));
    qint64 chars = 0;
    for (auto _ : state) {
        const QString def = s->GetDef();
        chars = def.size();
        benchmark::DoNotOptimize(def.constData());
    }
    // Complexity is measured against the length of the definition written, not the number of
    // texts.
    state.SetComplexityN(chars);
}
BENCHMARK(BM_GetDef)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_ParseDef(benchmark::State& state) {
    // Written once, outside the timing. Each iteration then parses it and also destroys the
    // resulting tree.
    const QString def = wideAndDeep(int(state.range(0)))->GetDef();
    for (auto _ : state) {
        const StackPtr s = Stack::create(def);
        benchmark::DoNotOptimize(s.get());
    }
    state.SetComplexityN(def.size());
}
BENCHMARK(BM_ParseDef)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_ParseDeepDef(benchmark::State& state) {
    // One chain of nested trees: the reader must not rescan the nested text at every level.
    const int depth = int(state.range(0));
    // Each round wraps the text and puts its length in front: "v.1=x" has 5 characters and becomes
    // "k.5(v.1=x)", then "k.10(k.5(v.1=x))". The length must be taken before wrapping.
    QString def = "v.1=x";
    for (int i = 0; i < depth; ++i)
        def = "k." + QString::number(def.size()) + "(" + def + ")";
    for (auto _ : state) {
        const StackPtr s = Stack::create(def);
        benchmark::DoNotOptimize(s.get());
    }
    state.SetComplexityN(def.size());
}
BENCHMARK(BM_ParseDeepDef)->RangeMultiplier(2)->Range(64, 512)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Summary: medians of alternating runs in this process.
    std::vector<double> lib, mod;
    long long peak = 0;
    // Library and module take turns, so a change in the machine's load touches both. The times are
    // reduced to medians, while peak keeps the largest of the five runs.
    for (int i = 0; i < 5; ++i) {
        lib.push_back(libraryOnce());
        long long p = 0;
        mod.push_back(moduleOnce(&p));
        peak = std::max(peak, p);
    }
    // Sorting puts the median of the five at index 2, which the summary reads directly; another
    // number of runs needs another index.
    std::sort(lib.begin(), lib.end());
    std::sort(mod.begin(), mod.end());
    const Generated& g = generated();
    std::printf("\nmodule file: %lld entries, %.2f MB\n", g.entries, g.text.size() / 1e6);
    std::printf("library parse+dump(4): %.1f ms   module read+save: %.1f ms   ratio %.2f (target <= 3)\n",
                lib[2] * 1e3, mod[2] * 1e3, mod[2] / lib[2]);
    // The peak is compared with the size of the generated text: 120 MB for a 40 MB file prints
    // 3.00. The targets are only printed and do not affect the exit code.
    std::printf("peak heap during read+save: %.2f MB = %.2f x file size (target <= 4)\n", peak / 1e6,
                double(peak) / double(g.text.size()));
    return 0;
}
