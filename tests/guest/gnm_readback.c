/* Rendered pixels as the CPU and the transfer packets see them. The guest
   draws the way a game does (default state, the demo's GCN programs through
   the driver's builders, its own target, viewport and draw packets) into a
   64x16 linear colour target (8_8_8_8 UNORM, standard swap: bytes R, G, B,
   A) whose memory the CPU first fills with a pattern, and compares what it
   reads back with what the hardware's rules give: a pixel is covered when
   its centre lies inside a triangle, a colour channel c/255 is stored as
   the byte c, a record index at or past a V#'s record count reads 0.

   TOVI_GUEST_CASE picks the case:
   - "t2-lean-refusals": three frames of one command buffer each: the green
     left half, a type 0 header, then the blue right half; then three more
     with a draw whose vertex program lies in unmapped memory in place of
     the header. The packets the command processor refuses are dropped and
     the draws around them show, with the lean pre-parser on as without it;
     then three with a red right half after a NOP carrying CB_TARGET_MASK 0
     (as a shader update writes its context registers), which does not
     show;
   - "dma": a draw, a DMA fill over part of the target, a second draw, then
     DMA copies of the whole target and of a range starting inside it
     (with TOVI_READBACK_LINEAR=1 the target's memory is checked too); then
     a plain DMA copy over the vertex colours the first draw read, that
     draw again and a copy of the target;
   - "label": 50 frames, each a full-target quad of its own colour ending
     in an end-of-pipe label write without an interrupt; the CPU polls the
     label and reads the target at once;
   - "vertex": indexed draws whose indices run past the V#s' four records
     (over memory holding a full-target quad), past 2^24 and up to
     0xfffffff0; only the in-range triangles may show (read through a DMA
     copy).
   - "native": three indexed draws of the green left half, the last after
     calls with hostile arguments that are refused (a null, a short and an
     unmapped command buffer), then a draw whose indices lie in unmapped
     memory and one of 2^32-1 indices (both refused by the GPU); the guest
     prints how many draw trailers
     carry the native-record marker and a checksum of the target (a test
     compares runs with native recording on and off).
   - "native-run": eight indexed draws of one quad with
     shaders/offset_vertex.s, each with its own constant block (a move and
     a colour) named by a V# in its user data: the same program, streams
     and indices, only the constant differs (the GPU-direct path joins
     such draws into one run); submitted twice (the second time the
     program is known to native recording), the eight quads are checked
     and the target's checksum printed.
   - "native-run-hostile": the same after a draw whose constant block lies
     in memory the game unmapped, with a draw of indices in unmapped memory
     and one of 2^32-1 indices inside the run.
   - "native-run-rewrite": the same draws, each called with a decoy constant
     block in its user data that the game rewrites to the right one in the
     command buffer after the call (the same quads show).
   - "a2-streams": the native-run draws, then a constant block in unmapped
     memory, 32-bit indices at an odd multiple of 2 and a position stream
     whose V# runs 16 MiB past the mapping (each off the target or painted
     over), twice; then 66 Ki command buffers of one NOP (the back's A2
     window); the eight quads are checked and the checksum printed.
   - "native-run-table-rewrite": the same draws with shaders/table_vertex.s,
     which reads its constant block's V# from a table of the draw's own
     named by its user data; the game calls each draw with a decoy V# in the
     table and rewrites the table in memory to the right one after the call
     (the same quads show).
   - "native-run-deep-rewrite": the same draws with shaders/nested_vertex.s,
     which reads its constant block's V# through a pointer in a table named
     by its user data: at the call a decoy V# there, after it the V#'s base
     word alone rewritten (even draws) or the table's pointer moved to a
     table with the right V# (odd draws); then the native-run draws, each
     with a vertex-buffer table of its own whose position V# starts one
     vertex late at the call and whose base word alone is put right after
     it; then the draws of "native-run-table-rewrite" with a decoy V# in
     each table at the call and a DMA ahead of the draws in their command
     buffer that copies the right V#s over them. The eight quads are
     checked and the checksum printed after each; then the empty draws of
     "t36-native-census".
   - "native-run-racing-unmap": the draws of "native-run-table-rewrite"
     with each submission's constant blocks and V# tables in a mapping of
     their own that another thread unmaps while the submission runs (after
     a delay that differs by round), 16 times: every submission ends.
   - "native-run-freed-constants": the native-run draws with each
     submission's constant blocks in a mapping of their own, which the game
     unmaps after the calls and before the submission; the checksum is
     printed (what the draws read is the driver's to decide).
   - "t32-ring-member-rewrite": the native-run draws with only draw 5
     called with a decoy constant block that the game rewrites to the right
     one after the call: the opener's and the other members' records hold
     what the GPU reads, draw 5's does not (the same quads show); submitted
     three times.
   - "native-run-shift": the native-run draws, each from streams of its
     own four records further on in the same vertex buffer (records 4i to
     4i+3 hold draw i's quad in its place), then a draw of another vertex
     program (shaders/table_vertex.s) with the same state, off the target;
     the eight quads are checked and the checksum printed.
   - "native-run-rebase": the same with every vertex's colour read from the
     set's first colour record (a V# of stride 0): the position stream
     alone sits a whole number of vertices into its buffer.
   - "native-run-texel": the native-run draws after a white quad drawn over
     another target, each draw's colour scaled by the first texel of that
     target's memory read as a formatted buffer (shaders/texel_vertex.s)
     and used as the coordinates at which the draw samples texture A
     (shaders/texture_pixel.s); the checksum is printed, then the checksum
     of the other target's memory ("earlier target checksum: ").
   - "native-run-odd": the same with draws inside the run whose 32-bit
     indices lie 2 bytes off their alignment, and one with the stencil and
     cull registers at reserved values (every face culled).
   - "native-vsharps": a draw whose user data name a V# table in unmapped
     memory, between the green left half and the blue right half; the guest
     prints whether its trailer carries the marker; the draw is refused and
     both halves show, in that frame and the next.
   - "refused-tsharps", "refused-opcode", "refused-structure",
     "refused-encoding", "refused-tess-param", "refused-dispatch",
     "refused-queues": the same frames around a red draw whose pixel
     program reads its T# and S# through a pointer into unmapped memory,
     three red draws of a pixel program with an instruction the recompiler
     has no translation for, with a jump to an address it computes and
     with an illegal encoding, a tessellated draw whose VGT_TF_PARAM names a reserved
     domain and partitioning, three dispatches of a compute program with an
     untranslated instruction (each followed by the add program, whose words
     are checked; the refused one writes nothing), or after every compute
     queue was mapped and a 57th refused with the queue error. The refused
     calls are skipped: both halves show, in that frame and the next. The
     T# draw is not refused: its descriptors read as zeros, as the
     hardware's reads of unmapped memory, and its left half is 0.
   - "memo": 12 frames of textured draws (shaders/texture_pixel.s) over the
     left and right halves, each frame 48 draws among which the T#, the
     vertex table pointer and the vertex count are rewritten (a T# at
     2^40, one in unmapped memory, the table pointer moved between tables,
     counts of 0, 7 and 65536); every third
     frame the CPU rewrites texture A. Each frame ends with texture A on
     the left, B on the right, which the CPU checks; the checksum of every
     frame's pixels is printed (the draw path's memos must not change it).
   - "fsr4": 4 frames of the game's temporal resolve as the upscaler hook
     knows it: the jitter source's draw (shaders/fsr4_weights.s with its
     hash) over its constant buffer, a draw sampling the depth texture (32
     float), the edges
     draw and the resolve draw (shaders/fsr4_taps.s with the two shaders'
     hashes) sampling the colour (8_8_8_8) and motion (16_16 float)
     textures of the target's size, DB_Z_READ_BASE naming the depth; the
     resolve draw's picture is the colour texture, which the CPU checks
     each frame (with FSR 4 on, the resolve from the third frame on is
     FSR 4's pass); the checksum of the pixels is printed.
   - "fsr4-hostile": the same frames with the jitter source's constant
     buffer in unmapped memory, the edges draw's colour T# at 2^40,
     DB_Z_READ_BASE at the top of the address space and the resolve draw's
     motion T# in unmapped memory; the frames go on.
   - "textures-hostile": textured draws whose T# name absurd images over
     texture A's few pages (16384x16384 32_32_32_32, the same as an array
     of 8192 layers with 15 levels and as a 3D image 8192 deep: gigabytes
     to terabytes, past any heap block, and a pitch below the width) or
     images at unmapped addresses, at 2^40 and at the top of the address
     space, and with data format 0; three frames of them, then 65,536 draws
     each with an S# of its own (LOD bias and minimum LOD) in 64
     submissions. Each frame ends with texture A on the left and B on the
     right, which the CPU checks (run with TOVI_READBACK_LINEAR=1).
   - "textures-hostile-indexed": the same with indexed draws (the ones
     GPU-direct colour runs take, which resolve the T#s and S#s into the
     bindless table) and 4,096 draws with samplers of their own, in
     submissions of 256.
   - "textures-hostile-indexed-many": the same with 65,536 indexed draws
     with samplers of their own: more distinct sampler states than some
     drivers hold at once.
   - "indirect-quads": an indexed quad on the left and a non-indexed one
     on the right drawn directly, then from argument records
     (DRAW_INDEX_INDIRECT, DRAW_INDIRECT), then directly with indirect
     draws of a full-target quad that must be refused (records unmapped,
     2 bytes off, at an offset past the mapping, across its end, 2^32-1 of
     them); every copy must hold the direct quads.
   - "indirect-shader-written-counts": the indirect-quads case's quads
     drawn directly, then from argument records a dispatch wrote of
     2^32-1 indices or vertices and 2^32-1 instances, which the host
     bounds: both copies must hold the direct quads.
   - "lean-window": frames of a full-target indexed quad (every other one
     drawn indirect) of one of eight colours,
     each with a dispatch of 64 words and ending
     in an end-of-pipe label and a WAIT_REG_MEM on it, and followed by
     1,024 command
     buffers of one NOP, until at least 67,584 command buffers went out
     and, when TOVI_LEAN_TICKS is set, that many ticks of the host's
     time-stamp counter have passed; the
     CPU checks every frame's pixels, then draws a last quad and prints the
     checksum of the target (the statistics windows' run compares it with
     a run without them).
   - "t48-lean-lane-window": "lean-window" with each frame's dispatch, and
     a second one of shaders/add_words_format.s (formatted buffers, which
     the async-compute lane does not take), on compute queue 1 of pipe 0
     (sceGnmMapComputeQueue, sceGnmDingDong), ending in a RELEASE_MEM of
     the queue's label; after both labels the CPU checks the frame's
     pixels and both programs' words, and at the end prints the checksum of
     the target and of the words.
   - "t48-lane-frames": the t48 case's frames for timing, without the NOP
     batches: TOVI_GUEST_FRAMES frames (40; 3 to 150) whose CPU first
     writes the add program's 64 input words afresh (the same values: an
     upload each frame), whose graphics ring dispatches the add program
     too, into words of its own, before the draw's label, and whose compute
     queue, dinged after the graphics submission, runs a second add over
     input words of its own (5 x i, also written afresh each frame); each
     frame is waited for on both labels and all four programs' words
     checked (with TOVI_GUEST_LANE_READS=1 the compute queue runs only
     shaders/read_words.s, which writes nothing, and the graphics ring's
     words are checked); the time-stamp
     ticks per frame after the first two and the counter's frequency are
     printed, then the checksums of the target and of the words.
   - "t3-textured-run": 6 frames of eight indexed textured draws of one
     pipeline (texture A left, B right, alternating); every frame's pixels
     are checked and the checksum of all is printed.
   - "t13-textured-joins": 6 frames of eight indexed textured draws of one
     pipeline, four strips of texture A on the left, then four of B on the
     right, each strip with its own vertex table; every frame's pixels are
     checked and the checksum of all is printed.
   - "t13-textured-joins-bench": the same strips 16 times a frame for 60
     frames (the benchmark of the routes that draw them).
   - "t41-textured-ring-joins": the strips of "t13-textured-joins" with
     their vertex tables packed into one 2 KiB block (so that the vertex
     data of a whole run lies in one buffer of the host's cache), each
     strip drawn twice in a row; 6 frames, every frame's pixels checked and
     the checksum of all printed.
   - "t13-textured-frames": the strips of "t13-textured-joins" for timing:
     TOVI_GUEST_FRAMES frames (30) of TOVI_GUEST_REPS (8) passes over each
     half, each waited for; the time-stamp ticks per frame after the first
     two and the counter's frequency are printed, the last frame checked
     and its checksum printed; with TOVI_GUEST_PACKED=1 the strips' vertex
     tables packed as in "t41-textured-ring-joins".
   - "t11-walker-unmapped": textured draws whose pixel program
     (shaders/table_pixel.s) reads its T# and S# through a pointer in its
     user data (the user-data walker): texture A on the left half from a
     table in the main mapping, then from a table on a page of its own;
     that page is unmapped between two submissions and the next frame's
     draw points at it, then a frame's draw points at a page never mapped.
     Each frame also draws the blue right half with the demo's programs,
     which the CPU checks; the left half of the refused frames is the
     driver's to decide, so the checksum of the four frames' pixels is
     printed (a test compares it across routes).
   - "t15-a2-hostile-streams": the native-run draws 8 times, each hostile
     draw stream of "a2-streams" placed right after one of the run's draws
     (so the draws before it carry GPU records from the second submission on):
     32-bit indices at an odd multiple of 2, a position V# running 16 MiB
     past the mapping, one whose stream runs 4 KiB past it, an indexed
     indirect draw over the misaligned indices, and last (native recording
     kills it) the constant block in unmapped memory; each is moved off
     the target. Then 66 Ki command buffers of one NOP (the back's A2
     window); the eight quads are checked and the checksum printed.
   - "t15-a2-colour": "t3-textured-run", then 66 Ki command buffers of one
     NOP (the back's A2 window).
   - "t36-native-census": "native-run", then 64 command buffers of 4,096
     draws of no vertices (DRAW_INDEX_AUTO of count 0, skipped on every
     route), so that native recording's front census, which prints every
     262,144 draws, prints its counters of the native-run draws.
   - "t38-native-hostile-census": "native-run-hostile", then
     "native-run-rewrite", then "native-run-table-rewrite", then the empty
     draws of "t36-native-census", so that native recording's member line
     prints the refusals of all three.
   - "t37-textured-segments": "t3-textured-run" for 48 frames, so that the
     later frames' runs meet the colour variant the first frames asked for
     (the front's segment builder takes only draws that have one).
   - "t39-segment-state-steps": "t37-textured-segments" with, after the
     fourth and the eighth draw of each frame, a stencil reference write and
     a ghost draw (texture A over B's half) under a cull of both faces, the
     cull cleared after it: the segments carry cull and stencil steps, and
     a ghost that were drawn would show on B's half.
   - "t37-textured-segments-bench": "t37-textured-segments" for 192 frames
     (the segment benchmark's case).
   - "t40-segment-hostile": "t37-textured-segments" with, after the fourth
     draw of each frame, 32-bit indices 2 bytes off their alignment (their
     values name no vertex), 2^32-1 indices, then the stencil and cull
     registers at reserved values around a ghost draw (every face culled),
     then the registers as before: the frames keep their pixels.
   - "t42-segment-edges": "t37-textured-segments" with 66 draws a frame
     (a segment of 64 members and the members past it), the eleventh
     followed by a ghost (texture A over B's half) whose indices are
     written to vertex 0 after its call, the last by a draw of B under an
     index offset of -6 over indices shifted by 6 and a draw whose indices
     lie on a page unmapped before the submission: the frames keep their
     pixels.
   - "t43-segment-vertex-offsets": "t37-textured-segments" through a fetch
     subroutine that adds the vertex program's user-data word 4 to the
     vertex index (shaders/fetch_offset.s), B's draws at -6 over indices
     shifted by 6: members of one segment differ in their vertex offset,
     and the frames keep their pixels.
   - "t44-segment-unmapped-vertices": "t37-textured-segments" with the
     vertex data on a page mapped anew each frame (A's streams straddling
     its 16 KiB and 32 KiB boundaries); every fourth frame's page is
     unmapped before the submission, the next one's right after it; the
     other frames' pixels are checked and their checksum printed.
   - "t47-segment-4g-vertices": the vertex data of
     "t44-segment-unmapped-vertices" on pages mapped once at 12 GiB less
     16 KiB, A's positions straddling 12 GiB (their addresses' low 32 bits
     wrap); every frame's pixels are checked.
   - "t45-segment-materials": "t37-textured-segments" with sixteen draws a
     frame over ten images (A's texels at textures 0 and 2 to 5, B's at 1
     and 6 to 9): a segment holds eight materials, the ninth closes it.
   - "t46-segment-faces": "t37-textured-segments" with, after each draw of
     B, a ghost under a cull of the front or the back face with either
     front face (PA_SU_SC_MODE_CNTL 1, 2, 5, 6 in turn): texture A over
     B's half under the two that cull the quad, over A's own half under
     the two that draw it; the frames keep their pixels.
   - "t53-lean-follow-hostile": textured runs (texture A left, B right) in
     command buffers the lean workers parse and the back follows, two rounds
     of five kinds: 300 draws each in a stretch of its own (the depth clear
     value toggled before each); EVENT_WRITEs as the first packet, inside a
     draw's register run, between draws, ZPASS_DONE into memory and into
     none, and one cut short by the buffer's end; register runs across
     0xA38F and 0xA3FF, the window scissor rewritten with its own values,
     and runs the parser drops (from below 0xA000 into it, far outside the
     shader registers, past the register file); calls of a nested buffer
     and of one that calls itself; all of them over 150 draws, with draws of
     no index and of 2^32-1 indices. Every frame's
     pixels are checked. Then buffers of no size, of 2^32-4 bytes, at
     unmapped addresses and running off their mapping (which calls were
     refused is printed), and six submissions whose vertex data lie on a
     page unmapped before the first and while the others run; a last frame
     is checked and the checksum of the checked frames printed.
   - "t54-lean-exit-in-follow": three command buffers of 450 textured
     draws submitted back to back, and the exit right after them.
   - "t55-kept-binds": one command buffer of draws of the same left red
     half between which something else records or the draws' inputs
     change: DMA fills of the target, a draw of the blue right half, a
     dispatch, the same half from another address with green and with
     equal bytes, indexed and non-indexed draws over two index ranges of
     one vertex set, a blend and a colour mask that make other pipelines
     of the same layout, a moved viewport, and a switch to a second colour
     target and back; the target is copied after each step and every copy
     checked. Then six submissions of the left and right halves, each
     checked; then the left half, up to eight submissions of a fill
     alone and the left half again, each checked; the checksum of all
     copies and the dispatch's words is printed.
   - "t56-pieces": the left red half drawn from vertex data whose V#s span
     600 MiB of direct memory (more than the host uploads at once), then the
     blue right half from a small set; the copy of the target is checked and
     its checksum printed.
   - "t60-rewrites": the same draw, its registers written again with the
     same words, in one submission after another while its vertex records
     (in a region of their own) are written with the same bytes, with other
     colours and other positions, and after the region is unmapped and
     mapped again with other bytes, the same bytes and zeros; then one
     command buffer whose second draw waits on a label until the CPU has
     written the records again after the first draw ran. Each picture is
     checked.
   - "t61-programs-replaced": the same draw in one submission after
     another while its pixel program and its fetch subroutine are replaced
     in place (same address, same registers) by a pixel program that
     exchanges red and blue and a fetch subroutine that reads blue colours
     through another V#, one, the other, both, and put back; then one command buffer
     whose second draw waits on a label until the CPU has replaced the
     pixel program after the first ran. Each picture is checked.
   - "t62-descriptors-rewritten": the same draw in one submission after
     another while the game rewrites its V#s in place (same table, same
     registers): the colours' to bytes in another format and stride, their
     channel selects, back, the positions' stride, the colours' to no
     records, and both back over other records. Each picture is checked.
   - "t63-program-replaced": the same dispatch in one submission after
     another while its compute program is replaced in place by one that
     subtracts, and put back; then one command buffer whose second
     dispatch waits on a label until the CPU has replaced the program
     after the first ran. Each dispatch's words are checked.
   - "t65-native-report": "native-run", then 1,048,576 indexed draw calls
     into one scratch span that is never submitted, so that native
     recording's counters reach their report.
   - "t64-census-window": "native-run", then a batch of 16 NOP command
     buffers every 20 ms for 2.5 s of wall time, so that the fault
     monitor's census, whose window is half a second at least, writes its
     blocks while the command processor's threads take the command
     buffers; then one labelled submission.
   Every check prints one line; the status is the number of failed checks. */
#include "gnm_readback_shaders.h"
#include "gpu_guest.h"

int sceKernelAllocateDirectMemory(int64_t start, int64_t end, uint64_t length, uint64_t alignment,
                                  int type, int64_t *offset);
int sceKernelMunmap(void *address, uint64_t length);
typedef struct guest_thread *ScePthread;
int scePthreadCreate(ScePthread *thread, const void *attr, void *(*entry)(void *), void *argument,
                     const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int sceKernelUsleep(unsigned microseconds);
int sceKernelMapDirectMemory(void **address, uint64_t length, int protection, int flags,
                             int64_t offset, uint64_t alignment);
uint64_t sceKernelReadTsc(void);
uint64_t sceKernelGetTscFrequency(void);
uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t *cmd, uint32_t size);
int sceGnmSetVsShader(uint32_t *cmd, uint32_t size, const uint32_t *vs_regs, uint32_t modifier);
int sceGnmSetPsShader350(uint32_t *cmd, uint32_t size, const uint32_t *ps_regs);
int sceGnmDrawIndexAuto(uint32_t *cmd, uint32_t size, uint32_t count, uint32_t flags);
int sceGnmDrawIndex(uint32_t *cmd, uint32_t size, uint32_t count, uint64_t indices, uint32_t flags,
                    uint32_t type);
int sceGnmMapComputeQueue(uint32_t pipe, uint32_t queue, uint64_t ring, uint32_t ring_dwords,
                          uint32_t *read_ptr);
int sceGnmUnmapComputeQueue(uint32_t vqid);
void sceGnmDingDong(uint32_t vqid, uint32_t offset);

enum {
  kWidth = 64,
  kHeight = 16,
  kTargetBytes = kWidth * kHeight * 4,
  kMemoryBytes = 1 << 20,
  /* Offsets in the mapped memory. */
  kCommandsAt = 0x00000,
  kShadersAt = 0x10000,
  kVerticesAt = 0x20000, /* one 1 KiB set each: positions, then colours at +0x200 */
  kTablesAt = 0x28000,   /* one 32-byte table each: the position and colour V#s */
  kLabelAt = 0x29000,
  kIndicesAt = 0x2a000,
  kTargetAt = 0x30000,
  kCopiesAt = 0x40000, /* one 8 KiB slot each */
  kFillWord = 0x5a5a5a5au,
  kFrames = 50,
  kTexturesAt = 0x60000, /* textures A and B, 64x4 RGBA8, 1 KiB each, 4 KiB apart */
  kMemoFrames = 12,
  kMemoDraws = 48,
  /* The resolve's inputs, each of the target's size. */
  kFsrColourAt = 0x70000,
  kFsrMotionAt = 0x72000,
  kFsrDepthAt = 0x74000,
  kFsrConstantsAt = 0x76000,
  kFsrFrames = 4,
  kLeanNopAt = 0x78000,      /* the lean-window case's one-NOP command buffer */
  kRunConstantsAt = 0x7A000, /* 16-byte constant blocks of the native-run case */
  kRunDraws = 8,
  kRunTablesAt = 0x7B000,   /* the native-run-table case's V# tables */
  kTexelTargetAt = 0x38000, /* the native-run-texel case's earlier target */
  kWalkerTableAt = 0x7C000, /* the t11 case's T# and S# table */
  kEmptyDrawsAt = 0x80000,  /* the t36 case's command buffer of empty draws */
  kEmptyDraws = 4096,
  kEmptyBuffers = 64,
  kIndirectArgsAt = 0x8C000, /* the indirect-quads case's argument records */
  kLeanAddAt = 0x8D000,      /* the lean-window case's add program, */
  kLeanAddInAt = 0x8E000,    /* its 64 input words */
  kLeanAddOutAt = 0x8F000,   /* and its 64 output words */
  /* The t48 case's compute queue: its ring, read pointer and label, and the
     64 output words of its formatted add program. */
  kLaneRingAt = 0x90000,
  kLaneRingDwords = 0x4000,
  kLaneReadPtrAt = 0xA0000,
  kLaneLabelAt = 0xA0100,
  kLaneFormatOutAt = 0xA1000,
  /* The t48-lane-frames case's graphics-ring add, and the compute queue's
     second add with its own input words. */
  kLaneGfxOutAt = 0xA2000,
  kLaneSecondOutAt = 0xA3000,
  kLaneSecondInAt = 0xA4000,
};

/* Vertex sets (and their V# tables). */
enum {
  kLeftRed,
  kBottomRightBlue,
  kInRangeGreen,
  kHugeIndices,
  kFrameQuad,
  kStaged,
  kTexLeft,
  kTexRight,
  kFsrQuad,
  kT2Left,
  kT2Right,
  kT11Right,
  kT13Strips, /* eight sets: four strips of texture A's half, then B's */
  kSets = kT13Strips + 8
};

static uint8_t *memory;

static void *at(uint32_t offset) { return memory + offset; }

static void fail(const char *what) {
  check(what, 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}

/* --- the expected picture -------------------------------------------------- */

static uint32_t background(uint32_t x, uint32_t y) { return 0xc0de0000u | (y << 8) | x; }

static uint32_t rgba(uint32_t r, uint32_t g, uint32_t b) {
  return r | (g << 8) | (b << 16) | (0xffu << 24);
}

static void fill_background(uint32_t *pixels) {
  for (uint32_t y = 0; y < kHeight; y++)
    for (uint32_t x = 0; x < kWidth; x++) pixels[y * kWidth + x] = background(x, y);
}

/* Pixels [x0, x1) x [y0, y1): every centre inside the rectangle. */
static void paint(uint32_t *pixels, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                  uint32_t word) {
  for (uint32_t y = y0; y < y1; y++)
    for (uint32_t x = x0; x < x1; x++) pixels[y * kWidth + x] = word;
}

static int same_words(const volatile uint32_t *got, const uint32_t *want, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (got[i] != want[i]) {
      guest_print_hex("  first difference at word ", i);
      guest_print_hex("  read ", got[i]);
      guest_print_hex("  expected ", want[i]);
      return 0;
    }
  return 1;
}

/* --- vertex data ----------------------------------------------------------- */

static float *positions(uint32_t set) { return (float *)at(kVerticesAt + set * 0x400); }
static float *colours(uint32_t set) { return (float *)at(kVerticesAt + set * 0x400 + 0x200); }
static uint32_t *table(uint32_t set) { return (uint32_t *)at(kTablesAt + set * 32); }

/* Record `i` of a set: the pixel position (x, y) as clip coordinates of the
   viewport below, and the colour bytes as c/255. */
static void record(uint32_t set, uint32_t i, uint32_t x, uint32_t y, uint32_t r, uint32_t g,
                   uint32_t b) {
  float *p = positions(set) + 4 * i;
  p[0] = (float)x / (kWidth / 2) - 1.0f;
  p[1] = (float)y / (kHeight / 2) - 1.0f;
  p[2] = 0.0f;
  p[3] = 1.0f;
  float *c = colours(set) + 4 * i;
  c[0] = (float)r / 255.0f;
  c[1] = (float)g / 255.0f;
  c[2] = (float)b / 255.0f;
  c[3] = 1.0f;
}

/* Records first .. first + 5: the rectangle as a list of two triangles. */
static void quad_list(uint32_t set, uint32_t first, uint32_t x0, uint32_t y0, uint32_t x1,
                      uint32_t y1, uint32_t r, uint32_t g, uint32_t b) {
  const uint32_t corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x0, y1}, {x1, y0}, {x1, y1}};
  for (uint32_t i = 0; i < 6; i++) record(set, first + i, corners[i][0], corners[i][1], r, g, b);
}

