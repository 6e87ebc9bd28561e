/*
 * Collects optional facts about GPU work (events, latencies, readback comparisons, guest writes,
 * pipeline use) and prints them to stderr, stdout or a trace file. The parts are independent, each
 * with its own switch; apart from the region trace, which depends on its open file, a switch is
 * read from the environment at first use and cached in an atomic. Hot paths update atomics or
 * lock-free rings, while the readback and region parts use a mutex. The two exported dump
 * functions read that shared state while other threads may still change it, and format each line
 * in a stack buffer.
 */
#include "shim/diagnostics.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <x86intrin.h>

#include "common/io_file.h"
#include "common/switches.h"
#include "interface/runtime_api.h"
#include "interface/tovigpu_api.h"

// The backing read binds weakly: programs without the runner have none, and
// the comparison then counts nothing.
#pragma weak runtime_memory_read_backing

namespace {

// ---- Signal-safe output: a line in a stack buffer, written with write(2) ----

class DiagLine {
public:
    // Characters beyond the 640 that the buffer holds are dropped, so a long line is cut short.
    // The object keeps its text until WriteTo.
    DiagLine& Text(const char* text) {
        while (*text != '\0' && size < sizeof(buffer)) {
            buffer[size++] = *text++;
        }
        return *this;
    }
    DiagLine& Char(char c) {
        if (size < sizeof(buffer)) {
            buffer[size++] = c;
        }
        return *this;
    }
    DiagLine& Dec(u64 value) {
        char digits[24];
        int n = 0;
        // Digits come out lowest first and are then added in reverse. The loop runs at least once,
        // so zero prints as 0; the largest u64 has 20 digits and fits the array.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) {
            Char(digits[--n]);
        }
        return *this;
    }
    // Lower-case hexadecimal with at least `width` digits.
    DiagLine& HexDigits(u64 value, int width) {
        return Digits(value, 16, width);
    }
    // As printf's "%#llx": "0x" and the digits, or "0" for zero.
    DiagLine& Hex(u64 value) {
        if (value == 0) {
            return Char('0');
        }
        Text("0x");
        return HexDigits(value, 1);
    }
    // A value given in thousandths, as "%.3f".
    DiagLine& Fixed3(s64 thousandths) {
        // The sign is written apart because the division below is unsigned: -1500 prints as
        // -1.500.
        if (thousandths < 0) {
            Char('-');
            thousandths = -thousandths;
        }
        Dec(static_cast<u64>(thousandths) / 1000).Char('.');
        return DecWidth(static_cast<u64>(thousandths) % 1000, 3);
    }
    DiagLine& DecWidth(u64 value, int width) {
        return Digits(value, 10, width);
    }
    // The digits of `value` in `base` (10 or 16, lower case), at least
    // `width` of them.
    DiagLine& Digits(u64 value, u64 base, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        // Padding goes straight into the line and not through `digits`, so the width is not bound
        // by that array. The value 7 with width 3 gives 007.
        for (int i = n; i < width; ++i) {
            Char('0');
        }
        while (n > 0) {
            Char(digits[--n]);
        }
        return *this;
    }
    size_t Size() const {
        return size;
    }
    // Carries on after a short write and gives up on the first error, dropping the rest. The size
    // goes back to zero either way, so one object can build line after line.
    void WriteTo(int fd) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, buffer + done, size - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        size = 0;
    }

private:
    char buffer[640];
    size_t size = 0;
};

// Reads process memory through the kernel's checked copy: an address that is
// not readable gives false, never a fault (safe inside a signal handler).
bool DiagCheckedRead(u64 address, void* destination, size_t length) {
    // Refuses a range that wraps round the end of the address space.
    if (address + length < address) {
        return false;
    }
    iovec local{destination, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    // A copy that stops early, for example at the edge of a mapping, returns a smaller count and
    // is treated as a failure.
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) ==
           static_cast<long>(length);
}

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings are usable as durations.
s64 DiagSteadyNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<s64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A switch that tests may set: -1 until read from the environment.
bool DiagFlag(std::atomic<int>& cached, const char* name) {
    int value = cached.load(std::memory_order_relaxed);
    if (value < 0) {
        const int read = Common::Switch::Flag(Common::Switch::Env(name)) ? 1 : 0;
        int expected = -1;
        // Replaces only the unread state. If a test or another thread has stored a value since the
        // load above, that value stays and is the one read back.
        cached.compare_exchange_strong(expected, read);
        value = cached.load(std::memory_order_relaxed);
    }
    return value != 0;
}

// ---- GPU trace state ----

std::atomic<int> g_trace_on{-1};
// Number of trace events asked for so far, including those that Event leaves out of the output.
std::atomic<u64> g_trace_events{0};
// Steady-clock ns of the first timing use; 0 until then.
std::atomic<s64> g_trace_epoch{0};
// Counted whether or not tracing is on, since the state dump and tovigpu_frame_count read them.
std::array<std::atomic<u64>, ToviGpuTrace::CounterCount> g_trace_counters{};
std::atomic<u32> g_trace_phase{0};
std::atomic<u64> g_trace_phase_ms{0};
// The last packet of one kind. What `a` and `b` hold depends on the writer: data_sel and int_sel
// for a decoded EOP, the byte count in `a` for a written one, data_sel and the compute number for
// RELEASE_MEM. Each field is atomic by itself, so a dump during an update may show parts of two
// packets.
struct TraceLastRecord {
    std::atomic<u64> address{0};
    std::atomic<u64> data{0};
    std::atomic<u32> a{0};
    std::atomic<u32> b{0};
};
TraceLastRecord g_last_eop_decoded;
TraceLastRecord g_last_eop_written;
TraceLastRecord g_last_release_mem;
// One queue's current wait. `waiting` is stored last by WaitBegin, so a reader that sees it set
// finds the other fields already filled for that wait.
struct TraceWaitSlot {
    std::atomic<u64> address{0};
    std::atomic<u64> start{0};
    std::atomic<u32> reference{0};
    std::atomic<u32> mask{0};
    std::atomic<u32> function{0};
    std::atomic<u32> waiting{0};
    std::atomic<u32> memory{0};
};
// Indexed directly by queue number from 0, the graphics queue, up to and including MaxQueue; hence
// the extra element.
std::array<TraceWaitSlot, ToviGpuTrace::MaxQueue + 1> g_wait_slots;

