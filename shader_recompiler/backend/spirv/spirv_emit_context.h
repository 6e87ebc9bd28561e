// EmitContext: the SPIR-V module of one program being emitted, with the ids
// of every type, constant, interface variable, resource and helper function
// the emitters use. Construction declares the whole module interface before
// the first instruction of the program is written.
#pragma once

#include <array>
#include <bit>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "shader_recompiler/backend/sirit/sirit.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

// Member indices of the "push_data" block ("AuxData").
struct PushData {
    static constexpr u32 XOffsetIndex = 0;
    static constexpr u32 YOffsetIndex = 1;
    static constexpr u32 XScaleIndex = 2;
    static constexpr u32 YScaleIndex = 3;
    static constexpr u32 UdRegsIndex = 4;
    static constexpr u32 BufOffsetIndex = 8;
    // Bytes of the declared block.
    static constexpr u32 Size = 120;
    static constexpr u32 NumUserDataWords = 16;
    static constexpr u32 MaxBufferOffsets = 40;
};

class EmitContext final : public Sirit::Module, public NativeFlags {
public:
    explicit EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                         Bindings& bindings, const ProfileExtras& extras = {});
    ~EmitContext();

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // The id standing for an IR value: the definition of the instruction
    // producing it (through Identity instructions), or a constant.
    [[nodiscard]] Id Def(const IR::Value& value);

    // Declares a global variable of `storage` pointing at `type`, with the
    // built-in when given, and records it in `interfaces`.
    Id AddInterfaceVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage,
                            std::optional<Id> initializer = std::nullopt);

    // Loads dword `index` of the flattened user-data buffer ("srt_flatbuf").
    [[nodiscard]] Id EmitFlatbufferLoad(Id index);
    // Size in bytes of the buffer whose V# is at dword `sharp_dword` of the
    // flattened user data: num_records, times the stride when it is not 0.
    [[nodiscard]] Id GetBufferSize(u32 sharp_dword);

    // GPU-direct emission (spirv_emit_context_native.cpp). Loads of the
    // native table and of the draw's native record, the segment record
    // pointer, the guest-address translation of one buffer through the
    // device-address page table, and the page clamps. They write at the
    // current position of the function being built.
    [[nodiscard]] Id NativeTableLoad(u32 word);
    [[nodiscard]] Id NativeTableLoad(Id word);
    [[nodiscard]] Id NativeRecordLoad(u32 word);
    void NativeSegRecordPointer(Id draw_index);
    Id NativePtTranslate(u32 position, u32 buffer_index, Id guest_lo, Id override_flag);
    [[nodiscard]] Id PtClampPage(Id page);
    [[nodiscard]] Id PtAbove(Id page);
    // A u32 loaded through a u64 device address (Aligned 4).
    [[nodiscard]] Id LoadDeviceU32(Id address);
    // u64 of two u32 halves.
    [[nodiscard]] Id MakeU64(Id lo, Id hi);
    // The call of "native_pt_report" for one access of the buffer at
    // `position`: offset, value through the device address, value through
    // the bound buffer, access width in bits, scalar access.
    void NativePtMismatch(u32 position, Id offset, Id device_value, Id bound_value, u32 width,
                          bool scalar);

    // GPU-direct vertex pulling (spirv_emit_context_pull.cpp): location
    // a's attribute for this vertex from the draw's record ("native_attr{}",
    // a four-component vector of the location's component type), and the
    // compare mode's pull, comparison with the ordinary input and report.
    Id NativePullAttribute(u32 location, Id vertex_index);
    void NativeCompareAttribute(u32 location, Id vertex_index, Id draw_index);

    // Written by the prologue at the start of the entry function.
    void DefineWorkgroupIndex();
    void DefineBufferProperties();

    // Constant of the 32-bit unsigned type, the float type and so on.
    [[nodiscard]] Id ConstU32(u32 value) {
        return Constant(U32[1], value);
    }
    [[nodiscard]] Id ConstS32(s32 value) {
        return Constant(S32[1], value);
    }
    [[nodiscard]] Id ConstF32(f32 value) {
        return Constant(F32[1], value);
    }
    [[nodiscard]] Id ConstU64(u64 value) {
        return Constant(U64, value);
    }

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    ProfileExtras extras;
    Stage stage{};
    LogicalStage l_stage{};

    // Types. The arrays are indexed by component count: [1] is the scalar,
    // [2] to [4] the vectors.
    Id void_id{};
    Id U8{};
    Id S8{};
    Id U16{};
    Id S16{};
    Id U64{};
    std::array<Id, 5> F16{};
    std::array<Id, 5> F32{};
    std::array<Id, 5> F64{};
    std::array<Id, 5> S32{};
    std::array<Id, 5> U32{};
    std::array<Id, 5> U1{};

    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};

    // Constants.
    Id two_pi_value{};
    Id true_value{};
    Id false_value{};
    Id u8_one_value{};
    Id u8_zero_value{};
    Id u16_zero_value{};
    Id u32_one_value{};
    Id u32_zero_value{};
    Id f32_zero_value{};
    Id u64_one_value{};
    Id u64_zero_value{};

    Id input_u32{};
    Id input_f32{};
    Id input_s32{};
    Id output_u32{};
    Id output_f32{};
    Id output_s32{};

    // Every Input, Output, PushConstant, StorageBuffer and Workgroup
    // variable, in declaration order: the entry point's interface.
    boost::container::small_vector<Id, 16> interfaces;

    // Built-ins and stage variables (0 when the program does not use them).
    Id output_position{};
    Id output_point_size{};
    Id output_layer{};
    Id output_viewport_index{};
    // The clip and cull distances the program writes, in the order of
    // their numbers (`DistanceElement`).
    Id clip_distances{};
    Id cull_distances{};
    Id primitive_id{};
    Id vertex_index{};
    Id base_vertex{};
    Id instance_index{};
    Id frag_coord{};
    Id front_facing{};
    Id input_layer{};
    Id sample_id{};
    Id sample_mask{};
    Id frag_depth{};
    Id frag_stencil_ref{};
    Id invocation_id{};
    Id patch_vertices{};
    Id tess_coord{};
    Id output_tess_level_outer{};
    Id output_tess_level_inner{};
    Id input_tess_level_outer{};
    Id input_tess_level_inner{};
    Id bary_coord_smooth{};
    Id bary_coord_smooth_centroid{};
    Id bary_coord_smooth_sample{};
    Id bary_coord_nopersp{};
    Id bary_coord_nopersp_sample{};
    // Generic per-patch attributes ("patch_in{}" / "patch_out{}"), one
    // four-component vector per four generic patch components.
    std::array<Id, IR::NumGenericPatchComponents / 4> patches{};
    // Control points: "in_attrs" (input control points of a hull or domain
    // program) and "out_attrs" (a hull program's output control points, or
    // a local-stage program's outputs).
    Id input_attr_array{};
    Id output_attr_array{};
    // A geometry program's input vertices ("gl_in").
    Id gl_in{};
    // Vertices of a geometry program's input primitive (0 elsewhere).
    u32 input_vertices{};
    // "cldist_attr0": the clip distances as an attribute at Location 0 (the
    // last stage before the rasterizer writes them, the fragment program
    // reads them, both when ClipDistanceAsAttribute says so). Component k
    // carries clip distance k.
    Id clip_distance_attribute{};
    Id workgroup_id{};
    Id num_workgroups{};
    Id local_invocation_id{};
    Id subgroup_local_invocation_id{};
    Id workgroup_index{};

    // The push-constant block.
    Id push_data_block{};
    Id push_data_type{};

    // Shared memory: one variable per element width in use.
    struct SharedMemory {
        Id variable{};
        Id pointer_type{};
        Id element_pointer{};
    };
    SharedMemory shared_u16{};
    SharedMemory shared_u32{};
    SharedMemory shared_u64{};

    // One attribute slot of the interface: the variable (or, after
    // DefineAmdPerVertexAttribs, the values at vertices 0, 1 and 2), the
    // pointer type of one component and the component type.
    struct AttributeRecord {
        std::array<Id, 3> ids{};
        Id pointer_type{};
        Id component_type{};
        u32 num_components{};
        bool is_integer{};
        bool has_vertex_values{};
        bool is_per_vertex{};

        [[nodiscard]] Id Variable() const {
            return ids[0];
        }
    };
    // Indexed by input slot (fragment), vertex-attribute Location (vertex)
    // or parameter (other stages).
    std::array<AttributeRecord, 32> input_attributes{};
    // Indexed by parameter.
    std::array<AttributeRecord, 32> output_attributes{};
    // Indexed by render target.
    std::array<AttributeRecord, 8> frag_outputs{};

    // Called by the prologue of a fragment program: the per-vertex values of
    // explicitly interpolated inputs (AMD explicit vertex parameters).
    void DefineAmdPerVertexAttribs();

    // The current SPIR-V block: the label the emitters are writing into.
    Id current_label{};

    Bindings* bindings{};

    // One typed view of a storage buffer.
    struct BufferView {
        Id variable{};
        Id pointer_type{};
    };
    enum class BufferAlias : u32 { U8 = 0, U16 = 1, U32 = 2, F32 = 3, U64 = 4, Count = 5 };
    struct BufferDefinition {
        u32 buffer_index{};
        BufferType buffer_type{};
        Id offset{};
        Id offset_words{};
        Id offset_dwords{};
        Id offset_qwords{};
        std::array<BufferView, static_cast<size_t>(BufferAlias::Count)> aliases{};

        [[nodiscard]] const BufferView& operator[](BufferAlias alias) const {
            return aliases[static_cast<size_t>(alias)];
        }
        BufferView& operator[](BufferAlias alias) {
            return aliases[static_cast<size_t>(alias)];
        }
    };
    boost::container::small_vector<BufferDefinition, 16> buffers;
    // Array types that already carry their ArrayStride.
    boost::container::small_vector<Id, 16> strided_arrays;

    // Positions in `buffers` of the flattened user data, the device-address
    // page table and the fault bitmap (-1: none).
    s32 flatbuf_index{-1};
    s32 bda_pagetable_index{-1};
    s32 fault_buffer_index{-1};

    // Labels of the SPIR-V blocks from which control leaves each IR block.
    std::unordered_map<u32, u32> block_exit_labels;

    // GPU-direct (native) emission: the flags (`native_records`,
    // `native_table`, `page_table`, ... of the NativeFlags base) are fixed
    // at construction from the thread's `Shader::t_native_emit`, all false
    // outside a native variant; `native` is the record they came from
    // (bindings, attribute records).
    NativeEmit native{};

    Id physical_pointer_u32{};
    Id physical_pointer_u64{};

    // Native buffers: runtime arrays of u32 ("data" at offset 0).
    Id native_u32_pointer{};
    Id native_records_buffer{};
    Id native_vbuf{};
    Id native_vbuf2{};
    Id native_table_buffer{};
    Id native_dbg{};
    Id native_pt_dbg{};
    // The draw index input, and the draw id passed from the vertex to the
    // fragment stage.
    Id draw_index{};
    Id native_draw_out{};
    Id native_draw_in{};
    // Per draw, written by DefineBufferProperties: the draw index as read,
    // the record index (after the ring) and "native_rec_base"; with segments
    // "native_seg_entry", "native_rec_ptr" and "native_seg_slot_ptr".
    Id native_draw_index{};
    Id native_record_index{};
    Id native_rec_base{};
    Id native_seg_entry{};
    Id native_rec_ptr{};
    Id native_seg_slot_ptr{};
    // The draw's record block has no base address (u1), and the address its
    // segment entry was read from (read instead, and the value dropped).
    Id native_rec_missing{};
    Id native_seg_entry_address{};
    // Per buffer-list position below 40: the size from the record (or the
    // table's override) and the page-table translation.
    struct NativeBuffer {
        Id size_bytes{};
        Id size_dwords{};
        Id pt_dev_address{};
        Id pt_invalid{};
        Id pt_guest_lo{};
        Id pt_guest_hi{};
    };
    std::array<NativeBuffer, Native::MaxBuffers> native_buffers{};
    // Vertex pulling: the draw's route mask (push data member 8, component
    // 0) and, per location, the pulled value attribute reads take (0: the
    // location is an ordinary vertex input).
    Id native_route_mask{};
    std::array<Id, 32> pulled_attributes{};
    // One image resource of the Info, in Info order.
    struct TextureDefinition {
        // The component family: F32, U32 or S32.
        const std::array<Id, 5>* data_types{};
        Id id{};
        // The sampled-image type; the component scalar of a storage image.
        Id sampled_type{};
        Id image_type{};
        // The view type the image is declared with.
        AmdGpu::ImageType bound_type{};
        bool is_integer{};
        bool is_storage{};
        // 1: one view per mip level, declared as an array of images.
        u32 mip_mode{};
        bool is_bindless{};
        u32 bindless_index{};
    };
    boost::container::small_vector<TextureDefinition, 8> images;
    // The variable of each sampler resource, in Info order.
    boost::container::small_vector<Id, 4> samplers;
    Id sampler_type{};
    Id sampler_pointer_type{};
    // Texel pointers of image atomics (storage class Image).
    Id image_u32{};
    Id image_f32{};
    Id image_s32{};

    // The image of `texture` / sampler `index`, loaded in the current block.
    [[nodiscard]] Id LoadImage(const TextureDefinition& texture);
    [[nodiscard]] Id LoadSampler(u32 index);
    // The heap slot of bindless image or sampler index `index` (native
    // variants).
    [[nodiscard]] Id BindlessSlot(u32 index);
    // `slot` clamped to a fixed bindless array of `count` elements (0: a
    // runtime array, unclamped).
    [[nodiscard]] Id BindlessFixedSlot(Id slot, u32 count);
    // Level `level` of an image declared per mip level.
    [[nodiscard]] Id LoadImageLevel(const TextureDefinition& texture, Id level);

    // An image operation on `texture` (WithImage) or on the sampled image
    // of `texture` and sampler `sampler` (WithSampledImage): `op` takes the
    // loaded image or sampled image and returns its value of `result_type`
    // (void_id: none). Usually `op` runs once on LoadImage / LoadSampler.
    // When the small table's elements are chosen by switch
    // (spirv_emit_context_bindless.cpp), `op` runs once per element (per
    // image and sampler pair) inside its own case of an OpSwitch on the
    // clamped slot, with constant indices, and the result is the OpPhi of
    // the cases' values after the merge: no image or sampler handle ever
    // passes through a phi.
    using ImageOp = std::function<Id(Id)>;
    Id WithImage(const TextureDefinition& texture, Id result_type, const ImageOp& op);
    Id WithSampledImage(const TextureDefinition& texture, u32 sampler, Id result_type,
                        const ImageOp& op);
    // Whether `texture`'s table elements are chosen by switch.
    [[nodiscard]] bool BindlessBySwitch(const TextureDefinition& texture) const;
    // An OpSwitch on `selector` (below `count`) with one case per value, in
    // which `body` (given the value) writes its instructions; returns the
    // OpPhi of the bodies' results (none for void_id). Leaves the current
    // block at the merge.
    Id BindlessSwitch(Id selector, u32 count, Id result_type, const std::function<Id(u32)>& body);

    // Helper functions (0 when the program does not need them).
    Id native_pt_fault{};
    Id native_pt_report{};
    Id native_seg_report{};
    Id get_bda_pointer{};
    Id read_const{};
    Id read_const_dynamic{};
    Id f32_to_uf11{};
    Id f32_to_uf10{};
    Id uf11_to_f32{};
    Id uf10_to_f32{};

