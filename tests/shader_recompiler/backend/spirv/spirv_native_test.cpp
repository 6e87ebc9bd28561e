// GPU-direct emission on lavapipe: GCN compute programs compiled under an
// active native-emission record read their user data and buffer ranges from
// native draw records and the native table that the test writes by hand, and
// reach guest memory through a device-address page table; untranslatable
// ranges mark the fault bitmap. Every module passes spirv-val. The workgroup
// id X stands for the draw index.
#include <algorithm>
#include <array>
#include <map>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/page_table_bits.h"
#include "compute_runner.h"
#include "gcn_compute.h"
#include "gcn_graphics.h"
#include "native_scene.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace {

using spirv_testing::GcnCompute;
using namespace Shader::Native;

constexpr u32 Threads = GcnCompute::GroupSize;
// The page count the tests are written for: a page table over 36 address
// bits (32 MiB), and the device-address constant reads on. Both switches
// are read on first use, after this.
constexpr u64 NumPages = 1ULL << 22;
const bool switches_set = [] {
    setenv("ORVANE_PT_BITS", "36", 1);
    setenv("TOVI_DIRECT_MEMORY_ACCESS", "1", 1);
    return true;
}();
constexpr u32 PageWords = spirv_testing::GuestMemory::PageWords;

// Each thread loads dword tid of the buffer at s[0:3], adds user-data word
// s8 and stores the sum at dword tid of the buffer at s[4:7].
constexpr const char* kLoadAddStore = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, s8, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
)";

// The same with 16-bit and 8-bit loads: dword tid of the output gets
// ushort tid + ubyte tid of the input.
constexpr const char* kNarrowLoads = R"(
v_lshlrev_b32 v1, 1, v0
buffer_load_ushort v2, v1, s[0:3], 0 offen
buffer_load_ubyte v3, v0, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, v2, v3
v_lshlrev_b32 v4, 2, v0
buffer_store_dword v2, v4, s[4:7], 0 offen
s_endpgm
)";

// Guest memory of one run (GuestMemory), the bound windows of the two
// guest buffers (input s[0:3], output s[4:7]), the native table, the records
// of the ring and the report buffer.
struct Scene : spirv_testing::GuestMemory {
    Scene() : GuestMemory{NumPages} {}

    std::vector<u32> bound_input = std::vector<u32>(Threads, 0);
    std::vector<u32> bound_output;
    spirv_testing::NativeTable table{};
    std::map<u32, spirv_testing::NativeRecord> records; // by ring index
    // Further buffers reached only by device address, and the table words
    // (low, then high at word + 1) that receive their addresses.
    std::vector<std::vector<u32>> by_address;
    std::vector<std::pair<u32, u32>> address_words;
    std::vector<u32> report = std::vector<u32>(Report::WordsWithSegments, 0);

    spirv_testing::NativeRecord& RecordOfDraw(u32 draw) {
        const u32 ring = (table[Table::RingBase] + draw) & table[Table::RingMask];
        return records[ring];
    }
    static void SetBuffer(spirv_testing::NativeRecord& record, u32 t, u64 guest, u32 size) {
        spirv_testing::SetRecordBuffer(record, t, guest, size);
    }
};

struct Compiled {
    GcnCompute::Outcome outcome;
    spirv_testing::TranslatedProgram translated;
    // Buffer index of the test buffers (input, output) in the record.
    u32 input_index{};
    u32 output_index{};
    // Record words of the user-data registers the program reads.
    std::map<u32, u32> user_data_word;
};

constexpr u64 OutputGuest = 0x2'0000'0000ULL; // page 0x80000
constexpr u64 InputPage = 0xC0000;            // guest 0x3'0000'0000

constexpr u32 RecordsBinding = 2;
constexpr u32 TableBinding = 3;
constexpr u32 ReportBinding = 4;

Shader::NativeEmit Record(u32 pt_level, u32 seg_level) {
    Shader::NativeEmit record{};
    record.active = true;
    record.records_binding = RecordsBinding;
    record.table_binding = TableBinding;
    record.page_table_report_binding = ReportBinding;
    Shader::ApplyNativeLevels(record, true, pt_level, seg_level);
    return record;
}

// The harness as the GPU-direct tests use it: the device's profile with
// buffer offsets, the input buffer's V# at s[0:3] and the output's at s[4:7].
void SetUpHarness(GcnCompute& gcn) {
    gcn.profile = spirv_testing::DeviceProfile();
    gcn.profile.needs_buffer_offsets = true;
    gcn.AddBuffer(0, std::vector<u32>(Threads, 0));
    gcn.AddBuffer(4, std::vector<u32>(Threads, 0));
}

// Translates and emits `source` under `record`; the module must pass
// spirv-val. `patch`, when given, edits the translated program before
// emission.
void CompileNative(GcnCompute& gcn, const std::string& source, const Shader::NativeEmit& record,
                   Compiled& out, const std::function<void(Shader::IR::Program&)>& patch = {}) {
    out.outcome = gcn.TranslateOnly(source, out.translated);
    if (!out.outcome.assembled || !out.outcome.error.empty()) {
        return;
    }
    if (patch) {
        patch(*out.translated.program);
    }
    const Shader::Info& info = *out.translated.info;
    Shader::Backend::Bindings bindings{};
    {
        Shader::NativeEmitScope scope{record};
        out.outcome.spirv = Shader::Backend::SPIRV::EmitSPIRV(
            gcn.profile, out.translated.runtime_info, *out.translated.program, bindings);
    }
    out.outcome.disassembly = spirv_testing::Disassemble(out.outcome.spirv);
    const auto validation = spirv_testing::Validate(out.outcome.spirv);
    if (validation.ran && !validation.valid) {
        out.outcome.error =
            "spirv-val rejected the module:\n" + validation.output + "\n" + out.outcome.disassembly;
        return;
    }
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        if (info.buffers[i].buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        (info.buffers[i].sharp_idx == 0 ? out.input_index : out.output_index) = i;
    }
    u32 word = 0;
    for (u32 reg = 0; reg < 16; ++reg) {
        if ((info.ud_mask >> reg) & 1) {
            out.user_data_word[reg] = word++;
        }
    }
}

// Draw `d`'s buffers in `record`: the input at `guest` with `size` bytes,
// the output in the draw's own `words` dwords per thread from OutputGuest.
void SetDrawBuffers(spirv_testing::NativeRecord& record, const Compiled& compiled, u32 d, u64 guest,
                    u32 size, u32 words = 1) {
    Scene::SetBuffer(record, compiled.input_index, guest, size);
    Scene::SetBuffer(record, compiled.output_index, OutputGuest + d * Threads * 4 * words,
                     Threads * 4 * words);
}

// Writes value(i) at the `count` dwords from guest address `guest`.
void PokeWords(Scene& scene, u64 guest, u32 count, const std::function<u32(u32)>& value) {
    for (u32 i = 0; i < count; ++i) {
        scene.Poke(guest + 4 * i, value(i));
    }
}