// The first caller fixes the zero point and gets 0. If two threads race for it, the loser reloads
// the winner's value, which may lie after its own reading; that case also gives 0 instead of a
// huge unsigned number.
u64 TraceNowMs() {
    const s64 now = DiagSteadyNs();
    s64 epoch = g_trace_epoch.load();
    if (epoch == 0) {
        s64 expected = 0;
        g_trace_epoch.compare_exchange_strong(expected, now);
        epoch = g_trace_epoch.load();
    }
    return now > epoch ? static_cast<u64>(now - epoch) / 1000000 : 0;
}

// Indexed by Counter, so the order must follow that enum. A counter added without a name leaves a
// null pointer here, which the state dump would then follow.
constexpr const char* TraceCounterNames[ToviGpuTrace::CounterCount] = {
    "gfx submits",
    "submit done",
    "compute submits (DingDong)",
    "compute queues mapped",
    "EOP decoded",
    "EOP written",
    "EOS",
    "WriteData",
    "RELEASE_MEM",
    "waits not met at once",
};
// Indexed with the low three bits of the wait's function, so eight entries cover every value that
// can occur.
constexpr const char* TraceCompareNames[8] = {
    "always", "<", "<=", "==", "!=", ">=", ">", "reserved"};

// The numbers must match the Phase values passed to SetPhase, since the phase is stored as a plain
// u32.
const char* TracePhaseName(u32 phase) {
    switch (phase) {
    case 0:
        return "idle (waiting for work)";
    case 1:
        return "processing command buffers";
    case 2:
        return "end of submission: draining the draw pipeline";
    case 3:
        return "end of submission: waiting for deferred fences";
    default:
        return "?";
    }
}

const char* TraceQueueKind(u32 queue) {
    return queue == 0 ? "gfx" : "compute";
}

} // namespace

// ---- ToviGpuTrace ----

bool ToviGpuTrace::Enabled() {
    return DiagFlag(g_trace_on, "TOVI_GPU_TRACE");
}

void ToviGpuTrace::Event(const char* format, ...) {
    if (!Enabled()) {
        return;
    }
    const u64 n = g_trace_events.fetch_add(1);
    // Prints events 0 to 3999 and then only those whose number divides by 256, so the next one
    // after 3999 is 4096. The printed number still counts the skipped events, and a gap in it
    // shows how many there were.
    if (n >= 4000 && n % 256 != 0) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    // Cuts the message at 511 characters; the caller's format and arguments must match as for
    // printf.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "GPU trace %8llu ms #%llu: %s\n",
                 static_cast<unsigned long long>(TraceNowMs()), static_cast<unsigned long long>(n),
                 text);
}

void ToviGpuTrace::Count(Counter counter) {
    g_trace_counters[counter].fetch_add(1);
}

u64 ToviGpuTrace::Value(Counter counter) {
    return g_trace_counters[counter].load();
}

void ToviGpuTrace::SetPhase(Phase phase) {
    // The time is stored only when the phase really changes, so repeated calls with the same phase
    // do not restart the duration shown by the dump.
    if (g_trace_phase.exchange(phase) != phase) {
        g_trace_phase_ms.store(TraceNowMs());
    }
}

void ToviGpuTrace::EopDecoded(u64 address, u64 data, u32 data_sel, u32 int_sel) {
    // The count and the last record are kept even with tracing off, so that a dump can show them;
    // only the text line depends on the switch. EopWritten and ReleaseMem work the same way.
    Count(EopDecodedCount);
    g_last_eop_decoded.address = address;
    g_last_eop_decoded.data = data;
    g_last_eop_decoded.a = data_sel;
    g_last_eop_decoded.b = int_sel;
    Event("EOP decoded: address %#llx data %#llx data_sel %u int_sel %u",
          static_cast<unsigned long long>(address), static_cast<unsigned long long>(data), data_sel,
          int_sel);
}

void ToviGpuTrace::EopWritten(u64 address, u64 data, u32 bytes) {
    Count(EopWrittenCount);
    g_last_eop_written.address = address;
    g_last_eop_written.data = data;
    // `b` is left alone here, and the dump prints 0 in its place for this record.
    g_last_eop_written.a = bytes;
    Event("EOP written: address %#llx data %#llx (%u bytes)",
          static_cast<unsigned long long>(address), static_cast<unsigned long long>(data), bytes);
}

void ToviGpuTrace::ReleaseMem(u32 compute, u64 address, u64 data, u32 data_sel) {
    Count(ReleaseMemCount);
    g_last_release_mem.address = address;
    g_last_release_mem.data = data;
    g_last_release_mem.a = data_sel;
    g_last_release_mem.b = compute;
    Event("RELEASE_MEM compute %u: address %#llx data %#llx data_sel %u", compute,
          static_cast<unsigned long long>(address), static_cast<unsigned long long>(data),
          data_sel);
}

