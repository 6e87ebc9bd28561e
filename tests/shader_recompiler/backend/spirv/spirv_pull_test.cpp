// GPU-direct vertex pulling on lavapipe: a GCN vertex program compiled
// under an active native-emission record pulls its attributes from the
// draw's record, "native_vbuf"/"native_vbuf2" or guest memory reached
// through a device-address page table that the test writes by hand. The
// compare mode's report (every vertex whose pulled value differs from its
// ordinary input claims a slot holding both) is how most cases read the
// pulled values back; they are checked against a CPU decoder of the same
// table of kinds. Every module passes spirv-val.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/refusal.h"

#include "compute_runner.h"
#include "core/startup_switches.h"
#include "gcn_compute.h"
#include "gcn_graphics.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "support/vk_render.h"

namespace {

using spirv_testing::GcnGraphics;
using spirv_testing::GraphicsOutcome;
using namespace Shader::Native;

// A page table over 36 address bits; the switch is read on first use,
// after this.
constexpr u64 NumPages = 1ULL << 22;
const bool switches_set = [] {
    setenv("ORVANE_PT_BITS", "36", 1);
    return true;
}();

// Kinds of the attribute records.
enum Kind : u8 {
    Float = 1,
    Uint32 = 2,
    Sint32 = 3,
    Half = 4,
    Unorm = 5,
    Snorm = 6,
    Uint = 7,
    Sint = 8,
    Uscaled = 9,
    Sscaled = 10,
};

struct Format {
    u8 kind;
    u8 bits; // 0: packed 10:10:10:2
    u8 count;
};

enum class Family { F32, U32, S32 };

Family FamilyOf(u8 kind) {
    return kind == Uint32 || kind == Uint   ? Family::U32
           : kind == Sint32 || kind == Sint ? Family::S32
                                            : Family::F32;
}

u32 Bits(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

f32 HalfToFloat(u32 half) {
    const u32 sign = (half >> 15) & 1;
    const u32 exponent = (half >> 10) & 31;
    const u32 mantissa = half & 1023;
    f32 value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<f32>(mantissa), -24);
    } else if (exponent == 31) {
        // A NaN comes out quiet, as the hardware's conversions give it.
        const u32 bits =
            (sign << 31) | 0x7F800000U | (mantissa << 13) | (mantissa != 0 ? 0x400000U : 0);
        std::memcpy(&value, &bits, 4);
        return value;
    } else {
        value = std::ldexp(static_cast<f32>(mantissa | 1024), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}

// x / d: correctly rounded for 8- and 16-bit fields (the double quotient
// rounded once); for 32-bit fields, whose divisor a float does not hold,
// the product-and-fma correction the shader computes.
f32 Divide(f64 x, u32 bits, bool is_signed) {
    const f64 d = is_signed ? static_cast<f64>((u64{1} << (bits - 1)) - 1)
                            : static_cast<f64>((u64{1} << bits) - 1);
    if (bits < 32) {
        return static_cast<f32>(x / d);
    }
    const f32 xf = static_cast<f32>(x);
    const f32 df = static_cast<f32>(d);
    const f32 r = static_cast<f32>(1.0 / d);
    const f32 q = xf * r;
    const f32 e = std::fma(-q, df, xf);
    return std::fma(e, r, q);
}

// The CPU decoder: the four 32-bit patterns of one attribute whose bytes
// start at `bytes`, or of the default vector when the vertex is out of range.
std::array<u32, 4> Decode(const Format& format, const u8* bytes, bool in_range) {
    const Family family = FamilyOf(format.kind);
    const u32 one = family == Family::F32 ? Bits(1.0f) : 1U;
    std::array<u32, 4> out{0, 0, 0, one};
    if (!in_range) {
        out[3] = format.count < 4 && format.bits != 0 ? one : 0;
        return out;
    }
    const u32 size = format.bits != 0 ? format.bits / 8 * format.count : 4;
    std::array<u32, 5> words{};
    std::memcpy(words.data(), bytes, size);
    for (u32 c = 0; c < format.count; ++c) {
        const u32 width = format.bits == 0 ? (c < 3 ? 10 : 2) : format.bits;
        const u32 position = format.bits == 0 ? 10 * c : c * format.bits;
        const u32 word = words[position / 32];
        const u32 offset = position % 32;
        const u32 u = width == 32 ? word : (word >> offset) & ((1U << width) - 1);
        const s32 s = width == 32 ? static_cast<s32>(word)
                                  : static_cast<s32>(u << (32 - width)) >> (32 - width);
        switch (format.kind) {
        case Float:
        case Uint32:
        case Sint32:
            out[c] = word;
            break;
        case Half:
            out[c] = Bits(HalfToFloat((word >> (offset & 16)) & 0xFFFF));
            break;
        case Unorm:
            out[c] = Bits(Divide(u, width, false));
            break;
        case Snorm:
            out[c] = Bits(std::max(Divide(s, width, true), -1.0f));
            break;
        case Uint:
            out[c] = u;
            break;
        case Sint:
            out[c] = static_cast<u32>(s);
            break;
        case Uscaled:
            out[c] = Bits(static_cast<f32>(u));
            break;
        case Sscaled:
            out[c] = Bits(static_cast<f32>(s));
            break;
        }
    }
    return out;
}

u32 SizeOf(const Format& format) {
    return format.bits != 0 ? format.bits / 8 * format.count : 4;
}

// The vertex program: the fetch subroutine loads every attribute; the
// position lies outside the view (nothing is rasterised) unless location 0
// is the position, exported as is, with location 1 as parameter 0.
constexpr const char* kClippedVertex = R"(
s_swappc_b64 s[0:1], s[0:1]
v_mov_b32 v1, 2.0
v_mov_b32 v2, 1.0
exp pos0 v1, v1, v1, v2 done
s_endpgm
)";
constexpr const char* kPositionVertex = R"(
s_swappc_b64 s[0:1], s[0:1]
exp param0 v12, v13, v14, v15
exp pos0 v8, v9, v10, v11 done
s_endpgm
)";
// The fragment program: parameter 0 (or white) as the colour.
constexpr const char* kWhiteFragment = R"(
v_mov_b32 v2, 1.0
exp mrt0 v2, v2, v2, v2 done vm
s_endpgm
)";
constexpr const char* kParamFragment = R"(
v_interp_mov_f32 v2, p0, attr0.x
v_interp_mov_f32 v3, p0, attr0.y
v_interp_mov_f32 v4, p0, attr0.z
v_interp_mov_f32 v5, p0, attr0.w
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";

