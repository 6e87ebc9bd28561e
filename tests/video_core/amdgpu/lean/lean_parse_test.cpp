// The lean pre-parser: packet walks over DCBs built from dword arrays (the
// stops, the records, the registers a refused draw puts back), the draw
// decision and its records over stand-in graphics services, and the guest
// memory and shader checks: reads, program headers, fetch shaders assembled
// by llvm-mc-14 and walkers the IR pass generates, interpreted and compared
// with running the same walker.
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <pthread.h>
#include <ucontext.h>

#include <Zydis/Zydis.h>

#include <gtest/gtest.h>

#include "common/decoder.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/passes/pass_fixture.h"
#include "support/gcn_program.h"
#include "tests/support/cpu_time.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/lean/lean_xl.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace {

using namespace AmdGpu;
using Lean::Stop;

// Size of the record channel each walk in these tests gets, 1 MiB. The walks here are short, so
// all records of one DCB fit although nothing drains the channel until the walk is over.
constexpr u32 kChannelBytes = 1u << 20;

// The count field of a type-3 header holds the body length minus one, so `body_dwords` must be at
// least 1: zero would wrap and fill the upper half of the header with ones. Example: opcode 0x10
// with 2 body dwords gives 0xC0000000 | 1 << 16 | 0x1000 = 0xC0011000.
u32 Type3(u32 opcode, u32 body_dwords) {
    return 0xC0000000u | ((body_dwords - 1) << 16) | (opcode << 8);
}

// Appends a type-3 packet.
void Packet(std::vector<u32>& dcb, u32 opcode, std::initializer_list<u32> body) {
    // The body must hold at least one dword, as `Type3` requires. The packet takes `body.size() +
    // 1` dwords, which is how the stop positions expected further down are counted.
    dcb.push_back(Type3(opcode, static_cast<u32>(body.size())));
    dcb.insert(dcb.end(), body);
}

// SET_*_REG with `values` values from `offset`.
void SetRegs(std::vector<u32>& dcb, u32 opcode, u32 offset, u32 values, u32 first_value = 1) {
    // The body is the offset dword plus the values, so the whole packet takes `values + 2` dwords.
    // The values count up from `first_value`, which lets a test tell from a register's content
    // which value landed there: offset 0x240 with 16 values from 100 writes 100 at 0x240 and 115
    // at 0x24F.
    dcb.push_back(Type3(opcode, values + 1));
    dcb.push_back(offset);
    for (u32 i = 0; i < values; ++i) {
        dcb.push_back(first_value + i);
    }
}

// The stand-in graphics side: a fixed pipeline, the stages captured from
// the prewalk, vertex inputs of one attribute.
struct FakeGraphics {
    // Only the addresses of this and `other_tag` matter: they stand as two distinct pipeline
    // handles that a draw record can be compared with. The integers themselves are never read.
    int pipeline_tag = 0;
    // With this false a lookup misses, unless the parser asks for a build and `builds` is set.
    // That gives three cases: pipeline present, missing for good, and missing but buildable.
    bool has_pipeline = true;
    bool builds = false;
    u8 draw_class = 0;
    u32 lookups = 0;
    u32 builds_done = 0;
    // Page numbers, not addresses: `page_state` compares them with `address >> 12`. A test that
    // wants the page at `at` held stores `at >> 12`.
    std::vector<u64> held_pages;
    Shader::Info vertex_info;
    bool derive = false;
    // Ends up in the derived attribute. Changing it between two walks is the way to make the
    // vertex inputs differ while everything else about the draw stays the same.
    u32 attribute_format = 7;
    // The memo's side.
    bool both_stages = false;
    bool memo_inputs = false;
    int other_tag = 0;
    // Compared with `lookups` after that has been incremented, so a value of 1 means the first
    // lookup still returns `pipeline_tag` and the second returns `other_tag`. The default of ~0u
    // leaves the pipeline unchanged. It only has an effect together with `both_stages`.
    u32 other_after = ~0u; // lookups after which the pipeline changes
    u64 generation = 1;
    Shader::Info pixel_info;
    std::vector<std::pair<u64, u64>> touched;
    // A test's own state for the services it installs.
    void* extra = nullptr;

    const void* Pipeline() const {
        return &pipeline_tag;
    }
};

Lean::Services FakeServices(FakeGraphics& fake) {
    Lean::Services services;
    // The services are lambdas without captures, so all state reaches them through this pointer.
    // `fake` therefore has to outlive every parser that uses the services, and each lambda must
    // cast the context back to `FakeGraphics`, including the ones that single tests install.
    services.context = &fake;
    services.classify = [](void* context, const Regs&) -> u8 {
        return static_cast<FakeGraphics*>(context)->draw_class;
    };
    services.page_state = [](void* context, u64 address) -> u8 {
        const auto& held = static_cast<FakeGraphics*>(context)->held_pages;
        // Bit 0x80 is the state the parser reads as held by the GPU; 0 means that the page is free
        // to read.
        return std::find(held.begin(), held.end(), address >> 12) != held.end() ? 0x80 : 0;
    };
    services.touch = [](void* context, u64 address, u64 length) {
        static_cast<FakeGraphics*>(context)->touched.emplace_back(address, length);
    };
    services.lookup = [](void* context, const Regs& regs, Lean::LookupScratch& scratch,
                         bool build) -> const void* {
        auto& fake = *static_cast<FakeGraphics*>(context);
        ++fake.lookups;
        // A build request is counted before it is known whether it succeeds, so `builds_done` also
        // tells that the parser asked for no build at all.
        if (build) {
            ++fake.builds_done;
        }
        // A miss needs both a missing pipeline and either no build request or a fake that cannot
        // build. The reason 5 is what the parser adds to `kFaultMissReasons` when it counts the
        // miss, and `ARefusedDrawPutsItsRegistersBack` looks at exactly that counter.
        if (!fake.has_pipeline && !(build && fake.builds)) {
            scratch.miss_reason = 5;
            return nullptr;
        }
        // The memo tests need both stages captured with the program addresses and walked data the
        // parser's own prewalk produced, so this branch copies them from `scratch.prewalk`. It
        // relies on the prewalk having run for the same registers before the lookup.
        if (fake.both_stages) {
            Lean::Capture& pixel = scratch.slots[Lean::LookupScratch::kPixelSlot];
            pixel.info = &fake.pixel_info;
            pixel.info_copy = &fake.pixel_info;
            const u32* user = &regs.reg_array[Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo];
            pixel.user_data.assign(user, user + 16);
            pixel.walked = scratch.prewalk[Lean::LookupScratch::kPixelSlot].walked;
            pixel.program_address = scratch.prewalk[Lean::LookupScratch::kPixelSlot].address;
        }
        Lean::Capture& vertex = scratch.slots[Lean::LookupScratch::kVertexSlot];
        vertex.info = &fake.vertex_info;
        if (fake.both_stages) {
            vertex.info_copy = &fake.vertex_info;
            const u32* user = &regs.reg_array[Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo];
            vertex.user_data.assign(user, user + 16);
            vertex.walked = scratch.prewalk[Lean::LookupScratch::kVertexSlot].walked;
            vertex.program_address = scratch.prewalk[Lean::LookupScratch::kVertexSlot].address;
            return fake.lookups > fake.other_after ? static_cast<const void*>(&fake.other_tag)
                                                   : fake.Pipeline();
        }
        // Without `both_stages` only the vertex stage is captured, with the 16 user-data registers
        // serving both as user data and as walked data. That is why the expected stage block
        // elsewhere is `StageBlockBytes(16, 16)`, and 0x1234500 is the program address a record
        // must carry.
        const u32* user = &regs.reg_array[Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo];
        vertex.user_data.assign(user, user + 16);
        vertex.walked.assign(user, user + 16);
        vertex.program_address = 0x1234500;
        return fake.Pipeline();
    };
    services.derive_vertex_inputs = [](void* context, const void*, const Regs&,
                                       const Lean::Capture&,
                                       CpSplit::VertexInputsDerived& out) -> u32 {
        auto& fake = *static_cast<FakeGraphics*>(context);
        // Returning 0 bytes says that no inputs were derived; the draw then goes out without a
        // vertex-input block, and the colour-variant check has nothing to work on.
        if (!fake.derive) {
            return 0;
        }
        // One attribute and one range give a packed size of 64 bytes: 16 for the head, 32 for the
        // attribute and 16 for the range. `EqualVertexInputsKeepTheChainsGeneration` expects
        // exactly this sum.
        out.attribute_count = 1;
        out.range_count = 1;
        out.attributes[0] = {};
        out.attributes[0].vk_format = fake.attribute_format;
        out.attributes[0].stride = 16;
        out.ranges[0] = {0x100000, 0x101000};
        return out.PackedSize();
    };
    services.program_info = [](void* context, u64 hash) -> const Shader::Info* {
        auto& fake = *static_cast<FakeGraphics*>(context);
        if (!fake.memo_inputs) {
            return nullptr;
        }
        // The two hashes are those `LeanMemoTest` places its pixel and vertex programs with.
        // Programs placed under other hashes get no information here, whatever `memo_inputs` says.
        return hash == 0x4444 ? &fake.pixel_info : hash == 0x3333 ? &fake.vertex_info : nullptr;
    };
    services.vertex_input_dynamic_state = true;
    services.prepared_state = [](void* context, const Regs& regs, u64 ps_hash, u64 vs_hash,
                                 std::array<u8, Lean::kPreparedStateBytes>& out) {
        // Returning false means that there is no state to key a memo entry with, so the parser has
        // to look up every such draw.
        if (!static_cast<FakeGraphics*>(context)->memo_inputs) {
            return false;
        }
        // Just 20 bytes are written below: both hashes and the primitive type. Clearing the rest
        // makes two calls for the same state give equal bytes throughout; leftovers would make
        // equal draws look different. The primitive type is the only register taken in, so it is
        // what a test varies to get another prepared state.
        out.fill(0);
        std::memcpy(out.data(), &ps_hash, 8);
        std::memcpy(out.data() + 8, &vs_hash, 8);
        std::memcpy(out.data() + 16, &regs.reg_array[Reg::VgtPrimitiveType], 4);
        return true;
    };
    services.cache_generation = [](void* context) {
        return static_cast<FakeGraphics*>(context)->generation;
    };
    services.stage_matches = [](void*, const Lean::Capture&, const Shader::Info&) { return true; };
    return services;
}

// One walk's outcome, detached from the channel it came through: the payloads are copies, so they
// stay valid after `WalkWith` has destroyed its channel.
struct Walked {
    Lean::ParseResult result;
    std::vector<std::pair<CpSplit::RecordType, std::vector<u8>>> records;

    std::vector<CpSplit::RecordType> Types() const {
        std::vector<CpSplit::RecordType> types;
        for (const auto& record : records) {
            types.push_back(record.first);
        }
        return types;
    }
};

// `env` and `chain` hold raw pointers into this fixture: to `services`, which in turn points at
// `fake`, and to `regs`. A test can therefore replace a single service or change a field of `fake`
// after construction, and the next walk sees it. Registers and chain state carry over from one
// walk to the next within a test.
class LeanParseTest : public ::testing::Test {
protected:
    LeanParseTest() {
        regs = std::make_unique<Regs>();
        regs->SetDefaults();
        chain.registers = regs.get();
        services = FakeServices(fake);
        env.services = &services;
        env.split_on = 1;
        env.split_mode2 = 1;
    }

    // Builds a parser from `env` on every call, so a change to `env` between two calls takes
    // effect and nothing cached by the parser survives. Tests that look at caches, the memo or the
    // parser's statistics use `WalkWith` with a parser of their own.
    Walked Walk(const std::vector<u32>& dcb, std::optional<u32> cut = std::nullopt) {
        Lean::Parser parser{env};
        return WalkWith(parser, dcb, cut);
    }

    Walked WalkWith(Lean::Parser& parser, const std::vector<u32>& dcb,
                    std::optional<u32> cut = std::nullopt) {
        CpSplit::Channel channel{kChannelBytes};
        // Nothing consumes while the walk runs: no post waits for the back.
        channel.SetDepth(CpSplit::Channel::kPostRing - 1);
        Walked walked;
        // Without a cut the walk's limit is the DCB's size, and reaching it ends with `Stop::End`;
        // a smaller cut ends with `Stop::Cut`.
        walked.result =
            parser.Parse(dcb, cut.value_or(static_cast<u32>(dcb.size())), chain, channel);
        channel.Publish();
        while (const CpSplit::RecordHeader* header = channel.Next()) {
            // The payload has to be copied before `Done` hands the record's room back to the
            // channel.
            walked.records.emplace_back(
                header->Type(),
                std::vector<u8>{header->Payload(), header->Payload() + header->PayloadBytes()});
            channel.Done(header);
        }
        return walked;
    }

    FakeGraphics fake;
    Lean::Services services;
    Lean::Env env;
    std::unique_ptr<Regs> regs;
    Lean::ChainState chain;
};

// The static check row by row: one packet, the stop it gives.
struct StaticRow {
    const char* name;
    std::vector<u32> dcb;
    Stop stop;
    u32 opcode;
    u8 guest_markers = 0;
    u8 post_dma = 0;
    u32 native_mode = 0;
};

std::vector<u32> Words(std::initializer_list<u32> words) {
    return words;
}

std::vector<u32> ShReg(u32 offset, u32 values) {
    std::vector<u32> dcb;
    SetRegs(dcb, 0x76, offset, values);
    return dcb;
}

// Each colour target's registers span 15 offsets from 0x318, so target 2 starts at 0x318 + 30 =
// 0x336. The hint is a NOP with one body dword, placed directly behind the register packet; the
// body is the raw extent value the parse later hands on unchanged.
std::vector<u32> ColourBase(u32 target, u32 count, bool hint) {
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x318 + 15 * target, count);
    if (hint) {
        dcb.insert(dcb.end(), {0xC0001000, 0x00400080});
    }
    return dcb;
}

