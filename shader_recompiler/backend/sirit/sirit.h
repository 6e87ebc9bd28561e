// Sirit: the project's SPIR-V module writer. A Module hands out result ids,
// writes instructions into the module's sections as the SPIR-V standard lays
// them out, merges equal type and constant declarations, and assembles the
// words. One method per SPIR-V instruction (OpIAdd, OpTypeInt, OpDecorate,
// ... and the extended instructions OpFAbs, OpFMin3AMD, OpDebugPrintf, ...)
// is generated from the grammar by tools/sirit_gen/gen_sirit.py.
#pragma once

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
        (!std::is_same_v<std::remove_cvref_t<Container>, ListView>)constexpr ListView(
            const Container& container)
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
// For a type narrower than 32 bits a 32-bit literal is narrowed: a float is
// converted to half precision, an integer keeps its low bits, sign-extended
// for a signed type and zero-extended otherwise, as SPIR-V requires.
struct Literal {
    u64 bits{};
    u32 width{32};
    bool is_float{};

    Literal(u32 v) : bits{v}, width{32} {}
    Literal(s32 v) : bits{static_cast<u32>(v)}, width{32} {}
    Literal(f32 v) : bits{std::bit_cast<u32>(v)}, width{32}, is_float{true} {}
    Literal(u64 v) : bits{v}, width{64} {}
    Literal(s64 v) : bits{static_cast<u64>(v)}, width{64} {}
    Literal(f64 v) : bits{std::bit_cast<u64>(v)}, width{64}, is_float{true} {}
};

// A growable run of words with an inlined append; it grows geometrically
// through realloc, so a large stream is moved by the allocator (often without
// a copy) instead of being copied word by word.
class WordStream {
public:
    WordStream() = default;
    ~WordStream() {
        std::free(words);
    }
    WordStream(WordStream&& other) noexcept
        : words{std::exchange(other.words, nullptr)}, count{std::exchange(other.count, 0)},
          room{std::exchange(other.room, 0)} {}
    WordStream& operator=(WordStream&& other) noexcept {
        if (this != &other) {
            std::free(words);
            words = std::exchange(other.words, nullptr);
            count = std::exchange(other.count, 0);
            room = std::exchange(other.room, 0);
        }
        return *this;
    }
    WordStream(const WordStream&) = delete;
    WordStream& operator=(const WordStream&) = delete;

    [[nodiscard]] u32* data() noexcept {
        return words;
    }
    [[nodiscard]] const u32* data() const noexcept {
        return words;
    }
    [[nodiscard]] size_t size() const noexcept {
        return count;
    }
    [[nodiscard]] size_t capacity() const noexcept {
        return room;
    }
    [[nodiscard]] bool empty() const noexcept {
        return count == 0;
    }
    [[nodiscard]] u32& operator[](size_t index) noexcept {
        return words[index];
    }
    [[nodiscard]] std::span<const u32> Span() const noexcept {
        return {words, count};
    }

    void push_back(u32 word) {
        if (count == room) [[unlikely]] {
            Grow(count + 1);
        }
        words[count++] = word;
    }
    void Append(const u32* source, size_t length) {
        if (length > room - count) {
            Grow(count + length);
        }
        if (length != 0) {
            std::memcpy(words + count, source, length * sizeof(u32));
        }
        count += length;
    }
    // Puts `length` words before `position`.
    void Insert(size_t position, const u32* source, size_t length);
    // Grows with zero words or drops the tail.
    void resize(size_t new_count);
    void reserve(size_t new_room) {
        if (new_room > room) {
            Reallocate(new_room);
        }
    }
    void clear() noexcept {
        count = 0;
    }

private:
    void Grow(size_t needed);
    void Reallocate(size_t new_room);

    u32* words{};
    size_t count{};
    size_t room{};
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
    void OpCapability(spv::Capability capability) {
        AddCapability(capability);
    }
    void OpExtension(std::string_view extension) {
        AddExtension(extension);
    }
    // OpExtInstImport, once per set name.
    Id OpExtInstImport(std::string_view name);
    Id GetGLSLstd450() {
        return ExtInstSet(0);
    }
    void SetMemoryModel(spv::AddressingModel addressing_model, spv::MemoryModel memory_model);
    void OpMemoryModel(spv::AddressingModel addressing_model, spv::MemoryModel memory_model_) {
        SetMemoryModel(addressing_model, memory_model_);
    }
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
    // OpSpecConstant: a constant the pipeline may specialize; never merged.
    Id OpSpecConstant(Id result_type, Literal value);
    // OpSpecConstantOp: `opcode` applied to `operands` when specialized.
    Id OpSpecConstantOp(Id result_type, spv::Op opcode, ListView<Id> operands);

    // Equal types, constants, strings and decorations are merged by default.
    // After Distinct() the next such declaration gets an id of its own (for
    // example an array type that needs its own ArrayStride); later ordinary
    // requests still give the first, merged id.
    Module& Distinct() noexcept {
        distinct_next = true;
        return *this;
    }
    // The next instruction with a result takes `id`, made earlier by
    // AllocateId(), and is never merged: the pointer type an
    // OpTypeForwardPointer announced, or a decoration group whose
    // decorations (which must come first) were written to that id.
    Module& Defining(Id id) noexcept {
        defining_id = id;
        return *this;
    }