// Bindings of the native buffers, and the guest memory block and page
// table reached only by device address.
enum Binding : u32 {
    RecordsBinding = 0,
    VbufBinding = 1,
    TableBinding = 2,
    DbgBinding = 3,
    Vbuf2Binding = 4,
    GuestBinding = 5,
    PageTableBinding = 6,
    FaultBinding = 7,
};

// Guest address of byte 0 of the vertex bytes (and of "native_vbuf").
constexpr u64 GuestBase = 0x40000;
constexpr u32 VbufBytes = 3 * PageSize;

// One pulled location of a draw.
struct Location {
    u32 a;
    Format format;
    u32 stride;
    u32 offset; // of vertex 0's bytes from GuestBase
    u32 limit;
    // The record's guest address instead of GuestBase + offset (page-table
    // cases: address 0, beyond the table).
    std::optional<u64> guest{};
};

struct PullDraw {
    std::vector<Location> locations;
    // A whole number of triangles: every vertex is shaded.
    u32 vertices{6};
    bool compare{true};
    bool page_table{};
    u32 pt_vertex{}; // ORVANE_A2_PT_VERTEX
    bool second_buffer{};
    u32 route_mask{};
    // Guest pages of the vertex bytes: page i of GuestBase maps to block
    // page map[i] (-1: unmapped).
    std::array<s32, 3> map{0, 1, 2};
    // "native_vbuf2" and the guest pages hold bytes of their own instead of
    // the first buffer's.
    bool second_differs{};
    bool guest_differs{};
    // Bytes written over the random ones (at offsets from GuestBase), in
    // every copy.
    std::vector<std::pair<u32, std::vector<u8>>> pokes;
    // The ordinary input of the (one) compared location reads the same
    // bytes as the pull instead of the sentinel.
    bool input_matches{};
    const char* vertex_program{kClippedVertex};
    const char* fragment_program{kWhiteFragment};
    u32 fragment_inputs{};
};

struct PullResult {
    bool skipped{};
    std::string why;
    GraphicsOutcome vs;
    std::vector<u8> bytes;       // what "native_vbuf" (and the mapped pages) hold
    std::vector<u8> bytes2;      // what "native_vbuf2" holds
    std::vector<u8> guest_bytes; // what the mapped guest pages hold
    std::vector<u32> dbg;
    std::vector<u32> faults;
    vk_testing::RenderResult render;
};

constexpr u32 Sentinel = 0x7E5A5A01;
// Push data word of the route mask: "buf_offsets0" component 0, after four
// floats and four u32 vectors.
constexpr u32 PushDataBufOffsetWord = 20;
constexpr u32 ShaderId = 0xC0DE1234;

std::vector<u8> RandomBytes(u32 size, u32 seed) {
    std::mt19937 random{seed};
    std::vector<u8> bytes(size);
    for (u8& b : bytes) {
        b = static_cast<u8>(random());
    }
    return bytes;
}

u32 SharpWord3(Family family) {
    // Format32_32_32_32 (14) with the family's number format.
    const u32 number = family == Family::F32 ? 7 : family == Family::U32 ? 4 : 5;
    return 4 | (5 << 3) | (6 << 6) | (7 << 9) | (number << 12) | (14U << 15);
}