TEST(LeanStaticCheck, RowsOfThePacketTable) {
    const u32 nop = Type3(0x10, 2);
    const std::vector<StaticRow> rows{
        {"filler", Words({0x80000000}), Stop::None, 0},
        {"type 0", Words({0x00000000}), Stop::Unsupported, 0},
        {"type 1", Words({0x40000000}), Stop::Unsupported, 0},
        {"past the end", Words({Type3(0x10, 4), 0}), Stop::Overrun, 0x10},
        {"nop without payload", Words({Type3(0x10, 1), 0x68750776}), Stop::None, 0x10},
        {"plain nop", Words({nop, 0x12345678, 0}), Stop::None, 0x10},
        {"marker, markers off", Words({nop, 0x68750001, 0}), Stop::None, 0x10},
        {"marker, markers on", Words({nop, 0x68750001, 0}), Stop::NopBack, 0x10, 1},
        {"pop marker, markers on", Words({nop, 0x68750002, 0}), Stop::NopBack, 0x10, 1},
        {"flip", Words({nop, 0x68750776, 0}), Stop::NopBack, 0x10},
        {"nop with context registers", Words({Type3(0x10, 3), 0xC01E0207, 8, 9}), Stop::None, 0x10},
        {"nop with the last context register", Words({Type3(0x10, 2), 0xC01E2FFF, 1}), Stop::None,
         0x10},
        {"nop with context registers past the file", Words({Type3(0x10, 3), 0xC01E2FFF, 1, 2}),
         Stop::Unsupported, 0x10},
        {"set base 1", Words({Type3(0x11, 3), 1, 0x1000, 0}), Stop::None, 0x11},
        {"set base 2", Words({Type3(0x11, 3), 2, 0x1000, 0}), Stop::BadSetBase, 0x11},
        {"set base short", Words({Type3(0x11, 1), 1}), Stop::Unsupported, 0x11},
        {"clear state", Words({Type3(0x12, 1), 0}), Stop::None, 0x12},
        {"dispatch", Words({Type3(0x15, 4), 1, 1, 1, 1}), Stop::Unsupported, 0x15},
        {"dma without post", Words({Type3(0x50, 6), 0, 0, 0, 0x3022C, 0, 4}), Stop::DmaSync, 0x50},
        {"dma to memory", Words({Type3(0x50, 6), 0, 0, 0, 0x4000, 0, 4}), Stop::Unsupported, 0x50,
         0, 1},
        {"dma posted", Words({Type3(0x50, 6), 0, 0, 0, 0x3022C, 0, 4}), Stop::None, 0x50, 0, 1},
        {"config reg in file", Words({Type3(0x68, 2), 0xAFFF, 1}), Stop::None, 0x68},
        {"config reg past file", Words({Type3(0x68, 3), 0xAFFF, 1, 2}), Stop::Unsupported, 0x68},
        {"uconfig reg past file", Words({Type3(0x79, 3), 0x0FFF, 1, 2}), Stop::Unsupported, 0x79},
        {"context reg past file", Words({Type3(0x69, 3), 0x2FFF, 1, 2}), Stop::Unsupported, 0x69},
        {"colour base 14 with hint", ColourBase(2, 14, true), Stop::None, 0x69},
        {"colour base 14 without hint",
         [] {
             // Two filler dwords follow the packet, so there is room for a hint and what stands
             // there is not one: the check answers `HintMissing`. Without them the DCB would
             // simply end, which is a different stop, as the next row shows.
             auto dcb = ColourBase(2, 14, false);
             dcb.insert(dcb.end(), {0x80000000, 0x80000000});
             return dcb;
         }(),
         Stop::HintMissing, 0x69},
        {"colour base hint cut by the end",
         [] {
             // Here the hint's header is the DCB's last dword and its body is gone. The check must
             // notice the end before it reads the body, hence `Overrun` and not `HintMissing`.
             auto dcb = ColourBase(2, 14, false);
             dcb.push_back(0xC0001000);
             return dcb;
         }(),
         Stop::Overrun, 0x69},
        {"colour base 12", ColourBase(2, 12, false), Stop::None, 0x69},
        {"compute window 16 at 0x240", ShReg(0x240, 16), Stop::None, 0x76},
        {"compute window 17 at 0x240", ShReg(0x240, 17), Stop::Unsupported, 0x76},
        {"compute window 80 at 0x200", ShReg(0x200, 80), Stop::None, 0x76},
        {"compute window 81 at 0x200", ShReg(0x200, 81), Stop::Unsupported, 0x76},
        {"compute window last register", ShReg(0x24F, 1), Stop::None, 0x76},
        // The first register past the 80: no value may land there.
        {"compute window at 0x250", ShReg(0x250, 1), Stop::Unsupported, 0x76},
        {"sh reg in file", ShReg(0x10, 4), Stop::None, 0x76},
        {"sh reg past file", ShReg(0xA3FF, 2), Stop::Unsupported, 0x76},
        {"draw index auto", Words({Type3(0x2D, 2), 3, 2}), Stop::None, 0x2D},
        {"draw index indirect", Words({Type3(0x25, 4), 0, 0, 0, 0}), Stop::None, 0x25},
        {"draw index indirect short", Words({Type3(0x25, 2), 0, 0}), Stop::Unsupported, 0x25},
        {"draw index 2 short", Words({Type3(0x27, 3), 3, 0, 0}), Stop::Unsupported, 0x27},
        {"native hint cut by the end",
         Words({Type3(0x27, 5), 3, 0, 0, 3, 0, 0xC0021000, 0x4E415431, 1}), Stop::Overrun, 0x27, 0,
         0, 2},
        {"native hint whole", Words({Type3(0x27, 5), 3, 0, 0, 3, 0, 0xC0021000, 0x4E415431, 1, 2}),
         Stop::None, 0x27, 0, 0, 2},
    };
    Regs regs{};
    regs.SetDefaults();
    for (const StaticRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Preset to a value no row expects, so that a check that returned without setting the
        // opcode would fail the comparison, also in the rows expecting 0 for dwords that are not
        // type 3.
        u32 opcode = 0xFFFF;
        const Lean::StaticEnv env{row.guest_markers, row.post_dma, row.native_mode};
        EXPECT_EQ(Lean::StaticCheck(row.dcb, 0, regs, env, opcode), row.stop);
        EXPECT_EQ(opcode, row.opcode);
        // Whatever stop `StaticCheck` can give must also count as a static stop, so `IsStaticStop`
        // has to be extended along with any new stop returned there.
        if (row.stop != Stop::None) {
            EXPECT_TRUE(Lean::IsStaticStop(row.stop));
        }
    }
    // Draws with stages beyond vertex and pixel.
    regs[Reg::VgtShaderStagesEn] = 1;
    u32 opcode = 0;
    // The same packet passed as the row "draw index auto" with the default registers; only the
    // stage-enable register differs. The check of a draw thus depends on register state, not on
    // the packet alone.
    EXPECT_EQ(Lean::StaticCheck(Words({Type3(0x2D, 2), 3, 2}), 0, regs, {}, opcode),
              Stop::NonVsDraw);
}

// A packet shorter than the front's own graphics parse takes for its opcode
// is dropped there: the check refuses every such packet, so that the front
// parses it. The lengths are the front's opcode table's.
TEST(LeanStaticCheck, PacketsShorterThanTheFrontTakesAreRefused) {
    Regs regs{};
    regs.SetDefaults();
    const Lean::StaticEnv env{0, 1, 0};
    u32 checked = 0;
    for (const PM4OpcodeInfo& info : kPM4Opcodes) {
        const u32 opcode = static_cast<u32>(info.opcode);
        // The row's length counts the whole packet, header included, in dwords.
        const u32 length =
            kPM4ParseRows<kHandlerGraphics | kHandlerGraphicsWarn | kHandlerGraphicsIgnored>[opcode]
                .length;
        if (length < 3) {
            continue; // no shorter packet with a body
        }
        SCOPED_TRACE(std::string(info.name));
        // The packet made here is one dword short of the table's length. With a length of 5 the
        // DCB has 4 dwords, a header and 3 of body, and `ShortForTheFront` must say yes to a body
        // of 3 and no to a body of 4.
        std::vector<u32> dcb(length - 1, 0);
        dcb[0] = Type3(opcode, length - 2);
        u32 seen = 0;
        EXPECT_NE(Lean::StaticCheck(dcb, 0, regs, env, seen), Stop::None);
        EXPECT_TRUE(Lean::ShortForTheFront(opcode, length - 2));
        EXPECT_FALSE(Lean::ShortForTheFront(opcode, length - 1));
        ++checked;
    }
    // Guards against a loop that skipped every opcode and so would pass without testing anything.
    EXPECT_GT(checked, 0u);
}

TEST(LeanStaticCheck, DmaGuardWhenTheDestinationOverlapsTheRestOfTheDcb) {
    // The packet copies 64 bytes to 0x3022C, so it writes 0x3022C up to 0x3026C. The DCB is 10
    // dwords, 40 bytes: based at 0x30000 it ends at 0x30028, well below the write. Based at
    // 0x30220 it ends at 0x30248, and the three dwords behind the 7-dword packet start at 0x3023C,
    // inside the written range.
    std::vector<u32> dcb{Type3(0x50, 6), 0, 0, 0, 0x3022C, 0, 64, 0, 0, 0};
    Regs regs{};
    u32 opcode = 0;
    const Lean::StaticEnv post{0, 1, 0};
    // The DCB lies at guest 0x30000: the write at 0x3022C misses it.
    EXPECT_EQ(Lean::StaticCheck(dcb, 0, regs, post, opcode, 0x30000), Stop::None);
    // At 0x30220 the write lands inside it.
    EXPECT_EQ(Lean::StaticCheck(dcb, 0, regs, post, opcode, 0x30220), Stop::DmaGuard);
}

TEST(LeanStop, NamesAndStaticMarks) {
    EXPECT_EQ(Lean::StopName(Stop::None), "none");
    EXPECT_EQ(Lean::StopName(Stop::ColourVariantMissing), "colour-variant-missing");
    EXPECT_EQ(Lean::StopName(Stop::NonVsDraw), "non-vs-draw");
    // A value without a name must give "?" and not read past a table. The same goes for the static
    // mark of the unlisted value 40 below, which has to be false.
    EXPECT_EQ(Lean::StopName(static_cast<Stop>(17)), "?");
    EXPECT_FALSE(Lean::IsStaticStop(Stop::Cut));
    EXPECT_FALSE(Lean::IsStaticStop(Stop::Fault));
    EXPECT_TRUE(Lean::IsStaticStop(Stop::DmaGuard));
    EXPECT_FALSE(Lean::IsStaticStop(static_cast<Stop>(40)));
}

TEST_F(LeanParseTest, RegisterPacketsEndAtTheDcbsEnd) {
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 3);
    Packet(dcb, 0x10, {0x1234});
    SetRegs(dcb, 0x76, 0x4C, 2, 50); // SPI_SHADER_USER_DATA_VS_0, 1
    SetRegs(dcb, 0x79, 0x242, 1, 4); // VGT_PRIMITIVE_TYPE
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_EQ(walked.result.stop_position, dcb.size());
    EXPECT_EQ(walked.result.packets, 4u);
    EXPECT_EQ(walked.result.draws, 0u);
    EXPECT_EQ(walked.result.other_packets, 0u);
    // Each opcode's offset counts from its own register block: 0x69 with offset 0x100 lands at
    // 0xA100, and 0x76 with offset 0x4C lands at 0x2C4C. The second of the two values from 50 is
    // then 51 at 0x2C4D.
    EXPECT_EQ((*regs)[0xA100], 1u);
    EXPECT_EQ((*regs)[0x2C4D], 51u);
    EXPECT_EQ((*regs)[Reg::VgtPrimitiveType], 4u);
    for (const auto& record : walked.records) {
        EXPECT_EQ(record.first, CpSplit::RecordType::RegWrites);
    }
    EXPECT_FALSE(walked.records.empty());
}

TEST_F(LeanParseTest, FillerIsSkippedAndTypeZeroStops) {
    // Each filler dword is a packet of its own, so two are counted before the type-0 dword at
    // position 2. The walk does not step over that dword: the filler behind it is not counted, and
    // the opcode stays 0 because the dword carries none.
    const std::vector<u32> dcb{0x80000000, 0x80000000, 0x00001234, 0x80000000};
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.packets, 2u);
    EXPECT_EQ(walked.result.stop, Stop::Unsupported);
    EXPECT_EQ(walked.result.stop_position, 2u);
    EXPECT_EQ(walked.result.opcode, 0u);
}

TEST_F(LeanParseTest, APacketCrossingTheCutStopsAtItsHeaderWithCut) {
    // The first NOP takes dwords 0 and 1, the register packet 2 to 7 and the last NOP 8 and 9. A
    // cut at 4 falls inside the register packet, so the walk stops at its header, position 2, with
    // one packet done. A cut at 8 falls between two packets and stops there.
    std::vector<u32> dcb;
    Packet(dcb, 0x10, {0});
    SetRegs(dcb, 0x69, 0x100, 4);
    Packet(dcb, 0x10, {0});
    const Walked walked = Walk(dcb, 4);
    EXPECT_EQ(walked.result.stop, Stop::Cut);
    EXPECT_EQ(walked.result.stop_position, 2u);
    EXPECT_EQ(walked.result.packets, 1u);
    // At the cut exactly: cut without an opcode.
    const Walked at_cut = Walk(dcb, 8);
    EXPECT_EQ(at_cut.result.stop, Stop::Cut);
    EXPECT_EQ(at_cut.result.stop_position, 8u);
    EXPECT_EQ(at_cut.result.opcode, 0u);
    // A packet past the end stops with overrun.
    std::vector<u32> cut_short = dcb;
    // Takes the last NOP's only body dword away. The DCB's own end gives `Overrun`, unlike a cut,
    // which leaves the rest of the packet in reach of another walk.
    cut_short.pop_back();
    EXPECT_EQ(Walk(cut_short).result.stop, Stop::Overrun);
}