    // Global OpVariable in the types/constants/globals section.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    // Function-local OpVariable; lands at the start of the current function's
    // first block whenever it is declared.
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                        std::optional<Id> initializer = std::nullopt);
    // OpVariable by its storage class: Function is local, any other global.
    Id OpVariable(Id pointer_type, spv::StorageClass storage_class,
                  std::optional<Id> initializer = std::nullopt) {
        return storage_class == spv::StorageClass::Function
                   ? AddLocalVariable(pointer_type, storage_class, initializer)
                   : AddGlobalVariable(pointer_type, storage_class, initializer);
    }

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
    // Sections in the order Assemble writes them. `Lines` is not one: it
    // stands for the code section inside a function and the declarations
    // outside (where OpLine and OpNoLine may appear).
    enum class Section : u32 {
        Capabilities,
        Extensions,
        ExtInstImports,
        ModeSetting,
        EntryPoints,
        ExecutionModes,
        DebugStrings,
        DebugNames,
        DebugModuleProcessed,
        Annotations,
        Declarations,
        Code,
        Count,
        Lines = Count,
    };

    // Writes the words of one instruction straight into its section's stream.
    class InstructionBuilder {
    public:
        void Reset(spv::Op op, WordStream& target_) {
            target = &target_;
            start = target->size();
            target->push_back(static_cast<u32>(op));
            result_slot = 0;
        }
        void Add(Id id) {
            target->push_back(id.value);
        }
        void Add(u32 word) {
            target->push_back(word);
        }
        void Add(std::string_view text);
        void Add(ListView<Id> ids) {
            target->Append(reinterpret_cast<const u32*>(ids.begin()), ids.size());
        }
        void Add(ListView<u32> literals) {
            target->Append(literals.begin(), literals.size());
        }
        void Add(ListView<Word> operands) {
            target->Append(reinterpret_cast<const u32*>(operands.begin()), operands.size());
        }
        void AddResultSlot() {
            result_slot = target->size() - start;
            target->push_back(0);
        }

        WordStream* target{};
        size_t start{};
        size_t result_slot{};
        Section section{};
    };
    static_assert(sizeof(Word) == sizeof(u32));

    // A merged declaration: where its words lie in its section, and its id.
    // The key is the words with the result id read as zero. An entry of
    // length 0 is free.
    struct MergeEntry {
        u64 hash;
        u32 section;
        u32 offset;
        u32 length;
        u32 result_slot;
        Id id;
    };
    // Open addressing with linear probing; the size is a power of two.
    MergeEntry* FindMerged(std::span<const u32> key, u64 hash);
    void AddMerged(const MergeEntry& entry);

    InstructionBuilder& Begin(spv::Op op, Section section) {
        if (section == Section::Lines) {
            section = in_function ? Section::Code : Section::Declarations;
        }
        builder.section = section;
        builder.Reset(op, sections[static_cast<size_t>(section)]);
        return builder;
    }
    // Finishes the instruction begun last; with `merge`, an equal declaration
    // written before gives its id instead and the new words are dropped.
    // Returns the result id (0 when the instruction has none).
    Id Commit(bool merge);
    Id ExtInstSet(size_t index);
    WordStream& SectionWords(Section section) {
        if (section == Section::Lines) {
            section = in_function ? Section::Code : Section::Declarations;
        }
        return sections[static_cast<size_t>(section)];
    }
    // A scalar numeric type, for OpConstant and OpSpecConstant.
    struct ScalarType {
        u32 id;
        u32 width;
        bool is_float;
        bool is_signed;
    };
    // Records the OpTypeInt or OpTypeFloat in `words` as type `id`.
    void NoteType(std::span<const u32> words, u32 id);
    [[nodiscard]] const ScalarType* FindScalarType(Id id) const;
    Id WriteConstant(spv::Op op, Id result_type, Literal value, bool merge);

    // Streams and merge table of a finished module, kept per thread.
    struct Spare;
    static Spare& ThreadSpare();

    u32 version;
    u32 bound{1};
    size_t instruction_count{};
    InstructionBuilder builder;
    bool distinct_next{};
    Id defining_id{};

    std::array<WordStream, static_cast<size_t>(Section::Count)> sections;
    WordStream& code = sections[static_cast<size_t>(Section::Code)];
    std::array<Id, NumExtInstSets> ext_set_ids{};
    std::optional<std::array<u32, 2>> memory_model;

    // Merged declarations.
    std::vector<MergeEntry> merge_table;
    size_t merge_count{};
    // Scalar int and float types (a module declares a handful).
    std::vector<ScalarType> scalar_types;

    // Current function: where its first block begins and its local variables.
    bool in_function{};
    bool awaiting_first_label{};
    size_t first_block_position{};
    std::vector<u32> local_variables;
    // Positions in `code` of deferred phis.
    std::vector<size_t> deferred_phis;
};

} // namespace Sirit
