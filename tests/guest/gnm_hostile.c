/* A game that hands the graphics path what it cannot use: unreadable
   arrays and command buffers (also at non-canonical and kernel-half
   addresses), buffers that run off their mapping or that
   it unmaps while the GPU waits inside them, a draw that ends its buffer
   at the end of a mapping, unwritable outputs, compute
   queues unmapped while busy, a compute stream at its buffers' ends with
   fences it cannot write, indirect draws of records it cannot read,
   pages the GPU wrote read at a mapping's end, in a hole or while another
   thread unmaps them (each ends with the guest fault's report),
   exits with a wedged GPU; command buffers cut short, chained into
   unmapped memory or rewritten by a thread while they are walked; packets
   the lean pre-parser refuses (a write
   past the compute window, a hint NOP cut by its buffer's end); and the
   diagnostics' reports (a hang, a fault
   through RAX, an exit while the reporter runs). TOVI_GUEST_CASE names
   the case; each prints one line per check, and every recoverable case then
   draws three normal frames whose end-of-pipe labels and events must
   arrive. The status is the number of failed checks. */
#include "console_files.h"
#include "gpu_guest.h"

typedef struct guest_thread *ScePthread;
typedef void *(*entry_fn)(void *);
typedef struct {
  int64_t tv_sec, tv_nsec;
} Timespec;

int scePthreadCreate(ScePthread *thread, const void *attr, entry_fn entry, void *argument,
                     const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int sceKernelUsleep(unsigned microseconds);
int kqueue(void);
int kevent(int queue, const Event *changes, uint64_t change_count, Event *events,
           uint64_t event_capacity, const Timespec *timeout);
int sceGnmSetVsShader(uint32_t *cmd, uint32_t size, const uint32_t *regs, uint32_t modifier);
int sceGnmSetPsShader(uint32_t *cmd, uint32_t size, const uint32_t *regs);
int sceGnmInsertWaitFlipDone(uint32_t *cmd, uint32_t size, int handle, uint32_t index);
int sceGnmMapComputeQueue(uint32_t pipe, uint32_t queue, uint64_t ring, uint32_t ring_dwords,
                          uint32_t *read_ptr);
int sceGnmUnmapComputeQueue(uint32_t vqid);
int sceKernelMprotect(const void *address, size_t length, int protection);
int sceKernelReserveVirtualRange(void **address, uint64_t length, int flags, uint64_t alignment);
void sceGnmDingDong(uint32_t vqid, uint32_t offset);
int sceVideoOutSubmitChangeBufferAttribute(int handle, int group, const BufferAttribute *attribute);
int sceVideoOutUnregisterBuffers(int handle, int group);

#define REFUSED_SUBMISSION ((int)0x80D11000)
#define BAD_RING_BASE ((int)0x80D17003)
#define BAD_READ_PTR ((int)0x80D17004)
#define EFAULT_CODE ((int)0x8002000E)
#define VO_BAD_ADDRESS ((int)0x80290002)
#define VO_BAD_HANDLE ((int)0x8029000B)
#define VO_INVALID_VALUE ((int)0x80290001)

enum { kMemory = 0x40000 };

static char *memory;  /* kMemory bytes, mapped for the whole run */
static char *gone;    /* 64 KiB that were mapped and are unmapped again */
static int64_t queue; /* end-of-pipe events of the frames */
static volatile uint32_t *frame_label;
static uint32_t *frame_commands;
static uint32_t frame_value = 0x100;

static uint64_t addr(const volatile void *p) { return (uint64_t)(uintptr_t)p; }

static uint32_t wait_label_packet(uint32_t *at, const volatile uint32_t *label, uint32_t value) {
  at[0] = 0xc0053c00u; /* WAIT_REG_MEM */
  at[1] = 0x13;        /* memory, equal */
  at[2] = (uint32_t)addr(label);
  at[3] = (uint32_t)(addr(label) >> 32);
  at[4] = value;
  at[5] = 0xffffffffu;
  at[6] = 10;
  return 7;
}

static uint32_t indirect_packet(uint32_t *at, const void *buffer, uint32_t dwords) {
  at[0] = 0xc0023f00u; /* INDIRECT_BUFFER */
  at[1] = (uint32_t)addr(buffer);
  at[2] = (uint32_t)(addr(buffer) >> 32) & 0xffff;
  at[3] = dwords;
  return 4;
}

/* One frame: an end-of-pipe write of the next value to the label with an
   interrupt; the event and the label must arrive. */
static int frame(void) {
  uint32_t *c = frame_commands;
  const uint32_t value = ++frame_value;
  const uint64_t label = addr(frame_label);
  c[0] = 0xc0044700u;
  c[1] = 0x514;
  c[2] = (uint32_t)label;
  c[3] = ((uint32_t)(label >> 32) & 0xffff) | (2u << 24) | (1u << 29);
  c[4] = value;
  c[5] = 0;
  const uint32_t *dcbs[] = {c};
  uint32_t sizes[] = {24};
  if (sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) != 0) return 0;
  Event event;
  int count = 0;
  const int waited = wait_gpu_events(queue, &event, 1, &count);
  sceGnmSubmitDone();
  return waited == 0 && count == 1 && *frame_label == value;
}

static void three_frames(const char *after) {
  int ok = frame() && frame() && frame();
  guest_print(ok ? "ok " : "FAILED ");
  guest_print("three frames after ");
  guest_print(after);
  guest_print("\n");
  if (!ok) failures++;
}

static void refused(const char *what, int ok) {
  check(what, ok);
  three_frames(what);
}

static const uint32_t *dcb_list[4];
static uint32_t size_list[4];

static int submit_one(const void *dcb, uint32_t bytes) {
  dcb_list[0] = (const uint32_t *)dcb;
  size_list[0] = bytes;
  return sceGnmSubmitCommandBuffers(1, dcb_list, size_list, 0, 0);
}