TEST_F(LeanParseTest, ARefusedDrawPutsItsRegistersBack) {
    fake.has_pipeline = false;
    (*regs)[Reg::VgtDmaMaxSize] = 11;
    (*regs)[Reg::VgtDmaBaseHi] = 0x1200;
    (*regs)[Reg::VgtDmaBase] = 13;
    (*regs)[Reg::VgtNumIndices] = 14;
    (*regs)[Reg::VgtDrawInitiator] = 15;
    // Taken once the five draw registers hold values that the packet below does not carry, so a
    // register that is not put back shows up as a difference.
    const Regs before = *regs;
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 1);
    Packet(dcb, 0x27, {300, 0x5000, 0x77, 300, 2});
    // The fault counters are shared by the whole process, so the tests compare differences and not
    // absolute values.
    const u64 misses_before = g_lean_fault_stats.counts[Lean::kFaultMissReasons + 5].load();
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::PipelineMiss);
    EXPECT_EQ(walked.result.stop_position, 3u);
    EXPECT_EQ(walked.result.opcode, 0x27u);
    EXPECT_EQ(walked.result.packets, 1u);
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kFaultMissReasons + 5].load(), misses_before + 1);
    // These are the registers the indexed draw's five body dwords go to. The walk may write them
    // while deciding the draw, but on a refusal whoever takes over at position 3 has to find them
    // as they were before the packet, while the register packet ahead of it stays applied.
    for (u32 reg : {Reg::VgtDmaMaxSize, Reg::VgtDmaBaseHi, Reg::VgtDmaBase, Reg::VgtNumIndices,
                    Reg::VgtDrawInitiator}) {
        EXPECT_EQ((*regs)[reg], before[reg]) << std::hex << reg;
    }
    // Only the register packet before it left a record.
    EXPECT_EQ(walked.Types(), std::vector{CpSplit::RecordType::RegWrites});
}

TEST_F(LeanParseTest, AnAcceptedDrawWritesItsRegistersThenItsRecord) {
    std::vector<u32> dcb;
    Packet(dcb, 0x27, {300, 0x5000, 0x77, 300, 2});
    Packet(dcb, 0x10, {0});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_EQ(walked.result.draws, 1u);
    EXPECT_EQ(walked.result.other_packets, 1u);
    EXPECT_EQ((*regs)[Reg::VgtDmaBaseHi] & 0xFF, 0x77u);
    ASSERT_FALSE(walked.records.empty());
    EXPECT_EQ(walked.records.back().first, CpSplit::RecordType::Draw);
    const auto& payload = walked.records.back().second;
    ASSERT_GE(payload.size(), sizeof(CpSplit::DrawRecordHead));
    // Copied out rather than cast, because the payload lies in a byte vector that promises no
    // alignment for the structure.
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, payload.data(), sizeof(head));
    EXPECT_EQ(head.draw.pipeline, fake.Pipeline());
    EXPECT_EQ(head.draw.args.indexed, 1);
    EXPECT_EQ(head.stage_count, 1u);
    EXPECT_EQ(head.name, 0u); // host markers off
    // The record points back at the draw's header dword in the host memory of the DCB. The draw is
    // the first packet here, so this is the address of the data itself.
    EXPECT_EQ(head.packet_address, reinterpret_cast<uintptr_t>(dcb.data()));
    // Records are padded to 16 bytes.
    EXPECT_EQ(payload.size(), (152 + CpSplit::StageBlockBytes(16, 16) + 15) / 16 * 16);
    // The stage block carries the captured user data.
    CpSplit::BoundStages stages{};
    // The stage blocks follow the 152-byte head directly, and the draw's `stage_count` tells how
    // many to read. A null result means that the bytes do not hold that many whole blocks.
    ASSERT_NE(
        CpSplit::ReadStages(payload.data() + 152, payload.size() - 152, head.stage_count, stages),
        nullptr);
    EXPECT_EQ(stages[CpSplit::kVertexStage].info, &fake.vertex_info);
    EXPECT_EQ(stages[CpSplit::kVertexStage].pgm_base, 0x1234500u);
}

TEST_F(LeanParseTest, ComputeWindowWritesTheChainAndNoRecord) {
    std::vector<u32> dcb;
    // The compute window's offset 0x200 is index 0 of `chain.compute`, so 16 values from 0x240
    // fill the indices 0x40 to 0x4F, the last of the 80. These values live in the chain alone and
    // give no record, unlike other register writes.
    SetRegs(dcb, 0x76, 0x240, 16, 100);
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_TRUE(walked.records.empty());
    EXPECT_EQ(chain.compute[0x40], 100u);
    EXPECT_EQ(chain.compute[0x4F], 115u);
    // One value at 0x250 would land past the 80: refused, nothing written.
    std::vector<u32> past;
    SetRegs(past, 0x76, 0x250, 1, 7);
    const Walked refused = Walk(past);
    EXPECT_EQ(refused.result.stop, Stop::Unsupported);
    EXPECT_EQ(refused.result.opcode, 0x76u);
    EXPECT_EQ(refused.result.packets, 0u);
}

// A shader setter's update carries context registers in a NOP: the walk
// writes them with their record and advances the epoch, as the front does;
// one that would leave the register file stops there for the front, which
// drops it with its report.
TEST_F(LeanParseTest, ContextRegistersInANopAreWrittenAndAdvanceTheEpoch) {
    std::vector<u32> dcb;
    Packet(dcb, 0x10, {0xC01E0207, 8, 9}); // SPI_SHADER_POS_FORMAT onward
    const u32 past = static_cast<u32>(dcb.size());
    // The offset 0x2FFF is the last context register, so the second value would land one past the
    // file. The static table accepts the same offset with a single value.
    Packet(dcb, 0x10, {0xC01E2FFF, 1, 2});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::Unsupported);
    EXPECT_EQ(walked.result.stop_position, past);
    EXPECT_EQ(walked.result.opcode, 0x10u);
    EXPECT_EQ(walked.result.packets, 1u);
    EXPECT_EQ((*regs)[0xA207], 8u);
    EXPECT_EQ((*regs)[0xA208], 9u);
    // One, not two: the NOP that was refused must not advance the epoch.
    EXPECT_EQ(chain.context_epoch, 1u);
    ASSERT_EQ(walked.Types(), std::vector{CpSplit::RecordType::RegWrites});
    const std::vector<u8>& payload = walked.records[0].second;
    ASSERT_GE(payload.size(), 16u);
    std::array<u32, 4> words{};
    std::memcpy(words.data(), payload.data(), 16);
    // A register record starts with the first register's absolute index and the count, followed by
    // the values.
    EXPECT_EQ(words, (std::array<u32, 4>{0xA207, 2, 8, 9}));
}

TEST_F(LeanParseTest, ExtentRecordsFromTheHintShapes) {
    // `hint_at` is the dword at which the hint goes, counted from the DCB's start. A packet of
    // `count` values takes `count + 2` dwords, so 14 values put the hint at 16, directly behind
    // it. The depth row with 8 values ends at 10 and has its hint at 22, so 12 filler dwords go
    // between. Target 8 is the depth buffer, and the lower ones are colour targets.
    struct ExtentRow {
        const char* name;
        u32 offset;
        u32 count;
        u32 hint_at; // 0: no hint
        u32 target;
        std::optional<u32> extent; // nullopt: no extent record
    };
    const std::vector<ExtentRow> rows{
        {"colour 2 base, 14", 0x318 + 30, 14, 16, 2, 0x00400080},
        {"colour 2 base, 11", 0x318 + 30, 11, 13, 2, 0x00400080},
        {"colour 2 base, 12", 0x318 + 30, 12, 0, 2, 0},
        {"colour 5 cmask, 4", 0x31F + 75, 4, 6, 5, 0x00400080},
        {"colour 5 cmask, 3", 0x31F + 75, 3, 0, 5, std::nullopt},
        {"depth, 8", 0x010, 8, 22, 8, 0x00400080},
        {"depth, 2", 0x010, 2, 0, 8, 0},
    };
    for (const ExtentRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<u32> dcb;
        SetRegs(dcb, 0x69, row.offset, row.count);
        while (row.hint_at != 0 && dcb.size() < row.hint_at) {
            dcb.push_back(0x80000000);
        }
        if (row.hint_at != 0) {
            dcb.insert(dcb.end(), {0xC0001000, 0x00400080});
        }
        // Preset so that two outcomes without a hint can be told apart. Rows that expect 0 need
        // the extent actively cleared and a record saying so; rows that expect nothing need the
        // old value left alone.
        chain.extents[row.target].raw = 0xDEAD;
        const Walked walked = Walk(dcb);
        EXPECT_EQ(walked.result.stop, Stop::End);
        std::optional<std::pair<u32, u32>> extent;
        for (const auto& record : walked.records) {
            if (record.first == CpSplit::RecordType::Extent) {
                u32 words[2];
                std::memcpy(words, record.second.data(), 8);
                extent = std::pair{words[0], words[1]};
            }
        }
        if (row.extent) {
            ASSERT_TRUE(extent.has_value());
            EXPECT_EQ(extent->first, row.target);
            EXPECT_EQ(extent->second, *row.extent);
            EXPECT_EQ(chain.extents[row.target].raw, *row.extent);
        } else {
            EXPECT_FALSE(extent.has_value());
            EXPECT_EQ(chain.extents[row.target].raw, 0xDEADu);
        }
    }
}

TEST_F(LeanParseTest, MarkersStopOnlyWithGuestMarkers) {
    std::vector<u32> dcb;
    Packet(dcb, 0x10, {0x68750001, 0});
    EXPECT_EQ(Walk(dcb).result.stop, Stop::End);
    env.guest_markers = 1;
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::NopBack);
    EXPECT_EQ(walked.result.opcode, 0x10u);
}

TEST_F(LeanParseTest, DmaDataStopsWithoutPostAndIsPostedWholeWithIt) {
    std::vector<u32> dcb;
    Packet(dcb, 0x50, {0, 0, 0, 0x3022C, 0, 4});
    EXPECT_EQ(Walk(dcb).result.stop, Stop::DmaSync);
    env.post_dma = 1;
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_EQ(walked.result.other_packets, 1u);
    ASSERT_EQ(walked.Types(), std::vector{CpSplit::RecordType::Packet});
    // The packet's 7 dwords are 28 bytes, padded to 32. The comparison below covers the 28 only,
    // since the padding's content is not part of the packet.
    EXPECT_EQ(walked.records[0].second.size(), 32u); // 7 dwords, padded
    EXPECT_EQ(0, std::memcmp(walked.records[0].second.data(), dcb.data(), 28));
}

TEST_F(LeanParseTest, ClearStateAndSetBase) {
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 1, 9);
    Packet(dcb, 0x12, {0});
    Packet(dcb, 0x11, {1, 0x5000, 0x12});
    Packet(dcb, 0x25, {0x40, 0, 0, 0});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_EQ((*regs)[0xA100], 0u);
    EXPECT_EQ(chain.context_epoch, 1u);
    // The packet gives the low half first: 0x5000 and then 0x12 make 0x12'0000'5000. The indirect
    // draw's record carries this base and the packet's offset 0x40 separately, and the stride of
    // 20 bytes is the five dwords of indexed draw arguments.
    EXPECT_EQ(chain.indirect_base, 0x12'0000'5000u);
    ASSERT_EQ(walked.records.back().first, CpSplit::RecordType::Draw);
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, walked.records.back().second.data(), sizeof(head));
    EXPECT_EQ(head.draw.args.indirect, 1);
    EXPECT_EQ(head.draw.args.argument_address, 0x12'0000'5000u);
    EXPECT_EQ(head.draw.args.argument_offset, 0x40u);
    EXPECT_EQ(head.draw.args.stride, 20u);
    EXPECT_EQ(head.context_epoch, 1u);
}

TEST_F(LeanParseTest, WithoutGraphicsServicesEveryWalkIsConfig) {
    env.services = nullptr;
    std::vector<u32> dcb;
    Packet(dcb, 0x10, {0});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::Config);
    EXPECT_EQ(walked.result.stop_position, 0u);
    env.services = &services;
    // Each cause has to be enough by itself, so the one tested before is undone first. In all
    // three cases the walk takes nothing from the DCB, which leaves the whole of it to the front.
    env.split_verify = 1;
    EXPECT_EQ(Walk(dcb).result.stop, Stop::Config);
    env.split_verify = 0;
    env.draw_tag = 1;
    EXPECT_EQ(Walk(dcb).result.stop, Stop::Config);
}

// Registered with ORVANE_EMPTY_DRAWS=2 (read once per process).
using LeanEmptyDraws = LeanParseTest;
TEST_F(LeanEmptyDraws, ADirectDrawOfNoIndicesIsSkippedAndAnIndirectOneIsNot) {
    const char* mode = std::getenv("ORVANE_EMPTY_DRAWS");
    if (mode == nullptr || mode[0] != '2') {
        GTEST_SKIP() << "runs with ORVANE_EMPTY_DRAWS=2";
    }
    std::vector<u32> dcb;
    // The direct draw names 0 indices in the packet itself, so it can be skipped without a lookup.
    // The indirect draw's count lies in guest memory and is not known from the packet, so it has
    // to be looked up and recorded in full.
    Packet(dcb, 0x2D, {0, 2});
    Packet(dcb, 0x11, {1, 0x5000, 0});
    Packet(dcb, 0x25, {0, 0, 0, 0});
    const Walked walked = Walk(dcb);
    // The skipped draw still counts as a draw and still has its record, with `skip` set. That
    // keeps the number and order of the draws the same for whoever follows the records.
    EXPECT_EQ(walked.result.draws, 2u);
    EXPECT_EQ(fake.lookups, 1u);
    std::vector<u8> skips;
    for (const auto& [type, payload] : walked.records) {
        if (type == CpSplit::RecordType::Draw) {
            CpSplit::DrawRecordHead head;
            std::memcpy(&head, payload.data(), sizeof(head));
            skips.push_back(head.draw.skip);
        }
    }
    EXPECT_EQ(skips, (std::vector<u8>{1, 0}));
}