// Whether dword `i` of draw `d`'s output is want(d, i) for every thread of
// `draws` draws; the first that is not, when one is not.
::testing::AssertionResult OutputIs(const Scene& scene, u32 draws,
                                    const std::function<u32(u32 d, u32 i)>& want) {
    for (u32 d = 0; d < draws; ++d) {
        for (u32 i = 0; i < Threads; ++i) {
            const u32 got = scene.bound_output[d * Threads + i];
            if (got != want(d, i)) {
                return ::testing::AssertionFailure()
                       << "draw " << d << " thread " << i << ": " << got << ", want " << want(d, i);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Page-table report slot `slot`.
std::array<u32, 8> PageTableReport(const Scene& scene, u32 slot) {
    std::array<u32, 8> report;
    std::copy_n(scene.report.begin() + Report::PageTableFirst + slot * Report::SlotWords, 8,
                report.begin());
    return report;
}

class NativeCompute : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shader::BdaNumPages() != NumPages) {
            GTEST_SKIP() << "the page table covers " << Shader::BdaNumPages()
                         << " pages; these tests need 36 address bits";
        }
        SetUpHarness(gcn);
    }

    void Compile(const std::string& source, const Shader::NativeEmit& record, Compiled& out,
                 const std::function<void(Shader::IR::Program&)>& patch = {}) {
        CompileNative(gcn, source, record, out, patch);
    }

    // Runs `groups` draws of the compiled program over the scene.
    spirv_testing::RunResult Run(const Compiled& compiled, Scene& scene, u32 groups) {
        if (scene.bound_output.empty()) {
            scene.bound_output.assign(Threads * groups, 0xCDCDCDCDU);
        }
        std::vector<u32> records(Record::NumWords * (scene.table[Table::RingMask] + 1), 0);
        for (const auto& [ring, words] : scene.records) {
            std::copy(words.begin(), words.end(), records.begin() + ring * Record::NumWords);
        }
        std::vector<u32> table(scene.table.begin(), scene.table.end());
        std::vector<u32> page_table(NumPages * 2, 0);
        spirv_testing::ComputeJob job;
        job.module = &compiled.outcome.spirv;
        // Bindings: the two guest buffers in buffer-index order, then the
        // records, the table and the report buffer; the rest only by
        // address.
        std::vector<u32> filler{0};
        job.buffers.assign(5, &filler);
        job.buffers[compiled.input_index] = &scene.bound_input;
        job.buffers[compiled.output_index] = &scene.bound_output;
        job.buffers[RecordsBinding] = &records;
        job.buffers[TableBinding] = &table;
        job.buffers[ReportBinding] = &scene.report;
        const size_t first_block = job.buffers.size();
        for (std::vector<u32>& block : scene.blocks) {
            job.buffers.push_back(&block);
        }
        const size_t first_extra = job.buffers.size();
        for (std::vector<u32>& words : scene.by_address) {
            job.buffers.push_back(&words);
        }
        const size_t page_table_at = job.buffers.size();
        job.buffers.push_back(&page_table);
        const size_t faults_at = job.buffers.size();
        job.buffers.push_back(&scene.fault_bitmap);
        job.groups_x = groups;
        job.push_data.assign(30, 0);
        job.prepare = [&](const std::vector<u64>& addresses) {
            scene.FillPageTable(page_table,
                                {addresses.begin() + first_block,
                                 addresses.begin() + first_block + scene.blocks.size()});
            spirv_testing::PutAddress(table, Table::PageTableAddress, addresses[page_table_at]);
            spirv_testing::PutAddress(table, Table::FaultBufferAddress, addresses[faults_at]);
            for (const auto& [word, buffer] : scene.address_words) {
                spirv_testing::PutAddress(table, word, addresses[first_extra + buffer]);
            }
        };
        return spirv_testing::RunCompute(job);
    }

    // A scene whose ring has `ring_mask` + 1 records, with the output
    // window mapped at OutputGuest.
    static Scene MakeScene(const Compiled& compiled, u32 ring_mask, u32 ring_base = 0) {
        Scene scene;
        scene.table[Table::RingBase] = ring_base;
        scene.table[Table::RingMask] = ring_mask;
        const u32 output_block = scene.AddBlock(1);
        scene.Map(OutputGuest >> PageShift, output_block, 0);
        scene.table[Table::BufferWindowBase + compiled.output_index] =
            static_cast<u32>(OutputGuest);
        return scene;
    }
    // Maps the page of `guest` to a block of its own; with `window`, the
    // input's bound window starts there too.
    static void MapInput(Scene& scene, const Compiled& compiled, u64 guest, bool window) {
        scene.Map(guest >> PageShift, scene.AddBlock(1), 0);
        if (window) {
            scene.table[Table::BufferWindowBase + compiled.input_index] = static_cast<u32>(guest);
        }
    }

    GcnCompute gcn;
};

#define REQUIRE_RUN(run)                                                                           \
    if ((run).skipped) {                                                                           \
        GTEST_SKIP() << (run).why;                                                                 \
    }                                                                                              \
    ASSERT_TRUE((run).ran) << (run).why

// One draw of the translation table: the input buffer's guest address and
// size, and what the program must see.
struct DrawCase {
    const char* name;
    u64 guest;
    u32 size;
    u32 readable_dwords;          // dwords that read the poked values
    std::vector<u64> fault_pages; // pages this draw marks
};

TEST_F(NativeCompute, GuestBuffersThroughThePageTable) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(1, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    ASSERT_EQ(compiled.user_data_word.count(8), 1U);

    Scene scene = MakeScene(compiled, 15, 5);
    // Two contiguous pages; a page whose successor lies two pages further
    // in device memory; the page table's last page.
    const u32 pair = scene.AddBlock(2);
    scene.Map(InputPage, pair, 0);
    scene.Map(InputPage + 1, pair, 1);
    const u32 gapped = scene.AddBlock(3);
    scene.Map(InputPage + 3, gapped, 0);
    scene.Map(InputPage + 4, gapped, 2);
    const u32 last = scene.AddBlock(1);
    scene.Map(NumPages - 1, last, 0);

    const u64 straddle = ((InputPage + 1) << PageShift) - 0x80;
    const std::vector<DrawCase> cases{
        {"two contiguous pages", straddle, 256, 64, {}},
        {"size 0 reads as one byte", straddle, 0, 0, {}},
        {"size of 40 bytes", straddle, 40, 10, {}},
        {"address 0", 0, 256, 0, {}},
        {"a gap in device memory",
         ((InputPage + 4) << PageShift) - 0x80,
         256,
         0,
         {InputPage + 3, InputPage + 4}},
        {"past the page table's end", (NumPages << PageShift) - 0x80, 256, 0, {}},
        {"an unmapped page", (InputPage + 8) << PageShift, 256, 0, {InputPage + 8}},
        {"an unmapped range of 300 pages", (InputPage + 16) << PageShift, 300 * 16384, 0, {}},
        // Marks in the first and the last chunk of the table and one far
        // from both: each sets its chunk's summary bit (FaultedPages).
        {"the table's first page", 0x80, 256, 0, {0}},
        {"the page before the table's last", (NumPages - 2) << PageShift, 256, 0, {NumPages - 2}},
        {"a page in a far chunk", (NumPages / 2 + 5) << PageShift, 256, 0, {NumPages / 2 + 5}},
    };
    const u32 groups = static_cast<u32>(cases.size());
    PokeWords(scene, straddle, Threads, [](u32 i) { return 1000 + i; });
    for (u32 d = 0; d < groups; ++d) {
        auto& record = scene.RecordOfDraw(d);
        SetDrawBuffers(record, compiled, d, cases[d].guest, cases[d].size);
        record[Record::UserData + compiled.user_data_word[8]] = 1'000'000 * (d + 1);
    }
    const auto run = Run(compiled, scene, groups);
    REQUIRE_RUN(run);

    std::set<u64> expected_faults;
    for (u32 d = 0; d < groups; ++d) {
        SCOPED_TRACE(cases[d].name);
        for (u32 i = 0; i < Threads; ++i) {
            const u32 loaded = i < cases[d].readable_dwords ? 1000 + i : 0;
            ASSERT_EQ(scene.bound_output[d * Threads + i], loaded + 1'000'000 * (d + 1))
                << "thread " << i;
        }
        expected_faults.insert(cases[d].fault_pages.begin(), cases[d].fault_pages.end());
    }
    // The 300-page range marks its first 256 pages only.
    for (u64 p = 0; p < MaxFaultPages; ++p) {
        expected_faults.insert(InputPage + 16 + p);
    }
    EXPECT_EQ(scene.FaultedPages(), expected_faults);
}

TEST_F(NativeCompute, NarrowLoadsThroughThePageTable) {
    Compiled compiled;
    Compile(kNarrowLoads, Record(1, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 1);
    const u32 input = scene.AddBlock(1);
    scene.Map(InputPage, input, 0);
    const u64 guest = (InputPage << PageShift) + 0x102; // not dword aligned
    const u32 size = 100;                               // bytes
    std::vector<u8> bytes(256);
    for (u32 i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<u8>(i * 7 + 3);
    }
    for (u32 i = 0; i + 4 <= bytes.size() + 2; i += 4) {
        // Guest dwords from guest - 2 on, so that byte k of the buffer sits
        // at guest + k.
        u32 word = 0;
        for (u32 b = 0; b < 4; ++b) {
            const s64 k = static_cast<s64>(i + b) - 2;
            word |= (k >= 0 && k < static_cast<s64>(bytes.size()) ? u32{bytes[k]} : 0U) << (8 * b);
        }
        scene.Poke(guest - 2 + i, word);
    }
    SetDrawBuffers(scene.RecordOfDraw(0), compiled, 0, guest, size);
    const auto run = Run(compiled, scene, 1);
    REQUIRE_RUN(run);
    for (u32 i = 0; i < Threads; ++i) {
        const u32 half = 2 * i + 1 < size ? bytes[2 * i] | (u32{bytes[2 * i + 1]} << 8) : 0;
        const u32 byte = i < size ? bytes[i] : 0;
        ASSERT_EQ(scene.bound_output[i], half + byte) << "thread " << i;
    }
    EXPECT_TRUE(scene.FaultedPages().empty());
}

// A scalar constant-buffer read and a three-dword load, bounded per
// component by the record's size, through the device address and through
// the bound window (page table off).
constexpr const char* kBoundedVectors = R"(
s_buffer_load_dword s20, s[0:3], 0x1
s_waitcnt lgkmcnt(0)
v_lshlrev_b32 v1, 2, v0
buffer_load_dwordx3 v[2:4], v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v5, s20
v_lshlrev_b32 v6, 4, v0
buffer_store_dwordx4 v[2:5], v6, s[4:7], 0 offen
s_endpgm
)";

TEST_F(NativeCompute, LoadsAreBoundedByTheRecordsSize) {
    for (const u32 pt_level : {1U, 0U}) {
        SCOPED_TRACE(pt_level == 1 ? "through the page table" : "through the bound window");
        Compiled compiled;
        Compile(kBoundedVectors, Record(pt_level, 0), compiled);
        RUN_OR_SKIP(compiled.outcome);
        Scene scene = MakeScene(compiled, 3);
        const u64 guest = 0x6'0002'0000ULL;
        MapInput(scene, compiled, guest, true);
        scene.bound_input.assign(Threads + 2, 0);
        for (u32 i = 0; i < Threads + 2; ++i) {
            scene.Poke(guest + 4 * i, 0xA000 + i);
            // Through the page table the bound window is never read.
            scene.bound_input[i] = pt_level == 1 ? 0xB000 + i : 0xA000 + i;
        }
        const u32 sizes[] = {8, 4, 256, 0};
        const u32 groups = 4;
        scene.bound_output.assign(4 * Threads * groups, 0xCDCDCDCDU);
        for (u32 d = 0; d < groups; ++d) {
            SetDrawBuffers(scene.RecordOfDraw(d), compiled, d, guest, sizes[d], 4);
        }
        const auto run = Run(compiled, scene, groups);
        REQUIRE_RUN(run);
        for (u32 d = 0; d < groups; ++d) {
            const u32 n = sizes[d] / 4;
            for (u32 i = 0; i < Threads; ++i) {
                for (u32 k = 0; k < 3; ++k) {
                    ASSERT_EQ(scene.bound_output[(d * Threads + i) * 4 + k],
                              i + k < n ? 0xA000 + i + k : 0)
                        << "draw " << d << " thread " << i << " component " << k;
                }
                ASSERT_EQ(scene.bound_output[(d * Threads + i) * 4 + 3], 1 < n ? 0xA001U : 0U)
                    << "draw " << d << " thread " << i << " (scalar)";
            }
        }
        EXPECT_TRUE(scene.FaultedPages().empty());
    }
}

// A two-dword load at dword index 2^32 - 1: its second component lies past
// the 32-bit index range and reads 0, not the buffer's first dword.
constexpr const char* kLoadPair = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dwordx2 v[2:3], v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v4, 3, v0
buffer_store_dwordx2 v[2:3], v4, s[4:7], 0 offen
s_endpgm
)";

