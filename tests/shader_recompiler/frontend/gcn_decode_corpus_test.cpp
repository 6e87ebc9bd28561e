// Decodes instructions assembled by LLVM for gfx701 and checks that opcode,
// length, literal and operands agree with LLVM's assembly text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// LLVM's spelling of a few opcodes differs from ours; same encodings.
constexpr std::pair<std::string_view, std::string_view> kNameAliases[] = {
    {"_ne_i64", "_lg_i64"},
    {"_ne_u64", "_lg_u64"},
    {"v_cmpx_ne_i32", "v_cmpx_lg_i32"},
    {"_t_i32", "_tru_i32"},
    {"_t_u32", "_tru_u32"},
    {"_t_i64", "_tru_i64"},
    {"_t_u64", "_tru_u64"},
    {"buffer_wbinvl1_vol", "buffer_wbinvl1_sc"},
    {"v_qsad_pk_u16_u8", "v_qsad_u8"},
    {"v_mqsad_pk_u16_u8", "v_mqsad_u8"},
};

// Brings the result of NameOf to the lower case of LLVM's text. The lambda takes an unsigned char
// so that std::tolower never receives a negative value.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Maps an LLVM mnemonic to the name our tables use: the encoding suffix goes first, then the
// aliases are applied. v_cmp_ne_i64_e32 becomes v_cmp_ne_i64 and then v_cmp_lg_i64. A mnemonic
// without suffix or alias comes back unchanged.
std::string OurSpelling(std::string mnemonic) {
    // Both suffixes are four characters long, which the resize below relies on.
    for (const char* suffix : {"_e32", "_e64"}) {
        if (mnemonic.ends_with(suffix)) {
            mnemonic.resize(mnemonic.size() - 4);
        }
    }
    // The scalar cache instruction keeps its _vol ending in our names, unlike buffer_wbinvl1_vol,
    // which the alias table renames.
    if (mnemonic.ends_with("_vol") && mnemonic.starts_with("s_dcache")) {
        return mnemonic;
    }
    for (const auto& [llvm, ours] : kNameAliases) {
        // The match may lie anywhere in the name, so one entry serves the v_cmp and v_cmpx forms
        // alike. The leading underscore in the entries is needed: _t_i32 does not occur in
        // v_cmp_lt_i32, whereas t_i32 would.
        const auto at = mnemonic.find(llvm);
        if (at != std::string::npos) {
            mnemonic.replace(at, llvm.size(), ours);
        }
    }
    return mnemonic;
}

// Integers print as decimal when they are inline constants, else as hex.
std::string CanonicalInt(s64 value) {
    // -16 to 64 is the range the hardware encodes inline. Both LLVM's numbers and the decoded ones
    // pass through here, so 64 is always written as 64 and 65 as 0x41, however it was printed.
    if (value >= -16 && value <= 64) {
        return std::to_string(value);
    }
    // The cast keeps the low 32 bits, so -17 and 4294967279 both become 0xffffffef and compare
    // equal.
    return fmt::format("0x{:x}", static_cast<u32>(value));
}

// Accepts a decimal or 0x number with an optional minus and nothing else around it. Callers use
// the empty result to tell numbers from registers, symbolic operands and floats.
std::optional<s64> ParseInt(std::string_view text) {
    bool neg = false;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    }
    u64 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Requiring the parse to reach the end is what rejects 1.0: it stops at the point, and the
    // operand keeps its text.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return neg ? -static_cast<s64>(value) : static_cast<s64>(value);
}

// One operand of LLVM's text, split into the part that names a value and the source modifiers
// around it.
struct Token {
    std::string raw;  // as printed
    std::string norm; // normalized: first register of a range, canonical numbers
    // Set for a minus in front of something that is not a number, as in -v3. The sign of a number
    // stays in its text.
    bool neg = false;
    // Set when the operand stood between bars, as in |v3|.
    bool abs = false;
};