// Registered with ORVANE_SPLIT_HAZARD_STATS=1 (read once per process).
using LeanConfig = LeanParseTest;
TEST_F(LeanConfig, HazardStatisticsKeepEveryParserUnconfigured) {
    if (!SplitHazard::Enabled()) {
        GTEST_SKIP() << "runs with ORVANE_SPLIT_HAZARD_STATS=1";
    }
    std::vector<u32> dcb;
    Packet(dcb, 0x10, {0});
    // Two walks, each with a parser of its own, because the refusal must hold for every parser and
    // not just for the first one built in the process.
    for (int i = 0; i < 2; ++i) {
        const Walked walked = Walk(dcb);
        EXPECT_EQ(walked.result.stop, Stop::Config);
        EXPECT_EQ(walked.result.stop_position, 0u);
        EXPECT_EQ(walked.result.packets, 0u);
    }
}

TEST_F(LeanParseTest, DryDrawsAreCountedWithoutLookups) {
    std::vector<u32> dcb;
    Packet(dcb, 0x2D, {3, 2});
    Packet(dcb, 0x2D, {6, 2});
    Lean::Parser parser{env};
    // Has to be set before the walk. A dry parser still applies the draws' registers, so the
    // second draw's 6 indices remain in the register file, but it asks the graphics services
    // nothing and emits no draw record.
    parser.SetDry(true);
    const Walked walked = WalkWith(parser, dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_EQ(walked.result.dry_draws, 2u);
    EXPECT_EQ(walked.result.draws, 0u);
    EXPECT_EQ(fake.lookups, 0u);
    EXPECT_EQ((*regs)[Reg::VgtNumIndices], 6u);
    for (const auto& record : walked.records) {
        EXPECT_NE(record.first, CpSplit::RecordType::Draw);
    }
}

TEST_F(LeanParseTest, ASpecialDrawCarriesNoStages) {
    // A class other than 0 marks a draw that is recorded without a pipeline. Deriving vertex
    // inputs is switched on here on purpose, to show that such a draw skips that step as well as
    // the lookup.
    fake.draw_class = 3;
    env.front_derive = 1;
    fake.derive = true;
    std::vector<u32> dcb;
    Packet(dcb, 0x2D, {3, 2});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.draws, 1u);
    EXPECT_EQ(fake.lookups, 0u);
    CpSplit::DrawRecordHead head;
    ASSERT_EQ(walked.records.back().second.size(), 160u); // 152, padded
    std::memcpy(&head, walked.records.back().second.data(), sizeof(head));
    EXPECT_EQ(head.draw.draw_class, 3);
    EXPECT_EQ(head.draw.pipeline, nullptr);
    EXPECT_EQ(head.stage_count, 0u);
    EXPECT_EQ(head.vertex_inputs_bytes, 0u);
}

TEST_F(LeanParseTest, TwoLevelModeBuildsAMissingPipeline) {
    // The same missing pipeline stops a walk outside the two-level mode with `PipelineMiss`. With
    // `l2` set the lookup is made with its build flag, so the draw goes through, and exactly one
    // build is asked for.
    fake.has_pipeline = false;
    fake.builds = true;
    env.l2 = 1;
    const u64 builds_before = g_lean_l2.counts[7].load();
    std::vector<u32> dcb;
    Packet(dcb, 0x2D, {3, 2});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.stop, Stop::End);
    EXPECT_EQ(walked.result.draws, 1u);
    EXPECT_EQ(fake.builds_done, 1u);
    EXPECT_EQ(g_lean_l2.counts[7].load(), builds_before + 1);
}

// The native pass and its colour variants: a draw whose pipeline was not
// prepared for them stops ("native-unchecked", "colour-variant-missing"),
// or, two-level, prepares it and goes on.
struct NativeFake {
    bool prepared = false;
    bool colour_ready = false;
    u32 native_preps = 0;
    u32 colour_preps = 0;
    u32 colour_attributes = 0;
};

TEST_F(LeanParseTest, NativeAndColourStopsOrPreparations) {
    // The inputs come first: three parser switches, whether vertex inputs are derived, and what
    // the two readiness services answer. The stop and the number of preparations are what the row
    // expects.
    struct Case {
        const char* what;
        u8 native_pass, native_colour, l2, derive;
        bool prepared, ready;
        Stop stop;
        u32 native_preps, colour_preps;
    };
    // The rows also fix the order of the checks. With both parts unprepared the native stop wins,
    // so the colour variant is looked at only after the native pass is in order. Without derived
    // vertex inputs the colour check does not apply, even when the variant is not ready.
    const Case cases[] = {
        {"native pass, unprepared", 1, 0, 0, 1, false, true, Stop::NativeUnchecked, 0, 0},
        {"native pass, unprepared, two-level", 1, 0, 1, 1, false, true, Stop::End, 1, 0},
        {"native pass, prepared", 1, 0, 0, 1, true, true, Stop::End, 0, 0},
        {"native pass off", 0, 0, 0, 1, false, false, Stop::End, 0, 0},
        {"colour, not ready", 1, 1, 0, 1, true, false, Stop::ColourVariantMissing, 0, 0},
        {"colour, not ready, two-level", 1, 1, 1, 1, true, false, Stop::End, 0, 1},
        {"colour, ready", 1, 1, 0, 1, true, true, Stop::End, 0, 0},
        {"colour, no vertex inputs derived", 1, 1, 0, 0, true, false, Stop::End, 0, 0},
        {"native before colour", 1, 1, 0, 1, false, false, Stop::NativeUnchecked, 0, 0},
    };
    NativeFake native;
    services.native_prepared = [](void* context, const void*) {
        return static_cast<NativeFake*>(static_cast<FakeGraphics*>(context)->extra)->prepared;
    };
    services.prepare_native = [](void* context, const void*, const Regs&) {
        ++static_cast<NativeFake*>(static_cast<FakeGraphics*>(context)->extra)->native_preps;
    };
    services.colour_ready = [](void* context, const void*, const CpSplit::VertexInputsDerived&) {
        return static_cast<NativeFake*>(static_cast<FakeGraphics*>(context)->extra)->colour_ready;
    };
    services.prepare_colour = [](void* context, const void*, const Regs&,
                                 const CpSplit::VertexInputsDerived& derived) {
        auto& n = *static_cast<NativeFake*>(static_cast<FakeGraphics*>(context)->extra);
        ++n.colour_preps;
        n.colour_attributes = derived.attribute_count;
    };
    // The four services above reach `native` through this pointer and use it without a check, so
    // it must be set before the first walk.
    fake.extra = &native;
    for (const Case& c : cases) {
        native = {};
        native.prepared = c.prepared;
        native.colour_ready = c.ready;
        env.native_pass = c.native_pass;
        env.native_colour = c.native_colour;
        env.l2 = c.l2;
        env.front_derive = c.derive;
        // Two switches work together: `front_derive` makes the parser ask for vertex inputs, and
        // `fake.derive` makes the service give some. Both follow the row, so that a row without
        // them has none at either end.
        fake.derive = c.derive != 0;
        const u64 native_count = g_lean_l2.counts[3].load();
        const u64 colour_count = g_lean_l2.counts[4].load();
        std::vector<u32> dcb;
        Packet(dcb, 0x2D, {3, 2});
        const Walked walked = Walk(dcb);
        EXPECT_EQ(walked.result.stop, c.stop) << c.what;
        EXPECT_EQ(walked.result.draws, c.stop == Stop::End ? 1u : 0u) << c.what;
        EXPECT_EQ(native.native_preps, c.native_preps) << c.what;
        EXPECT_EQ(native.colour_preps, c.colour_preps) << c.what;
        EXPECT_EQ(g_lean_l2.counts[3].load(), native_count + c.native_preps) << c.what;
        EXPECT_EQ(g_lean_l2.counts[4].load(), colour_count + c.colour_preps) << c.what;
        // The preparation is given the inputs derived for this draw, which means that deriving has
        // to come before it. The fake's single attribute arriving here shows that it did.
        if (c.colour_preps != 0) {
            EXPECT_EQ(native.colour_attributes, 1u) << c.what;
        }
    }
}

TEST_F(LeanParseTest, EqualVertexInputsKeepTheChainsGeneration) {
    env.front_derive = 1;
    fake.derive = true;
    // Started at 40 so that the expected numbers cannot come from a counter that begins at zero.
    // The first draw's inputs are new to the chain and make it 41. The second draw has equal
    // inputs and reuses 41, which lets a reader of the records recognise unchanged inputs by
    // number.
    chain.vertex_input_generation = 40;
    std::vector<u32> dcb;
    Packet(dcb, 0x2D, {3, 2});
    Packet(dcb, 0x2D, {6, 2});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.draws, 2u);
    std::vector<u64> generations;
    for (const auto& record : walked.records) {
        if (record.first != CpSplit::RecordType::Draw) {
            continue;
        }
        CpSplit::DrawRecordHead head;
        std::memcpy(&head, record.second.data(), sizeof(head));
        ASSERT_EQ(head.vertex_inputs_bytes, 16u + 32 + 16);
        // Behind the head and the vertex stage's block.
        const u8* inputs = record.second.data() + 152 + CpSplit::StageBlockBytes(16, 16);
        CpSplit::VertexInputsHead inputs_head;
        std::memcpy(&inputs_head, inputs, sizeof(inputs_head));
        EXPECT_EQ(inputs_head.attribute_count, 1u);
        generations.push_back(inputs_head.generation);
    }
    EXPECT_EQ(generations, (std::vector<u64>{41, 41}));
    EXPECT_EQ(chain.vertex_input_generation, 41u);
    // Other inputs advance it.
    fake.attribute_format = 9;
    std::vector<u32> one;
    Packet(one, 0x2D, {3, 2});
    (void)Walk(one);
    EXPECT_EQ(chain.vertex_input_generation, 42u);
}

TEST_F(LeanParseTest, NativeHintWordsAndTheHintCutByTheDcbsEnd) {
    env.native_mode = 2;
    std::vector<u32> dcb;
    Packet(dcb, 0x27, {3, 0x5000, 0, 3, 2});
    // The hint is a NOP of three body dwords behind the draw: a tag, then the ring and index words
    // that end up in the record head. Only with `native_mode` set does the walk look for it.
    dcb.insert(dcb.end(), {0xC0021000, 0x4E415431, 0xAB, 0xCD});
    const Walked walked = Walk(dcb);
    EXPECT_EQ(walked.result.draws, 1u);
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, walked.records.back().second.data(), sizeof(head));
    EXPECT_EQ(head.native_tag_ring, 0xABu);
    EXPECT_EQ(head.native_tag_index, 0xCDu);
    dcb.pop_back();
    const Walked cut = Walk(dcb);
    // With its last dword gone the hint no longer fits. The walk stops before the draw is decided,
    // so there is no draw, rather than one recorded without its hint.
    EXPECT_EQ(cut.result.stop, Stop::Overrun);
    EXPECT_EQ(cut.result.draws, 0u);
}

// Hinted draws publish their pipeline into native recording's program
// tables once per pipeline and fetch subroutine: a repeat at the same place
// of the published-program table is skipped and counted; an unhinted draw
// publishes nothing.
TEST_F(LeanParseTest, PublishedProgramsSkipRepeats) {
    env.native_mode = 2;
    struct Published {
        u32 calls = 0;
        std::vector<u32> user_data;
    } published;
    // Borrows the pointer that the native tests use for their own state. The service installed
    // below casts it to `Published`, so it belongs to this test only.
    fake.extra = &published;
    services.publish_program = [](void* context, const void*, std::span<const u32> user_data) {
        auto& p = *static_cast<Published*>(static_cast<FakeGraphics*>(context)->extra);
        ++p.calls;
        p.user_data.assign(user_data.begin(), user_data.end());
    };
    const auto hinted = [](std::vector<u32>& dcb, u32 ring) {
        Packet(dcb, 0x27, {3, 0x5000, 0, 3, 2});
        dcb.insert(dcb.end(), {0xC0021000, 0x4E415431, ring, 0xCD});
    };
    (*regs)[Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo + 5] = 0x5151;
    std::vector<u32> dcb;
    hinted(dcb, 0xAB);
    // This repeat and the next are the two skips counted below. The ring word differs in the third
    // draw and makes no difference, since a place in the table depends on the pipeline and the
    // fetch address.
    hinted(dcb, 0xAB);
    hinted(dcb, 0xAC);
    // No hint word: nothing published.
    hinted(dcb, 0);
    Lean::Parser parser{env};
    const Walked walked = WalkWith(parser, dcb);
    EXPECT_EQ(walked.result.draws, 4u);
    EXPECT_EQ(published.calls, 1u);
    EXPECT_EQ(parser.GetStats().phase[10], 2u);
    EXPECT_EQ(parser.GetStats().publishes, 1u);
    // The lean window's "program table" and "table publishes skipped" read
    // them once the worker flushes its phases.
    using LeanStats::L2;
    const auto l2 = [](L2 field) { return LeanStats::g_l2.Get(field); };
    // The window's counters are shared and only grow, so they are read before the flush and
    // compared afterwards. `FlushPhases` moves the parser's own count over and clears it, which
    // keeps a second flush from counting the same publishes again.
    const u64 publishes = l2(L2::TablePublishes);
    const u64 skipped = l2(L2::TablePublishesSkipped);
    const u64 cycles = l2(L2::ProgramTableCycles);
    parser.FlushPhases(0);
    EXPECT_EQ(l2(L2::TablePublishes) - publishes, 1u);
    EXPECT_EQ(l2(L2::TablePublishesSkipped) - skipped, 2u);
    EXPECT_GT(l2(L2::ProgramTableCycles), cycles);
    EXPECT_EQ(parser.GetStats().publishes, 0u);
    ASSERT_EQ(published.user_data.size(), 16u);
    EXPECT_EQ(published.user_data[5], 0x5151u);
    // The place of a pipeline and fetch address.
    int a = 0;
    // Repeats the parser's hash so that a change of it is noticed. The pointer's low four bits are
    // dropped, the upper bits are folded down by 29, and the mask leaves one of 256 places.
    const u64 g =
        (u64{0x12345678} * 0x9E3779B97F4A7C15ull) ^ (reinterpret_cast<uintptr_t>(&a) >> 4);
    EXPECT_EQ(Lean::Parser::PublishedIndex(&a, 0x12345678), (g ^ (g >> 29)) & 0xFF);
    // Without native recording's hints nothing is published.
    env.native_mode = 0;
    // `Walk` builds a new parser with an empty table, so a draw that passed the hint check would
    // be published again. Zero calls therefore come from the switched-off mode and not from a
    // skipped repeat.
    published.calls = 0;
    (void)Walk(dcb);
    EXPECT_EQ(published.calls, 0u);
}