VkFormat InputFormat(Family family) {
    return family == Family::F32   ? VK_FORMAT_R32G32B32A32_SFLOAT
           : family == Family::U32 ? VK_FORMAT_R32G32B32A32_UINT
                                   : VK_FORMAT_R32G32B32A32_SINT;
}

// The fragment module of a draw, compiled once per program.
const std::vector<u32>* FragmentModule(const PullDraw& draw, const Shader::Profile& profile,
                                       std::string& why) {
    static std::map<std::pair<std::string, u32>, std::vector<u32>> modules;
    const std::pair<std::string, u32> key{draw.fragment_program, draw.fragment_inputs};
    if (const auto found = modules.find(key); found != modules.end()) {
        return &found->second;
    }
    GcnGraphics fs;
    fs.stage = Shader::Stage::Fragment;
    fs.l_stage = Shader::LogicalStage::Fragment;
    auto& fs_info = fs.runtime_info.fs_info;
    fs_info.input_enable = 0x2;
    fs_info.input_address = 0x2;
    fs_info.input_count = draw.fragment_inputs;
    for (u32 i = 0; i < draw.fragment_inputs; ++i) {
        fs_info.inputs[i].param_index = static_cast<u8>(i);
        fs_info.inputs[i].flat = true;
    }
    fs_info.color_buffers[0].SetDataFormat(AmdGpu::DataFormat::Format32_32_32_32);
    fs_info.color_buffers[0].SetNumberFormat(AmdGpu::NumberFormat::Float);
    fs_info.color_buffers[0].SetExportFormat(9);
    fs_info.color_buffers[0].swizzle = Vulkan::ColorTargetFormat::Identity();
    Shader::Backend::Bindings fs_bindings{};
    const GraphicsOutcome fs_out = fs.Emit(draw.fragment_program, profile, fs_bindings);
    if (!fs_out.error.empty()) {
        why = "fragment: " + fs_out.error;
        return nullptr;
    }
    return &modules.emplace(key, fs_out.spirv).first->second;
}

// The draw's vertex program, compiled under its native record.
GraphicsOutcome EmitVertex(const PullDraw& draw, const Shader::Profile& profile) {
    Shader::NativeEmit record{};
    record.active = true;
    record.records_binding = RecordsBinding;
    record.vertex_pull = true;
    record.vertex_buffer_binding = VbufBinding;
    record.vertex_compare = draw.compare;
    record.compare_binding = DbgBinding;
    record.vertex_shader_id = ShaderId;
    record.table_binding = TableBinding;
    record.second_vertex_buffer = draw.second_buffer;
    record.second_vertex_buffer_binding = Vbuf2Binding;
    Shader::ApplyNativeLevels(record, true, draw.page_table ? 1 : 0, 0);

    // The fetch subroutine: one 4-component load per location into
    // v8 + 4 * i.
    Shader::Gcn::FetchShaderData fetch;
    GcnGraphics vs;
    vs.stage = Shader::Stage::Vertex;
    vs.l_stage = Shader::LogicalStage::Vertex;
    vs.input_vgpr_count = 3;
    for (size_t i = 0; i < draw.locations.size(); ++i) {
        const Location& l = draw.locations[i];
        fetch.attributes.push_back({static_cast<u8>(l.a), static_cast<u8>(8 + 4 * i), 4, 104,
                                    static_cast<u8>(4 * l.a), 0, 0, 0, 0});
        vs.vs_sharps.push_back(
            {(104U << 8) | (4U * l.a), {0, 0, 16, SharpWord3(FamilyOf(l.format.kind))}});
        record.attributes[l.a] = {l.format.kind, l.format.bits, l.format.count, true, l.stride};
        if (draw.compare) {
            record.fetch_mask |= 1U << l.a;
        }
    }
    vs.fetch = &fetch;
    Shader::Backend::Bindings bindings{};
    // ORVANE_A2_PT_VERTEX's value, set for this compilation only.
    const int saved_mode = Shader::g_pt_vertex;
    Shader::g_pt_vertex = static_cast<int>(draw.pt_vertex);
    GraphicsOutcome out;
    {
        Shader::NativeEmitScope scope{record};
        out = vs.Emit(draw.vertex_program, profile, bindings);
    }
    Shader::g_pt_vertex = saved_mode;
    return out;
}