// Strips from the outside in, so the order of the steps matters: -|v3| first loses the minus, then
// the bars, and ends as v3 with both flags set. The result has the same form as Render's output,
// which lets CheckOperands compare plain strings.
Token Normalize(std::string raw) {
    Token token{raw, raw};
    std::string text = raw;
    // A minus before a digit belongs to the constant: -1.0 and -5 are inline values of their own,
    // not negated operands.
    if (text.size() > 1 && text[0] == '-' && !std::isdigit(static_cast<unsigned char>(text[1]))) {
        token.neg = true;
        text.erase(0, 1);
    }
    if (text.size() > 2 && text.front() == '|' && text.back() == '|') {
        token.abs = true;
        text = text.substr(1, text.size() - 2);
    }
    // A range is reduced to its first register, since a decoded operand renders as one register:
    // s[10:11] becomes s10.
    if ((text[0] == 's' || text[0] == 'v') && text.size() > 1 && text[1] == '[') {
        text = text.substr(0, 1) + text.substr(2, text.find(':') - 2);
    } else if (text == "vcc") {
        // A pair is named by its low half, the way Render names it.
        text = "vcc_lo";
    } else if (text == "exec") {
        text = "exec_lo";
    } else if (const auto value = ParseInt(text)) {
        text = CanonicalInt(*value);
    }
    token.norm = text;
    return token;
}

// Splits "a, b(c, d), e[f,g] mod" at the top-level commas.
std::vector<std::string> SplitTop(std::string_view text) {
    std::vector<std::string> parts;
    int depth = 0;
    std::string current;
    for (char c : text) {
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        }
        // Only a comma outside all brackets separates operands; those within a call such as
        // hwreg(a, b) or a range stay in the part.
        if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    // The last part has no comma after it and must be added here. An empty rest adds nothing.
    if (!current.empty()) {
        parts.push_back(current);
    }
    for (auto& part : parts) {
        // A part of blanks alone is safe here: the first erase empties it, and in the second the
        // not-found position plus one wraps to 0.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
    }
    return parts;
}

// An LLVM line taken apart by Parse. CheckOperands compares the operands as a list and looks up
// the modifier words by their spelling.
struct Parsed {
    std::string mnemonic;
    std::vector<Token> operands;
    std::vector<std::string> words; // modifier words (clamp, mul:2, done, ...)
    // Filled for exp only, where the target is printed in front of the first operand without a
    // comma.
    std::string exp_target;
};

// Splits at the top-level commas, then each part at its blanks. The first word of a part is the
// operand and the rest are modifiers, so v0, v1, v2 clamp mul:2 gives three operands and the words
// clamp and mul:2.
Parsed Parse(const std::string& text) {
    Parsed parsed;
    const auto space = text.find(' ');
    parsed.mnemonic = text.substr(0, space);
    // A mnemonic on its own, such as s_endpgm. The substr above has already taken the whole text,
    // and space + 1 must not be used as a start below.
    if (space == std::string::npos) {
        return parsed;
    }
    std::vector<std::string> parts = SplitTop(text.substr(space + 1));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::vector<std::string> words;
        int depth = 0;
        std::string current;
        // Blanks split only outside brackets, by the same depth count as in SplitTop, so an
        // operand written as a call stays one word.
        for (char c : parts[i]) {
            depth += (c == '(' || c == '[') - (c == ')' || c == ']');
            if (c == ' ' && depth == 0) {
                if (!current.empty()) {
                    words.push_back(current);
                }
                current.clear();
                continue;
            }
            current += c;
        }
        if (!current.empty()) {
            words.push_back(current);
        }
        if (words.empty()) {
            continue;
        }
        if (words.size() == 1 && (words[0] == "gds" || words[0].starts_with("offset"))) {
            parsed.words.push_back(words[0]); // a modifier without operands before it
            continue;
        }
        std::size_t first = 0;
        // In exp mrt0 v0, v1, v2, v3 done the first part is mrt0 v0. The target is taken off and
        // v0 remains as the operand, which is why the index of the operand word varies.
        if (i == 0 && parsed.mnemonic == "exp") {
            parsed.exp_target = words[0];
            first = 1;
        }
        parsed.operands.push_back(Normalize(words[first]));
        parsed.words.insert(parsed.words.end(), words.begin() + first + 1, words.end());
    }
    return parsed;
}