// Reads --------------------------------------------------------------------

class LeanReadTest : public LeanParseTest {
protected:
    // The window limits which guest memory counts as mapped for the whole process; zero for both
    // arguments lifts it. Doing this in the destructor covers tests that leave early through a
    // failed assertion.
    ~LeanReadTest() override {
        test::SetGuestWindow(0, 0);
    }
};

TEST_F(LeanReadTest, ReadOkCases) {
    Lean::Parser parser{env};
    gcn_fixture::GuestArena arena;
    const u64 at = arena.Reserve(3 * 4096, 4096);
    // An empty read touches no memory, so it passes even at address 0.
    EXPECT_TRUE(parser.ReadOk(0, 0, Lean::kReadWalker));
    // Each kind of read has two counters next to each other: the first counts pages held by the
    // GPU, the second addresses that are too low or not mapped.
    const u64 low_before = g_lean_fault_stats.counts[Lean::kReadWalker + 1].load();
    EXPECT_FALSE(parser.ReadOk(0x8000, 4, Lean::kReadWalker));
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kReadWalker + 1].load(), low_before + 1);
    EXPECT_TRUE(parser.ReadOk(at, 3 * 4096, Lean::kReadVertexBuffer));
    // Unmapped.
    test::SetGuestWindow(at, 4096);
    // A new parser, because the first one has already accepted these pages and may answer from
    // what it remembers of the mapping.
    Lean::Parser fresh{env};
    const u64 unmapped_before = g_lean_fault_stats.counts[Lean::kReadVertexBuffer + 1].load();
    EXPECT_FALSE(fresh.ReadOk(at + 4096, 16, Lean::kReadVertexBuffer));
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kReadVertexBuffer + 1].load(), unmapped_before + 1);
    test::SetGuestWindow(0, 0);
    // A GPU-held page: refused, then accepted by a two-level parser, which
    // touches it.
    fake.held_pages = {(at + 4096) >> 12};
    Lean::Parser plain{env};
    const u64 held_before = g_lean_fault_stats.counts[Lean::kReadShader].load();
    // The 200 bytes start in the free first page and end at `at + 4200`, in the held second one.
    // Checking only the page of the first byte would let this read through.
    EXPECT_FALSE(plain.ReadOk(at + 4000, 200, Lean::kReadShader));
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kReadShader].load(), held_before + 1);
    env.l2 = 1;
    Lean::Parser two_level{env};
    const u64 touches_before = g_lean_l2.counts[5].load();
    EXPECT_TRUE(two_level.ReadOk(at + 4000, 200, Lean::kReadShader));
    EXPECT_EQ(g_lean_l2.counts[5].load(), touches_before + 1);
    // The touch names the exact range of the read, not the page around it, and there is one touch
    // for the one read.
    EXPECT_EQ(fake.touched, (std::vector<std::pair<u64, u64>>{{at + 4000, 200}}));
    EXPECT_TRUE(plain.ReadOk(at, 16, Lean::kReadShader)); // another page
    // Past 2^40.
    EXPECT_FALSE(two_level.ReadOk(u64{1} << 40, 4, Lean::kReadShader));
}

TEST_F(LeanReadTest, HeadersThroughTheLiteralAndThroughTheScan) {
    gcn_fixture::GuestArena arena;
    const std::vector<u32> code(40, 0xBF800000); // s_nop
    const auto with = gcn_fixture::PlaceProgram(arena, code, 0x1111);
    const auto without = gcn_fixture::PlaceProgramWithoutHeader(arena, code, 0x2222);
    Lean::Parser parser{env};
    std::array<u8, 32> header{};
    ASSERT_TRUE(parser.HeaderOk(with.address, &header));
    // The header comes back as raw bytes; copying them into `BinaryInfo` gives the hash. The two
    // programs carry different hashes, so a search that ended at the neighbour's record would be
    // noticed.
    BinaryInfo info;
    std::memcpy(&info, header.data(), sizeof(info));
    EXPECT_EQ(info.Hash(), 0x1111u);
    ASSERT_TRUE(parser.HeaderOk(without.address, &header));
    std::memcpy(&info, header.data(), sizeof(info));
    EXPECT_EQ(info.Hash(), 0x2222u);
    EXPECT_EQ(parser.GetStats().phase[12], 2u);
    // Again: both from the cache, checked against the bytes.
    EXPECT_TRUE(parser.HeaderOk(with.address, nullptr));
    EXPECT_TRUE(parser.HeaderOk(without.address, nullptr));
    EXPECT_EQ(parser.GetStats().phase[11], 2u);
    // A changed record is looked for again.
    *arena.At<u8>(without.record) = 'X';
    const u64 missing_before = g_lean_fault_stats.counts[13].load();
    EXPECT_FALSE(parser.HeaderOk(without.address, nullptr));
    EXPECT_EQ(g_lean_fault_stats.counts[13].load(), missing_before + 1);
    // Past 2^40.
    EXPECT_FALSE(parser.HeaderOk(u64{1} << 40, nullptr));
}

// Fetch shaders -------------------------------------------------------------

constexpr const char* kFetchText = R"(
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    s_load_dwordx4 s[12:15], s[2:3], 0x4
    s_waitcnt lgkmcnt(0)
    buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
    buffer_load_format_xy v[8:9], v0, s[12:15], 0 idxen
    s_waitcnt vmcnt(0)
    s_setpc_b64 s[0:1]
)";

class LeanFetchTest : public LeanReadTest {
protected:
    void SetUp() override {
        // The fetch shader's address is taken from the user-data pair starting at this register,
        // here s[0:1]. That is also the pair the shader texts return through.
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 0;
    }
    // Lays both addresses out the way `kFetchText` reads them: the low half of each first, the
    // fetch shader in s[0:1] and the descriptor table in s[2:3]. The other twelve registers stay
    // zero.
    std::array<u32, 16> UserData(u64 fetch, u64 table) const {
        std::array<u32, 16> user{};
        user[0] = static_cast<u32>(fetch);
        user[1] = static_cast<u32>(fetch >> 32);
        user[2] = static_cast<u32>(table);
        user[3] = static_cast<u32>(table >> 32);
        return user;
    }
    Shader::Info info;
};

TEST_F(LeanFetchTest, AssembledFetchShaderAndItsDescriptors) {
    const auto assembled = gcn_fixture::Assemble(kFetchText);
    if (!assembled.available) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(assembled.ok()) << assembled.error;
    gcn_fixture::GuestArena arena;
    const u64 fetch = arena.Place(assembled.words);
    const u64 table = arena.Reserve(4096, 4096);
    const auto user = UserData(fetch, table);
    Lean::Parser parser{env};
    // The first call decodes the shader and the second is answered from the cache; the two
    // statistics tell the cases apart. The descriptor reads depend on the user data, so they are a
    // part of the check that decoding alone cannot settle.
    EXPECT_TRUE(parser.FetchOk(info, user));
    EXPECT_EQ(parser.GetStats().phase[14], 1u);
    EXPECT_TRUE(parser.FetchOk(info, user));
    EXPECT_EQ(parser.GetStats().phase[13], 1u);
    // The table's page unmapped: its descriptors cannot be read.
    test::SetGuestWindow(fetch & ~u64{4095}, 4096);
    // The case needs the shader and its table in different pages: only then does a window over the
    // shader's page leave the table outside. If they share a page there is nothing to test.
    if ((fetch >> 12) != (table >> 12)) {
        Lean::Parser windowed{env};
        const u64 before = g_lean_fault_stats.counts[Lean::kReadVertexBuffer + 1].load();
        EXPECT_FALSE(windowed.FetchOk(info, user));
        // Greater than, not plus one, because the shader loads two descriptors, at dwords 0 and 4,
        // and the check may stop at the first or count both.
        EXPECT_GT(g_lean_fault_stats.counts[Lean::kReadVertexBuffer + 1].load(), before);
    }
}

TEST_F(LeanFetchTest, DescriptorsHeldInTheUserDataAreNotRead) {
    // The descriptor is s[4:7] itself: base register 0x68.
    const auto assembled = gcn_fixture::Assemble(R"(
        buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
        s_waitcnt vmcnt(0)
        s_setpc_b64 s[0:1]
    )");
    if (!assembled.available) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(assembled.ok()) << assembled.error;
    gcn_fixture::GuestArena arena;
    const u64 fetch = arena.Place(assembled.words);
    // Two pages, so that the code is inside the window even if it crosses a page boundary. Nothing
    // else the check might read is mapped.
    test::SetGuestWindow(fetch & ~u64{4095}, 8192);
    auto user = UserData(fetch, 0);
    // Since the check passes with this base, it does not follow the descriptor to the vertex data;
    // it only makes sure that descriptors which have to be loaded can be loaded.
    user[4] = 0xDEAD0000; // a descriptor whose base is nowhere mapped
    user[5] = 0xBEEF;
    Lean::Parser parser{env};
    EXPECT_TRUE(parser.FetchOk(info, user));
}

TEST_F(LeanFetchTest, NoSetPcInTheFirst1024InstructionsFails) {
    gcn_fixture::GuestArena arena;
    // The return is the 1,101st instruction, past the limit of 1,024, so the decoder gives up and
    // counts a fault. With 1,000 no-ops the return is the 1,001st and is found. The limit keeps
    // memory that holds no fetch shader from being decoded without end.
    std::vector<u32> words(1100, 0xBF800000); // s_nop 0
    words.push_back(0xBE802000);              // s_setpc_b64 s[0:1]
    const u64 fetch = arena.Place(words);
    const auto user = UserData(fetch, 0);
    Lean::Parser parser{env};
    const u64 before = g_lean_fault_stats.counts[13].load();
    EXPECT_FALSE(parser.FetchOk(info, user));
    EXPECT_EQ(g_lean_fault_stats.counts[13].load(), before + 1);
    // Within 1,024 it passes.
    std::vector<u32> shorter(1000, 0xBF800000);
    shorter.push_back(0xBE802000);
    EXPECT_TRUE(parser.FetchOk(info, UserData(arena.Place(shorter), 0)));
}

TEST_F(LeanFetchTest, WordsTheDecoderWouldStopOnAreRefused) {
    gcn_fixture::GuestArena arena;
    for (const u32 word : {0xFFFFFFFFu, 0x7E000CFAu /* DPP */, 0xBEEE0000u /* bad SOP1 */}) {
        SCOPED_TRACE(word);
        const std::vector<u32> words{word, 0, 0, 0xBE802000};
        Lean::Parser parser{env};
        EXPECT_FALSE(parser.FetchOk(info, UserData(arena.Place(words), 0)));
    }
    // The fetch register pair past the user data.
    info.fetch_shader_sgpr_base = 15;
    // A base of 15 needs the registers 15 and 16, but the user data ends at 15. The check has to
    // refuse before it forms an address from a register that is not there.
    Lean::Parser parser{env};
    EXPECT_FALSE(parser.FetchOk(info, UserData(0, 0)));
}

// Guest words are never trusted: random words as fetch shaders end with a
// result, never a stop of the process.
TEST_F(LeanFetchTest, RandomWordsNeverStopTheDecoder) {
    // Every round places 64 words and nothing is given back: 20,000 rounds of 256 bytes are 5.12
    // million bytes, which the 8 MiB hold.
    gcn_fixture::GuestArena arena{u64{8} << 20};
    u64 state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        // A xorshift generator with a fixed seed: every run tries the same words, so a failure can
        // be repeated. The state must not be zero, since it would stay zero.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<u32>(state);
    };
    u32 accepted = 0;
    for (u32 round = 0; round < 20000; ++round) {
        std::vector<u32> words(64);
        for (u32& word : words) {
            word = next();
        }
        // Now and then an end, so that some shaders are whole.
        if (round % 3 == 0) {
            words[next() % 64] = 0xBE802000;
        }
        Lean::Parser parser{env};
        accepted += parser.FetchOk(info, UserData(arena.Place(words), 0)) ? 1 : 0;
    }
    // Only rules out a parser that accepts everything. The actual test is that the loop gets here,
    // with each round ending in a yes or a no.
    EXPECT_LT(accepted, 20000u);
}

// Walkers -------------------------------------------------------------------

struct LeanWalkerShape {
    // `reg` is the first of the two user-data registers holding the outer table's address.
    // `offsets` and `nested_offsets` count dwords. `nested_at` is the dword in the outer table
    // where a second address starts; it occupies that dword and the next, so `offsets` should
    // leave both out.
    u32 reg;
    std::vector<u32> offsets;
    std::optional<u32> nested_at;
    std::vector<u32> nested_offsets;
};