PullResult PullOnce(const PullDraw& draw) {
    PullResult result;
    const Shader::Profile profile = spirv_testing::DeviceProfile();
    result.vs = EmitVertex(draw, profile);
    if (!result.vs.assembled) {
        result.skipped = true;
        result.why = "llvm-mc-14 is not installed";
        return result;
    }
    if (!result.vs.error.empty()) {
        result.why = result.vs.error;
        return result;
    }
    const std::vector<u32>* fragment = FragmentModule(draw, profile, result.why);
    if (fragment == nullptr) {
        return result;
    }

    // Vertex bytes: the same random bytes in "native_vbuf" and in the
    // mapped guest pages; "native_vbuf2" its own or the same.
    result.bytes = RandomBytes(VbufBytes, 7);
    result.bytes2 = draw.second_differs ? RandomBytes(VbufBytes, 11) : result.bytes;
    result.guest_bytes = draw.guest_differs ? RandomBytes(VbufBytes, 13) : result.bytes;
    for (std::vector<u8>* copy : {&result.bytes, &result.bytes2, &result.guest_bytes}) {
        for (const auto& [at, poke] : draw.pokes) {
            std::copy(poke.begin(), poke.end(), copy->begin() + at);
        }
    }
    std::vector<u32> records(Record::NumWords, 0);
    std::vector<u32> vbuf(VbufBytes / 4 + 4, 0);
    std::vector<u32> vbuf2(VbufBytes / 4 + 4, 0);
    std::memcpy(vbuf.data(), result.bytes.data(), VbufBytes);
    std::memcpy(vbuf2.data(), result.bytes2.data(), VbufBytes);
    std::vector<u32> table(Table::NumWords, 0);
    std::vector<u32> dbg(Report::PageTableFirst + Report::SlotWords * (Report::LastSlot + 1), 0);
    // Guest block: 4 pages, page i of the vertex bytes at block page map[i].
    std::vector<u32> guest(4 * PageSize / 4, 0);
    for (u32 i = 0; i < draw.map.size(); ++i) {
        if (draw.map[i] >= 0) {
            std::memcpy(reinterpret_cast<u8*>(guest.data()) + draw.map[i] * PageSize,
                        result.guest_bytes.data() + i * PageSize, PageSize);
        }
    }
    // Page table: the entries up to the vertex bytes' last page.
    const u64 first_page = GuestBase >> PageShift;
    std::vector<u32> page_table(2 * (first_page + 4), 0);
    std::vector<u32> faults(FaultBufferBytes / 4, 0);
    table[Table::RingBase] = 0;
    table[Table::RingMask] = 0;
    for (const Location& l : draw.locations) {
        const u64 address = l.guest.value_or(GuestBase + l.offset);
        records[Record::AttributeGuestLow + l.a] = static_cast<u32>(address);
        records[Record::AttributeGuestHigh + HighByteWord(l.a)] |=
            static_cast<u32>((address >> 32) & 0xFF) << HighByteShift(l.a);
        records[Record::AttributeSize + l.a] = l.limit;
        table[Table::AttributeWindowBase + l.a] = static_cast<u32>(GuestBase);
    }
    std::vector<u32> push(30, 0);
    push[PushDataBufOffsetWord] = draw.route_mask;

    vk_testing::RenderJob job;
    job.vertex = result.vs.spirv;
    job.fragment = *fragment;
    job.vertex_count = draw.vertices;
    job.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    job.targets = {VK_FORMAT_R32G32B32A32_SFLOAT};
    job.buffers = {&records, &vbuf, &table, &dbg, &vbuf2, &guest, &page_table, &faults};
    job.push_data = push;
    if (draw.compare && draw.input_matches) {
        const Location& l = draw.locations.at(0);
        job.vertex_data = result.bytes;
        job.stride = l.stride;
        job.attributes.push_back({l.a, InputFormat(FamilyOf(l.format.kind)), l.offset});
    } else if (draw.compare) {
        job.stride = 16;
        job.vertex_data.resize(16 * draw.vertices);
        for (u32 v = 0; v < 4 * draw.vertices; ++v) {
            std::memcpy(job.vertex_data.data() + 4 * v, &Sentinel, 4);
        }
        for (const Location& l : draw.locations) {
            job.attributes.push_back({l.a, InputFormat(FamilyOf(l.format.kind)), 0});
        }
    }
    job.prepare = [&](const std::vector<u64>& addresses) {
        const u64 block = addresses[GuestBinding];
        for (u32 i = 0; i < draw.map.size(); ++i) {
            if (draw.map[i] >= 0) {
                const u64 entry = block + static_cast<u64>(draw.map[i]) * PageSize;
                page_table[2 * (first_page + i)] = static_cast<u32>(entry);
                page_table[2 * (first_page + i) + 1] = static_cast<u32>(entry >> 32);
            }
        }
        table[Table::PageTableAddress] = static_cast<u32>(addresses[PageTableBinding]);
        table[Table::PageTableAddress + 1] = static_cast<u32>(addresses[PageTableBinding] >> 32);
        table[Table::FaultBufferAddress] = static_cast<u32>(addresses[FaultBinding]);
        table[Table::FaultBufferAddress + 1] = static_cast<u32>(addresses[FaultBinding] >> 32);
    };
    result.render = vk_testing::Render(job);
    if (result.render.skipped) {
        result.skipped = true;
        result.why = result.render.why;
        return result;
    }
    if (!result.render.ok()) {
        result.why = result.render.why;
        return result;
    }
    result.dbg = dbg;
    result.faults = faults;
    return result;
}

