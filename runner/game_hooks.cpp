#include "runner/game_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interface/runtime_api.h"
#include "runner/guest_copy.h"

// The graphics library's side of the hooks; they bind weakly like the other
// library entry points (programs without the library have none).
extern "C" {
float *tovi_view_region_params(void);
float *tovi_view_fade_inverse(void);
void tovi_view_attach(void *image_base);
void tovigpu_apply_game_patches(void);
uint8_t *tovi_cheat_flag(unsigned index);
void tovi_cheat_status(unsigned index);
float tovi_orbs_gain(const void *object, float new_count);
bool tovi_orbs_status(int installed);
void *tovi_actor_slots_address(void);
bool tovi_actor_status(int installed);
float *tovi_damage_multiplier(int which);
float *tovi_orb_pickup_multiplier(int which);
void tovi_stat_multipliers_status(int damage_installed, int pickup_installed);
}
#pragma weak tovi_damage_multiplier
#pragma weak tovi_orb_pickup_multiplier
#pragma weak tovi_stat_multipliers_status
#pragma weak tovi_orbs_gain
#pragma weak tovi_orbs_status
#pragma weak tovi_actor_slots_address
#pragma weak tovi_actor_status
#pragma weak tovi_cheat_flag
#pragma weak tovi_cheat_status
#pragma weak tovi_view_region_params
#pragma weak tovi_view_fade_inverse
#pragma weak tovi_view_attach
#pragma weak tovigpu_apply_game_patches

namespace {

// ---- Signature search ----

struct HookPattern {
  uint8_t bytes[64];
  bool fixed[64];
  uint32_t length;
};

int HookHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool HookParse(const char *text, HookPattern *pattern) {
  pattern->length = 0;
  const char *p = text;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    if (pattern->length == 64) return false;
    const uint32_t n = pattern->length;
    if (p[0] == '?' && p[1] == '?') {
      pattern->fixed[n] = false;
      pattern->bytes[n] = 0;
    } else {
      const int high = HookHexDigit(p[0]);
      const int low = high < 0 ? -1 : HookHexDigit(p[1]);
      if (high < 0 || low < 0) return false;
      pattern->fixed[n] = true;
      pattern->bytes[n] = static_cast<uint8_t>(high << 4 | low);
    }
    p += 2;
    if (*p != ' ' && *p != '\0') return false;
    pattern->length = n + 1;
  }
  return pattern->length != 0;
}

// ---- The image as the hooks see it ----

// A checked copy of the whole image, taken once: every comparison reads it,
// never the image itself. Ranges are proved inside the image and inside one
// segment before any byte of them is compared or written.
struct HookImage {
  std::vector<uint8_t> copy;
  bool readable = false;
  const boot_segment *segments = nullptr;
  uint64_t segment_count = 0;

  bool Inside(uint64_t offset, uint64_t length) const {
    return readable && offset <= copy.size() && length <= copy.size() - offset &&
           mapped(segments, segment_count, offset, length);
  }
  bool Holds(uint64_t offset, const void *bytes, uint64_t length) const {
    return Inside(offset, length) && memcmp(copy.data() + offset, bytes, length) == 0;
  }
  bool HoldsFloats(uint64_t offset, uint64_t stride, const float *values, int count) const {
    for (int i = 0; i < count; ++i) {
      if (!Holds(offset + stride * i, &values[i], 4)) return false;
    }
    return true;
  }
};

HookImage HookTakeImage(const boot_segment *segments, uint64_t segment_count) {
  HookImage view;
  view.segments = segments;
  view.segment_count = segment_count;
  if (image == nullptr || image_size == 0) return view;
  view.copy.resize(image_size);
  view.readable = guest_copy_in(view.copy.data(), image, image_size);
  return view;
}

// Code assembled into a hook page.
struct HookCode {
  uint8_t *at;
  void Bytes(std::initializer_list<uint8_t> bytes) {
    for (const uint8_t b : bytes) *at++ = b;
  }
  void U64(uint64_t value) {
    memcpy(at, &value, 8);
    at += 8;
  }
  // A relative jump to target; false when it does not reach.
  bool Jump(const void *target) {
    const int64_t displacement =
        reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(at + 5);
    if (displacement < INT32_MIN || displacement > INT32_MAX) return false;
    const int32_t rel = static_cast<int32_t>(displacement);
    *at++ = 0xE9;
    memcpy(at, &rel, 4);
    at += 4;
    return true;
  }
};

bool HookReaches(const void *from_end, const void *target) {
  const int64_t displacement =
      reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(from_end);
  return displacement >= INT32_MIN && displacement <= INT32_MAX;
}

// ---- Red-orb gain ----

constexpr uint64_t HookNone = ~uint64_t{0};