// Writes a decoded operand in the form Normalize gives to LLVM's. The neg and abs flags are left
// out here and compared separately for VOP3.
std::string Render(const InstOperand& op) {
    switch (op.field) {
    case OperandField::ScalarGPR:
        return fmt::format("s{}", op.code);
    case OperandField::VectorGPR:
        return fmt::format("v{}", op.code);
    case OperandField::VccLo:
        return "vcc_lo";
    case OperandField::VccHi:
        return "vcc_hi";
    case OperandField::ExecLo:
        return "exec_lo";
    case OperandField::ExecHi:
        return "exec_hi";
    case OperandField::M0:
        return "m0";
    case OperandField::Scc:
        return "scc";
    case OperandField::VccZ:
        return "vccz";
    case OperandField::ExecZ:
        return "execz";
    case OperandField::ConstZero:
        return "0";
    // The inline integers from 1 up are coded as 128 plus the value: code 129 prints 1 and code
    // 192 prints 64.
    case OperandField::SignedConstIntPos:
        return std::to_string(static_cast<s32>(op.code) - 128);
    // The negative ones count on from 192: code 193 prints -1 and code 208 prints -16.
    case OperandField::SignedConstIntNeg:
        return std::to_string(192 - static_cast<s32>(op.code));
    case OperandField::LiteralConst:
        return CanonicalInt(op.code);
    default:
        break;
    }
    const u32 field = static_cast<u32>(op.field);
    // The eight float constants have consecutive codes, so the code minus 240 is the index into
    // the table: 242 gives 1.0.
    if (field >= 240 && field <= 247) {
        constexpr const char* floats[] = {"0.5", "-0.5", "1.0", "-1.0",
                                          "2.0", "-2.0", "4.0", "-4.0"};
        return floats[field - 240];
    }
    // No LLVM operand looks like this, so an unexpected field ends in a mismatch that shows its
    // numbers and cannot pass unnoticed.
    return fmt::format("<field {} code {}>", field, op.code);
}

// Some encodings store a register group's number instead of its first register. With groups of
// four, code 2 stands for s8.
std::string ScalarBase(u32 code, u32 scale) {
    return fmt::format("s{}", code * scale);
}

bool Is(const GcnInst& inst, std::initializer_list<Opcode> ops) {
    return std::find(ops.begin(), ops.end(), inst.opcode) != ops.end();
}

[[maybe_unused]] u32 Local(const GcnInst& inst) {
    return static_cast<u32>(inst.opcode) - GcnDecodeContext::getOpMapOffset(inst.encoding);
}