#define CHECK_RUN(result)                                                                          \
    if ((result).skipped) {                                                                        \
        GTEST_SKIP() << (result).why;                                                              \
    }                                                                                              \
    ASSERT_TRUE((result).why.empty()) << (result).why

// In range when vtx + size neither passes the limit nor wraps (vtx in 64
// bits).
bool InRange(const Location& l, u32 vertex) {
    const u64 vtx = u64{vertex} * l.stride;
    const u64 end = vtx + SizeOf(l.format);
    return vtx < (u64{1} << 32) && end <= l.limit;
}

// Where a location's bytes come from: the bytes a route reads, or none
// (an untranslatable range reads zero words).
using Source = std::function<const std::vector<u8>*(const Location&, u32 vertex)>;

// Every (location, vertex) of a compare draw whose ordinary input is the
// sentinel has a slot; its pulled words match the decoder's.
void CheckReports(const PullDraw& draw, const PullResult& result, const Source& source) {
    const u32 expected = static_cast<u32>(draw.locations.size()) * draw.vertices;
    ASSERT_LE(expected, Report::LastSlot);
    ASSERT_EQ(result.dbg[0], expected) << result.vs.disassembly;
    std::map<std::pair<u32, u32>, u32> slot_of;
    for (u32 slot = 0; slot < expected; ++slot) {
        const u32* words = &result.dbg[Report::PageTableFirst + slot * Report::SlotWords];
        slot_of[{words[0], words[1]}] = slot;
    }
    for (const Location& l : draw.locations) {
        for (u32 v = 0; v < draw.vertices; ++v) {
            SCOPED_TRACE(fmt::format("location {} kind {} bits {} count {} stride {:#x} offset "
                                     "{} limit {:#x} vertex {}",
                                     l.a, l.format.kind, l.format.bits, l.format.count, l.stride,
                                     l.offset, l.limit, v));
            const auto found = slot_of.find({l.a, v});
            ASSERT_NE(found, slot_of.end());
            const u32* words =
                &result.dbg[Report::PageTableFirst + found->second * Report::SlotWords];
            const bool in_range = InRange(l, v);
            const u64 at = in_range ? l.offset + u64{v} * l.stride : 0;
            const std::vector<u8>* bytes = source(l, v);
            static const std::vector<u8> zeros(VbufBytes, 0);
            const std::array<u32, 4> want =
                Decode(l.format, (bytes ? bytes : &zeros)->data() + at, in_range);
            EXPECT_EQ((std::array<u32, 4>{words[4], words[5], words[6], words[7]}), want);
            EXPECT_EQ((std::array<u32, 4>{words[8], words[9], words[10], words[11]}),
                      (std::array<u32, 4>{Sentinel, Sentinel, Sentinel, Sentinel}));
            EXPECT_EQ(words[2], 0U); // draw (record) index
            EXPECT_EQ(words[3], static_cast<u32>(l.guest.value_or(GuestBase + l.offset)));
            EXPECT_EQ(words[12], ShaderId);
            EXPECT_EQ(words[13], l.format.kind);
            EXPECT_EQ(words[14], l.format.bits);
            EXPECT_EQ(words[15], l.format.count);
        }
    }
}

// Every kind at every width it has, with component counts 1..4.
std::vector<Format> AllFormats() {
    std::vector<Format> formats{{Float, 32, 4},  {Float, 32, 3}, {Uint32, 32, 2},
                                {Sint32, 32, 1}, {Half, 16, 4},  {Half, 16, 3}};
    for (u8 kind = Unorm; kind <= Sscaled; ++kind) {
        formats.push_back({kind, 8, static_cast<u8>(4 - kind % 2)});
        formats.push_back({kind, 16, static_cast<u8>(2 + kind % 2)});
        formats.push_back({kind, 32, static_cast<u8>(1 + kind % 3)});
        formats.push_back({kind, 0, 4});
    }
    return formats;
}

// Range cases of six vertices: the limit from stride and size. Every case
// but Zero has its first vertices inside.
enum class Range { Exact, Straddle, Past, Zero };
constexpr std::array<Range, 4> kRanges{Range::Exact, Range::Straddle, Range::Past, Range::Zero};

u32 LimitOf(Range range, u32 stride, u32 size) {
    switch (range) {
    case Range::Exact:
        return 5 * stride + size; // vertex 5 ends exactly at the limit
    case Range::Straddle:
        return 5 * stride + size - 1; // vertex 5 one byte past
    case Range::Past:
        return stride + size; // vertices 2 to 5 past the end
    case Range::Zero:
        break;
    }
    return 0;
}