static void case_refusals(void) {
  uint32_t *scratch = (uint32_t *)(memory + 0x10000);
  const uint32_t *end = (const uint32_t *)(memory + kMemory);

  /* Submission arrays and the buffers they name. */
  refused("unreadable address array",
          sceGnmSubmitCommandBuffers(1, (const uint32_t **)gone, size_list, 0, 0) ==
              REFUSED_SUBMISSION);
  refused("unreadable size array",
          sceGnmSubmitCommandBuffers(1, dcb_list, (uint32_t *)gone, 0, 0) == REFUSED_SUBMISSION);
  {
    const uint32_t **tail = (const uint32_t **)(memory + kMemory - 8);
    *tail = frame_commands;
    size_list[0] = size_list[1] = size_list[2] = size_list[3] = 24;
    refused("count past the end of the arrays",
            sceGnmSubmitCommandBuffers(4, tail, size_list, 0, 0) == REFUSED_SUBMISSION);
  }
  refused("unmapped DCB", submit_one(gone, 64) == REFUSED_SUBMISSION);
  refused("DCB at the top of the address space",
          submit_one((const void *)(uintptr_t)0xfffffffffffff000ull, 64) == REFUSED_SUBMISSION);
  refused("DCB running off its mapping", submit_one(end - 4, 64) == REFUSED_SUBMISSION);
  {
    const uint32_t *ccbs[] = {(const uint32_t *)gone};
    uint32_t ccb_sizes[] = {64};
    dcb_list[0] = frame_commands;
    size_list[0] = 24;
    refused("unmapped CCB", sceGnmSubmitCommandBuffers(1, dcb_list, size_list, ccbs, ccb_sizes) ==
                                REFUSED_SUBMISSION);
  }
  {
    uint32_t *flip_dcbs[] = {(uint32_t *)gone};
    uint32_t flip_sizes[] = {0x400};
    refused("submit-and-flip of an unmapped buffer",
            sceGnmSubmitAndFlipCommandBuffers(1, flip_dcbs, flip_sizes, 0, 0, 1, 0, 1, 0) ==
                REFUSED_SUBMISSION);
    refused("submit-and-flip with unreadable arrays",
            sceGnmSubmitAndFlipCommandBuffers(1, (uint32_t **)gone, flip_sizes, 0, 0, 1, 0, 1, 0) ==
                REFUSED_SUBMISSION);
  }
  {
    /* An indirect buffer outside guest memory, and one running off its
       mapping, are skipped; the rest of the buffer runs. */
    uint32_t *c = scratch;
    uint32_t at = indirect_packet(c, gone, 16);
    at += indirect_packet(c + at, end - 4, 16);
    refused("indirect buffers outside guest memory", submit_one(c, at * 4) == 0);
  }

  /* Shader setters. */
  scratch[8] = 0x5a5a5a5a;
  refused("embedded vertex shader in 8 dwords",
          sceGnmSetEmbeddedVsShader(scratch, 8, 0, 0) == -1 && scratch[8] == 0x5a5a5a5a);
  refused("embedded vertex shader into unmapped memory",
          sceGnmSetEmbeddedVsShader((uint32_t *)gone, 29, 0, 0) == -1);
  refused("vertex shader registers unreadable",
          sceGnmSetVsShader(scratch, 29, (const uint32_t *)gone, 0) == -1);
  refused("pixel shader registers unreadable",
          sceGnmSetPsShader(scratch, 40, (const uint32_t *)gone) == -1);
  refused("unreadable marker text", sceGnmInsertPushMarker(scratch, 6, gone) == -1);
  {
    /* A text without its end before the unmapped memory. */
    char *text = memory + kMemory - 4;
    text[0] = text[1] = text[2] = text[3] = 'x';
    refused("marker text running off its mapping", sceGnmInsertPushMarker(scratch, 64, text) == -1);
  }
  refused("flip-done wait on port 1", sceGnmInsertWaitFlipDone(scratch, 7, 1, 0) == 0);

  /* Kernel event queues. */
  {
    Event *last = (Event *)(memory + kMemory - sizeof(Event));
    int count = 0;
    uint32_t timeout = 0;
    refused("event array shorter than its capacity",
            sceKernelWaitEqueue(queue, last, 16, &count, &timeout) == EFAULT_CODE);
    refused("unwritable event count",
            sceKernelWaitEqueue(queue, last, 1, (int *)gone, &timeout) == EFAULT_CODE);
    refused("unwritable queue handle",
            sceKernelCreateEqueue((int64_t *)gone, "hostile") == EFAULT_CODE);
    const int kq = kqueue();
    refused("unreadable kevent change list",
            kq >= 0 && kevent(kq, (const Event *)gone, 1, 0, 0, 0) == -1);
    Timespec zero = {0, 0};
    refused("kevent events past their array", kq >= 0 && kevent(kq, 0, 0, last, 16, &zero) == -1);
  }

  /* Addresses no mapping can hold, whose faults reach the graphics side's
     handlers before the copy fails: the first non-canonical address and the
     first of the kernel half. */
  {
    static const struct {
      uint64_t address;
      const char *array, *dcb, *registers, *count, *changes;
    } holes[] = {
        {0x0000800000000000ull, "non-canonical address array", "non-canonical DCB",
         "non-canonical vertex shader registers", "non-canonical event count",
         "non-canonical kevent change list"},
        {0xffff800000000000ull, "kernel-half address array", "kernel-half DCB",
         "kernel-half vertex shader registers", "kernel-half event count",
         "kernel-half kevent change list"},
    };
    for (int i = 0; i < 2; i++) {
      void *hole = (void *)(uintptr_t)holes[i].address;
      refused(holes[i].array, sceGnmSubmitCommandBuffers(1, (const uint32_t **)hole, size_list, 0,
                                                         0) == REFUSED_SUBMISSION);
      refused(holes[i].dcb, submit_one(hole, 64) == REFUSED_SUBMISSION);
      refused(holes[i].registers, sceGnmSetVsShader(scratch, 29, (const uint32_t *)hole, 0) == -1);
      Event event;
      uint32_t timeout = 0;
      refused(holes[i].count,
              sceKernelWaitEqueue(queue, &event, 1, (int *)hole, &timeout) == EFAULT_CODE);
      const int kq = kqueue();
      refused(holes[i].changes, kq >= 0 && kevent(kq, (const Event *)hole, 1, 0, 0, 0) == -1);
    }
  }

  /* Video out. */
  refused("blank flip before open", sceVideoOutSubmitFlip(1, -1, 1, 0) == VO_BAD_HANDLE);
  {
    FlipStatus status;
    refused("flip status before open", sceVideoOutGetFlipStatus(1, &status) == VO_BAD_HANDLE);
  }
  refused("wait vblank before open", sceVideoOutWaitVblank(1) == VO_BAD_HANDLE);
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  refused("unwritable flip status",
          sceVideoOutGetFlipStatus(1, (FlipStatus *)gone) == VO_BAD_ADDRESS);
  {
    BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, 64, 64, 64);
    refused("unreadable buffer addresses",
            sceVideoOutRegisterBuffers(1, 0, (void *const *)gone, 2, &attribute) == VO_BAD_ADDRESS);
    void *buffers[2] = {memory + 0x20000, memory + 0x30000};
    refused("unreadable buffer attribute",
            sceVideoOutRegisterBuffers(1, 0, buffers, 2, (const BufferAttribute *)gone) ==
                VO_BAD_ADDRESS);
  }
  check("close", sceVideoOutClose(1) == 0);
  refused("blank flip after close", sceVideoOutSubmitFlip(1, -1, 1, 0) == VO_BAD_HANDLE);
  {
    FlipStatus status;
    refused("flip status after close", sceVideoOutGetFlipStatus(1, &status) == VO_BAD_HANDLE);
  }
  refused("wait vblank after close", sceVideoOutWaitVblank(1) == VO_BAD_HANDLE);

  /* Compute queue mapping. */
  uint32_t *read_ptr = (uint32_t *)(memory + 0x3f000);
  refused("compute ring at 0", sceGnmMapComputeQueue(0, 0, 0, 1024, read_ptr) == BAD_RING_BASE);
  refused("unmapped compute ring",
          sceGnmMapComputeQueue(0, 0, addr(gone), 1024, read_ptr) == BAD_RING_BASE);
  refused("compute ring larger than its mapping",
          sceGnmMapComputeQueue(0, 0, addr(memory), 0x40000000u, read_ptr) == BAD_RING_BASE);
  refused("unmapped read pointer", sceGnmMapComputeQueue(0, 0, addr(memory + 0x10000), 1024,
                                                         (uint32_t *)gone) == BAD_READ_PTR);
}

/* The buffer the GPU waits in is unmapped before the wait ends: the
   command processor drops it instead of reading it again. */
static void case_unmap_while_waiting(void) {
  void *region = 0;
  check("map region", sceKernelMapFlexibleMemory(&region, 0x10000, 0x33, 0) == 0);
  volatile uint32_t *label = (volatile uint32_t *)(memory + 0x3e000);
  *label = 0;
  uint32_t *c = (uint32_t *)region;
  uint32_t at = wait_label_packet(c, label, 1);
  /* Behind the wait, in the part that is unmapped: never read. */
  for (uint32_t i = 0; i < 64; i++) c[at++] = 0x80000000u;
  check("submit", submit_one(c, at * 4) == 0);
  sceKernelUsleep(50000);
  check("unmap", sceKernelMunmap(region, 0x10000) == 0);
  *label = 1;
  sceKernelUsleep(50000);
  three_frames("a draw buffer unmapped while waited in");

  /* The same in a compute ring. */
  void *ring_memory = 0;
  check("map ring", sceKernelMapFlexibleMemory(&ring_memory, 0x10000, 0x33, 0) == 0);
  *label = 0;
  uint32_t *ring = (uint32_t *)ring_memory;
  uint32_t *read_ptr = (uint32_t *)(memory + 0x3f000);
  const int vqid = sceGnmMapComputeQueue(0, 0, addr(ring), 1024, read_ptr);
  check("map compute queue", vqid > 0);
  at = wait_label_packet(ring, label, 1);
  for (uint32_t i = 0; i < 16; i++) ring[at++] = 0x80000000u;
  sceGnmDingDong((uint32_t)vqid, at);
  sceKernelUsleep(50000);
  check("unmap ring", sceKernelMunmap(ring_memory, 0x10000) == 0);
  *label = 1;
  sceKernelUsleep(50000);
  three_frames("a compute ring unmapped while waited in");
}

static uint32_t semaphore_wait_packet(uint32_t *at, const volatile uint64_t *counter) {
  at[0] = 0xc0013900u; /* MEM_SEMAPHORE */
  at[1] = (uint32_t)addr(counter);
  at[2] = ((uint32_t)(addr(counter) >> 32) & 0xff) | (7u << 29); /* wait */
  return 3;
}

/* The words the GPU polls (a WAIT_REG_MEM's label, a semaphore's counter)
   leave guest memory, or the game takes away its access to them, while the
   GPU waits on them or before: each wait ends with an error line, and the
   queue goes on with what follows. */
static void case_polled_words(void) {
  uint32_t *c = (uint32_t *)(memory + 0x10000);
  struct {
    const char *what;
    int semaphore;
    int protection; /* -1: unmapped while waited on */
  } cases[] = {
      {"a label unmapped while waited on", 0, -1},
      {"a semaphore unmapped while waited on", 1, -1},
      {"a label the game may not access", 0, 0x00},
      {"a semaphore the game may only read", 1, 0x11},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    void *region = 0;
    check("map the words", sceKernelMapFlexibleMemory(&region, 0x4000, 0x33, 0) == 0);
    volatile uint64_t *word = (volatile uint64_t *)region;
    *word = cases[i].semaphore ? 1 : 0;
    if (cases[i].protection >= 0)
      check("protect the words", sceKernelMprotect(region, 0x4000, cases[i].protection) == 0);
    uint32_t at = cases[i].semaphore
                      ? semaphore_wait_packet(c, word) + semaphore_wait_packet(c + 3, word)
                      : wait_label_packet(c, (volatile uint32_t *)word, 1);
    check("submit the wait", submit_one(c, at * 4) == 0);
    sceKernelUsleep(50000);
    if (cases[i].protection < 0) {
      check("unmap the words", sceKernelMunmap(region, 0x4000) == 0);
    }
    three_frames(cases[i].what);
    if (cases[i].protection >= 0) sceKernelMunmap(region, 0x4000);
  }
}