void ToviGpuTrace::WaitBegin(u32 queue, u64 address, u32 reference, u32 mask, u32 function,
                             bool memory) {
    // Numbers past the slot array are ignored, here and in WaitEnd, so they are neither counted
    // nor shown.
    if (queue > MaxQueue) {
        return;
    }
    Count(WaitsNotMet);
    TraceWaitSlot& slot = g_wait_slots[queue];
    slot.address = address;
    slot.reference = reference;
    slot.mask = mask;
    slot.function = function;
    slot.memory = memory ? 1 : 0;
    // The start time must be in place before `waiting` is set, or a dump could measure the new
    // wait from the start of an earlier one.
    slot.start = TraceNowMs();
    slot.waiting = 1;
    Event("WAIT_REG_MEM %s %u: %s %#llx & %#x %s %#x", TraceQueueKind(queue), queue,
          memory ? "memory" : "register", static_cast<unsigned long long>(address), mask,
          TraceCompareNames[function & 7], reference);
}

void ToviGpuTrace::WaitEnd(u32 queue) {
    if (queue > MaxQueue) {
        return;
    }
    TraceWaitSlot& slot = g_wait_slots[queue];
    // Clears the flag and tests it in one step. Ending a wait that was never begun, or ending it
    // twice, therefore prints nothing, and callers need not remember whether WaitBegin ran.
    if (slot.waiting.exchange(0) == 0) {
        return;
    }
    Event("WAIT_REG_MEM %s %u met after %llu ms", TraceQueueKind(queue), queue,
          static_cast<unsigned long long>(TraceNowMs() - slot.start.load()));
}

// Prints at most 128 dwords, eight to a line. `words` must be readable for that many, since they
// are read in place. Every line is an event of its own, so once the event limit is passed parts of
// a dump are left out like other events.
void ToviGpuTrace::Dump(const char* label, const u32* words, u64 count) {
    if (!Enabled() || words == nullptr) {
        return;
    }
    Event("%s: %llu dwords at %p%s", label, static_cast<unsigned long long>(count),
          static_cast<const void*>(words), count > 128 ? " (first 128)" : "");
    const u64 shown = std::min<u64>(count, 128);
    for (u64 first = 0; first < shown; first += 8) {
        char line[160];
        // The offset is in dwords, not bytes: the second line starts with +008. A full line takes
        // 7 characters for the offset and 9 for each word, 79 in all.
        int length =
            std::snprintf(line, sizeof line, "  +%03llx:", static_cast<unsigned long long>(first));
        for (u64 i = first; i < std::min<u64>(shown, first + 8) && length < 150; ++i) {
            length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length),
                                    " %08x", words[i]);
        }
        Event("%s", line);
    }
}

void ToviGpuTrace::SetEnabledForTests(bool on) {
    g_trace_on.store(on ? 1 : 0);
}

void ToviGpuTrace::ResetEventsForTests() {
    g_trace_events.store(0);
}

// The number of finished submissions counted so far; it grows whether or not tracing is on.
TOVIGPU_EXPORT uint64_t tovigpu_frame_count(void) {
    return ToviGpuTrace::Value(ToviGpuTrace::SubmitDone);
}

// Uses only atomics, the stack buffer and direct writes, and takes no lock, so a thread stuck
// elsewhere cannot hold it up. Each line is written as soon as it is complete, so earlier lines
// are out even if a later step does not finish.
TOVIGPU_EXPORT void tovigpu_dump_gpu_state(void) {
    const u64 now = TraceNowMs();
    DiagLine line;
    line.Text("GPU state at ").Dec(now).Text(" ms:\n").WriteTo(2);
    const u32 phase = g_trace_phase.load();
    line.Text("  command thread: ").Text(TracePhaseName(phase)).Text(" for ");
    // A phase may begin after `now` was taken. The minimum turns that into 0 ms; a plain
    // difference of 5000 and 5003 would wrap round.
    line.Dec(now - std::min(now, g_trace_phase_ms.load())).Text(" ms\n").WriteTo(2);
    for (u32 i = 0; i < ToviGpuTrace::CounterCount; ++i) {
        line.Text("  ").Text(TraceCounterNames[i]).Text(": ").Dec(g_trace_counters[i].load());
        line.Char('\n').WriteTo(2);
    }
    const auto last = [&](const char* name, const TraceLastRecord& r, bool second) {
        line.Text("  last ").Text(name).Text(": address ").Hex(r.address.load());
        line.Text(" data ").Hex(r.data.load()).Text(" (select ").Dec(r.a.load()).Text(", ");
        line.Dec(second ? r.b.load() : 0).Text(")\n").WriteTo(2);
    };
    last("EOP decoded", g_last_eop_decoded, true);
    last("EOP written", g_last_eop_written, false);
    last("RELEASE_MEM", g_last_release_mem, true);
    bool any = false;
    for (u32 queue = 0; queue <= ToviGpuTrace::MaxQueue; ++queue) {
        const TraceWaitSlot& slot = g_wait_slots[queue];
        if (slot.waiting.load() == 0) {
            continue;
        }
        any = true;
        const u64 address = slot.address.load();
        const bool memory = slot.memory.load() != 0;
        line.Text("  queue ").Text(TraceQueueKind(queue)).Char(' ').Dec(queue);
        line.Text(" WAITING ").Dec(now - std::min(now, slot.start.load())).Text(" ms: ");
        line.Text(memory ? "memory" : "register").Char(' ').Hex(address);
        line.Text(" & ").Hex(slot.mask.load()).Char(' ');
        line.Text(TraceCompareNames[slot.function.load() & 7]).Char(' ').Hex(slot.reference.load());
        // For a register wait the address is not a memory address, so only memory waits have their
        // current value read.
        if (address != 0 && memory) {
            // The waited word through the checked read: an unmapped or
            // protected word is reported, never read in place.
            u32 value = 0;
            if (DiagCheckedRead(address, &value, sizeof value)) {
                line.Text(" (now ").Hex(value).Char(')');
            } else {
                line.Text(" (now unreadable)");
            }
        }
        line.Char('\n').WriteTo(2);
    }
    if (!any) {
        line.Text("  no queue is in a WAIT_REG_MEM\n").WriteTo(2);
    }
}