/* Records first .. first + 3: the rectangle's corners for indices 0,1,2 2,1,3. */
static void quad_corners(uint32_t set, uint32_t first, uint32_t x0, uint32_t y0, uint32_t x1,
                         uint32_t y1, uint32_t r, uint32_t g, uint32_t b) {
  const uint32_t corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
  for (uint32_t i = 0; i < 4; i++) record(set, first + i, corners[i][0], corners[i][1], r, g, b);
}

/* A 32_32_32_32 float V# of `records` records, stride 16. */
static void sharp(uint32_t *v, const void *base, uint32_t records) {
  const uint64_t address = (uint64_t)(uintptr_t)base;
  v[0] = (uint32_t)address;
  v[1] = ((uint32_t)(address >> 32) & 0xff) | (16u << 16);
  v[2] = records;
  v[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7u << 12) | (14u << 15);
}

static void set_table(uint32_t set, uint32_t records) {
  sharp(table(set), positions(set), records);
  sharp(table(set) + 4, colours(set), records);
}

/* --- command buffers ------------------------------------------------------- */

enum {
  kSetContextReg = 0xc0006900,
  kSetShReg = 0xc0007600,
  kSetUconfigReg = 0xc0007900,
};

typedef struct {
  uint32_t *words;
  uint32_t at, capacity;
} Commands;

static uint32_t *reserve(Commands *c, uint32_t count) {
  if (c->at + count > c->capacity) fail("command buffer space");
  uint32_t *span = c->words + c->at;
  c->at += count;
  return span;
}

static void set_regs(Commands *c, uint32_t header, uint32_t reg, const uint32_t *values,
                     uint32_t count) {
  uint32_t *out = reserve(c, count + 2);
  out[0] = header | (count << 16);
  out[1] = reg;
  for (uint32_t i = 0; i < count; i++) out[2 + i] = values[i];
}

static void context(Commands *c, uint32_t reg, uint32_t value) {
  set_regs(c, kSetContextReg, reg, &value, 1);
}

static uint32_t float_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  return v.u;
}

/* VS: 12 VGPRs, 24 SGPRs, four user SGPRs, one parameter, a position with
   four components. PS: colour target 0 as 32_ABGR, one interpolated input,
   all channels. As the demo sets them. */
static uint32_t vs_regs[7], ps_regs[12];

/* Default state, both programs, colour target 0 over `target` (linear
   aligned, 8_8_8_8 UNORM, standard swap), viewport and scissor over the
   whole target. */
static void preamble(Commands *c, uint32_t target) {
  c->at += sceGnmDrawInitDefaultHardwareState350(reserve(c, 256), 256) - 256;
  if (sceGnmSetVsShader(reserve(c, 29), 29, vs_regs, 0) != 0) fail("sceGnmSetVsShader");
  if (sceGnmSetPsShader350(reserve(c, 40), 40, ps_regs) != 0) fail("sceGnmSetPsShader350");
  context(c, 0x191, 0); /* SPI_PS_INPUT_CNTL_0: parameter 0 */
  const uint32_t triangle_list = 4;
  set_regs(c, kSetUconfigReg, 0x242, &triangle_list, 1); /* VGT_PRIMITIVE_TYPE */
  const uint64_t base = (uint64_t)(uintptr_t)at(target);
  const uint32_t colour[13] = {
      (uint32_t)(base >> 8), kWidth / 8 - 1, kWidth * kHeight / 64 - 1, 0, 10u << 2, 8u};
  set_regs(c, kSetContextReg, 0x318, colour, 13); /* CB_COLOR0_BASE .. */
  uint32_t *hint = reserve(c, 2);
  hint[0] = 0xc0001000u;
  hint[1] = ((uint32_t)kHeight << 16) | kWidth;
  context(c, 0x08e, 0xf);        /* CB_TARGET_MASK */
  context(c, 0x202, 0xcc0010);   /* CB_COLOR_CONTROL: normal, copy */
  context(c, 0x1e0, 0x00010001); /* CB_BLEND0_CONTROL: one, zero; off */
  context(c, 0x010, 0);          /* DB_Z_INFO: no depth target */
  context(c, 0x011, 0);          /* DB_STENCIL_INFO */
  context(c, 0x200, 0);          /* DB_DEPTH_CONTROL */
  const uint32_t br = ((uint32_t)kHeight << 16) | kWidth;
  const uint32_t screen[2] = {0, br};
  set_regs(c, kSetContextReg, 0x00c, screen, 2);
  const uint32_t window[3] = {0, 0x80000000u, br};
  set_regs(c, kSetContextReg, 0x080, window, 3);
  const uint32_t generic[2] = {0x80000000u, br};
  set_regs(c, kSetContextReg, 0x090, generic, 2);
  const uint32_t vport_scissor[2] = {0, br};
  set_regs(c, kSetContextReg, 0x094, vport_scissor, 2);
  const uint32_t depth_range[2] = {float_bits(0.0f), float_bits(1.0f)};
  set_regs(c, kSetContextReg, 0x0b4, depth_range, 2);
  /* Pixel x = 32 + 32 * x, pixel y = 8 + 8 * y. */
  const uint32_t vport[6] = {float_bits(kWidth / 2),  float_bits(kWidth / 2),
                             float_bits(kHeight / 2), float_bits(kHeight / 2),
                             float_bits(0.5f),        float_bits(0.5f)};
  set_regs(c, kSetContextReg, 0x10f, vport, 6);
  context(c, 0x206, 0x43f);   /* PA_CL_VTE_CNTL */
  context(c, 0x204, 0x80000); /* PA_CL_CLIP_CNTL */
  context(c, 0x205, 0);       /* PA_SU_SC_MODE_CNTL: no culling */
}

/* The vertex program's user data: the fetch subroutine and the set's table. */
static void use_set(Commands *c, uint32_t set) {
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0x2000);
  const uint64_t sharps = (uint64_t)(uintptr_t)table(set);
  const uint32_t user[4] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                            (uint32_t)(sharps >> 32)};
  set_regs(c, kSetShReg, 0x04c, user, 4); /* SPI_SHADER_USER_DATA_VS_0..3 */
}

static void draw_auto(Commands *c, uint32_t count) {
  if (sceGnmDrawIndexAuto(reserve(c, 7), 7, count, 0) != 0) fail("sceGnmDrawIndexAuto");
}

/* An indexed draw of 32-bit indices. */
static void draw_indexed(Commands *c, const uint32_t *indices, uint32_t count) {
  uint32_t *type = reserve(c, 2);
  type[0] = 0xc0002a00u; /* INDEX_TYPE: 32-bit */
  type[1] = 1;
  if (sceGnmDrawIndex(reserve(c, 10), 10, count, (uint64_t)(uintptr_t)indices, 0, 0) != 0)
    fail("sceGnmDrawIndex");
}

/* ACQUIRE_MEM over all memory for the colour buffer and the texture cache,
   as a game does before it reads a target it drew. */
static void acquire_targets(Commands *c) {
  uint32_t *p = reserve(c, 7);
  p[0] = 0xc0055800u;
  p[1] = (1u << 25) | (1u << 23);
  p[2] = 0xffffffffu;
  p[3] = 0;
  p[4] = 0;
  p[5] = 0;
  p[6] = 10;
}

/* DMA_DATA waiting for its transfer: a copy from memory or a fill word. */
static void dma_copy(Commands *c, uint32_t destination, uint32_t source, uint32_t bytes) {
  dma_data(reserve(c, 7), 1u << 31, (uint64_t)(uintptr_t)at(source),
           (uint64_t)(uintptr_t)at(destination), bytes);
}

static void dma_fill(Commands *c, uint32_t destination, uint32_t word, uint32_t bytes) {
  dma_data(reserve(c, 7), (1u << 31) | (2u << 29), word, (uint64_t)(uintptr_t)at(destination),
           bytes);
}

/* EVENT_WRITE_EOP: caches flushed, then the 32-bit label; with or without
   the interrupt after the write. */
static void end_of_pipe(Commands *c, uint32_t value, int interrupt) {
  const uint64_t address = (uint64_t)(uintptr_t)at(kLabelAt);
  uint32_t *p = reserve(c, 6);
  p[0] = 0xc0044700u;
  p[1] = 0x514;
  p[2] = (uint32_t)address;
  p[3] = ((uint32_t)(address >> 32) & 0xffff) | ((interrupt ? 2u : 0u) << 24) | (1u << 29);
  p[4] = value;
  p[5] = 0;
}

/* WAIT_REG_MEM: the GPU waits until the label word equals `value`. */
static void wait_label(Commands *c, uint32_t value) {
  const uint64_t address = (uint64_t)(uintptr_t)at(kLabelAt);
  uint32_t *p = reserve(c, 7);
  p[0] = 0xc0053c00u;
  p[1] = 0x13; /* memory, equal */
  p[2] = (uint32_t)address;
  p[3] = (uint32_t)(address >> 32);
  p[4] = value;
  p[5] = 0xffffffffu;
  p[6] = 10;
}

static int submit(Commands *c) {
  const uint32_t *dcbs[] = {c->words};
  uint32_t sizes[] = {c->at * 4};
  return sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0 && sceGnmSubmitDone() == 0;
}

static int64_t queue;

static int submit_and_wait(Commands *c) {
  if (!submit(c)) return 0;
  Event event;
  int count = 0;
  return wait_gpu_events(queue, &event, 1, &count) == 0 && count == 1;
}

static volatile uint32_t *label(void) { return (volatile uint32_t *)at(kLabelAt); }
static volatile uint32_t *target(void) { return (volatile uint32_t *)at(kTargetAt); }
static volatile uint32_t *copy_slot(uint32_t i) {
  return (volatile uint32_t *)at(kCopiesAt + i * 0x2000);
}

static void start_commands(Commands *c) {
  c->words = (uint32_t *)at(kCommandsAt);
  c->at = 0;
  c->capacity = 0x10000 / 4;
}

/* --- the cases ------------------------------------------------------------- */

static uint32_t expected[kWidth * kHeight];

/* Red left half, a fill over rows 4 and 5, then a blue bottom-right
   quadrant; copies of the whole target and of 512 bytes from pixel (4, 4). */
static void dma_case(int readback_linear) {
  quad_list(kLeftRed, 0, 0, 0, 32, 16, 255, 0, 0);
  set_table(kLeftRed, 6);
  quad_list(kBottomRightBlue, 0, 32, 8, 64, 16, 0, 0, 255);
  set_table(kBottomRightBlue, 6);
  fill_background((uint32_t *)target());
  const uint32_t inside = 4 * kWidth * 4 + 4 * 4;

  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  use_set(&c, kLeftRed);
  draw_auto(&c, 6);
  acquire_targets(&c);
  dma_fill(&c, kTargetAt + 4 * kWidth * 4, kFillWord, 2 * kWidth * 4);
  use_set(&c, kBottomRightBlue);
  draw_auto(&c, 6);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  dma_copy(&c, kCopiesAt + 0x2000, kTargetAt + inside, 512);
  end_of_pipe(&c, 1, 1);
  check("submission ends", submit_and_wait(&c) && *label() == 1);

  fill_background(expected);
  paint(expected, 0, 0, 32, 16, rgba(255, 0, 0));
  paint(expected, 0, 4, 64, 6, kFillWord);
  paint(expected, 32, 8, 64, 16, rgba(0, 0, 255));
  check("copy of the target", same_words(copy_slot(0), expected, kWidth * kHeight));
  check("copy from inside the target", same_words(copy_slot(1), expected + inside / 4, 128));
  if (readback_linear) check("target in memory", same_words(target(), expected, kWidth * kHeight));

  /* A plain DMA copy (memory no GPU wrote) over the colours the first draw
     read; the same draw again takes the new colours. */
  quad_list(kStaged, 0, 0, 0, 32, 16, 0, 128, 255);
  start_commands(&c);
  preamble(&c, kTargetAt);
  dma_copy(&c, kVerticesAt + kLeftRed * 0x400 + 0x200, kVerticesAt + kStaged * 0x400 + 0x200,
           6 * 16);
  use_set(&c, kLeftRed);
  draw_auto(&c, 6);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt + 0x4000, kTargetAt, kTargetBytes);
  end_of_pipe(&c, 2, 1);
  check("second submission ends", submit_and_wait(&c) && *label() == 2);
  paint(expected, 0, 0, 32, 16, rgba(0, 128, 255));
  check("draw after a copy into its vertex data",
        same_words(copy_slot(2), expected, kWidth * kHeight));
}

/* 50 frames of a full-target quad, each of its own colour; the CPU polls
   the end-of-pipe label and reads the pixels at once. */
static void label_case(void) {
  set_table(kFrameQuad, 6);
  fill_background((uint32_t *)target());
  const uint64_t patience = sceKernelGetTscFrequency() * (GPU_WAIT_MICROSECONDS / 1000000);
  uint32_t wrong_frames = 0, first_wrong = 0, late = 0;
  for (uint32_t frame = 1; frame <= kFrames; frame++) {
    const uint32_t r = (37 * frame + 11) & 255, g = (255 - 5 * frame) & 255,
                   b = (91 * frame + 7) & 255;
    quad_list(kFrameQuad, 0, 0, 0, 64, 16, r, g, b);
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    use_set(&c, kFrameQuad);
    draw_auto(&c, 6);
    end_of_pipe(&c, frame, 0);
    if (!submit(&c)) fail("submission");
    const uint64_t start = sceKernelReadTsc();
    while (*label() != frame) {
      if (sceKernelReadTsc() - start > patience) {
        late++;
        break;
      }
    }
    /* At once: the label means the pixels are in memory. */
    const uint32_t want = rgba(r, g, b);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < kWidth * kHeight; i++) wrong += target()[i] != want;
    if (wrong != 0 && wrong_frames++ == 0) first_wrong = frame;
  }
  guest_print_hex("frames with stale pixels: ", wrong_frames);
  guest_print_hex("first such frame: ", first_wrong);
  check("every label came", late == 0);
  check("50 frames: the pixels are in memory when the label is", wrong_frames == 0);
}

enum { kLeanBatch = 1024, kLeanDcbs = 66 * 1024 };
static const uint32_t *lean_dcbs[kLeanBatch];
static uint32_t lean_sizes[kLeanBatch];

static uint64_t decimal(const char *text) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (uint64_t)(*text - '0');
  return value;
}

static uint64_t target_checksum(void) {
  uint64_t sum = 1469598103934665603ull;
  for (uint32_t i = 0; i < kWidth * kHeight; i++) sum = (sum ^ target()[i]) * 1099511628211ull;
  return sum;
}

/* One frame of a full-target quad in (r, g, b) ending in label `frame`;
   true when the label came and every pixel holds the colour. */
static void indexed_indirect_draw(Commands *c, uint64_t indices);

/* A buffer V# of `records` 4-byte words at `base`. */
static void word_sharp(uint32_t *sharp, uint64_t base, uint32_t records) {
  sharp[0] = (uint32_t)base;
  sharp[1] = (uint32_t)(base >> 32) & 0xff;
  sharp[2] = records;
  sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4u << 12) | (4u << 15);
}

/* One group of 64 threads of the add program at `code_at` from the input
   words to the 64 words at `out_at`: output word i = input word i +
   `addend`. `sh` is the SET_SH_REG header (a compute queue's carries the
   compute flag); the formatted program reads its V#s as 4-byte records. */
static void add_dispatch_from(Commands *c, uint32_t sh, uint32_t code_at, uint32_t in_at,
                              uint32_t out_at, int formatted, uint32_t addend) {
  const uint32_t initiator = 1;
  set_regs(c, sh, 0x200, &initiator, 1); /* COMPUTE_DISPATCH_INITIATOR */
  const uint32_t threads[3] = {64, 1, 1};
  set_regs(c, sh, 0x207, threads, 3); /* COMPUTE_NUM_THREAD_X/Y/Z */
  const uint64_t code = (uint64_t)(uintptr_t)at(code_at);
  const uint32_t program[2] = {(uint32_t)(code >> 8), (uint32_t)(code >> 40)};
  set_regs(c, sh, 0x20c, program, 2); /* COMPUTE_PGM_LO/HI */
  const uint32_t resources[2] = {0x81, (9u << 1) | (1u << 7)};
  set_regs(c, sh, 0x212, resources, 2);
  uint32_t user[9];
  word_sharp(user, (uint64_t)(uintptr_t)at(in_at), formatted ? 64 : 64 * 4);
  word_sharp(user + 4, (uint64_t)(uintptr_t)at(out_at), formatted ? 64 : 64 * 4);
  if (formatted) user[1] |= 4u << 16, user[5] |= 4u << 16; /* stride 4 */
  user[8] = addend;
  set_regs(c, sh, 0x240, user, 9); /* COMPUTE_USER_DATA_0.. */
  uint32_t *p = reserve(c, 5);
  p[0] = 0xc0031502u; /* DISPATCH_DIRECT */
  p[1] = p[2] = p[3] = 1;
  p[4] = 1;
}

static void add_dispatch(Commands *c, uint32_t sh, uint32_t code_at, uint32_t out_at, int formatted,
                         uint32_t addend) {
  add_dispatch_from(c, sh, code_at, kLeanAddInAt, out_at, formatted, addend);
}

static void lean_dispatch(Commands *c, uint32_t addend) {
  add_dispatch(c, kSetShReg, kLeanAddAt, kLeanAddOutAt, 0, addend);
}

/* The t48 case's compute queue (0: the lean-window case, whose dispatch
   rides the graphics ring) and its ring. */
static int lane_vqid;
static Commands lane_ring;
/* With a compute queue: whether the graphics ring dispatches the add
   program too (reading the same input words), into its own words, and the
   compute queue a second add over input words of its own. */
static int lane_gfx_dispatch;
/* With TOVI_GUEST_LANE_READS=1 the t48-lane-frames case's compute queue
   dispatches only shaders/read_words.s, which writes nothing. */
static int lane_read_only;
static volatile uint32_t *lane_label(void) { return (volatile uint32_t *)at(kLaneLabelAt); }

/* The writing programs of frame `frame` on the compute queue. */
static void lane_queue_writes(uint32_t frame) {
  add_dispatch(&lane_ring, kSetShReg | 2, kLeanAddAt, kLeanAddOutAt, 0, frame);
  add_dispatch(&lane_ring, kSetShReg | 2, kShadersAt + 0xC000, kLaneFormatOutAt, 1, frame);
  if (lane_gfx_dispatch)
    add_dispatch_from(&lane_ring, kSetShReg | 2, kLeanAddAt, kLaneSecondInAt, kLaneSecondOutAt, 0,
                      frame);
}

/* A RELEASE_MEM of the queue's label, and the doorbell. */
static void lane_queue_release(uint32_t frame) {
  const uint64_t address = (uint64_t)(uintptr_t)lane_label();
  uint32_t *p = reserve(&lane_ring, 7);
  p[0] = 0xc0054902u; /* RELEASE_MEM: end of pipe, 32-bit data */
  p[1] = 0x514;
  p[2] = 1u << 29;
  p[3] = (uint32_t)address;
  p[4] = (uint32_t)(address >> 32);
  p[5] = frame;
  p[6] = 0;
  sceGnmDingDong((uint32_t)lane_vqid, lane_ring.at);
}

/* Frame `frame`'s work on the compute queue: the add program and its
   formatted twin (or the read-only program alone), then a RELEASE_MEM of
   the queue's label. */
static void lane_queue_dispatch(uint32_t frame) {
  if (lane_read_only) {
    add_dispatch(&lane_ring, kSetShReg | 2, kShadersAt + 0xD000, kLeanAddOutAt, 0, frame);
  } else {
    lane_queue_writes(frame);
  }
  lane_queue_release(frame);
}

/* The words both programs of frame `frame` leave once its label came. */
static int lane_words_right(uint32_t frame) {
  const volatile uint32_t *plain = (const volatile uint32_t *)at(kLeanAddOutAt);
  const volatile uint32_t *formatted = (const volatile uint32_t *)at(kLaneFormatOutAt);
  for (uint32_t i = 0; i < 64; i++) {
    if (lane_read_only) {
      if (((const volatile uint32_t *)at(kLaneGfxOutAt))[i] != 3 * i + frame) return 0;
      continue;
    }
    if (plain[i] != 3 * i + frame || formatted[i] != 3 * i + frame) return 0;
    if (lane_gfx_dispatch &&
        (((const volatile uint32_t *)at(kLaneGfxOutAt))[i] != 3 * i + frame ||
         ((const volatile uint32_t *)at(kLaneSecondOutAt))[i] != 5 * i + frame))
      return 0;
  }
  return 1;
}

static int lean_frame(uint32_t frame, uint32_t r, uint32_t g, uint32_t b, uint32_t *late) {
  quad_list(kFrameQuad, 0, 0, 0, 64, 16, r, g, b);
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  use_set(&c, kFrameQuad);
  /* Indexed, so that the stretch translator behind the lean workers sees
     the draw (it takes no other); every other frame draws the quad
     indirect, which the translator refuses. */
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  if (frame & 1)
    indexed_indirect_draw(&c, (uint64_t)(uintptr_t)indices);
  else
    draw_indexed(&c, indices, 6);
  /* A dispatch beside the draw (in the lean-window case its words stay on
     the GPU: the run reads back no buffers); the t48 case sends it to its
     compute queue. */
  if (lane_vqid == 0) lean_dispatch(&c, frame);
  if (lane_gfx_dispatch) add_dispatch(&c, kSetShReg, kLeanAddAt, kLaneGfxOutAt, 0, frame);
  end_of_pipe(&c, frame, 0);
  /* The GPU waits for the label its own end-of-pipe event writes. */
  wait_label(&c, frame);
  if (lane_vqid != 0 && !lane_gfx_dispatch) lane_queue_dispatch(frame);
  if (!submit(&c)) fail("submission");
  /* Beside the graphics ring's add, the compute queue's work goes after
     it. */
  if (lane_gfx_dispatch) lane_queue_dispatch(frame);
  const uint64_t patience = sceKernelGetTscFrequency() * (GPU_WAIT_MICROSECONDS / 1000000);
  const uint64_t start = sceKernelReadTsc();
  while (*label() != frame || (lane_vqid != 0 && *lane_label() != frame)) {
    if (sceKernelReadTsc() - start > patience) {
      (*late)++;
      return 0;
    }
  }
  if (lane_vqid != 0 && !lane_words_right(frame)) return 0;
  const uint32_t want = rgba(r, g, b);
  for (uint32_t i = 0; i < kWidth * kHeight; i++) {
    if (target()[i] != want) return 0;
  }
  return 1;
}

/* The batch of NOP command buffers the lean and A2 windows count: each a
   single 16-byte NOP. */
static void fill_nop_batch(void) {
  uint32_t *nop = (uint32_t *)at(kLeanNopAt);
  nop[0] = 0xc0021000u;
  nop[1] = nop[2] = nop[3] = 0;
  for (uint32_t i = 0; i < kLeanBatch; i++) {
    lean_dcbs[i] = nop;
    lean_sizes[i] = 16;
  }
}

static void lean_window_case(void) {
  char text[24] = {0};
  const uint64_t ticks = guest_env("TOVI_LEAN_TICKS", text, sizeof text) ? decimal(text) : 0;
  fill_nop_batch();
  memcpy(at(kLeanAddAt), lean_add_words, sizeof lean_add_words);
  uint32_t *add_in = (uint32_t *)at(kLeanAddInAt);
  for (uint32_t i = 0; i < 64; i++) add_in[i] = 3 * i;
  set_table(kFrameQuad, 6);
  fill_background((uint32_t *)target());
  /* The host's time-stamp counter, which the back's window counts. */
  const uint64_t begin = __builtin_ia32_rdtsc();
  uint64_t dcbs = 0;
  uint32_t frame = 0, wrong_frames = 0, first_wrong = 0, late = 0, refused = 0;
  while (dcbs < kLeanDcbs || __builtin_ia32_rdtsc() - begin < ticks) {
    frame++;
    const uint32_t k = frame & 7;
    if (!lean_frame(frame, 32 * k, 255 - 32 * k, 16 + 8 * k, &late) && wrong_frames++ == 0) {
      first_wrong = frame;
    }
    refused += sceGnmSubmitCommandBuffers(kLeanBatch, lean_dcbs, lean_sizes, 0, 0) != 0;
    dcbs += kLeanBatch + 1;
  }
  frame++;
  if (!lean_frame(frame, 12, 34, 56, &late)) wrong_frames++;
  guest_print_hex("frames with wrong pixels: ", wrong_frames);
  guest_print_hex("first such frame: ", first_wrong);
  check("every NOP batch was taken", refused == 0);
  check("every label came", late == 0);
  check("every frame shows its colour", wrong_frames == 0);
  guest_print_hex("target checksum: ", target_checksum());
}

/* Maps compute queue 1 of pipe 0 on the lane ring with its label cleared;
   0 when the map fails. */
static int map_lane_queue(void) {
  *lane_label() = 0;
  lane_ring.words = (uint32_t *)at(kLaneRingAt);
  lane_ring.at = 0;
  lane_ring.capacity = kLaneRingDwords;
  lane_vqid = sceGnmMapComputeQueue(0, 1, (uint64_t)(uintptr_t)lane_ring.words, kLaneRingDwords,
                                    (uint32_t *)at(kLaneReadPtrAt));
  check("map compute queue", lane_vqid > 0);
  return lane_vqid > 0;
}

/* The lean-window frames with each frame's dispatch, beside the formatted
   one, on compute queue 1 of pipe 0, the CPU reading both programs' words
   after the queue's label. */
static void lean_lane_window_case(void) {
  memcpy(at(kShadersAt + 0xC000), lean_add_format, sizeof lean_add_format);
  if (!map_lane_queue()) return;
  lean_window_case();
  uint64_t sum = 1469598103934665603ull;
  const volatile uint32_t *words[2] = {(const volatile uint32_t *)at(kLeanAddOutAt),
                                       (const volatile uint32_t *)at(kLaneFormatOutAt)};
  for (uint32_t k = 0; k < 2; k++) {
    for (uint32_t i = 0; i < 64; i++) sum = (sum ^ words[k][i]) * 1099511628211ull;
  }
  guest_print_hex("dispatch words checksum: ", sum);
  check("unmap compute queue", sceGnmUnmapComputeQueue((uint32_t)lane_vqid) == 0);
}