// Compares LLVM's operands with the decoded ones; returns a description of
// the first disagreement, or an empty string.
std::string CheckOperands(const GcnInst& inst, const Parsed& p) {
    // A copy, because some of the cases below drop or rewrite tokens before the comparison.
    std::vector<Token> ops = p.operands;
    std::vector<std::vector<std::string>> alternatives; // expected norm lists, any may match
    bool prefix = false;                                // LLVM may list fewer operands
    // Removes the vcc that LLVM prints as an implied operand. It tests the raw text because vcc
    // and vcc_lo share one normalized form, and a printed vcc_lo has to stay.
    auto strip_vcc = [&] { std::erase_if(ops, [](const Token& t) { return t.raw == "vcc"; }); };
    const auto& s = inst.src;
    const auto& d = inst.dst;
    switch (inst.encoding) {
    case InstEncoding::SOP2:
        if (inst.opcode == Opcode::S_CBRANCH_G_FORK) {
            alternatives = {{Render(s[0]), Render(s[1])}};
        } else {
            alternatives = {{Render(d[0]), Render(s[0]), Render(s[1])}};
        }
        break;
    case InstEncoding::SOP1:
        if (inst.opcode == Opcode::S_GETPC_B64) {
            alternatives = {{Render(d[0])}};
        } else if (Is(inst, {Opcode::S_SETPC_B64, Opcode::S_CBRANCH_JOIN, Opcode::S_RFE_B64})) {
            alternatives = {{Render(s[0])}};
        } else {
            alternatives = {{Render(d[0]), Render(s[0])}};
        }
        break;
    case InstEncoding::SOPC:
        alternatives = {{Render(s[0]), Render(s[1])}};
        break;
    case InstEncoding::SOPK: {
        // The field is read as unsigned, so a stored -1 is expected as 0xffff.
        const auto simm = CanonicalInt(static_cast<u16>(inst.control));
        // For the three register-access instructions the hardware register operand is copied from
        // LLVM's own text into the expectation. Only the other operand is really compared.
        if (inst.opcode == Opcode::S_SETREG_B32) {
            alternatives = {{ops.empty() ? "" : ops[0].norm, Render(d[0])}};
        } else if (inst.opcode == Opcode::S_SETREG_IMM32_B32) {
            alternatives = {{ops.empty() ? "" : ops[0].norm, Render(s[0])}};
        } else if (inst.opcode == Opcode::S_GETREG_B32) {
            alternatives = {{Render(d[0]), ops.size() > 1 ? ops[1].norm : ""}};
        } else {
            alternatives = {{Render(d[0]), simm}};
        }
        break;
    }
    case InstEncoding::SOPP: {
        const bool numeric = ops.size() == 1 && ParseInt(ops[0].raw).has_value();
        if (!numeric) {
            return {}; // waitcnt, sendmsg: symbolic forms
        }
        const bool branch =
            inst.opcode == Opcode::S_BRANCH || Lower(NameOf(inst.opcode)).starts_with("s_cbranch");
        // Branch distances are signed and other immediates are not: 0xfffd is expected as -3 for a
        // branch and as 0xfffd elsewhere.
        const s64 simm = branch ? static_cast<s16>(inst.control) : static_cast<u16>(inst.control);
        alternatives = {{CanonicalInt(simm)}};
        break;
    }
    case InstEncoding::SMRD: {
        if (Is(inst, {Opcode::S_DCACHE_INV, Opcode::S_DCACHE_INV_VOL})) {
            alternatives = {{}};
        } else if (inst.opcode == Opcode::S_MEMTIME) {
            alternatives = {{Render(d[0])}};
        } else {
            // Bit 8 selects the kind of offset: set, the low eight bits are the number itself;
            // clear, the offset is the second source.
            const bool imm = (inst.control >> 8) & 1;
            alternatives = {{Render(d[0]), ScalarBase(s[0].code, 2),
                             imm ? CanonicalInt(inst.control & 0xFF) : Render(s[1])}};
        }
        break;
    }
    case InstEncoding::VOP1:
        alternatives = Is(inst, {Opcode::V_NOP, Opcode::V_CLREXCP})
                           ? std::vector<std::vector<std::string>>{{}}
                           : std::vector<std::vector<std::string>>{{Render(d[0]), Render(s[0])}};
        break;
    case InstEncoding::VOP2:
        strip_vcc();
        // LLVM prints the operands in the order of the formula. For V_MADMK_F32 the constant
        // stands between the two registers, but the decoder keeps it as the third source, hence
        // the swapped order.
        if (inst.opcode == Opcode::V_MADMK_F32) {
            alternatives = {{Render(d[0]), Render(s[0]), Render(s[2]), Render(s[1])}};
        } else if (inst.opcode == Opcode::V_MADAK_F32) {
            alternatives = {{Render(d[0]), Render(s[0]), Render(s[1]), Render(s[2])}};
        } else {
            alternatives = {{Render(d[0]), Render(s[0]), Render(s[1])}};
        }
        break;
    case InstEncoding::VOPC:
        strip_vcc();
        alternatives = {{Render(s[0]), Render(s[1])}};
        break;
    case InstEncoding::VOP3: {
        std::vector<std::string> expect;
        std::size_t dsts = 1;
        const u32 local = static_cast<u32>((inst.control >> 17) & 0x1FF);
        // Decides how many printed operands are destinations. The VOP3B forms have two; opcodes
        // below 248 print a single one that the decoder keeps in dst[1]; the rest use dst[0],
        // apart from the two instructions without operands.
        if (IsVop3BEncoding(inst.opcode)) {
            expect = {Render(d[0]), Render(d[1])};
            dsts = 2;
        } else if (local < 248) {
            expect = {Render(d[1])};
        } else if (Is(inst, {Opcode::V_NOP, Opcode::V_CLREXCP})) {
            dsts = 0;
        } else {
            expect = {Render(d[0])};
        }
        // The first test protects the second: with fewer operands than destinations the unsigned
        // difference would wrap. LLVM may print fewer sources than were decoded, but not more.
        if (ops.size() < dsts || ops.size() - dsts > inst.src_count) {
            return fmt::format("{} operands for {} sources", ops.size(), inst.src_count);
        }
        for (std::size_t i = dsts; i < ops.size(); ++i) {
            const InstOperand& src = s[i - dsts];
            expect.push_back(Render(src));
            // The flags need a check of their own, because neither the normalized token nor Render
            // shows them.
            if (ops[i].neg != src.neg || ops[i].abs != src.abs) {
                return fmt::format("source {} modifiers neg {} abs {}, decoded neg {} abs {}",
                                   i - dsts, ops[i].neg, ops[i].abs, src.neg, src.abs);
            }
        }
        const bool clamp = std::count(p.words.begin(), p.words.end(), "clamp") > 0;
        // 0 stands for no output modifier, so an instruction without one must decode to a
        // multiplier of 0 and not 1. div:2 must decode to 0.5.
        float mul = 0.0f;
        for (const auto& word : p.words) {
            mul = word == "mul:2" ? 2.0f : word == "mul:4" ? 4.0f : word == "div:2" ? 0.5f : mul;
        }
        if (clamp != d[0].clamp || mul != d[0].multiplier) {
            return fmt::format("clamp {} omod {}, decoded clamp {} omod {}", clamp, mul, d[0].clamp,
                               d[0].multiplier);
        }
        alternatives = {expect};
        break;
    }
    case InstEncoding::VINTRP: {
        std::string src = Render(s[0]);
        // Here the source code selects an interpolation parameter and is no register: 0 is p10, 1
        // is p20 and 2 is p0.
        if (inst.opcode == Opcode::V_INTERP_MOV_F32) {
            constexpr const char* params[] = {"p10", "p20", "p0", "?"};
            src = params[s[0].code & 3];
        }
        // Bits 10 to 15 hold the attribute and bits 8 and 9 the channel. Control bits of 0xd00
        // give attribute 3 and channel 1, printed as attr3.y.
        const u32 attr = (inst.control >> 10) & 0x3F;
        const char chan = "xyzw"[(inst.control >> 8) & 3];
        alternatives = {{Render(d[0]), src, fmt::format("attr{}.{}", attr, chan)}};
        break;
    }
    case InstEncoding::DS:
        // The printed operands depend on the instruction: with a returned value, without one, or
        // the second source alone. A list that breaks off early matches too, since these
        // instructions use different numbers of sources.
        prefix = true;
        alternatives = {{Render(d[0]), Render(s[0]), Render(s[1]), Render(s[2])},
                        {Render(s[0]), Render(s[1]), Render(s[2])},
                        {Render(s[1])}};
        break;
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
        if (Is(inst, {Opcode::BUFFER_WBINVL1, Opcode::BUFFER_WBINVL1_SC})) {
            alternatives = {{}};
            break;
        }
        // For an address printed as off there is nothing to compare, so the slot takes over the
        // decoded value and the list keeps its length.
        if (ops.size() > 1 && ops[1].raw == "off") {
            ops[1].norm = Render(s[0]);
        }
        // LLVM prints data, address, resource and offset, while the decoder stores the address
        // first and the data second. The resource is a group of four registers.
        alternatives = {{Render(s[1]), Render(s[0]), ScalarBase(s[2].code, 4), Render(s[3])}};
        break;
    case InstEncoding::MIMG:
        prefix = true;
        alternatives = {
            {Render(d[0]), Render(s[0]), ScalarBase(s[1].code, 4), ScalarBase(s[2].code, 4)}};
        break;
    case InstEncoding::EXP: {
        const u32 target = (inst.control >> 4) & 0x3F;
        // The target number picks the name: 13 is pos1 and 33 is param1. Numbers outside the
        // listed ranges give a question mark, which matches no printed target.
        std::string name = target < 8                    ? fmt::format("mrt{}", target)
                           : target == 8                 ? "mrtz"
                           : target == 9                 ? "null"
                           : target >= 12 && target < 16 ? fmt::format("pos{}", target - 12)
                           : target >= 32 && target < 64 ? fmt::format("param{}", target - 32)
                                                         : "?";
        if (name != p.exp_target) {
            return fmt::format("export target {}, decoded {}", p.exp_target, name);
        }
        const bool done = std::count(p.words.begin(), p.words.end(), "done") > 0;
        const bool vm = std::count(p.words.begin(), p.words.end(), "vm") > 0;
        if (done != (((inst.control >> 11) & 1) != 0) || vm != (((inst.control >> 12) & 1) != 0)) {
            return "done/vm flags disagree";
        }
        for (std::size_t i = 0; i < ops.size(); ++i) {
            // A disabled channel is printed as off whatever register its field holds, so the
            // decoded register is accepted there.
            if (ops[i].raw == "off") {
                ops[i].norm = Render(s[i]);
            }
        }
        alternatives = {{Render(s[0]), Render(s[1]), Render(s[2]), Render(s[3])}};
        break;
    }
    default:
        return "unexpected encoding";
    }

    std::vector<std::string> got;
    for (const Token& t : ops) {
        got.push_back(t.norm);
    }
    for (const auto& expect : alternatives) {
        if (got == expect) {
            return {};
        }
        // For the encodings marked above, LLVM's list need only be the start of an expected one.
        // An empty list passes this way as well.
        if (prefix && got.size() <= expect.size() &&
            std::equal(got.begin(), got.end(), expect.begin())) {
            return {};
        }
    }
    std::string want;
    for (const auto& expect : alternatives) {
        want += fmt::format(" [{}]", fmt::join(expect, ", "));
    }
    return fmt::format("operands [{}], decoded{}", fmt::join(got, ", "), want);
}