// The three gain calls of the orb setter go through a trampoline that asks
// the library for the count to store, then enters the setter.
void HookOrbGain(const HookImage &view) {
  if (tovi_orbs_gain == nullptr || tovi_orbs_status == nullptr) return;
  const tovi_signature setter_signature{
      "55 48 89 e5 c5 fa 5d 05 ?? ?? ?? ?? c5 fa 11 87 e8 01 00 00", 0};
  const tovi_signature call_signatures[3] = {
      {"48 89 df e8 ?? ?? ?? ?? c4 e1 fa 2c 75 f0 bf 04 00 00 00", 3},
      {"c4 e1 fa 2a c8 c5 fa 58 c1 e8 ?? ?? ?? ?? 8b b3 44 01 00 00", 9},
      {"c4 e1 fa 2a c8 c5 fa 58 c1 4c 89 f7 e8 ?? ?? ?? ??", 12},
  };
  const uint64_t setter =
      view.readable ? tovi_signature_find(view.copy.data(), view.copy.size(), &setter_signature)
                    : HookNone;
  uint64_t calls[3];
  bool found = setter != HookNone;
  for (int i = 0; i < 3 && found; ++i) {
    calls[i] = tovi_signature_find(view.copy.data(), view.copy.size(), &call_signatures[i]);
    found = calls[i] != HookNone && calls[i] <= view.copy.size() - 5 && view.copy[calls[i]] == 0xE8;
    if (found) {
      int32_t rel;
      memcpy(&rel, view.copy.data() + calls[i] + 1, 4);
      found = static_cast<int64_t>(calls[i]) + 5 + rel == static_cast<int64_t>(setter);
    }
  }
  if (!found) {
    printf("Red orbs: multiplier unavailable (code not found in this eboot.bin)\n");
    return;
  }
  for (const uint64_t call : calls)
    if (!view.Inside(call, 5)) return;
  uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
  memset(page, 0xCC, page_size);
  HookCode code{page};
  code.Bytes({0x57, 0x48, 0xb8});  // push rdi; mov rax, tovi_orbs_gain
  code.U64(reinterpret_cast<uint64_t>(tovi_orbs_gain));
  code.Bytes({0xff, 0xd0, 0x5f});  // call rax; pop rdi
  bool reach = code.Jump(image + setter);
  for (const uint64_t call : calls) reach = reach && HookReaches(image + call + 5, page);
  protect(page, page_size, 1 | 4);
  if (!reach) {
    printf("Red orbs: multiplier unavailable (hook outside relative-call range)\n");
    return;
  }
  for (const uint64_t call : calls) {
    const int32_t rel = static_cast<int32_t>(reinterpret_cast<intptr_t>(page) -
                                             reinterpret_cast<intptr_t>(image + call + 5));
    memcpy(image + call + 1, &rel, 4);
  }
  tovi_orbs_status(1);
  printf("Red orbs: live multiplier ready (3 validated gain paths, 0.1x to 100x)\n");
}

// ---- Health display ----

// The actor update: the actor (R13) and its health go into the library's
// slot table (slot 0 for the player), with a counter for the menu.
void HookHealthDisplay(const HookImage &view) {
  if (tovi_actor_slots_address == nullptr || tovi_actor_status == nullptr) return;
  static const uint8_t displaced[7] = {0x49, 0x8b, 0x45, 0x00, 0x4c, 0x89, 0xef};
  const tovi_signature signature{"49 8b 45 00 4c 89 ef ff 90 f8 00 00 00 85 c0 74 76", 0};
  const uint64_t site = view.readable
                            ? tovi_signature_find(view.copy.data(), view.copy.size(), &signature)
                            : HookNone;
  if (site == HookNone || !view.Holds(site, displaced, sizeof displaced)) {
    printf("Health display: unavailable (code not found in this eboot.bin)\n");
    return;
  }
  uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
  memset(page, 0xCC, page_size);
  HookCode code{page};
  code.Bytes({0x48, 0x8d, 0x64, 0x24, 0x80});  // lea rsp, [rsp - 0x80]
  code.Bytes({0x9c, 0x50, 0x51});              // pushfq; push rax; push rcx
  code.Bytes({0x48, 0xb8});                    // mov rax, slots
  code.U64(reinterpret_cast<uint64_t>(tovi_actor_slots_address()));
  code.Bytes({0x41, 0x80, 0xbd, 0x98, 0x02, 0x00, 0x00, 0x00});  // cmp byte [r13 + 0x298], 0
  code.Bytes({0x74, 0x04});                                      // je player
  code.Bytes({0x48, 0x83, 0xc0, 0x20});                          // add rax, 32
  code.Bytes({0x4c, 0x89, 0x28});                                // player: mov [rax], r13
  code.Bytes({0x41, 0x8b, 0x8d, 0xcc, 0x01, 0x00, 0x00});        // mov ecx, [r13 + 0x1cc]
  code.Bytes({0x89, 0x48, 0x08});                                // mov [rax + 8], ecx
  code.Bytes({0x41, 0x8b, 0x8d, 0xd0, 0x01, 0x00, 0x00});        // mov ecx, [r13 + 0x1d0]
  code.Bytes({0x89, 0x48, 0x0c});                                // mov [rax + 12], ecx
  code.Bytes({0xf0, 0x83, 0x40, 0x10, 0x01});                    // lock add dword [rax + 16], 1
  code.Bytes({0x59, 0x58, 0x9d});                                // pop rcx; pop rax; popfq
  code.Bytes({0x48, 0x8d, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00});  // lea rsp, [rsp + 0x80]
  memcpy(code.at, displaced, sizeof displaced);
  code.at += sizeof displaced;
  const bool reach =
      code.Jump(image + site + sizeof displaced) && HookReaches(image + site + 5, page);
  protect(page, page_size, 1 | 4);
  if (!reach) {
    printf("Health display: unavailable (hook outside relative-jump range)\n");
    return;
  }
  install_jump(site, sizeof displaced, page);
  tovi_actor_status(1);
  printf("Health display: damage hook ready (enemy health bar in the menu)\n");
}