/* A compute queue unmapped while its ring waits, then mapped again, before
   the wait ends. */
static void case_unmap_busy_queue(void) {
  volatile uint32_t *label = (volatile uint32_t *)(memory + 0x3e000);
  *label = 0;
  uint32_t *ring = (uint32_t *)(memory + 0x10000);
  uint32_t *read_ptr = (uint32_t *)(memory + 0x3f000);
  const int vqid = sceGnmMapComputeQueue(0, 0, addr(ring), 1024, read_ptr);
  check("map compute queue", vqid > 0);
  uint32_t at = wait_label_packet(ring, label, 1);
  for (uint32_t i = 0; i < 16; i++) ring[at++] = 0x80000000u;
  sceGnmDingDong((uint32_t)vqid, at);
  sceKernelUsleep(50000);
  check("unmap compute queue", sceGnmUnmapComputeQueue((uint32_t)vqid) == 0);
  uint32_t *other_ring = (uint32_t *)(memory + 0x14000);
  for (int i = 0; i < 4; i++) {
    check("map again",
          sceGnmMapComputeQueue(1, (uint32_t)i, addr(other_ring), 1024, read_ptr + 1 + i) > 0);
  }
  *label = 1;
  sceKernelUsleep(50000);
  three_frames("a busy compute queue unmapped");
}

/* Packets that carry addresses, each aimed at memory that was unmapped, at
   a range that wraps past the top of the address space, and at one that
   runs off the end of the mapping: DMA_DATA (either side), the index buffer
   of an indexed draw, and the argument base of the indirect draws and
   dispatch. The command processor refuses or ignores each; the queue goes
   on. */
static uint32_t indexed_draw_packets(uint32_t *at, uint64_t indices) {
  at[0] = 0xc0001300u; /* INDEX_BUFFER_SIZE */
  at[1] = 3;
  at[2] = 0xc0012600u; /* INDEX_BASE */
  at[3] = (uint32_t)indices;
  at[4] = (uint32_t)(indices >> 32);
  at[5] = 0xc0042700u; /* DRAW_INDEX_2 */
  at[6] = 3;
  at[7] = (uint32_t)indices;
  at[8] = (uint32_t)(indices >> 32);
  at[9] = 3;
  at[10] = 0;
  return 11;
}

static uint32_t indirect_draw_packets(uint32_t *at, uint64_t arguments) {
  at[0] = 0xc0021100u; /* SET_BASE, the indirect arguments */
  at[1] = 1;
  at[2] = (uint32_t)arguments;
  at[3] = (uint32_t)(arguments >> 32);
  at[4] = 0xc0032400u; /* DRAW_INDIRECT */
  at[5] = 0;
  at[6] = 0;
  at[7] = 0;
  at[8] = 2;
  at[9] = 0xc0032500u; /* DRAW_INDEX_INDIRECT */
  at[10] = 16;
  at[11] = 0;
  at[12] = 0;
  at[13] = 0;
  at[14] = 0xc0011602u; /* DISPATCH_INDIRECT */
  at[15] = 32;
  at[16] = 1;
  return 17;
}

static void case_hostile_addresses(void) {
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  uint64_t scratch = addr(memory + 0x30000);
  const uint64_t targets[] = {addr(gone), 0xfffffffffffff000ull, addr(memory + kMemory - 64)};
  uint32_t at = 0;
  for (int i = 0; i < 3; i++) {
    at += dma_data(c + at, 0, targets[i], scratch, 0x2000);
    at += dma_data(c + at, 0, scratch, targets[i], 0x2000);
    at += indexed_draw_packets(c + at, targets[i]);
    at += indirect_draw_packets(c + at, targets[i]);
  }
  check("submit packets with hostile addresses", submit_one(c, at * 4) == 0);
  three_frames("packets with hostile addresses");
}

/* An indexed draw whose packet ends its command buffer at the end of a
   mapping, with a reserved, unmapped range behind it: the words a draw tag
   would take behind the draw are not there, and nothing reads them. */
static void case_draw_at_buffer_end(void) {
  enum { kPage = 0x4000 };
  void *base = 0;
  check("reserve the range", sceKernelReserveVirtualRange(&base, 4 * kPage, 0, 0) == 0);
  check("map its first page", sceKernelMapFlexibleMemory(&base, kPage, 0x33, 0x10) == 0);
  uint32_t *end = (uint32_t *)((char *)base + kPage);
  uint32_t *c = end - 11;
  const uint32_t at = indexed_draw_packets(c, addr(memory + 0x30000));
  check("the draw ends the buffer", c + at == end);
  check("submit a draw ending its buffer", submit_one(c, at * 4) == 0);
  three_frames("a draw at the end of its buffer");
  check("unmap the page", sceKernelMunmap(base, kPage) == 0);
}

/* Packets that write or update memory the game has made read-only (and
   memory it has made inaccessible): a semaphore signal and wait, a data
   write, an end-of-pipe write without interrupt and a DMA destination. The
   command processor writes through its own path or refuses; either way the
   queue goes on. */
static uint32_t semaphore_packet(uint32_t *at, uint64_t address, int signal) {
  at[0] = 0xc0013900u; /* MEM_SEMAPHORE */
  at[1] = (uint32_t)address;
  at[2] = ((uint32_t)(address >> 32) & 0xff) | ((signal ? 6u : 7u) << 29);
  return 3;
}

static uint32_t write_data_packet(uint32_t *at, uint64_t address, uint32_t value) {
  at[0] = 0xc0033700u; /* WRITE_DATA, one dword to memory */
  at[1] = 5u << 8;
  at[2] = (uint32_t)address;
  at[3] = (uint32_t)(address >> 32);
  at[4] = value;
  return 5;
}

static uint32_t end_of_pipe_packet(uint32_t *at, uint64_t address, uint32_t value) {
  at[0] = 0xc0044700u; /* EVENT_WRITE_EOP, 32-bit data, no interrupt */
  at[1] = 0x514;
  at[2] = (uint32_t)address;
  at[3] = ((uint32_t)(address >> 32) & 0xffff) | (1u << 29);
  at[4] = value;
  at[5] = 0;
  return 6;
}

static void case_protected_targets(void) {
  static const int protections[] = {0x11, 0x00};
  for (int p = 0; p < 2; p++) {
    void *region = 0;
    check("map target", sceKernelMapFlexibleMemory(&region, 0x10000, 0x33, 0) == 0);
    uint64_t *semaphore = (uint64_t *)region;
    *semaphore = 1;
    check("protect target", sceKernelMprotect(region, 0x10000, protections[p]) == 0);
    const uint64_t target = addr(region);
    uint32_t *c = (uint32_t *)(memory + 0x20000);
    uint32_t at = 0;
    at += semaphore_packet(c + at, target, 1);
    at += semaphore_packet(c + at, target, 0);
    at += write_data_packet(c + at, target + 0x100, 0x1234);
    at += end_of_pipe_packet(c + at, target + 0x200, 0x5678);
    at += dma_data(c + at, 0, addr(memory + 0x30000), target + 0x1000, 0x1000);
    check("submit packets aimed at protected memory", submit_one(c, at * 4) == 0);
    three_frames(p == 0 ? "packets aimed at read-only memory"
                        : "packets aimed at inaccessible memory");
    check("unprotect target", sceKernelMprotect(region, 0x10000, 0x33) == 0);
    check("unmap target", sceKernelMunmap(region, 0x10000) == 0);
  }
}

/* Indirect draws whose records or count the GPU cannot read: records and
   counts unmapped, at 0, at or past 2^40 and running off the end of their
   mapping; strides of 0 and 2^32 - 1 over several records; 2^32 - 1
   records; a count in memory of 2^32 - 1. Each is refused with an error
   line (or drawn, where Vulkan can take it: the stride of a single record
   is unused, and the maximum bounds a count read from memory); the queue
   goes on. The draws are ordinary ones (a triangle list), so that each
   reaches the argument checks; having no shaders, those that pass them
   end at the pipeline lookup. */
static uint32_t draw_setup_packets(uint32_t *at, uint64_t indices) {
  uint32_t n = 0;
  at[n++] = 0xc0017900u; /* SET_UCONFIG_REG VGT_PRIMITIVE_TYPE: triangle list */
  at[n++] = 0x242;
  at[n++] = 4;
  at[n++] = 0xc0002a00u; /* INDEX_TYPE: 32-bit */
  at[n++] = 1;
  at[n++] = 0xc0001300u; /* INDEX_BUFFER_SIZE */
  at[n++] = 64;
  at[n++] = 0xc0012600u; /* INDEX_BASE */
  at[n++] = (uint32_t)indices;
  at[n++] = (uint32_t)(indices >> 32);
  return n;
}

static uint32_t set_base_packet(uint32_t *at, uint64_t arguments) {
  at[0] = 0xc0021100u; /* SET_BASE, the indirect arguments */
  at[1] = 1;
  at[2] = (uint32_t)arguments;
  at[3] = (uint32_t)(arguments >> 32);
  return 4;
}

/* DRAW_INDIRECT_MULTI or DRAW_INDEX_INDIRECT_MULTI of the records at
   `arguments`. */