// A walker the flattening pass generates for the shape.
Shader::PersistentSrtInfo GenerateWalker(const LeanWalkerShape& shape) {
    using namespace pass_testing;
    Common::ObjectPool<Inst> inst_pool{64};
    Common::ObjectPool<Block> block_pool{4};
    Shader::Info info;
    std::array<u32, 16> user_data{};
    std::array<u32, 64> table{};
    std::array<u32, 64> nested{};
    // These host tables only have to last while the pass runs. The walker it generates takes its
    // root from the user data it is given at run time, so the callers can run it over other tables
    // after this function has returned.
    const u64 root = reinterpret_cast<u64>(table.data());
    user_data[shape.reg] = static_cast<u32>(root);
    user_data[shape.reg + 1] = static_cast<u32>(root >> 32);
    if (shape.nested_at) {
        const u64 address = reinterpret_cast<u64>(nested.data());
        table[*shape.nested_at] = static_cast<u32>(address);
        table[*shape.nested_at + 1] = static_cast<u32>(address >> 32);
    }
    info.user_data = user_data;
    Program program{info};
    Block* const block = block_pool.Create(inst_pool);
    program.blocks.push_back(block);
    program.post_order_blocks.push_back(block);
    IREmitter ir{*block};
    const Value pointer =
        ir.CompositeConstruct(ir.GetUserData(Sgpr(shape.reg)), ir.GetUserData(Sgpr(shape.reg + 1)));
    for (const u32 offset : shape.offsets) {
        (void)ir.ReadConst(pointer, Imm(offset));
    }
    if (shape.nested_at) {
        // The inner address is itself read from the outer table, as two constant reads, so the
        // generated walker has to load it before it can load anything behind it.
        const Value inner = ir.CompositeConstruct(ir.ReadConst(pointer, Imm(*shape.nested_at)),
                                                  ir.ReadConst(pointer, Imm(*shape.nested_at + 1)));
        for (const u32 offset : shape.nested_offsets) {
            (void)ir.ReadConst(inner, Imm(offset));
        }
    }
    Shader::Optimization::FlattenExtendedUserdataPass(program);
    return info.srt_info;
}

TEST_F(LeanParseTest, CheckedWalkGivesWhatTheWalkerGives) {
    const std::vector<LeanWalkerShape> shapes{
        {0, {0, 1, 40}, std::nullopt, {}},
        {2, {3, 7}, std::nullopt, {}},
        {4, {1, 2}, 8, {0, 5, 63}},
    };
    gcn_fixture::GuestArena arena;
    for (const LeanWalkerShape& shape : shapes) {
        SCOPED_TRACE(shape.reg);
        const Shader::PersistentSrtInfo srt = GenerateWalker(shape);
        ASSERT_NE(srt.walker_func, nullptr);
        // Tables in guest memory with distinct words.
        std::vector<u32> outer(64);
        std::vector<u32> inner(64);
        for (u32 i = 0; i < 64; ++i) {
            outer[i] = 0x1000 + i;
            inner[i] = 0x2000 + i;
        }
        const u64 inner_at = arena.Place(inner);
        // Overwrites two of the distinct words with the inner table's address. This has to happen
        // before the outer table is placed, since `Place` is what puts the words into guest
        // memory.
        if (shape.nested_at) {
            outer[*shape.nested_at] = static_cast<u32>(inner_at);
            outer[*shape.nested_at + 1] = static_cast<u32>(inner_at >> 32);
        }
        const u64 outer_at = arena.Place(outer);
        std::array<u32, 16> user{};
        user[shape.reg] = static_cast<u32>(outer_at);
        user[shape.reg + 1] = static_cast<u32>(outer_at >> 32);
        Shader::Info info;
        info.user_data = user;
        info.srt_info = srt;
        // Runs the generated machine code itself, and its output is the reference: the interpreted
        // walk must give the same dwords without executing that code.
        info.RefreshFlatBuf();
        Lean::Parser parser{env};
        std::vector<u32> walked;
        ASSERT_TRUE(parser.CheckedWalk(info, user.data(), walked));
        EXPECT_EQ(walked, info.flattened_ud_buf);
        // Interpreted again from the translation.
        std::vector<u32> again;
        ASSERT_TRUE(parser.CheckedWalk(info, user.data(), again));
        EXPECT_EQ(again, walked);
        // A table that cannot be read fails the walk.
        test::SetGuestWindow(inner_at & ~u64{4095}, 1);
        Lean::Parser windowed{env};
        EXPECT_FALSE(windowed.CheckedWalk(info, user.data(), walked));
        // In the two-level mode no front takes the draw over: a word that
        // cannot be read reads as zero, as the walker's own load does once
        // the fault handler has turned it into a clear.
        Lean::Env two_level_env = env;
        two_level_env.l2 = 1;
        Lean::Parser two_level{two_level_env};
        const u64 unmapped_before = g_lean_fault_stats.counts[Lean::kReadWalker + 1].load();
        ASSERT_TRUE(two_level.CheckedWalk(info, user.data(), walked));
        // The output starts with the 16 user-data dwords, which come from registers and not from
        // memory, so they survive. Everything loaded is zero, including the nested address, and
        // reads through that address are zero as well.
        std::vector<u32> zeroed(info.flattened_ud_buf.size(), 0);
        std::copy_n(user.begin(), std::min<size_t>(16, zeroed.size()), zeroed.begin());
        EXPECT_EQ(walked, zeroed);
        EXPECT_GT(g_lean_fault_stats.counts[Lean::kReadWalker + 1].load(), unmapped_before);
        test::SetGuestWindow(0, 0);
    }
}

// A walker whose load the fault handler turned into a clear (its own run
// met an unmapped table) reads zero there from then on, even from a table
// that can be read: a parser that translated it before the patch walks the
// patched code too, as the walker's own run does.
TEST_F(LeanParseTest, AWalkerPatchedAfterItsTranslationIsTranslatedAgain) {
    const Shader::PersistentSrtInfo srt = GenerateWalker({0, {0, 1, 40}, std::nullopt, {}});
    ASSERT_NE(srt.walker_func, nullptr);
    gcn_fixture::GuestArena arena;
    std::vector<u32> words(64);
    for (u32 i = 0; i < 64; ++i) {
        words[i] = 0x3000 + i;
    }
    const u64 table_at = arena.Place(words);
    std::array<u32, 16> user{};
    user[0] = static_cast<u32>(table_at);
    user[1] = static_cast<u32>(table_at >> 32);
    Shader::Info info;
    info.user_data = user;
    info.srt_info = srt;
    Lean::Parser parser{env};
    std::vector<u32> walked;
    ASSERT_TRUE(parser.CheckedWalk(info, user.data(), walked));
    // 16 user-data dwords and one for each of the offsets 0, 1 and 40 make 19. Index 16 is the
    // load at offset 0, and index 17 the one at offset 1. This walk must come before the patch, so
    // that the parser already holds a translation of the old code.
    ASSERT_EQ(walked.size(), 19u);
    EXPECT_EQ(walked[16], 0x3000u);
    // The first dword copy, patched as the handler does when it faults.
    const auto* code = reinterpret_cast<const u8*>(srt.walker_func);
    u64 at = 0;
    for (;;) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
        // Checked before each decode, so that a walker without the instruction looked for fails
        // the test instead of being read past its end.
        ASSERT_LT(at, srt.walker_code_size);
        ASSERT_TRUE(ZYAN_SUCCESS(
            Common::Decoder::Instance()->decodeInstruction(inst, operands.data(), code + at)));
        if (inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
            operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            operands[0].reg.value == ZYDIS_REGISTER_R10D &&
            operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY) {
            break;
        }
        at += inst.length;
    }
    ucontext_t context{};
    // The handler is called directly with a made-up context instead of through a real fault. It
    // finds the instruction to patch through the instruction pointer, so this must be the exact
    // start of the load.
    context.uc_mcontext.gregs[REG_RIP] =
        static_cast<greg_t>(reinterpret_cast<uintptr_t>(code + at));
    const u64 patches = Shader::SrtWalkerPatchCount();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Shader::SrtWalkerSignalHandler(&context, reinterpret_cast<void*>(table_at)));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(Shader::SrtWalkerPatchCount(), patches + 1);
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flattened_ud_buf[16], 0u);
    ASSERT_TRUE(parser.CheckedWalk(info, user.data(), walked));
    EXPECT_EQ(walked, info.flattened_ud_buf);
    // Only the patched load reads zero. The neighbouring one still gives its word, so the new
    // translation follows the code as it is now and does not clear the whole output.
    EXPECT_EQ(walked[17], 0x3001u);
}

TEST_F(LeanParseTest, AWalkerOutsideTheTableIsNotTranslated) {
    // mov rdi, rax; ret: a form the generator never emits.
    alignas(16) static const u8 code[] = {0x48, 0x89, 0xC7, 0xC3};
    Shader::Info info;
    info.srt_info.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(
        reinterpret_cast<uintptr_t>(static_cast<const void*>(code)));
    info.srt_info.walker_code_size = sizeof(code);
    info.srt_info.flattened_bufsize_dw = 20;
    std::array<u32, 16> user{};
    Lean::Parser parser{env};
    std::vector<u32> walked;
    const u64 before = g_lean_fault_stats.counts[Lean::kFaultWalkerRefused].load();
    // A walker with an instruction form the parser does not know is refused, never run, and the
    // draw goes down as a fault.
    EXPECT_FALSE(parser.CheckedWalk(info, user.data(), walked));
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kFaultWalkerRefused].load(), before + 1);
    // The next draw tries again.
    EXPECT_FALSE(parser.CheckedWalk(info, user.data(), walked));
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kFaultWalkerRefused].load(), before + 2);
    // Code that ends before its return.
    static const u8 cut[] = {0x57, 0x5F};
    info.srt_info.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(
        reinterpret_cast<uintptr_t>(static_cast<const void*>(cut)));
    info.srt_info.walker_code_size = sizeof(cut);
    // The code size is the limit here: the interpreter must stop after these two bytes and refuse,
    // not read on in search of a return.
    EXPECT_FALSE(parser.CheckedWalk(info, user.data(), walked));
}

TEST_F(LeanParseTest, AStoreOutsideTheOutputFails) {
    // mov r10d, 7; mov [rsi + 0x100], r10d; ret
    static const u8 code[] = {0x41, 0xBA, 0x07, 0x00, 0x00, 0x00, 0x44,
                              0x89, 0x96, 0x00, 0x01, 0x00, 0x00, 0xC3};
    Shader::Info info;
    info.srt_info.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(
        reinterpret_cast<uintptr_t>(static_cast<const void*>(code)));
    info.srt_info.walker_code_size = sizeof(code);
    // The store goes to byte 0x100, which is dword 64. An output of 20 dwords ends at byte 80, so
    // the walk fails instead of writing there. With 80 dwords, 320 bytes, the same code passes and
    // the 7 is found at index 64.
    info.srt_info.flattened_bufsize_dw = 20;
    std::array<u32, 16> user{};
    Lean::Parser parser{env};
    std::vector<u32> walked;
    const u64 before = g_lean_fault_stats.counts[Lean::kFaultWalkerStore].load();
    EXPECT_FALSE(parser.CheckedWalk(info, user.data(), walked));
    EXPECT_EQ(g_lean_fault_stats.counts[Lean::kFaultWalkerStore].load(), before + 1);
    info.srt_info.flattened_bufsize_dw = 80;
    ASSERT_TRUE(parser.CheckedWalk(info, user.data(), walked));
    EXPECT_EQ(walked[64], 7u);
}

// The draw memo over bound programs with program information.
class LeanMemoTest : public LeanParseTest {
protected:
    LeanMemoTest() {
        const std::vector<u32> code(8, 0xBF800000);
        // The hashes 0x4444 and 0x3333 must stay the ones that the `program_info` service answers
        // to and that `MemoSlotOf` mixes in.
        ps = gcn_fixture::PlaceProgram(arena, code, 0x4444);
        vs = gcn_fixture::PlaceProgram(arena, code, 0x3333);
        draw_regs = gcn_fixture::VertexPixelDraw(vs, ps);
        // From here on the walks use `draw_regs` and not the fixture's `regs`, so a test that
        // wants to change a draw has to write to `draw_regs`.
        chain.registers = draw_regs.get();
        fake.both_stages = true;
        fake.memo_inputs = true;
        // 16 dwords are the user data alone: these programs have nothing for a walker to load.
        fake.vertex_info.srt_info.flattened_bufsize_dw = 16;
        fake.pixel_info.srt_info.flattened_bufsize_dw = 16;
    }
    std::vector<u32> Draws(u32 count) {
        std::vector<u32> dcb;
        for (u32 i = 0; i < count; ++i) {
            Packet(dcb, 0x2D, {3, 2});
        }
        return dcb;
    }

    gcn_fixture::GuestArena arena;
    gcn_fixture::GuestProgram ps;
    gcn_fixture::GuestProgram vs;
    std::unique_ptr<Regs> draw_regs;
};

TEST_F(LeanMemoTest, TheSixtyFourthHitVerifiesAndAPlantedMismatchIsLogged) {
    Lean::Parser parser{env};
    const u64 verified = g_lean_phase[21].load();
    const u64 mismatches = g_lean_phase[22].load();
    const Walked first = WalkWith(parser, Draws(64));
    EXPECT_EQ(first.result.draws, 64u);
    // One lookup, then 63 hits from the memo with the same records.
    EXPECT_EQ(fake.lookups, 1u);
    // The first draw fills the memo and the other 63 hit it. Hits are counted per parser, so the
    // next walk with this parser starts with the 64th hit, the one that is checked against a real
    // lookup.
    EXPECT_EQ(parser.GetStats().phase[24], 63u);
    EXPECT_EQ(parser.GetStats().phase[32], 1u);
    std::vector<u8> record;
    for (auto [type, payload] : first.records) {
        if (type != CpSplit::RecordType::Draw) {
            continue;
        }
        // All alike but the packet's address.
        std::fill_n(payload.begin() + offsetof(CpSplit::DrawRecordHead, packet_address), 8, 0);
        if (record.empty()) {
            record = payload;
        }
        EXPECT_EQ(payload, record);
    }
    // The 64th hit looks the pipeline up, which now gives another.
    fake.other_after = 1;
    testing::internal::CaptureStderr();
    const Walked second = WalkWith(parser, Draws(1));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.result.draws, 1u);
    EXPECT_EQ(fake.lookups, 2u);
    EXPECT_EQ(g_lean_phase[21].load(), verified + 1);
    EXPECT_EQ(g_lean_phase[22].load(), mismatches + 1);
    // Mismatches are logged only while fewer than 8 have been counted in the process, so the log
    // line can be expected only when the count before this walk was still below that.
    if (mismatches < 8) {
        EXPECT_NE(log.find("Lean memo VERIFY mismatch"), std::string::npos) << log;
    }
    // The verifying draw went out with the lookup's pipeline.
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, second.records.back().second.data(), sizeof(head));
    // On a mismatch the lookup wins over the memo, so a stale entry does not reach the record of
    // the draw that uncovers it.
    EXPECT_EQ(head.draw.pipeline, &fake.other_tag);
    // The worker's shared-lock takes (the mapped-interval and program-info
    // lookups past its caches) count in the window summary once it flushes
    // its phases.
    const u64 lock_takes = parser.GetStats().phase[19] + parser.GetStats().phase[20];
    EXPECT_GT(lock_takes, 0u);
    const u64 window_takes = LeanStats::g_front.Get(LeanStats::Front::WorkerLockTakes);
    parser.FlushPhases(0);
    EXPECT_EQ(LeanStats::g_front.Get(LeanStats::Front::WorkerLockTakes) - window_takes, lock_takes);
}