// ---- Damage and orb-pickup multipliers ----

// The damage site lies in the actor's health update, where R13 holds the
// actor (as at the health store and the actor update); the amount is the
// float 0x60 below the frame pointer. The pickup hook enters the pickup
// function with its three amounts in XMM0-XMM2.
void HookMultipliers(const HookImage &view) {
  if (tovi_damage_multiplier == nullptr || tovi_orb_pickup_multiplier == nullptr ||
      tovi_stat_multipliers_status == nullptr)
    return;
  static const uint8_t damage_bytes[10] = {0xc5, 0xfa, 0x10, 0x45, 0xa4,
                                           0xc5, 0xfa, 0x5c, 0x45, 0xa0};
  static const uint8_t pickup_bytes[9] = {0x55, 0x48, 0x89, 0xe5, 0x53, 0x48, 0x83, 0xec, 0x18};
  const tovi_signature damage_signature{"c5 fa 10 45 a4 c5 fa 5c 45 a0 c5 f0 57 c9 c5 fa 5f c1", 0};
  const tovi_signature pickup_signature{"55 48 89 e5 53 48 83 ec 18 c5 fa 11 5d f0 c5 fa 11 55 f4",
                                        0};
  const uint64_t damage =
      view.readable ? tovi_signature_find(view.copy.data(), view.copy.size(), &damage_signature)
                    : HookNone;
  const uint64_t pickup =
      view.readable ? tovi_signature_find(view.copy.data(), view.copy.size(), &pickup_signature)
                    : HookNone;
  const bool damage_valid =
      damage != HookNone && view.Holds(damage, damage_bytes, sizeof damage_bytes);
  const bool pickup_valid =
      pickup != HookNone && view.Holds(pickup, pickup_bytes, sizeof pickup_bytes);
  bool damage_installed = false, pickup_installed = false;
  if (damage_valid || pickup_valid) {
    uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
    memset(page, 0xCC, page_size);
    bool damage_reach = false, pickup_reach = false;
    if (damage_valid) {
      HookCode code{page};
      code.Bytes({0x48, 0x8d, 0x64, 0x24, 0x80});  // lea rsp, [rsp - 0x80]
      code.Bytes({0x9c, 0x50, 0x51});              // pushfq; push rax; push rcx
      code.Bytes({0x48, 0xb8});                    // mov rax, taken
      code.U64(reinterpret_cast<uint64_t>(tovi_damage_multiplier(1)));
      code.Bytes({0x41, 0x80, 0xbd, 0x98, 0x02, 0x00, 0x00, 0x00});  // cmp byte [r13+0x298], 0
      code.Bytes({0x74, 0x0a});                                      // je player
      code.Bytes({0x48, 0xb8});                                      // mov rax, dealt
      code.U64(reinterpret_cast<uint64_t>(tovi_damage_multiplier(0)));
      code.Bytes({0x8b, 0x4d, 0xa0});              // player: mov ecx, [rbp - 0x60]
      code.Bytes({0x85, 0xc9, 0x7e, 0x0e});        // test ecx, ecx; jle keep
      code.Bytes({0xc5, 0xfa, 0x10, 0x45, 0xa0});  // vmovss xmm0, [rbp - 0x60]
      code.Bytes({0xc5, 0xfa, 0x59, 0x00});        // vmulss xmm0, xmm0, [rax]
      code.Bytes({0xc5, 0xfa, 0x11, 0x45, 0xa0});  // vmovss [rbp - 0x60], xmm0
      code.Bytes({0x59, 0x58, 0x9d});              // keep: pop rcx; pop rax; popfq
      code.Bytes({0x48, 0x8d, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00});  // lea rsp, [rsp + 0x80]
      memcpy(code.at, damage_bytes, sizeof damage_bytes);
      code.at += sizeof damage_bytes;
      damage_reach = code.Jump(image + damage + sizeof damage_bytes);
    }
    if (pickup_valid) {
      HookCode code{page + 256};
      code.Bytes({0x9c, 0x50});  // pushfq; push rax
      for (int i = 0; i < 3; ++i) {
        const uint8_t vvvv = static_cast<uint8_t>(0x80 | (~i & 0xF) << 3 | 0x02);
        code.Bytes({0xc5, 0xf9, 0x7e, static_cast<uint8_t>(0xc0 | i << 3)});  // vmovd eax, xmm_i
        code.Bytes({0x85, 0xc0, 0x7e, 0x0e});  // test eax, eax; jle next
        code.Bytes({0x48, 0xb8});              // mov rax, multiplier i
        code.U64(reinterpret_cast<uint64_t>(tovi_orb_pickup_multiplier(i)));
        code.Bytes({0xc5, vvvv, 0x59, static_cast<uint8_t>(i << 3)});  // vmulss xmm_i, xmm_i, [rax]
      }
      code.Bytes({0x58, 0x9d});  // pop rax; popfq
      memcpy(code.at, pickup_bytes, sizeof pickup_bytes);
      code.at += sizeof pickup_bytes;
      pickup_reach = code.Jump(image + pickup + sizeof pickup_bytes);
    }
    protect(page, page_size, 1 | 4);
    damage_installed = damage_reach && install_jump(damage, sizeof damage_bytes, page) != 0;
    pickup_installed = pickup_reach && install_jump(pickup, sizeof pickup_bytes, page + 256) != 0;
  }
  tovi_stat_multipliers_status(damage_installed, pickup_installed);
  printf("Multipliers: damage %s, green/blue/gold orbs %s\n",
         damage_installed ? "ready" : "unavailable", pickup_installed ? "ready" : "unavailable");
}