TEST_F(NativeCompute, VectorComponentsPastTheIndexRangeReadZero) {
    for (const u32 pt_level : {1U, 0U}) {
        SCOPED_TRACE(pt_level == 1 ? "through the page table" : "through the bound window");
        Compiled compiled;
        u32 patched = 0;
        Compile(kLoadPair, Record(pt_level, 0), compiled, [&](Shader::IR::Program& program) {
            for (Shader::IR::Block* block : program.blocks) {
                for (Shader::IR::Inst& inst : *block) {
                    if (inst.GetOpcode() == Shader::IR::Opcode::LoadBufferU32x2 ||
                        inst.GetOpcode() == Shader::IR::Opcode::LoadBufferF32x2) {
                        inst.SetArg(1, Shader::IR::Value{0xFFFFFFFFU});
                        ++patched;
                    }
                }
            }
        });
        RUN_OR_SKIP(compiled.outcome);
        ASSERT_EQ(patched, 1U);
        Scene scene = MakeScene(compiled, 1);
        const u64 guest = 0x6'0004'0000ULL;
        MapInput(scene, compiled, guest, true);
        scene.bound_input.assign(Threads, 0);
        for (u32 i = 0; i < Threads; ++i) {
            scene.Poke(guest + 4 * i, 0xA000 + i);
            scene.bound_input[i] = 0xA000 + i;
        }
        scene.bound_output.assign(2 * Threads, 0xCDCDCDCDU);
        SetDrawBuffers(scene.RecordOfDraw(0), compiled, 0, guest, Threads * 4, 2);
        const auto run = Run(compiled, scene, 1);
        REQUIRE_RUN(run);
        for (u32 i = 0; i < 2 * Threads; ++i) {
            ASSERT_EQ(scene.bound_output[i], 0U) << "dword " << i;
        }
        EXPECT_TRUE(scene.FaultedPages().empty());
    }
}