// Draws of at most 10 locations (60 reports) covering format x alignment x
// range: per format an aligned location (offset and stride multiples of 4)
// and an unaligned one (offset 1, 2 or 3 past, odd stride: every vertex
// starts at another byte of its word), the range cases in turn.
std::vector<PullDraw> FormatTable() {
    std::vector<Location> all;
    u32 n = 0;
    for (const Format& format : AllFormats()) {
        for (u32 unaligned = 0; unaligned < 2; ++unaligned) {
            const Range range = kRanges[n % kRanges.size()];
            const u32 size = SizeOf(format);
            const u32 stride = unaligned ? size + 1 + 2 * (n % 2) : 4 * ((size + 3) / 4) + 4;
            const u32 offset = 64 * (n % 128) + (unaligned ? 1 + n % 3 : 0);
            all.push_back({0, format, stride, offset, LimitOf(range, stride, size)});
            ++n;
        }
    }
    std::vector<PullDraw> draws;
    for (size_t i = 0; i < all.size(); i += 10) {
        PullDraw draw;
        for (size_t j = i; j < std::min(all.size(), i + 10); ++j) {
            all[j].a = static_cast<u32>(j - i);
            draw.locations.push_back(all[j]);
        }
        draws.push_back(draw);
    }
    return draws;
}

// Odd locations go through the page table (ORVANE_A2_PT_VERTEX=1, route
// mask bits), even ones through "native_vbuf"; the guest pages hold bytes
// of their own, mapped contiguously.
TEST(SpirvPull, FormatsAlignmentsAndRangesMatchTheDecoderOnBothRoutes) {
    for (PullDraw draw : FormatTable()) {
        draw.page_table = true;
        draw.pt_vertex = 1;
        draw.guest_differs = true;
        draw.route_mask = 0xAAAA;
        const PullResult result = PullOnce(draw);
        CHECK_RUN(result);
        CheckReports(draw, result, [&](const Location& l, u32) {
            return l.a % 2 ? &result.guest_bytes : &result.bytes;
        });
        EXPECT_EQ(std::count(result.faults.begin(), result.faults.end(), 0U),
                  static_cast<long>(result.faults.size()))
            << "a mapped range marked a fault";
    }
}

std::vector<u8> Word(u32 value) {
    return {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
            static_cast<u8>(value >> 24)};
}

// The ends of the normalised ranges, written out by hand: unorm 255 and
// 65535 give exactly 1.0; snorm -128, -32768 and the packed layout's -512
// and -2 give -1.0 (the clamp). And the vertex offsets past 2^32: an end
// that wraps and a stride product that wraps are both out of range.
TEST(SpirvPull, NormalisedEndsAndWrappingOffsets) {
    constexpr u32 at = 256;
    PullDraw draw;
    draw.pokes = {{at, {0xFF, 0xFF, 0x00, 0x80}},
                  {at + 4, Word(0x8000FFFF)},
                  {at + 8, Word(0x8007FE00)},
                  {at + 12, Word(0xFFFFFFFF)}};
    const u32 big = 0xFFFFFFFF;
    draw.locations = {
        {0, {Unorm, 8, 4}, 0, at, big},
        {1, {Snorm, 8, 4}, 0, at, big},
        {2, {Unorm, 16, 2}, 0, at + 4, big},
        {3, {Snorm, 16, 2}, 0, at + 4, big},
        {4, {Snorm, 0, 4}, 0, at + 8, big},
        {5, {Unorm, 0, 4}, 0, at + 12, big},
        // vertex 1 ends past 2^32 (the end wraps)
        {6, {Float, 32, 1}, 0xFFFFFFFE, at, big},
        // vertex 2's offset is 2^32: the product wraps onto vertex 0
        {7, {Float, 32, 1}, 0x80000000, at, 0x80000000},
    };
    draw.vertices = 3;
    const PullResult result = PullOnce(draw);
    CHECK_RUN(result);
    const u32 one = Bits(1.0f);
    const u32 minus_one = Bits(-1.0f);
    const std::map<u32, std::array<u32, 4>> want{
        {0, {one, one, 0, Bits(128.0f / 255.0f)}},
        {1, {Bits(-1.0f / 127.0f), Bits(-1.0f / 127.0f), 0, minus_one}},
        {2, {one, Bits(32768.0f / 65535.0f), 0, one}},
        {3, {Bits(-1.0f / 32767.0f), minus_one, 0, one}},
        {4, {minus_one, one, 0, minus_one}},
        {5, {one, one, one, one}},
    };
    ASSERT_EQ(result.dbg[0], 8U * 3);
    for (u32 slot = 0; slot < 8 * 3; ++slot) {
        const u32* words = &result.dbg[Report::PageTableFirst + slot * Report::SlotWords];
        const u32 a = words[0];
        const u32 vertex = words[1];
        SCOPED_TRACE(fmt::format("location {} vertex {}", a, vertex));
        const std::array<u32, 4> got{words[4], words[5], words[6], words[7]};
        if (a < 6) {
            EXPECT_EQ(got, want.at(a)); // stride 0: every vertex reads the same bytes
        } else if (vertex == 0) {
            EXPECT_EQ(got, (std::array<u32, 4>{0x8000FFFF, 0, 0, one}));
        } else {
            EXPECT_EQ(got, (std::array<u32, 4>{0, 0, 0, one})) << "vertex past 2^32 in range";
        }
    }
}