// ---- Cheats ----

struct CheatRow {
  unsigned cheat;
  const char *pattern;
  uint32_t adjust;
  uint8_t expected_length;
  uint8_t expected[9];
  uint8_t enable_length;
  uint8_t enable[47];
};

const char *const CheatNames[7] = {"health",
                                   "magic",
                                   "item meter",
                                   "Vornfire",
                                   "red orbs",
                                   "Very Hard unlock",
                                   "infinite double jumps"};

// The flag byte of the actor (0 for the player) is 0x298 into it.
const CheatRow CheatRows[8] = {
    {0,
     "c4 c1 7a 11 85 cc 01 00 00 49 8b 45 00 4c 89 ef",
     0,
     9,
     {0xc4, 0xc1, 0x7a, 0x11, 0x85, 0xcc, 0x01, 0x00, 0x00},
     30,
     {0x9c, 0x41, 0x80, 0xbd, 0x98, 0x02, 0x00, 0x00, 0x00, 0x75, 0x09, 0xc4, 0xc1, 0x7a, 0x10,
      0x85, 0xd0, 0x01, 0x00, 0x00, 0x9d, 0xc4, 0xc1, 0x7a, 0x11, 0x85, 0xcc, 0x01, 0x00, 0x00}},
    {1,
     "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 83 d0 01 00 00",
     8,
     8,
     {0xc5, 0xfa, 0x11, 0x83, 0xd0, 0x01, 0x00, 0x00},
     16,
     {0xc5, 0xfa, 0x10, 0x83, 0xd0, 0x01, 0x00, 0x00, 0xc5, 0xfa, 0x11, 0x83, 0xd0, 0x01, 0x00,
      0x00}},
    {2,
     "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 87 d4 01 00 00 c3",
     8,
     8,
     {0xc5, 0xfa, 0x11, 0x87, 0xd4, 0x01, 0x00, 0x00},
     16,
     {0xc5, 0xfa, 0x10, 0x87, 0xd4, 0x01, 0x00, 0x00, 0xc5, 0xfa, 0x11, 0x87, 0xd4, 0x01, 0x00,
      0x00}},
    {3,
     "80 8b 68 01 00 00 80 c5 fa 11 8b d8 01 00 00 c5 f8 2e e0 73 20",
     7,
     8,
     {0xc5, 0xfa, 0x11, 0x8b, 0xd8, 0x01, 0x00, 0x00},
     10,
     {0xc7, 0x83, 0xd8, 0x01, 0x00, 0x00, 0x28, 0x6b, 0x6e, 0x4e}},
    {3,
     "c5 fa 11 8b d8 01 00 00 c5 fa 10 4d f4 c5 f8 2e c8",
     0,
     8,
     {0xc5, 0xfa, 0x11, 0x8b, 0xd8, 0x01, 0x00, 0x00},
     10,
     {0xc7, 0x83, 0xd8, 0x01, 0x00, 0x00, 0x28, 0x6b, 0x6e, 0x4e}},
    {4,
     "c5 fa 11 87 e8 01 00 00 48 8b 87 b0 01 00 00 a9 00 00 04 00",
     0,
     8,
     {0xc5, 0xfa, 0x11, 0x87, 0xe8, 0x01, 0x00, 0x00},
     10,
     {0xc7, 0x87, 0xe8, 0x01, 0x00, 0x00, 0xf0, 0x23, 0x74, 0x49}},
    {5,
     "48 8b 08 b8 03 00 00 00 f6 c1 08 75 1b b8 02 00 00 00",
     3,
     8,
     {0xb8, 0x03, 0x00, 0x00, 0x00, 0xf6, 0xc1, 0x08},
     8,
     {0xb8, 0x03, 0x00, 0x00, 0x00, 0x85, 0xc0, 0x90}},
    {6,
     "0f 84 ?? ?? ?? ?? 41 f6 84 24 ac 04 00 00 04 0f 85 ?? ?? ?? ??",
     6,
     9,
     {0x41, 0xf6, 0x84, 0x24, 0xac, 0x04, 0x00, 0x00, 0x04},
     27,
     {0x41, 0x80, 0xbc, 0x24, 0x98, 0x02, 0x00, 0x00, 0x00, 0x75, 0x07, 0xa9, 0x00, 0x00,
      0x00, 0x00, 0xeb, 0x09, 0x41, 0xf6, 0x84, 0x24, 0xac, 0x04, 0x00, 0x00, 0x04}},
};