// The table's overrides: user-data word and the input buffer's guest
// address and size replace the record's for every draw.
TEST_F(NativeCompute, TableOverridesTheRecord) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(1, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 3);
    const u64 guest = 0x5'0000'4000ULL;
    MapInput(scene, compiled, guest, false);
    PokeWords(scene, guest, Threads, [](u32 i) { return 7 * i; });
    const u32 t = compiled.input_index;
    const u32 ud = compiled.user_data_word[8];
    scene.table[Table::UserDataOverrideMask] = 1U << ud;
    scene.table[Table::UserDataOverride + ud] = 500;
    scene.table[Table::BufferOverrideMask + t / 32] = 1U << (t % 32);
    scene.table[Table::BufferSizeOverride + t] = 32 * 4;
    scene.table[Table::GuestLowOverride + t] = static_cast<u32>(guest);
    scene.table[Table::GuestHighOverride + HighByteWord(t)] = static_cast<u32>(guest >> 32)
                                                              << HighByteShift(t);
    for (u32 d = 0; d < 2; ++d) {
        auto& record = scene.RecordOfDraw(d);
        // The record names an unmapped range: it must be ignored.
        SetDrawBuffers(record, compiled, d, 0x7'0000'0000ULL, 4096);
        record[Record::UserData + ud] = 9;
    }
    const auto run = Run(compiled, scene, 2);
    REQUIRE_RUN(run);
    ASSERT_TRUE(OutputIs(scene, 2, [](u32, u32 i) { return (i < 32 ? 7 * i : 0) + 500; }));
    EXPECT_TRUE(scene.FaultedPages().empty());
}

// 32 draws at once, each wanting an unmapped page of its own within one
// bitmap word, and 64 invocations per draw marking the same bit: no mark is
// lost.
TEST_F(NativeCompute, ConcurrentFaultMarksAreKept) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(1, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 31);
    const u64 first = InputPage + 64; // a multiple of 32
    for (u32 d = 0; d < 32; ++d) {
        SetDrawBuffers(scene.RecordOfDraw(d), compiled, d, (first + d) << PageShift, 256);
    }
    const auto run = Run(compiled, scene, 32);
    REQUIRE_RUN(run);
    EXPECT_EQ(scene.fault_bitmap[first / 32], 0xFFFFFFFFU);
    EXPECT_EQ(scene.FaultedPages().size(), 32U);
    // The fault function sets its bits with an atomic OR: the page's and its
    // chunk's summary bit.
    const std::string& text = compiled.outcome.disassembly;
    if (!text.empty()) {
        EXPECT_EQ(spirv_testing::CountLines(text, "OpAtomicOr"), 2U);
    }
}

// With the comparison on, every load is read through both routes; the
// device value is the result and each difference takes a report slot: the
// first 64 their own, every later one slot 64, the counter counting all.
TEST_F(NativeCompute, MismatchReportsThroughTheDebugBuffer) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(2, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 3, 1);
    const u64 guest = 0x6'0000'0000ULL;
    MapInput(scene, compiled, guest, true);
    scene.bound_input.assign(2 * Threads, 0);
    // Draw 0 differs in every lane, draw 1 in six.
    const std::set<u32> differing{1, 5, 9, 20, 33, 60};
    using Entry = std::array<u32, 8>;
    std::set<Entry> expected;
    const u32 t = compiled.input_index;
    for (u32 d = 0; d < 2; ++d) {
        auto& record = scene.RecordOfDraw(d);
        const u64 at = guest + d * Threads * 4;
        SetDrawBuffers(record, compiled, d, at, Threads * 4);
        for (u32 i = 0; i < Threads; ++i) {
            const u32 value = 100 * d + i;
            scene.Poke(at + 4 * i, value);
            const bool differs = d == 0 || differing.count(i) != 0;
            scene.bound_input[d * Threads + i] = differs ? value ^ 0x8000U : value;
            if (differs) {
                expected.insert({t, i, value, value ^ 0x8000U, d, static_cast<u32>(at),
                                 static_cast<u32>(at >> 32), 0x2001});
            }
        }
    }
    const auto run = Run(compiled, scene, 2);
    REQUIRE_RUN(run);
    ASSERT_TRUE(OutputIs(scene, 2, [](u32 d, u32 i) { return 100 * d + i; }));
    EXPECT_EQ(scene.report[Report::PageTableCounter], expected.size());
    EXPECT_EQ(scene.report[Report::SegmentCounter], 0U);
    std::set<Entry> seen;
    for (u32 slot = 0; slot < Report::LastSlot; ++slot) {
        const Entry report = PageTableReport(scene, slot);
        EXPECT_EQ(expected.count(report), 1U) << "slot " << slot;
        EXPECT_TRUE(seen.insert(report).second) << "slot " << slot << " repeats a report";
    }
    // Every later report writes the last slot, word by word and from many
    // invocations at once: each of its words is the word of some late report,
    // not necessarily all of one.
    const Entry last = PageTableReport(scene, Report::LastSlot);
    for (u32 word = 0; word < 8; ++word) {
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                                [&](const Entry& report) { return report[word] == last[word]; }))
            << "word " << word << " of the last slot is " << last[word];
    }
}