static uint32_t indirect_multi_packet(uint32_t *at, uint64_t arguments, int indexed, uint32_t count,
                                      uint32_t stride) {
  uint32_t n = set_base_packet(at, arguments);
  at[n++] = indexed ? 0xc0053800u : 0xc0052c00u;
  at[n++] = 0; /* data offset */
  at[n++] = 0;
  at[n++] = 0;
  at[n++] = count;
  at[n++] = stride;
  at[n++] = 0;
  return n;
}

/* DRAW_INDEX_INDIRECT_COUNT_MULTI with the count read at `count_address`. */
static uint32_t indirect_count_packet(uint32_t *at, uint64_t arguments, uint32_t max_count,
                                      uint64_t count_address, uint32_t stride) {
  uint32_t n = set_base_packet(at, arguments);
  at[n++] = 0xc0089d00u;
  at[n++] = 0; /* data offset */
  at[n++] = 0;
  at[n++] = 0;
  at[n++] = 1u << 30; /* the count is read from memory */
  at[n++] = max_count;
  at[n++] = (uint32_t)count_address;
  at[n++] = (uint32_t)(count_address >> 32);
  at[n++] = stride;
  at[n++] = 0;
  return n;
}

/* Draw setup, an indexed draw, then a second DRAW_INDEX_2 followed by a
   native hint NOP that the end of the command buffer cuts (the buffer's
   mapping goes on behind it); the count of dwords written. */
static uint32_t cut_hint_packets(uint32_t *c) {
  uint32_t at = draw_setup_packets(c, addr(memory + 0x30000));
  at += indexed_draw_packets(c + at, addr(memory + 0x30000));
  c[at++] = 0xc0042700u; /* DRAW_INDEX_2 of 3 indices */
  c[at++] = 3;
  c[at++] = (uint32_t)addr(memory + 0x30000);
  c[at++] = (uint32_t)(addr(memory + 0x30000) >> 32);
  c[at++] = 3;
  c[at++] = 0;
  c[at++] = 0xc0021000u; /* the hint NOP, "NAT1", one of its two words */
  c[at++] = 0x4e415431u;
  c[at++] = 0xab;
  c[at] = 0xcd; /* behind the buffer's end */
  return at;
}

/* Packets the lean pre-parser refuses where the command processor's own
   parse goes on: a user-data write into the compute window whose last value
   lands one register past its 80, the same window written whole, and the
   draws of `cut_hint_packets`; then those draws alone in a buffer of their
   own, which the two-level mode hands to its workers. */
static void case_t1_lean_packets(void) {
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  uint32_t at = 0;
  for (int round = 0; round < 2; round++) {
    const uint32_t values = round == 0 ? 17 : 16;
    c[at++] = 0xc0007600u | (values << 16); /* SET_SH_REG at 0x240 */
    c[at++] = 0x240;
    for (uint32_t i = 0; i < values; i++) c[at++] = 0x100 + i;
  }
  at += cut_hint_packets(c + at);
  check("submit packets the lean parser refuses", submit_one(c, at * 4) == 0);
  three_frames("packets the lean parser refuses");
  at = cut_hint_packets(c);
  check("submit draws before a hint the buffer's end cuts", submit_one(c, at * 4) == 0);
  three_frames("draws before a hint the buffer's end cuts");
}

static void case_indirect_draws(void) {
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  /* Four records of one triangle each, zero indices, a count of 2. */
  uint32_t *records = (uint32_t *)(memory + 0x30000);
  uint32_t *indices = (uint32_t *)(memory + 0x31000);
  uint32_t *count = (uint32_t *)(memory + 0x32000);
  for (int i = 0; i < 4 * 5; i++) records[i] = 0;
  for (int i = 0; i < 4; i++) {
    records[5 * i] = 3;
    records[5 * i + 1] = 1;
  }
  for (int i = 0; i < 64; i++) indices[i] = 0;
  *count = 2;
  const uint64_t good = addr(records);
  const uint64_t good_count = addr(count);
  const uint64_t end = addr(memory + kMemory);
  const struct {
    const char *what;
    uint64_t at;
  } places[] = {
      {"indirect records and counts unmapped", addr(gone)},
      {"indirect records and counts at 0", 0},
      {"indirect records and counts at 2^40", 1ull << 40},
      {"indirect records and counts at the top of the address space", 0xfffffffffffff000ull},
      {"indirect records and counts running off their mapping", end - 20},
  };
  for (unsigned i = 0; i < sizeof places / sizeof places[0]; i++) {
    uint32_t at = draw_setup_packets(c, addr(indices));
    at += indirect_multi_packet(c + at, places[i].at, 0, 2, 16);
    at += indirect_multi_packet(c + at, places[i].at, 1, 2, 20);
    at += indirect_count_packet(c + at, places[i].at, 2, good_count, 20);
    /* The count itself there (running off the mapping: its last 2 bytes
       past the end). */
    at += indirect_count_packet(c + at, good, 2, places[i].at + (places[i].at == end - 20 ? 18 : 0),
                                20);
    check("submit indirect draws with records and counts elsewhere", submit_one(c, at * 4) == 0);
    three_frames(places[i].what);
  }
  {
    uint32_t at = draw_setup_packets(c, addr(indices));
    at += indirect_multi_packet(c + at, good, 0, 2, 0);
    at += indirect_multi_packet(c + at, good, 1, 2, 0);
    at += indirect_multi_packet(c + at, good, 0, 2, 0xffffffffu);
    at += indirect_multi_packet(c + at, good, 1, 2, 0xffffffffu);
    at += indirect_count_packet(c + at, good, 2, good_count, 0);
    at += indirect_count_packet(c + at, good, 2, good_count, 0xffffffffu);
    /* One record: the stride is unused. */
    at += indirect_multi_packet(c + at, good, 0, 1, 0);
    at += indirect_multi_packet(c + at, good, 1, 1, 0xffffffffu);
    at += indirect_count_packet(c + at, good, 1, good_count, 0);
    check("submit indirect draws of strides 0 and 2^32-1", submit_one(c, at * 4) == 0);
    three_frames("indirect draws of strides 0 and 2^32-1");
  }
  {
    uint32_t at = draw_setup_packets(c, addr(indices));
    at += indirect_multi_packet(c + at, good, 0, 0xffffffffu, 16);
    at += indirect_multi_packet(c + at, good, 1, 0xffffffffu, 20);
    at += indirect_count_packet(c + at, good, 0xffffffffu, good_count, 20);
    check("submit indirect draws of 2^32-1 records", submit_one(c, at * 4) == 0);
    three_frames("indirect draws of 2^32-1 records");
    /* A count of 2^32-1 in memory: the maximum of 4 bounds it. */
    *count = 0xffffffffu;
    at = draw_setup_packets(c, addr(indices));
    at += indirect_count_packet(c + at, good, 4, good_count, 20);
    check("submit an indirect draw counting 2^32-1 in memory", submit_one(c, at * 4) == 0);
    three_frames("an indirect draw counting 2^32-1 in memory");
  }
}

static volatile int thread_failures;

/* One game thread's refusals, again and again, beside the others. */
static void *refusing_thread(void *argument) {
  uint32_t *scratch = (uint32_t *)argument;
  for (int round = 0; round < 200; round++) {
    int ok = sceGnmSubmitCommandBuffers(1, (const uint32_t **)gone, size_list, 0, 0) ==
             REFUSED_SUBMISSION;
    const uint32_t *dcbs[] = {(const uint32_t *)gone};
    uint32_t sizes[] = {64};
    ok &= sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == REFUSED_SUBMISSION;
    ok &= sceGnmSetVsShader(scratch, 29, (const uint32_t *)gone, 0) == -1;
    ok &= sceGnmSetEmbeddedVsShader(scratch, 29, 0, 0) == 0;
    int count = 0;
    uint32_t timeout = 0;
    ok &= sceKernelWaitEqueue(queue, (Event *)gone, 4, &count, &timeout) == EFAULT_CODE;
    if (!ok) __atomic_fetch_add(&thread_failures, 1, __ATOMIC_RELAXED);
  }
  return 0;
}

/* Four threads refuse at once while the main thread draws. */
static void case_threads(void) {
  ScePthread threads[4];
  for (int t = 0; t < 4; t++) {
    check("thread", scePthreadCreate(&threads[t], 0, refusing_thread, memory + 0x10000 + 0x1000 * t,
                                     "refusing") == 0);
  }
  for (int i = 0; i < 10; i++) three_frames("refusals on four threads");
  for (int t = 0; t < 4; t++) scePthreadJoin(threads[t], 0);
  check("every refusal on every thread", thread_failures == 0);
}

/* Command buffers the game cuts short or rewrites while the command
   processor (and, on the split routes, a lean or A2 worker) walks them:
   one whose last packet runs past the size submitted, one that chains into
   unmapped memory and into a buffer another thread rewrites, and the same
   buffers submitted again and again while that thread keeps storing
   packet headers, register writes, draws, long NOPs, type 0 and 2 headers
   and garbage over them. Every submission is taken; three frames follow. */