// One 256-byte slot: over the red zone, test the cheat's byte with flags
// and RAX kept, then the enable code or the displaced bytes, and back.
bool CheatSlot(uint8_t *slot, const CheatRow &row, uint64_t site, const uint8_t *flag) {
  static const uint8_t stack_up[8] = {0x48, 0x8d, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00};
  HookCode code{slot};
  code.Bytes({0x48, 0x8d, 0x64, 0x24, 0x80});  // lea rsp, [rsp - 0x80]
  code.Bytes({0x9c, 0x50});                    // pushfq; push rax
  code.Bytes({0x48, 0xb8});                    // mov rax, flag
  code.U64(reinterpret_cast<uint64_t>(flag));
  code.Bytes({0x80, 0x38, 0x00});                                           // cmp byte ptr [rax], 0
  code.Bytes({0x74, static_cast<uint8_t>(2 + row.enable_length + 8 + 5)});  // je clear
  code.Bytes({0x58, 0x9d});                                                 // pop rax; popfq
  memcpy(code.at, row.enable, row.enable_length);
  code.at += row.enable_length;
  memcpy(code.at, stack_up, 8);
  code.at += 8;
  const uint8_t *back = image + site + row.expected_length;
  bool reach = code.Jump(back);
  code.Bytes({0x58, 0x9d});  // clear: pop rax; popfq
  memcpy(code.at, row.expected, row.expected_length);
  code.at += row.expected_length;
  memcpy(code.at, stack_up, 8);
  code.at += 8;
  reach = reach && code.Jump(back);
  return reach && HookReaches(image + site + 5, slot);
}

void HookCheats(const HookImage &view) {
  if (tovi_cheat_flag == nullptr || tovi_cheat_status == nullptr) return;
  uint64_t sites[8];
  for (int r = 0; r < 8; ++r) {
    const tovi_signature signature{CheatRows[r].pattern, CheatRows[r].adjust};
    sites[r] = view.readable ? tovi_signature_find(view.copy.data(), view.copy.size(), &signature)
                             : ~uint64_t{0};
  }
  for (unsigned cheat = 0; cheat < 7; ++cheat) {
    const uint8_t *flag = tovi_cheat_flag(cheat);
    bool available = flag != nullptr;
    for (int r = 0; r < 8; ++r) {
      if (CheatRows[r].cheat != cheat) continue;
      available = available && sites[r] != ~uint64_t{0} &&
                  view.Holds(sites[r], CheatRows[r].expected, CheatRows[r].expected_length);
    }
    if (!available) {
      printf("Cheats: %s unavailable (code not found in this eboot.bin)\n", CheatNames[cheat]);
      continue;
    }
    uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
    memset(page, 0xCC, page_size);
    bool reach = true;
    int slot = 0;
    for (int r = 0; r < 8; ++r) {
      if (CheatRows[r].cheat != cheat) continue;
      reach = reach && CheatSlot(page + 256 * slot++, CheatRows[r], sites[r], flag);
    }
    protect(page, page_size, 1 | 4);
    if (!reach) {
      printf("Cheats: %s unavailable (hook outside relative-jump range)\n", CheatNames[cheat]);
      continue;
    }
    slot = 0;
    for (int r = 0; r < 8; ++r) {
      if (CheatRows[r].cheat != cheat) continue;
      install_jump(sites[r], CheatRows[r].expected_length, page + 256 * slot++);
    }
    tovi_cheat_status(cheat);
    printf("Cheats: %s ready (live toggle, initially disabled unless saved)\n", CheatNames[cheat]);
  }
}

// ---- Draw distance ----

constexpr uint64_t HookLodTable = 0xDA08C0;
constexpr uint64_t HookBands = 0xDFAA34;
constexpr uint64_t HookClip = 0xDF9E64;
constexpr uint64_t HookRegionSites[2] = {0x581088, 0x5811FF};
constexpr uint64_t HookFadeSites[2] = {0x1BAE75, 0x1BB1E9};

