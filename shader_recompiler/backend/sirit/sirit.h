// Sirit: the project's SPIR-V module writer. A Module hands out result ids,
// writes instructions into the module's sections as the SPIR-V standard lays
// them out, merges equal type and constant declarations, and assembles the
// words. One method per SPIR-V instruction (OpIAdd, OpTypeInt, OpDecorate,
// ... and the extended instructions OpFAbs, OpFMin3AMD, OpDebugPrintf, ...)
// is generated from the grammar by tools/sirit_gen/gen_sirit.py.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

#include "common/types.h"

namespace Sirit {

// A SPIR-V result id; 0 means no id.
struct Id {
    u32 value{};

    constexpr Id() = default;
    constexpr explicit Id(u32 value_) : value{value_} {}

    constexpr bool operator==(const Id&) const = default;
    constexpr explicit operator bool() const {
        return value != 0;
    }
};
static_assert(sizeof(Id) == sizeof(u32) && std::is_trivially_copyable_v<Id>);

// One operand word: an id or a literal (enumerant parameters, pairs).
struct Word {
    u32 value;
    constexpr Word(Id id) : value{id.value} {}
    constexpr Word(u32 literal) : value{literal} {}
    constexpr Word(s32 literal) : value{static_cast<u32>(literal)} {}
};

// A read-only list argument: a braced list, a span, a vector or an array.
template <typename T>
class ListView {
public:
    constexpr ListView() = default;
    constexpr ListView(std::initializer_list<T> list) : items{list.begin(), list.size()} {}
    constexpr ListView(std::span<const T> span) : items{span} {}
    constexpr ListView(std::span<T> span) : items{span.data(), span.size()} {}
    template <typename Container>
        requires std::is_convertible_v<decltype(std::data(std::declval<const Container&>())),
                                       const T*> &&
                 (!std::is_same_v<std::remove_cvref_t<Container>, ListView>)
    constexpr ListView(const Container& container)
        : items{std::data(container), std::size(container)} {}

    [[nodiscard]] constexpr const T* begin() const {
        return items.data();
    }
    [[nodiscard]] constexpr const T* end() const {
        return items.data() + items.size();
    }
    [[nodiscard]] constexpr size_t size() const {
        return items.size();
    }
    [[nodiscard]] constexpr const T& operator[](size_t i) const {
        return items[i];
    }

private:
    std::span<const T> items;
};

// A numeric literal of OpConstant: one word for 32-bit types, two for 64.
struct Literal {
    u64 bits{};
    u32 width{32};

    Literal(u32 v) : bits{v}, width{32} {}
    Literal(s32 v) : bits{static_cast<u32>(v)}, width{32} {}
    Literal(f32 v) : bits{std::bit_cast<u32>(v)}, width{32} {}
    Literal(u64 v) : bits{v}, width{64} {}
    Literal(s64 v) : bits{static_cast<u64>(v)}, width{64} {}
    Literal(f64 v) : bits{std::bit_cast<u64>(v)}, width{64} {}
};

class Module {
public:
    // `version` is the SPIR-V version word (0x00010000 for 1.0, 0x00010600
    // for 1.6).
    explicit Module(u32 version = 0x00010000);
    ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Header and sections, in the order of the standard.
    [[nodiscard]] std::vector<u32> Assemble() const;

    [[nodiscard]] u32 Version() const noexcept {
        return version;
    }
    // One past the largest id handed out.
    [[nodiscard]] u32 Bound() const noexcept {
        return bound;
    }
    // Instructions written so far (merged duplicates not counted).
    [[nodiscard]] size_t InstructionCount() const noexcept {
        return instruction_count;
    }

    // A fresh id, declared nowhere yet.
    [[nodiscard]] Id AllocateId() noexcept {
        return Id{bound++};
    }