// Checks one corpus file instruction by instruction. The skip and the assertions return from this
// function only and not from the calling test, so a caller must not put work after it that relies
// on them.
void CheckCorpus(const std::string& file, std::size_t minimum) {
    const auto assembled =
        gcn_test::Assemble(gcn_test::ReadTextFile(std::string(GCN_TEST_DATA_DIR) + "/" + file));
    if (!assembled.available) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(assembled.error.empty()) << assembled.error;
    // A truncated or wrongly read file would otherwise pass with hardly anything checked.
    ASSERT_GE(assembled.insts.size(), minimum);

    GcnDecodeContext decoder;
    std::size_t checked = 0;
    for (const gcn_test::AsmInst& asm_inst : assembled.insts) {
        SCOPED_TRACE(asm_inst.text);
        // The slice covers the words of this one instruction, so reading too few leaves it short
        // of its end, and the check below notices.
        GcnCodeSlice slice(asm_inst.words);
        const GcnInst inst = decoder.decodeInstruction(slice);
        const Parsed parsed = Parse(asm_inst.text);

        EXPECT_EQ(Lower(NameOf(inst.opcode)), OurSpelling(parsed.mnemonic));
        EXPECT_EQ(inst.length, asm_inst.words.size() * 4);
        EXPECT_TRUE(slice.atEnd())
            << "decoder consumed " << slice.position() - asm_inst.words.data() << " of "
            << asm_inst.words.size() << " dwords";
        EXPECT_EQ(inst.encoding, GetInstructionEncoding(asm_inst.words[0]));
        // A valid instruction has a category the translator can dispatch on.
        EXPECT_NE(inst.category, InstCategory::Undefined);

        const u32 base = GcnDecodeContext::getEncodingLength(inst.encoding);
        // Compares with the length the encoding has without a literal. Only instructions that are
        // longer enter the literal check.
        if (asm_inst.words.size() * 4 > base) {
            // One literal dword follows; exactly one source carries it.
            const auto literal = std::find_if(inst.src.begin(), inst.src.end(), [](const auto& op) {
                return op.field == OperandField::LiteralConst;
            });
            // Has to be an ASSERT, since the iterator is dereferenced in the next line.
            ASSERT_NE(literal, inst.src.end());
            EXPECT_EQ(literal->code, asm_inst.words.back());
        }
        const std::string mismatch = CheckOperands(inst, parsed);
        EXPECT_TRUE(mismatch.empty()) << mismatch;
        ++checked;
    }
    EXPECT_EQ(checked, assembled.insts.size());
}