void HookDrawDistance(const HookImage &view) {
  if (tovi_view_region_params == nullptr || tovi_view_fade_inverse == nullptr ||
      tovi_view_attach == nullptr)
    return;
  static const uint8_t region_bytes[15] = {0xc5, 0xfa, 0x59, 0x80, 0x9c, 0x00, 0x00, 0x00,
                                           0x48, 0x63, 0x81, 0xa8, 0xdc, 0x01, 0x00};
  static const uint8_t fade_bytes[8] = {0xc5, 0xfa, 0x5e, 0x83, 0xf0, 0x02, 0x00, 0x00};
  static const float lod[21] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.5f, 0.4f, 0.4f, 0.3f, 0.2f,
                                0.2f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  static const float bands[6] = {400, 750, 1500, 3500, 6000, 15000};
  static const float clip[2] = {10.0f, 1.0e7f};
  if (!view.Inside(HookLodTable, 420) || !view.Inside(HookBands, 24) || !view.Inside(HookClip, 8) ||
      view.copy.size() <= HookBands + 24)
    return;
  for (const uint64_t site : HookRegionSites)
    if (!view.Holds(site, region_bytes, sizeof region_bytes)) return;
  for (const uint64_t site : HookFadeSites)
    if (!view.Holds(site, fade_bytes, sizeof fade_bytes)) return;
  if (!view.HoldsFloats(HookLodTable, 20, lod, 21) || !view.HoldsFloats(HookBands, 4, bands, 6) ||
      !view.HoldsFloats(HookClip, 4, clip, 2))
    return;

  uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
  memset(page, 0xCC, page_size);
  const uint64_t params = reinterpret_cast<uint64_t>(tovi_view_region_params());
  const uint64_t inverse = reinterpret_cast<uint64_t>(tovi_view_fade_inverse());
  bool reach = true;
  for (int i = 0; i < 2; ++i) {
    // Region: the multiplication by the region's LOD_ADJUST v becomes one
    // by neutral + (v - neutral) x weight. YMM1 and RAX are kept below the
    // red zone.
    HookCode code{page + 128 * i};
    code.Bytes({0x48, 0x8d, 0xa4, 0x24, 0x50, 0xff, 0xff, 0xff});  // lea rsp, [rsp - 0xb0]
    code.Bytes({0xc5, 0xfe, 0x7f, 0x0c, 0x24});                    // vmovdqu [rsp], ymm1
    code.Bytes({0x48, 0x89, 0x44, 0x24, 0x20});                    // mov [rsp + 0x20], rax
    code.Bytes({0xc5, 0xfa, 0x10, 0x88, 0x9c, 0x00, 0x00, 0x00});  // vmovss xmm1, [rax + 0x9c]
    code.Bytes({0x48, 0xb8});                                      // mov rax, params
    code.U64(params);
    code.Bytes({0xc5, 0xf2, 0x5c, 0x48, 0x04});                    // vsubss xmm1, xmm1, [rax + 4]
    code.Bytes({0xc5, 0xf2, 0x59, 0x08});                          // vmulss xmm1, xmm1, [rax]
    code.Bytes({0xc5, 0xf2, 0x58, 0x48, 0x04});                    // vaddss xmm1, xmm1, [rax + 4]
    code.Bytes({0xc5, 0xfa, 0x59, 0xc1});                          // vmulss xmm0, xmm0, xmm1
    code.Bytes({0x48, 0x8b, 0x44, 0x24, 0x20});                    // mov rax, [rsp + 0x20]
    code.Bytes({0xc5, 0xfe, 0x6f, 0x0c, 0x24});                    // vmovdqu ymm1, [rsp]
    code.Bytes({0x48, 0x8d, 0xa4, 0x24, 0xb0, 0x00, 0x00, 0x00});  // lea rsp, [rsp + 0xb0]
    reach = reach && code.Jump(image + HookRegionSites[i] + 8);
    reach = reach && HookReaches(image + HookRegionSites[i] + 5, page + 128 * i);
  }
  for (int i = 0; i < 2; ++i) {
    // Fade: the game's division, then the result times the fade inverse.
    HookCode code{page + 256 + 128 * i};
    code.Bytes({0xc5, 0xfa, 0x5e, 0x83, 0xf0, 0x02, 0x00, 0x00});  // vdivss xmm0, xmm0, [rbx+0x2f0]
    code.Bytes({0x48, 0x8d, 0x64, 0x24, 0x80});                    // lea rsp, [rsp - 0x80]
    code.Bytes({0x50});                                            // push rax
    code.Bytes({0x48, 0xb8});                                      // mov rax, inverse
    code.U64(inverse);
    code.Bytes({0xc5, 0xfa, 0x59, 0x00});                          // vmulss xmm0, xmm0, [rax]
    code.Bytes({0x58});                                            // pop rax
    code.Bytes({0x48, 0x8d, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00});  // lea rsp, [rsp + 0x80]
    reach = reach && code.Jump(image + HookFadeSites[i] + 8);
    reach = reach && HookReaches(image + HookFadeSites[i] + 5, page + 256 + 128 * i);
  }
  if (!reach) {
    printf("Draw distance: unavailable (hook outside relative-jump range)\n");
    protect(page, page_size, 1 | 4);
    return;
  }
  protect(page, page_size, 1 | 4);
  install_jump(HookRegionSites[0], 8, page);
  install_jump(HookRegionSites[1], 8, page + 128);
  install_jump(HookFadeSites[0], 8, page + 256);
  install_jump(HookFadeSites[1], 8, page + 384);
  tovi_view_attach(image);
  printf(
      "Draw distance: ready (LOD scale, LOD bands, region LOD_ADJUST and FADE_DISTANCE, "
      "near/far clip)\n");
}

// ---- Mouse aim ----

constexpr uint64_t AimCameraStore = 0x14EBC5;
constexpr uint64_t AimSite = 0x14EBCE;
constexpr uint64_t AimLoads[2] = {0x14936E, 0x14E5F3};
constexpr uint64_t AimVariables[3] = {0xE16C40, 0xEFB3CD, 0xEFB3CE};