// A matching vertex neither counts nor claims a slot: it writes slot 64.
// Vertices beyond the limit pull (0, 0, 0, 0) and differ.
TEST(SpirvPull, MatchingVerticesWriteTheLastSlotOnly) {
    PullDraw draw;
    draw.input_matches = true;
    draw.locations = {{0, {Float, 32, 4}, 16, 512, 2 * 16}};
    const PullResult result = PullOnce(draw);
    CHECK_RUN(result);
    ASSERT_EQ(result.dbg[0], 4U);
    std::set<u32> differing;
    for (u32 slot = 0; slot < 4; ++slot) {
        const u32* words = &result.dbg[Report::PageTableFirst + slot * Report::SlotWords];
        differing.insert(words[1]);
        EXPECT_EQ((std::array<u32, 4>{words[4], words[5], words[6], words[7]}),
                  (std::array<u32, 4>{0, 0, 0, 0}));
    }
    EXPECT_EQ(differing, (std::set<u32>{2, 3, 4, 5}));
    const u32* last = &result.dbg[Report::PageTableFirst + Report::LastSlot * Report::SlotWords];
    EXPECT_EQ(last[0], 0U);
    EXPECT_LT(last[1], 2U);
    EXPECT_EQ((std::array<u32, 4>{last[4], last[5], last[6], last[7]}),
              (std::array<u32, 4>{last[8], last[9], last[10], last[11]}));
}

// Page-table route cases: a vertex across a gap in device memory, an
// unmapped page, guest address 0 and an address beyond the table read zero
// words; only the first two mark fault bits (pages 16 to 18).
TEST(SpirvPull, PageTableRouteGapsAndUnmappedPages) {
    PullDraw draw;
    draw.page_table = true;
    draw.pt_vertex = 2;
    draw.guest_differs = true;
    draw.map = {0, 2, -1}; // guest page 17 is block page 2: not after page 16's
    const u32 big = 0xFFFFFFFF;
    const u32 page = static_cast<u32>(PageSize);
    draw.locations = {
        {0, {Float, 32, 4}, 16, page - 24, big},                   // vertex 1 straddles the gap
        {1, {Unorm, 8, 3}, 5, page - 7, big},                      // vertex 1 straddles, unaligned
        {2, {Float, 32, 3}, 16, 2 * page + 16, big},               // in the unmapped page
        {3, {Uint32, 32, 2}, 8, 0, big, u64{0}},                   // guest address 0
        {4, {Sint, 16, 3}, 8, 0, big, (u64{1} << 36) + GuestBase}, // beyond the table
        {5, {Half, 16, 4}, 8, page + 40, big},                     // wholly in page 17: valid
    };
    const PullResult result = PullOnce(draw);
    CHECK_RUN(result);
    CheckReports(draw, result, [&](const Location& l, u32 v) -> const std::vector<u8>* {
        const u64 start = l.offset + u64{v} * l.stride;
        const u64 last = start + SizeOf(l.format) - 1;
        const bool straddles = (start / PageSize) != (last / PageSize);
        if (l.guest || straddles || start / PageSize == 2) {
            return nullptr;
        }
        return &result.guest_bytes;
    });
    const u32 first_page = static_cast<u32>(GuestBase >> PageShift);
    std::vector<u32> want(result.faults.size(), 0);
    for (u32 p = first_page; p < first_page + 3; ++p) {
        want[p / 32] |= 1U << (p % 32);
        const u32 chunk = p >> FaultChunkShift;
        want[FaultSummaryWord + chunk / 32] |= 1U << (chunk % 32);
    }
    EXPECT_EQ(result.faults, want);
}

// The route mask (ORVANE_A2_PT_VERTEX=1): bit a sends location a through
// the page table, bit (a + 16) % 32 to "native_vbuf2"; the page-table bit
// wins. Without the page table only the second-buffer bit counts.
TEST(SpirvPull, RouteMaskChoosesThePageTableAndTheSecondBuffer) {
    for (const bool page_table : {true, false}) {
        SCOPED_TRACE(page_table ? "page table" : "buffers only");
        PullDraw draw;
        draw.page_table = page_table;
        draw.pt_vertex = page_table ? 1 : 0;
        draw.second_buffer = true;
        draw.second_differs = true;
        draw.guest_differs = true;
        draw.route_mask = (1U << 0) | (1U << 17) | (1U << 3) | (1U << 19);
        const u32 big = 0xFFFFFFFF;
        draw.locations = {
            {0, {Float, 32, 4}, 16, 100, big},
            {1, {Unorm, 16, 4}, 12, 201, big},
            {2, {Sint, 8, 3}, 3, 302, big},
            {3, {Uscaled, 0, 4}, 4, 403, big},
        };
        const PullResult result = PullOnce(draw);
        CHECK_RUN(result);
        CheckReports(draw, result, [&](const Location& l, u32) {
            const bool by_page = page_table && (draw.route_mask >> l.a) & 1;
            const bool second = (draw.route_mask >> ((l.a + 16) % 32)) & 1;
            return by_page ? &result.guest_bytes : second ? &result.bytes2 : &result.bytes;
        });
    }
}