/* The t48 case's frames for timing (see the case list). */
static void lane_frames_case(void) {
  char text[24] = {0};
  uint64_t frames = guest_env("TOVI_GUEST_FRAMES", text, sizeof text) ? decimal(text) : 40;
  if (frames < 3) frames = 3;
  if (frames > 150) frames = 150; /* what the compute queue's ring holds */
  memcpy(at(kShadersAt + 0xC000), lean_add_format, sizeof lean_add_format);
  memcpy(at(kShadersAt + 0xD000), lane_read_words, sizeof lane_read_words);
  memcpy(at(kLeanAddAt), lean_add_words, sizeof lean_add_words);
  lane_read_only = guest_env("TOVI_GUEST_LANE_READS", text, sizeof text) && text[0] == '1';
  if (!map_lane_queue()) return;
  lane_gfx_dispatch = 1;
  set_table(kFrameQuad, 6);
  fill_background((uint32_t *)target());
  uint32_t *add_in = (uint32_t *)at(kLeanAddInAt);
  uint32_t *second_in = (uint32_t *)at(kLaneSecondInAt);
  uint64_t begin = 0;
  uint32_t wrong_frames = 0, late = 0;
  for (uint32_t frame = 1; frame <= frames; frame++) {
    if (frame == 3) begin = __builtin_ia32_rdtsc();
    for (uint32_t i = 0; i < 64; i++) add_in[i] = 3 * i, second_in[i] = 5 * i;
    const uint32_t k = frame & 7;
    wrong_frames += !lean_frame(frame, 32 * k, 255 - 32 * k, 16 + 8 * k, &late);
  }
  const uint64_t ticks = __builtin_ia32_rdtsc() - begin;
  guest_print_hex("lane frames: ticks per frame ", ticks / (frames - 2));
  guest_print_hex("lane frames: tsc frequency ", sceKernelGetTscFrequency());
  check("every label came", late == 0);
  check("every frame shows its colour and words", wrong_frames == 0);
  guest_print_hex("target checksum: ", target_checksum());
  uint64_t sum = 1469598103934665603ull;
  const volatile uint32_t *words[4] = {(const volatile uint32_t *)at(kLeanAddOutAt),
                                       (const volatile uint32_t *)at(kLaneFormatOutAt),
                                       (const volatile uint32_t *)at(kLaneGfxOutAt),
                                       (const volatile uint32_t *)at(kLaneSecondOutAt)};
  for (uint32_t w = 0; w < 4; w++) {
    for (uint32_t i = 0; i < 64; i++) sum = (sum ^ words[w][i]) * 1099511628211ull;
  }
  guest_print_hex("dispatch words checksum: ", sum);
  check("unmap compute queue", sceGnmUnmapComputeQueue((uint32_t)lane_vqid) == 0);
}

/* Indices 0-3 draw the green left half; 4-9 name a full-target quad past
   the four records; the second draw's indices (past 2^24, up to
   0xfffffff0) name no record of its yellow right half. (Indices whose
   byte offset, index x stride, passes 2^32 and wraps onto the records are
   left out: lavapipe computes that offset in 32 bits.) */
static void vertex_case(void) {
  quad_corners(kInRangeGreen, 0, 0, 0, 32, 16, 0, 255, 0);
  quad_list(kInRangeGreen, 4, 0, 0, 64, 16, 255, 255, 255);
  set_table(kInRangeGreen, 4);
  quad_corners(kHugeIndices, 0, 32, 0, 64, 16, 255, 255, 0);
  set_table(kHugeIndices, 4);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  const uint32_t first[12] = {0, 1, 2, 2, 1, 3, 4, 5, 6, 7, 8, 9};
  const uint32_t huge[12] = {0xfffffff0u, 0xfffffff1u, 0xfffffff2u, 0x01000000u,
                             0x01000001u, 0x01000002u, 0x01000002u, 0x01000001u,
                             0x01000003u, 0x0ffffff0u, 0x0ffffff1u, 0x0ffffff2u};
  for (uint32_t i = 0; i < 12; i++) indices[i] = first[i];
  for (uint32_t i = 0; i < 12; i++) indices[16 + i] = huge[i];
  fill_background((uint32_t *)target());

  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  use_set(&c, kInRangeGreen);
  draw_indexed(&c, indices, 12);
  use_set(&c, kHugeIndices);
  draw_indexed(&c, indices + 16, 12);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, 1, 1);
  check("submission ends", submit_and_wait(&c) && *label() == 1);

  fill_background(expected);
  paint(expected, 0, 0, 32, 16, rgba(0, 255, 0));
  check("only in-range triangles show", same_words(copy_slot(0), expected, kWidth * kHeight));
}

/* The draw packet of the last draw_indexed: its trailer's marker word. */
static uint32_t native_marked(const Commands *c, uint32_t packet_at) {
  return c->words[packet_at + 7] == 0x4e415431u ? 1u : 0u;
}

static void native_case(void) {
  quad_corners(kInRangeGreen, 0, 0, 0, 32, 16, 0, 255, 0);
  set_table(kInRangeGreen, 4);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
  for (uint32_t i = 0; i < 6; i++) indices[i] = quad[i];
  fill_background((uint32_t *)target());
  void *gone = 0;
  check("map and unmap a region", sceKernelMapFlexibleMemory(&gone, 0x10000, 0x33, 0) == 0 &&
                                      sceKernelMunmap(gone, 0x10000) == 0);

  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  uint32_t marked = 0;
  use_set(&c, kInRangeGreen);
  for (int i = 0; i < 2; i++) {
    draw_indexed(&c, indices, 6);
    marked += native_marked(&c, c.at - 10);
  }
  uint32_t spare[10];
  check("null command buffer refused",
        sceGnmDrawIndex(0, 10, 6, (uint64_t)(uintptr_t)indices, 0, 0) != 0);
  check("short command buffer refused",
        sceGnmDrawIndex(spare, 9, 6, (uint64_t)(uintptr_t)indices, 0, 0) != 0);
  check("unmapped command buffer refused",
        sceGnmDrawIndex((uint32_t *)gone, 10, 6, (uint64_t)(uintptr_t)indices, 0, 0) != 0);
  draw_indexed(&c, indices, 6);
  marked += native_marked(&c, c.at - 10);
  /* Indices in memory the game unmapped: the draw reaches the GPU, which
     refuses it. */
  draw_indexed(&c, (const uint32_t *)gone, 6);
  marked += native_marked(&c, c.at - 10);
  /* 2^32-1 indices from mapped memory: 16 GiB of them run past the mapping;
     the GPU refuses the draw and the rest of the submission goes on. */
  draw_indexed(&c, indices, 0xffffffffu);
  marked += native_marked(&c, c.at - 10);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, 1, 1);
  check("submission ends", submit_and_wait(&c) && *label() == 1);

  fill_background(expected);
  paint(expected, 0, 0, 32, 16, rgba(0, 255, 0));
  check("only the sound draws show", same_words(copy_slot(0), expected, kWidth * kHeight));
  uint64_t sum = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < kWidth * kHeight; i++) sum = (sum ^ copy_slot(0)[i]) * 0x100000001b3ull;
  guest_print_hex("native records: ", marked);
  guest_print_hex("target checksum: ", sum);
}

/* The eight quads the native-run draws leave on the first copy. */
static void check_eight_quads(void) {
  fill_background(expected);
  for (uint32_t i = 0; i < kRunDraws; i++) {
    const uint32_t y = (i % 2) * 8;
    paint(expected, 8 * i, y, 8 * i + 8, y + 8, rgba(30 * i, 250 - 30 * i, 255));
  }
  check("the eight quads show", same_words(copy_slot(0), expected, kWidth * kHeight));
}

/* One submission of the native-run draws, ending with label value `round`.
   `hostile` 1 adds the refused draws; 2 names a decoy constant block in
   each draw's user data and rewrites it to the right one in the command
   buffer after the draw call (what the GPU reads is the rewritten one); 3 adds
   draws of misaligned indices and one with reserved stencil and cull
   registers inside the run; 4 rewrites only draw 5's constant block after
   its call; 5 reads the constant block's V# from a table in memory
   (shaders/table_vertex.s), a decoy there at the call, rewritten after it;
   6 writes the constant blocks into `gone`, a mapping it unmaps before the
   submission; 7 reads the V# two tables deep (shaders/nested_vertex.s) and
   rewrites one word of the V# or the outer table's pointer after the call;
   8 gives each draw a vertex-buffer table whose position V#'s base word is
   put right after the call; 9 reads the V# from a table (as 5) that holds a
   decoy at the call and that a DMA ahead of the draws puts right; 11 gives
   each draw streams of its own, whole vertices on in the same buffer, and
   ends with a draw of another vertex program off the target; 12 as 11 with
   the colours read from one record by a V# of stride 0; 13 first draws a
   white quad over another target (`kTexelTargetAt`) and then gives every
   draw the same V# of that target's memory, which its program
   (shaders/texel_vertex.s) reads as a formatted buffer to scale its
   colour by the first texel, the colour then naming where the draw
   samples texture A. */
/* Draw `i`'s decoy constant block: the mirrored place, full red. */
static const float *decoy_constant(uint32_t i) {
  float *decoy = (float *)at(kRunConstantsAt + 16 * (kRunDraws + i));
  decoy[0] = 0.25f * (float)(kRunDraws - 1 - i);
  decoy[1] = (i % 2) != 0 ? 0.0f : 1.0f;
  decoy[2] = 1.0f;
  decoy[3] = 0.0f;
  return decoy;
}

/* The region a thread unmaps after `delay` microseconds. */
static struct {
  void *region;
  unsigned delay;
  volatile int done;
} racing_unmap;

static void *unmap_after_delay(void *argument) {
  (void)argument;
  if (racing_unmap.delay != 0) sceKernelUsleep(racing_unmap.delay);
  racing_unmap.done = sceKernelMunmap(racing_unmap.region, 0x10000) == 0;
  return 0;
}

static uint32_t *texture(uint32_t which);
static void write_texture(uint32_t which, uint32_t seed);
static void texture_sharp(uint32_t *t, uint64_t address);
static void pixel_user(Commands *c, const uint32_t *tsharp);

/* The native-run-texel case's pixel program registers (shaders/
   texture_pixel.s) and its T# of texture A. */
static uint32_t texel_run_ps[12];
static uint32_t texel_run_texture[8];

static void native_run_submit(int hostile, void *gone, const uint32_t *indices, uint32_t round) {
  Commands c;
  start_commands(&c);
  if (hostile == 13) {
    /* The earlier target: a white quad over all of it, drawn by the demo's
       vertex program; the run reads its memory afterwards. */
    uint32_t run_vs[7];
    memcpy(run_vs, vs_regs, sizeof run_vs);
    vs_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt) >> 8);
    vs_regs[3] = 4u << 1;
    preamble(&c, kTexelTargetAt);
    memcpy(vs_regs, run_vs, sizeof run_vs);
    use_set(&c, kLeftRed);
    draw_indexed(&c, indices, 6);
    /* The run's draws sample texture A where their colour points. */
    uint32_t plain_ps[12];
    memcpy(plain_ps, ps_regs, sizeof plain_ps);
    memcpy(ps_regs, texel_run_ps, sizeof plain_ps);
    preamble(&c, kTargetAt);
    memcpy(ps_regs, plain_ps, sizeof plain_ps);
    pixel_user(&c, texel_run_texture);
  } else {
    preamble(&c, kTargetAt);
  }
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0x2000);
  const uint64_t sharps = (uint64_t)(uintptr_t)table(kInRangeGreen);
  uint32_t user[12] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                       (uint32_t)(sharps >> 32)};
  if (hostile == 1) {
    /* A constant block in memory the game unmapped (draw 0 paints over
       what it draws). */
    sharp(user + 4, gone, 1);
    set_regs(&c, kSetShReg, 0x04c, user, 8);
    draw_indexed(&c, indices, 6);
  }
  if (hostile == 9) {
    /* Each draw's table holds a decoy V# at its call; a DMA ahead of the
       draws in the same command buffer copies the right V#s over them. */
    for (uint32_t i = 0; i < kRunDraws; i++) {
      const float *decoy = decoy_constant(i);
      sharp((uint32_t *)at(kRunTablesAt + 16 * i), decoy, 1);
      sharp((uint32_t *)at(kRunTablesAt + 0x100 + 16 * i), at(kRunConstantsAt + 16 * i), 1);
    }
    dma_copy(&c, kRunTablesAt, kRunTablesAt + 0x100, 16 * kRunDraws);
  }
  for (uint32_t i = 0; i < kRunDraws; i++) {
    if (hostile == 1 && i == 4) {
      /* Inside the run: indices in unmapped memory, and 2^32-1 of them
         from mapped memory; the GPU refuses both. */
      draw_indexed(&c, (const uint32_t *)gone, 6);
      draw_indexed(&c, indices, 0xffffffffu);
    }
    if (hostile == 3 && i == 4) {
      /* Inside the run, with draw 3's constant: 32-bit indices 2 bytes off
         their alignment (their values name no vertex), then the quad again
         with the stencil and cull registers at reserved values (every face
         culled), then the registers as before. */
      draw_indexed(&c, (const uint32_t *)((const uint8_t *)indices + 2), 6);
      context(&c, 0x200, 0xffffffffu); /* DB_DEPTH_CONTROL */
      context(&c, 0x10b, 0xffffffffu); /* DB_STENCIL_CONTROL */
      context(&c, 0x205, 0xffffffffu); /* PA_SU_SC_MODE_CNTL */
      draw_indexed(&c, indices, 6);
      draw_indexed(&c, (const uint32_t *)((const uint8_t *)indices + 2), 6);
      context(&c, 0x200, 0);
      context(&c, 0x10b, 0);
      context(&c, 0x205, 0);
    }
    float *constant = hostile == 6 || hostile == 10 ? (float *)gone + 4 * i
                                                    : (float *)at(kRunConstantsAt + 16 * i);
    constant[0] = 0.25f * (float)i;           /* 8 pixels right a draw */
    constant[1] = (i % 2) != 0 ? 1.0f : 0.0f; /* odd draws 8 pixels down */
    constant[2] = (float)(30 * i) / 255.0f;
    constant[3] = (float)(250 - 30 * i) / 255.0f;
    if (hostile == 11 || hostile == 12) {
      /* Draw i's streams begin at records 4i to 4i+3 of the set, which hold
         its quad already in its place: the constant moves it only down. 12
         reads every vertex's colour from the set's first colour record (a
         V# of stride 0 and 16 bytes), the same for every draw. */
      constant[0] = 0.0f;
      uint32_t *streams = (uint32_t *)at(kRunTablesAt + 0x800 + 32 * i);
      sharp(streams, positions(kInRangeGreen) + 16 * i, 4);
      if (hostile == 12) {
        sharp(streams + 4, colours(kInRangeGreen), 16);
        streams[5] &= 0xffffu; /* stride 0 */
      } else {
        sharp(streams + 4, colours(kInRangeGreen) + 16 * i, 4);
      }
      user[2] = (uint32_t)(uintptr_t)streams;
      user[3] = (uint32_t)((uint64_t)(uintptr_t)streams >> 32);
      sharp(user + 4, constant, 1);
      set_regs(&c, kSetShReg, 0x04c, user, 8);
      draw_indexed(&c, indices, 6);
      continue;
    }
    /* 2 rewrites every draw's constant after the call, 4 only draw 5's. */
    const int rewritten = hostile == 2 || (hostile == 4 && i == 5);
    if (rewritten) {
      const float *decoy = decoy_constant(i);
      sharp(user + 4, decoy, 1);
    } else {
      sharp(user + 4, constant, 1);
    }
    uint32_t *regs = c.words + c.at + 2;
    if (hostile == 7) {
      /* The V# two tables deep (shaders/nested_vertex.s), a decoy at the
         call; after it, even draws get the right block by the V#'s base
         word alone, odd draws by the outer table's pointer moved to a
         table holding the right V#. */
      uint32_t *outer = (uint32_t *)at(kRunTablesAt + 0x200 + 16 * i);
      uint32_t *inner = (uint32_t *)at(kRunTablesAt + 0x400 + 16 * i);
      uint32_t *right = (uint32_t *)at(kRunTablesAt + 0x600 + 16 * i);
      const float *decoy = decoy_constant(i);
      sharp(inner, decoy, 1);
      sharp(right, constant, 1);
      outer[0] = (uint32_t)(uintptr_t)inner;
      outer[1] = (uint32_t)((uint64_t)(uintptr_t)inner >> 32);
      user[4] = (uint32_t)(uintptr_t)outer;
      user[5] = (uint32_t)((uint64_t)(uintptr_t)outer >> 32);
      user[6] = user[7] = 0;
      set_regs(&c, kSetShReg, 0x04c, user, 8);
      draw_indexed(&c, indices, 6);
      if (i % 2 == 0) {
        inner[0] = (uint32_t)(uintptr_t)constant;
      } else {
        outer[0] = (uint32_t)(uintptr_t)right;
        outer[1] = (uint32_t)((uint64_t)(uintptr_t)right >> 32);
      }
      continue;
    }
    if (hostile == 8) {
      /* A vertex-buffer table of the draw's own whose position V# starts
         one vertex late at the call (another quad's corners); after it,
         the V#'s base word alone is put right. */
      uint32_t *streams = (uint32_t *)at(kRunTablesAt + 0x800 + 32 * i);
      memcpy(streams, table(kInRangeGreen), 32);
      streams[0] += 16;
      user[2] = (uint32_t)(uintptr_t)streams;
      user[3] = (uint32_t)((uint64_t)(uintptr_t)streams >> 32);
      sharp(user + 4, constant, 1);
      set_regs(&c, kSetShReg, 0x04c, user, 8);
      draw_indexed(&c, indices, 6);
      streams[0] -= 16;
      continue;
    }
    if (hostile == 10) {
      /* The V# in a table of the draw's own in `gone` too. */
      uint32_t *entry = (uint32_t *)((uint8_t *)gone + 0x1000 + 16 * i);
      sharp(entry, constant, 1);
      user[4] = (uint32_t)(uintptr_t)entry;
      user[5] = (uint32_t)((uint64_t)(uintptr_t)entry >> 32);
      user[6] = user[7] = 0;
      set_regs(&c, kSetShReg, 0x04c, user, 8);
      draw_indexed(&c, indices, 6);
      continue;
    }
    if (hostile == 13) {
      /* The earlier target's pixels as 8_8_8_8 unorm texels, 4 bytes each. */
      sharp(user + 4, constant, 1);
      sharp(user + 8, at(kTexelTargetAt), kWidth * kHeight);
      user[9] = (user[9] & 0xffffu) | (4u << 16);
      user[11] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (10u << 15);
      set_regs(&c, kSetShReg, 0x04c, user, 12);
      draw_indexed(&c, indices, 6);
      continue;
    }
    if (hostile == 9) {
      const uint64_t entry = (uint64_t)(uintptr_t)at(kRunTablesAt + 16 * i);
      user[4] = (uint32_t)entry;
      user[5] = (uint32_t)(entry >> 32);
      user[6] = user[7] = 0;
      set_regs(&c, kSetShReg, 0x04c, user, 8);
      draw_indexed(&c, indices, 6);
      continue;
    }
    if (hostile == 5) {
      /* The V# in a table of the draw's own, a decoy there at the call,
         rewritten in memory to the right one after it. */
      uint32_t *entry = (uint32_t *)at(kRunTablesAt + 16 * i);
      const float *decoy = decoy_constant(i);
      sharp(entry, decoy, 1);
      user[4] = (uint32_t)(uintptr_t)entry;
      user[5] = (uint32_t)((uint64_t)(uintptr_t)entry >> 32);
      user[6] = user[7] = 0;
      set_regs(&c, kSetShReg, 0x04c, user, 8);
      draw_indexed(&c, indices, 6);
      sharp(entry, constant, 1);
      continue;
    }
    set_regs(&c, kSetShReg, 0x04c, user, 8); /* SPI_SHADER_USER_DATA_VS_0..7 */
    draw_indexed(&c, indices, 6);
    if (rewritten) sharp(regs + 4, constant, 1);
  }
  if (hostile == 11 || hostile == 12) {
    /* Then a draw of another vertex program (shaders/table_vertex.s) with
       the same state and vertex formats, moved off the target: another
       pipeline ends the run. */
    float *away = (float *)at(kRunConstantsAt + 16 * (2 * kRunDraws));
    away[0] = 4.0f;
    away[1] = away[2] = away[3] = 0.0f;
    uint32_t *entry = (uint32_t *)at(kRunTablesAt + 0x300);
    sharp(entry, away, 1);
    const uint32_t program = vs_regs[0];
    vs_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x9000) >> 8);
    if (sceGnmSetVsShader(reserve(&c, 29), 29, vs_regs, 0) != 0) fail("sceGnmSetVsShader");
    vs_regs[0] = program;
    user[2] = (uint32_t)sharps;
    user[3] = (uint32_t)(sharps >> 32);
    user[4] = (uint32_t)(uintptr_t)entry;
    user[5] = (uint32_t)((uint64_t)(uintptr_t)entry >> 32);
    user[6] = user[7] = 0;
    set_regs(&c, kSetShReg, 0x04c, user, 8);
    draw_indexed(&c, indices, 6);
  }
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, round, 1);
  /* 6: the constant blocks' memory is given back before the submission. */
  if (hostile == 6) check("unmap the constant blocks", sceKernelMunmap(gone, 0x10000) == 0);
  /* 10: another thread gives them back while the submission runs. */
  ScePthread unmapper = 0;
  racing_unmap.region = gone;
  racing_unmap.delay = 37 * round % 400;
  if (hostile == 10)
    check("start the unmapper",
          scePthreadCreate(&unmapper, 0, unmap_after_delay, &racing_unmap, "unmapper") == 0);
  check("submission ends", submit_and_wait(&c) && *label() == round);
  if (hostile == 10)
    check("the unmapper ends", scePthreadJoin(unmapper, 0) == 0 && racing_unmap.done);
}

static void native_run_case(int hostile) {
  void *gone = 0;
  if (hostile)
    check("map and unmap a region", sceKernelMapFlexibleMemory(&gone, 0x10000, 0x33, 0) == 0 &&
                                        sceKernelMunmap(gone, 0x10000) == 0);
  quad_corners(kInRangeGreen, 0, 0, 0, 8, 8, 0, 0, 255);
  if (hostile == 11 || hostile == 12)
    for (uint32_t i = 1; i < kRunDraws; i++)
      quad_corners(kInRangeGreen, 4 * i, 8 * i, 0, 8 * i + 8, 8, 0, 0, 255);
  set_table(kInRangeGreen, 4);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
  for (uint32_t i = 0; i < 6; i++) indices[i] = quad[i];
  fill_background((uint32_t *)target());
  uint32_t plain_vs[7];
  memcpy(plain_vs, vs_regs, sizeof plain_vs);
  const uint32_t program = hostile == 5 || hostile == 9 || hostile == 10 ? 0x9000
                           : hostile == 7                                ? 0xA000
                           : hostile == 13                               ? 0xE000
                                                                         : 0x7000;
  if (hostile == 13) {
    memcpy(at(kShadersAt + 0xE000), texel_vertex, sizeof texel_vertex);
    /* The earlier target's memory holds no white before its draw: a read
       that missed the draw's pixels would darken every quad. */
    memset(at(kTexelTargetAt), 0, kTargetBytes);
    quad_corners(kLeftRed, 0, 0, 0, kWidth, kHeight, 255, 255, 255);
    set_table(kLeftRed, 4);
    write_texture(0, 5);
    texture_sharp(texel_run_texture, (uint64_t)(uintptr_t)texture(0));
    memcpy(texel_run_ps, ps_regs, sizeof texel_run_ps);
    texel_run_ps[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x3000) >> 8);
    texel_run_ps[3] = 12u << 1; /* twelve user SGPRs */
  }
  vs_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + program) >> 8);
  vs_regs[3] = (hostile == 13 ? 12u : 8u) << 1; /* eight (twelve) user SGPRs */

  /* The same draws in two submissions. Native recording derives a draw at
     the game's call only from a program the GPU side has already built and
     published: the first submission's draws are recorded without GPU
     records (their pipeline is built after the call), the second's with
     them. */
  if (hostile == 10) {
    /* Each submission's constant blocks and V# tables in a mapping of their
       own that another thread unmaps while the submission runs, after a
       delay that differs by round: what the draws read is the driver's to
       decide, but every submission ends. */
    for (uint32_t round = 1; round <= 16; round++) {
      check("map the constant blocks", sceKernelMapFlexibleMemory(&gone, 0x10000, 0x33, 0) == 0);
      native_run_submit(hostile, gone, indices, round);
    }
    memcpy(vs_regs, plain_vs, sizeof plain_vs);
    return;
  }
  if (hostile == 6) {
    /* Each submission's constant blocks in a mapping of their own, unmapped
       after the calls and before the submission. */
    for (uint32_t round = 1; round <= 2; round++) {
      check("map the constant blocks", sceKernelMapFlexibleMemory(&gone, 0x10000, 0x33, 0) == 0);
      native_run_submit(hostile, gone, indices, round);
    }
    memcpy(vs_regs, plain_vs, sizeof plain_vs);
    uint64_t sum = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < kWidth * kHeight; i++)
      sum = (sum ^ copy_slot(0)[i]) * 0x100000001b3ull;
    guest_print_hex("target checksum: ", sum);
    return;
  }
  native_run_submit(hostile, gone, indices, 1);
  native_run_submit(hostile, gone, indices, 2);
  /* A third time: the second ring run finds the spans the first
     synchronised. */
  if (hostile == 4) native_run_submit(hostile, gone, indices, 3);
  memcpy(vs_regs, plain_vs, sizeof plain_vs);

  if (hostile != 13) check_eight_quads();
  uint64_t sum = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < kWidth * kHeight; i++) sum = (sum ^ copy_slot(0)[i]) * 0x100000001b3ull;
  guest_print_hex("target checksum: ", sum);
  if (hostile == 13) {
    const volatile uint32_t *earlier = (const volatile uint32_t *)at(kTexelTargetAt);
    uint64_t bytes = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < kWidth * kHeight; i++) bytes = (bytes ^ earlier[i]) * 0x100000001b3ull;
    guest_print_hex("earlier target checksum: ", bytes);
  }
}

/* 64 submissions of one command buffer of 4,096 draws of no vertices, and
   a last labelled submission. */
static void empty_draws_census(void) {
  uint32_t *words = (uint32_t *)at(kEmptyDrawsAt);
  for (uint32_t i = 0; i < kEmptyDraws; i++) {
    words[3 * i] = 0xc0012d00u; /* DRAW_INDEX_AUTO */
    words[3 * i + 1] = 0;       /* no vertices */
    words[3 * i + 2] = 2;       /* auto index */
  }
  for (uint32_t i = 0; i < kEmptyBuffers; i++) {
    lean_dcbs[i] = words;
    lean_sizes[i] = kEmptyDraws * 12;
  }
  check("the empty draws were taken",
        sceGnmSubmitCommandBuffers(kEmptyBuffers, lean_dcbs, lean_sizes, 0, 0) == 0);
  Commands c;
  start_commands(&c);
  end_of_pipe(&c, 3, 1);
  check("the last submission ends", submit_and_wait(&c) && *label() == 3);
}

/* The native-run draws, then the empty draws. */
static void native_census_case(void) {
  native_run_case(0);
  empty_draws_census();
}

/* The hostile native-run draws (a constant block in unmapped memory,
   indices in unmapped memory and 2^32-1 of them inside the run), then the
   native-run draws whose constant blocks are rewritten after their calls,
   then the empty draws. */
static void native_hostile_census_case(void) {
  native_run_case(1);
  native_run_case(2);
  native_run_case(5);
  empty_draws_census();
}

/* SET_BASE to `base`, then DRAW_INDEX_INDIRECT (indexed) or DRAW_INDIRECT
   of the record at `offset`; with `count` other than 1, the _MULTI form of
   `count` records `stride` bytes apart. */
static void indirect_quad(Commands *c, int indexed, uint64_t base, uint32_t offset, uint32_t count,
                          uint32_t stride) {
  uint32_t *p = reserve(c, 4);
  p[0] = 0xc0021100u; /* SET_BASE: the indirect arguments */
  p[1] = 1;
  p[2] = (uint32_t)base;
  p[3] = (uint32_t)(base >> 32);
  if (count == 1) {
    p = reserve(c, 5);
    p[0] = indexed ? 0xc0032500u : 0xc0032400u;
  } else {
    p = reserve(c, 7);
    p[0] = indexed ? 0xc0053800u : 0xc0052c00u;
    p[4] = count;
    p[5] = stride;
  }
  p[1] = offset;
  p[2] = 0; /* no base-vertex register */
  p[3] = 0; /* no start-instance register */
  p[count == 1 ? 4 : 6] = indexed ? 0 : 2;
}