// 8- and 16-bit loads in the comparison: the reports carry the element
// index, both values widened to 32 bits and the width's code.
TEST_F(NativeCompute, NarrowMismatchReports) {
    Compiled compiled;
    Compile(kNarrowLoads, Record(2, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 1);
    const u64 guest = 0x6'0003'0000ULL;
    MapInput(scene, compiled, guest, true);
    scene.bound_input.assign(Threads, 0);
    for (u32 i = 0; i < Threads; ++i) {
        scene.Poke(guest + 4 * i, 0x04030201U * (i + 1));
        scene.bound_input[i] = 0x04030201U * (i + 1);
    }
    scene.bound_input[1] ^= 0x0000FF00U; // byte 5
    SetDrawBuffers(scene.RecordOfDraw(0), compiled, 0, guest, Threads * 4);
    const auto run = Run(compiled, scene, 1);
    REQUIRE_RUN(run);
    const u32 t = compiled.input_index;
    const u32 word = 0x04030201U * 2;
    const u32 lo = static_cast<u32>(guest);
    const u32 hi = static_cast<u32>(guest >> 32);
    const std::set<std::array<u32, 8>> expected{
        {t, 5, (word >> 8) & 0xFF, ((word >> 8) & 0xFF) ^ 0xFF, 0, lo, hi, 0x801},
        {t, 2, word & 0xFFFF, (word & 0xFFFF) ^ 0xFF00, 0, lo, hi, 0x1001},
    };
    ASSERT_EQ(scene.report[Report::PageTableCounter], 2U);
    std::set<std::array<u32, 8>> seen;
    for (u32 slot = 0; slot < 2; ++slot) {
        seen.insert(PageTableReport(scene, slot));
    }
    EXPECT_EQ(seen, expected);
}

// With segments the record is reached through the draw's segment entry:
// block base from the table (blocks above 16 read block 16) plus the
// record index times 704 bytes. The ring's records are not read.
TEST_F(NativeCompute, RecordsThroughSegmentEntries) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(1, 1), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 3);
    const u64 guest = 0x6'0000'8000ULL;
    MapInput(scene, compiled, guest, false);
    PokeWords(scene, guest, Threads, [](u32 i) { return 3 * i; });
    // Buffers by address: 0 the entry table, 1 record block 2, 2 block 16.
    scene.by_address.assign(3, std::vector<u32>(4 * Record::NumWords, 0));
    scene.address_words = {{Table::SegmentEntryAddress, 0},
                           {Table::RecordBlockAddress + 2 * 2, 1},
                           {Table::RecordBlockAddress + 2 * 16, 2}};
    struct Placement {
        u32 block_buffer;
        u32 block;
        u32 index;
    };
    const Placement placements[] = {{1, 2, 3}, {2, 20, 1}, {2, 16, 2}};
    const u32 ud = compiled.user_data_word[8];
    for (u32 d = 0; d < 3; ++d) {
        const Placement& at = placements[d];
        scene.by_address[0][d] = Segment::MakeEntry(at.index, at.block, 0);
        spirv_testing::NativeRecord record{};
        SetDrawBuffers(record, compiled, d, guest, (16 + 16 * d) * 4);
        record[Record::UserData + ud] = 7000 + d;
        std::copy(record.begin(), record.end(),
                  scene.by_address[at.block_buffer].begin() + at.index * Record::NumWords);
        // The ring holds other values: they must not be read.
        auto& ring = scene.RecordOfDraw(d);
        Scene::SetBuffer(ring, compiled.input_index, guest, Threads * 4);
        ring[Record::UserData + ud] = 1;
    }
    const auto run = Run(compiled, scene, 3);
    REQUIRE_RUN(run);
    ASSERT_TRUE(
        OutputIs(scene, 3, [](u32 d, u32 i) { return (i < 16 + 16 * d ? 3 * i : 0) + 7000 + d; }));
}

// A segment entry naming a record block without a base address reads a
// record of zeros (size 0, user data 0) instead of reading near address 0;
// the other draws keep theirs.
TEST_F(NativeCompute, RecordInABlockWithoutAddressReadsZero) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(1, 1), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 3);
    const u64 guest = 0x6'0005'0000ULL;
    MapInput(scene, compiled, guest, false);
    PokeWords(scene, guest, Threads, [](u32 i) { return 5 * i; });
    // Buffers by address: 0 the entry table, 1 record block 0. Block 3 has
    // no address.
    scene.by_address.assign(2, std::vector<u32>(Record::NumWords, 0));
    scene.address_words = {{Table::SegmentEntryAddress, 0}, {Table::RecordBlockAddress, 1}};
    scene.by_address[0][0] = Segment::MakeEntry(0, 0, 0);
    scene.by_address[0][1] = Segment::MakeEntry(0, 3, 0);
    const u32 ud = compiled.user_data_word[8];
    std::array<u32, Record::NumWords> record{};
    Scene::SetBuffer(record, compiled.input_index, guest, Threads * 4);
    // Draw 0 writes the second half of the output; draw 1's zero record
    // (guest address 0, the window's start) the first.
    Scene::SetBuffer(record, compiled.output_index, OutputGuest + Threads * 4, Threads * 4);
    record[Record::UserData + ud] = 40;
    std::copy(record.begin(), record.end(), scene.by_address[1].begin());
    scene.bound_output.assign(2 * Threads, 0xCDCDCDCDU);
    const auto run = Run(compiled, scene, 2);
    REQUIRE_RUN(run);
    for (u32 i = 0; i < Threads; ++i) {
        ASSERT_EQ(scene.bound_output[Threads + i], 5 * i + 40) << "draw 0 thread " << i;
        ASSERT_EQ(scene.bound_output[i], 0U) << "draw 1 thread " << i;
    }
}

// Segment comparison: each record word is read through the pointer and from
// the ring; the pointer's value is used and a difference is reported with
// the word index, the entry, both values, the draw index (not its ring
// index) and the pointer.
TEST_F(NativeCompute, SegmentRecordMismatchIsReported) {
    Compiled compiled;
    Compile(kLoadAddStore, Record(2, 2), compiled);
    RUN_OR_SKIP(compiled.outcome);
    Scene scene = MakeScene(compiled, 3, 2);
    const u64 guest = 0x6'0001'0000ULL;
    MapInput(scene, compiled, guest, true);
    scene.bound_input.assign(Threads, 0);
    for (u32 i = 0; i < Threads; ++i) {
        scene.Poke(guest + 4 * i, i);
        scene.bound_input[i] = i;
    }
    scene.by_address.assign(2, std::vector<u32>(Record::NumWords, 0));
    scene.address_words = {{Table::SegmentEntryAddress, 0}, {Table::RecordBlockAddress, 1}};
    const u32 entry = Segment::MakeEntry(0, 0, 0);
    scene.by_address[0][0] = entry;
    const u32 ud = compiled.user_data_word[8];
    spirv_testing::NativeRecord& ring = scene.RecordOfDraw(0);
    SetDrawBuffers(ring, compiled, 0, guest, Threads * 4);
    ring[Record::UserData + ud] = 11;
    std::copy(ring.begin(), ring.end(), scene.by_address[1].begin());
    scene.by_address[1][Record::UserData + ud] = 22;
    const auto run = Run(compiled, scene, 1);
    REQUIRE_RUN(run);
    ASSERT_TRUE(OutputIs(scene, 1, [](u32, u32 i) { return i + 22; }));
    EXPECT_EQ(scene.report[Report::SegmentCounter], Threads);
    EXPECT_EQ(scene.report[Report::PageTableCounter], 0U);
    const u32* slot = &scene.report[Report::SegmentFirst];
    EXPECT_EQ(slot[0], Record::UserData + ud);
    EXPECT_EQ(slot[1], entry);
    EXPECT_EQ(slot[2], 22U);
    EXPECT_EQ(slot[3], 11U);
    EXPECT_EQ(slot[4], 0U); // the draw index, not its ring index 2
    EXPECT_EQ(slot[7], (Record::UserData + ud) * 256 + 1);
}