// LLVM's spellings of one of our names: the name itself, and each alias
// applied in reverse.
std::vector<std::string> LlvmSpellings(const std::string& ours) {
    // Each alias is applied to the original name and not to an earlier result. v_cmp_lg_i64 gives
    // itself and v_cmp_ne_i64.
    std::vector<std::string> spellings{ours};
    for (const auto& [llvm, our] : kNameAliases) {
        const auto at = ours.find(our);
        if (at != std::string::npos) {
            std::string spelling = ours;
            spelling.replace(at, our.size(), llvm);
            spellings.push_back(spelling);
        }
    }
    return spellings;
}

// The mnemonics of the two corpora as written (LLVM's aliases included).
std::set<std::string> CorpusMnemonics() {
    std::set<std::string> mnemonics;
    for (const char* file : {"gcn_corpus.s", "gcn_all_opcodes.s"}) {
        std::istringstream lines(
            gcn_test::ReadTextFile(std::string(GCN_TEST_DATA_DIR) + "/" + file));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string first;
            // The extraction fails on a blank line, which is thereby passed over like a comment
            // line.
            if (words >> first && !first.starts_with("//")) {
                // Both forms are stored, so a lookup succeeds with LLVM's spelling and with ours.
                mnemonics.insert(OurSpelling(first));
                mnemonics.insert(first);
            }
        }
    }
    return mnemonics;
}