enum { kRewrittenDwords = 512, kChainedDwords = 128 };
static volatile int rewriting;
static volatile int rewrite_rounds;

static uint32_t rewrite_word(uint32_t *state) {
  static const uint32_t palette[] = {0xc0016900u, /* SET_CONTEXT_REG of one value */
                                     0xc0017600u, /* SET_SH_REG of one value */
                                     0xc0001000u, /* NOP */
                                     0xc3ff1000u, /* NOP of 1024 dwords, past the buffer's end */
                                     0x80000000u, /* type 2 filler */
                                     0x00000000u, /* type 0 header */
                                     0xc0012d00u, /* DRAW_INDEX_AUTO */
                                     0xc0042700u, /* DRAW_INDEX_2 */
                                     0x00000003u, 0x00000002u, 0xffffffffu};
  *state = *state * 1664525u + 1013904223u;
  const uint32_t pick = (*state >> 8) % (sizeof palette / sizeof palette[0] + 2);
  return pick < sizeof palette / sizeof palette[0] ? palette[pick] : *state;
}

static void *rewriter(void *argument) {
  uint32_t *words = (uint32_t *)argument;
  uint32_t state = 34;
  while (__atomic_load_n(&rewriting, __ATOMIC_ACQUIRE)) {
    for (int i = 0; i < 64; i++) {
      state = state * 1664525u + 1013904223u;
      /* The first 8 dwords hold the chain: they stay. */
      const uint32_t at = 8 + (state >> 4) % (kRewrittenDwords - 8);
      words[at] = rewrite_word(&state);
      words[kRewrittenDwords + (state >> 20) % kChainedDwords] = rewrite_word(&state);
    }
    __atomic_fetch_add(&rewrite_rounds, 1, __ATOMIC_RELAXED);
  }
  return 0;
}

static void case_t34_dcbs_rewritten(void) {
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  uint32_t *chained = c + kRewrittenDwords;
  const uint64_t indices = addr(memory + 0x30000);
  /* Cut short: a register write of 100 values whose buffer ends after 3. */
  uint32_t at = indexed_draw_packets(c, indices);
  c[at++] = 0xc0646900u; /* SET_CONTEXT_REG of 100 values */
  c[at++] = 0x100;
  c[at++] = 0;
  check("submit a DCB whose last packet runs past its end", submit_one(c, at * 4) == 0);
  three_frames("a DCB cut short");
  /* Chained into unmapped memory and into the rewritten buffer. */
  at = indirect_packet(c, gone, 64);
  at += indirect_packet(c + at, chained, kChainedDwords);
  for (uint32_t i = at; i < kRewrittenDwords; i += 11) {
    if (i + 11 <= kRewrittenDwords) indexed_draw_packets(c + i, indices);
  }
  for (uint32_t i = 0; i + 11 <= kChainedDwords; i += 11)
    indexed_draw_packets(chained + i, indices);
  check("submit a DCB chained into unmapped memory", submit_one(c, kRewrittenDwords * 4) == 0);
  three_frames("a DCB chained into unmapped memory");
  /* Rewritten while it is walked. */
  __atomic_store_n(&rewriting, 1, __ATOMIC_RELEASE);
  ScePthread thread;
  check("rewriter", scePthreadCreate(&thread, 0, rewriter, c, "rewriter") == 0);
  int taken = 1;
  for (int round = 0; round < 300; round++) {
    taken &= submit_one(c, kRewrittenDwords * 4) == 0;
    if (round % 10 == 9) sceGnmSubmitDone();
  }
  while (__atomic_load_n(&rewrite_rounds, __ATOMIC_RELAXED) < 10) sceKernelUsleep(1000);
  __atomic_store_n(&rewriting, 0, __ATOMIC_RELEASE);
  scePthreadJoin(thread, 0);
  check("submit DCBs rewritten while they are walked", taken);
  three_frames("DCBs rewritten while they are walked");
}

/* A register wait no one can meet: the register file changes only through
   register packets, and the one this wait polls (0x864d) is written by no
   packet but one behind the wait in the same buffer, while no compute queue
   has work. The wait is ended with its error line, the packets after it
   run, the submission lock opens again and three frames follow. The same
   wait behind a packet that sets the register waits for nothing. */
static uint32_t register_wait_packet(uint32_t *at, uint32_t reg, uint32_t value) {
  at[0] = 0xc0053c00u; /* WAIT_REG_MEM */
  at[1] = 3;           /* register, equal */
  at[2] = reg;
  at[3] = 0;
  at[4] = value;
  at[5] = 0xffffffffu;
  at[6] = 10;
  return 7;
}

static uint32_t set_config_packet(uint32_t *at, uint32_t reg, uint32_t value) {
  at[0] = 0xc0016800u; /* SET_CONFIG_REG of one value */
  at[1] = reg - 0x2000;
  at[2] = value;
  return 3;
}

static void case_register_wait_unmet(void) {
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  volatile uint32_t *ran = (volatile uint32_t *)(memory + 0x3c000);
  for (uint32_t round = 1; round <= 2; round++) {
    *ran = 0;
    uint32_t at = round == 2 ? set_config_packet(c, 0x864d, 0x0f) : 0;
    at += register_wait_packet(c + at, 0x864d, 0x0f);
    at += write_data_packet(c + at, addr(ran), round);
    at += set_config_packet(c + at, 0x864d, 0x0f);
    check(round == 1 ? "submit a wait on a register only a later packet sets"
                     : "submit the wait behind a packet that sets the register",
          submit_one(c, at * 4) == 0);
    check("submit done behind the wait", sceGnmSubmitDone() == 0);
    /* The frames queue behind the buffer: they end after it. */
    three_frames(round == 1 ? "a register wait no one can meet" : "a register wait met already");
    check(
        round == 1 ? "the packets after the unmet wait ran" : "the packets after the met wait ran",
        *ran == round);
  }
}

/* Exit while the GPU runs an indirect buffer that calls itself: hundreds
   of calls at each of 8 levels would take for ever. */
static void case_exit_in_indirect_chain(void) {
  uint32_t *chain = (uint32_t *)(memory + 0x10000);
  const uint32_t calls = 300;
  for (uint32_t i = 0; i < calls; i++) indirect_packet(chain + 4 * i, chain, 4 * calls);
  check("submit the chain", submit_one(chain, 16 * calls) == 0);
  sceKernelUsleep(100000);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}

static volatile int submitter_started;

static void *blocked_submitter(void *argument) {
  (void)argument;
  guest_print("submitting behind the closed lock\n");
  __atomic_store_n(&submitter_started, 1, __ATOMIC_RELEASE);
  submit_one(frame_commands, 24);
  guest_print("FAILED the submission returned\n");
  return 0;
}

/* Exit while a game thread waits behind the closed submission lock. */
static void case_exit_with_blocked_submission(void) {
  volatile uint32_t *label = (volatile uint32_t *)(memory + 0x3e000);
  *label = 0;
  uint32_t *c = (uint32_t *)(memory + 0x10000);
  const uint32_t at = wait_label_packet(c, label, 1);
  check("submit a wait that never ends", submit_one(c, at * 4) == 0);
  check("submit done closes the lock", sceGnmSubmitDone() == 0);
  ScePthread thread;
  check("thread", scePthreadCreate(&thread, 0, blocked_submitter, 0, "submitter") == 0);
  /* The exit comes once the thread has printed its line, however late it
     starts; most often it is blocked by then. */
  while (!__atomic_load_n(&submitter_started, __ATOMIC_ACQUIRE)) sceKernelUsleep(1000);
  sceKernelUsleep(100000);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}

/* The game makes memory the GPU caches read only itself (the first 64 KiB
   of a 256 KiB buffer that a thread keeps the command processor copying
   from, so the caches watch its pages again after every copy, while they
   keep changing the protections of the rest) and then hands a page of it
   to the kernel and stores into it: the kernel's guarded read of a path in
   the inaccessible page fails with EFAULT, and the store ends the run with
   the guest fault's report, however busy the caches are. */
enum { kCopied = 0x40000, kProtected = 0x10000 };
static volatile int copier_rounds;

static void *copier(void *argument) {
  char *buffer = (char *)argument;
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  uint32_t at = 0;
  for (uint32_t part = 0; part < kCopied; part += 0x4000) {
    at += dma_data(c + at, 0, addr(buffer + part), addr(memory + 0x30000), 0x4000);
  }
  for (;;) {
    submit_one(c, at * 4);
    for (uint32_t part = kProtected; part < kCopied; part += 0x1000) buffer[part] = 1;
    __atomic_fetch_add(&copier_rounds, 1, __ATOMIC_RELAXED);
    sceKernelUsleep(100);
  }
  return 0;
}

static void case_store_to_own_protection(void) {
  char *buffer = 0;
  check("map the copied buffer",
        sceKernelMapFlexibleMemory((void **)&buffer, kCopied, 0x33, 0) == 0);
  ScePthread thread;
  check("copier", scePthreadCreate(&thread, 0, copier, buffer, "copier") == 0);
  while (__atomic_load_n(&copier_rounds, __ATOMIC_RELAXED) < 20) sceKernelUsleep(1000);
  check("make the copied pages inaccessible", sceKernelMprotect(buffer, kProtected, 0x00) == 0);
  check("refuse a path in them", sceKernelOpen(buffer + 0x2000, 0, 0) == EFAULT_CODE);
  check("make the copied pages read only", sceKernelMprotect(buffer, kProtected, 0x11) == 0);
  guest_print("storing into them\n");
  for (int i = 0;; i++) ((volatile char *)buffer)[0x1000 + (i & 0xff)] = (char)i;
}