// Pulled locations have no vertex input: attribute reads take the pulled
// value. Location 0 is a 3-component position (w from the default 1.0),
// location 1 an unorm colour.
TEST(SpirvPull, PulledAttributesFeedThePositionAndTheColour) {
    PullDraw draw;
    draw.compare = false;
    draw.vertex_program = kPositionVertex;
    draw.fragment_program = kParamFragment;
    draw.fragment_inputs = 1;
    draw.vertices = 3;
    const std::array<f32, 9> positions{-1, -1, 0, 3, -1, 0, -1, 3, 0};
    std::vector<u8> position_bytes(sizeof(positions));
    std::memcpy(position_bytes.data(), positions.data(), sizeof(positions));
    draw.pokes = {{1000, position_bytes}, {2001, {0xFF, 0x80, 0x00, 0x40}}};
    draw.locations = {{0, {Float, 32, 3}, 12, 1000, 36}, {1, {Unorm, 8, 4}, 0, 2001, 4}};
    const PullResult result = PullOnce(draw);
    CHECK_RUN(result);
    const std::string& dis = result.vs.disassembly;
    if (!dis.empty()) {
        EXPECT_EQ(spirv_testing::IdOfName(dis, "vs_in_attr0"), "") << dis;
        EXPECT_NE(spirv_testing::IdOfName(dis, "native_attr0"), "") << dis;
        EXPECT_NE(spirv_testing::IdOfName(dis, "native_attr1"), "") << dis;
    }
    const std::array<f32, 4> want{1.0f, 128.0f / 255.0f, 0.0f, 64.0f / 255.0f};
    for (const auto& [x, y] : {std::pair{0U, 0U}, {8U, 8U}, {15U, 15U}}) {
        EXPECT_EQ(result.render.targets[0].Float4(x, y), want) << x << "," << y;
    }
}

// The module's shape by route: which translations and buffers it has and
// how many selections its prologue opens (one per route choice made by the
// route mask).
TEST(SpirvPull, RoutesShapeTheModule) {
    struct Row {
        bool page_table;
        u32 pt_vertex;
        bool second_buffer;
        bool translates;   // "attr0_dev"
        bool reads_second; // "native_vbuf2"
        size_t selections;
    };
    for (const Row& row :
         {Row{false, 2, false, false, false, 0}, Row{true, 0, false, false, false, 0},
          Row{true, 2, true, true, true, 0}, Row{true, 1, false, true, false, 1},
          Row{true, 1, true, true, true, 2}, Row{false, 0, true, false, true, 1}}) {
        SCOPED_TRACE(fmt::format("page table {} mode {} second buffer {}", row.page_table,
                                 row.pt_vertex, row.second_buffer));
        PullDraw draw;
        draw.compare = false;
        draw.page_table = row.page_table;
        draw.pt_vertex = row.pt_vertex;
        draw.second_buffer = row.second_buffer;
        draw.locations = {{0, {Unorm, 8, 4}, 4, 0, 16}};
        const GraphicsOutcome out = EmitVertex(draw, spirv_testing::DeviceProfile());
        if (!out.assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string& dis = out.disassembly;
        EXPECT_EQ(spirv_testing::IdOfName(dis, "attr0_dev") != "", row.translates) << dis;
        EXPECT_EQ(spirv_testing::IdOfName(dis, "native_vbuf2") != "", row.reads_second);
        EXPECT_EQ(spirv_testing::CountLines(dis, "OpSelectionMerge"), row.selections) << dis;
        EXPECT_NE(spirv_testing::IdOfName(dis, "native_attr0"), "");
    }
}

// Records the emitter refuses: a packed kind outside unorm..sscaled, a kind
// outside 1..10, a bit width the layout does not have, and a location
// without record words.
TEST(SpirvPullRefusal, RecordsOutsideTheTablesAreRefused) {
    struct Row {
        u32 location;
        Format format;
        const char* message;
    };
    for (const Row& row :
         {Row{0, {Half, 0, 4}, "native pull: packed kind 4"},
          Row{0, {11, 8, 2}, "native pull: kind 11"}, Row{0, {0, 32, 1}, "native pull: kind 0"},
          Row{0, {Unorm, 24, 1}, "native pull: bit width 24"},
          Row{16, {Float, 32, 4}, "native pull: location 16 has no record words"}}) {
        PullDraw draw;
        draw.compare = false;
        draw.locations = {{row.location, row.format, 4, 0, 16}};
        EXPECT_REFUSED(PullOnce(draw), row.message);
    }
}

} // namespace
