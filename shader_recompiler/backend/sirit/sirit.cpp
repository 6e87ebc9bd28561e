/*
 * Writes a SPIR-V module as separate word streams, one per section, and joins them behind a header
 * into one binary. An instruction is opened with Begin, takes its operands through the shared
 * builder and is closed by Commit, which fills in the word count and result id or, where merging
 * is asked for, returns the id of an equal earlier declaration. Local variables gather apart and
 * are inserted behind the function's first label when the function ends. A finished module leaves
 * its streams and merge table to the next module on the same thread.
 */
#include <algorithm>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/backend/sirit/sirit.h"

namespace Sirit {

namespace {
// An instruction's first word holds its length in words, itself included, in the high half and the
// opcode in the low half. OpMemoryModel (14) with 3 words gives 0x0003000E. The length must fit 16
// bits.
constexpr u32 MakeOpWord(spv::Op op, size_t word_count) {
    return static_cast<u32>(word_count) << 16 | static_cast<u32>(op);
}

// Half-precision bits of a float, rounded to nearest even.
u16 ToHalf(f32 value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 exponent = (bits >> 23) & 0xFF;
    u32 mantissa = bits & 0x7FFFFF;
    if (exponent == 0xFF) { // infinity or NaN (kept quiet)
        return static_cast<u16>(sign | 0x7C00 | (mantissa != 0 ? 0x200 | (mantissa >> 13) : 0));
    }
    // Moves the exponent from a bias of 127 to one of 15: 1.0f has 127, which becomes 15 and gives
    // 0x3C00.
    const s32 half_exponent = static_cast<s32>(exponent) - 127 + 15;
    // Exponent 31 is reserved for infinity and NaN, so 65536.0f (143 - 127 + 15 = 31) becomes
    // infinity.
    if (half_exponent >= 0x1F) {
        return static_cast<u16>(sign | 0x7C00);
    }
    u32 shift = 13;
    u32 result_exponent = static_cast<u32>(half_exponent);
    if (half_exponent <= 0) { // subnormal or zero
        // Below 2^-25 the value is less than half the smallest subnormal, 2^-24, and rounds to a
        // signed zero.
        if (half_exponent < -10) {
            return static_cast<u16>(sign);
        }
        // A subnormal has no implied leading one, so it is made explicit and shifted into place.
        // For 2^-24 the half exponent is -9 and the shift 23, which leaves 0x0001.
        mantissa |= 0x800000;
        shift = static_cast<u32>(14 - half_exponent);
        result_exponent = 0;
    }
    u32 half = (result_exponent << 10) | (mantissa >> shift);
    const u32 rest = mantissa & ((1U << shift) - 1);
    const u32 halfway = 1U << (shift - 1);
    // A tie goes to the even neighbour. 65520.0f lies exactly halfway above 0x7BFF, which is odd,
    // so it becomes 0x7C00, infinity.
    if (rest > halfway || (rest == halfway && (half & 1) != 0)) {
        ++half; // may carry into the exponent, up to infinity
    }
    return static_cast<u16>(sign | half);
}
// Largest stream and merge table a thread keeps for its next module: a
// typical shader needs far less, and a table kept larger would be cleared
// at its full size after every later module.
constexpr size_t kMaxSpareWords = size_t{1} << 18;
constexpr size_t kMaxSpareMergeEntries = size_t{1} << 12;
// Set once the thread's spare is destroyed (thread exit): a module that
// ends after it (one owned by another thread-local object) keeps nothing.
thread_local bool t_spare_gone = false;
} // namespace

// Doubling keeps the number of reallocations low as a stream grows word by word. From a room of 64
// with 300 needed, it goes through 128 and 256 to 512.
void WordStream::Grow(size_t needed) {
    size_t new_room = room < 64 ? 64 : room * 2;
    while (new_room < needed) {
        new_room *= 2;
    }
    Reallocate(new_room);
}

// Takes a size in words, not bytes. The memory may move, so pointers into the stream do not
// survive growth; the module keeps offsets instead.
void WordStream::Reallocate(size_t new_room) {
    void* const grown = std::realloc(words, new_room * sizeof(u32));
    ASSERT_MSG(grown != nullptr, "SPIR-V writer: cannot hold {} words", new_room);
    words = static_cast<u32*>(grown);
    room = new_room;
}

// Opens a gap at `position`, which must not exceed the count, and copies the source into it. The
// source must not lie in this stream, as growing may free it and the move may overwrite it.
void WordStream::Insert(size_t position, const u32* source, size_t length) {
    if (length > room - count) {
        Grow(count + length);
    }
    std::memmove(words + position + length, words + position, (count - position) * sizeof(u32));
    std::memcpy(words + position, source, length * sizeof(u32));
    count += length;
}

// Added words are zero, which string operands rely on for their terminator and padding. Shrinking
// keeps the memory, so Commit can cheaply take back a duplicate.
void WordStream::resize(size_t new_count) {
    if (new_count > count) {
        reserve(new_count);
        std::memset(words + count, 0, (new_count - count) * sizeof(u32));
    }
    count = new_count;
}

// The memory of a finished module, kept for the next module on the same
// thread: a compile thread writing one module after another reuses its
// streams and merge table instead of growing fresh ones (and faulting their
// pages in) every time.
struct Module::Spare {
    std::array<WordStream, static_cast<size_t>(Section::Count)> sections;
    std::vector<MergeEntry> merge_table;
    // True while the spare holds a finished module's memory that no later module has taken.
    bool held{};
    ~Spare() {
        t_spare_gone = true;
    }
};

// The spare is built on the thread's first call. After its destruction it must not be touched, so
// callers test t_spare_gone first.
Module::Spare& Module::ThreadSpare() {
    thread_local Spare spare;
    return spare;
}

Module::Module(u32 version_) : version{version_} {
    if (!t_spare_gone) {
        Spare& spare = ThreadSpare();
        if (spare.held) {
            // Cleared at once, so a second module living on this thread at the same time starts
            // with streams of its own. The table taken over keeps its size but has only free
            // entries.
            spare.held = false;
            sections = std::move(spare.sections);
            merge_table = std::move(spare.merge_table);
        }
    }
    // Room for a typical shader, so small modules do not regrow their streams.
    code.reserve(16384);
    SectionWords(Section::Declarations).reserve(4096);
}

Module::~Module() {
    if (t_spare_gone) {
        return;
    }
    Spare& spare = ThreadSpare();
    // Only one module's memory is kept; when two end in a row, the second frees its own.
    if (spare.held) {
        return;
    }
    for (size_t index = 0; index < sections.size(); ++index) {
        WordStream& stream = sections[index];
        // A stream above 2^18 words (1 MiB) is left behind and freed with the module, so one huge
        // shader does not pin its memory to the thread.
        if (stream.capacity() <= kMaxSpareWords) {
            stream.clear();
            spare.sections[index] = std::move(stream);
        }
    }
    if (merge_table.size() <= kMaxSpareMergeEntries) {
        // At most four entries per merged declaration: as cheap as the
        // module's merging was.
        std::memset(static_cast<void*>(merge_table.data()), 0,
                    merge_table.size() * sizeof(MergeEntry));
        spare.merge_table = std::move(merge_table);
    }
    spare.held = true;
}

void Module::InstructionBuilder::Add(std::string_view text) {
    // Nul-terminated, little-endian bytes, padded to whole words.
    const size_t num_words = text.size() / 4 + 1;
    const size_t first = target->size();
    target->resize(first + num_words);
    std::memcpy(target->data() + first, text.data(), text.size());
}

namespace {
// Hash of a declaration's words (its result id read as zero): two words at
// a time, multiplied and folded, so a short declaration costs a few steps.
u64 HashWords(std::span<const u32> words) {
    constexpr u64 kMultiplier = 0x9E3779B97F4A7C15ULL;
    // Starting from the length sets apart declarations that differ only by trailing zero words.
    u64 hash = words.size();
    size_t index = 0;
    for (; index + 1 < words.size(); index += 2) {
        const u64 pair = words[index] | u64{words[index + 1]} << 32;
        hash = (hash ^ pair) * kMultiplier;
        // Multiplying pushes differences towards the high bits, while the table index comes from
        // the low ones, so the high bits are folded back down.
        hash ^= hash >> 29;
    }
    if (index < words.size()) {
        hash = (hash ^ words[index]) * kMultiplier;
    }
    return hash ^ (hash >> 32);
}

bool EqualWords(const u32* a, const u32* b, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        if (a[index] != b[index]) {
            return false;
        }
    }
    return true;
}
} // namespace