/* Pages the GPU writes and the CPU then reads: two mapped parts of a
   reserved range with a hole between them (A: pages 0-1, the hole: page 2,
   B: page 3). Where a read finds mapped memory it sees the GPU's bytes;
   where it reaches the hole or pages a thread has unmapped, the run ends
   with the guest fault's report. */
enum { kGwPage = 0x4000, kGwA = 2 * kGwPage, kGwB = kGwPage, kGwRange = 4 * kGwPage };
static char *gw_a, *gw_b;

static void gw_map(void) {
  void *base = 0;
  check("reserve the range", sceKernelReserveVirtualRange(&base, kGwRange, 0, 0) == 0);
  void *a = base, *b = (char *)base + 3 * kGwPage;
  check("map A", sceKernelMapFlexibleMemory(&a, kGwA, 0x33, 0x10) == 0);
  check("map B", sceKernelMapFlexibleMemory(&b, kGwB, 0x33, 0x10) == 0);
  gw_a = (char *)a;
  gw_b = (char *)b;
}

/* The GPU fills A and B with `word` (two fills), then writes its label; 1
   once the label arrived. */
static int gw_fill(uint32_t word) {
  uint32_t *c = (uint32_t *)(memory + 0x20000);
  volatile uint32_t *label = (volatile uint32_t *)(memory + 0x3c000);
  *label = 0;
  uint32_t at = dma_data(c, (1u << 31) | (2u << 29), word, addr(gw_a), kGwA);
  at += dma_data(c + at, (1u << 31) | (2u << 29), word, addr(gw_b), kGwB);
  at += end_of_pipe_packet(c + at, addr(label), 1);
  if (submit_one(c, at * 4) != 0) return 0;
  for (uint32_t i = 0; i < GPU_WAIT_MICROSECONDS / 1000 && *label != 1; i++) sceKernelUsleep(1000);
  return *label == 1;
}

/* 1 when every word of `bytes` at `p` is `word`. */
static int gw_all(const char *p, uint32_t bytes, uint32_t word) {
  const volatile uint32_t *w = (const volatile uint32_t *)p;
  for (uint32_t i = 0; i < bytes / 4; i++) {
    if (w[i] != word) return 0;
  }
  return 1;
}

static void case_gpu_written_mapping_end(void) {
  gw_map();
  check("GPU fill", gw_fill(0x5a5a5a5au));
  check("last bytes of the mapping",
        *(const volatile uint64_t *)(gw_a + kGwA - 8) == 0x5a5a5a5a5a5a5a5aull);
  guest_print("reading across the mapping's end\n");
  const volatile uint64_t *across = (const volatile uint64_t *)(gw_a + kGwA - 4);
  guest_print_hex("read past the end: ", *across);
}

static void case_gpu_written_hole(void) {
  gw_map();
  check("GPU fill", gw_fill(0x3c3c3c3cu));
  check("A holds the fill", gw_all(gw_a, kGwA, 0x3c3c3c3cu));
  check("B holds the fill", gw_all(gw_b, kGwB, 0x3c3c3c3cu));
  check("GPU fill again", gw_fill(0x4b4b4b4bu));
  check("B holds the second fill", gw_all(gw_b, kGwB, 0x4b4b4b4bu));
  guest_print("reading the hole\n");
  guest_print_hex("read in the hole: ", *(const volatile uint32_t *)(gw_a + kGwA + 0x100));
}

static void *gw_unmapper(void *argument) {
  (void)argument;
  sceKernelUsleep(30000);
  sceKernelMunmap(gw_b, kGwB);
  sceKernelUsleep(5000);
  sceKernelMunmap(gw_a, kGwA);
  return 0;
}

/* Fills and reads in a loop while the other thread unmaps B and then A: a
   read of a mapped page sees its round's word; the first read of an
   unmapped page ends the run. */
static void case_gpu_written_unmapped_by_thread(void) {
  gw_map();
  check("GPU fill", gw_fill(0x11111111u));
  check("A holds the fill", gw_all(gw_a, kGwA, 0x11111111u));
  ScePthread thread;
  check("unmapper", scePthreadCreate(&thread, 0, gw_unmapper, 0, "unmapper") == 0);
  guest_print("reading while a thread unmaps\n");
  int wrong = 0;
  for (uint32_t round = 1; round < 20000; round++) {
    const uint32_t word = 0x01010101u * (round & 0xff);
    gw_fill(word);
    if (!gw_all(gw_b, kGwB, word) || !gw_all(gw_a, kGwA, word)) wrong++;
  }
  check("no read saw other bytes", wrong == 0);
  check("a read reached the unmapped pages", 0);
}

/* Display buffers of sizes no device can hold as an image (a side of 0 or
   above 16384, up to 0xFFFFFFFF) are refused with the invalid-value code at
   registration and at an attribute change; the buffers registered with a
   sound size then flip, each flip reaching its event, and frames go on. */
static void case_display_buffer_sizes(void) {
  static const struct {
    uint32_t width, height, pitch;
  } sizes[] = {
      {0xffffffffu, 0xffffffffu, 0xffffffffu},
      {16385, 64, 16385},
      {64, 0xffffffffu, 64},
      {64, 64, 0xffffffffu},
      {0, 64, 64},
      {0, 0, 0},
  };
  const int count = (int)(sizeof sizes / sizeof sizes[0]);
  int64_t flips = 0;
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  check("flip queue", sceKernelCreateEqueue(&flips, "flips") == 0);
  check("flip event", sceVideoOutAddFlipEvent(flips, 1, 0) == 0);
  void *buffers[2] = {memory + 0x20000, memory + 0x30000}; /* 64x64, 16 KiB each */
  BufferAttribute attribute;
  int ok = 1;
  for (int i = 0; i < count; i++) {
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, sizes[i].width, sizes[i].height,
                                  sizes[i].pitch);
    ok &= sceVideoOutRegisterBuffers(1, 0, buffers, 2, &attribute) == VO_INVALID_VALUE;
  }
  refused("display buffer sizes refused at registration", ok);
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, 64, 64, 64);
  check("register 64x64 buffers", sceVideoOutRegisterBuffers(1, 0, buffers, 2, &attribute) == 0);
  ok = 1;
  for (int i = 0; i < count; i++) {
    BufferAttribute absurd;
    sceVideoOutSetBufferAttribute(&absurd, 0x80000000u, 1, 0, sizes[i].width, sizes[i].height,
                                  sizes[i].pitch);
    ok &= sceVideoOutSubmitChangeBufferAttribute(1, 0, &absurd) == VO_INVALID_VALUE;
  }
  refused("display buffer sizes refused at an attribute change", ok);
  ok = 1;
  for (int i = 0; i < 4; i++) {
    Event event;
    int got = 0;
    int64_t argument = -1;
    ok &= sceVideoOutSubmitFlip(1, i & 1, 1, 0x40 + i) == 0;
    ok &= wait_gpu_events(flips, &event, 1, &got) == 0 && got == 1;
    ok &= sceVideoOutGetEventData(&event, &argument) == 0 && argument == 0x40 + i;
  }
  check("four flips of the registered buffers", ok);
  three_frames("flips of the registered buffers");
}

/* A display buffer of the largest size, 16384x16384 of 8 bytes a pixel
   (2 GiB), whose image the device cannot allocate (the test shrinks the
   video memory): its flips show black and reach their events, and a
   64x64 buffer then flips as usual. */
static void case_display_buffer_allocation(void) {
  int64_t flips = 0;
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  check("flip queue", sceKernelCreateEqueue(&flips, "flips") == 0);
  check("flip event", sceVideoOutAddFlipEvent(flips, 1, 0) == 0);
  BufferAttribute largest;
  sceVideoOutSetBufferAttribute(&largest, 0xc1060000u, 1, 0, 16384, 16384, 16384);
  void *huge[1] = {gone};
  check("register the largest buffer", sceVideoOutRegisterBuffers(1, 0, huge, 1, &largest) == 0);
  BufferAttribute small;
  sceVideoOutSetBufferAttribute(&small, 0x80000000u, 1, 0, 64, 64, 64);
  void *buffers[1] = {memory + 0x20000};
  check("register a 64x64 buffer", sceVideoOutRegisterBuffers(1, 1, buffers, 1, &small) == 1);
  int ok = 1;
  for (int i = 0; i < 4; i++) {
    Event event;
    int got = 0;
    int64_t argument = -1;
    ok &= sceVideoOutSubmitFlip(1, i < 2 ? 0 : 1, 1, 0x50 + i) == 0;
    ok &= wait_gpu_events(flips, &event, 1, &got) == 0 && got == 1;
    ok &= sceVideoOutGetEventData(&event, &argument) == 0 && argument == 0x50 + i;
  }
  check("two flips of each buffer", ok);
  three_frames("flips of a buffer without an image");
}