TEST_F(LeanMemoTest, AnotherCacheGenerationOrNoPreparedStateLooksUp) {
    Lean::Parser parser{env};
    (void)WalkWith(parser, Draws(2));
    EXPECT_EQ(fake.lookups, 1u);
    // Entries of an older cache generation no longer count, since the pipelines they name may be
    // gone. The first draw looks up and refills the memo, the second hits again: one more lookup
    // for two draws.
    fake.generation = 2;
    (void)WalkWith(parser, Draws(2));
    EXPECT_EQ(fake.lookups, 2u);
    fake.memo_inputs = false;
    (void)WalkWith(parser, Draws(2));
    // Without a prepared state both draws are looked up, which takes the count from 2 to 4. The
    // statistic below counts the same two draws.
    EXPECT_EQ(fake.lookups, 4u);
    EXPECT_EQ(parser.GetStats().phase[23], 2u);
}

// The memo's bucket of the draw the registers describe (the parsers' key
// hash): four ways leave DB_SHADER_CONTROL out, the direct-mapped memo takes
// it in and keeps 7 bits.
u32 MemoSlotOf(const Regs& regs, bool four_way) {
    // This has to match the parser's own hash term by term. If the key changes there and not here,
    // the primitive types picked below no longer share a bucket, and the lookup counts in the next
    // test fail although the memo works. 0x3333 and 0x4444 are the fixture's vertex and pixel
    // programs.
    u64 h =
        (0x3333ull * 0x9E3779B97F4A7C15ull) ^ 0x4444ull ^
        ((u64{regs[Reg::CbBlend0Control]} << 32) | regs[Reg::CbColor0Base + ColorBuffer::kInfo]) ^
        (u64{regs[Reg::CbTargetMask]} << 17) ^ (u64{regs[Reg::VgtPrimitiveType]} << 7) ^
        regs[Reg::DbZInfo];
    if (!four_way) {
        h ^= u64{regs[Reg::DbShaderControl]} << 49;
    }
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<u32>((h ^ (h >> 32)) & (four_way ? 0xFF : 0x7F));
}

// With ORVANE_LEAN_PERDRAW bit 0 the memo keeps four draws of one bucket:
// four prepared states of one bucket, drawn in turn, are looked up once
// each and then served from the memo, where the direct-mapped memo looks up
// every draw; a fifth state of the bucket replaces the way used longest
// ago.
TEST_F(LeanMemoTest, FourWaysKeepFourDrawsOfOneBucket) {
    // Five primitive types whose draws share a bucket in both memos.
    std::vector<u32> types;
    const u32 saved = (*draw_regs)[Reg::VgtPrimitiveType];
    u32 bucket = ~0u;
    // The first type fixes the bucket and the search collects types falling into it. Both hashes
    // have to agree: a match in 8 bits and another in 7 turns up about once in 32,768 types if the
    // two are independent, so 2^20 types leave ample room to find five.
    for (u32 type = 1; types.size() < 5 && type < (1u << 20); ++type) {
        (*draw_regs)[Reg::VgtPrimitiveType] = type;
        const u32 four = MemoSlotOf(*draw_regs, true);
        if (bucket == ~0u) {
            bucket = four;
        }
        if (four == bucket && MemoSlotOf(*draw_regs, false) == (bucket & 0x7F)) {
            types.push_back(type);
        }
    }
    ASSERT_EQ(types.size(), 5u);
    const auto draw = [&](Lean::Parser& parser, u32 type) {
        (*draw_regs)[Reg::VgtPrimitiveType] = type;
        EXPECT_EQ(WalkWith(parser, Draws(1)).result.draws, 1u);
    };
    const bool saved_perdraw = Core::Switches::lean_perdraw_bit0;
    // The parser reads the switch when it is built, so two parsers of different kinds can live
    // side by side in one test. The old value is restored right away, because the switch belongs
    // to the whole process.
    Core::Switches::lean_perdraw_bit0 = true;
    Lean::Parser four{env};
    Core::Switches::lean_perdraw_bit0 = false;
    Lean::Parser direct{env};
    Core::Switches::lean_perdraw_bit0 = saved_perdraw;
    for (u32 round = 0; round < 3; ++round) {
        for (u32 i = 0; i < 4; ++i) {
            draw(four, types[i]);
        }
    }
    // The first round looks up four states, and the two rounds after it are 4 + 4 hits. All hits
    // in this test stay far below the 64th, whose check would add a lookup of its own.
    EXPECT_EQ(fake.lookups, 4u);
    EXPECT_EQ(four.GetStats().phase[24], 8u);
    // The fifth replaces the first (used longest ago); the other three stay.
    draw(four, types[4]);
    EXPECT_EQ(fake.lookups, 5u);
    // The bucket now holds the types 1 to 4, so none of these draws is looked up. Type 0 was
    // replaced, and it costs the sixth lookup when it comes back.
    for (u32 i : {1u, 2u, 3u, 4u}) {
        draw(four, types[i]);
    }
    EXPECT_EQ(fake.lookups, 5u);
    draw(four, types[0]);
    EXPECT_EQ(fake.lookups, 6u);
    // One entry for the bucket: every draw in turn is looked up.
    fake.lookups = 0;
    for (u32 round = 0; round < 3; ++round) {
        for (u32 i = 0; i < 4; ++i) {
            draw(direct, types[i]);
        }
    }
    // Three rounds of four draws, each pushing the previous one out of the single entry, give 12
    // lookups and no hit.
    EXPECT_EQ(fake.lookups, 12u);
    EXPECT_EQ(direct.GetStats().phase[24], 0u);
    (*draw_regs)[Reg::VgtPrimitiveType] = saved;
}

// The prewalk over a bound program whose header cannot be found faults the
// draw; with its header it passes and fills the scratch.
TEST_F(LeanParseTest, PrewalkOfBoundPrograms) {
    gcn_fixture::GuestArena arena;
    const std::vector<u32> code(8, 0xBF800000);
    // The pixel program first: a scan from the vertex program finds no
    // other record behind it.
    const auto ps = gcn_fixture::PlaceProgram(arena, code, 0x4444);
    const auto vs = gcn_fixture::PlaceProgram(arena, code, 0x3333);
    auto draw = gcn_fixture::VertexPixelDraw(vs, ps);
    Lean::Parser parser{env};
    ASSERT_TRUE(parser.Prewalk(*draw));
    EXPECT_TRUE(parser.Scratch().prewalked);
    // The prewalk leaves what it found about each stage in the scratch. A later lookup can take
    // the program's address, hash and walked data from there without reading guest memory again.
    const auto& vertex = parser.Scratch().prewalk[Lean::LookupScratch::kVertexSlot];
    EXPECT_TRUE(vertex.valid);
    EXPECT_EQ(vertex.hash, 0x3333u);
    EXPECT_EQ(vertex.address, vs.address);
    EXPECT_TRUE(vertex.no_info); // no program information service
    // A program address without a record behind it.
    *arena.At<u8>(vs.record) = 'X';
    std::vector<u32> dcb;
    Packet(dcb, 0x2D, {3, 2});
    chain.registers = draw.get();
    // Uses the parser that has just accepted this program, so a header remembered from the prewalk
    // must not carry the draw through. The stop is `Fault`, not a pipeline miss: the draw fails
    // before any lookup.
    const Walked walked = WalkWith(parser, dcb);
    EXPECT_EQ(walked.result.stop, Stop::Fault);
    EXPECT_EQ(walked.result.draws, 0u);
}

// The worker pool -------------------------------------------------------------

TEST(LeanPoolSwitches, WorkerCountTable) {
    struct Row {
        const char* value;
        u32 workers;
    };
    for (const Row row : {Row{nullptr, 4}, Row{"0", 1}, Row{"1", 1}, Row{"3", 3}, Row{"8", 8},
                          Row{"9", 8}, Row{"x", 1}}) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        // Unset means 4 workers. A set value is kept within 1 to 8, and text that is no number
        // counts as the lowest, so a set switch never gives zero workers.
        EXPECT_EQ(Lean::WorkerCount(row.value), row.workers);
    }
}

// Plays the front and the back around a real worker pool: `Hand` fills and publishes a job as the
// front does, and `Follow` drains the job's channel as the back does. Job numbers start at 1 and
// map to slots and channels modulo `kJobSlots`.
class LeanPoolTest : public LeanParseTest {
protected:
    LeanPoolTest() {
        config.lean_mode = 2;
        config.workers = "1";
    }
    ~LeanPoolTest() override {
        // The workers use `env`, `services` and `fake` of the base fixture, so they must be joined
        // before those are destroyed, and this destructor runs first. It also runs after tests
        // that have shut the pool down themselves or never started it, so `Shutdown` has to accept
        // both.
        Lean::Shutdown(*pool);
    }
    // Fills the job's slot from the chain's registers and publishes it.
    void Hand(u32 job, const std::vector<u32>& dcb) {
        Lean::JobSlot& slot = pool->slots[job % Lean::kJobSlots];
        slot.job = job;
        // The slot only borrows the DCB. The vector passed in has to stay alive and unchanged
        // until the worker is done with the job, which the tests learn from the job's end record
        // or from the slot's state.
        slot.dcb = dcb.data();
        slot.dwords = dcb.size();
        slot.copied = dcb.size();
        slot.cut = static_cast<u32>(dcb.size());
        // The snapshot holds three register blocks one after the other: 4,096 config registers
        // from 0, 1,024 context registers from 4,096 and 1,024 uconfig registers from 5,120. The
        // worker parses against these copies, so later changes to `regs` do not affect a job
        // already handed over.
        std::memcpy(slot.snapshot.data(), &(*regs)[kConfigRegBase], 4096 * 4);
        std::memcpy(slot.snapshot.data() + 4096, &(*regs)[kContextRegBase], 1024 * 4);
        std::memcpy(slot.snapshot.data() + 5120, &(*regs)[kUconfigRegBase], 1024 * 4);
        slot.chain = chain;
        // Has to come after all the fields above: the release store makes them visible to the
        // worker that sees the state as 1. `Publish` then announces the job number and wakes a
        // worker.
        slot.state.store(1, std::memory_order_release);
        Lean::Publish(*pool, job);
    }
    // Two context registers, then one auto-indexed draw of 3 vertices.
    std::vector<u32> OneDraw() {
        std::vector<u32> dcb;
        SetRegs(dcb, 0x69, 0x100, 2);
        Packet(dcb, 0x2D, {3, 2});
        return dcb;
    }
    // The back's part: the job channel's records up to its lean end.
    std::vector<CpSplit::RecordType> Follow(u32 job) {
        CpSplit::Channel& channel = *pool->channels[job % Lean::kJobSlots];
        std::vector<CpSplit::RecordType> types;
        // The type list is tested for being empty first, since `back` needs an element. An empty
        // channel only means that the worker has not got that far, so the loop yields and goes on;
        // it ends with the job's end record and nothing else.
        while (types.empty() || types.back() != CpSplit::RecordType::JobEnd) {
            const CpSplit::RecordHeader* header = channel.Next();
            if (header == nullptr) {
                std::this_thread::yield();
                continue;
            }
            types.push_back(header->Type());
            channel.Done(header);
        }
        return types;
    }

    std::unique_ptr<Lean::Pool> pool = std::make_unique<Lean::Pool>();
    Lean::PoolConfig config;
};

// With claim doorbells a job's publication rings its ticket's doorbell
// (job mod 16): the worker sleeping on it takes the job, and the shut-down
// wakes the workers sleeping on the others.
TEST_F(LeanPoolTest, ClaimDoorbellsWakeTheTicketsWorkerAndTheShutDown) {
    // Copies `env` as it is now, so anything a test changes in `env` has to be changed before this
    // line.
    config.worker_env = env;
    config.workers = "3";
    config.claim_wake = true;
    config.claim_spin_ticks = 0; // sleep at once
    Lean::Start(*pool, config);
    ASSERT_EQ(pool->l2_live, 1);
    const std::vector<u32> dcb = OneDraw();
    Hand(1, dcb);
    EXPECT_EQ(pool->doorbells[1].value.load(), 1u);
    EXPECT_EQ(pool->doorbells[2].value.load(), 0u);
    const auto types = Follow(1);
    EXPECT_EQ(types.back(), CpSplit::RecordType::JobEnd);
    EXPECT_EQ(pool->slots[1].result.draws, 1u);
    Hand(2, dcb);
    // The doorbell holds the job's number and not a count of rings: a single ring for job 2 leaves
    // 2 there.
    EXPECT_EQ(pool->doorbells[2].value.load(), 2u);
    EXPECT_EQ(Follow(2).back(), CpSplit::RecordType::JobEnd);
    // Workers now sleep on the doorbells of tickets 3, 4 and 5 (or are on
    // their way there); the shut-down joins them.
    Lean::Shutdown(*pool);
    EXPECT_TRUE(pool->threads.empty());
    EXPECT_EQ(pool->started.load(), 0);
}