// Which native buffers and functions a module has, by the host levels.
TEST_F(NativeCompute, FlagsDecideTheNativeMachinery) {
    struct Row {
        bool active;
        bool table;
        u32 pt;
        u32 seg;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Row> rows{
        {false,
         false,
         0,
         0,
         {},
         {"native_records", "native_table", "native_pt_fault", "PhysicalStorageBuffer64"}},
        {true,
         false,
         2,
         2,
         {"native_records", "native_rec_base"},
         {"native_table", "native_pt_fault", "native_pt_dbg", "PhysicalStorageBuffer64"}},
        {true,
         true,
         0,
         2,
         {"native_records", "native_table"},
         {"native_pt_fault", "native_pt_dbg", "buf0_dev", "native_rec_ptr"}},
        {true,
         true,
         1,
         0,
         {"native_table", "native_pt_fault", "buf0_dev", "buf0_guest", "PhysicalStorageBuffer64"},
         {"native_pt_dbg", "native_pt_report", "native_rec_ptr"}},
        {true,
         true,
         2,
         0,
         {"native_pt_fault", "native_pt_dbg", "native_pt_report"},
         {"native_seg_report", "native_rec_ptr"}},
        {true,
         true,
         1,
         1,
         {"native_rec_ptr", "native_seg_entry", "native_seg_slot_ptr"},
         {"native_seg_report", "native_pt_report"}},
        {true, true, 1, 2, {"native_rec_ptr"}, {"native_seg_report", "native_pt_report"}},
        {true, true, 2, 2, {"native_rec_ptr", "native_pt_report", "native_seg_report"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "active " << row.active << " table " << row.table
                                        << " pt " << row.pt << " seg " << row.seg);
        Shader::NativeEmit record = Record(row.pt, row.seg);
        record.active = row.active;
        Shader::ApplyNativeLevels(record, row.table, row.pt, row.seg);
        Compiled compiled;
        Compile(kLoadAddStore, record, compiled);
        RUN_OR_SKIP(compiled.outcome);
        const std::string& text = compiled.outcome.disassembly;
        if (text.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        for (const std::string& name : row.present) {
            EXPECT_NE(text.find(name), std::string::npos) << name;
        }
        for (const std::string& name : row.absent) {
            EXPECT_EQ(text.find(name), std::string::npos) << name;
        }
    }
}

// Scalar loads from a constant table that user data points at, through
// the bound page table: an immediate offset (flattened, so with a fallback
// to its flat-buffer slot) and a register offset (dynamic, 0 as fallback).
constexpr const char* kReadConst = R"(
s_load_dword s20, s[8:9], 0x4
s_load_dword s21, s[8:9], s10
s_waitcnt lgkmcnt(0)
v_mov_b32 v2, s20
v_mov_b32 v3, s21
v_lshlrev_b32 v1, 3, v0
buffer_store_dwordx2 v[2:3], v1, s[4:7], 0 offen
s_endpgm
)";

// Only the register-offset read, stored twice.
constexpr const char* kReadConstDynamic = R"(
s_load_dword s21, s[8:9], s10
s_waitcnt lgkmcnt(0)
v_mov_b32 v2, s21
v_mov_b32 v3, s21
v_lshlrev_b32 v1, 3, v0
buffer_store_dwordx2 v[2:3], v1, s[4:7], 0 offen
s_endpgm
)";

TEST_F(NativeCompute, ConstantsThroughADeviceAddress) {
    struct Case {
        const char* name;
        u64 pointer;
        bool mapped;
        const char* program = kReadConst;
    };
    // Guest and host share one address space: the translator's walker reads
    // the table at the pointer, so it lives in host memory below the page
    // table's reach.
    const u64 table_page = 0x10000; // guest 0x4'0000'0000
    void* const host =
        mmap(reinterpret_cast<void*>(table_page << PageShift), 2 * PageSize, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (host != reinterpret_cast<void*>(table_page << PageShift)) {
        GTEST_SKIP() << "cannot map host memory at guest address 0x400000000";
    }
    struct Unmap {
        void* at;
        ~Unmap() {
            munmap(at, 2 * PageSize);
        }
    } unmap{host};
    for (u32 k = 0; k < 2 * PageWords; ++k) {
        static_cast<u32*>(host)[k] = 0x5EED0000U + k;
    }
    // A pointer beyond the page table's reach reads 0 and marks nothing
    // (its entry and bitmap word lie outside both buffers), also when its
    // page number cut to 32 bits names the mapped page, or when the offset
    // carries the sum past 2^64 onto page 0. The low two bits of the
    // pointer are ignored.
    for (const Case& c :
         {Case{"mapped", (table_page << PageShift) + 0x100, true},
          Case{"mapped, low bits set", (table_page << PageShift) + 0x102, true},
          Case{"unmapped", ((table_page + 1) << PageShift) + 0x40, false},
          Case{"beyond the page table", 0x80'0000'0000ULL, false, kReadConstDynamic},
          Case{"2^46 above the mapped page", (1ULL << 46) + (table_page << PageShift) + 0x100, true,
               kReadConstDynamic},
          Case{"wrapping past 2^64", ~u64{7}, false, kReadConstDynamic}}) {
        const bool beyond = c.pointer >> PageShift >= NumPages;
        SCOPED_TRACE(c.name);
        gcn.SetUserData(8, static_cast<u32>(c.pointer));
        gcn.SetUserData(9, static_cast<u32>(c.pointer >> 32));
        gcn.SetUserData(10, 12);
        spirv_testing::TranslatedProgram translated;
        auto outcome = gcn.TranslateOnly(c.program, translated);
        RUN_OR_SKIP(outcome);
        const Shader::Info& info = *translated.info;
        ASSERT_TRUE(info.has_readconst);
        ASSERT_EQ(info.readconst_types, beyond ? 2U : 3U);
        u32 slot = 0;
        for (const Shader::IR::Block* block : translated.program->blocks) {
            for (const Shader::IR::Inst& inst : *block) {
                if (inst.GetOpcode() == Shader::IR::Opcode::ReadConst && inst.Flags() != 0) {
                    slot = inst.Flags();
                }
            }
        }
        ASSERT_TRUE(beyond || slot >= 16);
        Shader::Backend::Bindings bindings{};
        outcome.spirv = Shader::Backend::SPIRV::EmitSPIRV(gcn.profile, translated.runtime_info,
                                                          *translated.program, bindings);
        outcome.disassembly = spirv_testing::Disassemble(outcome.spirv);
        const auto validation = spirv_testing::Validate(outcome.spirv);
        ASSERT_TRUE(!validation.ran || validation.valid) << validation.output << "\n"
                                                         << outcome.disassembly;
        if (!outcome.disassembly.empty()) {
            for (const char* name : {"get_bda_pointer", "read_const", "read_const_dynamic"}) {
                const bool wanted = !beyond || std::string_view{name} != "read_const";
                EXPECT_EQ(outcome.disassembly.find(fmt::format("\"{}\"", name)) !=
                              std::string::npos,
                          wanted)
                    << name;
            }
        }

        std::vector<u32> output(2 * Threads, 0xCDCDCDCDU);
        std::vector<u32> flat(slot + 1, 0);
        flat[slot] = 0xF1A7F1A7U;
        std::vector<u32> page_table(NumPages * 2, 0);
        std::vector<u32> faults(FaultBufferBytes / 4, 0);
        std::vector<u32> constants(PageWords, 0);
        for (u32 k = 0; k < PageWords; ++k) {
            constants[k] = 0xC0DE0000U + k;
        }
        spirv_testing::ComputeJob job;
        job.module = &outcome.spirv;
        for (const Shader::BufferResource& buffer : info.buffers) {
            switch (buffer.buffer_type) {
            case Shader::BufferType::Guest:
                job.buffers.push_back(&output);
                break;
            case Shader::BufferType::SrtFlatbuf:
                job.buffers.push_back(&flat);
                break;
            case Shader::BufferType::BdaPagetable:
                job.buffers.push_back(&page_table);
                break;
            case Shader::BufferType::FaultBuffer:
                job.buffers.push_back(&faults);
                break;
            default:
                FAIL() << "unexpected buffer type";
            }
        }
        const size_t constants_at = job.buffers.size();
        job.buffers.push_back(&constants);
        // The user-data registers the program reads, packed in register order.
        const std::array<u32, 16> user_data{
            0, 0, 0, 0, 0, 0, 0, 0, static_cast<u32>(c.pointer), static_cast<u32>(c.pointer >> 32),
            12};
        job.push_data.assign(30, 0);
        u32 word = 0;
        for (u32 reg = 0; reg < 16; ++reg) {
            if ((info.ud_mask >> reg) & 1) {
                job.push_data[4 + word++] = user_data[reg];
            }
        }
        job.prepare = [&](const std::vector<u64>& addresses) {
            if (c.mapped) {
                page_table[table_page * 2] = static_cast<u32>(addresses[constants_at]);
                page_table[table_page * 2 + 1] = static_cast<u32>(addresses[constants_at] >> 32);
            }
        };
        const auto run = spirv_testing::RunCompute(job);
        REQUIRE_RUN(run);
        const u32 first = static_cast<u32>((c.pointer & PageMask) / 4);
        const u32 immediate = beyond ? 0 : c.mapped ? 0xC0DE0000U + first + 4 : 0xF1A7F1A7U;
        const u32 dynamic = c.mapped && !beyond ? 0xC0DE0000U + first + 3 : 0;
        for (u32 i = 0; i < Threads; ++i) {
            ASSERT_EQ(output[2 * i], immediate) << "thread " << i;
            ASSERT_EQ(output[2 * i + 1], dynamic) << "thread " << i;
        }
        // An unmapped page's bit and its chunk's summary bit, nothing else.
        const u64 page = c.pointer >> PageShift;
        const u64 chunk = page >> FaultChunkShift;
        const bool marks = !c.mapped && !beyond;
        for (u64 word = 0; word < faults.size(); ++word) {
            u32 want = marks && word == page / 32 ? 1U << (page % 32) : 0;
            if (marks && word == FaultSummaryWord + chunk / 32) {
                want = 1U << (chunk % 32);
            }
            ASSERT_EQ(faults[word], want) << "fault word " << word;
        }
    }
}

// A native vertex stage reads its record through the DrawIndex input and
// passes the draw id on; the fragment stage of the same variant reads its
// record through "native_draw_in". Both modules pass spirv-val.
constexpr const char* kNativeVertex = R"(
v_lshlrev_b32 v6, 2, v0
buffer_load_dword v7, v6, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_cvt_f32_u32 v7, v7
v_mov_b32 v1, 0
v_mov_b32 v4, 1.0
exp param0 v7, v7, v7, v4
exp pos0 v1, v1, v1, v4 done
s_endpgm
)";

constexpr const char* kNativeFragment = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
exp mrt0 v3, v3, v3, v3 done vm
s_endpgm
)";