/* INDEX_TYPE, INDEX_BASE and INDEX_BUFFER_SIZE for `count` 32-bit indices
   at `address`. */
static void index_buffer(Commands *c, uint64_t address, uint32_t count) {
  uint32_t *p = reserve(c, 7);
  p[0] = 0xc0002a00u; /* INDEX_TYPE: 32-bit */
  p[1] = 1;
  p[2] = 0xc0012600u; /* INDEX_BASE */
  p[3] = (uint32_t)address;
  p[4] = (uint32_t)(address >> 32);
  p[5] = 0xc0001300u; /* INDEX_BUFFER_SIZE */
  p[6] = count;
}

/* One indexed indirect draw of 6 32-bit indices at `indices` (the
   arguments {6, 1, 0, 0, 0} in the run's constants page). */
static void indexed_indirect_draw(Commands *c, uint64_t indices) {
  uint32_t *arguments = (uint32_t *)at(kRunConstantsAt + 0x200);
  const uint32_t draw_arguments[5] = {6, 1, 0, 0, 0};
  memcpy(arguments, draw_arguments, sizeof draw_arguments);
  index_buffer(c, indices, 6);
  indirect_quad(c, 1, (uint64_t)(uintptr_t)arguments, 0, 1, 0);
}

/* An indexed quad on the left (2,0)-(30,16) and a non-indexed one on the
   right (34,0)-(62,16), drawn directly, then from argument records (the
   indexed one 32 bytes past the base; the non-indexed one from vertex 6),
   then directly again followed by indirect draws of a
   full-target white quad that must all be refused: records in unmapped
   memory, 2 bytes off a multiple of 4, at an offset past the mapping,
   running past its end, and 2^32-1 records in the _MULTI forms. Each
   frame's copy must hold the direct frame's pixels. */
static void indirect_quads_case(void) {
  quad_list(kLeftRed, 0, 2, 0, 30, 16, 255, 64, 0);
  set_table(kLeftRed, 6);
  quad_list(kBottomRightBlue, 0, 0, 0, 0, 16, 9, 9, 9); /* no area */
  quad_list(kBottomRightBlue, 6, 34, 0, 62, 16, 0, 96, 255);
  set_table(kBottomRightBlue, 12);
  quad_list(kStaged, 0, 0, 0, 64, 16, 255, 255, 255);
  set_table(kStaged, 6);
  /* The indices lie 8 KiB into the buffer that holds them (it starts with
     the V# tables): bound at an offset. */
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  uint32_t *args = (uint32_t *)at(kIndirectArgsAt);
  const uint32_t indexed_record[5] = {6, 1, 0, 0, 0};
  const uint32_t plain_record[4] = {6, 1, 6, 0};
  memcpy(args + 8, indexed_record, sizeof indexed_record);
  memcpy(args, plain_record, sizeof plain_record);
  const uint64_t base = (uint64_t)(uintptr_t)args;
  void *edge = 0;
  check("map a region and unmap its upper half",
        sceKernelMapFlexibleMemory(&edge, 0x20000, 0x33, 0) == 0 &&
            sceKernelMunmap((uint8_t *)edge + 0x10000, 0x10000) == 0);
  /* Records in the unmapped half, and records whose last 8 bytes lie in
     it. */
  const uint64_t gone_at = (uint64_t)(uintptr_t)edge + 0x10000;
  uint32_t *straddle = (uint32_t *)((uint8_t *)edge + 0x10000 - 12);
  memcpy(straddle, indexed_record, 12);
  fill_background(expected);
  paint(expected, 2, 0, 30, 16, rgba(255, 64, 0));
  paint(expected, 34, 0, 62, 16, rgba(0, 96, 255));
  for (uint32_t frame = 1; frame <= 3; frame++) {
    fill_background((uint32_t *)target());
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    if (frame == 2) {
      use_set(&c, kLeftRed);
      index_buffer(&c, (uint64_t)(uintptr_t)indices, 6);
      indirect_quad(&c, 1, base, 32, 1, 0);
      use_set(&c, kBottomRightBlue);
      indirect_quad(&c, 0, base, 0, 1, 0);
    } else {
      use_set(&c, kLeftRed);
      draw_indexed(&c, indices, 6);
      use_set(&c, kBottomRightBlue);
      if (sceGnmDrawIndexAuto(reserve(&c, 7), 7, 12, 0) != 0) fail("sceGnmDrawIndexAuto");
      /* The first six records have no area: the draw of records 6-11. */
    }
    if (frame == 3) {
      use_set(&c, kStaged);
      index_buffer(&c, (uint64_t)(uintptr_t)indices, 6);
      for (int indexed = 0; indexed < 2; indexed++) {
        indirect_quad(&c, indexed, gone_at, 0, 1, 0);
        indirect_quad(&c, indexed, base + 2, 0, 1, 0);
        indirect_quad(&c, indexed, base, 0xfffffff0u, 1, 0);
        indirect_quad(&c, indexed, (uint64_t)(uintptr_t)straddle, 0, 1, 0);
        indirect_quad(&c, indexed, base, 0, 0xffffffffu, indexed ? 20 : 16);
      }
    }
    acquire_targets(&c);
    dma_copy(&c, kCopiesAt + (frame - 1) * 0x2000, kTargetAt, kTargetBytes);
    end_of_pipe(&c, frame, 1);
    check("submission ends", submit_and_wait(&c) && *label() == frame);
  }
  check("the direct quads show", same_words(copy_slot(0), expected, kWidth * kHeight));
  /* Each half on its own: the left one the indexed quad's. */
  int left = 1, right = 1;
  for (uint32_t i = 0; i < kWidth * kHeight; i++) {
    if (copy_slot(1)[i] == expected[i]) continue;
    if (i % kWidth < kWidth / 2)
      left = 0;
    else
      right = 0;
  }
  check("the indexed indirect quad shows as the direct one", left);
  check("the non-indexed indirect quad shows as the direct one", right);
  check("the refused indirect draws leave the direct quads",
        same_words(copy_slot(2), expected, kWidth * kHeight));
  uint64_t sum = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < 3 * kWidth * kHeight; i++)
    sum = (sum ^ copy_slot(i / (kWidth * kHeight))[i % (kWidth * kHeight)]) * 0x100000001b3ull;
  guest_print_hex("target checksum: ", sum);
}

/* A dispatch of the add program writes the argument records of an
   indexed and a non-indexed indirect draw (its input plus 0), each of
   2^32-1 indices or vertices and 2^32-1 instances, which the draws of the
   same command buffer read: the host bounds them on the GPU (the indices
   bound, the vertex records past the first vertex, the instances by its
   work cap), so the submission ends with the quads drawn as the direct
   ones. The quads are 2 by 2 pixels (each instance draws them again).
   Frame 1 draws them directly, frame 2 from the written records. */
static void shader_written_counts_case(void) {
  quad_list(kLeftRed, 0, 2, 0, 4, 2, 255, 64, 0);
  set_table(kLeftRed, 6);
  quad_list(kBottomRightBlue, 0, 0, 0, 0, 16, 9, 9, 9); /* no area */
  quad_list(kBottomRightBlue, 6, 34, 0, 36, 2, 0, 96, 255);
  set_table(kBottomRightBlue, 12);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  memcpy(at(kLeanAddAt), lean_add_words, sizeof lean_add_words);
  uint32_t *add_in = (uint32_t *)at(kLeanAddInAt);
  memset(add_in, 0, 64 * 4);
  const uint32_t plain_record[4] = {0xffffffffu, 0xffffffffu, 6, 0};
  const uint32_t indexed_record[5] = {0xffffffffu, 0xffffffffu, 0, 0, 0};
  memcpy(add_in, plain_record, sizeof plain_record);
  memcpy(add_in + 8, indexed_record, sizeof indexed_record);
  uint32_t *args = (uint32_t *)at(kIndirectArgsAt);
  memset(args, 0, 64 * 4);
  const uint64_t base = (uint64_t)(uintptr_t)args;
  fill_background(expected);
  paint(expected, 2, 0, 4, 2, rgba(255, 64, 0));
  paint(expected, 34, 0, 36, 2, rgba(0, 96, 255));
  for (uint32_t frame = 1; frame <= 2; frame++) {
    fill_background((uint32_t *)target());
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    if (frame == 2) {
      add_dispatch(&c, kSetShReg, kLeanAddAt, kIndirectArgsAt, 0, 0);
      use_set(&c, kLeftRed);
      index_buffer(&c, (uint64_t)(uintptr_t)indices, 6);
      indirect_quad(&c, 1, base, 32, 1, 0);
      use_set(&c, kBottomRightBlue);
      indirect_quad(&c, 0, base, 0, 1, 0);
    } else {
      use_set(&c, kLeftRed);
      draw_indexed(&c, indices, 6);
      use_set(&c, kBottomRightBlue);
      draw_auto(&c, 12);
    }
    acquire_targets(&c);
    dma_copy(&c, kCopiesAt + (frame - 1) * 0x2000, kTargetAt, kTargetBytes);
    end_of_pipe(&c, frame, 1);
    check("submission ends", submit_and_wait(&c) && *label() == frame);
  }
  check("the direct quads show", same_words(copy_slot(0), expected, kWidth * kHeight));
  check("the quads of the shader-written records show as the direct ones",
        same_words(copy_slot(1), expected, kWidth * kHeight));
  check("the dispatch wrote the records", args[0] == 0xffffffffu && args[1] == 0xffffffffu &&
                                              args[2] == 6 && args[8] == 0xffffffffu &&
                                              args[9] == 0xffffffffu);
}

/* The native-run draws followed by draw streams the A2 translator must
   refuse, each moved off the target by its constant block (so whether the
   default route draws it or not, no pixel changes) or painted over: a
   constant block whose V# names unmapped memory, 32-bit indices at an
   address that is an odd multiple of 2 (a direct and an indirect draw),
   and a position stream whose V# runs 16 MiB past the mapping. */
static void a2_streams_submit(void *gone, const uint32_t *indices, uint32_t round) {
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0x2000);
  const uint64_t sharps = (uint64_t)(uintptr_t)table(kInRangeGreen);
  const uint64_t long_sharps = (uint64_t)(uintptr_t)table(kStaged);
  uint32_t user[8] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                      (uint32_t)(sharps >> 32)};
  float *away = (float *)at(kRunConstantsAt + 16 * kRunDraws);
  away[0] = 64.0f; /* far right of the target */
  away[1] = away[2] = away[3] = 0.0f;
  /* The constant block in unmapped memory first: it reads as zeros where
     it is drawn, and draw 0 paints over it. */
  sharp(user + 4, gone, 1);
  set_regs(&c, kSetShReg, 0x04c, user, 8);
  draw_indexed(&c, indices, 6);
  for (uint32_t i = 0; i < kRunDraws; i++) {
    float *constant = (float *)at(kRunConstantsAt + 16 * i);
    constant[0] = 0.25f * (float)i;
    constant[1] = (i % 2) != 0 ? 1.0f : 0.0f;
    constant[2] = (float)(30 * i) / 255.0f;
    constant[3] = (float)(250 - 30 * i) / 255.0f;
    sharp(user + 4, constant, 1);
    set_regs(&c, kSetShReg, 0x04c, user, 8);
    draw_indexed(&c, indices, 6);
  }
  sharp(user + 4, away, 1);
  set_regs(&c, kSetShReg, 0x04c, user, 8);
  draw_indexed(&c, (const uint32_t *)((const uint8_t *)indices + 0x102), 6);
  user[2] = (uint32_t)long_sharps;
  user[3] = (uint32_t)(long_sharps >> 32);
  set_regs(&c, kSetShReg, 0x04c, user, 8);
  draw_indexed(&c, indices, 6);
  /* An indexed indirect draw over the misaligned indices. */
  user[2] = (uint32_t)sharps;
  user[3] = (uint32_t)(sharps >> 32);
  set_regs(&c, kSetShReg, 0x04c, user, 8);
  indexed_indirect_draw(&c, (uint64_t)(uintptr_t)indices + 0x102);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, round, 1);
  check("submission ends", submit_and_wait(&c) && *label() == round);
}

/* The A2 translator's hostile draw streams through the real runner: the
   native-run draws and the refused streams in two submissions, then
   command buffers of one NOP until the back's A2 statistics window (65,536
   DCBs) has printed the workers' refusals; the eight quads are checked and
   the target's checksum printed. */
static void a2_streams_case(void) {
  void *gone = 0;
  check("map and unmap a region", sceKernelMapFlexibleMemory(&gone, 0x10000, 0x33, 0) == 0 &&
                                      sceKernelMunmap(gone, 0x10000) == 0);
  quad_corners(kInRangeGreen, 0, 0, 0, 8, 8, 0, 0, 255);
  set_table(kInRangeGreen, 4);
  quad_corners(kStaged, 0, 0, 0, 8, 8, 0, 0, 255);
  sharp(table(kStaged), positions(kStaged), 0x00100000u); /* 16 MiB of records */
  sharp(table(kStaged) + 4, colours(kStaged), 4);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
  for (uint32_t i = 0; i < 6; i++) indices[i] = quad[i];
  memcpy((uint8_t *)indices + 0x102, quad, sizeof quad);
  fill_background((uint32_t *)target());
  uint32_t plain_vs[7];
  memcpy(plain_vs, vs_regs, sizeof plain_vs);
  vs_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x7000) >> 8);
  vs_regs[3] = 8u << 1;
  a2_streams_submit(gone, indices, 1);
  a2_streams_submit(gone, indices, 2);
  memcpy(vs_regs, plain_vs, sizeof plain_vs);

  check_eight_quads();
  fill_nop_batch();
  uint32_t refused = 0;
  for (uint32_t dcbs = 0; dcbs < kLeanDcbs; dcbs += kLeanBatch) {
    refused += sceGnmSubmitCommandBuffers(kLeanBatch, lean_dcbs, lean_sizes, 0, 0) != 0;
  }
  check("every NOP batch was taken", refused == 0);
  Commands c;
  start_commands(&c);
  end_of_pipe(&c, 3, 1);
  check("the last submission ends", submit_and_wait(&c) && *label() == 3);
  uint64_t sum = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < kWidth * kHeight; i++) sum = (sum ^ copy_slot(0)[i]) * 0x100000001b3ull;
  guest_print_hex("target checksum: ", sum);
}

/* Commands of one NOP until the back's A2 statistics window (65,536 DCBs)
   has printed the workers' refusals, then one last labelled submission. */
static void a2_window_nops(void) {
  uint32_t *nop = (uint32_t *)at(kLeanNopAt);
  nop[0] = 0xc0021000u;
  nop[1] = nop[2] = nop[3] = 0;
  for (uint32_t i = 0; i < kLeanBatch; i++) {
    lean_dcbs[i] = nop;
    lean_sizes[i] = 16;
  }
  uint32_t refused = 0;
  for (uint32_t dcbs = 0; dcbs < kLeanDcbs; dcbs += kLeanBatch) {
    refused += sceGnmSubmitCommandBuffers(kLeanBatch, lean_dcbs, lean_sizes, 0, 0) != 0;
  }
  check("every NOP batch was taken", refused == 0);
  Commands c;
  start_commands(&c);
  end_of_pipe(&c, 3, 1);
  check("the last submission ends", submit_and_wait(&c) && *label() == 3);
}

/* The "t65-native-report" draw calls, each written over the one before:
   the GnmDriver records each of them and counts it. */
enum { kReportDraws = 1u << 20 };
static uint32_t report_draw_span[10];

static void native_report_case(void) {
  native_run_case(0);
  const uint64_t indices = (uint64_t)(uintptr_t)at(kIndicesAt);
  uint32_t refused = 0;
  for (uint32_t i = 0; i < kReportDraws; i++) {
    refused += sceGnmDrawIndex(report_draw_span, 10, 6, indices, 0, 0) != 0;
  }
  check("every report draw was written", refused == 0);
}

/* The "t64-census-window" batches: 125 of them, one every 20 ms. */
enum { kCensusBatches = 125, kCensusBatchDcbs = 16, kCensusBatchPauseUs = 20000 };

static void census_window_case(void) {
  native_run_case(0);
  fill_nop_batch();
  uint32_t refused = 0;
  for (uint32_t i = 0; i < kCensusBatches; i++) {
    refused += sceGnmSubmitCommandBuffers(kCensusBatchDcbs, lean_dcbs, lean_sizes, 0, 0) != 0;
    sceKernelUsleep(kCensusBatchPauseUs);
  }
  check("every NOP batch was taken", refused == 0);
  Commands c;
  start_commands(&c);
  end_of_pipe(&c, 3, 1);
  check("the last submission ends", submit_and_wait(&c) && *label() == 3);
}

/* The V# table of the stream that runs 4 KiB past the mapping (beside the
   16 MiB one of kStaged). */
static uint32_t *t15_short_table(void) { return table(kStaged) + 8; }

/* One submission of the native-run draws with a hostile draw after draws
   0 to 3, and the constant block in unmapped memory after the last. */
static void t15_hostile_submit(void *gone, const uint32_t *indices, uint32_t round) {
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0x2000);
  const uint64_t sharps = (uint64_t)(uintptr_t)table(kInRangeGreen);
  const uint64_t long_sharps = (uint64_t)(uintptr_t)table(kStaged);
  const uint64_t short_sharps = (uint64_t)(uintptr_t)t15_short_table();
  uint32_t user[8] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                      (uint32_t)(sharps >> 32)};
  uint32_t away_user[8];
  float *away = (float *)at(kRunConstantsAt + 16 * kRunDraws);
  away[0] = 64.0f; /* far right of the target */
  away[1] = away[2] = away[3] = 0.0f;
  const uint32_t *misaligned = (const uint32_t *)((const uint8_t *)indices + 0x102);
  for (uint32_t i = 0; i < kRunDraws; i++) {
    float *constant = (float *)at(kRunConstantsAt + 16 * i);
    constant[0] = 0.25f * (float)i;
    constant[1] = (i % 2) != 0 ? 1.0f : 0.0f;
    constant[2] = (float)(30 * i) / 255.0f;
    constant[3] = (float)(250 - 30 * i) / 255.0f;
    sharp(user + 4, constant, 1);
    set_regs(&c, kSetShReg, 0x04c, user, 8);
    draw_indexed(&c, indices, 6);
    memcpy(away_user, user, sizeof user);
    sharp(away_user + 4, away, 1);
    if (i == 0) {
      /* 32-bit indices at an odd multiple of 2. */
      set_regs(&c, kSetShReg, 0x04c, away_user, 8);
      draw_indexed(&c, misaligned, 6);
    } else if (i == 1 || i == 2) {
      /* A position V# 16 MiB past the mapping, then one 4 KiB past it. */
      const uint64_t t = i == 1 ? long_sharps : short_sharps;
      away_user[2] = (uint32_t)t;
      away_user[3] = (uint32_t)(t >> 32);
      set_regs(&c, kSetShReg, 0x04c, away_user, 8);
      draw_indexed(&c, indices, 6);
    } else if (i == 3) {
      /* An indexed indirect draw over the misaligned indices. */
      set_regs(&c, kSetShReg, 0x04c, away_user, 8);
      indexed_indirect_draw(&c, (uint64_t)(uintptr_t)misaligned);
    }
  }
  /* Last, the constant block in unmapped memory (it reads as zeros where it
     is drawn, over draw 0's quad), then draw 0 again over it. */
  sharp(user + 4, gone, 1);
  set_regs(&c, kSetShReg, 0x04c, user, 8);
  draw_indexed(&c, indices, 6);
  sharp(user + 4, at(kRunConstantsAt), 1);
  set_regs(&c, kSetShReg, 0x04c, user, 8);
  draw_indexed(&c, indices, 6);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, round, 1);
  check("submission ends", submit_and_wait(&c) && *label() == round);
}

/* The A2 translator's hostile draw streams, each after draws with GPU
   records: see the case list at the top. */
static void t15_hostile_streams_case(void) {
  void *gone = 0;
  check("map and unmap a region", sceKernelMapFlexibleMemory(&gone, 0x10000, 0x33, 0) == 0 &&
                                      sceKernelMunmap(gone, 0x10000) == 0);
  quad_corners(kInRangeGreen, 0, 0, 0, 8, 8, 0, 0, 255);
  set_table(kInRangeGreen, 4);
  quad_corners(kStaged, 0, 0, 0, 8, 8, 0, 0, 255);
  sharp(table(kStaged), positions(kStaged), 0x00100000u); /* 16 MiB of records */
  sharp(table(kStaged) + 4, colours(kStaged), 4);
  const uint32_t to_end = kMemoryBytes - (kVerticesAt + kStaged * 0x400);
  sharp(t15_short_table(), positions(kStaged), to_end / 16 + 256); /* 4 KiB past */
  sharp(t15_short_table() + 4, colours(kStaged), 4);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
  for (uint32_t i = 0; i < 6; i++) indices[i] = quad[i];
  memcpy((uint8_t *)indices + 0x102, quad, sizeof quad);
  fill_background((uint32_t *)target());
  uint32_t plain_vs[7];
  memcpy(plain_vs, vs_regs, sizeof plain_vs);
  vs_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x7000) >> 8);
  vs_regs[3] = 8u << 1;
  /* The first submission's draws have no GPU records. A submission the
     back reaches before a worker claims it is taken whole, its draws never
     decided: the later ones are repeated so that the workers decide one. */
  for (uint32_t round = 1; round <= 8; round++) t15_hostile_submit(gone, indices, round);
  memcpy(vs_regs, plain_vs, sizeof plain_vs);

  check_eight_quads();
  a2_window_nops();
  uint64_t sum = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < kWidth * kHeight; i++) sum = (sum ^ copy_slot(0)[i]) * 0x100000001b3ull;
  guest_print_hex("target checksum: ", sum);
}

/* Texel (x, y) of texture `which` (0 A, 1 B) after rewrite `seed`. */
static uint32_t texel(uint32_t which, uint32_t x, uint32_t y, uint32_t seed) {
  const uint32_t s = seed * 29 + which * 101;
  return 0xff000000u | ((x * 4 + s) & 255) | ((y * 60 + s * 7) & 255) << 8 |
         ((x + y + s * 13) & 255) << 16;
}

static uint32_t *texture(uint32_t which) { return (uint32_t *)at(kTexturesAt + which * 0x1000); }

static void write_texture(uint32_t which, uint32_t seed) {
  for (uint32_t y = 0; y < 4; y++)
    for (uint32_t x = 0; x < 64; x++) texture(which)[y * 64 + x] = texel(which, x, y, seed);
}

/* A 64x4 8_8_8_8 UNORM linear T# at `address`. */
static void texture_sharp(uint32_t *t, uint64_t address) {
  const uint64_t base = address >> 8;
  t[0] = (uint32_t)base;
  t[1] = ((uint32_t)(base >> 32) & 0x3f) | (10u << 20);
  t[2] = 63u | (3u << 14);
  t[3] = 4u | (5u << 3) | (6u << 6) | (7u << 9) | (8u << 20) | (9u << 28);
  t[4] = 63u << 13;
  t[5] = 0;
  t[6] = 0;
  t[7] = 0;
}

/* Records 0-5 of `set`: the rectangle as two triangles, its colour the
   texture coordinates (u 0 to 0.5, so that pixel centres fall in texel
   centres, v 0 to 1). */
static void texture_quad(uint32_t set, uint32_t x0, uint32_t x1) {
  const uint32_t corners[6][2] = {{x0, 0}, {x1, 0}, {x0, 16}, {x0, 16}, {x1, 0}, {x1, 16}};
  for (uint32_t i = 0; i < 6; i++) {
    record(set, i, corners[i][0], corners[i][1], 0, 0, 0);
    float *c = colours(set) + 4 * i;
    c[0] = corners[i][0] == x0 ? 0.0f : 0.5f;
    c[1] = corners[i][1] == 0 ? 0.0f : 1.0f;
  }
  set_table(set, 6);
}

static void pixel_user(Commands *c, const uint32_t *tsharp) {
  uint32_t user[12] = {0};
  for (uint32_t i = 0; i < 8; i++) user[i] = tsharp[i];
  set_regs(c, kSetShReg, 0x00c, user, 12); /* SPI_SHADER_USER_DATA_PS_0..11 */
}

static void table_pointer(Commands *c, uint64_t sharps) {
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0x2000);
  const uint32_t user[4] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                            (uint32_t)(sharps >> 32)};
  set_regs(c, kSetShReg, 0x04c, user, 4);
}

static void memo_case(void) {
  uint32_t a[8], b[8], far[8], unmapped[8];
  texture_sharp(a, (uint64_t)(uintptr_t)texture(0));
  texture_sharp(b, (uint64_t)(uintptr_t)texture(1));
  texture_sharp(far, (uint64_t)1 << 40);
  texture_sharp(unmapped, 0x10000);
  texture_quad(kTexLeft, 0, 32);
  texture_quad(kTexRight, 32, 64);
  write_texture(1, 0);
  const uint32_t plain_ps[12] = {ps_regs[0], ps_regs[1], ps_regs[2],  ps_regs[3],
                                 ps_regs[4], ps_regs[5], ps_regs[6],  ps_regs[7],
                                 ps_regs[8], ps_regs[9], ps_regs[10], ps_regs[11]};
  ps_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x3000) >> 8);
  ps_regs[3] = 12u << 1; /* twelve user SGPRs */
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0;
  uint32_t seed = 0;
  for (uint32_t frame = 1; frame <= kMemoFrames; frame++) {
    if (frame % 3 == 1) write_texture(0, seed = frame);
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    for (uint32_t d = 0; d < kMemoDraws; d++) {
      switch (d % 8) {
        case 0:
          pixel_user(&c, a);
          use_set(&c, kTexLeft);
          draw_auto(&c, 6);
          break;
        case 1:
          pixel_user(&c, far);
          draw_auto(&c, 6);
          break;
        case 2:
          pixel_user(&c, b);
          use_set(&c, kTexRight);
          draw_auto(&c, 6);
          break;
        case 3:
          table_pointer(&c, (uint64_t)(uintptr_t)table(kTexRight));
          draw_auto(&c, 6);
          break;
        case 4:
          pixel_user(&c, unmapped);
          draw_auto(&c, 3);
          break;
        case 5:
          use_set(&c, kTexLeft);
          draw_auto(&c, 0);
          draw_auto(&c, 65536);
          break;
        case 6:
          pixel_user(&c, a);
          draw_auto(&c, 7);
          break;
        default:
          pixel_user(&c, b);
          use_set(&c, kTexRight);
          draw_auto(&c, 6);
          draw_auto(&c, 6);
          break;
      }
    }
    pixel_user(&c, a);
    use_set(&c, kTexLeft);
    draw_auto(&c, 6);
    pixel_user(&c, b);
    use_set(&c, kTexRight);
    draw_auto(&c, 6);
    acquire_targets(&c);
    end_of_pipe(&c, 0x100 + frame, 1);
    if (!submit_and_wait(&c) || *label() != 0x100 + frame) fail("memo frame");
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; y++) {
      for (uint32_t x = 0; x < kWidth; x++) {
        const uint32_t got = target()[y * kWidth + x];
        const uint32_t want = x < 32 ? texel(0, x, y / 4, seed) : texel(1, x - 32, y / 4, 0);
        wrong += got != want;
        checksum = (checksum ^ got) * 1099511628211ull;
      }
    }
    wrong_frames += wrong != 0;
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("memo frames with wrong pixels: ", wrong_frames);
  guest_print_hex("memo checksum: ", checksum);
  check("12 textured frames after hostile rewrites: texture A left, B right", wrong_frames == 0);
}