TEST_F(LeanPoolTest, TicketZeroIsDroppedAndJobOneIsParsedIntoItsChannel) {
    config.worker_env = env;
    Lean::Start(*pool, config);
    ASSERT_EQ(pool->l2_live, 1);
    const std::vector<u32> dcb = OneDraw();
    Hand(1, dcb);
    const auto types = Follow(1);
    EXPECT_EQ(types.back(), CpSplit::RecordType::JobEnd);
    EXPECT_NE(std::find(types.begin(), types.end(), CpSplit::RecordType::Draw), types.end());
    EXPECT_EQ(pool->slots[1].result.stop, Stop::End);
    EXPECT_EQ(pool->slots[1].result.stop_position, dcb.size());
    EXPECT_EQ(pool->slots[1].result.draws, 1u);
    // Since jobs start at 1, ticket 0 has no job behind it. The only worker takes it first and
    // drops it, and then moves on to job 1.
    EXPECT_EQ(pool->dropped.load(), 1u);
    EXPECT_EQ(pool->l2_jobs.load(), 1u);
}

// A translator that takes every draw offered.
class LeanPoolTakeAll : public XlTranslator {
public:
    bool Take(const Regs&, const XlDraw& draw) override {
        // `draws` being 0 marks the start of a new stretch, which is when the first sequence
        // number is taken.
        if (draws == 0) {
            first = draw.header->seq;
        }
        last = draw.header->seq;
        ++draws;
        return true;
    }
    u32 LastRefusal() const override {
        return 0;
    }
    std::unique_ptr<Lean::PublishedStretch> End() override {
        auto stretch = std::make_unique<Lean::PublishedStretch>();
        stretch->first_sequence = first;
        stretch->last_sequence = last;
        // The exchange also resets the count, so the next `Take` starts a new stretch with its own
        // first number. `first` and `last` keep their old values until then.
        stretch->draws = std::exchange(draws, 0);
        stretch->tick = std::make_shared<std::atomic<u64>>(0);
        return stretch;
    }
    std::span<const u8> PipelineKey(const void*) override {
        return {};
    }
    u64 first = 0;
    u64 last = 0;
    u32 draws = 0;
};

TEST_F(LeanPoolTest, WorkersPublishStretchesBesideTheRecordsTheBackFollows) {
    config.worker_env = env;
    config.a2_mode = 1;
    config.workers = "2";
    config.make_translator = [](u32) -> std::unique_ptr<XlTranslator> {
        return std::make_unique<LeanPoolTakeAll>();
    };
    Lean::Start(*pool, config);
    ASSERT_EQ(pool->a2_lean, 1);
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2);
    for (u32 i = 0; i < 3; ++i) {
        Packet(dcb, 0x2D, {3, 2});
    }
    for (u32 job = 1; job <= 6; ++job) {
        Hand(job, dcb);
        // Tells the workers that the back has reached this job. A worker that has to wait for the
        // back waits for this number to get to its own job.
        pool->following.store(job);
        const auto types = Follow(job);
        EXPECT_EQ(std::count(types.begin(), types.end(), CpSplit::RecordType::Draw), 3);
        // Publications (the run-ahead depth of this process's channels)
        // may cut the run: its stretches hold the three draws in order.
        Lean::JobSlot& slot = pool->slots[job];
        // Acquire, so that the stretches and sides up to this count are visible here once the
        // count is.
        const s32 count = slot.stretch_count.load(std::memory_order_acquire);
        ASSERT_GE(count, 1);
        u32 draws = 0;
        for (s32 i = 0; i < count; ++i) {
            const Lean::PublishedStretch& stretch = *slot.stretches[i];
            // The span of sequence numbers can be larger than the number of draws, because records
            // other than draws take numbers in between; it can never be smaller.
            EXPECT_GE(stretch.last_sequence - stretch.first_sequence + 1, u64{stretch.draws});
            // Lower bound for the piece of the channel a stretch covers: every draw takes at least
            // a 16-byte record header and its head, with stage data on top.
            EXPECT_GE(slot.sides[i].end_pos - slot.sides[i].lean_word,
                      stretch.draws * (16 + sizeof(CpSplit::DrawRecordHead)));
            draws += stretch.draws;
        }
        EXPECT_EQ(draws, 3u);
        // What the back does at the end of its follow.
        for (s32 i = 0; i < count; ++i) {
            // The stretches are released first, then the count is cleared and the state is set
            // free last. Once the state is 0 the slot may be filled again, so nothing of the old
            // job may be left in it by then.
            slot.stretches[i].reset();
        }
        slot.stretch_count.store(0, std::memory_order_release);
        slot.state.store(0, std::memory_order_release);
    }
}

TEST_F(LeanPoolTest, TheDrawTagKeepsTheTwoLevelModeOff) {
    config.worker_env = env;
    config.draw_tag = true;
    Lean::Start(*pool, config);
    EXPECT_EQ(pool->l2_live, 0);
    EXPECT_EQ(pool->channels[0], nullptr);
    // The worker takes the job in shadow (its parser, built with the tag,
    // is not configured) and frees the slot when the front has ended first:
    // its flags are cleared too, so the front may hand it off again.
    std::vector<u32> dcb;
    SetRegs(dcb, 0x69, 0x100, 2);
    // Set before the job is handed over, so that the worker finds the front already finished. With
    // the flag still clear it would not be the worker's part to free the slot, and the loop below
    // would wait for good.
    pool->slots[1].flags.store(1);
    Hand(1, dcb);
    // No job channels exist in shadow mode, so `Follow` cannot be used here; the slot's state
    // going back to 0 is the sign that the worker is done. The acquire makes its result and flags
    // readable afterwards.
    while (pool->slots[1].state.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pool->slots[1].flags.load(), 0u);
    EXPECT_EQ(pool->slots[1].result.stop, Stop::Config);
    EXPECT_EQ(pool->l2_jobs.load(), 0u);
}

// The pool's start lines at Info: the two-level mode's channels, or "OFF
// (config)" with none when the draw tag keeps the workers in shadow parse.
// Registered with TOVI_GPU_LOG=info.
using LeanPoolInfo = LeanPoolTest;
TEST_F(LeanPoolInfo, TheStartLinesNameTheTwoLevelModeOrWhyItIsOff) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    config.worker_env = env;
    for (const bool draw_tag : {false, true}) {
        SCOPED_TRACE(draw_tag);
        config.draw_tag = draw_tag;
        // Each round needs a pool that has not been started before. The pool of the previous round
        // must already be shut down here, because the assignment destroys it, which is why the
        // loop ends with `Shutdown`.
        pool = std::make_unique<Lean::Pool>();
        testing::internal::CaptureStderr();
        Lean::Start(*pool, config);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string want = draw_tag ? "Lean L2: OFF (config) (0 job channels of 1 MB)\n"
                                          : "Lean L2: on (128 job channels of 1 MB)\n";
        EXPECT_NE(log.find(want), std::string::npos) << log;
        EXPECT_NE(log.find("Lean: 1 shadow parse workers started (mode 2)\n"), std::string::npos)
            << log;
        Lean::Shutdown(*pool);
    }
}

TEST_F(LeanPoolTest, EarlyStopsAreLoggedForTheFirstEightAndAllCompletedRegisterOnly) {
    // A vertex program below 64 KiB: its header cannot be read, the draw
    // stops with "fault".
    (*regs)[Reg::SpiShaderPgmLoVs] = 0x10;
    config.worker_env = env;
    Lean::Start(*pool, config);
    std::vector<u32> dcb;
    // The draw comes first, so the register packet behind it shows that the worker went on after
    // the refusal.
    Packet(dcb, 0x2D, {3, 2});
    SetRegs(dcb, 0x69, 0x100, 2);
    testing::internal::CaptureStderr();
    for (u32 job = 1; job <= 10; ++job) {
        Hand(job, dcb);
        const auto types = Follow(job);
        EXPECT_EQ(std::find(types.begin(), types.end(), CpSplit::RecordType::Draw), types.end());
        // The draw's two registers and the register packet after it still
        // went.
        EXPECT_EQ(std::count(types.begin(), types.end(), CpSplit::RecordType::RegWrites), 3);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = log.find("Lean L2 EARLY STOP"); at != std::string::npos;
         at = log.find("Lean L2 EARLY STOP", at + 1)) {
        ++lines;
    }
    // All ten early stops are counted but only the first eight are logged, so a title that stops
    // in every job does not flood the log.
    EXPECT_EQ(lines, 8u);
    EXPECT_EQ(pool->early_stops.load(), 10u);
    EXPECT_EQ(pool->register_only.load(), 10u);
    EXPECT_EQ(pool->register_only_dry.load(), 10u);
    EXPECT_EQ(log.find("register-only completion"), std::string::npos);
}

// A draw the worker refuses in the middle of a chunk goes for its registers
// only; the parse goes on after it, and the draw after it is decided and
// recorded (the front parses none of the chunk, so a draw dropped here is
// lost).
TEST_F(LeanPoolTest, ADrawRefusedInTheMiddleDropsOnlyItself) {
    config.worker_env = env;
    Lean::Start(*pool, config);
    ASSERT_EQ(pool->l2_live, 1);
    // Saved so that the DCB can bind the same program again after the second draw: offset 0x48 of
    // the packet is the low half of the vertex program's address, and the next register is the
    // high half.
    const u32 program[2] = {(*regs)[Reg::SpiShaderPgmLoVs], (*regs)[Reg::SpiShaderPgmLoVs + 1]};
    std::vector<u32> dcb;
    Packet(dcb, 0x2D, {3, 2});
    // The register holds the address divided by 256, so 0x10 is the address 0x1000, below the 64
    // KiB under which the parser reads nothing.
    Packet(dcb, 0x76, {0x48, 0x10, 0}); // a vertex program below 64 KiB
    Packet(dcb, 0x2D, {3, 2});
    Packet(dcb, 0x76, {0x48, program[0], program[1]});
    Packet(dcb, 0x2D, {3, 2});
    SetRegs(dcb, 0x69, 0x100, 2);
    Hand(1, dcb);
    const auto types = Follow(1);
    EXPECT_EQ(std::count(types.begin(), types.end(), CpSplit::RecordType::Draw), 2);
    EXPECT_EQ(pool->early_stops.load(), 1u);
    EXPECT_EQ(pool->register_only.load(), 1u);
    EXPECT_EQ(pool->register_only_dry.load(), 1u);
    // The result keeps the stop of the refused draw, although the parse itself went on to the end
    // of the chunk.
    EXPECT_EQ(static_cast<u32>(pool->slots[1].result.stop), static_cast<u32>(Stop::Fault));
}

TEST_F(LeanPoolTest, ShutDownWakesSleepingWorkers) {
    config.worker_env = env;
    config.workers = "4";
    Lean::Start(*pool, config);
    EXPECT_EQ(pool->threads.size(), 4u);
    // Long enough for every worker to pass its polls and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Lean::Shutdown(*pool);
    EXPECT_TRUE(pool->threads.empty());
    EXPECT_EQ(pool->started.load(), 0);
}

TEST_F(LeanPoolTest, AFaultWaitEndsOnceTheBackHasFollowedTheJob) {
    CpSplit::Channel channel{Lean::kJobChannelBytes};
    // The context names the job as 7. `L2Wait` must hold until the pool's `following` has reached
    // that number and the records already written to this channel have been executed, and the test
    // meets the two conditions one at a time.
    Lean::L2Context context{&channel, 7, pool.get()};
    pool->following.store(6);
    std::atomic<bool> waited{false};
    std::jthread worker{[&] {
        channel.Reserve(CpSplit::RecordType::ClearState, 0);
        channel.Commit();
        Lean::L2Wait(&context);
        waited.store(true);
    }};
    // The back follows job 6 still: the worker waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A plain expectation and not an assertion: leaving the test here would have the thread's
    // destructor join a worker that nothing lets go any more.
    EXPECT_FALSE(waited.load());
    pool->following.store(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waited.load()); // nothing executed yet
    // Only consuming the record ends the wait. The loop goes on polling, because the record may
    // show up in the channel later than `following` changed.
    while (!waited.load()) {
        if (const CpSplit::RecordHeader* header = channel.Next()) {
            channel.Done(header);
        }
        std::this_thread::yield();
    }
    worker.join();
    // Without a channel it does not wait.
    Lean::L2Context idle{nullptr, 7, pool.get()};
    Lean::L2Wait(&idle);
}

// A fault wait far longer than the spin naps instead of holding a core for
// all of it: the waiting thread's CPU time stays far below the wait.
TEST_F(LeanPoolTest, AFaultWaitFarLongerThanTheSpinGivesTheCoreUp) {
    CpSplit::Channel channel{Lean::kJobChannelBytes};
    Lean::L2Context context{&channel, 7, pool.get()};
    pool->following.store(6);
    std::atomic<bool> waiting{false};
    std::atomic<bool> waited{false};
    std::jthread worker{[&] {
        // The record is never consumed during the measurement and `following` stays at 6, so the
        // wait cannot end by itself before the test allows it.
        channel.Reserve(CpSplit::RecordType::ClearState, 0);
        channel.Commit();
        // Set directly before the wait begins, so that the CPU time measured below is that of
        // waiting and not of starting the thread.
        waiting.store(true);
        Lean::L2Wait(&context);
        waited.store(true);
    }};
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    // The worker goes on waiting whatever the checks find: it is let go below.
    clockid_t clock{};
    const bool have_clock = pthread_getcpuclockid(worker.native_handle(), &clock) == 0;
    EXPECT_TRUE(have_clock);
    if (have_clock) {
        const auto [used, wall] =
            testing_support::CpuOverASleep(clock, std::chrono::milliseconds{200});
        // A thread that spins all the time would use close to the whole 200 ms. Half of it leaves
        // room for the first spin and for a busy machine, and still tells napping from spinning.
        EXPECT_LT(used, wall / 2) << "CPU ns " << used << " over " << wall << " ns of waiting";
    }
    // Makes the measurement meaningful: a wait that had already returned would show little CPU
    // time as well.
    EXPECT_FALSE(waited.load());
    pool->following.store(7);
    while (!waited.load()) {
        if (const CpSplit::RecordHeader* header = channel.Next()) {
            channel.Done(header);
        }
        std::this_thread::yield();
    }
    worker.join();
}

} // namespace