TEST(NativeGraphics, VertexAndFragmentStagesOfAVariant) {
    Shader::NativeEmit record = Record(1, 0);
    record.draw_id_passthrough = true;
    record.draw_id_location = 7;
    // A raw buffer V# in user data 0..3.
    const std::array<u32, 4> sharp{0x10000, 0, 256,
                                   4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15)};
    spirv_testing::GcnGraphics vs;
    vs.stage = Shader::Stage::Vertex;
    vs.l_stage = Shader::LogicalStage::Vertex;
    vs.num_user_sgprs = 4;
    std::copy(sharp.begin(), sharp.end(), vs.user_data.begin());
    spirv_testing::GcnGraphics fs;
    fs.stage = Shader::Stage::Fragment;
    fs.l_stage = Shader::LogicalStage::Fragment;
    fs.num_user_sgprs = 4;
    std::copy(sharp.begin(), sharp.end(), fs.user_data.begin());
    auto& info = fs.runtime_info.fs_info;
    info.input_enable = 0x2;
    info.input_address = 0x2;
    info.input_count = 1;
    info.color_buffers[0].SetDataFormat(AmdGpu::DataFormat::Format32_32_32_32);
    info.color_buffers[0].SetNumberFormat(AmdGpu::NumberFormat::Float);
    info.color_buffers[0].SetExportFormat(9);
    info.color_buffers[0].swizzle = Vulkan::ColorTargetFormat::Identity();

    Shader::Profile profile;
    profile.needs_buffer_offsets = true;
    Shader::Backend::Bindings bindings{};
    spirv_testing::GraphicsOutcome vertex;
    spirv_testing::GraphicsOutcome fragment;
    {
        Shader::NativeEmitScope scope{record};
        vertex = vs.Emit(kNativeVertex, profile, bindings);
        fragment = fs.Emit(kNativeFragment, profile, bindings);
    }
    for (const auto* out : {&vertex, &fragment}) {
        if (!out->assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(out->error.empty()) << out->error;
        if (out->disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        for (const char* name :
             {"native_records", "native_table", "native_pt_fault", "native_rec_base"}) {
            EXPECT_NE(out->disassembly.find(fmt::format("\"{}\"", name)), std::string::npos)
                << name;
        }
        // The guest buffer's translation ("buf{index}_dev").
        EXPECT_EQ(spirv_testing::CountLines(out->disassembly, "_dev\""), 1U);
    }
    EXPECT_EQ(spirv_testing::DecorationsOf(vertex.disassembly, "native_draw_out"),
              (std::vector<std::string>{"Location 7", "Flat"}));
    EXPECT_NE(spirv_testing::DecorationsOf(vertex.disassembly, "draw_index").size(), 0U);
    EXPECT_EQ(spirv_testing::DecorationsOf(fragment.disassembly, "native_draw_in"),
              (std::vector<std::string>{"Location 7", "Flat"}));
    // The vertex stage stores the draw index it reads; the fragment stage
    // reads no DrawIndex.
    EXPECT_NE(spirv_testing::FindLine(
                  vertex.disassembly,
                  {"OpStore", spirv_testing::IdOfName(vertex.disassembly, "native_draw_out")}),
              "");
    EXPECT_EQ(spirv_testing::CountLines(fragment.disassembly, "BuiltIn DrawIndex"), 0U);
}

// Without ORVANE_PT_BITS a device under 10 GiB gets a 37-bit page table
// (2^23 pages); a buffer whose guest pages lie at or past its end is read
// as 0 and marks nothing. The table and the bitmap are followed by guard
// entries naming a block of sentinels, and guard words: neither may be
// touched. The page count is fixed on first use, so under ctest (one
// process per test) this runs; in a run of the whole binary it skips.
TEST(NativeAutoBits, RangesPastA37BitTableAreNotRead) {
    unsetenv("ORVANE_PT_BITS");
    VideoCore::g_pt_auto_bits.store(37);
    constexpr u64 Pages = u64{1} << 23;
    if (Shader::BdaNumPages() != Pages) {
        GTEST_SKIP() << "the page count was fixed earlier in this process; run this test alone";
    }
    GcnCompute gcn;
    SetUpHarness(gcn);
    Compiled compiled;
    CompileNative(gcn, kLoadAddStore, Record(1, 0), compiled);
    RUN_OR_SKIP(compiled.outcome);
    const u32 input_index = compiled.input_index;
    const u32 output_index = compiled.output_index;
    const u32 ud = compiled.user_data_word[8];

    constexpr u32 Guard = 8;
    const u64 guests[] = {u64{1} << 37, (u64{1} << 37) + 5 * PageSize + 0x100};
    std::vector<u32> bound_input(Threads, 0);
    std::vector<u32> bound_output(2 * Threads, 0xCDCDCDCDU);
    std::vector<u32> records(2 * Record::NumWords, 0);
    std::vector<u32> table(Table::NumWords, 0);
    std::vector<u32> report(Report::WordsWithSegments, 0);
    std::vector<u32> page_table((Pages + Guard) * 2, 0);
    std::vector<u32> faults(Pages / 32 + Guard, 0);
    std::vector<u32> sentinels(PageWords, 0x5E5E5E5EU);
    std::vector<u32> output_page(PageWords, 0);
    table[Table::RingMask] = 1;
    table[Table::BufferWindowBase + output_index] = static_cast<u32>(OutputGuest);
    for (u32 d = 0; d < 2; ++d) {
        spirv_testing::NativeRecord record{};
        SetDrawBuffers(record, compiled, d, guests[d], Threads * 4);
        record[Record::UserData + ud] = 7;
        std::copy(record.begin(), record.end(), records.begin() + d * Record::NumWords);
    }
    spirv_testing::ComputeJob job;
    job.module = &compiled.outcome.spirv;
    std::vector<u32> filler{0};
    job.buffers.assign(5, &filler);
    job.buffers[input_index] = &bound_input;
    job.buffers[output_index] = &bound_output;
    job.buffers[RecordsBinding] = &records;
    job.buffers[TableBinding] = &table;
    job.buffers[ReportBinding] = &report;
    for (std::vector<u32>* extra : {&page_table, &faults, &sentinels, &output_page}) {
        job.buffers.push_back(extra);
    }
    job.groups_x = 2;
    job.push_data.assign(30, 0);
    job.prepare = [&](const std::vector<u64>& addresses) {
        spirv_testing::PutAddress(table, Table::PageTableAddress, addresses[5]);
        spirv_testing::PutAddress(table, Table::FaultBufferAddress, addresses[6]);
        for (u64 page = Pages; page < Pages + Guard; ++page) {
            spirv_testing::PutAddress(page_table, static_cast<u32>(page * 2), addresses[7]);
        }
        spirv_testing::PutAddress(page_table, static_cast<u32>((OutputGuest >> PageShift) * 2),
                                  addresses[8]);
    };
    const auto run = spirv_testing::RunCompute(job);
    REQUIRE_RUN(run);
    for (u32 i = 0; i < 2 * Threads; ++i) {
        ASSERT_EQ(bound_output[i], 7U) << "draw " << i / Threads << " thread " << i % Threads;
    }
    for (u64 word = 0; word < faults.size(); ++word) {
        ASSERT_EQ(faults[word], 0U) << "fault word " << word;
    }
}

// The levels the host switches give the record.
TEST(NativeSwitches, LevelsToRecordFields) {
    struct Row {
        bool table;
        u32 pt, seg;
        bool ring, page_table, report, segments, compare;
    };
    const Row rows[] = {
        {false, 2, 2, false, false, false, false, false},
        {true, 0, 2, true, false, false, false, false},
        {true, 1, 0, true, true, false, false, false},
        {true, 2, 0, true, true, true, false, false},
        {true, 1, 1, true, true, false, true, false},
        {true, 1, 2, true, true, false, true, false},
        {true, 2, 2, true, true, true, true, true},
        {true, 3, 1, true, false, false, false, false},
    };
    for (const Row& row : rows) {
        Shader::NativeEmit record{};
        Shader::ApplyNativeLevels(record, row.table, row.pt, row.seg);
        EXPECT_EQ(record.ring, row.ring);
        EXPECT_EQ(record.page_table, row.page_table);
        EXPECT_EQ(record.page_table_report, row.report);
        EXPECT_EQ(record.segments, row.segments);
        EXPECT_EQ(record.segment_compare, row.compare);
    }
}

} // namespace