/* Display buffers of extreme and odd sizes and of formats without an image
   (1x1, 3x5, long thin ones of 16384 texels, 641x7, a 10-bit one with a
   wider pitch, 16384x16384 in unmapped memory, an unknown pixel format),
   flipped while the test has FSR 1 on and the output composite wanted:
   each buffer the library took is shown or shown black, every flip reaches
   its event, and frames go on. They share one 64 KiB area of memory. */
static void case_display_buffer_upscale(void) {
  static const struct {
    uint32_t format, width, height, pitch;
    int unmapped;
  } sizes[] = {
      {0x80000000u, 1, 1, 1, 0},
      {0x80000000u, 3, 5, 3, 0},
      {0x80002200u, 16384, 1, 16384, 0},
      {0x80000000u, 1, 16384, 1, 0},
      {0x80000000u, 641, 7, 641, 0},
      {0x88060000u, 33, 17, 64, 0},
      {0x80000000u, 16384, 16384, 16384, 1},
      {0x12345678u, 64, 64, 64, 0},
  };
  const int count = (int)(sizeof sizes / sizeof sizes[0]);
  int64_t flips = 0;
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  check("flip queue", sceKernelCreateEqueue(&flips, "flips") == 0);
  check("flip event", sceVideoOutAddFlipEvent(flips, 1, 0) == 0);
  for (uint32_t i = 0; i < 0x10000; i++) memory[0x20000 + i] = (char)(i * 7);
  int sound = 1, ok = 1;
  /* A port holds four attribute groups: the buffers go in batches of four,
     each group unregistered after its flips. */
  for (int base = 0; base < count; base += 4) {
    int group[4] = {-1, -1, -1, -1};
    for (int i = base; i < base + 4 && i < count; i++) {
      BufferAttribute attribute;
      sceVideoOutSetBufferAttribute(&attribute, sizes[i].format, 1, 0, sizes[i].width,
                                    sizes[i].height, sizes[i].pitch);
      void *buffers[1] = {sizes[i].unmapped ? (void *)gone : (void *)(memory + 0x20000)};
      const int result = sceVideoOutRegisterBuffers(1, i, buffers, 1, &attribute);
      group[i - base] = result >= 0 && result < 4 ? result : -1;
      /* The unknown format and the unmapped buffer may be refused here or
         shown black at their flips. */
      if (sizes[i].format != 0x12345678u && !sizes[i].unmapped && group[i - base] < 0) {
        guest_print_hex("refused buffer ", (uint64_t)i);
        sound = 0;
      }
    }
    for (int round = 0; round < 2; round++) {
      for (int i = base; i < base + 4 && i < count; i++) {
        if (group[i - base] < 0) continue;
        Event event;
        int got = 0;
        int64_t argument = -1;
        ok &= sceVideoOutSubmitFlip(1, i, 1, 0x60 + i) == 0;
        ok &= wait_gpu_events(flips, &event, 1, &got) == 0 && got == 1;
        ok &= sceVideoOutGetEventData(&event, &argument) == 0 && argument == 0x60 + i;
      }
    }
    for (int g = 0; g < 4; g++) {
      if (group[g] >= 0) ok &= sceVideoOutUnregisterBuffers(1, group[g]) == 0;
    }
  }
  check("register the mapped buffers of known formats", sound);
  check("two flips of each registered buffer", ok);
  three_frames("flips of extreme display buffers");
}

/* A compute queue mapped on a 64 KiB ring of random words (a fixed seed:
   packets of every type, unknown opcodes, lengths running past the ring)
   led by a RELEASE_MEM whose store of 65535 GDS words runs into unmapped
   memory, rung twice; meanwhile another compute queue writes a label. The
   garbage is dropped with error lines, the other queue's label arrives,
   and three frames complete. */
static void case_garbage_compute_ring(void) {
  uint32_t *ring = (uint32_t *)(memory + 0x10000); /* 64 KiB: 16384 dwords */
  uint32_t *read_ptrs = (uint32_t *)(memory + 0x3f000);
  uint32_t seed = 0x71a71a71u;
  for (uint32_t i = 0; i < 0x4000; i++) {
    seed = seed * 1664525u + 1013904223u;
    ring[i] = seed;
  }
  /* The second half: short type-3 packets of random opcodes and bodies, so
     that many headers are read rather than a few long ones (a type-1
     header would end the buffer). */
  for (uint32_t i = 0x2000; i < 0x4000;) {
    ring[i] = 0xc0000000u | ((ring[i] >> 4) & 0x70000u) | (ring[i] & 0xffffu);
    i += 2 + ((ring[i] >> 16) & 7);
  }
  const uint64_t off_the_end = addr(memory + kMemory - 64);
  ring[0] = 0xc0054900u; /* RELEASE_MEM */
  ring[1] = 0x00000528u; /* CS_DONE, event index 5 */
  ring[2] = 5u << 29;    /* GDS words to memory, no interrupt */
  ring[3] = (uint32_t)off_the_end;
  ring[4] = (uint32_t)(off_the_end >> 32);
  ring[5] = 0xffffu << 16; /* 65535 words from GDS offset 0 */
  ring[6] = 0;
  const int garbage = sceGnmMapComputeQueue(0, 0, addr(ring), 0x4000, read_ptrs);
  check("map the garbage queue", garbage > 0);
  sceGnmDingDong((uint32_t)garbage, 0x2000);
  sceGnmDingDong((uint32_t)garbage, 0);

  volatile uint32_t *label = (volatile uint32_t *)(memory + 0x3e000);
  *label = 0;
  uint32_t *other = (uint32_t *)(memory + 0x20000);
  const int sound = sceGnmMapComputeQueue(1, 0, addr(other), 1024, read_ptrs + 1);
  check("map another queue", sound > 0);
  other[0] = 0xc0033700u; /* WRITE_DATA, one dword to memory */
  other[1] = 5u << 8;
  other[2] = (uint32_t)addr(label);
  other[3] = (uint32_t)(addr(label) >> 32);
  other[4] = 0x600d;
  sceGnmDingDong((uint32_t)sound, 5);
  for (uint32_t i = 0; i < GPU_WAIT_MICROSECONDS / 10000 && *label != 0x600d; i++)
    sceKernelUsleep(10000);
  check("the other compute queue writes its label", *label == 0x600d);
  three_frames("a garbage compute ring");
}

/* A compute stream that reaches to its buffers' ends and names addresses the
   GPU cannot write: a DMA into the payload of a later NOP of its own ring;
   end-of-pipe releases of 32-bit data and of GDS words to a reserved,
   unmapped page and past 2^40; a release followed by a wait on its label;
   an indirect buffer that ends where its mapping ends; a release cut by the
   end of the submitted ring, then a wait on its label cut the same way,
   each completed by the next submission; then a last label. The stream
   runs to that label whichever way the command processor runs, and the
   words it could write are the same. */
static uint32_t release_packet(uint32_t *at, uint32_t data_select, uint64_t target, uint32_t data) {
  at[0] = 0xc0054902u; /* RELEASE_MEM: end of pipe */
  at[1] = 0x514;
  at[2] = data_select << 29;
  at[3] = (uint32_t)target;
  at[4] = (uint32_t)(target >> 32);
  at[5] = data;
  at[6] = 0;
  return 7;
}

static uint32_t write_label_packet(uint32_t *at, const volatile uint32_t *label, uint32_t value) {
  at[0] = 0xc0033700u; /* WRITE_DATA, one dword to memory */
  at[1] = 5u << 8;
  at[2] = (uint32_t)addr(label);
  at[3] = (uint32_t)(addr(label) >> 32);
  at[4] = value;
  return 5;
}