// The list of what LLVM accepts comes from LLVM: every opcode name the tables
// know, in each of LLVM's spellings, is put to llvm-mc; each one it knows for
// gfx701 must have a line in one of the corpora (which the tests below decode
// operand by operand).
TEST(GcnDecodeCorpus, CorpusHoldsEveryInstructionLlvmKnows) {
    std::vector<std::string> spellings;
    std::vector<std::string> owners;
    for (u32 value = 0; value < OpcodeValueCount; ++value) {
        const std::string name = Lower(NameOf(static_cast<Opcode>(value)));
        // Values without an opcode have an empty name and are not asked about.
        if (name.empty()) {
            continue;
        }
        for (std::string& spelling : LlvmSpellings(name)) {
            spellings.push_back(std::move(spelling));
            // Grows in step with the spellings, so that one index finds a spelling, its owner and
            // LLVM's answer.
            owners.push_back(name);
        }
    }
    const std::vector<bool> known = gcn_test::KnownMnemonics(spellings);
    if (known.empty()) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    const std::set<std::string> corpus = CorpusMnemonics();
    std::set<std::string> accepted;
    std::set<std::string> missing;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (!known[i]) {
            continue;
        }
        accepted.insert(owners[i]);
        const std::string& spelling = spellings[i];
        // The corpus may write the mnemonic with an encoding suffix, or list the same opcode under
        // another spelling, in which case the owner's name is found. Only a spelling that fails
        // all four lookups is missing.
        if (!corpus.contains(spelling) && !corpus.contains(spelling + "_e32") &&
            !corpus.contains(spelling + "_e64") && !corpus.contains(owners[i])) {
            missing.insert(spelling);
        }
    }
    // Sanity: the question reached LLVM (most of the tables are bonaire's).
    EXPECT_GT(accepted.size(), 800u);
    EXPECT_TRUE(missing.empty()) << "LLVM accepts for gfx701 but the corpora lack: "
                                 << fmt::format("{}", fmt::join(missing, " "));
}

// The first argument picks the file and the second is the least number of instructions it must
// hold.
TEST(GcnDecodeCorpus, HandPickedInstructionsAgreeWithLlvm) {
    CheckCorpus("gcn_corpus.s", 500);
}

TEST(GcnDecodeCorpus, EveryGfx7InstructionDecodes) {
    CheckCorpus("gcn_all_opcodes.s", 1300);
}

} // namespace
} // namespace Shader::Gcn