// ---- ToviLatency ----

namespace {

std::atomic<int> g_latency_on{-1};
std::atomic<s64 (*)()> g_latency_clock{nullptr};
// The total and maximum are in nanoseconds. The three fields are updated separately, so a report
// running beside Add may put one sample's count and time in different windows.
struct LatencyKindStats {
    std::atomic<u64> count{0};
    std::atomic<u64> total{0};
    std::atomic<u64> max{0};
};
std::array<LatencyKindStats, ToviLatency::KindCount> g_latency;
// Clock reading at which the current window began; 0 means that no sample has opened one yet.
std::atomic<s64> g_latency_window{0};

constexpr const char* LatencyNames[ToviLatency::KindCount] = {
    "compute fence (submit -> written)",   "graphics fence (submit -> written)",
    "readback: to the GPU command thread", "readback: recording the copy",
    "readback: waiting for the GPU",       "readback: writing it back",
    "eager copy: waiting for the GPU",     "compute: submit -> first packet",
    "compute: first packet -> its fence",  "compute fence: waiting for the recorder",
};

} // namespace

bool ToviLatency::Enabled() {
    return DiagFlag(g_latency_on, "TOVI_LATENCY");
}

s64 ToviLatency::Now() {
    return DiagSteadyNs();
}

void ToviLatency::Add(Kind kind, s64 ns) {
    // A negative duration would become an enormous unsigned one, so it is dropped.
    if (ns < 0 || !Enabled()) {
        return;
    }
    LatencyKindStats& stats = g_latency[kind];
    stats.count.fetch_add(1);
    stats.total.fetch_add(static_cast<u64>(ns));
    u64 max = stats.max.load();
    // A failed exchange loads the current maximum into `max`, so the loop ends once this sample is
    // stored or a larger one is found.
    while (static_cast<u64>(ns) > max &&
           !stats.max.compare_exchange_weak(max, static_cast<u64>(ns))) {
    }
    const auto clock = g_latency_clock.load();
    const s64 now = clock != nullptr ? clock() : DiagSteadyNs();
    s64 start = g_latency_window.load();
    // The first sample only opens the window. No timer is involved: a window closes when a sample
    // arrives at least five seconds after its start, so in a quiet spell it lasts longer.
    if (start == 0) {
        g_latency_window.compare_exchange_strong(start, now);
        return;
    }
    if (now - start < 5000000000ll) {
        return;
    }
    // Several threads may see the window as over, but one succeeds in moving its start, and that
    // one prints the report.
    if (!g_latency_window.compare_exchange_strong(start, now)) {
        return;
    }
    std::puts("Latency (5 s):");
    for (u32 k = 0; k < KindCount; ++k) {
        // Each value is read and cleared in one step, so samples added during the report count
        // towards the next window.
        const u64 count = g_latency[k].count.exchange(0);
        const u64 total = g_latency[k].total.exchange(0);
        const u64 largest = g_latency[k].max.exchange(0);
        if (count == 0) {
            continue;
        }
        // Nanoseconds become microseconds for the average and maximum and milliseconds for the
        // total: 3 samples totalling 6000000 ns show an average of 2000.0 us and a total of 6.0
        // ms.
        std::printf("  %-40s %7llu x, avg %8.1f us, max %8.1f us, total %7.1f ms\n",
                    LatencyNames[k], static_cast<unsigned long long>(count),
                    static_cast<double>(total) / 1000.0 / static_cast<double>(count),
                    static_cast<double>(largest) / 1000.0, static_cast<double>(total) / 1e6);
    }
    std::fflush(stdout);
}

void ToviLatency::SetEnabledForTests(bool on) {
    g_latency_on.store(on ? 1 : 0);
}

void ToviLatency::SetClockForTests(s64 (*clock)()) {
    g_latency_clock.store(clock);
    // Readings of two different clocks cannot be compared, so the window opens afresh with the
    // next sample.
    g_latency_window.store(0);
}

// ---- ToviReadbackDiff ----