/* --- textures naming absurd images, and 65,536 samplers -------------------- */

enum {
  kHostileSharps = 9,
  kSamplerDraws = 65536,
  kSamplerDrawsPerSubmit = 1024,
  kIndexedSamplerDraws = 4096,
};

/* Texture A's T# as 16384x16384 32_32_32_32 (4 GiB over its 1 MiB mapping). */
static void huge_sharp(uint32_t *t) {
  texture_sharp(t, (uint64_t)(uintptr_t)texture(0));
  t[1] = (t[1] & ~(63u << 20)) | (14u << 20);
  t[2] = 16383u | (16383u << 14);
  t[4] = 16383u << 13;
}

/* The S# of the textured draws: point sampling with LOD bias `bias` (14
   bits) and minimum LOD `min_lod` (12 bits, under the largest maximum). */
static void sampler_user(Commands *c, uint32_t bias, uint32_t min_lod) {
  const uint32_t s[4] = {0, (min_lod & 0xfffu) | (0xfffu << 12), bias & 0x3fffu, 0};
  set_regs(c, kSetShReg, 0x00c + 8, s, 4); /* SPI_SHADER_USER_DATA_PS_8..11 */
}

/* How many pixels differ from texture A (rewrite `seed`) on the left and
   B on the right. */
static uint32_t wrong_textured_pixels(uint32_t seed) {
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < kHeight; y++) {
    for (uint32_t x = 0; x < kWidth; x++) {
      const uint32_t got = target()[y * kWidth + x];
      const uint32_t want = x < 32 ? texel(0, x, y / 4, seed) : texel(1, x - 32, y / 4, 0);
      wrong += got != want;
    }
  }
  return wrong;
}

/* One quad of the table in use: indexed (through the six indices at
   kIndicesAt) or not. */
static void quad_draw(Commands *c, int indexed) {
  if (indexed)
    draw_indexed(c, (const uint32_t *)at(kIndicesAt), 6);
  else
    draw_auto(c, 6);
}

/* `sampler_draws` draws with samplers of their own follow the three
   hostile frames; `what` names their check. */
static void textures_hostile_case(int indexed, uint32_t sampler_draws, const char *what) {
  uint32_t a[8], b[8], bad[kHostileSharps][8];
  texture_sharp(a, (uint64_t)(uintptr_t)texture(0));
  texture_sharp(b, (uint64_t)(uintptr_t)texture(1));
  huge_sharp(bad[0]);
  huge_sharp(bad[1]); /* 2D array, 8192 layers, levels 0 to 14 */
  bad[1][3] = (bad[1][3] & ~((15u << 16) | (15u << 28))) | (14u << 16) | (13u << 28);
  bad[1][5] = 8191u << 13;
  huge_sharp(bad[2]); /* 3D, 8192 deep */
  bad[2][3] = (bad[2][3] & ~(15u << 28)) | (10u << 28);
  bad[2][4] |= 8191u;
  huge_sharp(bad[3]); /* a pitch of 1 under a width of 16384 */
  bad[3][4] = 0;
  texture_sharp(bad[4], 0x10000);
  texture_sharp(bad[5], (uint64_t)1 << 40);
  texture_sharp(bad[6], ((uint64_t)1 << 46) - 256); /* base 2^38 - 1 */
  texture_sharp(bad[7], (uint64_t)(uintptr_t)texture(0));
  bad[7][1] &= ~(63u << 20); /* data format 0 */
  huge_sharp(bad[8]);        /* at the end of the mapping */
  bad[8][0] = (uint32_t)(((uint64_t)(uintptr_t)at(kMemoryBytes - 256)) >> 8);
  texture_quad(kTexLeft, 0, 32);
  texture_quad(kTexRight, 32, 64);
  write_texture(0, 1);
  write_texture(1, 0);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  const uint32_t plain_ps[12] = {ps_regs[0], ps_regs[1], ps_regs[2],  ps_regs[3],
                                 ps_regs[4], ps_regs[5], ps_regs[6],  ps_regs[7],
                                 ps_regs[8], ps_regs[9], ps_regs[10], ps_regs[11]};
  ps_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x3000) >> 8);
  ps_regs[3] = 12u << 1;
  uint32_t frame = 0;
  uint32_t wrong_frames = 0;
  for (uint32_t round = 0; round < 3; round++) {
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    use_set(&c, kTexLeft);
    for (uint32_t i = 0; i < kHostileSharps; i++) {
      pixel_user(&c, bad[i]);
      quad_draw(&c, indexed);
      sampler_user(&c, 0x2000u + i, i);
      quad_draw(&c, indexed);
    }
    pixel_user(&c, a);
    quad_draw(&c, indexed);
    pixel_user(&c, b);
    use_set(&c, kTexRight);
    quad_draw(&c, indexed);
    acquire_targets(&c);
    end_of_pipe(&c, 0x300 + ++frame, 1);
    if (!submit_and_wait(&c) || *label() != 0x300 + frame) fail("hostile texture frame");
    wrong_frames += wrong_textured_pixels(1) != 0;
  }
  check("three frames after textures naming absurd or unmapped images", wrong_frames == 0);
  wrong_frames = 0;
  /* Indexed draws take more command words: more submissions of fewer. */
  const uint32_t per_submit = indexed ? kSamplerDrawsPerSubmit / 4 : kSamplerDrawsPerSubmit;
  for (uint32_t first = 0; first < sampler_draws; first += per_submit) {
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    pixel_user(&c, a);
    use_set(&c, kTexLeft);
    for (uint32_t i = first; i < first + per_submit; i++) {
      sampler_user(&c, i, i >> 14);
      quad_draw(&c, indexed);
    }
    pixel_user(&c, b);
    use_set(&c, kTexRight);
    quad_draw(&c, indexed);
    acquire_targets(&c);
    end_of_pipe(&c, 0x300 + ++frame, 1);
    if (!submit_and_wait(&c) || *label() != 0x300 + frame) fail("sampler frame");
    wrong_frames += wrong_textured_pixels(1) != 0;
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("sampler frames with wrong pixels: ", wrong_frames);
  check(what, wrong_frames == 0);
}

/* Cull front or back under a counter-clockwise or clockwise front face,
   and the two of them that cull the quads' triangles. */
static const uint32_t kFaceModes[4] = {1, 2, 1 | 4, 2 | 4};
static const uint32_t kCullingModes[2] = {2, 1 | 4};

/* The textured quads' layout the textured runs draw: T#s of A and B, the
   two quads, the textures (A's of seed 3), the six indices, the pixel
   program switched to the textured one (the plain registers saved in
   `plain_ps`). */
static uint32_t *textured_run_setup(uint32_t a[8], uint32_t b[8], uint32_t plain_ps[12]) {
  texture_sharp(a, (uint64_t)(uintptr_t)texture(0));
  texture_sharp(b, (uint64_t)(uintptr_t)texture(1));
  texture_quad(kTexLeft, 0, 32);
  texture_quad(kTexRight, 32, 64);
  write_texture(0, 3);
  write_texture(1, 0);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  memcpy(plain_ps, ps_regs, 12 * sizeof(uint32_t));
  ps_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x3000) >> 8);
  ps_regs[3] = 12u << 1; /* twelve user SGPRs */
  return indices;
}

/* Textured indexed draws in runs of one pipeline: each of `frames` frames
   eight indexed draws of the textured quads (texture A left, B right, each
   drawn four times), the program known to native recording from the second
   frame on; every frame's pixels are checked (`what` names the check) and
   the checksum of all is printed. With `ghosts` 1, after the fourth and
   the eighth draw a stencil reference write and a draw of texture A over
   B's half that a cull of both faces keeps from the target; with 2, the
   hostile draws of "t40-segment-hostile" after the fourth; with 3, the
   66 draws and moved indices of "t42-segment-edges"; with 4, the vertex
   offsets of "t43-segment-vertex-offsets"; with 5, the ten images of
   "t45-segment-materials"; with 6, the ghosts of "t46-segment-faces".
   The time-stamp
   ticks per frame over the second half of the frames are printed. */
static void textured_run_frames(uint32_t frames, const char *what, int ghosts) {
  uint32_t a[8], b[8], plain_ps[12];
  uint32_t *indices = textured_run_setup(a, b, plain_ps);
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0;
  uint64_t timed_from = 0;
  /* Mode 3's indices: shifted by 6 under an index offset of -6, and the
     ghost's, written to vertex 0 after its call (and a page of the quad's
     own, unmapped before each submission). */
  uint32_t *shifted = indices + 64, *rewritten = indices + 128;
  for (uint32_t i = 0; i < 6; i++) shifted[i] = i + 6;
  const uint32_t draws = ghosts == 3 ? 66 : ghosts == 5 ? 16 : 8;
  /* Mode 5's materials: A's texels at textures 0, 2 .. 5, B's at 1, 6 .. 9
     (ten images of two contents). */
  uint32_t copies[10][8];
  for (uint32_t k = 0; k < 10 && ghosts == 5; k++) {
    const uint32_t which = k % 2 == 0 ? (k == 0 ? 0 : 1 + k / 2) : (k == 1 ? 1 : 5 + k / 2);
    if (which > 1) memcpy(texture(which), texture(k % 2), 64 * 4 * 4);
    texture_sharp(copies[k], (uint64_t)(uintptr_t)texture(which));
  }
  const uint32_t plain_vs[7] = {vs_regs[0], vs_regs[1], vs_regs[2], vs_regs[3],
                                vs_regs[4], vs_regs[5], vs_regs[6]};
  if (ghosts == 4) vs_regs[3] = 5u << 1; /* five user SGPRs: s4 the vertex offset */
  for (uint32_t frame = 1; frame <= frames; frame++) {
    if (frame == frames / 2 + 1) timed_from = sceKernelReadTsc();
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    void *page = 0;
    if (ghosts == 3) {
      for (uint32_t i = 0; i < 6; i++) rewritten[i] = i;
      if (sceKernelMapFlexibleMemory(&page, 0x10000, 0x33, 0) != 0 || !page) fail("index page");
      memcpy(page, indices, 6 * sizeof(uint32_t));
    }
    for (uint32_t d = 0; d < draws; d++) {
      pixel_user(&c, ghosts == 5 ? copies[d % 10] : d % 2 == 0 ? a : b);
      if (ghosts == 4) {
        /* The offset fetch: B's draws at a vertex offset of -6 over the
           shifted indices. */
        const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0xB000);
        const uint64_t sharps = (uint64_t)(uintptr_t)table(d % 2 == 0 ? kTexLeft : kTexRight);
        const uint32_t user[5] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                                  (uint32_t)(sharps >> 32), d % 2 == 0 ? 0 : 0xfffffffau};
        set_regs(&c, kSetShReg, 0x04c, user, 5); /* SPI_SHADER_USER_DATA_VS_0..4 */
        draw_indexed(&c, d % 2 == 0 ? indices : shifted, 6);
        continue;
      }
      use_set(&c, d % 2 == 0 ? kTexLeft : kTexRight);
      draw_indexed(&c, indices, 6);
      if (ghosts == 2 && d == 3) {
        draw_indexed(&c, (const uint32_t *)((const uint8_t *)indices + 2), 6);
        draw_indexed(&c, indices, 0xffffffffu);
        context(&c, 0x10c, 0xffffffffu); /* DB_STENCILREFMASK, _BF */
        context(&c, 0x10d, 0xffffffffu);
        context(&c, 0x10b, 0xffffffffu); /* DB_STENCIL_CONTROL */
        context(&c, 0x205, 0xffffffffu); /* PA_SU_SC_MODE_CNTL */
        pixel_user(&c, a);
        use_set(&c, kTexRight);
        draw_indexed(&c, indices, 6);
        context(&c, 0x10b, 0);
        context(&c, 0x205, 0);
      }
      if (ghosts == 1 && d % 4 == 3) {
        /* DB_STENCILREFMASK and _BF: test value, masks (no stencil target). */
        context(&c, 0x10c, 0x00ffff00u | d);
        context(&c, 0x10d, 0x00ffff00u | (d + 1));
        context(&c, 0x205, 3); /* PA_SU_SC_MODE_CNTL: cull front and back */
        pixel_user(&c, a);
        use_set(&c, kTexRight);
        draw_indexed(&c, indices, 6);
        context(&c, 0x205, 0);
      }
      if (ghosts == 6 && d % 2 == 1) {
        /* PA_SU_SC_MODE_CNTL: each cull face under each winding; the
           ghost (A over B's half) under the two that cull it, A over its
           own half under the two that draw it. */
        const uint32_t mode = kFaceModes[(d / 2) % 4];
        context(&c, 0x205, mode);
        pixel_user(&c, a);
        use_set(&c, mode == kCullingModes[0] || mode == kCullingModes[1] ? kTexRight : kTexLeft);
        draw_indexed(&c, indices, 6);
        context(&c, 0x205, 0);
      }
      if (ghosts == 3 && d == 10) {
        /* A ghost whose indices name no vertex by its submission. */
        pixel_user(&c, a);
        use_set(&c, kTexRight);
        draw_indexed(&c, rewritten, 6);
      }
      if (ghosts == 3 && d == 65) {
        context(&c, 0x102, 0xfffffffau); /* VGT_INDX_OFFSET: -6 */
        draw_indexed(&c, shifted, 6);
        context(&c, 0x102, 0);
        draw_indexed(&c, (const uint32_t *)page, 6);
      }
    }
    acquire_targets(&c);
    end_of_pipe(&c, 0x300 + frame, 1);
    if (ghosts == 3) {
      for (uint32_t i = 0; i < 6; i++) rewritten[i] = 0;
      if (sceKernelMunmap(page, 0x10000) != 0) fail("index page unmap");
    }
    if (!submit_and_wait(&c) || *label() != 0x300 + frame) fail("textured run frame");
    wrong_frames += wrong_textured_pixels(3) != 0;
    for (uint32_t i = 0; i < kWidth * kHeight; i++)
      checksum = (checksum ^ target()[i]) * 1099511628211ull;
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  memcpy(vs_regs, plain_vs, sizeof plain_vs);
  guest_print_hex("textured run checksum: ", checksum);
  guest_print_hex("textured run: ticks per frame ",
                  (sceKernelReadTsc() - timed_from) / (frames - frames / 2));
  guest_print_hex("textured run: tsc frequency ", sceKernelGetTscFrequency());
  check(what, wrong_frames == 0);
}

/* The textured quads' vertex data copied to `page` (A's positions and
   colours at place[0], B's at place[1]), their V# tables in the main
   mapping (sets kSets and kSets + 1) pointed at the copies. */
static void vertices_on_page(uint8_t *page, const uint32_t place[2][2]) {
  const uint32_t sets[2] = {kTexLeft, kTexRight};
  for (uint32_t k = 0; k < 2; k++) {
    memcpy(page + place[k][0], positions(sets[k]), 6 * 16);
    memcpy(page + place[k][1], colours(sets[k]), 6 * 16);
    uint32_t *t = table(kSets + k);
    sharp(t, page + place[k][0], 6);
    sharp(t + 4, page + place[k][1], 6);
  }
}

/* A frame of `draws` textured draws (A left, B right) through the tables
   vertices_on_page points, ending with the label `value`. */
static void page_vertices_frame(Commands *c, const uint32_t a[8], const uint32_t b[8],
                                const uint32_t *indices, uint32_t draws, uint32_t value) {
  start_commands(c);
  preamble(c, kTargetAt);
  for (uint32_t d = 0; d < draws; d++) {
    pixel_user(c, d % 2 == 0 ? a : b);
    table_pointer(c, (uint64_t)(uintptr_t)table(kSets + d % 2));
    draw_indexed(c, indices, 6);
  }
  acquire_targets(c);
  end_of_pipe(c, value, 1);
}

/* Textured runs whose vertex data lie on a page of their own, mapped anew
   each frame (their V# tables stay in the main mapping): A's positions and
   colours straddle the page's 16 KiB and 32 KiB boundaries. Every fourth frame's page is unmapped
   after the commands were built and before their submission (the frame draws from memory that is
   gone); the frame after it unmaps its page right after the submission, while the GPU may still
   read it. The other frames' pixels are checked, and the checksum of the frames that read no
   unmapped page is printed. With `fixed`, the pages are mapped once at
   that address and kept. */
static void unmapped_vertices_frames(uint32_t frames, const char *what, uint64_t fixed) {
  uint32_t a[8], b[8], plain_ps[12];
  uint32_t *indices = textured_run_setup(a, b, plain_ps);
  /* Offsets in the page: A's positions and colours, B's (their V# tables
     in the main mapping, after the sets'). */
  const uint32_t place[2][2] = {{0x3fd0, 0x7fe0}, {0x9000, 0x9200}};
  /* At a fixed address 16 KiB below a multiple of 4 GiB: A's positions
     straddle it (the low 32 bits of their addresses wrap). */
  const uint32_t fixed_place[2][2] = {{0x3fd0, 0x7fe0}, {0x9000, 0x9200}};
  uint8_t *kept = 0;
  if (fixed != 0) {
    void *want = (void *)(uintptr_t)fixed;
    if (sceKernelMapFlexibleMemory(&want, 0x20000, 0x33, 0x10) != 0 ||
        (uint64_t)(uintptr_t)want != fixed)
      fail("fixed vertex pages");
    kept = (uint8_t *)want;
  }
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0;
  for (uint32_t frame = 1; frame <= frames; frame++) {
    uint8_t *page = kept;
    if (!kept && (sceKernelMapFlexibleMemory((void **)&page, 0x10000, 0x33, 0) != 0 || !page))
      fail("vertex page");
    vertices_on_page(page, kept ? fixed_place : place);
    const int gone_before = !kept && frame % 4 == 0;
    const int gone_during = !kept && frame % 4 == 1 && frame > 1;
    Commands c;
    page_vertices_frame(&c, a, b, indices, 8, 0x300 + frame);
    if (gone_before && sceKernelMunmap(page, 0x10000) != 0) fail("vertex page unmap");
    if (!submit(&c)) fail("unmapped vertices submit");
    if (gone_during && sceKernelMunmap(page, 0x10000) != 0) fail("vertex page unmap");
    Event event;
    int count = 0;
    if (wait_gpu_events(queue, &event, 1, &count) != 0 || count != 1 || *label() != 0x300 + frame)
      fail("unmapped vertices frame");
    if (!gone_before && !gone_during) {
      if (!kept && sceKernelMunmap(page, 0x10000) != 0) fail("vertex page unmap");
      wrong_frames += wrong_textured_pixels(3) != 0;
      for (uint32_t i = 0; i < kWidth * kHeight; i++)
        checksum = (checksum ^ target()[i]) * 1099511628211ull;
    }
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  if (kept && sceKernelMunmap(kept, 0x20000) != 0) fail("fixed vertex pages unmap");
  guest_print_hex("textured run checksum: ", checksum);
  check(what, wrong_frames == 0);
}

static void textured_run_case(void) {
  textured_run_frames(6, "6 frames of textured indexed runs: texture A left, B right", 0);
}

/* Textured indexed draws whose neighbours share their texture: each frame
   four draws of texture A, one strip of the left half each, then four of B
   on the right, each strip with its own vertex table (its records at their
   own offset of the vertex memory); a run of one pipeline takes the four
   draws of one texture as its members. Every frame's pixels are checked
   and the checksum of all is printed. */
/* The layout "t13-textured-joins" draws: eight strips, each with its own
   vertex table (A's texels on the left four, B's on the right four), the
   textures written, the pixel program switched to the textured one (the
   plain registers saved in `plain_ps`). */
static void textured_joins_setup(uint32_t a[8], uint32_t b[8], uint32_t plain_ps[12]) {
  texture_sharp(a, (uint64_t)(uintptr_t)texture(0));
  texture_sharp(b, (uint64_t)(uintptr_t)texture(1));
  for (uint32_t s = 0; s < 8; s++) {
    const uint32_t x0 = 8 * s;
    const uint32_t corners[6][2] = {{x0, 0},  {x0 + 8, 0}, {x0, 16},
                                    {x0, 16}, {x0 + 8, 0}, {x0 + 8, 16}};
    for (uint32_t i = 0; i < 6; i++) {
      record(kT13Strips + s, i, corners[i][0], corners[i][1], 0, 0, 0);
      float *c = colours(kT13Strips + s) + 4 * i;
      /* u over the strip's texels of its half (texel x for pixel x of A,
         x - 32 of B), v 0 to 1 */
      c[0] = (float)(corners[i][0] - (s < 4 ? 0 : 32)) / 64.0f;
      c[1] = corners[i][1] == 0 ? 0.0f : 1.0f;
    }
    set_table(kT13Strips + s, 6);
  }
  write_texture(0, 5);
  write_texture(1, 0);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  memcpy(plain_ps, ps_regs, 12 * sizeof(uint32_t));
  ps_regs[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x3000) >> 8);
  ps_regs[3] = 12u << 1; /* twelve user SGPRs */
}

/* One frame of the strips: A's four strips `reps` times over, then B's. */
static int textured_joins_frame(uint32_t frame, const uint32_t a[8], const uint32_t b[8],
                                uint32_t reps) {
  const uint32_t *indices = (const uint32_t *)at(kIndicesAt);
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  for (uint32_t half = 0; half < 2; half++) {
    pixel_user(&c, half == 0 ? a : b);
    for (uint32_t r = 0; r < reps; r++)
      for (uint32_t s = 4 * half; s < 4 * half + 4; s++) {
        use_set(&c, kT13Strips + s);
        draw_indexed(&c, indices, 6);
      }
  }
  acquire_targets(&c);
  end_of_pipe(&c, 0x300 + frame, 1);
  return submit_and_wait(&c) && *label() == 0x300 + frame;
}

/* The strips drawn `rounds` times a frame in their order (A's four, then
   B's, again and again; the same pixels) for `frames` frames; `done` names
   the closing check. */