// Looks a declaration up by open addressing with linear probing. The mask needs a size that is a
// power of two, and the loop ends because AddMerged keeps at least half the entries free.
Module::MergeEntry* Module::FindMerged(std::span<const u32> key, u64 hash) {
    if (merge_table.empty()) {
        return nullptr;
    }
    const size_t mask = merge_table.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
        MergeEntry& entry = merge_table[index];
        // Length 0 marks a free entry, since an instruction has at least its opcode word.
        if (entry.length == 0) {
            return nullptr;
        }
        if (entry.hash != hash || entry.length != key.size()) {
            continue;
        }
        // Entries hold a section and an offset rather than a copy, so the comparison reads the
        // words already in the stream.
        const u32* const words = sections[entry.section].data() + entry.offset;
        const size_t slot = entry.result_slot;
        // Word 0 is the opcode, so slot 0 can stand for an instruction without a result, which is
        // compared whole.
        if (slot == 0) {
            if (EqualWords(words, key.data(), key.size())) {
                return &entry;
            }
            continue;
        }
        // The stored words carry their real id where the key has zero, so that word is skipped.
        // For a 4-word OpTypeInt with its id in slot 1, word 0 and then words 2 and 3 are
        // compared.
        if (EqualWords(words, key.data(), slot) &&
            EqualWords(words + slot + 1, key.data() + slot + 1, key.size() - slot - 1)) {
            return &entry;
        }
    }
}