namespace {

std::atomic<int> g_diff_on{-1};
std::atomic<bool (*)(u64, void*, u64)> g_diff_reader{nullptr};
std::atomic<s64 (*)()> g_diff_clock{nullptr};

// A written buffer range, keyed in the map by its start address. The last three counts cover the
// current window, while the size, shader and V# size are carried over to later windows.
struct ReadbackBinding {
    u64 size = 0;
    u64 shader = 0;
    u64 vsharp_size = 0;
    u64 bound = 0;
    u64 unchanged = 0;
    u64 changed = 0;
};

// All fields are guarded by the mutex. Despite the report's wording, the counts are of pieces cut
// at 4096-byte boundaries, so the first or last piece of an apply may be shorter than a page.
struct ReadbackDiffState {
    std::mutex mutex;
    std::map<u64, ReadbackBinding> bindings;
    u64 applies = 0;
    u64 unchanged = 0;
    u64 changed = 0;
    u64 unchanged_bytes = 0;
    u64 changed_bytes = 0;
    u64 outside_unchanged = 0;
    u64 outside_changed = 0;
    s64 window_start = 0;
};

ReadbackDiffState& DiffState() {
    // Never destroyed: a write-back may still be compared while the process
    // exits.
    static ReadbackDiffState& state = *new ReadbackDiffState;
    return state;
}

bool DiffRead(u64 address, void* destination, u64 length) {
    // A reader set by a test takes precedence. Without one and without the weakly bound function
    // the read fails, and NoteApply then counts nothing.
    if (const auto reader = g_diff_reader.load()) {
        return reader(address, destination, length);
    }
    if (runtime_memory_read_backing == nullptr) {
        return false;
    }
    return runtime_memory_read_backing(address, destination, length);
}

// Prints one window and resets its counts. The caller must hold the state's mutex, which also
// keeps the map still while `listed` points into it.
void DiffReport(ReadbackDiffState& s) {
    const u64 pieces = s.unchanged + s.changed;
    std::printf("Readback diff (5 s): %llu applies, %llu pages back from the GPU, %llu unchanged "
                "(%.0f%%), %.1f MB unchanged / %.1f MB changed; outside written bindings: %llu "
                "unchanged, %llu changed\n",
                static_cast<unsigned long long>(s.applies), static_cast<unsigned long long>(pieces),
                static_cast<unsigned long long>(s.unchanged),
                pieces != 0 ? static_cast<double>(s.unchanged) * 100.0 / static_cast<double>(pieces)
                            : 0.0,
                static_cast<double>(s.unchanged_bytes) / 1048576.0,
                static_cast<double>(s.changed_bytes) / 1048576.0,
                static_cast<unsigned long long>(s.outside_unchanged),
                static_cast<unsigned long long>(s.outside_changed));
    std::vector<std::pair<u64, const ReadbackBinding*>> listed;
    for (const auto& [start, binding] : s.bindings) {
        if (binding.unchanged != 0 || binding.changed != 0) {
            listed.emplace_back(start, &binding);
        }
    }
    // Puts the bindings with the most unchanged pieces first. The sort is stable, so equal ones
    // stay in address order as the map gave them.
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        return a.second->unchanged > b.second->unchanged;
    });
    for (size_t i = 0; i < std::min<size_t>(10, listed.size()); ++i) {
        const ReadbackBinding& b = *listed[i].second;
        std::printf("  binding %#llx +%llu KiB (V# %llu KiB, shader %#llx): bound for writes %llu "
                    "times, pages back unchanged %llu, changed %llu\n",
                    static_cast<unsigned long long>(listed[i].first),
                    static_cast<unsigned long long>(b.size / 1024),
                    static_cast<unsigned long long>(b.vsharp_size / 1024),
                    static_cast<unsigned long long>(b.shader),
                    static_cast<unsigned long long>(b.bound),
                    static_cast<unsigned long long>(b.unchanged),
                    static_cast<unsigned long long>(b.changed));
    }
    std::fflush(stdout);
    s.applies = s.unchanged = s.changed = 0;
    s.unchanged_bytes = s.changed_bytes = 0;
    s.outside_unchanged = s.outside_changed = 0;
    // Up to 65536 bindings keep their ranges for later windows. Beyond that the map is emptied to
    // limit its growth, and pieces count as outside until their bindings are noted again.
    if (s.bindings.size() <= 65536) {
        for (auto& [start, binding] : s.bindings) {
            binding.bound = binding.unchanged = binding.changed = 0;
        }
    } else {
        s.bindings.clear();
    }
}

} // namespace

bool ToviReadbackDiff::Enabled() {
    return DiagFlag(g_diff_on, "TOVI_READBACK_DIFF");
}

void ToviReadbackDiff::NoteBinding(u64 start, u64 size, u64 shader, u64 vsharp_size) {
    if (!Enabled() || size == 0) {
        return;
    }
    ReadbackDiffState& s = DiffState();
    std::scoped_lock lock{s.mutex};
    ReadbackBinding& b = s.bindings[start];
    // Bindings that share a start are merged under the largest size seen, while the shader and V#
    // size are those of the latest one.
    b.size = std::max(b.size, size);
    b.shader = shader;
    b.vsharp_size = vsharp_size;
    ++b.bound;
}

void ToviReadbackDiff::NoteApply(u64 address, const void* data, u64 length) {
    if (!Enabled() || length == 0 || data == nullptr) {
        return;
    }
    // One buffer per thread, grown when needed and never shrunk, so most applies allocate nothing
    // and the read below happens outside the mutex.
    thread_local std::vector<u8> scratch;
    if (scratch.size() < length) {
        scratch.resize(length);
    }
    // Fetches what memory holds now, so this must run before the new data is written; afterwards
    // the data would be compared with itself.
    if (!DiffRead(address, scratch.data(), length)) {
        return;
    }
    const u8* bytes = static_cast<const u8*>(data);
    ReadbackDiffState& s = DiffState();
    std::scoped_lock lock{s.mutex};
    ++s.applies;
    const u64 end = address + length;
    for (u64 p = address; p < end;) {
        // Cuts the range at page boundaries: address 0x1F00 with length 0x300 gives a piece of
        // 0x100 bytes up to 0x2000 and one of 0x200 after it.
        const u64 piece_end = std::min((p & ~u64{4095}) + 4096, end);
        const u64 piece = piece_end - p;
        const bool changed =
            std::memcmp(scratch.data() + (p - address), bytes + (p - address), piece) != 0;
        ReadbackBinding* binding = nullptr;
        // Walks back from the last binding that starts at or before p. Bindings may overlap, so
        // the nearest can be too short while an earlier one still covers p: with 0x2000 of size
        // 0x100 and 0x1000 of size 0x4000, p = 0x3000 misses the first and matches the second.
        // Sixteen steps bound the cost, and the piece's first byte alone decides.
        auto it = s.bindings.upper_bound(p);
        for (int examined = 0; examined < 16 && it != s.bindings.begin(); ++examined) {
            --it;
            if (p - it->first < it->second.size) {
                binding = &it->second;
                break;
            }
        }
        if (changed) {
            ++s.changed;
            s.changed_bytes += piece;
            // Adds to the binding's own count, or to the outside count when no binding was found;
            // the piece is in the overall count either way.
            ++(binding != nullptr ? binding->changed : s.outside_changed);
        } else {
            ++s.unchanged;
            s.unchanged_bytes += piece;
            ++(binding != nullptr ? binding->unchanged : s.outside_unchanged);
        }
        p = piece_end;
    }
    const auto clock = g_diff_clock.load();
    const s64 now = clock != nullptr ? clock() : DiagSteadyNs();
    if (s.window_start == 0) {
        s.window_start = now;
    } else if (now - s.window_start >= 5000000000ll) {
        s.window_start = now;
        DiffReport(s);
    }
}