static void textured_joins(uint32_t frames, uint32_t rounds, const char *done) {
  uint32_t a[8], b[8], plain_ps[12];
  textured_joins_setup(a, b, plain_ps);
  const uint32_t *indices = (const uint32_t *)at(kIndicesAt);
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0;
  for (uint32_t frame = 1; frame <= frames; frame++) {
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    for (uint32_t n = 0; n < 8 * rounds; n++) {
      const uint32_t s = n % 8;
      if (s % 4 == 0) pixel_user(&c, s < 4 ? a : b);
      use_set(&c, kT13Strips + s);
      draw_indexed(&c, indices, 6);
    }
    acquire_targets(&c);
    end_of_pipe(&c, 0x300 + frame, 1);
    if (!submit_and_wait(&c) || *label() != 0x300 + frame) fail("textured joins frame");
    wrong_frames += wrong_textured_pixels(5) != 0;
    for (uint32_t i = 0; i < kWidth * kHeight; i++)
      checksum = (checksum ^ target()[i]) * 1099511628211ull;
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("textured joins checksum: ", checksum);
  check(done, wrong_frames == 0);
}

static void textured_joins_case(void) {
  textured_joins(6, 1, "6 frames of textured runs with members: texture A left, B right");
}

/* Packs the strips' vertex records of "t13-textured-joins": strip s's
   positions at 0x100 * s of the first strip's set, its colours 0x80 after
   them (the eight strips take 2 KiB of one 16 KiB page), their tables
   pointed there. */
static void pack_strips(void) {
  enum { kRecordBytes = 6 * 4 * sizeof(float) };
  static uint8_t packed[8][2][kRecordBytes];
  for (uint32_t s = 0; s < 8; s++) {
    memcpy(packed[s][0], positions(kT13Strips + s), kRecordBytes);
    memcpy(packed[s][1], colours(kT13Strips + s), kRecordBytes);
  }
  uint8_t *block = (uint8_t *)positions(kT13Strips);
  for (uint32_t s = 0; s < 8; s++) {
    memcpy(block + 0x100 * s, packed[s][0], kRecordBytes);
    memcpy(block + 0x100 * s + 0x80, packed[s][1], kRecordBytes);
    sharp(table(kT13Strips + s), block + 0x100 * s, 6);
    sharp(table(kT13Strips + s) + 4, block + 0x100 * s + 0x80, 6);
  }
}

/* The strips of "t13-textured-joins" with their vertex records packed
   (pack_strips), each strip drawn twice in a row (the second draw reads the
   first's vertex table). Every frame's pixels are checked and the checksum
   of all is printed. */
static void textured_ring_joins_case(void) {
  uint32_t a[8], b[8], plain_ps[12];
  textured_joins_setup(a, b, plain_ps);
  pack_strips();
  const uint32_t *indices = (const uint32_t *)at(kIndicesAt);
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0;
  for (uint32_t frame = 1; frame <= 6; frame++) {
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    for (uint32_t s = 0; s < 8; s++) {
      if (s % 4 == 0) pixel_user(&c, s < 4 ? a : b);
      for (uint32_t twice = 0; twice < 2; twice++) {
        use_set(&c, kT13Strips + s);
        draw_indexed(&c, indices, 6);
      }
    }
    acquire_targets(&c);
    end_of_pipe(&c, 0x300 + frame, 1);
    if (!submit_and_wait(&c) || *label() != 0x300 + frame) fail("textured ring joins frame");
    wrong_frames += wrong_textured_pixels(5) != 0;
    for (uint32_t i = 0; i < kWidth * kHeight; i++)
      checksum = (checksum ^ target()[i]) * 1099511628211ull;
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("textured ring joins checksum: ", checksum);
  check("6 frames of packed textured strips, each drawn twice", wrong_frames == 0);
}

/* The same strips drawn 16 times a frame for 60 frames (7,680 draws), for
   the benchmark of the routes that draw them. */
static void textured_joins_bench_case(void) {
  textured_joins(60, 16, "60 frames of 128 textured draws in runs with members");
}

/* Frames of the strips for timing: TOVI_GUEST_FRAMES frames (30 when
   unset) of TOVI_GUEST_REPS (8) passes over each half, each frame waited
   for; the time-stamp counter's ticks per frame after the first two (which
   build the pipelines) are printed with the counter's frequency, and the
   last frame's pixels are checked and their checksum printed. */
static void textured_frames_case(void) {
  char text[24] = {0};
  uint64_t frames = guest_env("TOVI_GUEST_FRAMES", text, sizeof text) ? decimal(text) : 30;
  uint64_t reps = guest_env("TOVI_GUEST_REPS", text, sizeof text) ? decimal(text) : 8;
  if (frames < 3) frames = 3;
  if (reps == 0 || reps > 64) reps = 8;
  uint32_t a[8], b[8], plain_ps[12];
  textured_joins_setup(a, b, plain_ps);
  if (guest_env("TOVI_GUEST_PACKED", text, sizeof text) && text[0] == '1') pack_strips();
  uint64_t begin = 0;
  int ok = 1;
  for (uint32_t frame = 1; frame <= frames && ok; frame++) {
    if (frame == 3) begin = __builtin_ia32_rdtsc();
    ok = textured_joins_frame(frame, a, b, (uint32_t)reps);
  }
  const uint64_t ticks = __builtin_ia32_rdtsc() - begin;
  if (!ok) fail("textured frames frame");
  guest_print_hex("textured frames: ticks per frame ", ticks / (frames - 2));
  guest_print_hex("textured frames: tsc frequency ", sceKernelGetTscFrequency());
  uint64_t checksum = 1469598103934665603ull;
  for (uint32_t i = 0; i < kWidth * kHeight; i++)
    checksum = (checksum ^ target()[i]) * 1099511628211ull;
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("textured frames checksum: ", checksum);
  check("textured frames: texture A left, B right", wrong_textured_pixels(5) == 0);
}

/* One context register written the way the shader setters' update
   variants write theirs: in a NOP whose first body dword is 0xc01e0000 plus
   the register's offset. */
static void nop_context(Commands *c, uint32_t offset, uint32_t value) {
  uint32_t *nop = reserve(c, 3);
  nop[0] = 0xc0011000u; /* NOP of two body dwords */
  nop[1] = 0xc01e0000u | offset;
  nop[2] = value;
}

/* Draws around packets the command processor refuses: a type 0 header and
   a draw whose vertex program is unmapped (the program address registers
   are set back for the draw after it); then, after both halves, a red
   right half drawn behind a NOP that carries CB_TARGET_MASK 0, so that it
   does not show (the mask set back after it). Each case is checked on its own line, for the
   route that hands command buffers to the lean workers. */
static void lean_refusals_case(void) {
  set_table(kT2Left, 6);
  set_table(kT2Right, 6);
  quad_list(kT11Right, 0, 32, 0, 64, 16, 255, 0, 0);
  set_table(kT11Right, 6);
  const uint64_t unmapped = (uint64_t)1 << 39;
  const uint32_t gone[2] = {(uint32_t)(unmapped >> 8), (uint32_t)(unmapped >> 40)};
  const uint32_t program[2] = {vs_regs[0], vs_regs[1]};
  for (int refusal = 0; refusal < 3; refusal++) {
    uint32_t wrong_frames = 0;
    for (uint32_t round = 0; round < 3; round++) {
      /* Colours of their own each frame: a half left from an earlier frame
         shows. */
      const uint32_t shade = 30 * (3 * (uint32_t)refusal + round);
      quad_list(kT2Left, 0, 0, 0, 32, 16, 0, 255 - shade, 0);
      quad_list(kT2Right, 0, 32, 0, 64, 16, shade, 0, 255);
      fill_background(expected);
      paint(expected, 0, 0, 32, 16, rgba(0, 255 - shade, 0));
      paint(expected, 32, 0, 64, 16, rgba(shade, 0, 255));
      fill_background((uint32_t *)target());
      Commands c;
      start_commands(&c);
      preamble(&c, kTargetAt);
      use_set(&c, kT2Left);
      draw_auto(&c, 6);
      if (refusal == 0) {
        uint32_t *type0 = reserve(&c, 3); /* type 0: two values from register 0x2000 */
        type0[0] = 0x00012000u;
        type0[1] = 0x1111;
        type0[2] = 0x2222;
      } else if (refusal == 1) {
        set_regs(&c, kSetShReg, 0x048, gone, 2); /* SPI_SHADER_PGM_LO/HI_VS */
        draw_auto(&c, 6);
        set_regs(&c, kSetShReg, 0x048, program, 2);
      }
      use_set(&c, kT2Right);
      draw_auto(&c, 6);
      if (refusal == 2) {
        nop_context(&c, 0x08e, 0); /* CB_TARGET_MASK: nothing written */
        use_set(&c, kT11Right);    /* a red right half, masked */
        draw_auto(&c, 6);
        nop_context(&c, 0x08e, 0xf);
      }
      acquire_targets(&c);
      const uint32_t value = 0x700 + 16 * (uint32_t)refusal + round;
      end_of_pipe(&c, value, 1);
      if (!submit_and_wait(&c) || *label() != value) fail("refusal frame");
      wrong_frames += !same_words(target(), expected, kWidth * kHeight);
    }
    check(refusal == 0   ? "both halves around a type 0 header"
          : refusal == 1 ? "both halves around a draw of an unmapped vertex program"
                         : "both halves and a red one masked by context registers in a NOP",
          wrong_frames == 0);
  }
}

/* --- refused guest values ---------------------------------------------------- */

/* Values no draw or dispatch can be built from, where the hardware goes on:
   the one call is skipped (an Error line, counted in the runtime report)
   and the rest of its frame, the frame's label and the next frame draw. */
enum {
  kRefusedAt = 0xD0000,    /* the refusal cases' programs, 4 KiB apart */
  kRefusedOutAt = 0xD8000, /* the words a refused dispatch would write */
  kRefusedQueueRingAt = 0xD9000,
};
static void *refused_gone; /* 64 KiB mapped and unmapped again */
static uint32_t refused_ps[12], refused_vs[7];

static int text_starts(const char *text, const char *prefix) {
  while (*prefix && *text == *prefix) text++, prefix++;
  return *prefix == 0;
}

/* `bytes` of a program copied to slot `slot` of the refusal programs. */
static uint32_t *refused_program(uint32_t slot, const uint32_t *words, uint32_t bytes) {
  uint32_t *program = (uint32_t *)at(kRefusedAt + slot * 0x1000);
  memcpy(program, words, bytes);
  return program;
}

/* The pixel program registers of the demo's with the program at `program`. */
static void refused_pixel_regs(const uint32_t *program) {
  memcpy(refused_ps, ps_regs, sizeof refused_ps);
  refused_ps[0] = (uint32_t)((uintptr_t)program >> 8);
  refused_ps[1] = (uint32_t)((uint64_t)(uintptr_t)program >> 40);
}

typedef void (*HostileCall)(Commands *c);

/* A draw of the left half with the refused pixel program, then the demo's
   pixel program again. */
static void hostile_pixel_draw(Commands *c) {
  if (sceGnmSetPsShader350(reserve(c, 40), 40, refused_ps) != 0) fail("sceGnmSetPsShader350");
  use_set(c, kT11Right);
  draw_auto(c, 6);
  if (sceGnmSetPsShader350(reserve(c, 40), 40, ps_regs) != 0) fail("sceGnmSetPsShader350");
}

/* An indexed draw whose user data name a V# table in unmapped memory; its
   trailer's native-record marker is printed. */
static void hostile_vsharps(Commands *c) {
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kShadersAt + 0x2000);
  const uint64_t sharps = (uint64_t)(uintptr_t)refused_gone;
  const uint32_t user[4] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                            (uint32_t)(sharps >> 32)};
  set_regs(c, kSetShReg, 0x04c, user, 4);
  draw_indexed(c, (const uint32_t *)at(kIndicesAt), 6);
  guest_print_hex("native records: ", native_marked(c, c->at - 10));
}

/* A textured draw whose pixel program reads its T# and S# through a
   user-data pointer into unmapped memory. */
static void hostile_tsharps(Commands *c) {
  refused_pixel_regs((const uint32_t *)at(kShadersAt + 0x8000));
  /* Two user SGPRs, as "t11-walker-unmapped" gives the program: the table's
     address, which its walker reads the T# and S# through. */
  refused_ps[3] = 2u << 1;
  if (sceGnmSetPsShader350(reserve(c, 40), 40, refused_ps) != 0) fail("sceGnmSetPsShader350");
  const uint64_t table_address = (uint64_t)(uintptr_t)refused_gone;
  const uint32_t user[2] = {(uint32_t)table_address, (uint32_t)(table_address >> 32)};
  set_regs(c, kSetShReg, 0x00c, user, 2); /* SPI_SHADER_USER_DATA_PS_0..1 */
  use_set(c, kT11Right);
  draw_auto(c, 6);
  if (sceGnmSetPsShader350(reserve(c, 40), 40, ps_regs) != 0) fail("sceGnmSetPsShader350");
}

/* A draw of the tessellation stages (hull, local, evaluation programs that
   do nothing) whose VGT_TF_PARAM names the reserved domain 3 and
   partitioning 7; the stages, the primitive type and the vertex program
   set back after it. */
static void hostile_tess_param(Commands *c) {
  const uint64_t hull = (uint64_t)(uintptr_t)at(kRefusedAt + 0x4000);
  const uint64_t local = (uint64_t)(uintptr_t)at(kRefusedAt + 0x5000);
  const uint64_t eval = (uint64_t)(uintptr_t)at(kRefusedAt + 0x6000);
  const uint32_t hs[2] = {(uint32_t)(hull >> 8), (uint32_t)(hull >> 40)};
  const uint32_t ls[2] = {(uint32_t)(local >> 8), (uint32_t)(local >> 40)};
  const uint32_t vs[2] = {(uint32_t)(eval >> 8), (uint32_t)(eval >> 40)};
  set_regs(c, kSetShReg, 0x108, hs, 2); /* SPI_SHADER_PGM_LO/HI_HS */
  set_regs(c, kSetShReg, 0x148, ls, 2); /* SPI_SHADER_PGM_LO/HI_LS */
  set_regs(c, kSetShReg, 0x048, vs, 2); /* SPI_SHADER_PGM_LO/HI_VS: the evaluation stage */
  /* The tessellation constants (control-point stride 64, output base 0) in
     user data s[4:7] of the hull and evaluation stages. */
  uint32_t *constants = (uint32_t *)at(kRefusedOutAt + 0x400);
  const uint32_t words[9] = {0, 64, 0, 0, 0, 0, 0, 0, 0};
  memcpy(constants, words, sizeof words);
  uint32_t constants_sharp[4];
  word_sharp(constants_sharp, (uint64_t)(uintptr_t)constants, 9);
  set_regs(c, kSetShReg, 0x110, constants_sharp, 4); /* SPI_SHADER_USER_DATA_HS_4..7 */
  set_regs(c, kSetShReg, 0x050, constants_sharp, 4); /* SPI_SHADER_USER_DATA_VS_4..7 */
  const uint32_t resources[2] = {0x01, 8u << 1};     /* 8 VGPRs, 8 user SGPRs */
  set_regs(c, kSetShReg, 0x10a, resources, 2);       /* SPI_SHADER_PGM_RSRC1/2_HS */
  set_regs(c, kSetShReg, 0x04a, resources, 2);       /* SPI_SHADER_PGM_RSRC1/2_VS */
  context(c, 0x2d6, (3u << 8) | (3u << 14));         /* VGT_LS_HS_CONFIG: three control points */
  context(c, 0x2db, 3u | (7u << 2));                 /* VGT_TF_PARAM: domain 3, partitioning 7 */
  context(c, 0x2d5, 0x45);                           /* VGT_SHADER_STAGES_EN: LS, HS, VS */
  const uint32_t patch = 9;
  set_regs(c, kSetUconfigReg, 0x242, &patch, 1); /* VGT_PRIMITIVE_TYPE: patches */
  use_set(c, kT11Right);
  draw_auto(c, 6);
  context(c, 0x2d5, 0);
  context(c, 0x2db, 0);
  const uint32_t triangle_list = 4;
  set_regs(c, kSetUconfigReg, 0x242, &triangle_list, 1);
  const uint32_t program[4] = {vs_regs[0], vs_regs[1], vs_regs[2], vs_regs[3]};
  set_regs(c, kSetShReg, 0x048, program, 4); /* SPI_SHADER_PGM_LO/HI/RSRC1/RSRC2_VS */
}

/* A dispatch of the add program with an instruction the recompiler has no
   translation for, over words the CPU filled, then the add program
   itself. */
static uint32_t refused_addend;
static void hostile_dispatch(Commands *c) {
  add_dispatch(c, kSetShReg, kRefusedAt + 0x3000, kRefusedOutAt, 0, 5);
  lean_dispatch(c, ++refused_addend);
}

/* A frame of the green left half and the blue right half, with `hostile`
   called `times` times between them (none without); true when it ends
   with its label and both halves show, the left one as `left` (green when
   the hostile call is skipped). */
static int refusal_frame(HostileCall hostile, uint32_t times, uint32_t value, uint32_t left) {
  fill_background(expected);
  paint(expected, 0, 0, 32, 16, left);
  paint(expected, 32, 0, 64, 16, rgba(0, 0, 255));
  fill_background((uint32_t *)target());
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  use_set(&c, kT2Left);
  draw_auto(&c, 6);
  for (uint32_t i = 0; hostile != 0 && i < times; i++) hostile(&c);
  use_set(&c, kT2Right);
  draw_auto(&c, 6);
  acquire_targets(&c);
  end_of_pipe(&c, value, 1);
  if (!submit_and_wait(&c) || *label() != value) return 0;
  return same_words(target(), expected, kWidth * kHeight);
}

/* Every compute queue of the hardware mapped (7 pipes of 8 queues), then a
   57th: refused with the queue error; one unmapped and mapped again; all
   unmapped. */
static void refused_queues(void) {
  uint32_t *ring = (uint32_t *)at(kRefusedQueueRingAt);
  int vqids[56];
  int mapped = 1;
  for (uint32_t i = 0; i < 56; i++) {
    vqids[i] = sceGnmMapComputeQueue(i / 8, i % 8, (uint64_t)(uintptr_t)ring, 256, 0);
    mapped &= vqids[i] >= 1 && vqids[i] <= 56;
  }
  check("56 compute queues mapped", mapped);
  check("a 57th compute queue refused with the queue error",
        sceGnmMapComputeQueue(0, 0, (uint64_t)(uintptr_t)ring, 256, 0) == (int)0x80D17001);
  check("a queue unmapped is mapped again",
        sceGnmUnmapComputeQueue(vqids[9]) == 0 &&
            (vqids[9] = sceGnmMapComputeQueue(1, 1, (uint64_t)(uintptr_t)ring, 256, 0)) >= 1);
  for (uint32_t i = 0; i < 56; i++) sceGnmUnmapComputeQueue((uint32_t)vqids[i]);
}

/* The refusal cases ("refused-..."; "native-vsharps" is the V# case): frame
   0x800 holds the hostile call (three times where the recompiler remembers
   its refusal of the program's code), frame 0x801 none. */
static void refusal_case(const char *name) {
  check("map and unmap a region",
        sceKernelMapFlexibleMemory(&refused_gone, 0x10000, 0x33, 0) == 0 &&
            sceKernelMunmap(refused_gone, 0x10000) == 0);
  quad_list(kT2Left, 0, 0, 0, 32, 16, 0, 255, 0);
  set_table(kT2Left, 6);
  quad_list(kT2Right, 0, 32, 0, 64, 16, 0, 0, 255);
  set_table(kT2Right, 6);
  quad_list(kT11Right, 0, 0, 0, 32, 16, 255, 0, 0); /* red over the left half */
  set_table(kT11Right, 6);
  uint32_t *indices = (uint32_t *)at(kIndicesAt);
  for (uint32_t i = 0; i < 6; i++) indices[i] = i;
  refused_program(3, refused_opcode_add, sizeof refused_opcode_add);
  refused_program(4, tess_hull, sizeof tess_hull);
  refused_program(5, tess_local, sizeof tess_local);
  refused_program(6, tess_eval, sizeof tess_eval);
  memcpy(at(kLeanAddAt), lean_add_words, sizeof lean_add_words);
  uint32_t *in = (uint32_t *)at(kLeanAddInAt);
  volatile uint32_t *out = (volatile uint32_t *)at(kLeanAddOutAt);
  volatile uint32_t *refused_out = (volatile uint32_t *)at(kRefusedOutAt);
  for (uint32_t i = 0; i < 64; i++) in[i] = 1000 * i, out[i] = 0, refused_out[i] = kFillWord;

  HostileCall hostile = 0;
  uint32_t times = 1;
  uint32_t left = rgba(0, 255, 0);
  const char *what = "";
  if (text_is(name, "native-vsharps")) {
    hostile = hostile_vsharps, what = "a draw of a V# table in unmapped memory";
  } else if (text_is(name, "refused-tsharps")) {
    /* Not refused: the descriptors read as zeros, as the hardware's reads
       of unmapped memory, and the texels sampled through them are 0. */
    hostile = hostile_tsharps, left = 0, what = "a draw of a T# table in unmapped memory";
  } else if (text_is(name, "refused-opcode")) {
    refused_pixel_regs(refused_program(0, refused_opcode_pixel, sizeof refused_opcode_pixel));
    hostile = hostile_pixel_draw, times = 3, what = "three draws of an untranslated instruction";
  } else if (text_is(name, "refused-structure")) {
    refused_pixel_regs(refused_program(1, refused_jump_pixel, sizeof refused_jump_pixel));
    hostile = hostile_pixel_draw, times = 3, what = "three draws of a jump to a computed address";
  } else if (text_is(name, "refused-encoding")) {
    /* The demo's pixel program with an illegal encoding in place of its
       first instruction, under a hash of its own. */
    uint32_t *program = refused_program(2, demo_pixel, sizeof demo_pixel);
    const uint32_t record = 2 + 2 * program[1];
    program[2] = 0xd4000000u;
    program[record + 4] ^= 0x5a5a5a5au;
    refused_pixel_regs(program);
    hostile = hostile_pixel_draw, times = 3, what = "three draws of an illegal encoding";
  } else if (text_is(name, "refused-tess-param")) {
    hostile = hostile_tess_param, what = "a tessellated draw of a garbage VGT_TF_PARAM";
  } else if (text_is(name, "refused-dispatch")) {
    hostile = hostile_dispatch, times = 3, what = "three dispatches of an untranslated instruction";
  } else if (text_is(name, "refused-queues")) {
    refused_queues();
    what = "every compute queue mapped";
  } else {
    fail("refusal case");
  }
  guest_print("refusal case: ");
  guest_print(what);
  guest_print("\n");
  const int first = refusal_frame(hostile, times, 0x800, left);
  check("both halves around the refused calls, the frame's label written", first);
  const int next = refusal_frame(0, 0, 0x801, rgba(0, 255, 0));
  check("the next frame draws both halves", next);
  if (hostile == hostile_dispatch) {
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < 64; i++) {
      if (wrong == 0 && (out[i] != 1000 * i + refused_addend || refused_out[i] != kFillWord)) {
        guest_print_hex("  first difference at word ", i);
        guest_print_hex("  add read ", out[i]);
        guest_print_hex("  refused read ", refused_out[i]);
      }
      wrong += out[i] != 1000 * i + refused_addend;
      wrong += refused_out[i] != kFillWord;
    }
    check("the add dispatches ran beside the refused ones, which wrote nothing", wrong == 0);
  }
  guest_print_hex("target checksum: ", target_checksum());
}

/* --- t11: descriptors read through a pointer into unmapped pages ----------- */

static uint32_t *walker_table(void) { return (uint32_t *)at(kWalkerTableAt); }

/* One frame: texture A's quad on the left with the table program reading its
   descriptors at `table_address`, then the blue right half with the demo's
   programs. True when the right half is blue; `sum` takes the pixels. */
static int walker_frame(uint64_t table_address, uint32_t value, const uint32_t *plain_ps,
                        const uint32_t *table_ps, uint64_t *sum) {
  fill_background((uint32_t *)target());
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  if (sceGnmSetPsShader350(reserve(&c, 40), 40, table_ps) != 0) fail("sceGnmSetPsShader350");
  const uint32_t user[2] = {(uint32_t)table_address, (uint32_t)(table_address >> 32)};
  set_regs(&c, kSetShReg, 0x00c, user, 2); /* SPI_SHADER_USER_DATA_PS_0..1 */
  use_set(&c, kTexLeft);
  draw_auto(&c, 6);
  if (sceGnmSetPsShader350(reserve(&c, 40), 40, plain_ps) != 0) fail("sceGnmSetPsShader350");
  use_set(&c, kT11Right);
  draw_auto(&c, 6);
  acquire_targets(&c);
  end_of_pipe(&c, value, 1);
  if (!submit_and_wait(&c) || *label() != value) fail("walker frame");
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < kHeight; y++) {
    for (uint32_t x = 0; x < kWidth; x++) {
      const uint32_t got = target()[y * kWidth + x];
      if (x >= 32) wrong += got != rgba(0, 0, 255);
      *sum = (*sum ^ got) * 1099511628211ull;
    }
  }
  return wrong == 0;
}

static int walker_left_is_texture(void) {
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < kHeight; y++)
    for (uint32_t x = 0; x < 32; x++) wrong += target()[y * kWidth + x] != texel(0, x, y / 4, 1);
  return wrong == 0;
}

static void walker_unmapped_case(void) {
  write_texture(0, 1);
  texture_quad(kTexLeft, 0, 32);
  quad_list(kT11Right, 0, 32, 0, 64, 16, 0, 0, 255);
  set_table(kT11Right, 6);
  uint32_t plain_ps[12], table_ps[12];
  memcpy(plain_ps, ps_regs, sizeof plain_ps);
  memcpy(table_ps, ps_regs, sizeof table_ps);
  table_ps[0] = (uint32_t)((uintptr_t)at(kShadersAt + 0x8000) >> 8);
  table_ps[3] = 2u << 1; /* two user SGPRs: the table's address */
  uint32_t *table = walker_table();
  texture_sharp(table, (uint64_t)(uintptr_t)texture(0));
  for (uint32_t i = 8; i < 12; i++) table[i] = 0; /* S#: point sampling, clamp off */
  uint64_t sum = 1469598103934665603ull;
  check("walker table in the main mapping: texture A left, blue right",
        walker_frame((uint64_t)(uintptr_t)table, 0xb00, plain_ps, table_ps, &sum) &&
            walker_left_is_texture());
  void *page = 0;
  check("map the table's own page", sceKernelMapFlexibleMemory(&page, 0x10000, 0x33, 0) == 0);
  if (!page) fail("table page");
  memcpy(page, table, 12 * 4);
  check("walker table on its own page: texture A left, blue right",
        walker_frame((uint64_t)(uintptr_t)page, 0xb01, plain_ps, table_ps, &sum) &&
            walker_left_is_texture());
  check("unmap the table's page", sceKernelMunmap(page, 0x10000) == 0);
  check("three frames after a walker table unmapped between two submissions",
        walker_frame((uint64_t)(uintptr_t)page, 0xb02, plain_ps, table_ps, &sum) &&
            walker_frame((uint64_t)(uintptr_t)page, 0xb03, plain_ps, table_ps, &sum) &&
            walker_frame((uint64_t)(uintptr_t)page, 0xb04, plain_ps, table_ps, &sum));
  check("three frames after a walker table never mapped",
        walker_frame((uint64_t)1 << 39, 0xb05, plain_ps, table_ps, &sum) &&
            walker_frame((uint64_t)1 << 39, 0xb06, plain_ps, table_ps, &sum) &&
            walker_frame((uint64_t)1 << 39, 0xb07, plain_ps, table_ps, &sum));
  guest_print_hex("walker checksum: ", sum);
}

/* --- the game's resolve for the upscaler hook ------------------------------- */

static uint32_t fsr_texel(uint32_t x, uint32_t y) {
  return 0xff000000u | ((x * 3 + 7) & 255) | ((y * 13 + 1) & 255) << 8 | ((x ^ y) & 255) << 16;
}

/* A 64x16 linear T# of data format `dfmt` and number format `nfmt`. */
static void fsr_sharp(uint32_t *t, uint64_t address, uint32_t dfmt, uint32_t nfmt) {
  const uint64_t base = address >> 8;
  t[0] = (uint32_t)base;
  t[1] = ((uint32_t)(base >> 32) & 0x3f) | (dfmt << 20) | (nfmt << 26);
  t[2] = (kWidth - 1) | ((kHeight - 1) << 14);
  t[3] = 4u | (5u << 3) | (6u << 6) | (7u << 9) | (8u << 20) | (9u << 28);
  t[4] = (kWidth - 1) << 13;
  t[5] = 0;
  t[6] = 0;
  t[7] = 0;
}

static void fsr_user(Commands *c, const uint32_t *first, const uint32_t *second) {
  uint32_t user[16] = {0};
  for (uint32_t i = 0; i < 8; i++) user[i] = first[i];
  if (second)
    for (uint32_t i = 0; i < 8; i++) user[8 + i] = second[i];
  set_regs(c, kSetShReg, 0x00c, user, 16); /* SPI_SHADER_USER_DATA_PS_0..15 */
}

static void fsr_program(uint32_t offset, uint32_t user_sgprs) {
  ps_regs[0] = (uint32_t)((uintptr_t)at(offset) >> 8);
  ps_regs[2] = 0x82; /* 12 VGPRs, 24 SGPRs */
  ps_regs[3] = user_sgprs << 1;
}

static void fsr4_case(int hostile) {
  /* The full-target quad, texture coordinates 0 to 1 both ways. */
  const uint32_t corners[6][2] = {{0, 0},       {kWidth, 0}, {0, kHeight},
                                  {0, kHeight}, {kWidth, 0}, {kWidth, kHeight}};
  for (uint32_t i = 0; i < 6; i++) {
    record(kFsrQuad, i, corners[i][0], corners[i][1], 0, 0, 0);
    float *uv = colours(kFsrQuad) + 4 * i;
    uv[0] = corners[i][0] == 0 ? 0.0f : 1.0f;
    uv[1] = corners[i][1] == 0 ? 0.0f : 1.0f;
  }
  set_table(kFsrQuad, 6);
  uint32_t *colour = (uint32_t *)at(kFsrColourAt);
  for (uint32_t y = 0; y < kHeight; y++)
    for (uint32_t x = 0; x < kWidth; x++) colour[y * kWidth + x] = fsr_texel(x, y);
  memset(at(kFsrMotionAt), 0, kTargetBytes);
  float *depth = (float *)at(kFsrDepthAt);
  for (uint32_t i = 0; i < kWidth * kHeight; i++) depth[i] = 0.5f;
  uint32_t colour_t[8], motion_t[8], depth_t[8];
  fsr_sharp(colour_t, hostile ? (uint64_t)1 << 40 : (uint64_t)(uintptr_t)at(kFsrColourAt), 10, 0);
  fsr_sharp(motion_t, hostile ? 0x10000 : (uint64_t)(uintptr_t)at(kFsrMotionAt), 5, 7);
  fsr_sharp(depth_t, (uint64_t)(uintptr_t)at(kFsrDepthAt), 4, 7);
  /* The jitter source's constants: x = 1.0 at word 12 (T2x phase 1). */
  float *constants = (float *)at(kFsrConstantsAt);
  memset(constants, 0, 64);
  constants[12] = 1.0f;
  uint32_t weights_v[4];
  sharp(weights_v, hostile ? (const void *)(uintptr_t)0x10000 : (const void *)constants, 4);
  uint32_t plain_ps[12];
  memcpy(plain_ps, ps_regs, sizeof plain_ps);
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0;
  for (uint32_t frame = 1; frame <= kFsrFrames; frame++) {
    Commands c;
    start_commands(&c);
    preamble(&c, kTargetAt);
    use_set(&c, kFsrQuad);
    /* The jitter source: its constant buffer (in unmapped memory in the
       hostile frames). */
    fsr_program(kShadersAt + 0x6000, 4);
    set_regs(&c, kSetShReg, 0x008, ps_regs, 4);
    set_regs(&c, kSetShReg, 0x00c, weights_v, 4);
    draw_auto(&c, 6);
    /* The depth texture, sampled by an ordinary draw. */
    fsr_program(kShadersAt + 0x3000, 12);
    set_regs(&c, kSetShReg, 0x008, ps_regs, 4); /* SPI_SHADER_PGM_LO_PS .. RSRC2 */
    pixel_user(&c, depth_t);
    draw_auto(&c, 6);
    /* The edges draw: the colour and the depth target's read base. */
    fsr_program(kShadersAt + 0x4000, 16);
    set_regs(&c, kSetShReg, 0x008, ps_regs, 4);
    context(&c, 0x012, hostile ? 0xffffffffu : (uint32_t)((uintptr_t)at(kFsrDepthAt) >> 8));
    fsr_user(&c, colour_t, motion_t);
    draw_auto(&c, 6);
    /* The resolve draw: the colour and the motion vectors. */
    fsr_program(kShadersAt + 0x5000, 16);
    set_regs(&c, kSetShReg, 0x008, ps_regs, 4);
    fsr_user(&c, colour_t, motion_t);
    draw_auto(&c, 6);
    acquire_targets(&c);
    end_of_pipe(&c, 0x200 + frame, 1);
    if (!submit_and_wait(&c) || *label() != 0x200 + frame) fail("resolve frame");
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; y++) {
      for (uint32_t x = 0; x < kWidth; x++) {
        const uint32_t got = target()[y * kWidth + x];
        if (got != fsr_texel(x, y) && wrong++ == 0 && wrong_frames == 0) {
          guest_print_hex("  first wrong pixel at ", y * kWidth + x);
          guest_print_hex("  read ", got);
          guest_print_hex("  expected ", fsr_texel(x, y));
        }
        checksum = (checksum ^ got) * 1099511628211ull;
      }
    }
    wrong_frames += wrong != 0;
  }
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("resolve frames with wrong pixels: ", wrong_frames);
  guest_print_hex("resolve checksum: ", checksum);
  if (!hostile)
    check("4 resolved frames show the colour texture", wrong_frames == 0);
  else
    check("4 frames with hostile resolve inputs", 1);
}