// Adds an entry without looking for an equal one, so FindMerged must have missed first. The table
// grows before it would be more than half full: 64 entries hold 32 declarations, and the 33rd
// doubles it.
void Module::AddMerged(const MergeEntry& entry) {
    if ((merge_count + 1) * 2 > merge_table.size()) {
        std::vector<MergeEntry> old(std::max<size_t>(64, merge_table.size() * 2), MergeEntry{});
        old.swap(merge_table);
        const size_t mask = merge_table.size() - 1;
        // An entry's place depends on the mask, so each one is placed anew after growth.
        for (const MergeEntry& moved : old) {
            if (moved.length != 0) {
                size_t index = moved.hash & mask;
                while (merge_table[index].length != 0) {
                    index = (index + 1) & mask;
                }
                merge_table[index] = moved;
            }
        }
    }
    const size_t mask = merge_table.size() - 1;
    size_t index = entry.hash & mask;
    while (merge_table[index].length != 0) {
        index = (index + 1) & mask;
    }
    merge_table[index] = entry;
    ++merge_count;
}

// Closes the instruction that Begin opened at the end of its stream and returns its result id, or
// an empty id when it has none.
Id Module::Commit(bool merge) {
    WordStream& target = *builder.target;
    const size_t start = builder.start;
    const size_t word_count = target.size() - start;
    // The length is known only now, and it must be in place before hashing because the key
    // includes this word.
    target[start] = MakeOpWord(static_cast<spv::Op>(target[start] & 0xffff), word_count);
    const bool has_result = builder.result_slot != 0;
    // A preset id goes to the next instruction that has a result; one without a result leaves it
    // waiting.
    const Id defined = has_result ? std::exchange(defining_id, Id{}) : Id{};
    // The distinct mark lasts for one commit, merging or not. A preset id also rules merging out,
    // since returning an older id would leave the preset one undefined.
    const bool distinct = std::exchange(distinct_next, false) || defined;
    const bool merged = merge && !distinct;
    u64 hash = 0;
    if (merged) {
        // The key is the instruction with its result id left zero.
        const std::span<const u32> key{target.data() + start, word_count};
        hash = HashWords(key);
        if (const MergeEntry* const entry = FindMerged(key, hash)) {
            // The duplicate is cut off the stream again before an id is allocated, so it costs
            // neither an id nor an instruction count.
            target.resize(start);
            return entry->id;
        }
    }
    Id result{};
    if (has_result) {
        result = defined ? defined : AllocateId();
        // Written after hashing, so that the key had zero here and equal declarations could match.
        target[start + builder.result_slot] = result.value;
        const auto op = static_cast<spv::Op>(target[start] & 0xffff);
        // WriteConstant later needs the width and kind of these types to fit its values to them.
        if (op == spv::Op::OpTypeInt || op == spv::Op::OpTypeFloat) [[unlikely]] {
            NoteType({target.data() + start, word_count}, result.value);
        }
    }
    if (merged) {
        AddMerged({hash, static_cast<u32>(builder.section), static_cast<u32>(start),
                   static_cast<u32>(word_count), static_cast<u32>(builder.result_slot), result});
    }
    ++instruction_count;
    return result;
}