void ToviReadbackDiff::SetEnabledForTests(bool on) {
    g_diff_on.store(on ? 1 : 0);
}

void ToviReadbackDiff::SetReaderForTests(bool (*read)(u64, void*, u64)) {
    g_diff_reader.store(read);
}

// Starts from an empty state, bindings included, so that a test sees only what it notes itself.
void ToviReadbackDiff::SetClockForTests(s64 (*clock)()) {
    g_diff_clock.store(clock);
    ReadbackDiffState& s = DiffState();
    std::scoped_lock lock{s.mutex};
    s.window_start = 0;
    s.bindings.clear();
    s.applies = s.unchanged = s.changed = 0;
    s.unchanged_bytes = s.changed_bytes = 0;
    s.outside_unchanged = s.outside_changed = 0;
}

// ---- ToviWriteLog ----

namespace {

// -1 until the environment is read, then 0 for off, 1 for the calls to Note and 2 for the calls to
// NoteIntent.
std::atomic<int> g_write_log_mode{-1};
// The rings: 40 MiB of entries, reserved with the library, and the watch
// ring of writes that stored the watched word.
ToviWriteLog::Entry g_write_ring[ToviWriteLog::RingSize];
// Counts the writes logged and also names the next slot: write n goes to n modulo RingSize, so the
// newest RingSize writes are kept.
std::atomic<u64> g_write_total{0};
ToviWriteLog::Entry g_watch_ring[ToviWriteLog::WatchSize];
std::atomic<u64> g_watch_total{0};
// The kernel thread id, fetched once per thread to save a system call on each write. Thread ids
// are positive, so 0 can mean not fetched yet.
thread_local u32 t_write_log_tid = 0;

// Stores the fields one by one without a lock. Each field is whole, but a reader that meets a
// writer on the same slot may get fields of two writes. WriteLogLoad is the matching read.
void WriteLogStore(ToviWriteLog::Entry& slot, const ToviWriteLog::Entry& entry) {
    __atomic_store_n(&slot.address, entry.address, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.length, entry.length, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.first, entry.first, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.tsc, entry.tsc, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.source, entry.source, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.tid, entry.tid, __ATOMIC_RELAXED);
}

ToviWriteLog::Entry WriteLogLoad(const ToviWriteLog::Entry& slot) {
    ToviWriteLog::Entry e;
    e.address = __atomic_load_n(&slot.address, __ATOMIC_RELAXED);
    e.length = __atomic_load_n(&slot.length, __ATOMIC_RELAXED);
    e.first = __atomic_load_n(&slot.first, __ATOMIC_RELAXED);
    e.tsc = __atomic_load_n(&slot.tsc, __ATOMIC_RELAXED);
    e.source = __atomic_load_n(&slot.source, __ATOMIC_RELAXED);
    e.tid = __atomic_load_n(&slot.tid, __ATOMIC_RELAXED);
    return e;
}

const char* WriteSourceName(u32 source) {
    // Indexed by Source, so the order must follow that enum and the bound below must grow with the
    // list.
    static constexpr const char* names[] = {
        "backing", "WriteData", "fence", "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)"};
    return source < 6 ? names[source] : "?";
}

// "Write log: TAG SOURCE ADDRESS +LENGTH first FIRST tid TID, S s before the
// fault".
void WriteLogLine(DiagLine& line, const char* tag, const ToviWriteLog::Entry& e, u64 now) {
    // Signed, because a write may be logged after `now` was read; it then shows a negative time.
    const s64 ticks = static_cast<s64>(now - e.tsc);
    // Seconds at a nominal 3 GHz counter, in thousandths, rounded.
    const s64 thousandths = ticks >= 0 ? (ticks + 1500000) / 3000000 : (ticks - 1500000) / 3000000;
    line.Text("Write log: ").Text(tag).Char(' ').Text(WriteSourceName(e.source)).Char(' ');
    line.Hex(e.address).Text(" +").Dec(e.length).Text(" first ").Hex(e.first);
    line.Text(" tid ").Dec(e.tid).Text(", ").Fixed3(thousandths).Text(" s before the fault\n");
    line.WriteTo(2);
}

} // namespace

int ToviWriteLog::Mode() {
    int mode = g_write_log_mode.load(std::memory_order_relaxed);
    if (mode < 0) {
        const char* text = Common::Switch::Env("TOVI_WRITE_LOG");
        const int read = text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
        int expected = -1;
        // A negative number in the environment must not look like the unread state, so its sign
        // bit is cleared: -1 becomes 2147483647. Text without a number gives 0, which is off.
        g_write_log_mode.compare_exchange_strong(expected, read < 0 ? read & 0x7fffffff : read);
        mode = g_write_log_mode.load(std::memory_order_relaxed);
    }
    return mode;
}

bool ToviWriteLog::Enabled() {
    return Mode() == 1;
}

// Note and NoteIntent share one recorder, but each works in its own mode, so a caller may place
// both around the same write and it is logged once at most.
void ToviWriteLog::Note(u64 address, const void* data, u64 length, Source source) {
    if (Mode() == 1) {
        Record(address, data, length, source);
    }
}

void ToviWriteLog::NoteIntent(u64 address, const void* data, u64 length, Source source) {
    if (Mode() == 2) {
        Record(address, data, length, source);
    }
}