/* --- hostile command buffers the lean workers parse and the back follows -- */

enum {
  kT53SubAt = 0xC0000,   /* the nested command buffer the chains call */
  kT53SelfAt = 0xC4000,  /* a command buffer that calls itself */
  kT53ZpassAt = 0xC8000, /* ZPASS_DONE's counters */
  kT53Rounds = 2,
  kT53Kinds = 5,
  kT53ManyDraws = 300, /* more stretches than a job holds */
  kT54Draws = 450,     /* per command buffer */
};

/* EVENT_WRITE of `event` (index `index`) with no address. */
static void t53_event(Commands *c, uint32_t event, uint32_t index) {
  uint32_t *p = reserve(c, 2);
  p[0] = 0xc0004600u;
  p[1] = event | (index << 8);
}

/* EVENT_WRITE ZPASS_DONE into the counters at `address`. */
static void t53_zpass(Commands *c, uint64_t address) {
  uint32_t *p = reserve(c, 4);
  p[0] = 0xc0024600u;
  p[1] = 0x15u | (1u << 8);
  p[2] = (uint32_t)address;
  p[3] = (uint32_t)(address >> 32);
}

static void t53_indirect(Commands *c, const void *buffer, uint32_t dwords) {
  uint32_t *p = reserve(c, 4);
  p[0] = 0xc0023f00u; /* INDIRECT_BUFFER */
  p[1] = (uint32_t)(uintptr_t)buffer;
  p[2] = (uint32_t)((uint64_t)(uintptr_t)buffer >> 32) & 0xffff;
  p[3] = dwords;
}

/* Register runs at the edges of the render-target registers and of the
   register file, each between the draw's user data and the draw: rewrites
   of CB_COLOR7 (zero, as it stands: no target 7) crossing 0xA38F, of the
   window scissor with its own values (0xA080), zeros crossing 0xA3FF, and
   runs the parser drops: a config run from below 0xA000 into it, a
   shader-register run far outside its range and a context run past the
   register file. */
static void t53_register_runs(Commands *c) {
  uint32_t zeros[40] = {0};
  set_regs(c, kSetContextReg, 0x381, zeros, 16); /* 0xA381 .. 0xA390 */
  const uint32_t br = ((uint32_t)kHeight << 16) | kWidth;
  const uint32_t window[3] = {0, 0x80000000u, br};
  set_regs(c, kSetContextReg, 0x080, window, 3);
  set_regs(c, kSetContextReg, 0x3f8, zeros, 16);  /* 0xA3F8 .. 0xA407 */
  set_regs(c, 0xc0006800u, 0x7ff0, zeros, 32);    /* SET_CONFIG_REG: 0x9FF0 .. */
  set_regs(c, kSetShReg, 0x73f0, zeros, 32);      /* 0x9FF0 .. 0xA00F */
  set_regs(c, kSetContextReg, 0xfff0, zeros, 40); /* past the register file */
}

/* Texture A's quad on the left, B's on the right. */
static void t53_both_quads(Commands *c, const uint32_t a[8], const uint32_t b[8],
                           const uint32_t *indices) {
  pixel_user(c, a);
  use_set(c, kTexLeft);
  draw_indexed(c, indices, 6);
  pixel_user(c, b);
  use_set(c, kTexRight);
  draw_indexed(c, indices, 6);
}

/* The nested command buffer: both quads (its length returned). */
static uint32_t t53_sub_buffer(const uint32_t a[8], const uint32_t b[8], const uint32_t *indices) {
  Commands c = {(uint32_t *)at(kT53SubAt), 0, 0x4000 / 4};
  t53_both_quads(&c, a, b, indices);
  return c.at;
}

/* One frame of kind `kind`: 0 a draw in a stretch of its own each (the
   depth clear value toggled before each: more stretches than a job holds),
   1 EVENT_WRITEs at odd places (first packet, inside a draw's register
   run, between draws, ZPASS_DONE into memory and into none, one cut short
   by the buffer's end), 2 the register runs above before the fourth draw,
   3 calls of the nested buffer and of the self-calling one among the
   draws, 4 all of them over 150 draws, with draws of no index and of
   2^32-1 indices. The target must show texture A left
   and B right. */
static void t53_frame(uint32_t kind, uint32_t value, const uint32_t a[8], const uint32_t b[8],
                      const uint32_t *indices, uint32_t sub_words) {
  Commands c;
  start_commands(&c);
  const int events = kind == 1 || kind == 4;
  if (events) t53_event(&c, 0x10, 4); /* PS_PARTIAL_FLUSH before everything */
  preamble(&c, kTargetAt);
  const uint32_t draws = kind == 0 ? kT53ManyDraws : kind == 4 ? 150 : 12;
  for (uint32_t d = 0; d < draws; d++) {
    if (kind == 0 || kind == 4) context(&c, 0x00b, float_bits(d % 2 ? 1.0f : 0.0f));
    pixel_user(&c, d % 2 == 0 ? a : b);
    if (events && d % 7 == 2) t53_event(&c, 0x0f, 4); /* VS_PARTIAL_FLUSH mid run */
    use_set(&c, d % 2 == 0 ? kTexLeft : kTexRight);
    if ((kind == 2 || kind == 4) && d % 16 == 3) t53_register_runs(&c);
    draw_indexed(&c, indices, 6);
    if (events && d == 1) t53_zpass(&c, (uint64_t)(uintptr_t)at(kT53ZpassAt));
    if (events && d == 5) t53_zpass(&c, (uint64_t)1 << 40);
    if (events && d % 11 == 6) {
      t53_event(&c, 0x0f, 4);
      t53_event(&c, 0x10, 4);
    }
    if (kind == 4 && d == 8) {
      /* Draws of no index and of 2^32-1 (refused on every route). */
      draw_indexed(&c, indices, 0);
      draw_indexed(&c, indices, 0xffffffffu);
    }
    if ((kind == 3 || kind == 4) && d % 9 == 4) t53_indirect(&c, at(kT53SubAt), sub_words);
    if ((kind == 3 || kind == 4) && d % 9 == 6) t53_indirect(&c, at(kT53SelfAt), 4);
  }
  acquire_targets(&c);
  end_of_pipe(&c, value, 1);
  if (events) {
    uint32_t *cut = reserve(&c, 1);
    cut[0] = 0xc0024600u; /* EVENT_WRITE of three body words, none left */
  }
  if (!submit_and_wait(&c) || *label() != value) fail("t53 frame");
}

/* Submissions of command buffers the front cannot hand to a worker whole:
   none, of no size, of 2^32-4 bytes, at unmapped addresses and running
   off their mapping; each call's result is printed (the routes must
   agree). */
static void t53_bad_buffers(const uint32_t a[8], const uint32_t b[8], const uint32_t *indices) {
  void *page = 0;
  if (sceKernelMapFlexibleMemory(&page, 0x10000, 0x33, 0) != 0 || !page) fail("t53 page");
  Commands c = {(uint32_t *)((uint8_t *)page + 0x10000 - 0x400), 0, 0x400 / 4};
  t53_both_quads(&c, a, b, indices);
  const uint32_t *cases[5] = {c.words, c.words, (const uint32_t *)(uintptr_t)0x10000,
                              (const uint32_t *)(uintptr_t)((uint64_t)1 << 40), c.words};
  const uint32_t sizes[5] = {0, 0xfffffffcu, 64, 64, c.at * 4 + 0x1000};
  uint64_t results = 0;
  for (uint32_t i = 0; i < 5; i++) {
    const uint32_t *dcbs[1] = {cases[i]};
    uint32_t size[1] = {sizes[i]};
    const int r = sceGnmSubmitCommandBuffers(1, dcbs, size, 0, 0);
    results = (results << 8) | (uint8_t)(r != 0);
    sceGnmSubmitDone();
  }
  guest_print_hex("t53 bad buffers refused: ", results);
  if (sceKernelMunmap(page, 0x10000) != 0) fail("t53 page unmap");
}

/* Submissions whose vertex data lie in a mapping a thread unmaps while
   they run (after a delay that differs by round; their V# tables stay in
   the main mapping): each must end. */
static void t53_racing_unmap(const uint32_t a[8], const uint32_t b[8], const uint32_t *indices,
                             uint32_t *value) {
  for (uint32_t round = 0; round < 6; round++) {
    uint8_t *region = 0;
    if (sceKernelMapFlexibleMemory((void **)&region, 0x10000, 0x33, 0) != 0 || !region)
      fail("t53 region");
    const uint32_t place[2][2] = {{0, 0x200}, {0x400, 0x600}};
    vertices_on_page(region, place);
    Commands c;
    page_vertices_frame(&c, a, b, indices, 64, ++*value);
    if (round == 0) {
      /* Gone before the submission: the vertex ranges, which begin on the
         page, are empty. */
      if (sceKernelMunmap(region, 0x10000) != 0) fail("t53 unmap");
      if (!submit_and_wait(&c) || *label() != *value) fail("t53 unmapped frame");
      continue;
    }
    racing_unmap.region = region;
    racing_unmap.delay = round * 150;
    racing_unmap.done = 0;
    ScePthread thread;
    if (scePthreadCreate(&thread, 0, unmap_after_delay, 0, "t53 unmap") != 0) fail("t53 thread");
    if (!submit_and_wait(&c) || *label() != *value) fail("t53 racing frame");
    scePthreadJoin(thread, 0);
    if (!racing_unmap.done) fail("t53 unmap");
  }
  /* The tables back on the main mapping's vertices. */
  const uint32_t sets[2] = {kTexLeft, kTexRight};
  for (uint32_t k = 0; k < 2; k++) {
    uint32_t *t = table(kSets + k);
    sharp(t, positions(sets[k]), 6);
    sharp(t + 4, colours(sets[k]), 6);
  }
}

static void t53_lean_follow_case(void) {
  uint32_t a[8], b[8], plain_ps[12];
  uint32_t *indices = textured_run_setup(a, b, plain_ps);
  const uint32_t sub_words = t53_sub_buffer(a, b, indices);
  uint32_t *self = (uint32_t *)at(kT53SelfAt);
  self[0] = 0xc0023f00u;
  self[1] = (uint32_t)(uintptr_t)self;
  self[2] = (uint32_t)((uint64_t)(uintptr_t)self >> 32) & 0xffff;
  self[3] = 4;
  uint64_t checksum = 1469598103934665603ull;
  uint32_t wrong_frames = 0, value = 0x5300;
  for (uint32_t round = 0; round < kT53Rounds; round++) {
    for (uint32_t kind = 0; kind < kT53Kinds; kind++) {
      t53_frame(kind, ++value, a, b, indices, sub_words);
      wrong_frames += wrong_textured_pixels(3) != 0;
      for (uint32_t i = 0; i < kWidth * kHeight; i++)
        checksum = (checksum ^ target()[i]) * 1099511628211ull;
    }
  }
  t53_bad_buffers(a, b, indices);
  t53_racing_unmap(a, b, indices, &value);
  /* The GPU draws on after all of it. */
  t53_frame(0, ++value, a, b, indices, sub_words);
  wrong_frames += wrong_textured_pixels(3) != 0;
  for (uint32_t i = 0; i < kWidth * kHeight; i++)
    checksum = (checksum ^ target()[i]) * 1099511628211ull;
  memcpy(ps_regs, plain_ps, sizeof plain_ps);
  guest_print_hex("t53 checksum: ", checksum);
  check("hostile command buffers through the lean follow: texture A left, B right",
        wrong_frames == 0);
}

/* Command buffers of many draws submitted back to back, and the game's
   exit right after the last, while the back still follows them. */
static void t54_exit_in_follow_case(void) {
  uint32_t a[8], b[8], plain_ps[12];
  uint32_t *indices = textured_run_setup(a, b, plain_ps);
  for (uint32_t n = 0; n < 3; n++) {
    Commands c = {(uint32_t *)at(kT53SubAt + n * 0x10000), 0, 0x10000 / 4};
    preamble(&c, kTargetAt);
    for (uint32_t d = 0; d < kT54Draws; d++) {
      pixel_user(&c, d % 2 == 0 ? a : b);
      use_set(&c, d % 2 == 0 ? kTexLeft : kTexRight);
      draw_indexed(&c, indices, 6);
    }
    if (!submit(&c)) fail("t54 submit");
  }
  guest_print("ok submitted, exiting while the back follows\n");
}

/* --- t53: draws whose bound state stays the same ---------------------------- */

enum {
  kT53Left = kSets, /* the left half in red */
  kT53Right,        /* the right half in blue */
  kT53Green,        /* the left half in green, another address */
  kT53LeftCopy,     /* the left half's records again, another address */
  kT53Both,         /* records 0-5 the left half in red, 6-11 the right in blue */
  kT53SetsEnd
};
_Static_assert(kT53SetsEnd * 0x400 <= kTablesAt - kVerticesAt, "vertex sets overlap the tables");
enum {
  kT53Fill0 = 0x11223344u,
  kT53Fill1 = 0x55667788u,
  kT53SecondAt = kCopiesAt + 15 * 0x2000, /* the second colour target */
  kT53DispatchSlot = 14,
  kT53Addend = 5,
};

static uint32_t t53_copies;

static void t53_fill(Commands *c, uint32_t at_offset, uint32_t word) {
  acquire_targets(c);
  dma_fill(c, at_offset, word, kTargetBytes);
}

/* The target copied into the next slot. */
static void t53_copy(Commands *c) {
  acquire_targets(c);
  dma_copy(c, kCopiesAt + t53_copies * 0x2000, kTargetAt, kTargetBytes);
  t53_copies++;
}

/* A picture of the fill word with each half its colour (0: the fill). */
static const uint32_t *t53_picture(uint32_t fill, uint32_t left, uint32_t right) {
  for (uint32_t i = 0; i < kWidth * kHeight; i++) expected[i] = fill;
  if (left != 0) paint(expected, 0, 0, 32, 16, left);
  if (right != 0) paint(expected, 32, 0, 64, 16, right);
  return expected;
}

static void t53_viewport(Commands *c, float x_offset) {
  const uint32_t vport[6] = {float_bits(kWidth / 2),  float_bits(x_offset), float_bits(kHeight / 2),
                             float_bits(kHeight / 2), float_bits(0.5f),     float_bits(0.5f)};
  set_regs(c, kSetContextReg, 0x10f, vport, 6);
}

static void t53_draw(Commands *c, uint32_t set) {
  use_set(c, set);
  draw_auto(c, 6);
}

static void t53_kept_binds_case(void) {
  const uint32_t red = rgba(255, 0, 0), blue = rgba(0, 0, 255);
  quad_list(kT53Left, 0, 0, 0, 32, 16, 255, 0, 0);
  quad_list(kT53Right, 0, 32, 0, 64, 16, 0, 0, 255);
  quad_list(kT53Green, 0, 0, 0, 32, 16, 0, 255, 0);
  quad_list(kT53LeftCopy, 0, 0, 0, 32, 16, 255, 0, 0);
  quad_list(kT53Both, 0, 0, 0, 32, 16, 255, 0, 0);
  quad_list(kT53Both, 6, 32, 0, 64, 16, 0, 0, 255);
  set_table(kT53Left, 6);
  set_table(kT53Right, 6);
  set_table(kT53Green, 6);
  set_table(kT53LeftCopy, 6);
  set_table(kT53Both, 12);
  uint32_t *left_indices = (uint32_t *)at(kIndicesAt + 0x400);
  uint32_t *right_indices = (uint32_t *)at(kIndicesAt + 0x500);
  for (uint32_t i = 0; i < 6; i++) {
    left_indices[i] = i;
    right_indices[i] = 6 + i;
  }
  memcpy(at(kLeanAddAt), lean_add_words, sizeof lean_add_words);
  uint32_t *add_in = (uint32_t *)at(kLeanAddInAt);
  for (uint32_t i = 0; i < 64; i++) add_in[i] = 3 * i;
  fill_background((uint32_t *)target());
  const uint64_t main_base = (uint64_t)(uintptr_t)at(kTargetAt);
  const uint64_t second_base = (uint64_t)(uintptr_t)at(kT53SecondAt);

  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  t53_copies = 0;
  /* 0: the draw three times. */
  t53_fill(&c, kTargetAt, kT53Fill0);
  for (int i = 0; i < 3; i++) t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 1: after a fill. */
  t53_fill(&c, kTargetAt, kT53Fill1);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 2: after another set's draw. */
  t53_draw(&c, kT53Right);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 3: after a dispatch. */
  t53_fill(&c, kTargetAt, kT53Fill0);
  lean_dispatch(&c, kT53Addend);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 4: after the half from another address in green. */
  t53_fill(&c, kTargetAt, kT53Fill1);
  t53_draw(&c, kT53Green);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 5: after equal records at another address, then a fill. */
  t53_fill(&c, kTargetAt, kT53Fill0);
  t53_draw(&c, kT53LeftCopy);
  t53_fill(&c, kTargetAt, kT53Fill1);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 6: indexed draws of one set over two index ranges. */
  use_set(&c, kT53Both);
  t53_fill(&c, kTargetAt, kT53Fill0);
  draw_indexed(&c, left_indices, 6);
  t53_fill(&c, kTargetAt, kT53Fill1);
  draw_indexed(&c, right_indices, 6);
  draw_indexed(&c, left_indices, 6);
  t53_copy(&c);
  /* 7: a non-indexed draw between two of the same indices. */
  t53_fill(&c, kTargetAt, kT53Fill0);
  draw_indexed(&c, right_indices, 6);
  t53_draw(&c, kT53Left);
  t53_fill(&c, kTargetAt, kT53Fill1);
  use_set(&c, kT53Both);
  draw_indexed(&c, right_indices, 6);
  t53_copy(&c);
  /* 8: blending on (the same colours), then off. */
  t53_fill(&c, kTargetAt, kT53Fill0);
  context(&c, 0x1e0, 0x40010001); /* CB_BLEND0_CONTROL: one, zero; on */
  t53_draw(&c, kT53Right);
  context(&c, 0x1e0, 0x00010001);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 9: a draw under a colour mask of nothing, then the mask back. */
  t53_fill(&c, kTargetAt, kT53Fill1);
  context(&c, 0x08e, 0); /* CB_TARGET_MASK */
  t53_draw(&c, kT53Right);
  context(&c, 0x08e, 0xf);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 10: the left half moved onto the right by the viewport, then back. */
  t53_fill(&c, kTargetAt, kT53Fill0);
  t53_viewport(&c, kWidth);
  t53_draw(&c, kT53Left);
  t53_viewport(&c, kWidth / 2);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  /* 11 and 12: the right half into a second target, then the left half
     into the first again. */
  t53_fill(&c, kT53SecondAt, kT53Fill0);
  context(&c, 0x318, (uint32_t)(second_base >> 8)); /* CB_COLOR0_BASE */
  t53_draw(&c, kT53Right);
  context(&c, 0x318, (uint32_t)(main_base >> 8));
  t53_fill(&c, kTargetAt, kT53Fill1);
  t53_draw(&c, kT53Left);
  t53_copy(&c);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt + t53_copies * 0x2000, kT53SecondAt, kTargetBytes);
  t53_copies++;
  /* The dispatch's words. */
  dma_copy(&c, kCopiesAt + kT53DispatchSlot * 0x2000, kLeanAddOutAt, 64 * 4);
  end_of_pipe(&c, 1, 1);
  check("t53 submission ends", submit_and_wait(&c) && *label() == 1);

  const struct {
    uint32_t fill, left, right;
    const char *what;
  } steps[] = {
      {kT53Fill0, red, 0, "t53 the draw three times"},
      {kT53Fill1, red, 0, "t53 the draw after a fill"},
      {kT53Fill1, red, blue, "t53 the draw after another set's"},
      {kT53Fill0, red, 0, "t53 the draw after a dispatch"},
      {kT53Fill1, red, 0, "t53 the draw after the green half from another address"},
      {kT53Fill1, red, 0, "t53 the draw after equal records at another address"},
      {kT53Fill1, red, blue, "t53 indexed draws over two index ranges"},
      {kT53Fill1, 0, blue, "t53 indexed after a non-indexed draw"},
      {kT53Fill0, red, blue, "t53 the draw after a blended one"},
      {kT53Fill1, red, 0, "t53 the draw after a masked one"},
      {kT53Fill0, red, red, "t53 the draw after a moved viewport"},
      {kT53Fill1, red, 0, "t53 the draw after a second target's"},
      {kT53Fill0, 0, blue, "t53 the second target"},
  };
  uint64_t sum = 1469598103934665603ull;
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const volatile uint32_t *got = copy_slot(i);
    check(
        steps[i].what,
        i < t53_copies && same_words(got, t53_picture(steps[i].fill, steps[i].left, steps[i].right),
                                     kWidth * kHeight));
    for (uint32_t k = 0; k < kWidth * kHeight; k++) sum = (sum ^ got[k]) * 1099511628211ull;
  }
  const volatile uint32_t *words = copy_slot(kT53DispatchSlot);
  uint32_t wrong_words = 0;
  for (uint32_t i = 0; i < 64; i++) {
    wrong_words += words[i] != 3 * i + kT53Addend;
    sum = (sum ^ words[i]) * 1099511628211ull;
  }
  check("t53 the dispatch's words", wrong_words == 0);

  /* Six submissions of the same draws, each its own command buffer. */
  uint32_t wrong_frames = 0;
  for (uint32_t frame = 0; frame < 6; frame++) {
    start_commands(&c);
    preamble(&c, kTargetAt);
    t53_fill(&c, kTargetAt, frame & 1 ? kT53Fill1 : kT53Fill0);
    t53_draw(&c, kT53Left);
    t53_draw(&c, kT53Right);
    t53_draw(&c, kT53Left);
    acquire_targets(&c);
    dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
    end_of_pipe(&c, 2 + frame, 1);
    if (!submit_and_wait(&c) || *label() != 2 + frame ||
        !same_words(copy_slot(0), t53_picture(0, red, blue), kWidth * kHeight)) {
      wrong_frames++;
    }
    for (uint32_t k = 0; k < kWidth * kHeight; k++)
      sum = (sum ^ copy_slot(0)[k]) * 1099511628211ull;
  }
  check("t53 six submissions of the same draws", wrong_frames == 0);

  /* The left half, `idle` submissions of a fill alone, then the left half
     again: a command buffer begun anew (whichever one the driver's pool
     hands out) holds none of the draw's bound state. */
  wrong_frames = 0;
  for (uint32_t idle = 0; idle < 8; idle++) {
    for (uint32_t round = 0; round < idle + 2; round++) {
      const int draws = round == 0 || round == idle + 1;
      start_commands(&c);
      preamble(&c, kTargetAt);
      t53_fill(&c, kTargetAt, kT53Fill1);
      if (draws) t53_draw(&c, kT53Left);
      acquire_targets(&c);
      dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
      end_of_pipe(&c, 8 + round, 1);
      if (!submit_and_wait(&c) || *label() != 8 + round ||
          !same_words(copy_slot(0), t53_picture(kT53Fill1, draws ? red : 0, 0), kWidth * kHeight)) {
        wrong_frames++;
      }
      for (uint32_t k = 0; k < kWidth * kHeight; k++)
        sum = (sum ^ copy_slot(0)[k]) * 1099511628211ull;
    }
  }
  check("t53 the same draw after submissions without draws", wrong_frames == 0);
  guest_print_hex("kept binds checksum: ", sum);
}

/* The left red half from vertex data whose V#s span 600 MiB of direct
   memory, more than the host's upload ring takes at once, then the blue
   right half from a small set: both halves show, and the target's checksum
   is printed (a test compares it across upload routes). */
static void t56_pieces_case(void) {
  const uint64_t bytes = 600ull << 20;
  const uint64_t mapping = bytes + (64 << 10);
  int64_t offset = 0;
  void *mapped = 0;
  if (sceKernelAllocateDirectMemory(0, 1ll << 34, mapping, 64 << 10, 0, &offset) != 0 ||
      sceKernelMapDirectMemory(&mapped, mapping, 0x33, 0, offset, 64 << 10) != 0 || !mapped)
    fail("t56 large vertex memory");
  quad_list(kLeftRed, 0, 0, 0, 32, 16, 255, 0, 0);
  uint8_t *large = (uint8_t *)mapped;
  memcpy(large, positions(kLeftRed), 6 * 16);
  memcpy(large + 0x200, colours(kLeftRed), 6 * 16);
  uint32_t *large_table = table(kSets + 2);
  sharp(large_table, large, (uint32_t)(bytes / 16));
  sharp(large_table + 4, large + 0x200, (uint32_t)(bytes / 16));
  quad_list(kBottomRightBlue, 0, 32, 0, 64, 16, 0, 0, 255);
  set_table(kBottomRightBlue, 6);
  fill_background((uint32_t *)target());

  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  table_pointer(&c, (uint64_t)(uintptr_t)large_table);
  draw_auto(&c, 6);
  use_set(&c, kBottomRightBlue);
  draw_auto(&c, 6);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, 1, 1);
  check("t56 submission ends", submit_and_wait(&c) && *label() == 1);

  fill_background(expected);
  paint(expected, 0, 0, 32, 16, rgba(255, 0, 0));
  paint(expected, 32, 0, 64, 16, rgba(0, 0, 255));
  check("t56 both halves show", same_words(copy_slot(0), expected, kWidth * kHeight));
  uint64_t sum = 1469598103934665603ull;
  for (uint32_t k = 0; k < kWidth * kHeight; k++) sum = (sum ^ copy_slot(0)[k]) * 1099511628211ull;
  guest_print_hex("pieces checksum: ", sum);
  if (sceKernelMunmap(mapped, mapping) != 0) fail("t56 unmap");
}

/* --- t60-t63: a CPU change while a command buffer waits --------------------- */

/* The end of a command buffer's first part: an end-of-pipe label of
   `first_ran` (no interrupt), a wait until the label holds `released`, and
   the instruction, constant and texture caches invalidated, as a game does
   before it runs what the CPU changed meanwhile. */
static void pause_for_cpu(Commands *c, uint32_t first_ran, uint32_t released) {
  end_of_pipe(c, first_ran, 0);
  wait_label(c, released);
  uint32_t *p = reserve(c, 7);
  p[0] = 0xc0055800u; /* ACQUIRE_MEM: SH_ICACHE, SH_KCACHE and TC actions */
  p[1] = (1u << 29) | (1u << 27) | (1u << 23);
  p[2] = 0xffffffffu;
  p[3] = 0;
  p[4] = 0;
  p[5] = 0;
  p[6] = 10;
}