// The camera store takes the pending angle delta from the pad family's
// mailbox, adds it to the two angles in XMM0 (the upper lanes get -0.0,
// which leaves them as they are), reports the angles and counts the pass,
// then stores as the game does.
//
// The tilt clamp needs the places of the camera's two limit objects, which
// the hook does not know; the cave runs without it and says so.
void HookMouseAim(const HookImage &view) {
  const char *aim = getenv("TOVI_MOUSE_AIM");
  if (aim != nullptr && aim[0] == '0') return;
  static const uint8_t camera[27] = {0xc5, 0xf8, 0x11, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00,
                                     0xc4, 0xc1, 0x78, 0x11, 0x85, 0x30, 0x03, 0x00, 0x00,
                                     0xc4, 0xc1, 0x7a, 0x7f, 0x8d, 0x40, 0x03, 0x00, 0x00};
  static const uint8_t loads[2][7] = {{0x48, 0x8d, 0x05, 0xcb, 0xd8, 0xcc, 0x00},
                                      {0x48, 0x8d, 0x05, 0xfe, 0xc6, 0xda, 0x00}};
  bool valid = view.copy.size() > AimVariables[2] && view.Holds(AimCameraStore, camera, 27) &&
               view.Holds(AimLoads[0], loads[0], 7) && view.Holds(AimLoads[1], loads[1], 7);
  for (const uint64_t variable : AimVariables) valid = valid && view.Inside(variable, 1);
  if (!valid) {
    printf("Mouse aim: unavailable (the camera code is not the expected one)\n");
    return;
  }
  uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
  memset(page, 0xCC, page_size);
  HookCode code{page};
  code.Bytes({0x48, 0x8d, 0x64, 0x24, 0x80});  // lea rsp, [rsp - 0x80]
  code.Bytes({0x9c, 0x50, 0x51});              // pushfq; push rax; push rcx
  code.Bytes({0x48, 0xb8});                    // mov rax, mailbox
  code.U64(reinterpret_cast<uint64_t>(runtime_mouse_aim_mailbox()));
  code.Bytes({0x31, 0xc9});                    // xor ecx, ecx
  code.Bytes({0x48, 0x87, 0x08});              // xchg [rax], rcx (the delta, taken)
  code.Bytes({0x48, 0x85, 0xc9, 0x74, 0x20});  // test rcx, rcx; jz report
  code.Bytes({0x48, 0x83, 0xec, 0x10});        // sub rsp, 16
  code.Bytes({0x48, 0x89, 0x0c, 0x24});        // mov [rsp], rcx
  code.Bytes({0x48, 0xb9, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80});  // mov rcx, -0.0 x 2
  code.Bytes({0x48, 0x89, 0x4c, 0x24, 0x08});                                // mov [rsp + 8], rcx
  code.Bytes({0xc5, 0xf8, 0x58, 0x04, 0x24});                    // vaddps xmm0, xmm0, [rsp]
  code.Bytes({0x48, 0x83, 0xc4, 0x10});                          // add rsp, 16
  code.Bytes({0xc5, 0xf8, 0x13, 0x40, 0x08});                    // report: vmovlps [rax + 8], xmm0
  code.Bytes({0xf0, 0xff, 0x40, 0x10});                          // lock inc dword [rax + 16]
  code.Bytes({0x59, 0x58, 0x9d});                                // pop rcx; pop rax; popfq
  code.Bytes({0x48, 0x8d, 0xa4, 0x24, 0x80, 0x00, 0x00, 0x00});  // lea rsp, [rsp + 0x80]
  memcpy(code.at, camera + (AimSite - AimCameraStore), 9);
  code.at += 9;
  const bool reach = code.Jump(image + AimSite + 9) && HookReaches(image + AimSite + 5, page);
  protect(page, page_size, 1 | 4);
  if (!reach) {
    printf("Mouse aim: unavailable (cave outside relative-jump range)\n");
    return;
  }
  install_jump(AimSite, 9, page);
  runtime_mouse_aim_attach(image + AimVariables[0], image + AimVariables[1],
                           image + AimVariables[2]);
  printf("Mouse aim: camera hook ready (tilt clamp off)\n");
}

// ---- Red-zone guard ----

constexpr uint64_t GuardStretch = 0x1CF4E0;
constexpr uint64_t GuardStretchLength = 1646;
const char *const GuardName = "text and sprite quads";

struct GuardSite {
  uint64_t offset;
  uint8_t expected[5];
  uint8_t replacement_length;
  uint8_t replacement[10];
};

const GuardSite GuardSites[3] = {
    {0x1CF4EA,
     {0x44, 0x8b, 0x74, 0x24, 0x38},
     10,
     {0x44, 0x8b, 0x74, 0x24, 0x38, 0x48, 0x8d, 0x64, 0x24, 0xa8}},
    {0x1CF8CF, {0x48, 0x8b, 0x6c, 0x24, 0x40}, 8, {0x48, 0x8b, 0xac, 0x24, 0x98, 0x00, 0x00, 0x00}},
    {0x1CFB43,
     {0x5b, 0x41, 0x5c, 0x41, 0x5d},
     10,
     {0x48, 0x8d, 0x64, 0x24, 0x58, 0x5b, 0x41, 0x5c, 0x41, 0x5d}},
};

