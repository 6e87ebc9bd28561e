/*
 * Builds small GCN programs and the register state to run them, for tests that need guest shaders
 * without a game. Assemble turns text into dwords through llvm-mc, and the placing functions copy
 * dwords into a GuestArena, followed by a record with their length and hash. The resulting
 * GuestProgram carries the address that VertexPixelDraw and Dispatch write into registers.
 * Programs are referred to by address alone, so the arena must outlive their use.
 */
#include "support/gcn_program.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/subprocess.h"

namespace gcn_fixture {

// There are three outcomes: no assembler leaves available false, a failed run sets error, and
// success fills words. Callers must tell the first two apart, since words is empty in both.
Assembled Assemble(const std::string& source) {
    Assembled result;
    const std::string mc = TOVI_LLVM_MC;
    if (mc.empty() || !std::filesystem::exists(mc)) {
        return result;
    }
    result.available = true;
    char path[] = "/tmp/gcn_program_XXXXXX.s";
    // The 2 is the length of the ".s" suffix, which mkstemps keeps while it replaces the X's in
    // path. The descriptor is only needed to create the file; the stream opens it again by name.
    const int fd = ::mkstemps(path, 2);
    if (fd < 0) {
        result.error = "cannot create a temporary file";
        return result;
    }
    ::close(fd);
    {
        std::ofstream file(path);
        file << source << '\n';
    }
    const auto run =
        testing_support::RunProgram({mc, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding", path});
    std::filesystem::remove(path);
    // Any text on standard error counts as failure, so a warning also rejects the program.
    if (run.status != 0 || !run.err.empty()) {
        result.error = run.err.empty() ? "llvm-mc failed" : run.err;
        return result;
    }
    std::istringstream lines(run.out);
    std::string line;
    std::vector<u8> bytes;
    while (std::getline(lines, line)) {
        const auto mark = line.find("; encoding: [");
        if (mark == std::string::npos) {
            continue;
        }
        // 13 is the length of the marker, so the list starts at the first byte. The last item
        // still ends in "]", where stoul stops reading.
        std::istringstream list(line.substr(mark + 13));
        std::string byte;
        while (std::getline(list, byte, ',')) {
            bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
        }
    }
    // Bytes are joined lowest first: 00 00 81 bf becomes 0xBF810000. The top byte is widened to
    // u32 because shifting it as an int could reach the sign bit.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        result.words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                               static_cast<u32>(bytes[i + 3]) << 24);
    }
    return result;
}

GuestArena::GuestArena(u64 bytes) : size{bytes} {
    // MAP_32BIT keeps the block in the low 2 GiB, so its addresses fit in 32 bits. The pages start
    // as zeros.
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (block == MAP_FAILED) {
        std::abort();
    }
    base = reinterpret_cast<u64>(block);
}

// A borrowed range stays with its owner: the destructor does not unmap it.
GuestArena::GuestArena(u64 base_, u64 bytes, Borrowed) : base{base_}, size{bytes}, owned{false} {}

GuestArena::~GuestArena() {
    if (owned) {
        ::munmap(reinterpret_cast<void*>(base), size);
    }
}

// Hands out space upwards and never takes any back; a full arena aborts the test. The absolute
// address is aligned, not the offset, and align must be a power of two. With base 0x10000, used
// 0x14 and align 0x100 the result is 0x10100.
u64 GuestArena::Reserve(u64 bytes, u64 align) {
    const u64 at = (base + used + align - 1) & ~(align - 1);
    if (at + bytes > base + size) {
        std::abort();
    }
    used = at + bytes - base;
    return at;
}

u64 GuestArena::Place(std::span<const u32> words, u64 align) {
    const u64 at = Reserve(words.size_bytes(), align);
    std::memcpy(At<void>(at), words.data(), words.size_bytes());
    return at;
}

namespace {

constexpr u32 kMovVccHiLiteral = 0xBEEB03FF;
constexpr u32 kNop = 0xBF800000;

// The record follows the last code word directly, so its address is the program's plus four bytes
// per dword. Its third word holds the byte length from bit 8 up: 10 dwords are 40 bytes, or
// 0x2800. The length is taken before the record is appended and leaves it out.
GuestProgram Place(GuestArena& arena, std::vector<u32> words, u64 hash) {
    const u32 length = static_cast<u32>(words.size());
    const std::vector<u32> record{0x5362724F,
                                  0x07726468,
                                  length << 10,
                                  0,
                                  static_cast<u32>(hash),
                                  static_cast<u32>(hash >> 32),
                                  0};
    words.insert(words.end(), record.begin(), record.end());
    GuestProgram program;
    // The address registers hold the address divided by 256, so a program must start on such a
    // boundary.
    program.address = arena.Place(words, 256);
    program.length_dwords = length;
    program.hash = hash;
    program.record = program.address + u64{length} * 4;
    return program;
}

} // namespace

GuestProgram PlaceProgram(GuestArena& arena, std::span<const u32> code, u64 hash) {
    std::vector<u32> words{kMovVccHiLiteral, 0};
    words.insert(words.end(), code.begin(), code.end());
    if (words.size() % 2 != 0) {
        words.push_back(kNop);
    }
    // Computed after padding, because the division would drop an odd word. Five code words and the
    // two header words make seven, padded to eight, so the literal is 3 and the record starts at
    // dword (3 + 1) * 2 = 8.
    words[1] = static_cast<u32>((words.size() - 2) / 2);
    return Place(arena, std::move(words), hash);
}

// Places the words as given, with no leading move and no padding, so the record may start at an
// odd dword.
GuestProgram PlaceProgramWithoutHeader(GuestArena& arena, std::span<const u32> code, u64 hash) {
    return Place(arena, std::vector<u32>(code.begin(), code.end()), hash);
}

void SetStageProgram(AmdGpu::Regs& regs, u32 pgm_lo, const GuestProgram& program, u32 rsrc1,
                     u32 rsrc2, std::span<const u32> user_data) {
    namespace Reg = AmdGpu::Reg;
    // The low register takes address bits 8 to 39 and the high one the bits from 40 up: 0x40001200
    // gives 0x400012 and 0.
    regs[pgm_lo] = static_cast<u32>(program.address >> 8);
    regs[pgm_lo + Reg::PgmHiFromLo] = static_cast<u32>(program.address >> 40);
    regs[pgm_lo + Reg::PgmRsrc1FromLo] = rsrc1;
    regs[pgm_lo + Reg::PgmRsrc2FromLo] = rsrc2;
    // There are 16 user data registers for a stage; further words are not written.
    for (size_t i = 0; i < user_data.size() && i < 16; ++i) {
        regs[pgm_lo + Reg::UserDataFromLo + static_cast<u32>(i)] = user_data[i];
    }
}

std::unique_ptr<AmdGpu::Regs> VertexPixelDraw(const GuestProgram& vs, const GuestProgram& ps,
                                              std::span<const u32> vs_user_data,
                                              std::span<const u32> ps_user_data) {
    namespace Reg = AmdGpu::Reg;
    auto regs = std::make_unique<AmdGpu::Regs>();
    // Defaults come first, so that the writes below override them.
    regs->SetDefaults();
    // The count field starts at bit 1: four user words give 8.
    const u32 user_sgprs = [](size_t n) { return static_cast<u32>(n) << 1; }(vs_user_data.size());
    // RSRC1: 8 VGPRs (field 1), 16 SGPRs; RSRC2: the user SGPR count.
    SetStageProgram(*regs, Reg::SpiShaderPgmLoVs, vs, 0x00000081, user_sgprs, vs_user_data);
    SetStageProgram(*regs, Reg::SpiShaderPgmLoPs, ps, 0x00000081,
                    static_cast<u32>(ps_user_data.size()) << 1, ps_user_data);
    (*regs)[Reg::VgtShaderStagesEn] = 0;
    (*regs)[Reg::VgtPrimitiveType] = 4; // triangle list
    (*regs)[Reg::PaClClipCntl] = 0;
    (*regs)[Reg::PaClVsOutCntl] = 0;
    (*regs)[Reg::SpiPsInControl] = 1; // one interpolated input
    (*regs)[Reg::SpiPsInputCntl0] = 0;
    (*regs)[Reg::SpiPsInputEna] = 0x2; // perspective centre
    (*regs)[Reg::SpiPsInputAddr] = 0x2;
    (*regs)[Reg::SpiShaderColFormat] = 9; // target 0: 32_ABGR
    (*regs)[Reg::CbTargetMask] = 0xF;
    (*regs)[Reg::CbShaderMask] = 0xF;
    (*regs)[Reg::CbColorControl] = 0xCC0010; // normal mode, copy
    const u32 target0 = Reg::CbColorBase(0);
    (*regs)[target0 + AmdGpu::ColorBuffer::kBase] = 0x1000;   // 0x100000 >> 8
    (*regs)[target0 + AmdGpu::ColorBuffer::kInfo] = 10u << 2; // Format8_8_8_8, Unorm
    (*regs)[Reg::DbZInfo] = 0;
    (*regs)[Reg::DbStencilInfo] = 0;
    return regs;
}

AmdGpu::ComputeProgram Dispatch(const GuestProgram& cs, std::span<const u32> user_data) {
    // Record indices: SH offset minus 0x200.
    constexpr u32 kNumThreadX = 0x07, kPgmLo = 0x0C, kPgmHi = 0x0D, kRsrc1 = 0x12, kRsrc2 = 0x13,
                  kUserData = 0x40;
    AmdGpu::ComputeProgram program{};
    program.regs[kPgmLo] = static_cast<u32>(cs.address >> 8);
    program.regs[kPgmHi] = static_cast<u32>(cs.address >> 40);
    program.regs[kRsrc1] = 0x00000081;
    // Four user words give 8 | 0x80 = 0x88.
    program.regs[kRsrc2] = static_cast<u32>(user_data.size()) << 1 | 1u << 7; // TGID X
    // One thread group is 64 x 1 x 1 threads.
    program.regs[kNumThreadX] = 64;
    program.regs[kNumThreadX + 1] = 1;
    program.regs[kNumThreadX + 2] = 1;
    for (size_t i = 0; i < user_data.size() && i < 16; ++i) {
        program.regs[kUserData + i] = user_data[i];
    }
    return program;
}

} // namespace gcn_fixture