void Module::NoteType(std::span<const u32> words, u32 id) {
    // Word 2 is the width in both types. Word 3 is the signedness of an integer type only, so it
    // is read only for those.
    const bool is_int = static_cast<spv::Op>(words[0] & 0xffff) == spv::Op::OpTypeInt;
    scalar_types.push_back(ScalarType{id, words[2], !is_int, is_int && words[3] != 0});
}

// Returns null for an id not noted as an integer or float type; WriteConstant then writes its
// value without checks.
const Module::ScalarType* Module::FindScalarType(Id id) const {
    for (const ScalarType& type : scalar_types) {
        if (type.id == id.value) {
            return &type;
        }
    }
    return nullptr;
}

std::vector<u32> Module::Assemble() const {
    // Five header words and three for OpMemoryModel, which is counted even if no model was set.
    size_t total = 5 + 3;
    for (const WordStream& section : sections) {
        total += section.size();
    }
    // Reserved, not sized: every word is copied in once, never cleared first.
    std::vector<u32> words;
    words.reserve(total);
    const auto append = [&words](std::span<const u32> part) {
        words.insert(words.end(), part.begin(), part.end());
    };
    append(std::array<u32, 5>{spv::MagicNumber, version, 0 /* generator */, bound, 0 /* schema */});
    for (size_t index = 0; index < sections.size(); ++index) {
        // SPIR-V wants the memory model after the imports and before the entry points, so it is
        // slipped in ahead of this section. The order of the Section values is thus the order of
        // the output.
        if (static_cast<Section>(index) == Section::ModeSetting && memory_model) {
            append(std::array<u32, 3>{MakeOpWord(spv::Op::OpMemoryModel, 3), (*memory_model)[0],
                                      (*memory_model)[1]});
        }
        append(sections[index].Span());
    }
    return words;
}

namespace {
// The literal string of an instruction whose string starts at word `first`.
std::string_view StringAt(const u32* instruction, size_t first) {
    const u32 word_count = instruction[0] >> 16;
    const std::string_view text{reinterpret_cast<const char*>(instruction + first),
                                (word_count - first) * sizeof(u32)};
    // The last word may be padded with several zero bytes, so the text is cut at the first.
    return text.substr(0, text.find('\0'));
}

// The first instruction of `stream` for which `match` holds, or null. The
// sections searched this way hold a few instructions each.
template <typename Match>
const u32* FindInstruction(const WordStream& stream, Match&& match) {
    const u32* const words = stream.data();
    // Steps by each instruction's own length, so the stream may hold only committed instructions:
    // a length of zero would never advance.
    for (size_t at = 0; at < stream.size(); at += words[at] >> 16) {
        if (match(words + at)) {
            return words + at;
        }
    }
    return nullptr;
}
} // namespace

void Module::AddCapability(spv::Capability capability) {
    const u32 value = static_cast<u32>(capability);
    if (FindInstruction(SectionWords(Section::Capabilities),
                        [value](const u32* inst) { return inst[1] == value; })) {
        return;
    }
    Begin(spv::Op::OpCapability, Section::Capabilities).Add(value);
    Commit(false);
}

void Module::AddExtension(std::string_view extension) {
    if (FindInstruction(SectionWords(Section::Extensions),
                        [extension](const u32* inst) { return StringAt(inst, 1) == extension; })) {
        return;
    }
    Begin(spv::Op::OpExtension, Section::Extensions).Add(extension);
    Commit(false);
}