private:
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineOutputs();
    void DefineFragmentInputs();
    void DefineVertexInputs();
    void DefineVertexBlock();
    void DefineFragmentOutputs();
    Id DefineInput(Id type, std::optional<spv::BuiltIn> builtin, std::string_view name,
                   std::optional<u32> location = std::nullopt);
    Id DefineOutput(Id type, std::optional<spv::BuiltIn> builtin, std::string_view name,
                    std::optional<u32> location = std::nullopt,
                    std::optional<Id> initializer = std::nullopt);
    Id DefineControlPointArray(spv::StorageClass storage, u32 vertices, u32 stride,
                               std::string_view name);
    void DefineSharedMemory();
    void DefineBuffers();
    BufferView DefineBuffer(bool is_written, u32 elem_shift, BufferType buffer_type, Id data_type);
    void DefineImagesAndSamplers();
    void DefineFunctions();
    void DeriveNativeFlags();
    void DefineNativeBuffers();
    void DefineNativeDrawIndex();
    void DefineNativeBufferProperties(size_t position);
    void DefineNativeVertexPull();
    Id DefineNativePtFault();
    std::pair<Id, Id> FaultSummaryBit(Id page);
    Id DefineNativePtReport(std::string_view name, u32 counter_word, u32 first_word);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);
};

// The OpTypeImage of an image resource with components of `component_type`.
[[nodiscard]] Id ImageType(EmitContext& ctx, const ImageResource& resource, Id component_type);
// The storage format of an atomic image's descriptor.
[[nodiscard]] spv::ImageFormat GetFormat(const AmdGpu::Image& image);

// Clip and cull distances. Every device takes 8 of them in all
// (maxCombinedClipAndCullDistances), while a program may write clip
// distance 0 and cull distance 7. Each built-in array therefore holds only
// the distances written, in the order of their numbers: distance `comp` of
// `attribute` (ClipDistance or CullDistance) is the element counting the
// written distances below it, and `DistanceElement(info, attribute, 8)` is
// the array's length. Distances left out would start at zero, which
// neither clips nor culls.
constexpr u32 MaxDistances = 8;
[[nodiscard]] inline u32 DistanceElement(const Info& info, IR::Attribute attribute, u32 comp) {
    const u32 written = info.stores[static_cast<size_t>(attribute)];
    return static_cast<u32>(std::popcount(written & ((1U << comp) - 1)));
}

} // namespace Shader::Backend::SPIRV