void ToviWriteLog::Record(u64 address, const void* data, u64 length, Source source) {
    if (t_write_log_tid == 0) {
        t_write_log_tid = static_cast<u32>(syscall(SYS_gettid));
    }
    Entry entry{address, length, 0, __rdtsc(), source, t_write_log_tid};
    if (data != nullptr) {
        // Keeps at most the first eight bytes. A shorter write leaves the upper bytes of `first`
        // zero, and a write without data leaves it zero altogether.
        std::memcpy(&entry.first, data, std::min<u64>(length, 8));
    }
    // The atomic add gives each writer its own slot number, so threads need no lock; the entry
    // from RingSize writes earlier is overwritten.
    const u64 n = g_write_total.fetch_add(1);
    WriteLogStore(g_write_ring[n % RingSize], entry);
    // Only short writes are searched for the watched word, which limits the work added to each
    // one.
    if (length > 64 || data == nullptr) {
        return;
    }
    const u8* bytes = static_cast<const u8*>(data);
    // Starts at the first address divisible by 8: for address 0x1003 the offset is 5 and the first
    // word tested is at 0x1008. Only whole aligned words are tested.
    for (u64 i = (0 - address) & 7; i + 8 <= length; i += 8) {
        u64 word;
        std::memcpy(&word, bytes + i, 8);
        if (word == WatchedWord) {
            const u64 w = g_watch_total.fetch_add(1);
            // The address stored is that of the word itself, while the length is that of the whole
            // write.
            WriteLogStore(g_watch_ring[w % WatchSize],
                          Entry{address + i, length, WatchedWord, entry.tsc, source, entry.tid});
        }
    }
}

u64 ToviWriteLog::Total() {
    return g_write_total.load();
}

ToviWriteLog::Entry ToviWriteLog::At(u64 n) {
    // `n` should be among the last RingSize writes below Total. An older number lands on a slot
    // that a newer write has since taken. WatchAt follows the same rule with WatchSize.
    return WriteLogLoad(g_write_ring[n % RingSize]);
}

u64 ToviWriteLog::WatchTotal() {
    return g_watch_total.load();
}

ToviWriteLog::Entry ToviWriteLog::WatchAt(u64 n) {
    return WriteLogLoad(g_watch_ring[n % WatchSize]);
}

void ToviWriteLog::SetModeForTests(int mode) {
    // Storing -1 makes the next call of Mode read the environment again.
    g_write_log_mode.store(mode);
}

// Expects the ucontext_t that a signal handler receives. It prints the registers, the watched-word
// hits, the memory around RAX and then three searches through the ring, newest write first, each
// with its own line limit.
TOVIGPU_EXPORT void tovigpu_dump_guest_writes(void* context) {
    if (ToviWriteLog::Mode() == 0 || context == nullptr) {
        return;
    }
    const greg_t* g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    const u64 rax = static_cast<u64>(g[REG_RAX]);
    DiagLine line;
    static constexpr std::pair<const char*, int> shown[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
        {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15},
    };
    for (const auto& [name, index] : shown) {
        line.Text("Write log: ").Text(name).Char('=').Hex(static_cast<u64>(g[index])).Char('\n');
        line.WriteTo(2);
    }
    const u64 now = __rdtsc();
    const u64 watches = g_watch_total.load();
    // Starts at the oldest hit still in the ring, or at 0 while fewer than WatchSize have been
    // logged, and prints in the order they were logged.
    for (u64 n = watches - std::min<u64>(watches, ToviWriteLog::WatchSize); n < watches; ++n) {
        WriteLogLine(line, "pattern", ToviWriteLog::WatchAt(n), now);
    }
    // The memory around RAX through the checked read: RAX may hold anything
    // at a fault, so a word that cannot be read is printed as such.
    for (u64 i = 0; i < 18; ++i) {
        // Eighteen words from RAX - 48 to RAX + 88, the same 144 bytes that the "in block" search
        // below covers.
        const u64 address = rax - 48 + 8 * i;
        u64 value = 0;
        line.Text("Write log: [").Hex(address).Text("] = ");
        if (DiagCheckedRead(address, &value, sizeof value)) {
            line.Hex(value);
        } else {
            line.Text("unreadable");
        }
        line.Char('\n').WriteTo(2);
    }
    const u64 total = g_write_total.load();
    // The total is read once, so the searches cover a fixed range of numbers. Other threads may
    // still log, and a slot may then already hold a newer write.
    const u64 oldest = total - std::min<u64>(total, ToviWriteLog::RingSize);
    if (total > 0) {
        int lines = 0;
        const u64 lo = rax - 48;
        const u64 hi = rax + 96;
        // Counts down with n one above the entry read, so the unsigned counter cannot pass below
        // zero when the oldest is 0.
        for (u64 n = total; n > oldest && lines < 200; --n) {
            const ToviWriteLog::Entry e = ToviWriteLog::At(n - 1);
            // Two half-open ranges overlap when each starts before the other ends, so a write that
            // ends exactly at `lo` is not shown.
            if (e.address < hi && lo < e.address + e.length) {
                WriteLogLine(line, "in block", e, now);
                ++lines;
            }
        }
        lines = 0;
        for (u64 n = total; n > oldest && lines < 40; --n) {
            const ToviWriteLog::Entry e = ToviWriteLog::At(n - 1);
            // Looks at both 32-bit halves of the first eight bytes, so the value is found at
            // offset 0 or 4 of a write.
            if ((e.first & 0xFFFFFFFFu) == 0x53 || (e.first >> 32) == 0x53) {
                WriteLogLine(line, "value 0x53", e, now);
                ++lines;
            }
        }
    }
    const u64 registers[8] = {
        static_cast<u64>(g[REG_R15]), static_cast<u64>(g[REG_R14]), static_cast<u64>(g[REG_RDI]),
        static_cast<u64>(g[REG_RSI]), static_cast<u64>(g[REG_RDX]), static_cast<u64>(g[REG_RCX]),
        static_cast<u64>(g[REG_RAX]), static_cast<u64>(g[REG_RBX]),
    };
    int near_lines = 0;
    for (u64 n = total; n > oldest && near_lines < 64; --n) {
        const ToviWriteLog::Entry e = ToviWriteLog::At(n - 1);
        for (const u64 r : registers) {
            // Matches writes within 4096 bytes of a register's value. For a register of 0x5000 a
            // write at 0x5F00 is near and one at 0x6000 is not. The distance is added on both
            // sides because a subtraction could wrap for small values.
            if (e.address < r + 4096 && r < e.address + e.length + 4096) {
                WriteLogLine(line, "near", e, now);
                ++near_lines;
                // One line per write, even when it is near several registers.
                break;
            }
        }
    }
    line.Text("Write log: ").Dec(total).Text(" writes logged\n").WriteTo(2);
}