Id Module::OpExtInstImport(std::string_view name) {
    if (const u32* const import =
            FindInstruction(SectionWords(Section::ExtInstImports),
                            [name](const u32* inst) { return StringAt(inst, 2) == name; })) {
        // An import has its result id in word 1 and its name from word 2, while an extension,
        // having no result, has its name from word 1.
        return Id{import[1]};
    }
    InstructionBuilder& inst = Begin(spv::Op::OpExtInstImport, Section::ExtInstImports);
    inst.AddResultSlot();
    inst.Add(name);
    return Commit(false);
}

Id Module::ExtInstSet(size_t index) {
    // The set is imported on first use and its id kept. An extension that the set depends on is
    // declared along with it.
    if (!ext_set_ids[index]) {
        const ExtInstSetInfo& set = ext_inst_sets[index];
        if (set.extension != nullptr) {
            AddExtension(set.extension);
        }
        ext_set_ids[index] = OpExtInstImport(set.name);
    }
    return ext_set_ids[index];
}

void Module::SetMemoryModel(spv::AddressingModel addressing_model, spv::MemoryModel memory_model_) {
    memory_model = {static_cast<u32>(addressing_model), static_cast<u32>(memory_model_)};
}

Id Module::Name(Id target, std::string_view name) {
    // An empty name writes nothing. The target comes back either way, so the call can wrap the
    // expression that makes it.
    if (!name.empty()) {
        OpName(target, name);
    }
    return target;
}

// Writes a constant after fitting its bits to the width of the result type, so that equal values
// of a narrow type also have equal words and can merge.
Id Module::WriteConstant(spv::Op op, Id result_type, Literal value, bool merge) {
    u64 bits = value.bits;
    if (const ScalarType* const found = FindScalarType(result_type)) {
        const ScalarType type = *found;
        // A 32-bit literal may serve a narrower type; otherwise the widths must agree.
        ASSERT_MSG(type.width == value.width || (type.width < 32 && value.width == 32),
                   "Constant of {} bits for a type of {} bits", value.width, type.width);
        if (type.width < 32) {
            // The value sits in the low bits of the word; the high bits are
            // zero, or copies of the sign bit for a signed integer type.
            if (type.is_float) {
                ASSERT_MSG(type.width == 16, "Constant for a float type of {} bits", type.width);
                // A float literal is converted, 1.0f (0x3F800000) to 0x3C00, while any other
                // literal is taken as finished half-precision bits.
                if (value.is_float) {
                    bits = ToHalf(std::bit_cast<f32>(static_cast<u32>(bits)));
                } else {
                    ASSERT_MSG(bits <= 0xFFFF, "Constant {:#x} does not fit a type of 16 bits",
                               bits);
                }
            } else {
                ASSERT_MSG(!value.is_float, "Float constant for an integer type of {} bits",
                           type.width);
                // Shifting up and back down drops the bits above the type's width and fills them
                // as SPIR-V asks. For 8 bits the shift is 24: 0xFF becomes 0xFFFFFFFF when signed
                // and stays 0xFF when unsigned.
                const u32 shift = 32 - type.width;
                const u32 low = static_cast<u32>(bits) << shift;
                bits = type.is_signed ? static_cast<u32>(static_cast<s32>(low) >> shift)
                                      : low >> shift;
            }
        }
    }
    InstructionBuilder& inst = Begin(op, Section::Declarations);
    inst.Add(result_type);
    inst.AddResultSlot();
    // SPIR-V puts the low word of a 64-bit value first.
    inst.Add(static_cast<u32>(bits));
    if (value.width == 64) {
        inst.Add(static_cast<u32>(bits >> 32));
    }
    return Commit(merge);
}

Id Module::OpConstant(Id result_type, Literal value) {
    return WriteConstant(spv::Op::OpConstant, result_type, value, true);
}

Id Module::OpSpecConstant(Id result_type, Literal value) {
    // Not merged: two specialization constants with equal defaults can still be given different
    // values.
    return WriteConstant(spv::Op::OpSpecConstant, result_type, value, false);
}

Id Module::OpSpecConstantOp(Id result_type, spv::Op opcode, ListView<Id> operands) {
    InstructionBuilder& inst = Begin(spv::Op::OpSpecConstantOp, Section::Declarations);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(static_cast<u32>(opcode));
    inst.Add(operands);
    return Commit(false);
}

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    InstructionBuilder& inst = Begin(spv::Op::OpVariable, Section::Declarations);
    inst.Add(pointer_type);
    inst.AddResultSlot();
    inst.Add(static_cast<u32>(storage_class));
    if (initializer) {
        inst.Add(*initializer);
    }
    // Not merged, as two variables of the same type and class are still separate objects.
    return Commit(false);
}