const uint64_t GuardDisplacements[28] = {0x1CF4FF, 0x1CF706, 0x1CF762, 0x1CF776, 0x1CF799, 0x1CF79F,
                                         0x1CF7AB, 0x1CF7B0, 0x1CF7B9, 0x1CF7DC, 0x1CF81A, 0x1CF83E,
                                         0x1CF843, 0x1CF84C, 0x1CF892, 0x1CF8DE, 0x1CF8E6, 0x1CF8EC,
                                         0x1CF951, 0x1CF989, 0x1CF9B0, 0x1CFAFC, 0x1CFB01, 0x1CFB06,
                                         0x1CFB0C, 0x1CFB1C, 0x1CFB22, 0x1CFB32};

}  // namespace

extern "C" uint64_t tovi_signature_find(const uint8_t *buffer, uint64_t size,
                                        const tovi_signature *signature) {
  constexpr uint64_t none = ~uint64_t{0};
  HookPattern pattern;
  if (buffer == nullptr || signature == nullptr || signature->pattern == nullptr ||
      !HookParse(signature->pattern, &pattern) || pattern.length > size ||
      signature->adjust >= pattern.length)
    return none;
  // The longest run of fixed bytes (the first on ties) is the anchor.
  uint32_t anchor = 0, anchor_length = 0;
  for (uint32_t i = 0; i < pattern.length;) {
    if (!pattern.fixed[i]) {
      ++i;
      continue;
    }
    uint32_t end = i;
    while (end < pattern.length && pattern.fixed[end]) ++end;
    if (end - i > anchor_length) {
      anchor = i;
      anchor_length = end - i;
    }
    i = end;
  }
  if (anchor_length == 0) return none;
  uint64_t found = none;
  const uint64_t last = size - pattern.length;
  const uint8_t first = pattern.bytes[anchor];
  for (uint64_t start = 0; start <= last;) {
    const void *hit = memchr(buffer + start + anchor, first, last - start + 1);
    if (hit == nullptr) break;
    start = static_cast<const uint8_t *>(hit) - buffer - anchor;
    bool match = memcmp(buffer + start + anchor, pattern.bytes + anchor, anchor_length) == 0;
    for (uint32_t i = 0; match && i < pattern.length; ++i)
      match = !pattern.fixed[i] || buffer[start + i] == pattern.bytes[i];
    if (match) {
      if (found != none) return none;
      found = start;
    }
    ++start;
  }
  return found == none ? none : found + signature->adjust;
}

uint64_t game_hooks_stretch_digest(const uint8_t *bytes, uint64_t length) {
  uint64_t state = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) {
    state ^= bytes[i];
    if (i + 1 < length) state *= 0x100000001b3ull;
  }
  return state;
}

void game_hooks_apply(const boot_segment *segments, uint64_t segment_count) {
  const HookImage view = HookTakeImage(segments, segment_count);
  HookOrbGain(view);
  HookCheats(view);
  HookHealthDisplay(view);
  HookMultipliers(view);
  HookDrawDistance(view);
  HookMouseAim(view);
  fflush(stdout);
  if (tovigpu_apply_game_patches != nullptr) tovigpu_apply_game_patches();
  fflush(stdout);
}

void game_hooks_redzone_guard(const boot_segment *segments, uint64_t segment_count,
                              uint64_t digest) {
  const char *on = getenv("TOVI_REDZONE_GUARD");
  if (on == nullptr || on[0] != '1' || image_size <= 0x1CFB4D) return;
  const HookImage view = HookTakeImage(segments, segment_count);
  if (!view.Inside(GuardStretch, GuardStretchLength)) return;
  uint8_t *page = static_cast<uint8_t *>(allocate(page_size));
  memset(page, 0xCC, page_size);
  const bool matches = digest != 0 && game_hooks_stretch_digest(view.copy.data() + GuardStretch,
                                                                GuardStretchLength) == digest;
  bool ready = matches;
  for (int i = 0; ready && i < 3; ++i) {
    const GuardSite &site = GuardSites[i];
    ready = view.Holds(site.offset, site.expected, 5);
    if (ready &&
        (!HookReaches(image + site.offset + 5, page + 32 * i) ||
         !HookReaches(page + 32 * i + site.replacement_length + 5, image + site.offset + 5))) {
      printf("Red zone guard: %s unavailable (stub outside relative-jump range)\n", GuardName);
      ready = false;
    }
  }
  for (int i = 0; ready && i < 28; ++i)
    ready = static_cast<int8_t>(view.copy[GuardDisplacements[i]]) < 0;
  if (ready) {
    for (int i = 0; i < 3; ++i) {
      const GuardSite &site = GuardSites[i];
      HookCode code{page + 32 * i};
      memcpy(code.at, site.replacement, site.replacement_length);
      code.at += site.replacement_length;
      code.Jump(image + site.offset + 5);
    }
    for (const uint64_t offset : GuardDisplacements) image[offset] += 0x58;
    for (int i = 0; i < 3; ++i) install_jump(GuardSites[i].offset, 5, page + 32 * i);
    printf("Red zone guard: %s at %#x\n", GuardName, static_cast<unsigned>(GuardStretch));
  }
  protect(page, page_size, 1 | 4);
  fflush(stdout);
}