// ---- ToviRegion ----

namespace {

// A null `file` means that the trace is off. The mutex guards the file, the set of pipelines
// already written and the start time.
struct RegionTrace {
    std::mutex mutex;
    FILE* file = nullptr;
    std::unordered_set<u64> seen;
    s64 start = 0;
};

// The exit handler is a plain function without captures, so it reaches the state through this
// pointer.
RegionTrace* g_region = nullptr;

RegionTrace& RegionState() {
    // The initialiser runs once, even when several threads arrive together. The state is never
    // deleted, so a call made after the exit handler finds a null file and does nothing.
    static RegionTrace* const state = [] {
        g_region = new RegionTrace;
        g_region->start = DiagSteadyNs();
        if (Common::Switch::Flag(Common::Switch::Env("TOVI_REGION_TRACE"))) {
            const char* folder = Common::Switch::Env("TOVI_GPU_USER_DIR");
            // An unset or empty folder variable means the current directory.
            const std::filesystem::path path =
                (folder != nullptr && folder[0] != '\0' ? std::filesystem::path{folder}
                                                        : std::filesystem::current_path()) /
                "region_trace.tsv";
            g_region->file =
                Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate, false);
            if (g_region->file != nullptr) {
                std::printf("Region trace: writing %s (TOVI_REGION_TRACE=1)\n", path.c_str());
            }
        }
        std::atexit([] {
            std::scoped_lock lock{g_region->mutex};
            if (g_region->file != nullptr) {
                std::fclose(g_region->file);
                g_region->file = nullptr;
            }
            g_region->seen.clear();
        });
        return g_region;
    }();
    return *state;
}

long long RegionMs(const RegionTrace& r) {
    // Callers hold the mutex, because ReopenForTests may set a new start time.
    return static_cast<long long>((DiagSteadyNs() - r.start) / 1000000);
}

} // namespace

bool ToviRegion::Enabled() {
    // The first call from any of these functions creates the state and, if the switch is set,
    // opens the file.
    RegionTrace& r = RegionState();
    std::scoped_lock lock{r.mutex};
    return r.file != nullptr;
}

void ToviRegion::NoteOpen(const char* name) {
    if (name == nullptr) {
        return;
    }
    RegionTrace& r = RegionState();
    const size_t length = std::strlen(name);
    // Goes on only for names that end in ".xpps" with at least one character before it; the
    // comparison is case-sensitive.
    if (length <= 5 || std::strcmp(name + length - 5, ".xpps") != 0) {
        return;
    }
    const char* slash = std::strrchr(name, '/');
    // Only the part after the last slash is written, so the line does not depend on where the file
    // lies.
    const char* base = slash != nullptr ? slash + 1 : name;
    std::scoped_lock lock{r.mutex};
    if (r.file == nullptr) {
        return;
    }
    std::fprintf(r.file, "O\t%lld\t%s\n", RegionMs(r), base);
    // Flushed after each line, so the lines written so far are in the file even if the process
    // ends without running its exit handlers.
    std::fflush(r.file);
}

void ToviRegion::NotePipeline(char kind, u64 hash, bool flag) {
    RegionTrace& r = RegionState();
    std::scoped_lock lock{r.mutex};
    if (r.file == nullptr) {
        return;
    }
    // Mixes the kind into the top byte, so the same hash under two kinds makes two entries: hash
    // 0x12 with kind 'c' (0x63) gives 0x6300000000000012.
    const u64 key = hash ^ (u64{static_cast<u8>(kind)} << 56);
    // Each pipeline is written once, at its first use; a later call with another flag adds no
    // line.
    if (!r.seen.insert(key).second) {
        return;
    }
    std::fprintf(r.file, "P\t%lld\t%c\t%#llx\t%c\n", RegionMs(r), kind,
                 static_cast<unsigned long long>(hash), flag ? 'r' : 'm');
    std::fflush(r.file);
}

void ToviRegion::ReopenForTests() {
    RegionTrace& r = RegionState();
    std::scoped_lock lock{r.mutex};
    // Closes the old stream first, since the new one may truncate the same path. Clearing the set
    // lets pipelines already seen be written again.
    if (r.file != nullptr) {
        std::fclose(r.file);
        r.file = nullptr;
    }
    r.seen.clear();
    r.start = DiagSteadyNs();
    if (Common::Switch::Flag(Common::Switch::Env("TOVI_REGION_TRACE"))) {
        const char* folder = Common::Switch::Env("TOVI_GPU_USER_DIR");
        const std::filesystem::path path =
            (folder != nullptr && folder[0] != '\0' ? std::filesystem::path{folder}
                                                    : std::filesystem::current_path()) /
            "region_trace.tsv";
        r.file = Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate, false);
    }
}

// ---- ToviSampler ----

void ToviSampler::RegisterThisThread(const char*) {}

void ToviSampler::ComputeWaiting(int) {}