    // Module-level declarations. Each capability and extension is written
    // once, however often it is added.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view extension);
    // OpExtInstImport, once per set name.
    Id OpExtInstImport(std::string_view name);
    Id GetGLSLstd450() {
        return ExtInstSet(0);
    }
    void SetMemoryModel(spv::AddressingModel addressing_model, spv::MemoryModel memory_model);
    void AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                       ListView<Id> interfaces = {}) {
        OpEntryPoint(model, entry_point, name, interfaces);
    }
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, ListView<Word> operands = {}) {
        OpExecutionMode(entry_point, mode, operands);
    }
    // OpName; an empty name writes nothing.
    Id Name(Id target, std::string_view name);
    Id Decorate(Id target, spv::Decoration decoration, ListView<Word> operands = {}) {
        OpDecorate(target, decoration, operands);
        return target;
    }
    Id MemberDecorate(Id structure_type, u32 member, spv::Decoration decoration,
                      ListView<Word> operands = {}) {
        OpMemberDecorate(structure_type, member, decoration, operands);
        return structure_type;
    }

    // OpConstant of a numeric literal; equal constants share one id. The
    // literal's width must match the type's.
    Id OpConstant(Id result_type, Literal value);
    Id Constant(Id result_type, Literal value) {
        return OpConstant(result_type, value);
    }

    // Global OpVariable in the types/constants/globals section.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    // Function-local OpVariable; lands at the start of the current function's
    // first block whenever it is declared.
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                        std::optional<Id> initializer = std::nullopt);

    // Functions.
    Id OpFunction(Id result_type, spv::FunctionControlMask function_control, Id function_type);
    void OpFunctionEnd();

    // Labels: OpLabel makes and places one; ForwardLabel makes an id that
    // AddLabel places later.
    Id OpLabel();
    [[nodiscard]] Id ForwardLabel(std::string_view name = {});
    Id AddLabel(Id label);

    // OpPhi with its (value, parent) pairs given now.
    Id OpPhi(Id result_type, ListView<Id> value_parent_pairs);
    // OpPhi whose values are filled in later by PatchDeferredPhi; `parents`
    // are the predecessor labels (their words may be rewritten too).
    Id DeferredOpPhi(Id result_type, ListView<Id> parents);
    // Calls func(phi_index, operand_index, Id& value, Id& parent) for every
    // operand of every deferred phi, in the order the phis were written.
    template <typename Func>
    void PatchDeferredPhi(Func&& func) {
        for (size_t phi_index = 0; phi_index < deferred_phis.size(); ++phi_index) {
            const size_t position = deferred_phis[phi_index];
            const u32 word_count = code[position] >> 16;
            const size_t num_operands = (word_count - 3) / 2;
            for (size_t operand = 0; operand < num_operands; ++operand) {
                u32* const pair = &code[position + 3 + operand * 2];
                Id value{pair[0]};
                Id parent{pair[1]};
                func(phi_index, operand, value, parent);
                pair[0] = value.value;
                pair[1] = parent.value;
            }
        }
    }
    [[nodiscard]] size_t NumDeferredPhis() const noexcept {
        return deferred_phis.size();
    }

    // OpExtInst of any set already imported.
    Id OpExtInst(Id result_type, Id set, u32 instruction, ListView<Id> operands = {});

#include "shader_recompiler/backend/sirit/module_ops.inc"

    // Sets of the generated extended instructions.
    struct ExtInstSetInfo {
        const char* name;
        const char* extension;
    };
    static constexpr size_t NumExtInstSets = 5;
    static const std::array<ExtInstSetInfo, NumExtInstSets> ext_inst_sets;

private:
    enum class Section : u32 {
        DebugStrings,
        DebugNames,
        Annotations,
        Declarations,
        EntryPoints,
        ExecutionModes,
        Code,
    };

    // Words of the instruction being written.
    class InstructionBuilder {
    public:
        void Reset(spv::Op op) {
            words.clear();
            words.push_back(static_cast<u32>(op));
            result_slot = 0;
        }
        void Add(Id id) {
            words.push_back(id.value);
        }
        void Add(u32 word) {
            words.push_back(word);
        }
        void Add(std::string_view text);
        void Add(ListView<Id> ids) {
            for (const Id id : ids) {
                words.push_back(id.value);
            }
        }
        void Add(ListView<u32> literals) {
            words.insert(words.end(), literals.begin(), literals.end());
        }
        void Add(ListView<Word> operands) {
            for (const Word word : operands) {
                words.push_back(word.value);
            }
        }
        void AddResultSlot() {
            result_slot = words.size();
            words.push_back(0);
        }

        std::vector<u32> words;
        size_t result_slot{};
    };

    struct WordsHash {
        using is_transparent = void;
        size_t operator()(std::span<const u32> words) const noexcept;
    };
    struct WordsEqual {
        using is_transparent = void;
        bool operator()(std::span<const u32> a, std::span<const u32> b) const noexcept {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
        }
    };

    InstructionBuilder& Begin(spv::Op op) {
        builder.Reset(op);
        return builder;
    }
    // Writes the built instruction into `section`; with `merge`, an equal
    // declaration written before gives its id instead. Returns the result id
    // (0 when the instruction has none).
    Id Commit(Section section, bool merge);
    Id ExtInstSet(size_t index);
    std::vector<u32>& SectionWords(Section section);
    void NoteTypeWidth(const std::vector<u32>& words, u32 id);

    u32 version;
    u32 bound{1};
    size_t instruction_count{};
    InstructionBuilder builder;

    std::vector<u32> capabilities;
    std::unordered_set<u32> capability_set;
    std::vector<u32> extensions;
    std::unordered_set<std::string> extension_set;
    std::vector<u32> ext_inst_imports;
    std::unordered_map<std::string, Id> ext_inst_import_ids;
    std::array<Id, NumExtInstSets> ext_set_ids{};
    std::optional<std::array<u32, 2>> memory_model;
    std::vector<u32> entry_points;
    std::vector<u32> execution_modes;
    std::vector<u32> debug_strings;
    std::vector<u32> debug_names;
    std::vector<u32> annotations;
    std::vector<u32> declarations;
    std::vector<u32> code;

    // Merged declarations: words with a zero result id -> id.
    std::unordered_map<std::vector<u32>, Id, WordsHash, WordsEqual> merged;
    // Widths of scalar int and float types, for OpConstant.
    std::unordered_map<u32, u32> type_widths;

    // Current function: where its first block begins and its local variables.
    bool in_function{};
    bool awaiting_first_label{};
    size_t first_block_position{};
    std::vector<u32> local_variables;
    // Positions in `code` of deferred phis.
    std::vector<size_t> deferred_phis;
};

} // namespace Sirit