// Allocates the id at once, so code can use the variable, but holds its words back until
// OpFunctionEnd. The caller may therefore declare variables in the middle of a function.
Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                            std::optional<Id> initializer) {
    ASSERT_MSG(in_function, "Local variable outside a function");
    const Id id = AllocateId();
    const size_t first = local_variables.size();
    local_variables.push_back(MakeOpWord(spv::Op::OpVariable, initializer ? 5 : 4));
    local_variables.push_back(pointer_type.value);
    local_variables.push_back(id.value);
    local_variables.push_back(static_cast<u32>(storage_class));
    if (initializer) {
        local_variables.push_back(initializer->value);
    }
    (void)first;
    // These words never pass through Commit, so they are counted here.
    ++instruction_count;
    return id;
}

Id Module::OpFunction(Id result_type, spv::FunctionControlMask function_control, Id function_type) {
    ASSERT_MSG(!in_function, "Function opened inside a function");
    in_function = true;
    awaiting_first_label = true;
    local_variables.clear();
    InstructionBuilder& inst = Begin(spv::Op::OpFunction, Section::Code);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(static_cast<u32>(function_control));
    inst.Add(function_type);
    return Commit(false);
}

void Module::OpFunctionEnd() {
    ASSERT_MSG(in_function, "Function end outside a function");
    if (!local_variables.empty()) {
        ASSERT_MSG(!awaiting_first_label, "Local variables in a function without blocks");
        // SPIR-V requires a function's variables at the start of its first block, so they go in
        // right behind the first label.
        const size_t position = first_block_position;
        const size_t count = local_variables.size();
        code.Insert(position, local_variables.data(), count);
        for (size_t& phi : deferred_phis) {
            // Phis behind the insertion point move with the code, and those of earlier functions
            // stay. With a position of 100 and two 4-word variables, a phi at 140 moves to 148.
            if (phi >= position) {
                phi += count;
            }
        }
        local_variables.clear();
    }
    Begin(spv::Op::OpFunctionEnd, Section::Code);
    Commit(false);
    in_function = false;
    awaiting_first_label = false;
}

// Gives out a label's id before the label is placed, so branches can name a block that AddLabel
// opens later.
Id Module::ForwardLabel(std::string_view name) {
    const Id label = AllocateId();
    Name(label, name);
    return label;
}

Id Module::AddLabel(Id label) {
    Begin(spv::Op::OpLabel, Section::Code).Add(label);
    Commit(false);
    if (awaiting_first_label) {
        awaiting_first_label = false;
        // Taken after the label is committed, so it points just past it.
        first_block_position = code.size();
    }
    return label;
}

Id Module::OpLabel() {
    return AddLabel(AllocateId());
}

Id Module::OpPhi(Id result_type, ListView<Id> value_parent_pairs) {
    ASSERT_MSG(value_parent_pairs.size() % 2 == 0, "Phi operands come in (value, parent) pairs");
    InstructionBuilder& inst = Begin(spv::Op::OpPhi, Section::Code);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(value_parent_pairs);
    return Commit(false);
}

Id Module::DeferredOpPhi(Id result_type, ListView<Id> parents) {
    // Notes where the phi starts, as a word offset because the stream may move. Its parents are
    // known now but its values are not, so they stay zero, which is no valid id, until they are
    // patched.
    deferred_phis.push_back(code.size());
    InstructionBuilder& inst = Begin(spv::Op::OpPhi, Section::Code);
    inst.Add(result_type);
    inst.AddResultSlot();
    for (const Id parent : parents) {
        inst.Add(Id{}); // value, filled in by PatchDeferredPhi
        inst.Add(parent);
    }
    return Commit(false);
}

Id Module::OpExtInst(Id result_type, Id set, u32 instruction, ListView<Id> operands) {
    InstructionBuilder& inst = Begin(spv::Op::OpExtInst, Section::Code);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(set);
    inst.Add(instruction);
    inst.Add(operands);
    return Commit(false);
}

} // namespace Sirit