namespace {

// The context's flags from a record, by logical stage.
TEST(NativeSwitches, FlagsByStage) {
    using Shader::LogicalStage;
    Shader::NativeEmit full{};
    full.active = true;
    full.draw_id_passthrough = true;
    full.vertex_pull = true;
    full.ring = true;
    full.page_table = true;
    full.page_table_report = true;
    full.segments = true;
    full.segment_compare = true;
    full.bindless_fragment = true;
    full.bindless_vertex = true;
    full.bindless_sampler_base = 7;
    const auto with = [&](auto change) {
        Shader::NativeEmit record = full;
        change(record);
        return record;
    };
    using R = Shader::NativeEmit&;
    // bindless, sampler base, table, records, pass-through, pull, page
    // table, report, segments, compare.
    using Flags = std::array<u32, 10>;
    struct Row {
        const char* name;
        Shader::NativeEmit record;
        LogicalStage stage;
        Flags flags;
    };
    const Row rows[] = {
        {"inactive vertex",
         with([](R r) { r.active = false; }),
         LogicalStage::Vertex,
         {0, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"inactive fragment",
         with([](R r) { r.active = false; }),
         LogicalStage::Fragment,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"vertex", full, LogicalStage::Vertex, {1, 7, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"vertex without bindless vertex",
         with([](R r) { r.bindless_vertex = false; }),
         LogicalStage::Vertex,
         {0, 7, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"vertex without pass-through",
         with([](R r) { r.draw_id_passthrough = false; }),
         LogicalStage::Vertex,
         {0, 7, 1, 1, 0, 1, 1, 1, 1, 1}},
        {"fragment", full, LogicalStage::Fragment, {1, 0, 1, 1, 1, 0, 1, 1, 1, 1}},
        {"fragment without pass-through",
         with([](R r) { r.draw_id_passthrough = false; }),
         LogicalStage::Fragment,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"geometry", full, LogicalStage::Geometry, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tessellation control",
         full,
         LogicalStage::TessellationControl,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"compute", full, LogicalStage::Compute, {0, 0, 1, 1, 0, 0, 1, 1, 1, 1}},
        {"no ring",
         with([](R r) { r.ring = false; }),
         LogicalStage::Vertex,
         {1, 7, 0, 1, 1, 1, 0, 0, 0, 0}},
        {"no page table",
         with([](R r) { r.page_table = false; }),
         LogicalStage::Vertex,
         {1, 7, 1, 1, 1, 1, 0, 0, 0, 0}},
        {"compare without segments",
         with([](R r) { r.segments = false; }),
         LogicalStage::Vertex,
         {1, 7, 1, 1, 1, 1, 1, 1, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Shader::NativeFlags f = Shader::DeriveNativeFlags(row.record, row.stage);
        const Flags got{f.bindless,       f.bindless_sampler_base, f.native_table,
                        f.native_records, f.draw_id_passthrough,   f.vertex_pull,
                        f.page_table,     f.page_table_report,     f.segments,
                        f.segment_compare};
        EXPECT_EQ(got, row.flags);
    }
}

} // namespace