/* Submits `c` (its first part ended by pause_for_cpu), and once the label
   shows that the first part ran, makes the CPU's change and lets the rest
   go; true when the buffer's end-of-pipe event came with `end_value`. */
static int submit_changing_midway(Commands *c, uint32_t first_ran, uint32_t released,
                                  void (*change)(void), uint32_t end_value) {
  if (!submit(c)) fail("submit of a pausing buffer");
  for (uint32_t waited = 0; *label() != first_ran; waited++) {
    if (waited == GPU_WAIT_MICROSECONDS / 1000) fail("first part of a pausing buffer");
    sceKernelUsleep(1000);
  }
  change();
  *label() = released;
  Event event;
  int count = 0;
  return wait_gpu_events(queue, &event, 1, &count) == 0 && count == 1 && *label() == end_value;
}

/* One submission of the same draw: the registers written again with the
   same words, a fill, `set`'s draw through `draw`, the copy of the target;
   true when the copy is `picture`. */
static int one_draw_frame(uint32_t value, uint32_t fill, void (*draw)(Commands *, uint32_t),
                          uint32_t set, const uint32_t *picture) {
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  t53_fill(&c, kTargetAt, fill);
  draw(&c, set);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, value, 1);
  return submit_and_wait(&c) && *label() == value &&
         same_words(copy_slot(0), picture, kWidth * kHeight);
}

/* One command buffer: the fill, `first_set`'s draw, a pause for the CPU,
   `second_set`'s draw, the copy of the target. Once the first draw ran the
   CPU makes `change` and lets the second go; true when the copy is
   `picture`. */
static int draws_around_a_change(uint32_t *value, void (*draw)(Commands *, uint32_t),
                                 uint32_t first_set, uint32_t second_set, uint32_t released,
                                 void (*change)(void), const uint32_t *picture) {
  Commands c;
  start_commands(&c);
  preamble(&c, kTargetAt);
  t53_fill(&c, kTargetAt, kT53Fill0);
  draw(&c, first_set);
  const uint32_t first_ran = ++*value;
  pause_for_cpu(&c, first_ran, released);
  draw(&c, second_set);
  acquire_targets(&c);
  dma_copy(&c, kCopiesAt, kTargetAt, kTargetBytes);
  end_of_pipe(&c, ++*value, 1);
  return submit_changing_midway(&c, first_ran, released, change, *value) &&
         same_words(copy_slot(0), picture, kWidth * kHeight);
}

/* --- t60: the same draw over vertex records rewritten or remapped ---------- */

enum {
  kT60Set = kSets,       /* its table points at the region's records */
  kT60Region = 0x10000,  /* the region's size */
  kT60Released = 0x60b0, /* the label the CPU writes to let the waiting draw go */
};

static uint8_t *t60_region;

/* The region's records 0-5: the half [x0, x0 + 32) in one colour, positions
   at the region's start and colours 0x200 after them, as record() writes. */
static void t60_records(uint32_t x0, uint32_t r, uint32_t g, uint32_t b) {
  const uint32_t corners[6][2] = {{x0, 0},  {x0 + 32, 0}, {x0, 16},
                                  {x0, 16}, {x0 + 32, 0}, {x0 + 32, 16}};
  float *p = (float *)t60_region, *c = (float *)(t60_region + 0x200);
  for (uint32_t i = 0; i < 6; i++) {
    p[4 * i] = (float)corners[i][0] / (kWidth / 2) - 1.0f;
    p[4 * i + 1] = (float)corners[i][1] / (kHeight / 2) - 1.0f;
    p[4 * i + 2] = 0.0f;
    p[4 * i + 3] = 1.0f;
    c[4 * i] = (float)r / 255.0f;
    c[4 * i + 1] = (float)g / 255.0f;
    c[4 * i + 2] = (float)b / 255.0f;
    c[4 * i + 3] = 1.0f;
  }
}

/* The region unmapped and mapped again at the same address: new pages of
   zeros. */
static void t60_remap(void) {
  void *at_region = t60_region;
  if (sceKernelMunmap(t60_region, kT60Region) != 0 ||
      sceKernelMapFlexibleMemory(&at_region, kT60Region, 0x33, 0x10) != 0 ||
      at_region != t60_region)
    fail("t60 remap");
}

static int t60_frame(uint32_t value, uint32_t fill, uint32_t left, uint32_t right) {
  return one_draw_frame(value, fill, t53_draw, kT60Set, t53_picture(fill, left, right));
}

static void t60_green_left(void) { t60_records(0, 0, 255, 0); }

static void t60_rewrites_case(void) {
  const uint32_t red = rgba(255, 0, 0), green = rgba(0, 255, 0), blue = rgba(0, 0, 255);
  void *region = 0;
  if (sceKernelMapFlexibleMemory(&region, kT60Region, 0x33, 0) != 0 || !region) fail("t60 region");
  t60_region = (uint8_t *)region;
  sharp(table(kT60Set), t60_region, 6);
  sharp(table(kT60Set) + 4, t60_region + 0x200, 6);
  uint32_t value = 0x6000;
  t60_records(0, 255, 0, 0);
  check("t60 the draw", t60_frame(++value, kT53Fill0, red, 0));
  check("t60 the draw again, nothing changed", t60_frame(++value, kT53Fill1, red, 0));
  t60_records(0, 255, 0, 0);
  check("t60 after its records were written with the same bytes",
        t60_frame(++value, kT53Fill0, red, 0));
  t60_records(0, 0, 255, 0);
  check("t60 after its colours were written", t60_frame(++value, kT53Fill1, green, 0));
  t60_records(32, 0, 255, 0);
  check("t60 after its positions were written", t60_frame(++value, kT53Fill0, 0, green));
  t60_remap();
  t60_records(0, 0, 0, 255);
  check("t60 after its region was mapped again with other bytes",
        t60_frame(++value, kT53Fill1, blue, 0));
  t60_remap();
  t60_records(0, 0, 0, 255);
  check("t60 after its region was mapped again with the same bytes",
        t60_frame(++value, kT53Fill0, blue, 0));
  t60_remap();
  check("t60 after its region was mapped again with zeros", t60_frame(++value, kT53Fill1, 0, 0));
  t60_records(32, 255, 0, 0);
  check("t60 after the zeros were written", t60_frame(++value, kT53Fill0, 0, red));
  check("t60 the draw again after all of it", t60_frame(++value, kT53Fill1, 0, red));

  /* The draw, a pause, the same draw: once the first draw ran, the CPU
     writes the records again (the left half in green), and the second draw
     draws them. */
  check("t60 the draw after the CPU wrote its records while the buffer waited",
        draws_around_a_change(&value, t53_draw, kT60Set, kT60Set, kT60Released, t60_green_left,
                              t53_picture(kT53Fill0, green, red)));
  check("t60 unmap", sceKernelMunmap(t60_region, kT60Region) == 0);
}

/* --- t61: the same draw while its programs are replaced in place ----------- */

enum {
  kT61Left = kSets, /* the left half in red */
  kT61Blue,         /* the left half in blue: its table's colour V# is the left's third */
  kT61Right,        /* the right half in red */
  kT61PixelAt = kShadersAt + 0xE000,
  kT61FetchAt = kShadersAt + 0xE800,
  kT61Released = 0x61b0,
};

/* The vertex program's user data: the case's own fetch subroutine and the
   set's table. */
static void t61_draw(Commands *c, uint32_t set) {
  const uint64_t fetch = (uint64_t)(uintptr_t)at(kT61FetchAt);
  const uint64_t sharps = (uint64_t)(uintptr_t)table(set);
  const uint32_t user[4] = {(uint32_t)fetch, (uint32_t)(fetch >> 32), (uint32_t)sharps,
                            (uint32_t)(sharps >> 32)};
  set_regs(c, kSetShReg, 0x04c, user, 4);
  draw_auto(c, 6);
}

/* The programs in place: the demo's, or the pixel program that exchanges
   red and blue and the fetch subroutine that reads the colour through the
   table's third V# (blue records). */
static void t61_programs(int swap_pixel_program, int swap_fetch) {
  if (swap_pixel_program)
    memcpy(at(kT61PixelAt), swap_pixel, sizeof swap_pixel);
  else
    memcpy(at(kT61PixelAt), demo_pixel, sizeof demo_pixel);
  if (swap_fetch)
    memcpy(at(kT61FetchAt), fetch_third, sizeof fetch_third);
  else
    memcpy(at(kT61FetchAt), demo_fetch, sizeof demo_fetch);
}

static void t61_swap_pixel_program(void) { t61_programs(1, 0); }

static int t61_frame(uint32_t value, uint32_t fill, uint32_t left) {
  return one_draw_frame(value, fill, t61_draw, kT61Left, t53_picture(fill, left, 0));
}

static void t61_programs_replaced_case(void) {
  _Static_assert(sizeof swap_pixel == sizeof demo_pixel, "the pixel programs differ in size");
  _Static_assert(kT61FetchAt + sizeof fetch_third <= kVerticesAt,
                 "the fetch runs into the vertices");
  const uint32_t red = rgba(255, 0, 0), blue = rgba(0, 0, 255);
  quad_list(kT61Left, 0, 0, 0, 32, 16, 255, 0, 0);
  quad_list(kT61Blue, 0, 0, 0, 32, 16, 0, 0, 255);
  quad_list(kT61Right, 0, 32, 0, 64, 16, 255, 0, 0);
  set_table(kT61Left, 6);
  set_table(kT61Right, 6);
  sharp(table(kT61Blue), colours(kT61Blue), 6);
  const uint32_t plain_pixel = ps_regs[0];
  ps_regs[0] = (uint32_t)((uintptr_t)at(kT61PixelAt) >> 8);
  const struct {
    int swap_pixel_program, swap_fetch;
    uint32_t left;
    const char *what;
  } steps[] = {
      {0, 0, red, "t61 the draw"},
      {0, 0, red, "t61 the draw again, nothing changed"},
      {1, 0, blue, "t61 after its pixel program was replaced in place"},
      {1, 0, blue, "t61 the replaced pixel program again"},
      {0, 0, red, "t61 after its pixel program was put back"},
      {0, 1, blue, "t61 after its fetch subroutine was replaced in place"},
      {1, 1, red, "t61 after both were replaced"},
      {1, 0, blue, "t61 after its fetch subroutine was put back"},
      {0, 0, red, "t61 after both were put back"},
  };
  uint32_t value = 0x6100;
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    t61_programs(steps[i].swap_pixel_program, steps[i].swap_fetch);
    check(steps[i].what, t61_frame(++value, i & 1 ? kT53Fill1 : kT53Fill0, steps[i].left));
  }

  /* The right half, a pause, the left half: once the first draw ran, the
     CPU replaces the pixel program, and the second draw runs the new one. */
  check("t61 the draw after the CPU replaced its pixel program while the buffer waited",
        draws_around_a_change(&value, t61_draw, kT61Right, kT61Left, kT61Released,
                              t61_swap_pixel_program, t53_picture(kT53Fill0, blue, red)));
  ps_regs[0] = plain_pixel;
}

/* --- t62: the same draw while its vertex descriptors are rewritten --------- */

enum {
  kT62Set = kSets,       /* the table rewritten in place */
  kT62Bytes = kSets + 1, /* its records' colours as 8_8_8_8 UNORM, 4-byte stride */
  kT62Wide = kSets + 2,  /* its positions at a 32-byte stride */
  kT62BytesAt = kVerticesAt + kT62Bytes * 0x400,
  kT62WideAt = kVerticesAt + kT62Wide * 0x400,
};

/* A V# of `records` records at `base` with the given stride, formats and
   channel selects. */
static void t62_sharp(uint32_t *v, const void *base, uint32_t stride, uint32_t records,
                      uint32_t dfmt, uint32_t nfmt, uint32_t selects) {
  const uint64_t address = (uint64_t)(uintptr_t)base;
  v[0] = (uint32_t)address;
  v[1] = ((uint32_t)(address >> 32) & 0xff) | (stride << 16);
  v[2] = records;
  v[3] = selects | (nfmt << 12) | (dfmt << 15);
}

/* The left half drawn in `left` (any word, 0 included) over the fill. */
static int t62_frame(uint32_t value, uint32_t fill, uint32_t left) {
  t53_picture(fill, 0, 0);
  paint(expected, 0, 0, 32, 16, left);
  return one_draw_frame(value, fill, t53_draw, kT62Set, expected);
}

static void t62_descriptors_rewritten_case(void) {
  const uint32_t red = rgba(255, 0, 0), blue = rgba(0, 0, 255), green = rgba(0, 255, 0);
  const uint32_t xyzw = 4 | (5 << 3) | (6 << 6) | (7 << 9),
                 zyxw = 6 | (5 << 3) | (4 << 6) | (7 << 9);
  quad_list(kT62Set, 0, 0, 0, 32, 16, 255, 0, 0);
  set_table(kT62Set, 6);
  /* The same records' colours as bytes (blue), and their positions spread
     to a 32-byte stride. */
  uint8_t *bytes = (uint8_t *)at(kT62BytesAt);
  float *wide = (float *)at(kT62WideAt);
  for (uint32_t i = 0; i < 6; i++) {
    bytes[4 * i] = 0;
    bytes[4 * i + 1] = 0;
    bytes[4 * i + 2] = 255;
    bytes[4 * i + 3] = 255;
    for (uint32_t k = 0; k < 4; k++) wide[8 * i + k] = positions(kT62Set)[4 * i + k];
    for (uint32_t k = 4; k < 8; k++) wide[8 * i + k] = -5.0f;
  }
  uint32_t *colour = table(kT62Set) + 4, *position = table(kT62Set);
  const uint32_t float4 = 14, unorm8888 = 10, float_nfmt = 7, unorm = 0;
  uint32_t value = 0x6200;
  check("t62 the draw", t62_frame(++value, kT53Fill0, red));
  t62_sharp(colour, bytes, 4, 6, unorm8888, unorm, xyzw);
  check("t62 after its colour V# was rewritten to other bytes in another format",
        t62_frame(++value, kT53Fill1, blue));
  t62_sharp(colour, bytes, 4, 6, unorm8888, unorm, zyxw);
  check("t62 after its colour V#'s channel selects were rewritten",
        t62_frame(++value, kT53Fill0, red));
  t62_sharp(colour, colours(kT62Set), 16, 6, float4, float_nfmt, xyzw);
  check("t62 after its colour V# was put back", t62_frame(++value, kT53Fill1, red));
  t62_sharp(position, wide, 32, 6, float4, float_nfmt, xyzw);
  check("t62 after its position V#'s stride was rewritten", t62_frame(++value, kT53Fill0, red));
  t62_sharp(colour, colours(kT62Set), 16, 0, float4, float_nfmt, xyzw);
  /* Every colour fetched past the records: zeros, alpha too. */
  check("t62 after its colour V# was rewritten to no records", t62_frame(++value, kT53Fill1, 0));
  t62_sharp(colour, colours(kT62Set), 16, 6, float4, float_nfmt, xyzw);
  quad_list(kT62Set, 0, 0, 0, 32, 16, 0, 255, 0);
  set_table(kT62Set, 6);
  check("t62 after both were put back over green records", t62_frame(++value, kT53Fill0, green));
}

/* --- t63: the same dispatch while its program is replaced in place -------- */

enum {
  kT63ProgramAt = kShadersAt + 0xE400,
  kT63SecondOutAt = kLeanAddOutAt + 0x400, /* the second dispatch's words */
  kT63Released = 0x63b0,
};

/* Whether the 64 words at `out_at` are input word i plus (or minus) the
   addend. */
static int t63_words(uint32_t out_at, int subtracted, uint32_t addend) {
  const volatile uint32_t *out = (const volatile uint32_t *)at(out_at);
  for (uint32_t i = 0; i < 64; i++)
    if (out[i] != (subtracted ? 3 * i - addend : 3 * i + addend)) {
      guest_print_hex("  first difference at word ", i);
      guest_print_hex("  read ", out[i]);
      return 0;
    }
  return 1;
}

static void t63_program(int subtracting) {
  if (subtracting)
    memcpy(at(kT63ProgramAt), sub_words, sizeof sub_words);
  else
    memcpy(at(kT63ProgramAt), lean_add_words, sizeof lean_add_words);
}

static void t63_subtracting(void) { t63_program(1); }

static void t63_program_replaced_case(void) {
  _Static_assert(sizeof sub_words == sizeof lean_add_words, "the compute programs differ in size");
  _Static_assert(kT63ProgramAt + sizeof sub_words <= kShadersAt + 0xE800,
                 "the compute program runs into the fetch slot");
  uint32_t *add_in = (uint32_t *)at(kLeanAddInAt);
  for (uint32_t i = 0; i < 64; i++) add_in[i] = 3 * i;
  const struct {
    int subtracting;
    uint32_t addend;
    const char *what;
  } steps[] = {
      {0, 5, "t63 the dispatch"},
      {0, 5, "t63 the dispatch again, nothing changed"},
      {1, 5, "t63 after its program was replaced in place"},
      {1, 5, "t63 the replaced program again"},
      {1, 9, "t63 the replaced program with another addend"},
      {0, 5, "t63 after its program was put back"},
  };
  uint32_t value = 0x6300;
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    t63_program(steps[i].subtracting);
    memset(at(kLeanAddOutAt), 0, 64 * 4);
    Commands c;
    start_commands(&c);
    add_dispatch(&c, kSetShReg, kT63ProgramAt, kLeanAddOutAt, 0, steps[i].addend);
    end_of_pipe(&c, ++value, 1);
    check(steps[i].what, submit_and_wait(&c) && *label() == value &&
                             t63_words(kLeanAddOutAt, steps[i].subtracting, steps[i].addend));
  }

  /* One command buffer: the dispatch, a pause for the CPU, the dispatch
     into other words. Once the first ran, the CPU replaces the program and
     lets the second go, which runs the new one. */
  memset(at(kLeanAddOutAt), 0, 64 * 4);
  memset(at(kT63SecondOutAt), 0, 64 * 4);
  Commands c;
  start_commands(&c);
  add_dispatch(&c, kSetShReg, kT63ProgramAt, kLeanAddOutAt, 0, 7);
  const uint32_t first_ran = ++value;
  pause_for_cpu(&c, first_ran, kT63Released);
  add_dispatch(&c, kSetShReg, kT63ProgramAt, kT63SecondOutAt, 0, 7);
  end_of_pipe(&c, ++value, 1);
  check("t63 the dispatch after the CPU replaced its program while the buffer waited",
        submit_changing_midway(&c, first_ran, kT63Released, t63_subtracting, value) &&
            t63_words(kLeanAddOutAt, 0, 7) && t63_words(kT63SecondOutAt, 1, 7));
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  int64_t offset = 0;
  /* TOVI_GUEST_HEAP_WINDOW=1 asks for the memory in the heap window (a hint:
     the first free place from there). */
  char heap_window[8] = {0};
  void *mapped =
      guest_env("TOVI_GUEST_HEAP_WINDOW", heap_window, sizeof heap_window) && heap_window[0] == '1'
          ? (void *)(uintptr_t)0x248000000ull
          : 0;
  check("map direct memory",
        sceKernelAllocateDirectMemory(0, 1ll << 34, kMemoryBytes, 64 << 10, 0, &offset) == 0 &&
            sceKernelMapDirectMemory(&mapped, kMemoryBytes, 0x33, 0, offset, 64 << 10) == 0);
  if (!mapped) fail("memory");
  memory = (uint8_t *)mapped;
  memcpy(at(kShadersAt), demo_vertex, sizeof demo_vertex);
  memcpy(at(kShadersAt + 0x1000), demo_pixel, sizeof demo_pixel);
  memcpy(at(kShadersAt + 0x2000), demo_fetch, sizeof demo_fetch);
  memcpy(at(kShadersAt + 0x3000), texture_pixel, sizeof texture_pixel);
  memcpy(at(kShadersAt + 0x4000), fsr4_edges, sizeof fsr4_edges);
  memcpy(at(kShadersAt + 0x5000), fsr4_resolve, sizeof fsr4_resolve);
  memcpy(at(kShadersAt + 0x6000), fsr4_weights, sizeof fsr4_weights);
  memcpy(at(kShadersAt + 0x7000), offset_vertex, sizeof offset_vertex);
  memcpy(at(kShadersAt + 0x8000), table_pixel, sizeof table_pixel);
  memcpy(at(kShadersAt + 0x9000), table_vertex, sizeof table_vertex);
  memcpy(at(kShadersAt + 0xA000), nested_vertex, sizeof nested_vertex);
  memcpy(at(kShadersAt + 0xB000), fetch_offset, sizeof fetch_offset);
  const uint32_t vs[7] = {(uint32_t)((uintptr_t)at(kShadersAt) >> 8), 0, 0x82, 4 << 1, 0, 4, 0};
  const uint32_t ps[12] = {
      (uint32_t)((uintptr_t)at(kShadersAt + 0x1000) >> 8), 0, 0x81, 0, 0, 9, 2, 2, 1, 0, 0x10, 0xf};
  memcpy(vs_regs, vs, sizeof vs);
  memcpy(ps_regs, ps, sizeof ps);
  *label() = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "readback") == 0);
  check("add end-of-pipe event", sceGnmAddEqEvent(queue, 64, 0) == 0);

  char name[32] = {0};
  char linear[8] = {0};
  guest_env("TOVI_GUEST_CASE", name, sizeof name);
  const int readback_linear =
      guest_env("TOVI_READBACK_LINEAR", linear, sizeof linear) && linear[0] == '1';
  if (text_is(name, "dma")) {
    dma_case(readback_linear);
  } else if (text_is(name, "label")) {
    label_case();
  } else if (text_is(name, "vertex")) {
    vertex_case();
  } else if (text_is(name, "native")) {
    native_case();
  } else if (text_is(name, "native-run")) {
    native_run_case(0);
  } else if (text_is(name, "native-run-hostile")) {
    native_run_case(1);
  } else if (text_is(name, "native-run-rewrite")) {
    native_run_case(2);
  } else if (text_is(name, "native-run-shift")) {
    native_run_case(11);
  } else if (text_is(name, "native-run-rebase")) {
    native_run_case(12);
  } else if (text_is(name, "native-run-texel")) {
    native_run_case(13);
  } else if (text_is(name, "native-run-table-rewrite")) {
    native_run_case(5);
  } else if (text_is(name, "native-run-freed-constants")) {
    native_run_case(6);
  } else if (text_is(name, "a2-streams")) {
    a2_streams_case();
  } else if (text_is(name, "t15-a2-colour")) {
    textured_run_case();
    a2_window_nops();
  } else if (text_is(name, "t15-a2-hostile-streams")) {
    t15_hostile_streams_case();
  } else if (text_is(name, "t32-ring-member-rewrite")) {
    native_run_case(4);
  } else if (text_is(name, "t37-textured-segments")) {
    textured_run_frames(48, "48 frames of textured indexed runs: texture A left, B right", 0);
  } else if (text_is(name, "t39-segment-state-steps")) {
    textured_run_frames(48, "48 frames of textured runs with culled ghosts: A left, B right", 1);
  } else if (text_is(name, "t37-textured-segments-bench")) {
    textured_run_frames(192, "192 frames of textured indexed runs: texture A left, B right", 0);
  } else if (text_is(name, "t40-segment-hostile")) {
    textured_run_frames(48, "48 frames of textured runs with hostile draws: A left, B right", 2);
  } else if (text_is(name, "t42-segment-edges")) {
    textured_run_frames(
        48, "48 frames of 66-draw textured runs with moved indices: A left, B right", 3);
  } else if (text_is(name, "t43-segment-vertex-offsets")) {
    textured_run_frames(
        48, "48 frames of textured runs with user-data vertex offsets: A left, B right", 4);
  } else if (text_is(name, "t45-segment-materials")) {
    textured_run_frames(48, "48 frames of textured runs over ten images: A left, B right", 5);
  } else if (text_is(name, "t46-segment-faces")) {
    textured_run_frames(
        48, "48 frames of textured runs with ghosts under each face: A left, B right", 6);
  } else if (text_is(name, "t44-segment-unmapped-vertices")) {
    unmapped_vertices_frames(48, "48 frames of textured runs from vertex pages mapped anew", 0);
  } else if (text_is(name, "t47-segment-4g-vertices")) {
    unmapped_vertices_frames(48, "48 frames of textured runs from vertices across 12 GiB",
                             0x2ffffc000ull);
  } else if (text_is(name, "t65-native-report")) {
    native_report_case();
  } else if (text_is(name, "t64-census-window")) {
    census_window_case();
  } else if (text_is(name, "t36-native-census")) {
    native_census_case();
  } else if (text_is(name, "native-run-deep-rewrite")) {
    native_run_case(7);
    native_run_case(8);
    native_run_case(9);
    empty_draws_census();
  } else if (text_is(name, "native-run-racing-unmap")) {
    native_run_case(10);
  } else if (text_is(name, "t38-native-hostile-census")) {
    native_hostile_census_case();
  } else if (text_is(name, "native-run-odd")) {
    native_run_case(3);
  } else if (text_is(name, "native-vsharps") || text_starts(name, "refused-")) {
    refusal_case(name);
  } else if (text_is(name, "memo")) {
    memo_case();
  } else if (text_is(name, "fsr4")) {
    fsr4_case(0);
  } else if (text_is(name, "fsr4-hostile")) {
    fsr4_case(1);
  } else if (text_is(name, "textures-hostile")) {
    textures_hostile_case(0, kSamplerDraws, "65536 draws with samplers of their own");
  } else if (text_is(name, "textures-hostile-indexed")) {
    textures_hostile_case(1, kIndexedSamplerDraws, "4096 indexed draws with samplers of their own");
  } else if (text_is(name, "textures-hostile-indexed-many")) {
    textures_hostile_case(1, kSamplerDraws, "65536 indexed draws with samplers of their own");
  } else if (text_is(name, "t55-kept-binds")) {
    t53_kept_binds_case();
  } else if (text_is(name, "t56-pieces")) {
    t56_pieces_case();
  } else if (text_is(name, "t60-rewrites")) {
    t60_rewrites_case();
  } else if (text_is(name, "t61-programs-replaced")) {
    t61_programs_replaced_case();
  } else if (text_is(name, "t62-descriptors-rewritten")) {
    t62_descriptors_rewritten_case();
  } else if (text_is(name, "t63-program-replaced")) {
    t63_program_replaced_case();
  } else if (text_is(name, "t3-textured-run")) {
    textured_run_case();
  } else if (text_is(name, "t13-textured-joins")) {
    textured_joins_case();
  } else if (text_is(name, "t13-textured-joins-bench")) {
    textured_joins_bench_case();
  } else if (text_is(name, "t41-textured-ring-joins")) {
    textured_ring_joins_case();
  } else if (text_is(name, "t13-textured-frames")) {
    textured_frames_case();
  } else if (text_is(name, "indirect-quads")) {
    indirect_quads_case();
  } else if (text_is(name, "indirect-shader-written-counts")) {
    shader_written_counts_case();
  } else if (text_is(name, "lean-window")) {
    lean_window_case();
  } else if (text_is(name, "t48-lean-lane-window")) {
    lean_lane_window_case();
  } else if (text_is(name, "t48-lane-frames")) {
    lane_frames_case();
  } else if (text_is(name, "t2-lean-refusals")) {
    lean_refusals_case();
  } else if (text_is(name, "t53-lean-follow-hostile")) {
    t53_lean_follow_case();
  } else if (text_is(name, "t54-lean-exit-in-follow")) {
    t54_exit_in_follow_case();
  } else if (text_is(name, "t11-walker-unmapped")) {
    walker_unmapped_case();
  } else {
    check("known case", 0);
  }
  check("delete queue", sceKernelDeleteEqueue(queue) == 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