static void case_compute_stream_ends(void) {
  enum { kPage = 0x4000, kPayload = 16 };
  volatile uint32_t *labels = (volatile uint32_t *)(memory + 0x3e000);
  for (int i = 0; i < 8; i++) labels[i] = 0;
  uint32_t *pattern = (uint32_t *)(memory + 0x30000);
  for (uint32_t i = 0; i < kPayload; i++) pattern[i] = 0x600d0000u + i;

  /* The indirect buffer: the last words of a mapping followed by a
     reserved, unmapped range. */
  void *base = 0;
  check("reserve a range", sceKernelReserveVirtualRange(&base, 4 * kPage, 0, 0) == 0);
  check("map its first page", sceKernelMapFlexibleMemory(&base, kPage, 0x33, 0x10) == 0);
  uint32_t *end = (uint32_t *)((char *)base + kPage);
  uint32_t *indirect = end - (5 + 7);
  uint32_t n = write_label_packet(indirect, labels + 2, 0x22);
  n += release_packet(indirect + n, 1, addr(labels + 3), 0x33);
  const uint64_t unmapped = addr(end) + 0x1000;

  uint32_t *ring = (uint32_t *)(memory + 0x20000);
  uint32_t *read_ptr = (uint32_t *)(memory + 0x3f000);
  const int vqid = sceGnmMapComputeQueue(0, 0, addr(ring), 1024, read_ptr);
  check("map compute queue", vqid > 0);
  uint32_t at = 0;
  /* The DMA into its own ring: the NOP's payload below. */
  const uint32_t dma_at = at;
  at += dma_data(ring + at, 0, addr(pattern), 0, kPayload * 4);
  at += release_packet(ring + at, 1, unmapped, 1);
  at += release_packet(ring + at, 1, 0x10000000000ull + 0x100, 1);
  at += release_packet(ring + at, 5, unmapped + 0x100, 4u << 16);
  at += release_packet(ring + at, 5, 0x10000000000ull + 0x200, 4u << 16);
  at += release_packet(ring + at, 1, addr(labels + 1), 0x11);
  at += wait_label_packet(ring + at, labels + 1, 0x11);
  at += indirect_packet(ring + at, indirect, n);
  const uint32_t release_at = at;
  at += release_packet(ring + at, 1, addr(labels + 4), 0x44);
  const uint32_t wait_at = at;
  at += wait_label_packet(ring + at, labels + 4, 0x44);
  ring[at] = 0xc0001000u | ((kPayload - 1) << 16); /* NOP of kPayload words */
  uint32_t *payload = ring + at + 1;
  for (uint32_t i = 0; i < kPayload; i++) payload[i] = 0;
  ring[dma_at + 4] = (uint32_t)addr(payload);
  ring[dma_at + 5] = (uint32_t)(addr(payload) >> 32);
  at += 1 + kPayload;
  at += write_label_packet(ring + at, labels + 6, 0x600d);
  /* Three submissions: the first ends inside the release, the second
     inside the wait, the third holds the rest. */
  const uint32_t cuts[3] = {release_at + 4, wait_at + 2, at};
  for (int i = 0; i < 3 && vqid > 0; i++) {
    sceGnmDingDong((uint32_t)vqid, cuts[i]);
    sceKernelUsleep(20000);
  }
  for (uint32_t i = 0; i < GPU_WAIT_MICROSECONDS / 10000 && labels[6] != 0x600d; i++)
    sceKernelUsleep(10000);
  check("the compute stream runs to its last label", labels[6] == 0x600d);
  int payload_ok = 1;
  for (uint32_t i = 0; i < kPayload; i++) payload_ok &= payload[i] == 0x600d0000u + i;
  check("the DMA into its own ring arrives", payload_ok);
  check("the labels of the stream arrive",
        labels[1] == 0x11 && labels[2] == 0x22 && labels[3] == 0x33 && labels[4] == 0x44);
  if (vqid > 0) check("unmap compute queue", sceGnmUnmapComputeQueue((uint32_t)vqid) == 0);
  three_frames("a compute stream at its buffers' ends");
  sceKernelMunmap(base, kPage);
}

/* The diagnostics. A queue that waits for ever after a submit-done, the
   game spinning: the watchdog's report holds the GPU state (the submit-done
   count, the waiting queue and its word). */
static void case_diagnostics_hang(void) {
  volatile uint32_t *label = (volatile uint32_t *)(memory + 0x3e000);
  *label = 0;
  uint32_t *c = (uint32_t *)(memory + 0x10000);
  const uint32_t at = wait_label_packet(c, label, 1);
  check("submit a wait that never ends", submit_one(c, at * 4) == 0);
  check("submit done", sceGnmSubmitDone() == 0);
  guest_print("spinning\n");
  for (volatile int spin = 0;; spin++) {}
}

/* A load through RAX from memory the game unmapped, after frames whose
   label writes the write log keeps: the fault report with the log's
   registers, memory window (unreadable) and writes. */
static void case_diagnostics_fault(void) {
  three_frames("frames for the write log");
  guest_print("loading through rax\n");
  __asm__ volatile("movq %0, %%rax\n\tmovq (%%rax), %%rax"
                   :
                   : "r"(addr(gone) + 0x800)
                   : "rax", "memory");
  guest_print("FAILED the load returned\n");
}

/* Waits on words the GPU cannot read (unmapped, past 2^40, at the top of
   the address space, on a page the game closed itself), on the graphics
   queue and on a compute queue: each is dropped with its error line, and
   frames go on. */
static void case_diagnostics_waits(void) {
  void *region = 0;
  check("map the closed word", sceKernelMapFlexibleMemory(&region, 0x4000, 0x33, 0) == 0);
  check("close it", sceKernelMprotect(region, 0x4000, 0x00) == 0);
  const uint64_t words[] = {addr(gone), 0x10000000040ull, 0xfffffffff000ull, addr(region)};
  uint32_t *c = (uint32_t *)(memory + 0x10000);
  uint32_t at = 0;
  for (int i = 0; i < 4; i++)
    at += wait_label_packet(c + at, (const volatile uint32_t *)(uintptr_t)words[i], 1);
  check("submit the waits", submit_one(c, at * 4) == 0);
  three_frames("waits on words the GPU cannot read");
  uint32_t *ring = (uint32_t *)(memory + 0x20000);
  uint32_t *read_ptr = (uint32_t *)(memory + 0x3f000);
  const int vqid = sceGnmMapComputeQueue(0, 0, addr(ring), 1024, read_ptr);
  check("map compute queue", vqid > 0);
  at = 0;
  for (int i = 0; i < 4; i++)
    at += wait_label_packet(ring + at, (const volatile uint32_t *)(uintptr_t)words[i], 1);
  sceGnmDingDong((uint32_t)vqid, at);
  sceKernelUsleep(50000);
  three_frames("compute waits on words the GPU cannot read");
  sceKernelMunmap(region, 0x4000);
}

/* Frames for about a second, then an exit while the fault monitor's
   reporter runs. */
static void case_diagnostics_exit(void) {
  int ok = 1;
  for (int i = 0; i < 40; i++) {
    ok &= frame();
    sceKernelUsleep(25000);
  }
  check("forty frames", ok);
  guest_print("exiting while the reporter runs\n");
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  check("map memory", sceKernelMapFlexibleMemory((void **)&memory, kMemory, 0x33, 0) == 0);
  check("map the memory to unmap",
        sceKernelMapFlexibleMemory((void **)&gone, 0x10000, 0x33, 0) == 0);
  check("unmap it", sceKernelMunmap(gone, 0x10000) == 0);
  frame_commands = (uint32_t *)memory;
  frame_label = (volatile uint32_t *)(memory + 0x3d000);
  check("create queue", sceKernelCreateEqueue(&queue, "frames") == 0);
  check("end-of-pipe event", sceGnmAddEqEvent(queue, 64, 0) == 0);
  three_frames("start");

  char name[64];
  if (!guest_env("TOVI_GUEST_CASE", name, sizeof(name))) name[0] = 0;
  if (text_is(name, "refusals")) {
    case_refusals();
  } else if (text_is(name, "unmap-while-waiting")) {
    case_unmap_while_waiting();
  } else if (text_is(name, "polled-words")) {
    case_polled_words();
  } else if (text_is(name, "unmap-busy-queue")) {
    case_unmap_busy_queue();
  } else if (text_is(name, "hostile-addresses")) {
    case_hostile_addresses();
  } else if (text_is(name, "draw-at-buffer-end")) {
    case_draw_at_buffer_end();
  } else if (text_is(name, "t1-lean-packets")) {
    case_t1_lean_packets();
  } else if (text_is(name, "protected-targets")) {
    case_protected_targets();
  } else if (text_is(name, "indirect-draws")) {
    case_indirect_draws();
  } else if (text_is(name, "store-to-own-protection")) {
    case_store_to_own_protection();
  } else if (text_is(name, "gpu-written-mapping-end")) {
    case_gpu_written_mapping_end();
  } else if (text_is(name, "gpu-written-hole")) {
    case_gpu_written_hole();
  } else if (text_is(name, "gpu-written-unmapped-by-thread")) {
    case_gpu_written_unmapped_by_thread();
  } else if (text_is(name, "threads")) {
    case_threads();
  } else if (text_is(name, "t34-dcbs-rewritten")) {
    case_t34_dcbs_rewritten();
  } else if (text_is(name, "register-wait-unmet")) {
    case_register_wait_unmet();
  } else if (text_is(name, "exit-in-indirect-chain")) {
    case_exit_in_indirect_chain();
  } else if (text_is(name, "exit-with-blocked-submission")) {
    case_exit_with_blocked_submission();
  } else if (text_is(name, "display-buffer-sizes")) {
    case_display_buffer_sizes();
  } else if (text_is(name, "display-buffer-allocation")) {
    case_display_buffer_allocation();
  } else if (text_is(name, "display-buffer-upscale")) {
    case_display_buffer_upscale();
  } else if (text_is(name, "compute-stream-ends")) {
    case_compute_stream_ends();
  } else if (text_is(name, "garbage-compute-ring")) {
    case_garbage_compute_ring();
  } else if (text_is(name, "diagnostics-hang")) {
    case_diagnostics_hang();
  } else if (text_is(name, "diagnostics-fault")) {
    case_diagnostics_fault();
  } else if (text_is(name, "diagnostics-waits")) {
    case_diagnostics_waits();
  } else if (text_is(name, "diagnostics-exit")) {
    case_diagnostics_exit();
  } else {
    check("known case", 0);
  }
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
